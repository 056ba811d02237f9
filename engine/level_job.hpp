#pragma once
// What every path of one level reads, fixed when the level starts. Handlers that run between two
// cells may change the state, never the job, so a worker never sees a level change under it.
#include "engine/conversion_state.hpp"

namespace tessaro::engine {

struct LevelJob {
    SourceFacts source;                 // copied from Source at the level's start
    LevelGeometry level;                // the planned level
    engine::Method method = Method::Jpeg;
};

}  // namespace tessaro::engine
