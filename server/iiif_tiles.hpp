#pragma once
// Images of the IIIF service made from the level files: the cell that a request is exactly, or a
// picture made from the level nearest the asked scale (the coarsest one that still has at least one
// of its pixels for each pixel asked for), turned, mirrored, made grey or black and white and encoded
// as asked. Only the cells under the region are decoded, one row of cells or two at a time, so a
// thumbnail of a large image reads a few cells of a small level.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/exception.hpp"
#include "reader/pyramid.hpp"
#include "server/iiif_request.hpp"

namespace tessaro::web {

// The cells a request would need are larger than the service decodes at once.
class ETileTooLarge : public Exception {
public:
    using Exception::Exception;
};

// The largest cell decoded for a made image: the one cell of a last level holding a large image is
// never decoded whole for it while a finer level of small cells can serve.
inline constexpr std::int64_t largestDecodedCell = std::int64_t{1} << 23;

// The quality of a made JPEG image: the cells' own quality is not in the file, and a made image
// should not look worse than the cells beside it.
inline constexpr std::uint8_t madeJpegQuality = 90;

struct CellOfRequest {
    const reader::LevelFile* level = nullptr;
    int column = 0;
    int row = 0;
};

// The cell whose own bytes answer the request: its region at its level's scale factor, its size,
// no rotation, the default (or colour) quality and the level files' format. nullopt otherwise.
std::optional<CellOfRequest> cellOfRequest(const reader::Pyramid& pyramid, const ImageRequest& request);

// The index of the level a made image is read from.
std::size_t levelForRequest(const reader::Pyramid& pyramid, const ImageRequest& request);

// Makes the encoded image. Raises reader::ECellInvalid for a cell that cannot be read or decoded
// (empty cells included), ETileTooLarge when even level 1's cells are too large to decode.
std::string makeImage(const reader::Pyramid& pyramid, const ImageRequest& request);

}  // namespace tessaro::web
