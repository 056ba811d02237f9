/*
 * Moves whole images between rasters, PNG datastreams and the chunk list. AssignHandle and
 * LoadFromStream empty the list and then fill it in datastream order; SaveToStream and AssignTo go
 * through what is there. Pixels and colour table belong to the header chunk, so it must be in the
 * list, with its storage prepared, before pixels are copied.
 */
#include "codecs/png/png_object.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "codecs/png/png_crc.hpp"
#include "codecs/png/png_rows.hpp"
#include "codecs/png/stream_io.hpp"

namespace tessaro::png {

namespace {
bool isType(const TChunkName& type, const char* name) { return std::memcmp(type.data(), name, 4) == 0; }
}  // namespace

TPNGObject::TPNGObject() = default;

TPNGObject::~TPNGObject() = default;

void TPNGObject::ClearChunks()
{
    // Gamma tables left from the previous image would otherwise alter the samples of the next one.
    InitializeGamma();
    Chunks().clear();
}

int TPNGObject::GetWidth() const { return HeaderPresent() ? static_cast<int>(GetHeader().HeaderData.Width) : 0; }

int TPNGObject::GetHeight() const { return HeaderPresent() ? GetHeader().HeaderData.Height : 0; }

void TPNGObject::SetWidth(int) { RaiseError<EPngError>(message::CannotResize); }

void TPNGObject::SetHeight(int) { RaiseError<EPngError>(message::CannotResize); }

void TPNGObject::GetPixelInfo(std::uint32_t& rowSize, std::uint32_t& pixelStride) const
{
    // Both results are cleared first, so a caller gets zeros and not stale values when there is no
    // header.
    rowSize = pixelStride = 0;
    if (!HeaderPresent()) return;
    const TIHDRData& h = GetHeader().HeaderData;
    const RowLayout layout = rowLayoutFor(h.ColorType, h.BitDepth, h.Width);
    rowSize = layout.rowSize;
    pixelStride = layout.pixelStride;
}

TPNGTransparencyMode TPNGObject::GetTransparencyMode() const
{
    // Unlike GetWidth and GetHeight, this raises EPNGHeaderNotPresent on an image without a
    // header, and so does GetTransparent.
    const TIHDRData& h = GetHeader().HeaderData;
    const auto* transparency = Chunks().ItemFromClass<TChunktRNS>();
    switch (h.ColorType) {
    case 0:
    // For greyscale and truecolour, tRNS names a single transparent colour, so a pixel is either
    // fully opaque or fully transparent.
    case 2: return transparency ? ptmBit : ptmNone;
    case 3:
        if (!transparency) return ptmNone;
        return transparency->BitTransparency ? ptmBit : ptmPartial;
    case 4:
    // These types carry an alpha sample for each pixel, so the answer does not depend on a tRNS
    // chunk.
    case 6: return ptmPartial;
    default: return ptmNone;
    }
}

void TPNGObject::Assign(const platform::Raster& raster) { AssignHandle(raster, false, platform::Black); }

void TPNGObject::AssignHandle(const platform::Raster& raster, bool transparent, platform::Colour transparentColour)
{
    const int bits = raster.bitsPerPixel();
    const bool palettized = bits < 16;
    ClearChunks();
    // All chunks are constructed before the first is added, so a failure while making one leaves
    // the list empty and not half built.
    auto header = std::make_unique<TChunkIHDR>(*this);
    auto palette = palettized ? std::make_unique<TChunkPLTE>(*this) : nullptr;
    auto transparency = transparent ? std::make_unique<TChunktRNS>(*this) : nullptr;
    auto data = std::make_unique<TChunkIDAT>(*this);
    auto end = std::make_unique<TChunkIEND>(*this);
    // This form of Add appends without checks, so the order of these calls is the order in the
    // file: IHDR, PLTE, tRNS, IDAT, IEND.
    TChunkIHDR& h = Chunks().Add(std::move(header));
    TChunkPLTE* p = palette ? &Chunks().Add(std::move(palette)) : nullptr;
    TChunktRNS* t = transparency ? &Chunks().Add(std::move(transparency)) : nullptr;
    Chunks().Add(std::move(data));
    Chunks().Add(std::move(end));

    // The header fields are filled in before PrepareImageData runs, and the copies below write to
    // the storage it sets up.
    h.HeaderData = rasterHeader(static_cast<std::uint32_t>(raster.width()), raster.height(), bits);
    h.PrepareImageData();

    // The raster has the storage's own row layout: one block copy, except that 32-bit pixels lose
    // their fourth byte.
    const std::size_t height = static_cast<std::size_t>(std::max(raster.height(), 0));
    if (bits == 32) {
        for (int y = 0; y < raster.height(); ++y) {
            const std::uint8_t* from = raster.scanline(y);
            std::uint8_t* to = h.GetScanline(y);
            // Source and target advance by different steps: pixel 2 of a row is read at byte 8 and
            // written at byte 6.
            for (int x = 0; x < raster.width(); ++x, from += 4, to += 3) std::memcpy(to, from, 3);
        }
    } else {
        // The smaller of the two sizes is taken, so the copy runs past neither the raster nor the
        // storage.
        const std::size_t bytes = std::min(raster.bits().size(), static_cast<std::size_t>(h.RowStride) * height);
        std::memcpy(h.Pixels(), raster.bits().data(), bytes);
    }
    if (p) {
        const std::size_t entries = paletteEntriesFor(bits);
        const auto table = raster.palette();
        for (std::size_t i = 0; i < entries && i < table.size(); ++i)
            h.RasterInfo.Colors[i] = {platform::blueOf(table[i]), platform::greenOf(table[i]), platform::redOf(table[i]), 0};
        // Count is the full table size even when the raster's palette is shorter: a 4-bit raster
        // with 10 colours still gets 16 entries.
        p->Count = static_cast<int>(entries);
    }
    if (t) t->SetTransparentColor(transparentColour);
}

void TPNGObject::SaveToStream(platform::Stream& stream)
{
    writeSignature(sinkOf(stream));
    for (std::uint32_t i = 0; i < Chunks().Count(); ++i) Chunks().GetItem(i)->SaveToStream(stream);
}

void TPNGObject::LoadFromStream(platform::Stream& stream)
{
    ClearChunks();
    std::uint8_t signature[8];
    // A stream shorter than eight bytes fails like a wrong signature. The old image is already
    // gone by then.
    if (readFully(stream, signature, 8) != 8 || !std::equal(pngSignature.begin(), pngSignature.end(), signature))
        RaiseError<EPNGInvalidFileHeader>(message::InvalidFileHeader);

    bool imageDataSeen = false;
    for (;;) {
        std::uint8_t head[8];
        readExact(stream, head, 8);
        const std::uint32_t length = readBigEndian(head);
        TChunkName type;
        std::memcpy(type.data(), head + 4, 4);
        // Checked before the skip below, so even a chunk that would be ignored is refused ahead of
        // IHDR.
        if (Chunks().Count() == 0 && !isType(type, "IHDR")) RaiseError<EPNGIHDRNotFirst>(message::IhdrNotFirst);
        // Chromaticities are not used, and only the first run of image data is decoded.
        if (isType(type, "cHRM") || (isType(type, "IDAT") && imageDataSeen)) {
            // Passes over the data and the four CRC bytes: a length of 32 moves 36 bytes. The sum
            // is 64-bit, so a huge length does not wrap.
            stream.seek(std::int64_t{length} + 4);
            continue;
        }
        // Set before loading, so any IDAT chunk met by this loop later is skipped instead of
        // decoded over the image.
        if (isType(type, "IDAT")) imageDataSeen = true;
        // The chunk joins the list before it is loaded: it looks up the header through the list,
        // and it stays there if its load raises.
        TChunk& chunk = Chunks().Add(createChunkFor(*this, type));
        // Bit 5 of the first letter clear: a critical chunk, which cannot be skipped.
        if (typeid(chunk) == typeid(TChunk) && (type[0] & 0x20) == 0)
            RaiseError<EPNGUnknownCriticalChunk>(message::UnknownCriticalChunk);
        // A chunk returning false ends the reading without an error of its own; the image data
        // check after the loop still applies.
        if (!chunk.LoadFromStream(stream, type, length)) break;
        if (isType(type, "IEND")) break;
    }
    // A datastream that goes from IHDR straight to IEND ends the loop normally and is refused
    // here.
    if (!imageDataSeen) RaiseError<EPNGNoImageData>(message::NoImageData);
}

void TPNGObject::LoadFromFile(const std::string& path)
{
    platform::FileStream stream(path);
    LoadFromStream(stream);
}

void TPNGObject::AssignTo(platform::Raster& destination) const
{
    // Without a header there is no image to give: the generic assignment refuses it.
    if (!HeaderPresent()) RaiseError<EConvertError>(message::CannotAssignToRaster);
    const TChunkIHDR& h = GetHeader();
    platform::PixelFormat format = platform::PixelFormat::Bits24;
    switch (h.storedBitsPerPixel()) {
    case 1: format = platform::PixelFormat::Bits1; break;
    case 4: format = platform::PixelFormat::Bits4; break;
    case 8: format = platform::PixelFormat::Bits8; break;
    default: break;
    }
    const int width = static_cast<int>(h.HeaderData.Width);
    const int height = h.HeaderData.Height;
    // The result is built in a local raster and moved out at the end, so an exception on the way
    // leaves the destination unchanged.
    platform::Raster raster(width, height, format);
    if (h.storedBitsPerPixel() <= 8) {
        // The table covers every index the stored depth can hold, 16 for 4 bits, so no pixel value
        // lies outside it.
        std::vector<platform::Colour> table(std::size_t{1} << h.storedBitsPerPixel());
        for (std::size_t i = 0; i < table.size(); ++i) {
            const ColourEntry& c = h.RasterInfo.Colors[i];
            table[i] = platform::makeColour(c.red, c.green, c.blue);
        }
        raster.setPalette(table);
    }
    // One block copy is right only when both sides have the same row stride; otherwise rows would
    // shift against each other, so nothing is copied.
    if (h.Pixels() && raster.rowStride() == static_cast<std::size_t>(h.RowStride))
        std::memcpy(raster.bits().data(), h.Pixels(), raster.bits().size());
    destination = std::move(raster);
}

}  // namespace tessaro::png
