#pragma once
// What every path of one level reads, fixed when the level starts. Handlers that run between two
// cells may change the state, never the job, so a worker never sees a level change under it.
#include <vector>

#include "engine/conversion_state.hpp"

namespace tessaro::engine {

struct LevelJob {
    SourceFacts source;                 // copied from Source at the level's start
    LevelGeometry level;                // the planned level
    engine::Method method = Method::Jpeg;
};

// Every level of a run, level 1 first, planned once where the run begins: the checks that they fit
// level files, the pass that writes them and the panel's progress all read this one plan.
using RunPlan = std::vector<LevelJob>;

// The plan of levels 1 .. LevelsToWrite from the facts, the method and the cell size of the header
// read just before. Raises ECellSizeError for a cell size below 1.
RunPlan levelJobsOf(const ConversionState& state);

}  // namespace tessaro::engine
