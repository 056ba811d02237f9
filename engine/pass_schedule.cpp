/*
 * Picks which run of cells goes next and tracks what comes back, by counters per level alone. next
 * chooses a level, handOut cuts its next run, cellWritten counts cells and runWrittenBack closes
 * the run; runs must come back in the order handed out, because collected alone tells which band
 * is finished. A finished level-1 band makes bands of the higher levels ready, and their finished
 * bands give back the ring rows that roomFor checks before level 1 goes on.
 */
#include "engine/pass_schedule.hpp"

#include <algorithm>
#include <utility>

namespace tessaro::engine {

PassSchedule::PassSchedule(std::vector<PassLevel> levels, std::vector<int> cellsPerJob, int sourceHeight)
    : levels_(std::move(levels)), cellsPerJob_(std::move(cellsPerJob)), sourceHeight_(sourceHeight), progress_(levels_.size())
{
    for (std::size_t i = 0; i < levels_.size(); ++i) {
        const PassLevel& level = levels_[i];
        LevelProgress& p = progress_[i];
        // Rounded up, so a band's last run may be short: 70 columns at 32 cells per run make 3
        // runs, the last of 6 cells.
        p.runsPerBand = (level.geometry.Columns + cellsPerJob_[i] - 1) / cellsPerJob_[i];
        // A streamed level has no runs, so next passes over it and drained never waits for it.
        p.jobs = level.streamed ? 0 : std::int64_t{p.runsPerBand} * level.bands();
        p.bandsReady = i == 0 ? level.bands() : 0;
    }
}

void PassSchedule::averageLevels(int levelOneCapacity)
{
    averaged_ = true;
    levelOneCapacity_ = levelOneCapacity;
}

int PassSchedule::averagedRowsIn(int i, int band) const
{
    std::int64_t rows = band < 0 ? 0 : sourceRowsThrough(levels_.front(), band, sourceHeight_);
    // Halved once per level, an odd row waiting for its pair: 7 source rows make 3, then 1.
    for (int k = 1; k <= i; ++k) rows = std::min<std::int64_t>(level(k).geometry.Height, rows / 2);
    return static_cast<int>(rows);
}

bool PassSchedule::roomFor(int band) const
{
    const std::int64_t through = sourceRowsThrough(levels_.front(), band, sourceHeight_);
    // Level 1's rows held for level 2 are let go two at a time as level 2 is made from them.
    if (averaged_ && levelOneCapacity_ > 0 && levels_.size() > 1 &&
        through - 2 * std::int64_t{averagedRowsIn(1, levelOneBandsIn_ - 1)} > levelOneCapacity_)
        return false;
    for (std::size_t i = 1; i < levels_.size(); ++i) {
        const PassLevel& level = levels_[i];
        const int givenBack = level.streamed ? streamedTaken_ : progress_[i].rowsGivenBack;
        // With 10 rows given back and a ring of 20, 31 rows are refused: rows 10 to 30 need 21
        // slots.
        if (levelRowsBefore(level, through) > givenBack + level.ringRows) return false;
    }
    return true;
}

int PassSchedule::next(const std::function<bool(int band)>& rowsIn)
{
    waitingForRows_ = -1;
    // The higher levels' ready bands first, so their rows are given back soon.
    for (std::size_t i = 1; i < levels_.size(); ++i) {
        const LevelProgress& p = progress_[i];
        if (p.handedOut < p.jobs && p.handedOut / p.runsPerBand < p.bandsReady) return static_cast<int>(i);
    }
    const LevelProgress& p = progress_.front();
    if (p.handedOut >= p.jobs) return -1;
    const int band = static_cast<int>(p.handedOut / p.runsPerBand);
    if (!roomFor(band)) return -1;
    if (!rowsIn(band)) {
        // Set only when the rows are all that is missing; a full ring leaves -1.
        waitingForRows_ = band;
        return -1;
    }
    return 0;
}

void PassSchedule::handOut(int i, PassJob& job)
{
    LevelProgress& p = progress_[static_cast<std::size_t>(i)];
    const int perJob = cellsPerJob_[static_cast<std::size_t>(i)];
    job.level = i;
    job.band = static_cast<int>(p.handedOut / p.runsPerBand);
    // With 3 runs per band of 32 cells each, the run after 5 handed out is band 1, column 64.
    job.firstColumn = static_cast<int>(p.handedOut % p.runsPerBand) * perJob;
    job.count = std::min(perJob, level(i).geometry.Columns - job.firstColumn);
    job.encoded = 0;
    ++p.handedOut;
}

bool PassSchedule::cellWritten(int i, int band, int column)
{
    LevelProgress& p = progress_[static_cast<std::size_t>(i)];
    // Cells after a cut are refused, so the level keeps an unbroken run from cell 0.
    if (p.cut) return false;
    ++p.cellsWritten;
    const LevelGeometry& g = level(i).geometry;
    p.pixelsWritten += std::int64_t{column == g.Columns - 1 ? g.LastColumnWidth : g.CellSize} *
                       (band == g.Rows - 1 ? g.LastRowHeight : g.CellSize);
    return true;
}

int PassSchedule::runWrittenBack(const PassJob& job)
{
    LevelProgress& p = progress_[static_cast<std::size_t>(job.level)];
    if (job.encoded < job.count) p.cut = true;
    // A cut run counts too, or drained would never see it come back.
    ++p.collected;
    if (p.collected % p.runsPerBand != 0) return -1;
    if (job.level != 0) {
        // A band of a higher level gives its rows back.
        p.rowsGivenBack = level(job.level).bandEnd(job.band);
        return -1;
    }
    // A band of level 1 gives rows to the higher levels.
    const std::int64_t through = sourceRowsThrough(levels_.front(), job.band, sourceHeight_);
    levelOneBandsIn_ = job.band + 1;
    for (std::size_t i = 1; i < levels_.size(); ++i) {
        const PassLevel& higher = levels_[i];
        if (higher.streamed) continue;
        const int rows = averaged_ ? averagedRowsIn(static_cast<int>(i), job.band) : levelRowsBefore(higher, through);
        // One level-1 band can complete several bands here, or none.
        int& ready = progress_[i].bandsReady;
        while (ready < higher.bands() && higher.bandEnd(ready) <= rows) ++ready;
    }
    return job.band;
}

int PassSchedule::streamedRowsIn(int band) const
{
    if (averaged_) return averagedRowsIn(levelCount() - 1, band);
    return levelRowsBefore(levels_.back(), sourceRowsThrough(levels_.front(), band, sourceHeight_));
}

bool PassSchedule::complete(int i) const
{
    const LevelProgress& p = progress_[static_cast<std::size_t>(i)];
    return p.collected == p.jobs && !p.cut;
}

bool PassSchedule::drained(bool stopping) const
{
    // After a stop, runs not yet handed out are dropped, but those in flight must still come back.
    for (const LevelProgress& p : progress_)
        if (p.collected < p.jobs && !(stopping && p.handedOut == p.collected)) return false;
    return true;
}

}  // namespace tessaro::engine
