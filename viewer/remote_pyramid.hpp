#pragma once
// Pyramids on a web server, read with range requests through Qt Network: pyramid.json when the
// server has one, else the level files 1.tsr, 2.tsr, … tried in turn; then each cell with one range
// request. Each thread that reads keeps its own connections open between requests.
#include <QString>
#include <memory>

#include "viewer/view_pyramid.hpp"

namespace tessaro::viewer {

// Opens the pyramid at an http:// or https:// address (the folder's, or a level file's); null with
// the reason when it cannot be read. Waits for the answers, keeping the calling thread's events going.
// A server that answers a range request with the whole file is refused at once with one message. No
// answer is read or held past the bytes asked for (4 MiB for pyramid.json), whatever the server
// sends; a wrong Content-Range, a redirect off the address's server, an answer not whole within the
// deadline and a pyramid replaced on the server (another ETag or size) are each named, and a cell
// read so is one that failed to load (asked for again), never a damaged one.
// The messages are Russian, or English for the command line; the cells' reasons stay Russian.
std::shared_ptr<const ViewPyramid> openRemotePyramid(const QString& url, QString& why, bool english = false);

// The time a request gets for its whole answer (30 s at first); a server that sends too slowly is
// given up then and the cell asked for again by the next view. For tests, and links known to be slow.
void setAnswerDeadline(int milliseconds);

// Whether the last read of this thread from a web server failed because the pyramid there was
// replaced since it was opened (another ETag or total size): it is then to be opened again.
bool lastReadFoundPyramidReplaced();

}  // namespace tessaro::viewer
