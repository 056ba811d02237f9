// Level files read back: the grid a header gives, cells fetched and decoded as independent decoders
// see them, and hostile headers and tables refused with the rule they break.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "codecs/jpeg/jpeg_tile_codec.hpp"
#include "codecs/png/png_cell_encoder.hpp"
#include "reader/level_file.hpp"
#include "tests/engine/reference_codecs.hpp"
#include "tests/reader/reader_fixture.hpp"
#include "tests/support/sanitizer.hpp"
#include "tests/support/huge_table_level.hpp"

namespace tessaro::testsupport {
namespace {

namespace fs = std::filesystem;
using reader::CellImage;
using reader::ECellInvalid;
using reader::ELevelFileInvalid;
using reader::LevelFile;

struct KindRow {
    std::string name;
    friend void PrintTo(const KindRow& row, std::ostream* os) { *os << row.name; }
    int bits;
    std::string method;
    bool grey;
    PyramidSettings settings() const
    {
        PyramidSettings s = PyramidSettings().by(method);
        if (bits == 8) s.eightBit();
        if (grey) s.greyscale();
        return s;
    }
};

class EveryKindAndMethod : public testing::TestWithParam<KindRow> {};

using tessaro::testsupport::underAddressSanitizer;

// The reader's picture of every cell of every level is what libjpeg or libpng makes of the same bytes.
TEST_P(EveryKindAndMethod, DecodesEveryCellAsAnIndependentDecoder)
{
    const KindRow& k = GetParam();
    TempDir dir;
    makePyramid(dir, dir.path() / "out", k.settings());
    for (int level = 1; level <= 3; ++level) {
        SCOPED_TRACE(level);
        const LevelFile f = LevelFile::open((dir.path() / "out" / (std::to_string(level) + ".tsr")).string());
        ASSERT_TRUE(f.complete());
        for (int r = 0; r < f.rows(); ++r)
            for (int c = 0; c < f.columns(); ++c) {
                const std::vector<std::uint8_t> bytes = f.cellBytes(c, r);
                const CellImage image = f.decodeCell(c, r);
                ASSERT_EQ(image.width, f.cellWidth(c));
                ASSERT_EQ(image.height, f.cellHeight(r));
                std::vector<std::uint8_t> expected;
                if (k.method == "png") {
                    std::string problem;
                    const auto png = decodePng(bytes, problem);
                    ASSERT_TRUE(png) << problem;
                    for (const platform::Colour p : png->pixels) {
                        expected.push_back(platform::redOf(p));
                        expected.push_back(platform::greenOf(p));
                        expected.push_back(platform::blueOf(p));
                    }
                } else {
                    const auto jpeg = libjpegDecode(bytes);
                    ASSERT_TRUE(jpeg);
                    expected = jpeg->rgb;
                }
                ASSERT_EQ(image.rgb, expected) << "cell (" << c << ", " << r << ")";
                EXPECT_NO_THROW(f.checkCell(c, r)) << "cell (" << c << ", " << r << ")";
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Reader, EveryKindAndMethod,
                         testing::Values(KindRow{"Jpeg24", 24, "jpeg", false}, KindRow{"Png24", 24, "png", false},
                                         KindRow{"Jpeg8", 8, "jpeg", false}, KindRow{"Png8", 8, "png", false},
                                         KindRow{"JpegGrey", 24, "jpeg", true}),
                         [](const auto& row) { return row.param.name; });

class LevelFileTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        scratch_ = new TempDir;
        makePyramid(*scratch_, scratch_->path() / "jpeg", PyramidSettings());
        makePyramid(*scratch_, scratch_->path() / "png", PyramidSettings().png());
    }
    static void TearDownTestSuite()
    {
        delete scratch_;
        scratch_ = nullptr;
    }
    static fs::path level(const std::string& method, int k) { return scratch_->path() / method / (std::to_string(k) + ".tsr"); }
    static TempDir* scratch_;
};
TempDir* LevelFileTest::scratch_ = nullptr;

// A 500 x 620 source at cell size 110: level 1 has 5 columns (the last 60 wide) and 6 rows (the last
// 70 high), data start 22 + 4 x 30 = 142; level 3 is one cell of 125 x 155 whose cell size is 155.
TEST_F(LevelFileTest, GridFollowsTheHeader)
{
    const LevelFile one = LevelFile::open(level("jpeg", 1).string());
    EXPECT_EQ(one.width(), 500);
    EXPECT_EQ(one.height(), 620);
    EXPECT_EQ(one.columns(), 5);
    EXPECT_EQ(one.rows(), 6);
    EXPECT_EQ(one.cellWidth(0), 110);
    EXPECT_EQ(one.cellWidth(4), 60);
    EXPECT_EQ(one.cellHeight(5), 70);
    EXPECT_EQ(one.cellBegin(0), 142);
    EXPECT_EQ(one.cellEnd(29), one.fileSize());
    EXPECT_EQ(one.header().decimation, 1);

    const LevelFile three = LevelFile::open(level("png", 3).string());
    EXPECT_EQ(three.width(), 125);
    EXPECT_EQ(three.height(), 155);
    EXPECT_EQ(three.cellSize(), 155);
    EXPECT_EQ(three.cellCount(), 1);
    EXPECT_EQ(three.cellBegin(0), 26);
    EXPECT_EQ(three.header().method, platform::layout::methodPng);
    EXPECT_EQ(three.header().decimation, 4);
    EXPECT_EQ(three.decodeCell(0, 0).rgb.size(), std::size_t{125} * 155 * 3);
}

// Cell (column 2, row 1) is cell 7: its bytes are the file's bytes from entry 6 to entry 7.
TEST_F(LevelFileTest, CellBytesAreTheTableRangeOfTheFile)
{
    const auto file = fileBytes(level("jpeg", 1));
    const LevelFile f = LevelFile::open(level("jpeg", 1).string());
    const std::uint32_t begin = le32(file, 22 + 4 * 6), end = le32(file, 22 + 4 * 7);
    EXPECT_EQ(f.cellBytes(2, 1), std::vector<std::uint8_t>(file.begin() + begin, file.begin() + end));
    // Bytes fetched elsewhere (a range request) decode as the file's own.
    EXPECT_EQ(f.decodeCell(2, 1, f.cellBytes(2, 1)).rgb, f.decodeCell(2, 1).rgb);
}

// Bytes in memory, as a copy fetched from elsewhere would be: the reader asks only for ranges.
class MemorySource final : public reader::ByteSource {
public:
    explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    platform::ReadOutcome readAt(std::int64_t offset, std::span<std::uint8_t> out) const override
    {
        if (failFrom_ >= 0 && offset + static_cast<std::int64_t>(out.size()) > failFrom_) return {0, EIO};
        const std::int64_t n = std::clamp<std::int64_t>(static_cast<std::int64_t>(bytes_.size()) - offset, 0, static_cast<std::int64_t>(out.size()));
        std::copy_n(bytes_.begin() + offset, n, out.begin());
        return {static_cast<std::size_t>(n), 0};
    }
    std::int64_t size() const override { return static_cast<std::int64_t>(bytes_.size()); }
    std::string identity() const override { return "memory"; }
    std::int64_t failFrom_ = -1;  // reads that reach this offset fail

private:
    std::vector<std::uint8_t> bytes_;
};

// A level read from any source gives what the file gives, and a read that fails there names the
// source's reason.
TEST_F(LevelFileTest, ReadsALevelFromAnySourceOfBytes)
{
    const LevelFile file = LevelFile::open(level("jpeg", 1).string());
    auto memory = std::make_shared<MemorySource>(fileBytes(level("jpeg", 1)));
    const LevelFile copy = LevelFile::open(memory, "copy/1.tsr");
    EXPECT_EQ(copy.path(), "copy/1.tsr");
    EXPECT_EQ(copy.source()->identity(), "memory");
    EXPECT_EQ(copy.cellBytes(4, 5), file.cellBytes(4, 5));
    EXPECT_EQ(copy.decodeCell(2, 3).rgb, file.decodeCell(2, 3).rgb);
    memory->failFrom_ = copy.cellBegin(copy.cellIndex(4, 5));
    try {
        copy.cellBytes(4, 5);
        FAIL() << "the failed read went unnoticed";
    } catch (const ECellInvalid& e) {
        EXPECT_EQ(e.reason(), "cell 29 (column 4, row 5) cannot be read (" + std::string(std::strerror(EIO)) + ")");
    }
}

// Opened through the folder, a name that is a link is refused, and the identity of what the name is
// now changes when the file is replaced.
// Kept as far as its table reads: a level cut short, or whose table breaks a rule, keeps the cells
// wholly before the first broken entry; refusal() is what the strict reading says.
TEST_F(LevelFileTest, KeptAsFarAsItsTableReadsWhereTheStrictReadingRefuses)
{
    const auto file = fileBytes(level("jpeg", 1));
    struct Row {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::int64_t kept;
    };
    auto decreasing = file;
    putLe32(decreasing, 22 + 4 * 12, le32(file, 22 + 4 * 10));
    auto trailing = file;
    trailing.push_back(0);
    const std::vector<Row> rows = {
        {"cut in cell 20", std::vector<std::uint8_t>(file.begin(), file.begin() + le32(file, 22 + 4 * 20) - 1), 20},
        {"cut in the table", std::vector<std::uint8_t>(file.begin(), file.begin() + 22 + 4 * 9 + 2), 0},
        {"entry 12 goes back", decreasing, 12},
        {"a byte after the last cell", trailing, 30},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto source = std::make_shared<MemorySource>(row.bytes);
        std::string strict;
        try {
            LevelFile::open(source, "1.tsr");
        } catch (const ELevelFileInvalid& e) {
            strict = e.reason();
        }
        ASSERT_FALSE(strict.empty());
        const LevelFile f = LevelFile::open(source, "1.tsr", reader::TableReading::KeepCellsBeforeCut);
        EXPECT_EQ(f.refusal(), strict);
        EXPECT_EQ(f.cutCells(), 30 - row.kept);
        EXPECT_FALSE(f.complete() && row.kept < 30);
        for (std::int64_t i = 0; i < 30; ++i) {
            const int c = static_cast<int>(i % 5), r = static_cast<int>(i / 5);
            if (i < row.kept) {
                EXPECT_NO_THROW(f.decodeCell(c, r)) << i;
                continue;
            }
            EXPECT_TRUE(f.cellCut(i));
            EXPECT_FALSE(f.cellEmpty(i));
            try {
                (void)f.cellBytes(c, r);
                ADD_FAILURE() << "cell " << i << " read";
            } catch (const ECellInvalid& e) {
                EXPECT_NE(e.reason().find("lies past where the table breaks"), std::string::npos) << e.reason();
            }
        }
    }
}

TEST_F(LevelFileTest, OpensThroughTheFolderWithoutFollowingLinks)
{
    TempDir dir;
    fs::copy_file(level("jpeg", 1), dir.path() / "1.tsr");
    fs::create_symlink(level("jpeg", 2), dir.path() / "2.tsr");
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const auto one = reader::FileSource::openIn(folder, "1.tsr", "1.tsr");
    ASSERT_TRUE(one);
    EXPECT_EQ(reader::FileSource::identityIn(folder, "1.tsr"), one->identity());
    EXPECT_EQ(LevelFile::open(one, "1.tsr").columns(), 5);
    errno = 0;
    EXPECT_FALSE(reader::FileSource::openIn(folder, "2.tsr", "2.tsr"));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_NE(reader::FileSource::identityIn(folder, "2.tsr"), reader::FileSource::open(level("jpeg", 2).string())->identity());
    fs::rename(dir.path() / "2.tsr", dir.path() / "gone");
    fs::copy_file(level("jpeg", 2), dir.path() / "2.tsr");
    fs::rename(dir.path() / "2.tsr", dir.path() / "1.tsr");
    EXPECT_NE(reader::FileSource::identityIn(folder, "1.tsr"), one->identity());
    ::close(folder);
}

TEST_F(LevelFileTest, RefusesCellsOutsideTheGrid)
{
    const LevelFile f = LevelFile::open(level("jpeg", 2).string());
    for (const auto& [c, r] : {std::pair{-1, 0}, {0, -1}, {3, 0}, {0, 3}}) {
        SCOPED_TRACE(testing::Message() << c << ", " << r);
        EXPECT_THROW(f.cellBytes(c, r), ECellInvalid);
        EXPECT_THROW(f.decodeCell(c, r), ECellInvalid);
    }
}

// Cells a stopped run never wrote have no bytes; decoding one says so.
TEST_F(LevelFileTest, EmptyCellIsCountedAndRefusedByTheDecoder)
{
    TempDir dir;
    auto cells = cellsOf(fileBytes(level("jpeg", 2)));
    for (std::size_t i = 4; i < cells.size(); ++i) cells[i].clear();
    writeBytes(dir.path() / "2.tsr", withCells(fileBytes(level("jpeg", 2)), cells));
    const LevelFile f = LevelFile::open(dir.file("2.tsr"));
    EXPECT_EQ(f.emptyCells(), 5);
    EXPECT_FALSE(f.complete());
    EXPECT_TRUE(f.cellEmpty(4));
    EXPECT_NO_THROW(f.decodeCell(0, 1));
    try {
        f.decodeCell(1, 1);
        FAIL() << "an empty cell decoded";
    } catch (const ECellInvalid& e) {
        EXPECT_EQ(e.reason(), "cell 4 (column 1, row 1) is empty (a stopped run never wrote it)");
        EXPECT_EQ(std::string(e.what()), dir.file("2.tsr") + ": " + e.reason());
    }
}

// The one cell of a last level wider than 65535: the 16-bit field keeps the low bits of the width,
// and the table's single entry tells it from a level of many cells of that size.
TEST(LevelFileHeader, LastLevelWiderThanTheCellSizeFieldIsOneCell)
{
    TempDir dir;
    platform::layout::Header h;
    h.width = 70000;
    h.height = 3;
    h.cellSize = static_cast<std::uint16_t>(70000 & 0xFFFF);
    h.dataStart = 26;
    const auto header = platform::layout::encodeHeader(h);
    std::vector<std::uint8_t> file(header.begin(), header.end());
    file.resize(30, 0);
    putLe32(file, 22, 30);
    writeBytes(dir.path() / "1.tsr", file);
    const LevelFile f = LevelFile::open(dir.file("1.tsr"));
    EXPECT_EQ(f.cellSize(), 70000);
    EXPECT_EQ(f.cellCount(), 1);
    EXPECT_EQ(f.cellWidth(0), 70000);
    EXPECT_THROW(f.decodeCell(0, 0), ECellInvalid);

    // The same field with a table of 16 entries: an ordinary level of 16 columns of 4464 pixels.
    h.dataStart = 22 + 4 * 16;
    const auto ordinary = platform::layout::encodeHeader(h);
    file.assign(ordinary.begin(), ordinary.end());
    file.resize(86, 0);
    for (std::size_t i = 0; i < 16; ++i) putLe32(file, 22 + 4 * i, 86);
    writeBytes(dir.path() / "1.tsr", file);
    const LevelFile g = LevelFile::open(dir.file("1.tsr"));
    EXPECT_EQ(g.cellSize(), 4464);
    EXPECT_EQ(g.columns(), 16);
    EXPECT_EQ(g.cellWidth(15), 70000 - 15 * 4464);
    EXPECT_EQ(g.emptyCells(), 16);

    // A last level 131072 wide: the field's low 16 bits are 0.
    h.width = 131072;
    h.cellSize = 0;
    h.dataStart = 26;
    const auto zero = platform::layout::encodeHeader(h);
    file.assign(zero.begin(), zero.end());
    file.resize(30, 0);
    putLe32(file, 22, 30);
    writeBytes(dir.path() / "1.tsr", file);
    EXPECT_EQ(LevelFile::open(dir.file("1.tsr")).cellSize(), 131072);
}

struct HeaderDamage {
    std::string name;
    friend void PrintTo(const HeaderDamage& row, std::ostream* os) { *os << row.name; }
    std::function<std::string(std::vector<std::uint8_t>&)> harm;
};

class DamagedLevelFile : public testing::TestWithParam<HeaderDamage> {};

// Level 2 of the 500 x 620 source: 250 x 310 at cell size 110, 3 x 3 cells, data start 58.
TEST_P(DamagedLevelFile, NamesTheFileAndTheFirstBrokenRule)
{
    TempDir dir;
    makePyramid(dir, dir.path() / "out", PyramidSettings().levelCount("3"));
    auto file = fileBytes(dir.path() / "out" / "2.tsr");
    const std::string reason = GetParam().harm(file);
    writeBytes(dir.path() / "2.tsr", file);
    try {
        LevelFile::open(dir.file("2.tsr"));
        FAIL() << "the damage went unnoticed";
    } catch (const ELevelFileInvalid& e) {
        EXPECT_EQ(std::string(e.what()), dir.file("2.tsr") + ": " + reason);
        EXPECT_EQ(e.reason(), reason);
    }
}

std::size_t entry(std::size_t i) { return 22 + 4 * i; }
std::string text(std::uint64_t v) { return std::to_string(v); }

INSTANTIATE_TEST_SUITE_P(
    Reader, DamagedLevelFile,
    testing::Values(
        HeaderDamage{"ShorterThanTheHeader", [](auto& b) { b.resize(21); return "21 bytes, shorter than the 22-byte header"; }},
        HeaderDamage{"WrongSignature", [](auto& b) { b[4] = '2'; return R"(the signature is not "TSR31")"; }},
        HeaderDamage{"PixelKindOne", [](auto& b) { b[13] = 1; return "pixel kind 1 is neither 0 (24-bit) nor 2 (8-bit with a palette)"; }},
        HeaderDamage{"WidthZero", [](auto& b) { putLe32(b, 5, 0); return "width 0 is below 1"; }},
        HeaderDamage{"HeightNegative", [](auto& b) { putLe32(b, 9, 0xFFFFFFFF); return "height -1 is below 1"; }},
        HeaderDamage{"CellSizeZero", [](auto& b) { b[14] = b[15] = 0; return "cell size 0 is below 1"; }},
        HeaderDamage{"MethodTwo", [](auto& b) { b[16] = 2; return "method 2 is neither 0 (jpeg) nor 1 (png)"; }},
        HeaderDamage{"DecimationThree", [](auto& b) { b[17] = 3; return "decimation 3 is neither a power of two nor 0"; }},
        HeaderDamage{"CellSizeOfAnotherGrid", [](auto& b) { b[14] = 100; return "data start 58 is not 22 + 4 x 12 cells = 70"; }},
        HeaderDamage{"HugeGridClaimed",
                     [](auto& b) {
                         putLe32(b, 5, 0x7FFFFFFF);
                         putLe32(b, 9, 0x7FFFFFFF);
                         b[14] = 1;
                         b[15] = 0;
                         return "data start 58 is not 22 + 4 x 4611686014132420609 cells, more than a level file holds";
                     }},
        HeaderDamage{"TableCutShort", [](auto& b) { b.resize(50); return "50 bytes, shorter than its table of 9 entries (data start 58)"; }},
        HeaderDamage{"FirstEntryBeforeTheData", [](auto& b) { putLe32(b, entry(0), 57); return "entry 0 is 57, before the data start 58"; }},
        HeaderDamage{"EntryDecreasing",
                     [](auto& b) {
                         const std::uint32_t third = le32(b, entry(3));
                         putLe32(b, entry(5), third);
                         return "entry 5 is " + text(third) + ", below entry 4 (" + text(le32(b, entry(4))) + ")";
                     }},
        HeaderDamage{"EntryPastTheEnd",
                     [](auto& b) {
                         putLe32(b, entry(2), static_cast<std::uint32_t>(b.size() + 1));
                         return "entry 2 is " + text(b.size() + 1) + ", past the end of the file (" + text(b.size()) + " bytes)";
                     }},
        HeaderDamage{"FileCutShort",
                     [](auto& b) {
                         b.erase(b.end() - 10, b.end());
                         return "entry 8 is " + text(b.size() + 10) + ", past the end of the file (" + text(b.size()) + " bytes)";
                     }},
        HeaderDamage{"BytesAfterTheLastCell",
                     [](auto& b) {
                         b.push_back(0);
                         return "the last entry is " + text(b.size() - 1) + ", not the file size " + text(b.size());
                     }}),
    [](const auto& row) { return row.param.name; });

// Names that are no file to read: a folder is refused with its reason, and a pipe without waiting
// for a writer that never comes.
// A header that claims 23170 x 23170 cells of one pixel: a table of 2 GiB, on a sparse file of that
// size (nothing on the disk). Opened in a child process, whose peak memory the system reports: the
// table is refused after one piece, never allocated whole. A second file whose table holds for its
// first 3 million entries, then goes back, costs the table up to there only.
TEST(HostileLevelFile, AClaimedTableOfGigabytesCostsAPieceOfIt)
{
    TempDir dir;
    const platform::layout::Header h = writeHugeTableLevel(dir.path() / "1.tsr", 1, 10);
    const auto header = platform::layout::encodeHeader(h);
    std::vector<std::uint8_t> valid(header.begin(), header.end());
    constexpr std::int64_t validEntries = 3000000;
    valid.resize(static_cast<std::size_t>(22 + 4 * (validEntries + 1)));
    for (std::int64_t i = 0; i < validEntries; ++i) putLe32(valid, static_cast<std::size_t>(22 + 4 * i), static_cast<std::uint32_t>(h.dataStart));
    writeBytes(dir.path() / "2.tsr", valid);
    fs::resize_file(dir.path() / "2.tsr", static_cast<std::uintmax_t>(h.dataStart) + 10);

    struct Row {
        std::string file;
        std::string reason;
        long maxKilobytes;
    };
    for (const Row& row : {Row{"1.tsr", "entry 0 is 0, before the data start " + std::to_string(h.dataStart), 64 * 1024},
                           Row{"2.tsr", "entry 3000000 is 0, below entry 2999999 (" + std::to_string(h.dataStart) + ")", 64 * 1024}}) {
        SCOPED_TRACE(row.file);
        int pipeEnds[2];
        ASSERT_EQ(::pipe(pipeEnds), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            std::string said = "opened";
            try {
                LevelFile::open(dir.file(row.file));
            } catch (const ELevelFileInvalid& e) {
                said = e.reason();
            }
            [[maybe_unused]] const ssize_t n = ::write(pipeEnds[1], said.data(), said.size());
            ::_exit(0);
        }
        ::close(pipeEnds[1]);
        std::string said;
        char buffer[512];
        for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
        ::close(pipeEnds[0]);
        int status = 0;
        rusage usage{};
        ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
        EXPECT_EQ(said, row.reason);
        if (!underAddressSanitizer) {
            EXPECT_LT(usage.ru_maxrss, row.maxKilobytes) << "peak memory in KiB";
        }
    }
}

// Runs `body` in a child process: what it said, and the child's peak memory in KiB.
template <typename Body>
std::pair<std::string, long> inChild(Body&& body)
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return {"no pipe", 0};
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string said = body();
        [[maybe_unused]] const ssize_t n = ::write(pipeEnds[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeEnds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    return {said, usage.ru_maxrss};
}

// A one-cell level of 100 x 100 whose table's one entry is 2^31 - 1, on a sparse file of that size:
// the cell is refused by its length before a byte of it is allocated, and checking it reads a piece.
TEST(HostileLevelFile, ACellLongerThanItsPixelsAllowIsRefusedUnread)
{
    TempDir dir;
    platform::layout::Header h;
    h.width = 100;
    h.height = 100;
    h.cellSize = 100;
    h.decimation = 1;
    h.dataStart = static_cast<std::int32_t>(platform::layout::dataStartFor(1));
    const auto header = platform::layout::encodeHeader(h);
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.resize(26);
    putLe32(bytes, 22, 0x7FFFFFFF);
    for (const std::uint8_t method : {platform::layout::methodJpeg, platform::layout::methodPng}) {
        SCOPED_TRACE(int(method));
        bytes[16] = method;
        writeBytes(dir.path() / "1.tsr", bytes);
        fs::resize_file(dir.path() / "1.tsr", 0x7FFFFFFF);
        const std::string most = std::to_string(reader::maxCellBytes(method, 100, 100));
        const auto [said, kilobytes] = inChild([&] {
            std::string out;
            const LevelFile f = LevelFile::open(dir.file("1.tsr"));
            for (const auto& step : {std::function<void()>([&] { (void)f.decodeCell(0, 0); }), std::function<void()>([&] { f.checkCell(0, 0); })}) {
                try {
                    step();
                    out += "decoded|";
                } catch (const ECellInvalid& e) {
                    out += e.reason() + "|";
                }
            }
            return out;
        });
        const std::string notDecoded = method == platform::layout::methodJpeg ? "Not a JPEG file: starts with 0x00 0x00" : "no PNG signature";
        EXPECT_EQ(said, "cell 0 (column 0, row 0) is 2147483621 bytes, more than a cell of 100 x 100 pixels takes (" + most + ")|" +
                            "cell 0 (column 0, row 0) does not decode: " + notDecoded + "|");
        if (!underAddressSanitizer) {
            EXPECT_LT(kilobytes, 64 * 1024) << "peak memory in KiB";
        }
    }
}

// The most a cell may take covers the least compressible cells the codecs write: noise at the highest
// JPEG quality, and PNG of noise (which deflate stores), of the smallest and the common sizes.
TEST(LevelFileCell, TheMostACellMayTakeCoversNoiseAtTheHighestQuality)
{
    std::uint32_t seed = 12345;
    for (const int edge : {1, 7, 110, 250}) {
        for (const platform::PixelFormat format : {platform::PixelFormat::Bits24, platform::PixelFormat::Bits8}) {
            SCOPED_TRACE(std::to_string(edge) + (format == platform::PixelFormat::Bits8 ? " 8-bit" : " 24-bit"));
            platform::Raster raster(edge, edge + 3, format);
            if (format == platform::PixelFormat::Bits8) {
                std::vector<platform::Colour> palette;
                for (int i = 0; i < 256; ++i) palette.push_back(platform::makeColour(std::uint8_t(i * 7), std::uint8_t(i * 13), std::uint8_t(i)));
                raster.setPalette(palette);
            }
            const std::size_t rowBytes = format == platform::PixelFormat::Bits8 ? std::size_t(edge) : std::size_t(3 * edge);
            for (int y = 0; y < raster.height(); ++y)
                for (std::size_t x = 0; x < rowBytes; ++x) raster.scanline(y)[x] = std::uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
            platform::MemoryStream jpeg, png;
            jpeg::EncodeJpegTile(raster, 100, false, jpeg);
            png::PngCellEncoder().encode(raster, png);
            EXPECT_LT(std::int64_t(jpeg.size()), reader::maxCellBytes(platform::layout::methodJpeg, edge, edge + 3) / 2);
            EXPECT_LT(std::int64_t(png.size()), reader::maxCellBytes(platform::layout::methodPng, edge, edge + 3) / 2);
        }
    }
}

TEST(LevelFileName, FolderOrPipeIsRefusedAtOnce)
{
    TempDir dir;
    fs::create_directories(dir.path() / "folder" / "1.tsr");
    fs::create_directories(dir.path() / "pipe");
    ASSERT_EQ(::mkfifo(dir.file("pipe/1.tsr").c_str(), 0644), 0);
    for (const auto& [path, reason] : {std::pair{dir.file("folder/1.tsr"), "cannot be opened (a folder, not a file)"},
                                       std::pair{dir.file("pipe/1.tsr"), "cannot be opened (not a regular file)"}}) {
        SCOPED_TRACE(path);
        try {
            LevelFile::open(path);
            FAIL() << "opened";
        } catch (const ELevelFileInvalid& e) {
            EXPECT_EQ(std::string(e.what()), path + ": " + reason);
        }
    }
}

// Every byte of a small level of each method flipped in turn, and cuts of the file and of a cell: the
// reader refuses with its own errors or decodes, and never reads or writes out of bounds (the suite
// also runs under AddressSanitizer).
TEST(HostileLevelFile, FlippedBytesAndCutsRaiseOnlyTheReadersErrors)
{
    for (const bool png : {false, true}) {
        SCOPED_TRACE(png ? "png" : "jpeg");
        TempDir dir;
        // 240 x 300 at cell size 60, two levels: level 1 is 4 x 5 cells of 60 x 60.
        PyramidSettings settings = PyramidSettings().size(240, 300).cell("60").levelCount("2");
        if (png) settings.png().eightBit();
        makePyramid(dir, dir.path() / "out", settings);
        const auto good = fileBytes(dir.path() / "out" / "1.tsr");
        const LevelFile f = LevelFile::open((dir.path() / "out" / "1.tsr").string());
        ASSERT_EQ(f.cellCount(), 20);
        const std::string path = dir.file("1.tsr");
        auto openAndDecode = [&](std::span<const std::uint8_t> bytes) {
            writeBytes(path, bytes);
            try {
                const LevelFile g = LevelFile::open(path);
                for (int r = 0; r < g.rows(); ++r)
                    for (int c = 0; c < g.columns(); ++c) try {
                            g.decodeCell(c, r);
                        } catch (const ECellInvalid&) {
                        }
            } catch (const ELevelFileInvalid&) {
            }
        };
        // The header and the table, through the file.
        for (std::size_t at = 0; at < static_cast<std::size_t>(f.cellBegin(0)); ++at) {
            auto bytes = good;
            bytes[at] ^= 0xFF;
            ASSERT_NO_THROW(openAndDecode(bytes)) << "flipped byte " << at;
        }
        // The cells, handed to the decoder as a range request would.
        for (int r = 0; r < f.rows(); ++r)
            for (int c = 0; c < f.columns(); ++c) {
                const auto cell = f.cellBytes(c, r);
                for (std::size_t at = 0; at < cell.size(); ++at) {
                    auto bytes = cell;
                    bytes[at] ^= 0xFF;
                    try {
                        f.decodeCell(c, r, bytes);
                    } catch (const ECellInvalid&) {
                    } catch (const std::exception& e) {
                        FAIL() << "cell (" << c << ", " << r << ") flipped at " << at << ": " << e.what();
                    }
                }
                if (r == 0 && c == 0)
                    for (std::size_t size = 0; size < cell.size(); ++size) {
                        EXPECT_THROW(f.decodeCell(0, 0, std::span(cell).first(size)), ECellInvalid) << "cell cut to " << size;
                    }
            }
        // Cuts of the file: in the header and the table, and one byte short of each cell's end.
        std::vector<std::size_t> cuts;
        for (std::size_t size = 0; size <= static_cast<std::size_t>(f.cellBegin(0)); ++size) cuts.push_back(size);
        for (std::int64_t i = 0; i < f.cellCount(); ++i) cuts.push_back(static_cast<std::size_t>(f.cellEnd(i)) - 1);
        for (const std::size_t size : cuts) {
            writeBytes(path, std::span(good).first(size));
            EXPECT_THROW(LevelFile::open(path), ELevelFileInvalid) << "cut to " << size;
        }
    }
}

}  // namespace
}  // namespace tessaro::testsupport
