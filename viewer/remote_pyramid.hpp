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
// A server that answers a range request with the whole file is refused at once with one message.
// The messages are Russian, or English for the command line; the cells' reasons stay Russian.
std::shared_ptr<const ViewPyramid> openRemotePyramid(const QString& url, QString& why, bool english = false);

}  // namespace tessaro::viewer
