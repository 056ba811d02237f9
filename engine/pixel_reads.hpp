#pragma once
// Reads of a source's pixel data. Every byte asked for lies inside the pixel data its header promises,
// so a read that fails or comes up short is an error (ESourceReadError naming the source, the byte
// and the system's reason), never pixels made up.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/positioned_file.hpp"

namespace tessaro::engine {

// Up to out.size() bytes at the offset, with the reason of a short read: the seam of the pixel reads.
using PixelReadAt = std::function<platform::ReadOutcome(std::int64_t offset, std::span<std::uint8_t> out)>;

// The reads of an open file.
PixelReadAt pixelReadsOf(const platform::PositionedFile& file);

// Reads exactly out.size() bytes at the offset, or raises ESourceReadError naming `path`.
void readPixelBytes(const PixelReadAt& read, const std::string& path, std::int64_t offset, std::span<std::uint8_t> out);

}  // namespace tessaro::engine
