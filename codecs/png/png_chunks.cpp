/*
 * Loads, edits and saves the chunks of a PNG datastream, and turns their bytes into image state
 * shared through the owner. createChunkFor picks an object by chunk type; LoadFromStream then
 * reads the data, checks the CRC and decodes the fields, while SaveToStream rebuilds the data from
 * the fields before SaveData writes it. The header has to be loaded first, because the palette and
 * transparency chunks work with the colour table and colour type it holds. A gamma chunk has to
 * come before the palette, whose entries pass through the tables it fills.
 */
#include "codecs/png/png_chunks.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "codecs/png/png_crc.hpp"
#include "codecs/png/png_idat_chunk.hpp"
#include "codecs/png/png_rows.hpp"
#include "codecs/png/stream_io.hpp"
#include "codecs/png/zlib_streams.hpp"

namespace tessaro::png {

// ---- TChunk ----

TChunk::TChunk(ImageState& owner, std::string_view className) : data_(1, 0), owner_(&owner)
{
    // Any other length, such as the empty name of the plain chunk, leaves Name as four zero bytes
    // until createChunkFor sets it.
    if (className.size() == 4) std::copy(className.begin(), className.end(), Name.begin());
}

void TChunk::Assign(const TChunk& source)
{
    Name = source.Name;
    data_ = source.data_;
    dataSize_ = source.dataSize_;
}

void TChunk::ResizeData(std::uint32_t n)
{
    // The spare byte keeps Data() non-null for an empty chunk. The size is widened before 1 is
    // added, so the sum is not done in 32 bits. Resizing may move the buffer, so pointers taken
    // from Data() earlier must be fetched again.
    data_.resize(std::size_t{n} + 1);
    dataSize_ = n;
}

// Finds the chunk by object identity, not by name, so two chunks of the same type give different
// positions.
int TChunk::GetIndex() const
{
    const TPNGList& list = Owner().Chunks();
    for (std::uint32_t i = 0; i < list.Count(); ++i)
        if (list.GetItem(i) == this) return static_cast<int>(i);
    return -1;
}

TChunkIHDR& TChunk::GetHeader() const { return Owner().GetHeader(); }

// Writes Data as it stands. A class that keeps its values in fields has to rebuild Data before
// calling this.
bool TChunk::SaveData(platform::Stream& stream)
{
    writeChunk(sinkOf(stream), Name.data(), Data(), DataSize());
    return true;
}

void TChunk::loadData(platform::Stream& stream, const TChunkName& chunkName, std::uint32_t size)
{
    // The data is read in pieces, so a length the stream does not hold never becomes one large
    // allocation.
    constexpr std::uint32_t piece = 1u << 20;
    ResizeData(0);
    for (std::uint32_t done = 0; done < size;) {
        // A size of 2500000 is read as 1048576, 1048576 and 402848 bytes. If the stream ends
        // early, the buffer has grown by no more than one piece beyond what was read.
        const std::uint32_t n = std::min(size - done, piece);
        ResizeData(done + n);
        readExact(stream, Data() + done, n);
        done += n;
    }
    std::uint8_t crc[4];
    readExact(stream, crc, 4);
    // The CRC covers the type letters as well as the data. The type read from the stream is used,
    // so the check does not depend on Name being set.
    if (readBigEndian(crc) != chunkCrc(chunkName.data(), Data(), DataSize()))
        RaiseError<EPngInvalidCRC>(message::InvalidCrc);
}

// The base version decodes nothing: the raw bytes stay in Data, and SaveToStream writes them back
// unchanged, which is how chunks of unknown type survive a load and save.
bool TChunk::LoadFromStream(platform::Stream& stream, const TChunkName& chunkName, std::uint32_t size)
{
    loadData(stream, chunkName, size);
    return true;
}

bool TChunk::SaveToStream(platform::Stream& stream) { return SaveData(stream); }

// ---- TChunkIHDR ----

TChunkIHDR::TChunkIHDR(ImageState& owner) : TChunk(owner, GetName()) {}

// Pixels() and AlphaPlane() return null afterwards, while RasterInfo and RowStride keep their
// values.
void TChunkIHDR::FreeImageData()
{
    pixels_.reset();
    alpha_.reset();
}

void TChunkIHDR::PrepareImageData()
{
    // This also wipes the colour table, so palette colours have to be filled in after this call.
    RasterInfo = TMAXBITMAPINFO{};
    FreeImageData();
    const std::uint8_t ct = HeaderData.ColorType;
    const int bits = storedBitsFor(ct, HeaderData.BitDepth);
    const std::size_t width = HeaderData.Width;
    // Height is signed; a negative one counts as no rows instead of turning into a huge unsigned
    // size.
    const std::size_t height = HeaderData.Height > 0 ? static_cast<std::size_t>(HeaderData.Height) : 0;
    RasterInfo.Header.width = static_cast<std::int32_t>(HeaderData.Width);
    RasterInfo.Header.height = HeaderData.Height;
    RasterInfo.Header.planes = 1;
    RasterInfo.Header.bitCount = static_cast<std::uint16_t>(bits);
    UsesColourTable = ct == 0 || ct == 3 || ct == 4;
    // Rounds the row up to whole 32-bit units. Five pixels of 24 bits are 120 bits: (120 + 31) /
    // 32 = 4 units, so 16 bytes for 15 bytes of pixels.
    const std::size_t stride = (static_cast<std::size_t>(bits) * width + 31) / 32 * 4;
    RowStride = static_cast<std::int32_t>(stride);
    if (ct == 4 || ct == 6) {
        // At least one byte is requested, since calloc may return null for zero bytes and that
        // would be taken for a lack of memory. Alpha rows have no padding, unlike pixel rows.
        alpha_.reset(static_cast<std::uint8_t*>(std::calloc(std::max<std::size_t>(width * height, 1), 1)));
        if (!alpha_) RaiseError<EPNGOutMemory>(message::OutOfMemory);
    }
    pixels_.reset(static_cast<std::uint8_t*>(std::calloc(std::max<std::size_t>(stride * height, 1), 1)));
    if (!pixels_) RaiseError<EPNGOutMemory>(message::OutOfMemory);
}

void TChunkIHDR::Assign(const TChunk& source)
{
    // The type is checked before anything is changed, so a refused source leaves this header as it
    // was.
    const auto* header = dynamic_cast<const TChunkIHDR*>(&source);
    if (!header) RaiseError<EPngError>(message::IncompatibleChunks);
    TChunk::Assign(source);
    HeaderData = header->HeaderData;
    // Sizes the storage from the HeaderData just copied, which is what makes the copies below fit;
    // the source's own storage must match its HeaderData too. The colour table is copied
    // afterwards because this call clears it.
    PrepareImageData();
    RasterInfo.Colors = header->RasterInfo.Colors;
    const std::size_t height = HeaderData.Height > 0 ? static_cast<std::size_t>(HeaderData.Height) : 0;
    if (header->Pixels()) std::memcpy(Pixels(), header->Pixels(), static_cast<std::size_t>(RowStride) * height);
    if (alpha_ && header->AlphaPlane())
        std::memcpy(AlphaPlane(), header->AlphaPlane(), std::size_t{HeaderData.Width} * height);
}

bool TChunkIHDR::LoadFromStream(platform::Stream& stream, const TChunkName& chunkName, std::uint32_t size)
{
    loadData(stream, chunkName, size);
    // The fixed fields take 13 bytes: two 4-byte sides and five single bytes. Longer data is
    // accepted and the excess ignored.
    if (DataSize() < 13) RaiseError<EPngInvalidIHDR>(message::InvalidIhdr);
    const std::uint8_t* d = Data();
    HeaderData.Width = readBigEndian(d);
    HeaderData.Height = static_cast<std::int32_t>(readBigEndian(d + 4));
    HeaderData.BitDepth = d[8];
    HeaderData.ColorType = d[9];
    HeaderData.CompressionMethod = d[10];
    HeaderData.FilterMethod = d[11];
    HeaderData.InterlaceMethod = d[12];
    constexpr std::uint32_t maxSide = 65535;  // the largest width and height an image may have here
    // The unsigned comparison also catches a height with its top bit set: 0x80000000 is negative
    // as a signed value but 2147483648 here. Past this test Height lies between 0 and 65535, so
    // the storage sizes are computed from bounded sides.
    if (HeaderData.Width > maxSide || static_cast<std::uint32_t>(HeaderData.Height) > maxSide)
        RaiseError<EPNGSizeExceeds>(message::SizeExceeds);
    if (HeaderData.CompressionMethod != 0) RaiseError<EPNGUnknownCompression>(message::UnknownCompression);
    if (HeaderData.InterlaceMethod > 1) RaiseError<EPNGUnknownInterlace>(message::UnknownInterlace);
    // An empty image or a depth and colour type pair the format does not define has no storage layout.
    if (HeaderData.Width == 0 || HeaderData.Height == 0 || !isStandardFormat(HeaderData.ColorType, HeaderData.BitDepth))
        RaiseError<EPngInvalidIHDR>(message::InvalidIhdr);
    // The cast relies on the test above that limits the value to 0 or 1. From here on the owner's
    // copy counts, as SaveToStream takes the interlace method from there.
    Owner().InterlaceMethod = static_cast<TInterlaceMethod>(HeaderData.InterlaceMethod);
    PrepareImageData();
    return true;
}

bool TChunkIHDR::SaveToStream(platform::Stream& stream)
{
    // 2-bit pixels are stored with 4 bits, so the image is written as a 4-bit one.
    if (HeaderData.BitDepth == 2) HeaderData.BitDepth = 4;
    // Data is rebuilt from HeaderData, so edits to its fields reach the stream and any extra bytes
    // loaded after the first 13 are dropped.
    const auto bytes = ihdrBytes(HeaderData, Owner().InterlaceMethod);
    ResizeData(static_cast<std::uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), Data());
    return SaveData(stream);
}

// ---- TChunkPLTE ----

void TChunkPLTE::Assign(const TChunk& source)
{
    // Only the raw data and Count are copied here. The colours themselves live in the header chunk
    // and travel with TChunkIHDR::Assign.
    const auto* palette = dynamic_cast<const TChunkPLTE*>(&source);
    if (!palette) RaiseError<EPngError>(message::IncompatibleChunks);
    TChunk::Assign(source);
    Count = palette->Count;
}

bool TChunkPLTE::LoadFromStream(platform::Stream& stream, const TChunkName& chunkName, std::uint32_t size)
{
    loadData(stream, chunkName, size);
    // This keeps the loop below inside the 256 table entries: 768 bytes give 256 colours, 769 fail
    // the remainder test and 771 would give 257.
    if (size % 3 != 0 || size / 3 > 256) RaiseError<EPNGInvalidPalette>(message::InvalidPalette);
    Count = static_cast<int>(size / 3);
    TChunkIHDR& header = GetHeader();
    const auto& gamma = Owner().DecodeGammaTable;
    // The stream holds red, green, blue while ColourEntry starts with blue, hence the indexes 2,
    // 1, 0. Table entries from Count on keep their old values.
    const std::uint8_t* d = Data();
    for (int i = 0; i < Count; ++i, d += 3)
        header.RasterInfo.Colors[static_cast<std::size_t>(i)] = {gamma[d[2]], gamma[d[1]], gamma[d[0]], 0};
    return true;
}

bool TChunkPLTE::SaveToStream(platform::Stream& stream)
{
    // Count is a public field, so it is clamped before it sizes the data and indexes the table.
    const int count = std::clamp(Count, 0, 256);
    ResizeData(static_cast<std::uint32_t>(count) * 3);
    const TChunkIHDR& header = GetHeader();
    // Data is made anew from the header's colour table, so colours changed through GetPaletteItem
    // are saved. The encode table is the counterpart of the decode table applied on loading.
    const auto& gamma = Owner().EncodeGammaTable;
    std::uint8_t* d = Data();
    for (int i = 0; i < count; ++i, d += 3) {
        const ColourEntry& c = header.RasterInfo.Colors[static_cast<std::size_t>(i)];
        d[0] = gamma[c.red];
        d[1] = gamma[c.green];
        d[2] = gamma[c.blue];
    }
    return SaveData(stream);
}

ColourEntry& TChunkPLTE::GetPaletteItem(int index) const
{
    // The separate test against 256 guards the table when Count has been set higher. The result
    // refers to the header's own entry, so writing to it changes the image's palette.
    if (index < 0 || index >= Count || index >= 256) RaiseError<EPngError>(message::NoSuchPaletteEntry);
    return GetHeader().RasterInfo.Colors[static_cast<std::size_t>(index)];
}

// ---- TChunktRNS ----

TChunktRNS::TChunktRNS(ImageState& owner) : TChunk(owner, GetName()) { AlphaValues.fill(255); }

// A source of another class is not refused here, unlike in the header and palette chunks; it
// passes on only its name and data.
void TChunktRNS::Assign(const TChunk& source)
{
    TChunk::Assign(source);
    if (const auto* t = dynamic_cast<const TChunktRNS*>(&source)) {
        BitTransparency = t->BitTransparency;
        AlphaValues = t->AlphaValues;
    }
}

bool TChunktRNS::LoadFromStream(platform::Stream& stream, const TChunkName& chunkName, std::uint32_t size)
{
    loadData(stream, chunkName, size);
    // Has to come before the copy, because AlphaValues has room for 256 bytes.
    if (size > 256) RaiseError<EPNGInvalidPalette>(message::InvalidPalette);
    // A palette entry the chunk does not mention is opaque, so the rest of the array must be 255.
    AlphaValues.fill(255);
    std::copy_n(Data(), size, AlphaValues.begin());
    const std::uint8_t ct = GetHeader().HeaderData.ColorType;
    // For grey and true colour the chunk holds one colour's samples, not alphas; AlphaValues then
    // just carries those raw bytes.
    if (ct == 0 || ct == 2) {
        BitTransparency = true;
    } else if (ct == 3) {
        // The flag is set for a palette when exactly one listed entry is below 255. Alphas 255, 0,
        // 255 give 3 - 2 = 1 and set it; 255, 0, 0 give 3 - 1 = 2 and clear it.
        const auto opaque = std::count(AlphaValues.begin(), AlphaValues.begin() + size, std::uint8_t{255});
        BitTransparency = size - static_cast<std::uint32_t>(opaque) == 1;
    }
    return true;
}

bool TChunktRNS::SaveToStream(platform::Stream& stream)
{
    // AlphaValues is the master copy: edits to it within DataSize are saved, and entries beyond
    // DataSize are not written.
    if (DataSize() <= 256) std::copy_n(AlphaValues.begin(), DataSize(), Data());
    return SaveData(stream);
}

// Rewrites Data and AlphaValues together, in the form the header's colour type calls for. Types 4
// and 6 carry their own alpha, so for them nothing changes.
void TChunktRNS::SetTransparentColor(platform::Colour colour)
{
    const TChunkIHDR& header = GetHeader();
    const std::uint8_t r = platform::redOf(colour), g = platform::greenOf(colour), b = platform::blueOf(colour);
    switch (header.HeaderData.ColorType) {
    case 0:
        ResizeData(2);
        Data()[0] = 0;
        Data()[1] = r;
        BitTransparency = true;
        break;
    case 2:
        ResizeData(6);
        std::memcpy(Data(), std::array<std::uint8_t, 6>{0, r, 0, g, 0, b}.data(), 6);
        BitTransparency = true;
        break;
    case 3: {
        // Without a palette chunk the count is 0, the search finds nothing and the image ends up
        // with no transparent colour.
        const auto* palette = Owner().Chunks().ItemFromClass<TChunkPLTE>();
        const int count = palette ? std::clamp(palette->Count, 0, 256) : 0;
        int found = -1;
        for (int i = 0; i < count && found < 0; ++i) {
            const ColourEntry& c = header.RasterInfo.Colors[static_cast<std::size_t>(i)];
            if (c.red == r && c.green == g && c.blue == b) found = i;
        }
        // A colour the palette does not hold makes nothing transparent.
        AlphaValues.fill(255);
        if (found < 0) {
            ResizeData(0);
            BitTransparency = false;
            return;
        }
        AlphaValues[static_cast<std::size_t>(found)] = 0;
        // The data stops at the entry found, as later entries count as opaque anyway. A match at
        // index 2 gives the three bytes 255, 255, 0.
        ResizeData(static_cast<std::uint32_t>(found) + 1);
        std::copy_n(AlphaValues.begin(), DataSize(), Data());
        BitTransparency = true;
        return;
    }
    default: return;
    }
    // Reached only for grey and true colour. SaveToStream copies AlphaValues over Data, so the new
    // samples must be put there too or the old ones would be written.
    std::copy_n(Data(), DataSize(), AlphaValues.begin());
}

// Black is also the answer when there is no transparent colour or the data is too short, so the
// result alone does not tell these cases apart; BitTransparency has to be looked at as well.
platform::Colour TChunktRNS::GetTransparentColor() const
{
    const TChunkIHDR& header = GetHeader();
    const std::uint8_t depth = header.HeaderData.BitDepth;
    // A sample as an 8-bit level: the high byte of 16 bits, the value scaled up from fewer bits.
    auto level = [depth](const std::uint8_t* p) -> std::uint8_t {
        if (depth == 16) return p[0];
        if (depth >= 8) return p[1];
        // With 4 bits max is 15, so a sample of 5 becomes 5 * 255 / 15 = 85. Larger samples are
        // cut to max first, which keeps the result within a byte.
        const int max = (1 << depth) - 1;
        return static_cast<std::uint8_t>(std::min<int>(p[1], max) * 255 / max);
    };
    switch (header.HeaderData.ColorType) {
    case 0:
        if (DataSize() >= 2) {
            const std::uint8_t v = level(Data());
            return platform::makeColour(v, v, v);
        }
        return platform::Black;
    case 2:
        if (DataSize() >= 6) return platform::makeColour(level(Data()), level(Data() + 2), level(Data() + 4));
        return platform::Black;
    case 3:
        // Takes the first fully transparent entry; entries with partial alpha are passed over.
        for (std::uint32_t i = 0; i < DataSize() && i < 256; ++i)
            if (AlphaValues[i] == 0) {
                const ColourEntry& c = header.RasterInfo.Colors[i];
                return platform::makeColour(c.red, c.green, c.blue);
            }
        return platform::Black;
    default: return platform::Black;
    }
}

// ---- TChunkgAMA ----

TChunkgAMA::TChunkgAMA(ImageState& owner) : TChunk(owner, GetName())
{
    ResizeData(4);
    SetValue(1);
}

void TChunkgAMA::Assign(const TChunk& source)
{
    if (!dynamic_cast<const TChunkgAMA*>(&source)) RaiseError<EPngError>(message::IncompatibleChunks);
    TChunk::Assign(source);
}

std::uint32_t TChunkgAMA::GetValue() const { return DataSize() >= 4 ? readBigEndian(Data()) : 1; }

void TChunkgAMA::SetValue(std::uint32_t value)
{
    // Makes sure there are four bytes to write to, whatever size the data had before.
    if (DataSize() != 4) ResizeData(4);
    writeBigEndian(Data(), value);
}

bool TChunkgAMA::LoadFromStream(platform::Stream& stream, const TChunkName& chunkName, std::uint32_t size)
{
    loadData(stream, chunkName, size);
    if (DataSize() != 4) {
        ResizeData(4);
        SetValue(1);
    }
    const std::uint32_t g = GetValue();
    // A gamma of 0 would divide by zero below, so it leaves both tables as they were.
    if (g != 0) {
        ImageState& image = Owner();
        // The stored number is the gamma times 100000. 45455 gives an exponent of about 1 and
        // leaves levels unchanged; 100000 gives about 0.4545, which lifts level 128 to 186.
        const double exponent = 1.0 / (g / 100000.0 * 2.2);
        for (int i = 0; i < 256; ++i) {
            // nearbyint rounds halves to even in the default rounding mode.
            const double d = std::nearbyint(255.0 * std::pow(i / 255.0, exponent));
            const auto v = static_cast<std::uint8_t>(std::clamp(d, 0.0, 255.0));
            image.DecodeGammaTable[static_cast<std::size_t>(i)] = v;
            // Several levels can decode to the same v, and the last one, the highest, wins. With a
            // gamma of 100000 both 254 and 255 decode to 255, so entry 255 ends up as 255.
            image.EncodeGammaTable[v] = static_cast<std::uint8_t>(i);
        }
    }
    return true;
}

// ---- TChunktIME ----

bool TChunktIME::LoadFromStream(platform::Stream& stream, const TChunkName& chunkName, std::uint32_t size)
{
    loadData(stream, chunkName, size);
    // Shorter data is not an error; the fields just keep their earlier values. The year is
    // big-endian: bytes 7 and 208 give 7 * 256 + 208 = 2000.
    if (DataSize() >= 7) {
        const std::uint8_t* d = Data();
        Year = static_cast<std::uint16_t>((d[0] << 8) | d[1]);
        Month = d[2];
        Day = d[3];
        Hour = d[4];
        Minute = d[5];
        Second = d[6];
    }
    return true;
}

bool TChunktIME::SaveToStream(platform::Stream& stream)
{
    // Data is rebuilt from the fields at exactly seven bytes, whatever length was loaded.
    ResizeData(7);
    std::uint8_t* d = Data();
    d[0] = static_cast<std::uint8_t>(Year >> 8);
    d[1] = static_cast<std::uint8_t>(Year);
    d[2] = Month;
    d[3] = Day;
    d[4] = Hour;
    d[5] = Minute;
    d[6] = Second;
    return SaveData(stream);
}

// ---- TChunktEXt and TChunkzTXt ----

namespace {
// The keyword runs up to the first zero byte; returns the position after it (the size when absent).
std::size_t splitKeyword(const std::uint8_t* d, std::size_t size, std::string& keyword)
{
    // For the eight bytes of "Title", a zero and "Hi", the keyword is "Title" and the result is 6,
    // where the text starts.
    const auto* end = std::find(d, d + size, std::uint8_t{0});
    keyword.assign(reinterpret_cast<const char*>(d), static_cast<std::size_t>(end - d));
    return end == d + size ? size : static_cast<std::size_t>(end - d) + 1;
}
}  // namespace

void TChunktEXt::Assign(const TChunk& source)
{
    TChunk::Assign(source);
    // A source that is not a text chunk leaves Keyword and Text untouched. A zTXt source passes
    // the cast as well, since its class derives from this one.
    if (const auto* t = dynamic_cast<const TChunktEXt*>(&source)) {
        Keyword = t->Keyword;
        Text = t->Text;
    }
}

bool TChunktEXt::LoadFromStream(platform::Stream& stream, const TChunkName& chunkName, std::uint32_t size)
{
    loadData(stream, chunkName, size);
    // Without a zero byte the whole data becomes the keyword, and Text ends up empty because the
    // position equals the size.
    const std::size_t at = splitKeyword(Data(), DataSize(), Keyword);
    Text.assign(reinterpret_cast<const char*>(Data()) + at, DataSize() - at);
    return true;
}

bool TChunktEXt::SaveToStream(platform::Stream& stream)
{
    // The extra byte is the zero separator. Text has none after it, as its end follows from the
    // chunk length.
    ResizeData(static_cast<std::uint32_t>(Keyword.size() + 1 + Text.size()));
    std::memcpy(Data(), Keyword.data(), Keyword.size());
    Data()[Keyword.size()] = 0;
    std::memcpy(Data() + Keyword.size() + 1, Text.data(), Text.size());
    return SaveData(stream);
}

bool TChunkzTXt::LoadFromStream(platform::Stream& stream, const TChunkName& chunkName, std::uint32_t size)
{
    loadData(stream, chunkName, size);
    std::size_t at = splitKeyword(Data(), DataSize(), Keyword);
    Text.clear();
    if (at >= DataSize() || Data()[at] != 0) return true;  // no compressed text, or an unknown method
    ++at;
    InflateStream inflater;
    z_stream& z = inflater.get();
    // The inflater reads straight from the chunk's buffer, so Data must not be resized until the
    // loop is done.
    z.next_in = Data() + at;
    z.avail_in = static_cast<uInt>(DataSize() - at);
    std::uint8_t piece[4096];
    // Reaching the length limit ends the loop without an error; the text kept so far stays and the
    // remaining compressed data is not looked at.
    while (Text.size() < maxTextLength) {
        z.next_out = piece;
        z.avail_out = sizeof piece;
        const int status = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = sizeof piece - z.avail_out;
        Text.append(reinterpret_cast<const char*>(piece), std::min(produced, maxTextLength - Text.size()));
        if (status == Z_STREAM_END) break;
        // Data that ends before the stream does cannot make progress: a buffer error.
        if (status != Z_OK || produced == 0)
            RaiseError<EPNGZLIBError>(std::string(message::InvalidCompressedData) +
                                      std::string(zlibStatusText(status == Z_OK ? Z_BUF_ERROR : status)));
    }
    return true;
}

bool TChunkzTXt::SaveToStream(platform::Stream& stream)
{
    DeflateStream deflater(Z_BEST_COMPRESSION);
    z_stream& z = deflater.get();
    // deflateBound gives the worst-case size for this much input, so a single deflate call with
    // Z_FINISH can complete the stream and anything but Z_STREAM_END is a failure.
    std::vector<std::uint8_t> packed(deflateBound(&z, static_cast<uLong>(Text.size())));
    z.next_in = reinterpret_cast<Bytef*>(Text.data());
    z.avail_in = static_cast<uInt>(Text.size());
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    const int status = deflate(&z, Z_FINISH);
    if (status != Z_STREAM_END)
        RaiseError<EPNGZLIBError>(std::string(message::CompressionFailed) + std::string(zlibStatusText(status)));
    const std::size_t n = packed.size() - z.avail_out;
    // The two extra bytes are the zero after the keyword and the compression method. Only the n
    // bytes deflate produced are stored, not the whole packed buffer.
    ResizeData(static_cast<std::uint32_t>(Keyword.size() + 2 + n));
    std::memcpy(Data(), Keyword.data(), Keyword.size());
    Data()[Keyword.size()] = 0;
    Data()[Keyword.size() + 1] = 0;  // compression method: deflate
    std::memcpy(Data() + Keyword.size() + 2, packed.data(), n);
    return SaveData(stream);
}

// ---- registry ----

namespace {
std::vector<ChunkClass>& registry()
{
    // Built on first use, so a RegisterChunk call made while another file's static objects are
    // being set up still finds the built-in classes in place.
    static std::vector<ChunkClass> classes = {
        chunkClassOf<TChunkIEND>(), chunkClassOf<TChunkIHDR>(), chunkClassOf<TChunkIDAT>(),
        chunkClassOf<TChunkPLTE>(), chunkClassOf<TChunkgAMA>(), chunkClassOf<TChunktRNS>(),
        chunkClassOf<TChunktIME>(), chunkClassOf<TChunktEXt>(), chunkClassOf<TChunkzTXt>(),
    };
    return classes;
}
}  // namespace

// New classes go to the end and createChunkFor takes the first match, so a built-in type cannot be
// replaced this way. Adding one may move the entries, so references into the registry do not
// survive it.
void RegisterChunk(ChunkClass chunkClass) { registry().push_back(chunkClass); }

const std::vector<ChunkClass>& registeredChunkClasses() { return registry(); }

std::unique_ptr<TChunk> createChunkFor(ImageState& owner, const TChunkName& type)
{
    const std::string_view name(type.data(), type.size());
    std::unique_ptr<TChunk> chunk;
    for (const ChunkClass& c : registeredChunkClasses())
        if (c.name == name) {
            chunk = c.create(owner);
            break;
        }
    if (!chunk) chunk = std::make_unique<TChunk>(owner);
    // Needed for the plain chunk, whose constructor leaves Name zeroed; without it an unknown
    // chunk would be saved with no type.
    chunk->Name = type;
    return chunk;
}

}  // namespace tessaro::png
