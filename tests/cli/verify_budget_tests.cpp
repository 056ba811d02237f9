// --verify's decoded pixels within one budget for all its workers: a small file of six PNG cells of
// 8192 x 8192 (each some 400 MB to decode) is checked on every core, and the system's own count of
// the run's peak memory stays near two cells, whatever the number of threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/level_layout.hpp"
#include "tests/reader/reader_fixture.hpp"
#include "tests/support/sanitizer.hpp"

namespace tessaro::testsupport {
namespace {

namespace layout = platform::layout;

void appendChunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data)
{
    const auto be32 = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<std::uint8_t>(v >> s));
    };
    be32(static_cast<std::uint32_t>(data.size()));
    const std::size_t typeAt = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    be32(static_cast<std::uint32_t>(::crc32(0, png.data() + typeAt, static_cast<uInt>(data.size() + 4))));
}

using tessaro::testsupport::underAddressSanitizer;

// A grey 24-bit PNG of side x side, every row unfiltered, made with zlib alone.
std::vector<std::uint8_t> greyPng(std::uint32_t side)
{
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(side) * (3 * side + 1), 0x80);
    for (std::size_t y = 0; y < side; ++y) raw[y * (3 * side + 1)] = 0;
    uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> idat(size);
    EXPECT_EQ(::compress2(idat.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 1), Z_OK);
    idat.resize(size);
    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> ihdr(13, 0);
    for (int i = 0; i < 4; ++i) ihdr[static_cast<std::size_t>(i)] = ihdr[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(side >> (24 - 8 * i));
    ihdr[8] = 8;  // bits per sample
    ihdr[9] = 2;  // truecolour
    appendChunk(png, "IHDR", ihdr);
    appendChunk(png, "IDAT", idat);
    appendChunk(png, "IEND", {});
    return png;
}

TEST(VerifyBudget, DecodedCellsOfAllWorkersStayWithinOneBudget)
{
    constexpr int side = 8192;
    constexpr int columns = 3;
    constexpr int rows = 2;
    TempDir dir;
    const std::vector<std::uint8_t> cell = greyPng(side);
    layout::Header h;
    h.width = side * columns;
    h.height = side * rows;
    h.pixelKind = layout::pixelKind24;
    h.cellSize = static_cast<std::uint16_t>(side);
    h.method = layout::methodPng;
    h.decimation = 1;
    h.dataStart = static_cast<std::int32_t>(layout::dataStartFor(columns * rows));
    const auto header = layout::encodeHeader(h);
    std::vector<std::uint8_t> file(header.begin(), header.end());
    file.resize(static_cast<std::size_t>(h.dataStart));
    for (int i = 0; i < columns * rows; ++i) {
        file.insert(file.end(), cell.begin(), cell.end());
        putLe32(file, static_cast<std::size_t>(22 + 4 * i), static_cast<std::uint32_t>(file.size()));
    }
    writeBytes(dir.path() / "1.tsr", file);

    const pid_t child = ::fork();
    if (child == 0) {
        // Every core, as a user runs it; the output is of no interest here.
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        ::execl(TESSARO_CONVERT, TESSARO_CONVERT, "--verify", dir.path().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 5: the level has no last level after it, which --verify names; every cell decoded.
    EXPECT_EQ(WEXITSTATUS(status), 5);
    // Each cell takes 6 bytes a pixel while it decodes, 400 MB: the budget of 1 GiB lets two at
    // once, where six workers would take 2.4 GB.
    if (!underAddressSanitizer) {
        EXPECT_LT(usage.ru_maxrss, 1536L * 1024) << "peak memory in KiB";
    }
}

}  // namespace
}  // namespace tessaro::testsupport
