#pragma once
// The file the one pass reads: a source file on disk, or a source decoded as it is read (decoded_source.hpp).
#include <cstdint>
#include <string>

#include "engine/conversion_state.hpp"
#include "engine/pixel_reads.hpp"
#include "engine/source_pass.hpp"
#include "platform/positioned_file.hpp"

namespace tessaro::engine {

// The file of a pass: its pixel reads, the reads ahead and the release of what was read.
struct PassFile {
    std::string path;  // the source, as the read errors name it
    PixelReadAt read;
    SourcePrefetch::Prefetch prefetch;
    SourcePrefetch::Release release;  // empty: what is read stays in the cache
    // Reads ahead of their own (a source decoded as it is read, held in memory): `chunk` bytes each on
    // `readers` threads, no further than aheadBands level-1 bands and aheadBytes below the pass.
    // 0: a file's, brought into the system's cache.
    std::int64_t chunk = 0;
    int readers = 0;
    int aheadBands = 0;
    std::int64_t aheadBytes = 0;
};

// The reads of the pass through an open source file. The pixel data read in is released once read
// when it is larger than half the file cache can hold: it could not stay there anyway, and would push
// out the pages read ahead.
PassFile passFileOf(const std::string& path, const platform::PositionedFile& file, const SourceFacts& source);

}  // namespace tessaro::engine
