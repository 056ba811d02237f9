#pragma once
// What every path of one level reads, fixed when the level starts. Handlers that run between two
// cells may change the state, never the job, so a worker never sees a level change under it.
#include <string>

#include "engine/conversion_state.hpp"

namespace tessaro::engine {

struct LevelJob {
    SourceFacts source;                 // copied from Source at the level's start
    LevelGeometry level;                // the planned level
    engine::Method method = Method::Jpeg;
    std::string path;                   // the level file; empty for the preview, which writes none
};

}  // namespace tessaro::engine
