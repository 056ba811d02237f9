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

}  // namespace tessaro::viewer
