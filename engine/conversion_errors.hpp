#pragma once
// Errors of the conversion run: an output folder that cannot be used, a level file that cannot be made
// complete on disk, a level whose data would not fit the 32-bit signed offsets of its table, and a
// level whose cells its method or the level file cannot hold.
#include <string_view>

#include "platform/exception.hpp"

namespace tessaro::engine {

// An output folder that cannot be opened (missing, a file, a symlink loop, a name too long).
class EOutputFolderError : public Exception {
public:
    using Exception::Exception;
};

// An output folder that another conversion is writing into.
class EOutputFolderBusy : public Exception {
public:
    using Exception::Exception;
};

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
// Filled in by platform::formatMessage: the folder as given, then the system's reason.
inline constexpr std::string_view OutputFolderCannotOpen = R"(The output folder "%s" cannot be opened: %s)";
inline constexpr std::string_view OutputFolderBusy =
    R"(The output folder "%s" is in use by another conversion: wait until it ends, or choose another folder)";
// The source's path, then its name in the output folder.
inline constexpr std::string_view SourceInOutputFolder =
    R"(The source file "%s" lies in the output folder as %s, which this run would replace or remove: move it, or choose another output folder)";

// The path of the level file (the folder and k.tsr), then the reason the system gave.
inline constexpr std::string_view LevelFileCannotCreate = R"(The level file "%s" cannot be created: %s)";
inline constexpr std::string_view LevelFileCannotWrite = R"(The level file "%s" cannot be written: %s)";
inline constexpr std::string_view LevelFileCannotFinish = R"(The level file "%s" cannot be put in place: %s)";
inline constexpr std::string_view LevelFileCannotSync = R"(The level file "%s" cannot be flushed to disk: %s)";
// The path, then the cell's number (from 1) and the level's cell count.
inline constexpr std::string_view LevelTooLargeJpeg =
    R"(The level file "%s" would pass 2147483647 bytes at cell %d of %d: the offsets of a level file are 32-bit; choose a lower quality or a smaller source)";
inline constexpr std::string_view LevelTooLargePng =
    R"(The level file "%s" would pass 2147483647 bytes at cell %d of %d: the offsets of a level file are 32-bit; choose the jpeg method or a smaller source)";
// The path, then the level's cell count.
inline constexpr std::string_view LevelTableTooLarge =
    R"(The level file "%s" cannot hold the table of its %d cells: the offsets of a level file are 32-bit; choose a larger cell size)";

// The path, the level's cell count, then the fewest bytes a cell of the method takes.
inline constexpr std::string_view LevelCellsNeverFit =
    R"(The level file "%s" cannot hold its %d cells: each takes at least %d bytes, and together they would pass 2147483647 bytes, where the offsets of a level file end; choose a larger cell size)";

// A level whose cells cannot be stored, in two parts joined by "; ": what passes the limit, then what
// would work. The source's path, the level's number, the cell's width and height, then the limit.
inline constexpr std::string_view LastLevelTooLarge =
    R"(The source file "%s" cannot be converted: its last level, level %d, would be one cell of %d x %d pixels, and %s)";
inline constexpr std::string_view LevelCellsTooLarge =
    R"(The source file "%s" cannot be converted: the cells of level %d would be %d x %d pixels, and %s)";
// The largest side.
inline constexpr std::string_view LevelFileSideLimit = "a level file holds at most %d pixels on a side";
inline constexpr std::string_view JpegSideLimit = "a JPEG cell has at most %d pixels on a side";
// What would work; the numbers are counts of levels.
inline constexpr std::string_view ChoosePng = "choose the png method";
inline constexpr std::string_view ChoosePngOrLevels = "choose the png method or at least %d levels";
inline constexpr std::string_view ChooseLevels = "choose at least %d levels";
inline constexpr std::string_view ChooseLevelsOrPngWithLevels = "choose at least %d levels, or the png method with at least %d levels";
inline constexpr std::string_view ChoosePngWithLevels = "choose the png method with at least %d levels";
inline constexpr std::string_view ChooseSmallerCells = "choose a smaller cell size";
inline constexpr std::string_view SourceTooWide = "this source is too wide for a level file";
inline constexpr std::string_view SourceTooTall = "this source is too tall for a level file";
inline constexpr std::string_view SourceTooWideAndTall = "this source is too wide and too tall for a level file";
}  // namespace message

}  // namespace tessaro::engine
