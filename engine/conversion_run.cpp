#include "engine/conversion_run.hpp"

#include "engine/conversion_errors.hpp"
#include "engine/engine_errors.hpp"
#include "engine/level_job.hpp"
#include "engine/level_writer.hpp"
#include "engine/pyramid_pass.hpp"
#include "engine/source_reader.hpp"
#include "platform/message_format.hpp"
#include "platform/text_number.hpp"

#include <string>

namespace tessaro::engine {
namespace {

// The run's folder in the state while the run lasts; released on every way out, so the lock goes
// with it.
class RunFolderScope {
public:
    RunFolderScope(ConversionState& state) : state_(state) { state_.OutputFolderHandle = lockOutputFolder(state.OutputFolder); }
    ~RunFolderScope() { state_.OutputFolderHandle.reset(); }
    RunFolderScope(const RunFolderScope&) = delete;
    RunFolderScope& operator=(const RunFolderScope&) = delete;

private:
    ConversionState& state_;
};

// Refuses a source that the run would replace or remove: one that is, in the output folder, the file
// of a level about to be written or a temporary level file.
void refuseSourceInOutputFolder(ConversionState& state, const platform::OutputFolder& folder)
{
    platform::FileIdentity source;
    {
        const SourceScope open(state);
        source = open.identity();
    }
    const auto isSource = [&](const std::string& name) { return folder.identityOf(name) == source; };
    const auto refuse = [&](const std::string& name) {
        RaiseError<ESourceError>(platform::formatMessage(message::SourceInOutputFolder, {state.SourcePath, name}));
    };
    for (int k = 1; k <= state.LevelsToWrite; ++k)
        if (isSource(levelFileName(k))) refuse(levelFileName(k));
    int error = 0;
    for (const std::string& name : folder.entryNames(error).value_or(std::vector<std::string>{}))
        if (isTemporaryLevelFileName(name) && isSource(name)) refuse(name);
}

// Temporary level files that runs killed in the middle left behind: no other run writes into the
// folder while this one holds its lock, so they are nobody's.
void removeLeftoverTemporaries(platform::OutputFolder& folder)
{
    int error = 0;
    for (const std::string& name : folder.entryNames(error).value_or(std::vector<std::string>{}))
        if (isTemporaryLevelFileName(name)) folder.removeEntry(name, error);
}

}  // namespace

void SpeedButton3Click(ConversionState& state, ControlPanel& panel)
{
    panel.showCompleted(false);
    // No source opened, or the last one refused: nothing to convert, and never "готово".
    if (state.SourcePath.empty() || state.Source.Width == 0) RaiseError<ENoSourceRead>(message::NoSourceRead);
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
    if (state.LevelsToWrite < 1 || state.StopRequested) return;
    // Before anything is read or written: a second run into the folder is refused at once.
    const RunFolderScope folder(state);
    // Every level comes from one pass over the source, shown as level 1 while it runs; the method and
    // the cell size are those of this header read. A run that fails here leaves the files of an
    // earlier run as they were: only the rename of a finished level replaces one.
    panel.showLevel(1);
    ReadSourceHeader(state, panel);
    const RunPlan plan = levelJobsOf(state);
    state.Level = plan.front().level;
    // A run that must fail fails before any file is made.
    checkRunFits(plan, state.SourcePath, state.OutputFolder);
    refuseSourceInOutputFolder(state, *state.OutputFolderHandle);
    removeLeftoverTemporaries(*state.OutputFolderHandle);
    panel.showRunPlan(plan);
    writeLevelFiles(state, panel, plan);
}

void Button1Click(ConversionState& state) { state.StopRequested = true; }

}  // namespace tessaro::engine
