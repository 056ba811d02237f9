#pragma once
// Baseline JFIF coding of one cell raster, and decoding it back for the preview.
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/exception.hpp"
#include "platform/raster.hpp"
#include "platform/stream.hpp"

namespace tessaro::jpeg {

class EJPEG : public Exception {
public:
    using Exception::Exception;
};

// The quality byte made from the quality field's text: lenient conversion, low 8 bits.
std::uint8_t QualityFromText(std::string_view text);

// Appends the JPEG stream of the raster to out, in one piece once compression has finished; a raster
// without pixels appends nothing. Raises EJPEG.
void EncodeJpegTile(const platform::Raster& raster, std::uint8_t quality, bool grayscale, platform::MemoryStream& out);

// Decodes a JPEG stream into a 24-bit raster, or an 8-bit raster of 236 greys for greyscale output.
platform::Raster DecodeJpegTile(std::span<const std::uint8_t> bytes, bool grayscale);

}  // namespace tessaro::jpeg
