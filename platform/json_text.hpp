#pragma once
// A text as a JSON string, for every JSON document the programs write (--info --json, --verify --json,
// pyramid.json): quotes, backslashes and control characters escaped, and a byte that begins no UTF-8
// character (a file name in another encoding) written as U+FFFD, so the document always parses.
#include <string>
#include <string_view>

namespace tessaro::platform {

// Appends `text` to `out` as a JSON string, quotes included.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace tessaro::platform
