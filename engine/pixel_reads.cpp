/*
 * Turns short reads of pixel data into errors that name the first byte not read.
 */
#include "engine/pixel_reads.hpp"

#include <cstring>

#include "engine/engine_errors.hpp"
#include "platform/message_format.hpp"

namespace tessaro::engine {

PixelReadAt pixelReadsOf(const platform::PositionedFile& file)
{
    // Holds the file by reference, so the file must outlive the returned function.
    return [&file](std::int64_t offset, std::span<std::uint8_t> out) { return file.readAtReporting(offset, out); };
}

void readPixelBytes(const PixelReadAt& read, const std::string& path, std::int64_t offset, std::span<std::uint8_t> out)
{
    const platform::ReadOutcome got = read(offset, out);
    if (got.bytes >= out.size()) return;
    const std::int64_t at = offset + static_cast<std::int64_t>(got.bytes);
    // A short read without an error number is taken as the end of the file.
    if (got.error != 0)
        RaiseError<ESourceReadError>(platform::formatMessage(message::SourceReadFailed, {path, at, std::strerror(got.error)}));
    RaiseError<ESourceReadError>(platform::formatMessage(message::SourceEndsEarly, {path, at}));
}

}  // namespace tessaro::engine
