#include "engine/pixel_reads.hpp"

#include <algorithm>
#include <cstring>

#include "engine/engine_errors.hpp"
#include "platform/message_format.hpp"

namespace tessaro::engine {

PixelReadAt pixelReadsOf(const platform::PositionedFile& file)
{
    return [&file](std::int64_t offset, std::span<std::uint8_t> out) { return file.readAtReporting(offset, out); };
}

PixelReadAt withOptionalLastFiller(PixelReadAt read, std::int64_t fillerBegin, std::int64_t fillerEnd)
{
    if (fillerBegin >= fillerEnd) return read;
    return [read = std::move(read), fillerBegin, fillerEnd](std::int64_t offset, std::span<std::uint8_t> out) {
        platform::ReadOutcome got = read(offset, out);
        const std::int64_t reached = offset + static_cast<std::int64_t>(got.bytes);
        if (got.bytes < out.size() && got.error == 0 && reached >= fillerBegin &&
            offset + static_cast<std::int64_t>(out.size()) <= fillerEnd) {
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(got.bytes), out.end(), std::uint8_t{0});
            got.bytes = out.size();
        }
        return got;
    };
}

void readPixelBytes(const PixelReadAt& read, const std::string& path, std::int64_t offset, std::span<std::uint8_t> out)
{
    const platform::ReadOutcome got = read(offset, out);
    if (got.bytes >= out.size()) return;
    const std::int64_t at = offset + static_cast<std::int64_t>(got.bytes);
    if (got.error != 0)
        RaiseError<ESourceReadError>(platform::formatMessage(message::SourceReadFailed, {path, at, std::strerror(got.error)}));
    RaiseError<ESourceReadError>(platform::formatMessage(message::SourceEndsEarly, {path, at}));
}

}  // namespace tessaro::engine
