#pragma once
// The preview: an overview of the whole image and a full-resolution detail, both made of real cells
// that went through the chosen codec and back, and the expected output size worked out from the
// detail cells. Runs on ConversionState and the ControlPanel only; the window shows the rasters.
#include <cstdint>
#include <functional>
#include <string>

#include "engine/control_panel.hpp"
#include "engine/conversion_state.hpp"
#include "preview/preview_errors.hpp"

namespace tessaro::preview {

// The two passes of a build, told apart by which pass runs, not by the level factor: a source that
// allows one or two levels has an overview level of factor 1 too.
enum class PreviewPass { Overview, Detail };

// x rounded to the nearest whole number, ties to the even one; negative x is truncated toward zero.
int RoundHalfEven(double x);

// Sets LevelsToWrite to the overview level, OverviewScale and OverviewRect; false when there is no
// image to show.
bool ComputeOverviewScale(engine::ConversionState& state);

// The red one-pixel frame of the detail range on the overview, clipped to the raster.
void DrawDetailFrame(engine::ConversionState& state);

// Runs after level 1 has been planned: the detail point (the image centre until one was picked), the
// cell size read again from the cell-size field into CellSize and Level.CellSize, and the detail's
// cell range, which may reach past the image on any side.
void PlanDetailRange(engine::ConversionState& state, const engine::ControlPanel& panel);

// The expected output size from the detail cells' mean size, in 64-bit arithmetic; shown and returned.
std::int64_t EstimateOutputSize(engine::ConversionState& state, engine::ControlPanel& panel);

// A click on the overview at (x, y), pixels of the overview area, unclamped: the detail point moves to
// the image pixel under it and the preview is marked stale.
void pickDetailPoint(engine::ConversionState& state, int x, int y);

// A private folder made for one build in the system's temporary folder ($TMPDIR or /tmp), so the
// round trip's files never meet a user's own files; removed with whatever is left in it.
class ScratchFolder {
public:
    ScratchFolder();  // raises EPreviewError when the folder cannot be made
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The encoded cell in CellBuffer written to a temporary file in the folder, read back and decoded
// into CellRaster; then drawn scaled into the overview (overview pass) or counted into DetailBytes and
// drawn into the detail (detail pass). The file is deleted whatever happens.
void previewRoundTrip(engine::ConversionState& state, PreviewPass pass, const ScratchFolder& folder, bool grayscale);

// What a build needs from its surroundings besides the state and the panel.
class PreviewSession {
public:
    // Runs after the passes, so the window shows the new pictures at once.
    std::function<void()> paintPictures;

    bool building() const { return building_; }
    // Skips the remaining cells of the build under way, which then ends without frame or estimate.
    void cancel() { cancelled_ = building_; }
    bool cancelled() const { return cancelled_; }

private:
    friend class BuildScope;
    bool building_ = false;
    bool cancelled_ = false;
};

enum class BuildOutcome {
    Completed,      // both passes ran (a stop may have skipped cells); frame, pictures and estimate are new
    NothingToShow,  // no image: the overview was left white
    Cancelled,      // the session was cancelled: the pictures are partly new, no estimate was shown
};

// One preview build: the overview pass, the detail pass, the frame, the paint and the estimate. Starts
// with StopRequested cleared, so only a stop given during this build skips its cells. Writes no level
// file, and closes the source when it ends, also on error. Must not be called while a build runs.
BuildOutcome BuildPreview(engine::ConversionState& state, engine::ControlPanel& panel, PreviewSession& session);

}  // namespace tessaro::preview
