#pragma once
// Every message of the reading side. "{}" marks where a value goes, in order; fillMessage puts them in.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tessaro::reader {

namespace message {
// Level files: each reason follows "PATH: ".
inline constexpr std::string_view CannotOpen = "cannot be opened ({})";
// Reasons of CannotOpen for a name that is no file to read: opening a pipe would wait for a writer.
inline constexpr std::string_view IsAFolder = "a folder, not a file";
inline constexpr std::string_view NotARegularFile = "not a regular file";
inline constexpr std::string_view HeaderUnreadable = "the header cannot be read ({})";
inline constexpr std::string_view ShorterThanHeader = "{} bytes, shorter than the 22-byte header";
inline constexpr std::string_view BadSignature = R"(the signature is not "TSR31")";
inline constexpr std::string_view BadPixelKind = "pixel kind {} is neither 0 (24-bit) nor 2 (8-bit with a palette)";
inline constexpr std::string_view BadMethod = "method {} is neither 0 (jpeg) nor 1 (png)";
inline constexpr std::string_view BadWidth = "width {} is below 1";
inline constexpr std::string_view BadHeight = "height {} is below 1";
inline constexpr std::string_view BadCellSize = "cell size {} is below 1";
inline constexpr std::string_view BadDecimation = "decimation {} is neither a power of two nor 0";
inline constexpr std::string_view BadDataStart = "data start {} is not 22 + 4 x {} cells = {}";
inline constexpr std::string_view TooManyCells = "data start {} is not 22 + 4 x {} cells, more than a level file holds";
inline constexpr std::string_view TableCutShort = "{} bytes, shorter than its table of {} entries (data start {})";
inline constexpr std::string_view TableUnreadable = "the table cannot be read ({})";
inline constexpr std::string_view EntryBeforeDataStart = "entry 0 is {}, before the data start {}";
inline constexpr std::string_view EntryDecreasing = "entry {} is {}, below entry {} ({})";
inline constexpr std::string_view EntryPastEnd = "entry {} is {}, past the end of the file ({} bytes)";
inline constexpr std::string_view LastEntryNotFileSize = "the last entry is {}, not the file size {}";

// Cells: each reason follows "PATH: " as well.
inline constexpr std::string_view CellOutsideGrid = "cell (column {}, row {}) is outside the grid of {} x {} cells";
inline constexpr std::string_view CellEmpty = "cell {} (column {}, row {}) is empty (a stopped run never wrote it)";
inline constexpr std::string_view CellUnreadable = "cell {} (column {}, row {}) cannot be read ({})";
inline constexpr std::string_view CellTooLarge = "cell {} (column {}, row {}) is {} x {}, more than the {} pixels a cell may have";
inline constexpr std::string_view CellDoesNotDecode = "cell {} (column {}, row {}) does not decode: {}";
inline constexpr std::string_view CellWrongSize = "cell {} (column {}, row {}) is {} x {}, the grid gives it {} x {}";

// Pyramids: "FOLDER: " (or the path given) before the first three, the level file's name before the others.
inline constexpr std::string_view FolderUnreadable = "cannot be read ({})";
inline constexpr std::string_view NoLevelFile = "holds no level file (1.tsr, 2.tsr, ...)";
inline constexpr std::string_view NeitherFolderNorLevelFile = "is neither a folder nor a level file (1.tsr, 2.tsr, ...)";
inline constexpr std::string_view LevelMissing = "missing, though {} exists";
inline constexpr std::string_view LevelMissingAtEnd = "missing: {} has {} cells, and the last level is one cell holding the whole level";
inline constexpr std::string_view OtherPixelKind = "pixel kind {}, level 1 has {}";
inline constexpr std::string_view OtherMethod = "method {}, level 1 has {}";
inline constexpr std::string_view OtherCellSize = "cell size {}, level 1 has {}";
inline constexpr std::string_view LastCellSize = "cell size {}, the one cell of the last level is {} (the larger of {} x {})";
inline constexpr std::string_view OtherLevelSize = "{} x {}, level 1 ({} x {}) gives {} x {} at level {}";
inline constexpr std::string_view OtherDecimation = "decimation {}, level {} has {}";
inline constexpr std::string_view AfterLastLevel = "follows {}, the last level (one cell holding the whole level)";
inline constexpr std::string_view EmptyCells = "{} of {} cells empty (a stopped run)";
inline constexpr std::string_view NoLevelOne = "has no usable level 1";
}  // namespace message

// The pattern with each "{}" replaced by the next value.
inline std::string fillMessage(std::string_view pattern, std::span<const std::string> values)
{
    std::string out;
    auto next = values.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next != values.end()) {
            out += *next++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

inline std::string fillMessage(std::string_view pattern, std::initializer_list<std::string> values)
{
    return fillMessage(pattern, std::span<const std::string>(values.begin(), values.size()));
}

}  // namespace tessaro::reader
