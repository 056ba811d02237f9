/*
 * Holds the message texts as compile-time constants with placeholders, grouped by what they report
 * on: a level file, a cell in it, or the pyramid as a whole. A text and the code that fills it
 * must agree on the number, order and kind of the placeholders, so changing a text here means
 * changing the values passed for it as well.
 */
#pragma once
// Every message of the reading side. "%d" marks where a number goes and "%s" a text, in order;
// platform::formatMessage puts them in.
#include <string_view>

namespace tessaro::reader {

namespace message {
// Level files: each reason follows "PATH: ".
inline constexpr std::string_view CannotOpen = "cannot be opened (%s)";
// Reasons of CannotOpen for a name that is no file to read: opening a pipe would wait for a writer.
inline constexpr std::string_view IsAFolder = "a folder, not a file";
inline constexpr std::string_view NotARegularFile = "not a regular file";
inline constexpr std::string_view HeaderUnreadable = "the header cannot be read (%s)";
// The 22 is part of the text here and in the two data start messages below, not a value passed in,
// so a change of the header's size has to be made in each of them.
inline constexpr std::string_view ShorterThanHeader = "%d bytes, shorter than the 22-byte header";
inline constexpr std::string_view BadSignature = R"(the signature is not "TSR31")";
inline constexpr std::string_view BadPixelKind = "pixel kind %d is neither 0 (24-bit) nor 2 (8-bit with a palette)";
inline constexpr std::string_view BadMethod = "method %d is neither 0 (jpeg) nor 1 (png)";
inline constexpr std::string_view BadWidth = "width %d is below 1";
inline constexpr std::string_view BadHeight = "height %d is below 1";
inline constexpr std::string_view BadCellSize = "cell size %d is below 1";
inline constexpr std::string_view BadDecimation = "decimation %d is neither a power of two nor 0";
// The start found, the cell count, then the start expected: 60, 10, 62 read "data start 60 is not
// 22 + 4 x 10 cells = 62".
inline constexpr std::string_view BadDataStart = "data start %d is not 22 + 4 x %d cells = %d";
// Takes two numbers where BadDataStart takes three: the expected start is left unworked.
inline constexpr std::string_view TooManyCells = "data start %d is not 22 + 4 x %d cells, more than a level file holds";
inline constexpr std::string_view TableCutShort = "%d bytes, shorter than its table of %d entries (data start %d)";
inline constexpr std::string_view TableUnreadable = "the table cannot be read (%s)";
inline constexpr std::string_view EntryBeforeDataStart = "entry 0 is %d, before the data start %d";
// An index comes before its value both times: 5, 900, 4, 1000 read "entry 5 is 900, below entry 4
// (1000)".
inline constexpr std::string_view EntryDecreasing = "entry %d is %d, below entry %d (%d)";
inline constexpr std::string_view EntryPastEnd = "entry %d is %d, past the end of the file (%d bytes)";
inline constexpr std::string_view LastEntryNotFileSize = "the last entry is %d, not the file size %d";

// Cells: each reason follows "PATH: " as well.
inline constexpr std::string_view CellOutsideGrid = "cell (column %d, row %d) is outside the grid of %d x %d cells";
// From here to CellWrongSize the cell's index comes first, then its column and row;
// CellOutsideGrid above starts with the column.
inline constexpr std::string_view CellEmpty = "cell %d (column %d, row %d) is empty (a stopped run never wrote it)";
inline constexpr std::string_view CellPastCut = "cell %d (column %d, row %d) lies past where the table breaks (the file was cut short)";
inline constexpr std::string_view CellUnreadable = "cell %d (column %d, row %d) cannot be read (%s)";
// After the cell's place come its length, the cell's width and height in pixels, and last the
// limit in bytes.
inline constexpr std::string_view CellTooLong = "cell %d (column %d, row %d) is %d bytes, more than a cell of %d x %d pixels takes (%d)";
inline constexpr std::string_view CellTooLarge = "cell %d (column %d, row %d) is %d x %d, more than the %d pixels a cell may have";
inline constexpr std::string_view CellDoesNotDecode = "cell %d (column %d, row %d) does not decode: %s";
inline constexpr std::string_view CellWrongSize = "cell %d (column %d, row %d) is %d x %d, the grid gives it %d x %d";

// Pyramids: "FOLDER: " (or the path given) before the first three, the level file's name before the others.
inline constexpr std::string_view FolderUnreadable = "cannot be read (%s)";
inline constexpr std::string_view NoLevelFile = "holds no level file (1.tsr, 2.tsr, ...)";
inline constexpr std::string_view NeitherFolderNorLevelFile = "is neither a folder nor a level file (1.tsr, 2.tsr, ...)";
inline constexpr std::string_view LevelMissing = "missing, though %s exists";
inline constexpr std::string_view LevelMissingAtEnd = "missing: %s has %d cells, and the last level is one cell holding the whole level";
inline constexpr std::string_view OtherPixelKind = "pixel kind %d, level 1 has %d";
inline constexpr std::string_view OtherMethod = "method %s, level 1 has %s";
inline constexpr std::string_view OtherCellSize = "cell size %d, level 1 has %d";
// The expected size comes second: 512, 300, 300, 200 say that the cell size is 512 where a level
// of 300 x 200 needs 300.
inline constexpr std::string_view LastCellSize = "cell size %d, the one cell of the last level is %d (the larger of %d x %d)";
// The size found, level 1's size, the size expected, then the level: 510, 400, 1000, 800, 500,
// 400, 2 end in "gives 500 x 400 at level 2".
inline constexpr std::string_view OtherLevelSize = "%d x %d, level 1 (%d x %d) gives %d x %d at level %d";
inline constexpr std::string_view OtherDecimation = "decimation %d, level %d has %d";
inline constexpr std::string_view AfterLastLevel = "follows %s, the last level (one cell holding the whole level)";
inline constexpr std::string_view EmptyCells = "%d of %d cells empty (a stopped run)";
inline constexpr std::string_view NoLevelOne = "has no usable level 1";
}  // namespace message

}  // namespace tessaro::reader
