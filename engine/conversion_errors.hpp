#pragma once
// Errors of the conversion run: a level file that cannot be made complete on disk, a level whose
// data would not fit the 32-bit signed offsets of its table, and a cell its codec cannot hold.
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

// A cell that neither the codec nor the level file can hold, refused before any work.
class ECellTooLarge : public Exception {
public:
    using Exception::Exception;
};

namespace message {
// Filled in by platform::formatMessage: the path of the level file, then the reason the system gave.
inline constexpr std::string_view LevelFileCannotCreate = R"(The level file "%s" cannot be created: %s)";
inline constexpr std::string_view LevelFileCannotWrite = R"(The level file "%s" cannot be written: %s)";
inline constexpr std::string_view LevelFileCannotReplace = R"(The level file "%s" from an earlier run cannot be removed: %s)";
inline constexpr std::string_view LevelFileCannotFinish = R"(The level file "%s" cannot be put in place: %s)";
// The path, then the cell's number (from 1) and the level's cell count.
inline constexpr std::string_view LevelTooLarge =
    R"(The level file "%s" would pass 2147483647 bytes at cell %d of %d: the offsets of a level file are 32-bit; choose fewer levels or a smaller source)";
// The cell's width and height, then the largest side the codec takes.
inline constexpr std::string_view JpegCellTooLarge =
    "A JPEG cell of %d x %d pixels cannot be written: a JPEG image has at most %d pixels on a side; choose more levels or the png method";
}  // namespace message

}  // namespace tessaro::engine
