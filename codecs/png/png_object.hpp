#pragma once
// The in-memory PNG image: an ordered list of chunk objects and the writer's settings. Assign builds
// it from a raster, SaveToStream writes it, LoadFromStream reads it, AssignTo makes a raster of it.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "codecs/png/png_chunks.hpp"
#include "codecs/png/png_errors.hpp"
#include "platform/raster.hpp"
#include "platform/stream.hpp"

namespace tessaro::png {

// Row filters, numbered as the PNG filter types.
enum TFilter : std::uint8_t { pfNone = 0, pfSub = 1, pfUp = 2, pfAverage = 3, pfPaeth = 4 };

// A set of row filters: bit n set allows TFilter n.
struct TFilters {
    std::uint8_t Bits = 0;

    constexpr TFilters() = default;
    constexpr TFilters(std::initializer_list<TFilter> filters)
    {
        for (TFilter f : filters) Bits = static_cast<std::uint8_t>(Bits | (1u << f));
    }
    constexpr bool contains(TFilter f) const { return (Bits >> f) & 1u; }
    constexpr bool empty() const { return (Bits & 0x1F) == 0; }
    friend constexpr bool operator==(TFilters, TFilters) = default;
};

using TCompressionLevel = std::uint8_t;  // 0..9; larger values are taken as 9

enum TInterlaceMethod : std::uint8_t { imNone = 0, imAdam7 = 1 };

enum TPNGTransparencyMode { ptmNone, ptmBit, ptmPartial };

// The eight bytes every PNG datastream starts with.
inline constexpr std::array<std::uint8_t, 8> PngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

class TPNGObject {
public:
    TPNGObject();  // Filters {pfSub}, CompressionLevel 7, MaxIdatSize 65535, imNone, no chunks
    ~TPNGObject();
    TPNGObject(const TPNGObject&) = delete;
    TPNGObject& operator=(const TPNGObject&) = delete;

    // Builds the image from a raster: 1, 4 and 8 bits become a palette image of 2^bits entries,
    // 24 and 32 bits a truecolour image (the fourth byte of a 32-bit pixel is dropped).
    void Assign(const platform::Raster& raster);
    // As Assign; a transparent raster also gets a tRNS chunk for the transparent colour.
    void AssignHandle(const platform::Raster& raster, bool transparent, platform::Colour transparentColour);
    // Writes the signature, then every chunk in list order.
    void SaveToStream(platform::Stream& stream);
    // Replaces the image by the datastream read; raises the E* classes of png_errors.hpp.
    void LoadFromStream(platform::Stream& stream);
    // Opens the file for reading (EFOpenError when it cannot) and reads it.
    void LoadFromFile(const std::string& path);
    // Makes a raster of the decoded image in the stored format: 1, 4 or 8 bits with the colour
    // table, or 24 bits. An image without a header raises the conversion error EConvertError.
    void AssignTo(platform::Raster& destination) const;

    // Sets both gamma tables to the identity, destroys every chunk and empties the list.
    void ClearChunks();
    void InitializeGamma();
    TChunkIHDR& GetHeader() const;
    bool HeaderPresent() const;
    // Bytes of one PNG row without its filter byte, and the filter distance in bytes; 0 and 0 without
    // a header.
    void GetPixelInfo(std::uint32_t& rowSize, std::uint32_t& pixelStride) const;
    std::uint8_t* GetScanline(int y) const { return GetHeader().GetScanline(y); }
    TPNGTransparencyMode GetTransparencyMode() const;

    bool GetEmpty() const { return chunks_.Count() == 0; }
    int GetWidth() const;
    int GetHeight() const;
    bool GetTransparent() const { return GetTransparencyMode() != ptmNone; }
    // The image is never resized through its width and height: both always raise EPngError.
    [[noreturn]] void SetWidth(int width);
    [[noreturn]] void SetHeight(int height);

    std::uint32_t MaxIdatSize() const { return maxIdatSize_; }
    // Values below 65535 are raised to 65535.
    void SetMaxIdatSize(std::uint32_t n) { maxIdatSize_ = n < 65535 ? 65535 : n; }

    TPNGList& Chunks() { return chunks_; }
    const TPNGList& Chunks() const { return chunks_; }

    std::array<std::uint8_t, 256> DecodeGammaTable{};  // maps every 8-bit sample read
    std::array<std::uint8_t, 256> EncodeGammaTable{};  // maps every 8-bit sample written
    TFilters Filters{pfSub};
    TCompressionLevel CompressionLevel = 7;
    TInterlaceMethod InterlaceMethod = imNone;

private:
    std::uint32_t maxIdatSize_ = 65535;
    TPNGList chunks_{*this};
};

}  // namespace tessaro::png
