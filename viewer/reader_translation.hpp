#pragma once
// The reading library's messages (English, as the command-line programs print them) in the viewer's
// Russian: each pattern of reader_messages.hpp beside its translation.
#include <QString>
#include <string>

namespace tessaro::viewer {

// The message with its last reason translated, the file or folder before it kept: "5.tsr: cell size
// 100, level 1 has 110" becomes "5.tsr: размер ячейки 100, у блока 1 — 110". A message that matches
// no pattern is given back as it is.
QString translateReaderMessage(const std::string& message);

// Why libjpeg gave up on a cell, in Russian for the reasons damaged data gives (its message code and
// the first two of its values); null for another, which is then shown in libjpeg's words.
QString jpegReason(int code, int value0, int value1);
// Why zlib gave up on a PNG cell's data (its message), in Russian; null for a message not known.
QString zlibReason(const char* message);

}  // namespace tessaro::viewer
