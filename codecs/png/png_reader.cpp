// Reading a PNG datastream into the image: the chunk loop, and the image data decoded into the
// header's pixel storage.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/png/png_crc.hpp"
#include "codecs/png/png_object.hpp"
#include "codecs/png/png_rows.hpp"
#include "codecs/png/stream_io.hpp"
#include "codecs/png/zlib_streams.hpp"

namespace tessaro::png {

namespace {

// The comparison covers exactly four bytes and is case sensitive; name needs at least four
// characters, and its terminating zero is not looked at.
bool isType(const TChunkName& type, const char* name) { return std::memcmp(type.data(), name, 4) == 0; }

// Delivers the decompressed bytes of a run of IDAT chunks, checking the CRC of each chunk.
class IdatReader {
public:
    // The stream must stand at the first data byte of an IDAT chunk whose length and type are
    // already consumed. A chunkLength of 0 is fine: read() then moves straight on to the next
    // chunk.
    IdatReader(platform::Stream& stream, std::uint32_t chunkLength)
        : stream_(stream), remaining_(chunkLength), input_(65535)
    {
        // The CRC covers the chunk type as well as the data, and the caller has already read the
        // type, so it is fed in here.
        startChunk();
    }

    // Fills count bytes; raises when the data cannot give them.
    void read(std::uint8_t* out, std::size_t count)
    {
        // The zlib state lives across calls: input left over from one row is still in next_in and
        // avail_in for the next, so only the output side is set here.
        z_stream& z = inflater_.get();
        z.next_out = out;
        z.avail_out = static_cast<uInt>(count);
        while (z.avail_out > 0) {
            // The compressed stream ended while rows are still missing.
            if (ended_) RaiseError<EPNGMissingMultipleIDAT>(message::MissingImageParts);
            if (z.avail_in == 0) {
                // After crossing into the next chunk the loop starts over, because that chunk may
                // itself be empty.
                if (remaining_ == 0) {
                    nextChunk();
                    continue;
                }
                // A chunk larger than the buffer arrives in parts: 100000 bytes come as 65535 and
                // then 34465 if the stream delivers them in full.
                const std::size_t got = ReadFully(stream_, input_.data(), std::min<std::size_t>(remaining_, input_.size()));
                if (got == 0) RaiseError<EPngUnexpectedEnd>(message::UnexpectedEnd);
                crc_ = update_crc(crc_, input_.data(), got);
                remaining_ -= static_cast<std::uint32_t>(got);
                z.next_in = input_.data();
                z.avail_in = static_cast<uInt>(got);
            }
            // The counts before the call show whether inflate moved at all; an OK status without
            // progress would otherwise loop forever.
            const uInt inBefore = z.avail_in, outBefore = z.avail_out;
            const int status = inflate(&z, Z_NO_FLUSH);
            if (status == Z_STREAM_END) {
                // Not an error by itself: when the row was filled by the same call the loop ends
                // normally, and only a later demand for bytes raises.
                ended_ = true;
            } else if (status != Z_OK) {
                // Negative statuses, and a preset dictionary, which a PNG stream never has.
                fail(status);
            } else if (z.avail_in == inBefore && z.avail_out == outBefore) {
                fail(Z_BUF_ERROR);
            }
        }
    }

    // Reads what is left of the current chunk and checks its CRC.
    void finish()
    {
        // These bytes go through the CRC but are not inflated. They overwrite input_, so read()
        // must not be called afterwards. The stream is left at the header of the next chunk.
        while (remaining_ > 0) {
            const std::size_t n = std::min<std::size_t>(remaining_, input_.size());
            ReadExact(stream_, input_.data(), n);
            crc_ = update_crc(crc_, input_.data(), n);
            remaining_ -= static_cast<std::uint32_t>(n);
        }
        checkCrc();
    }

private:
    void startChunk() { crc_ = update_crc(0xFFFFFFFFu, reinterpret_cast<const std::uint8_t*>("IDAT"), 4); }

    void checkCrc()
    {
        std::uint8_t stored[4];
        ReadExact(stream_, stored, 4);
        // crc_ is the running register; the value stored in the file is its complement, high byte
        // first.
        if (ReadBigEndian(stored) != ~crc_) RaiseError<EPngInvalidCRC>(message::InvalidCrc);
    }

    void nextChunk()
    {
        // The CRC lies between the data and the next header, so it has to be read first.
        checkCrc();
        std::uint8_t head[8];
        ReadExact(stream_, head, 8);
        // Rows are still missing here, so any other chunk type means the run of IDAT chunks broke
        // off too early.
        if (std::memcmp(head + 4, "IDAT", 4) != 0) RaiseError<EPNGMissingMultipleIDAT>(message::MissingImageParts);
        remaining_ = ReadBigEndian(head);
        startChunk();
    }

    [[noreturn]] void fail(int status)
    {
        RaiseError<EPNGZLIBError>(std::string(message::InvalidCompressedData) + std::string(ZlibStatusText(status)));
    }

    platform::Stream& stream_;
    std::uint32_t remaining_;  // data bytes of the current chunk not read yet
    std::uint32_t crc_ = 0;
    // z.next_in points into this buffer between calls, so it must keep its size and place while
    // reading.
    std::vector<std::uint8_t> input_;
    InflateStream inflater_;
    bool ended_ = false;
};

}  // namespace

// Each chunk is created, handed to chunks_ and then reads its own data and CRC. When a chunk
// raises, the chunks added before it are not removed here.
void TPNGObject::LoadFromStream(platform::Stream& stream)
{
    ClearChunks();
    std::uint8_t signature[8];
    // ReadFully rather than ReadExact, so a stream shorter than 8 bytes is reported as a bad file
    // header and not as an unexpected end.
    if (ReadFully(stream, signature, 8) != 8 || !std::equal(PngSignature.begin(), PngSignature.end(), signature))
        RaiseError<EPNGInvalidFileHeader>(message::InvalidFileHeader);

    bool imageDataSeen = false;
    for (;;) {
        std::uint8_t head[8];
        ReadExact(stream, head, 8);
        const std::uint32_t length = ReadBigEndian(head);
        TChunkName type;
        std::memcpy(type.data(), head + 4, 4);
        // An empty list means that this is the first chunk, since skipped chunks are not added but
        // cannot come first either.
        if (chunks_.Count() == 0 && !isType(type, "IHDR")) RaiseError<EPNGIHDRNotFirst>(message::IhdrNotFirst);
        // Chromaticities are not used, and only the first run of image data is decoded.
        if (isType(type, "cHRM") || (isType(type, "IDAT") && imageDataSeen)) {
            // Passes over the data and the 4 CRC bytes, 36 for a 32-byte chunk, without checking
            // the CRC. The sum is 64-bit so that a huge length cannot wrap.
            stream.seek(std::int64_t{length} + 4);
            continue;
        }
        if (isType(type, "IDAT")) imageDataSeen = true;
        std::unique_ptr<TChunk> created = CreateChunkFor(*this, type);
        TChunk* chunk = created.get();
        // The list takes ownership before loading; the raw pointer serves from here on.
        chunks_.Add(created.release());
        // Bit 5 of the first letter clear: a critical chunk, which cannot be skipped.
        if (typeid(*chunk) == typeid(TChunk) && (type[0] & 0x20) == 0)
            RaiseError<EPNGUnknownCriticalChunk>(message::UnknownCriticalChunk);
        if (!chunk->LoadFromStream(stream, type, length)) break;
        // IEND is added and loaded like the others; bytes after it stay unread.
        if (isType(type, "IEND")) break;
    }
    if (!imageDataSeen) RaiseError<EPNGNoImageData>(message::NoImageData);
}

// Checks the storage, then inflates, unfilters and stores row after row. It also consumes the IDAT
// chunks that follow when the rows need them.
bool TChunkIDAT::LoadFromStream(platform::Stream& stream, const TChunkName&, std::uint32_t size)
{
    TChunkIHDR& header = GetHeader();
    const TIHDRData& h = header.HeaderData;
    TPNGObject& image = Owner();
    const int storedBits = StoredBitsFor(h.ColorType, h.BitDepth);
    const bool hasAlpha = h.ColorType == 4 || h.ColorType == 6;
    // The storage must be the one the header describes; anything else would be written out of bounds.
    if (!header.Pixels() || h.Width == 0 || h.Height <= 0 || header.StoredBitsPerPixel() != storedBits ||
        header.RasterInfo.Header.width != static_cast<std::int32_t>(h.Width) || header.RasterInfo.Header.height != h.Height ||
        (hasAlpha && !header.AlphaPlane()) || !IsStandardFormat(h.ColorType, h.BitDepth))
        RaiseError<EPngInvalidIHDR>(message::InvalidIhdr);

    if (header.UsesColourTable && (h.ColorType == 0 || h.ColorType == 4)) {
        const int entries = 1 << storedBits;
        for (int k = 0; k < entries; ++k) {
            // Builds a ramp from black to white: with 4 stored bits, entry 5 gets 5 * 255 / 15 =
            // 85 before gamma. Gamma goes in here because decodeToStoredRow leaves grey samples
            // unmapped.
            const std::uint8_t grey = image.DecodeGammaTable[static_cast<std::size_t>(k * 255 / (entries - 1))];
            header.RasterInfo.Colors[static_cast<std::size_t>(k)] = {grey, grey, grey, 0};
        }
    }

    RowFormat format{h.ColorType, h.BitDepth, storedBits, GammaForRows(image.DecodeGammaTable)};
    // Sized for the full width, which no interlace pass exceeds, so the two buffers fit every
    // pass.
    const RowLayout full = RowLayoutFor(h.ColorType, h.BitDepth, h.Width);
    IdatReader reader(stream, size);
    std::vector<std::uint8_t> buffers[2] = {std::vector<std::uint8_t>(std::size_t{full.rowSize} + 1),
                                            std::vector<std::uint8_t>(std::size_t{full.rowSize} + 1)};
    auto alphaRow = [&](std::int32_t y) -> std::uint8_t* {
        return hasAlpha ? header.AlphaPlane() + std::size_t{h.Width} * static_cast<std::size_t>(y) : nullptr;
    };
    // Decodes the rows of one pass (or of the whole image) of passWidth pixels.
    auto decodePass = [&](std::uint32_t startRow, std::uint32_t rowStep, std::uint32_t startColumn,
                          std::uint32_t columnStep, std::uint32_t passWidth) {
        const std::uint32_t rowSize = RowLayoutFor(h.ColorType, h.BitDepth, passWidth).rowSize;
        // A pass without pixels has no bytes in the data, not even filter bytes: for width 4, the
        // pass starting at column 4 is absent.
        if (rowSize == 0) return;
        // The first row of each pass is filtered against a row of zeros, and buffers[0] is the
        // previous row at the start.
        std::fill_n(buffers[0].begin(), rowSize + 1, std::uint8_t{0});
        int current = 1;
        // y is 64-bit so that adding rowStep near the largest height cannot overflow.
        for (std::int64_t y = startRow; y < h.Height; y += rowStep) {
            std::uint8_t* row = buffers[current].data();
            const std::uint8_t* previous = buffers[1 - current].data();
            reader.read(row, std::size_t{rowSize} + 1);
            // Byte 0 is the filter type. The previous row must already be unfiltered, which
            // swapping the buffers after each row ensures.
            UnfilterRow(row[0], row + 1, previous + 1, rowSize, full.pixelStride);
            const auto imageRow = static_cast<std::int32_t>(y);
            DecodeToStoredRow(format, row + 1, header.GetScanline(imageRow), alphaRow(imageRow), startColumn, columnStep,
                              passWidth);
            current = 1 - current;
        }
    };
    // All passes draw on the same reader, as they form one compressed stream, so their order
    // matters.
    if (h.InterlaceMethod == imAdam7) {
        for (const Adam7Pass& pass : adam7Passes)
            decodePass(pass.startRow, pass.rowStep, pass.startColumn, pass.columnStep, PassWidth(pass, h.Width));
    } else {
        decodePass(0, 1, 0, 1, h.Width);
    }
    reader.finish();
    return true;
}

}  // namespace tessaro::png
