#pragma once
// The PNG writer of the cell encoders: each cell gets the bytes a fresh TPNGObject with the default
// settings would write, without rebuilding the compressor and its buffers for every cell.
#include <memory>

#include "codecs/png/png_row_writer.hpp"
#include "platform/raster.hpp"
#include "platform/stream.hpp"

namespace tessaro::png {

class IdatEncoder;

// Encodes raster after raster through the row-streaming writer, with one deflate stream reset
// between cells. Each encode writes what TPNGObject::Assign followed by SaveToStream would write.
class PngCellEncoder {
public:
    PngCellEncoder();
    ~PngCellEncoder();
    PngCellEncoder(const PngCellEncoder&) = delete;
    PngCellEncoder& operator=(const PngCellEncoder&) = delete;

    // Appends the PNG datastream of the raster to out at its position.
    void encode(const platform::Raster& raster, platform::MemoryStream& out);

private:
    std::unique_ptr<IdatEncoder> encoder_;
};

}  // namespace tessaro::png
