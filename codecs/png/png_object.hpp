#pragma once
// The in-memory PNG image: an ordered list of chunk objects and the writer's settings. Assign builds
// it from a raster, SaveToStream writes it, LoadFromStream reads it, AssignTo makes a raster of it.
#include <cstdint>
#include <string>

#include "codecs/png/png_chunks.hpp"
#include "codecs/png/png_errors.hpp"
#include "codecs/png/png_format.hpp"
#include "codecs/png/png_idat_chunk.hpp"
#include "codecs/png/png_image_state.hpp"
#include "platform/raster.hpp"
#include "platform/stream.hpp"

namespace tessaro::png {

enum TPNGTransparencyMode { ptmNone, ptmBit, ptmPartial };

// The gamma tables, the settings, the chunk list and the header are those of ImageState, which is
// what the chunks see of the image.
class TPNGObject : public ImageState {
public:
    TPNGObject();  // the default settings, identity gamma, no chunks
    ~TPNGObject();

    // Builds the image from a raster: 1, 4 and 8 bits become a palette image of 2^bits entries,
    // 24 and 32 bits a truecolour image (the fourth byte of a 32-bit pixel is dropped).
    void Assign(const platform::Raster& raster);
    // As Assign; a transparent raster also gets a tRNS chunk for the transparent colour.
    void AssignHandle(const platform::Raster& raster, bool transparent, platform::Colour transparentColour);
    // Writes the signature, then every chunk in list order.
    void SaveToStream(platform::Stream& stream);
    // Replaces the image by the datastream read; raises the E* classes of png_errors.hpp. A failed
    // read keeps the chunks read so far.
    void LoadFromStream(platform::Stream& stream);
    // Opens the file for reading (EFOpenError when it cannot) and reads it.
    void LoadFromFile(const std::string& path);
    // Makes a raster of the decoded image in the stored format: 1, 4 or 8 bits with the colour
    // table, or 24 bits. An image without a header raises the conversion error EConvertError.
    void AssignTo(platform::Raster& destination) const;

    // Sets both gamma tables to the identity and destroys every chunk.
    void ClearChunks();
    // Bytes of one PNG row without its filter byte, and the filter distance in bytes; 0 and 0 without
    // a header.
    void GetPixelInfo(std::uint32_t& rowSize, std::uint32_t& pixelStride) const;
    std::uint8_t* GetScanline(int y) const { return GetHeader().GetScanline(y); }
    TPNGTransparencyMode GetTransparencyMode() const;

    bool GetEmpty() const { return Chunks().Count() == 0; }
    int GetWidth() const;
    int GetHeight() const;
    bool GetTransparent() const { return GetTransparencyMode() != ptmNone; }
    // The image is never resized through its width and height: both always raise EPngError.
    [[noreturn]] void SetWidth(int width);
    [[noreturn]] void SetHeight(int height);
};

}  // namespace tessaro::png
