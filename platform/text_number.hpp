#pragma once
// The two text-to-number conversions used on the main window's fields.
#include <string_view>

namespace tessaro::platform {

// Leading blanks skipped, an optional sign, then the digits up to the first other character, with
// 32-bit wrap-around; no digits give 0. Whatever follows the digits is ignored.
int lenientToInt(std::string_view text);

// Leading blanks and a sign allowed, then decimal digits to the end of the text, within the 32-bit
// range; anything else raises EConvertError "'<text>' is not a valid integer value".
int strToInt(std::string_view text);

}  // namespace tessaro::platform
