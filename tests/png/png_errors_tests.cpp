// The codec's messages are the system's own texts: pinned here character for character.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/png/png_crc.hpp"
#include "codecs/png/png_errors.hpp"

using namespace tessaro::png;

// Checks the fixed texts of the codec and its CRC arithmetic without building an image. The
// message constants and the texts for zlib status codes are compared as whole strings, so one
// changed space or letter counts as a failure. The CRC tests go from the running update, where the
// caller supplies the start value and complements the end value, to the helper that works out a
// chunk's CRC from its name and data.
TEST(PngMessages, AreTheSystemsOwnTexts)
{
    // The loop turns the viewed constant into a std::string, so both sides have one type and print
    // in full on a mismatch.
    struct Row {
        std::string_view actual;
        std::string expected;
    };
    // The wording stays as it is, odd spelling and CR LF pairs included. InvalidCompressedData
    // ends in a colon and a space because the text of the inflate status is appended to it.
    const std::vector<Row> rows = {
        {message::AddExistentChunk,
         "The program tried to add a existent critical chunk to the current image which is not allowed."},
        {message::AddToInvalidImage, "It's not allowed to add a new chunk because the current image is invalid."},
        {message::IncompatibleChunks, "The chunks must be compatible to be assigned."},
        {message::NoSuchPaletteEntry, "There is no such palette entry."},
        {message::CannotResize,
         "The \"Portable Network Graphics\" image can not be resize by changing width and height properties. Try "
         "assigning the image from a bitmap."},
        {message::HeaderNotPresent, "This operation is not valid because the current image contains no valid header."},
        {message::InvalidCrc, "This \"Portable Network Graphics\" image is not valid because it contains invalid "
                              "pieces of data (crc error)"},
        {message::InvalidIhdr, "The \"Portable Network Graphics\" image could not be loaded because one of its main "
                               "piece of data (ihdr) might be corrupted"},
        {message::MissingImageParts,
         "This \"Portable Network Graphics\" image is invalid because it has missing image parts."},
        {message::InvalidCompressedData,
         "Could not decompress the image because it contains invalid compressed data.\r\n Description: "},
        {message::InvalidPalette, "The \"Portable Network Graphics\" image contains an invalid palette."},
        {message::InvalidFileHeader,
         "The file being readed is not a valid \"Portable Network Graphics\" image because it contains an invalid "
         "header. This file may be corruped, try obtaining it again."},
        {message::IhdrNotFirst, "This \"Portable Network Graphics\" image is not supported or it might be "
                                "invalid.\r\n(IHDR chunk is not the first)"},
        {message::SizeExceeds, "This \"Portable Network Graphics\" image is not supported because either it's width "
                               "or height exceeds the maximum size, which is 65535 pixels length."},
        {message::UnknownCriticalChunk,
         "This \"Portable Network Graphics\" image contains an unknown critical part which could not be decoded."},
        {message::UnknownCompression, "This \"Portable Network Graphics\" image is encoded with an unknown "
                                      "compression scheme which could not be decoded."},
        {message::UnknownInterlace,
         "This \"Portable Network Graphics\" image uses an unknown interlace scheme which could not be decoded."},
        {message::UnexpectedEnd, "This \"Portable Network Graphics\" image is invalid because the decoder found an "
                                 "unexpected end of the file."},
        {message::NoImageData, "This \"Portable Network Graphics\" image contains no data."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(std::string(row.actual), row.expected);
    }
}

// The number in brackets is part of the text, and 0 has nothing but the number. A status just
// outside the range, 3 or -7, gives an empty string and not an error.
TEST(PngMessages, zlibStatusTextsCoverMinusSixToTwo)
{
    EXPECT_EQ(zlibStatusText(-6), "incompatible version (-6)");
    EXPECT_EQ(zlibStatusText(-5), "buffer error (-5)");
    EXPECT_EQ(zlibStatusText(-4), "insufficient memory (-4)");
    EXPECT_EQ(zlibStatusText(-3), "data error (-3)");
    EXPECT_EQ(zlibStatusText(-2), "stream error (-2)");
    EXPECT_EQ(zlibStatusText(-1), "file error (-1)");
    EXPECT_EQ(zlibStatusText(0), "(0)");
    EXPECT_EQ(zlibStatusText(1), "stream end (1)");
    EXPECT_EQ(zlibStatusText(2), "need dictionary (2)");
    EXPECT_EQ(zlibStatusText(3), "");
    EXPECT_EQ(zlibStatusText(-7), "");
}

TEST(PngCrc, GivesCbf43926ForTheDigitsOneToNine)
{
    const std::string text = "123456789";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // update_crc neither starts nor finishes the sum: the register must go in as all ones and be
    // complemented after the last byte.
    EXPECT_EQ(~update_crc(0xFFFFFFFFu, bytes, text.size()), 0xCBF43926u);
    // Fed in pieces of every split, the running value gives the same result.
    for (std::size_t split = 0; split <= text.size(); ++split) {
        // At split 0 and split 9 one of the two pieces is empty, so a length of zero must hand the
        // register back unchanged. The value is not complemented between the pieces.
        const std::uint32_t c = update_crc(0xFFFFFFFFu, bytes, split);
        EXPECT_EQ(~update_crc(c, bytes + split, text.size() - split), 0xCBF43926u) << split;
    }
}

// Without data the CRC still covers the four letters of the name. A null pointer is allowed with
// length 0, and the result is already complemented, unlike that of update_crc.
TEST(PngCrc, OfAnEmptyIendChunkIsAe426082)
{
    EXPECT_EQ(chunkCrc("IEND", nullptr, 0), 0xAE426082u);
}
