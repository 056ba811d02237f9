#pragma once
// Errors of the conversion run: a level file that cannot be made complete on disk, and a level whose
// data would not fit the 32-bit signed offsets of its table.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/exception.hpp"

namespace tessaro::engine {

// A level file that cannot be created, written, closed or put in place under its name.
class ELevelFileError : public Exception {
public:
    using Exception::Exception;
};

// A level whose cells would end past byte 2147483647, the largest offset its table can hold.
class ELevelTooLarge : public Exception {
public:
    using Exception::Exception;
};

namespace message {
// "%s" is the path of the level file, "%r" the reason the system gave.
inline constexpr std::string_view LevelFileCannotCreate = R"(The level file "%s" cannot be created: %r)";
inline constexpr std::string_view LevelFileCannotWrite = R"(The level file "%s" cannot be written: %r)";
inline constexpr std::string_view LevelFileCannotReplace = R"(The level file "%s" from an earlier run cannot be removed: %r)";
inline constexpr std::string_view LevelFileCannotFinish = R"(The level file "%s" cannot be put in place: %r)";
// "%s" is the path, the numbers are the cell's index and the level's cell count.
inline constexpr std::string_view LevelTooLarge =
    R"(The level file "%s" would pass 2147483647 bytes at cell %d of %d: the offsets of a level file are 32-bit; choose fewer levels or a smaller source)";
}  // namespace message

// Puts the path in place of "%s", the reason in place of "%r" and the numbers, in order, in place of
// each "%d". Only the pattern is scanned, so a path holding "%r" or "%d" stays as it is.
inline std::string FormatLevelMessage(std::string_view pattern, std::string_view path, std::string_view reason = {},
                                      std::int64_t first = 0, std::int64_t second = 0)
{
    std::string result;
    int numbersUsed = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            const char c = pattern[i + 1];
            if (c == 's' || c == 'r' || c == 'd') {
                if (c == 's') result += path;
                if (c == 'r') result += reason;
                if (c == 'd') result += std::to_string(numbersUsed++ == 0 ? first : second);
                ++i;
                continue;
            }
        }
        result += pattern[i];
    }
    return result;
}

}  // namespace tessaro::engine
