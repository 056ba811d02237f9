#pragma once
// The one cell too large to hold in memory (the last level's whole image), encoded row by row from
// its stored rows as the pass brings them in and written as it is produced, with the bytes of the
// same cell encoded in memory.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/cell_encoder.hpp"
#include "engine/conversion_state.hpp"

namespace tessaro::engine {

// Cells of more pixels than this are streamed; smaller ones are encoded in memory. Only the last
// level's single cell can be this large.
inline constexpr std::int64_t streamedCellPixels = std::int64_t{1} << 20;

// Whether the level is one cell to be streamed.
bool isStreamedLevel(const LevelGeometry& level);

// Receives the bytes of a streamed cell in order, as the codec produces them.
using CellSink = std::function<void(std::span<const std::uint8_t>)>;

// The streamed cell encoded from its stored rows as they come (blue, green, red, or a palette index
// per pixel, as the source stores them), with the bytes of the same cell encoded in memory. With
// `halftoneColours`, the rows are colours (blue, green, red) of a level whose file holds palette
// indices: a PNG cell then holds each colour's nearest halftone entry, as an averaged level's cells
// encoded in memory do.
class StoredRowStream {
public:
    StoredRowStream(const SourceFacts& source, Method method, int width, int height, JpegCellSettings settings, CellSink sink,
                    bool halftoneColours = false);
    ~StoredRowStream();
    StoredRowStream(const StoredRowStream&) = delete;
    StoredRowStream& operator=(const StoredRowStream&) = delete;

    // The next row from the top: width stored pixels.
    void writeRow(const std::uint8_t* stored);
    // Ends the stream after the last row.
    void finish();

private:
    struct Codec;
    const int width_;
    const int bytesPerPixel_;
    std::unique_ptr<Codec> codec_;
    std::array<std::uint8_t, 3 * 256> bgr_{};   // an 8-bit source's colours, blue, green, red
    std::array<std::uint8_t, 256> halftone_{};  // its nearest halftone entries
    bool halftoneColours_ = false;
    std::vector<std::uint8_t> row_;
};

}  // namespace tessaro::engine
