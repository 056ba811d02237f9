/*
 * Writes each raster row by row from row 0 through a temporary PngRowStreamWriter, which is lent
 * the long-lived IdatEncoder.
 */
#include "codecs/png/png_cell_encoder.hpp"

#include "codecs/png/idat_encoder.hpp"

namespace tessaro::png {

PngCellEncoder::PngCellEncoder() : encoder_(std::make_unique<IdatEncoder>()) {}

// Defined here because unique_ptr needs the complete IdatEncoder to delete it.
PngCellEncoder::~PngCellEncoder() = default;

void PngCellEncoder::encode(const platform::Raster& raster, platform::MemoryStream& out)
{
    PngRowStreamWriter writer(encoder_.get(), raster.width(), raster.height(), raster.bitsPerPixel(), raster.palette(),
                              sinkOf(out));
    for (int y = 0; y < raster.height(); ++y) writer.writeRow(raster.scanline(y));
    writer.finish();
}

}  // namespace tessaro::png
