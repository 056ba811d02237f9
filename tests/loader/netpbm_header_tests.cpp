// Our check of PBM, PGM, PPM and PFM headers, which the image library reads leniently: headers as the
// format lays them out pass, damaged ones are refused with what is wrong, and a file cut short of its
// last row is refused with the bytes it holds and the bytes its header calls for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loader/netpbm_header.hpp"

using tessaro::loader::netpbmHeaderProblem;

namespace {

// The header followed by `samples` bytes.
std::string problemOf(const std::string& header, std::size_t samples)
{
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.resize(bytes.size() + samples, 0x55);
    return netpbmHeaderProblem(bytes, static_cast<std::int64_t>(bytes.size()));
}

}  // namespace

TEST(NetpbmHeader, WholeHeadersPassAndDamagedOnesSayWhatIsWrong)
{
    struct Case {
        const char* header;
        std::size_t samples;
        const char* problem;  // empty: passes
    };
    const Case cases[] = {
        {"P6 4 2 255\n", 24, ""},
        {"P6\n# a comment\n4 2\n# another\n255\n", 24, ""},
        {"P6\t4\r\n2 65535 ", 48, ""},
        {"P5 4 2 255\n", 8, ""},
        {"P4 9 2\n", 4, ""},
        {"P3 2 1 255\n", 0, ""},  // text samples: the library's to read
        {"PF 2 1 -1.0\n", 24, ""},
        {"Pf 2 1 1e0\n", 8, ""},
        {"BM not ours", 0, ""},
        {"P6 15x0 2 255\n", 24, "its PPM header is damaged: the width is not a whole number"},
        {"P6 -4 2 255\n", 24, "its PPM header is damaged: the width is not a whole number"},
        {"P6 4 2 25a\n", 24, "its PPM header is damaged: the maximum value is not a whole number"},
        {"P6 4 2 0\n", 24, "its PPM header is damaged: the maximum value 0 is not between 1 and 65535"},
        {"P6 4 2 65536\n", 48, "its PPM header is damaged: the maximum value 65536 is not between 1 and 65535"},
        {"P6 0 2 255\n", 24, "its PPM header is damaged: the width 0 is not between 1 and 2147483647"},
        {"P5 4 42949672960 255\n", 8, "its PGM header is damaged: the height is not a whole number"},  // 11 digits
        {"P5 4 3000000000 255\n", 8, "its PGM header is damaged: the height 3000000000 is not between 1 and 2147483647"},
        {"P64 2 255\n", 24, "its PPM header is damaged: no white space follows the magic number"},
        {"P6 4 2 255#x\n", 24, "its PPM header is damaged: no white space follows the maximum value"},
        {"P6 4", 0, "its PPM header is damaged: the height is missing"},
        {"P6 4 2 255", 0, "its PPM header is damaged: it ends before its samples"},
        {"PF 2 1 0\n", 24, "its PFM header is damaged: the scale is not a number other than 0"},
        {"P6 4 2 255\n", 23, "it ends before its last row: it holds 23 bytes of samples where its header calls for 24"},
        {"P5 4 2 300\n", 15, "it ends before its last row: it holds 15 bytes of samples where its header calls for 16"},
        {"P4 9 2\n", 3, "it ends before its last row: it holds 3 bytes of samples where its header calls for 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(problemOf(c.header, c.samples), c.problem);
    }
    // Comments that run past the bytes read are refused, not read further.
    std::string longHeader = "P6\n";
    while (longHeader.size() < tessaro::loader::netpbmHeaderBytes) longHeader += "# a comment that goes on\n";
    std::vector<std::uint8_t> head(longHeader.begin(), longHeader.begin() + static_cast<std::ptrdiff_t>(tessaro::loader::netpbmHeaderBytes));
    EXPECT_EQ(netpbmHeaderProblem(head, 1 << 20), "its PPM header is damaged: it is longer than 4096 bytes");
}
