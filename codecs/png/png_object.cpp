#include "codecs/png/png_object.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>

#include "codecs/png/png_rows.hpp"

namespace tessaro::png {

TPNGObject::TPNGObject() { InitializeGamma(); }

TPNGObject::~TPNGObject() { ClearChunks(); }

void TPNGObject::InitializeGamma()
{
    std::iota(DecodeGammaTable.begin(), DecodeGammaTable.end(), std::uint8_t{0});
    std::iota(EncodeGammaTable.begin(), EncodeGammaTable.end(), std::uint8_t{0});
}

void TPNGObject::ClearChunks()
{
    InitializeGamma();
    for (std::uint32_t i = 0; i < chunks_.Count(); ++i) delete chunks_.GetItem(i);
    chunks_.SetSize(0);
}

bool TPNGObject::HeaderPresent() const
{
    return chunks_.Count() > 0 && dynamic_cast<TChunkIHDR*>(chunks_.GetItem(0)) != nullptr;
}

TChunkIHDR& TPNGObject::GetHeader() const
{
    auto* header = chunks_.Count() > 0 ? dynamic_cast<TChunkIHDR*>(chunks_.GetItem(0)) : nullptr;
    if (!header) RaiseError<EPNGHeaderNotPresent>(message::HeaderNotPresent);
    return *header;
}

int TPNGObject::GetWidth() const { return HeaderPresent() ? static_cast<int>(GetHeader().HeaderData.Width) : 0; }

int TPNGObject::GetHeight() const { return HeaderPresent() ? GetHeader().HeaderData.Height : 0; }

void TPNGObject::SetWidth(int) { RaiseError<EPngError>(message::CannotResize); }

void TPNGObject::SetHeight(int) { RaiseError<EPngError>(message::CannotResize); }

void TPNGObject::GetPixelInfo(std::uint32_t& rowSize, std::uint32_t& pixelStride) const
{
    rowSize = pixelStride = 0;
    if (!HeaderPresent()) return;
    const TIHDRData& h = GetHeader().HeaderData;
    const RowLayout layout = RowLayoutFor(h.ColorType, h.BitDepth, h.Width);
    rowSize = layout.rowSize;
    pixelStride = layout.pixelStride;
}

TPNGTransparencyMode TPNGObject::GetTransparencyMode() const
{
    const TIHDRData& h = GetHeader().HeaderData;
    const auto* transparency = chunks_.ItemFromClass<TChunktRNS>();
    switch (h.ColorType) {
    case 0:
    case 2: return transparency ? ptmBit : ptmNone;
    case 3:
        if (!transparency) return ptmNone;
        return transparency->BitTransparency ? ptmBit : ptmPartial;
    case 4:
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
    auto header = std::make_unique<TChunkIHDR>(*this);
    auto palette = palettized ? std::make_unique<TChunkPLTE>(*this) : nullptr;
    auto transparency = transparent ? std::make_unique<TChunktRNS>(*this) : nullptr;
    auto data = std::make_unique<TChunkIDAT>(*this);
    auto end = std::make_unique<TChunkIEND>(*this);
    TChunkIHDR& h = *header;
    TChunkPLTE* p = palette.get();
    TChunktRNS* t = transparency.get();
    chunks_.Add(header.release());
    if (palette) chunks_.Add(palette.release());
    if (transparency) chunks_.Add(transparency.release());
    chunks_.Add(data.release());
    chunks_.Add(end.release());

    h.HeaderData = TIHDRData{};
    h.HeaderData.Width = static_cast<std::uint32_t>(raster.width());
    h.HeaderData.Height = raster.height();
    h.HeaderData.BitDepth = static_cast<std::uint8_t>(palettized ? bits : 8);
    h.HeaderData.ColorType = palettized ? 3 : 2;
    h.PrepareImageData();

    // The raster has the storage's own row layout: one block copy, except that 32-bit pixels lose
    // their fourth byte.
    const std::size_t height = static_cast<std::size_t>(std::max(raster.height(), 0));
    if (bits == 32) {
        for (int y = 0; y < raster.height(); ++y) {
            const std::uint8_t* from = raster.scanline(y);
            std::uint8_t* to = h.GetScanline(y);
            for (int x = 0; x < raster.width(); ++x, from += 4, to += 3) std::memcpy(to, from, 3);
        }
    } else {
        const std::size_t bytes = std::min(raster.bits().size(), static_cast<std::size_t>(h.RowStride) * height);
        std::memcpy(h.Pixels(), raster.bits().data(), bytes);
    }
    if (p) {
        const std::size_t entries = std::size_t{1} << bits;
        const auto table = raster.palette();
        for (std::size_t i = 0; i < entries && i < table.size(); ++i)
            h.RasterInfo.Colors[i] = {platform::BlueOf(table[i]), platform::GreenOf(table[i]), platform::RedOf(table[i]), 0};
        p->Count = static_cast<int>(entries);
    }
    if (t) t->SetTransparentColor(transparentColour);
}

void TPNGObject::SaveToStream(platform::Stream& stream)
{
    stream.write(PngSignature.data(), PngSignature.size());
    for (std::uint32_t i = 0; i < chunks_.Count(); ++i) chunks_.GetItem(i)->SaveToStream(stream);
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
    switch (h.StoredBitsPerPixel()) {
    case 1: format = platform::PixelFormat::Bits1; break;
    case 4: format = platform::PixelFormat::Bits4; break;
    case 8: format = platform::PixelFormat::Bits8; break;
    default: break;
    }
    const int width = static_cast<int>(h.HeaderData.Width);
    const int height = h.HeaderData.Height;
    platform::Raster raster(width, height, format);
    if (h.StoredBitsPerPixel() <= 8) {
        std::vector<platform::Colour> table(std::size_t{1} << h.StoredBitsPerPixel());
        for (std::size_t i = 0; i < table.size(); ++i) {
            const TColourEntry& c = h.RasterInfo.Colors[i];
            table[i] = platform::MakeColour(c.Red, c.Green, c.Blue);
        }
        raster.setPalette(table);
    }
    if (h.Pixels() && raster.rowStride() == static_cast<std::size_t>(h.RowStride))
        std::memcpy(raster.bits().data(), h.Pixels(), raster.bits().size());
    destination = std::move(raster);
}

}  // namespace tessaro::png
