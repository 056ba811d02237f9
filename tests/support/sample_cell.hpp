#pragma once
// The cell at Cell.Column, Cell.Row of Level placed as a level writes it, and its values sampled
// through the open Source.SourceHandle: the pixels the encoders draw.
#include <vector>

#include "engine/conversion_state.hpp"
#include "engine/geometry.hpp"
#include "engine/sampler.hpp"

namespace tessaro::testsupport {

inline void placeCell(engine::ConversionState& state) { engine::placeCellIn(state.Source, state.Level, false, state.Cell); }

inline std::vector<platform::Colour> sampleCell(engine::ConversionState& state)
{
    placeCell(state);
    std::vector<platform::Colour> values;
    engine::CellSampler(state.Source, *state.Source.SourceHandle).sample(state.Level, state.Cell, values);
    return values;
}

}  // namespace tessaro::testsupport
