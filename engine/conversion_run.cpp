#include "engine/conversion_run.hpp"

#include "engine/geometry.hpp"
#include "engine/level_writer.hpp"
#include "engine/source_reader.hpp"
#include "platform/text_number.hpp"

#include <string>

namespace tessaro::engine {

void SpeedButton3Click(ConversionState& state, ControlPanel& panel)
{
    panel.showCompleted(false);
    if (state.SourcePath.empty()) return;
    state.PreviewMode = false;
    panel.switchPreviewOff();
    state.StopRequested = false;
    state.OutputFolder = panel.outputFolderText();
    state.LevelsToWrite = platform::lenientToInt(panel.levelsText());
    if (state.LevelsToWrite > state.Source.MaxLevels) {
        state.LevelsToWrite = state.Source.MaxLevels;
        panel.setLevelsText(std::to_string(state.LevelsToWrite));
    }
    RunLevels(state, panel);
    if (!state.StopRequested) panel.showCompleted(true);
}

void RunLevels(ConversionState& state, ControlPanel& panel)
{
    for (int k = 1; k <= state.LevelsToWrite && !state.StopRequested; ++k) {
        panel.showLevel(k);
        // The file of this level from an earlier run goes as soon as the level begins, so a level
        // that fails before its file is made leaves no stale file beside the new ones.
        removeLevelFile(levelFilePath(state.OutputFolder, k));
        ReadSourceHeader(state, panel);
        PlanLevel(state, k);
        WriteLevelFile(state, panel, k);
    }
}

void Button1Click(ConversionState& state) { state.StopRequested = true; }

}  // namespace tessaro::engine
