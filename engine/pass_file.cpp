#include "engine/pass_file.hpp"

#include <memory>

namespace tessaro::engine {

PassFile passFileOf(const std::string& path, const platform::PositionedFile& file, const SourceFacts& source)
{
    // The reads ahead go through a handle of their own, so the system sees them come in order, apart
    // from the workers' reads; without one, through the file itself.
    auto own = platform::PositionedFile::open(path, platform::PositionedFile::Mode::Read);
    std::shared_ptr<const platform::PositionedFile> ahead =
        own ? std::make_shared<const platform::PositionedFile>(std::move(*own))
            : std::shared_ptr<const platform::PositionedFile>(&file, [](const platform::PositionedFile*) {});
    PassFile pass{path, [&file](std::int64_t offset, std::span<std::uint8_t> out) { return file.readAtReporting(offset, out); },
                  [ahead](std::int64_t offset, std::int64_t length) { return ahead->prefetch(offset, length); },
                  {}};
    const std::int64_t room = platform::fileCacheRoom();
    if (room > 0 && source.PixelDataEnd - source.PixelDataOffset > room / 2)
        pass.release = [ahead](std::int64_t offset, std::int64_t length) { ahead->release(offset, length); };
    return pass;
}

}  // namespace tessaro::engine
