#pragma once
// The image data chunk: one object writes all IDAT chunks of an image from the header's pixel
// storage, and reads the first run of them into it.
#include <cstdint>
#include <string_view>

#include "codecs/png/png_chunks.hpp"

namespace tessaro::png {

class TChunkIDAT : public TChunk {
public:
    static std::string_view GetName() { return "IDAT"; }
    explicit TChunkIDAT(ImageState& owner) : TChunk(owner, GetName()) {}

    bool LoadFromStream(platform::Stream& stream, const TChunkName& chunkName, std::uint32_t size) override;
    bool SaveToStream(platform::Stream& stream) override;
};

}  // namespace tessaro::png
