#include "preview/preview_build.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "codecs/jpeg/jpeg_tile_codec.hpp"
#include "codecs/png/png_object.hpp"
#include "engine/cell_driver.hpp"
#include "engine/cell_encoder.hpp"
#include "engine/level_job.hpp"
#include "engine/engine_errors.hpp"
#include "engine/geometry.hpp"
#include "engine/source_reader.hpp"
#include "loader/image_loader.hpp"
#include "platform/message_format.hpp"
#include "platform/positioned_file.hpp"
#include "platform/text_number.hpp"

namespace tessaro::preview {

using engine::ConversionState;
using engine::LevelFactor;

namespace {

constexpr int viewWidth = 220;
constexpr int viewHeight = 320;
constexpr platform::Colour frameColour = platform::makeColour(255, 0, 0);

// Truncates toward zero into the int range; far-away clicks and huge sources saturate instead of
// overflowing.
int truncToInt(double x)
{
    if (std::isnan(x)) return 0;
    if (x >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (x <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(x);
}

int readDetailCellSize(const engine::ControlPanel& panel)
{
    const int c = platform::strToInt(panel.cellSizeText());
    if (c < 1) RaiseError<engine::ECellSizeError>(platform::formatMessage(engine::message::CellSizeTooSmall, {c}));
    return c;
}

std::vector<std::uint8_t> readWholeFile(const std::string& path)
{
    auto file = platform::PositionedFile::open(path, platform::PositionedFile::Mode::Read);
    if (!file) RaiseError<EFOpenError>(platform::formatMessage(tessaro::message::CannotOpenFile, {path}));
    const std::int64_t size = file->size().value_or(0);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size > 0 ? size : 0));
    bytes.resize(file->readAt(0, bytes));
    return bytes;
}

platform::Raster decodeCellFile(const std::string& path, engine::Method method, bool grayscale)
{
    if (method == engine::Method::Jpeg) return jpeg::DecodeJpegTile(readWholeFile(path), grayscale);
    // The cell's own image object, released when the cell is done.
    png::TPNGObject image;
    image.LoadFromFile(path);
    platform::Raster raster;
    image.AssignTo(raster);
    return raster;
}

// Deletes the round trip's file when the cell is done, also when decoding failed.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() { platform::removeFile(path_); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

int RoundHalfEven(double x)
{
    const double a = std::trunc(x);
    const double d = x - a;
    double r = a;
    if (d == 0.5 && std::fmod(a, 2.0) != 0.0) r += 1.0;
    if (d > 0.5) r += 1.0;
    return truncToInt(r);
}

bool ComputeOverviewScale(ConversionState& state)
{
    if (state.Source.Width == 0 || state.Source.Height == 0) return false;
    state.LevelsToWrite = state.Source.MaxLevels - 1;
    const int f = LevelFactor(state.LevelsToWrite);
    const int wl = state.Source.Width / f;
    const int hl = state.Source.Height / f;
    if (wl <= 0 || hl <= 0) return false;
    // The smaller of the two fits, so the whole level is seen (and can be clicked) however tall or
    // wide it is.
    state.OverviewScale = std::min(viewWidth / static_cast<double>(wl), viewHeight / static_cast<double>(hl));
    state.OverviewRect = {0, 0, truncToInt(wl * state.OverviewScale), truncToInt(hl * state.OverviewScale)};
    return true;
}

void DrawDetailFrame(ConversionState& state)
{
    const std::int64_t f = LevelFactor(state.Source.MaxLevels - 1);
    const std::int64_t c = state.Level.CellSize;  // the cell size the detail pass used
    const auto side = [&](int v) { return RoundHalfEven(static_cast<double>((v * c) / f) * state.OverviewScale); };
    state.OverviewRaster.frameRect(side(state.DetailFirstColumn), side(state.DetailFirstRow), side(state.DetailEndColumn),
                                   side(state.DetailEndRow), frameColour);
}

void PlanDetailRange(ConversionState& state, const engine::ControlPanel& panel)
{
    if (!state.CentrePicked) {
        state.CentreX = state.Level.DefaultCentreX;
        state.CentreY = state.Level.DefaultCentreY;
    }
    const int c = readDetailCellSize(panel);
    state.CellSize = c;
    state.Level.CellSize = c;
    // Whole cells covering at least the detail area; the range is not limited to the grid.
    state.DetailFirstColumn = state.CentreX / c;
    state.DetailEndColumn = state.DetailFirstColumn + viewWidth / c + (viewWidth % c != 0 ? 1 : 0);
    state.DetailFirstRow = state.CentreY / c;
    state.DetailEndRow = state.DetailFirstRow + viewHeight / c + (viewHeight % c != 0 ? 1 : 0);
}

std::int64_t EstimateOutputSize(ConversionState& state, engine::ControlPanel& panel)
{
    const std::int64_t n = std::int64_t{state.DetailEndColumn - state.DetailFirstColumn} *
                           (state.DetailEndRow - state.DetailFirstRow);
    const std::int64_t a = n > 0 ? state.DetailBytes / n : 0;
    const std::int64_t p = a * state.Source.CellCountEstimate;
    const int levels = platform::strToInt(panel.levelsText());
    // Each level a quarter of the one before, levels 1 to N - 1. Once 4 x d passes P every further
    // term is 0, so the loop ends there instead of overflowing the divisor.
    std::int64_t s = 0;
    std::int64_t d = 1;
    for (int i = 1; i < levels; ++i) {
        s += p / d;
        if (d > p / 4) break;
        d *= 4;
    }
    panel.showEstimate(s);
    return s;
}

void pickDetailPoint(ConversionState& state, int x, int y)
{
    state.CentrePicked = true;
    const std::int64_t f = LevelFactor(state.Source.MaxLevels - 1);
    state.CentreX = truncToInt(static_cast<double>(x * f) / state.OverviewScale);
    state.CentreY = truncToInt(static_cast<double>(y * f) / state.OverviewScale);
    state.PreviewStale = true;
}

ScratchFolder::ScratchFolder()
{
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) base = "/tmp";
    std::string pattern = base + "/tessaro-preview-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) RaiseError<EPreviewError>(platform::formatMessage(message::NoTemporaryFolder, {base}));
    path_ = buffer.data();
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void previewRoundTrip(ConversionState& state, PreviewPass pass, const ScratchFolder& folder, bool grayscale)
{
    const std::int64_t index = std::int64_t{state.Cell.Row} * state.Level.Columns + state.Cell.Column;
    const std::string name = state.Method == engine::Method::Jpeg ? std::to_string(index) + ".jpg" : std::string("temp.png");
    TemporaryFile file(folder.file(name));
    if (!state.CellBuffer.saveToFile(file.path()))
        RaiseError<EPreviewError>(platform::formatMessage(message::CannotWriteTemporary, {file.path()}));
    state.CellRaster = decodeCellFile(file.path(), state.Method, grayscale);
    if (pass == PreviewPass::Overview) {
        const auto& r = state.OverviewRect;
        state.CellRaster.stretchDraw(state.OverviewRaster, r.Left, r.Top, r.Right, r.Bottom);
    } else {
        state.DetailBytes += static_cast<std::int64_t>(state.CellBuffer.size());
        const int c = state.Level.CellSize;
        state.CellRaster.draw(state.DetailRaster, (state.Cell.Column - state.DetailFirstColumn) * c,
                              (state.Cell.Row - state.DetailFirstRow) * c);
    }
}

// Marks the session busy for one build, however the build ends.
class BuildScope {
public:
    explicit BuildScope(PreviewSession& session) : session_(session)
    {
        session_.building_ = true;
        session_.cancelled_ = false;
    }
    ~BuildScope() { session_.building_ = false; }
    BuildScope(const BuildScope&) = delete;
    BuildScope& operator=(const BuildScope&) = delete;

private:
    PreviewSession& session_;
};

namespace {

// The cells of one pass through the preview's cell driver, on this thread: each one
// round-tripped, counted, shown and followed by the message pump; a stop or a cancel skips the cells
// still to come. Detail cells are full cells, also at and past the image's edges.
void runPass(ConversionState& state, engine::ControlPanel& panel, PreviewSession& session, const ScratchFolder& folder,
             PreviewPass pass, const std::string& standIn)
{
    // A source the image loader reads is sampled from its stand-in, a bitmap source from its file.
    std::optional<engine::SourceScope> scope;
    std::optional<platform::PositionedFile> decoded;
    if (standIn.empty()) {
        scope.emplace(state);
    } else {
        decoded = platform::PositionedFile::open(standIn, platform::PositionedFile::Mode::Read);
        if (!decoded) RaiseError<EPreviewError>(platform::formatMessage(message::CannotWriteTemporary, {standIn}));
    }
    const platform::PositionedFile& file = decoded ? *decoded : scope->file();
    state.CellBuffer.clear();
    state.CellsDone = 0;
    const engine::LevelJob job{state.Source, state.Level, state.Method};
    const engine::CellRange range = pass == PreviewPass::Detail
                                        ? engine::CellRange{state.DetailFirstRow, state.DetailEndRow,
                                                            state.DetailFirstColumn, state.DetailEndColumn}
                                        : engine::wholeGridOf(job.level);
    engine::CellDriverSteps steps;
    steps.proceed = [&] { return !state.StopRequested && !session.cancelled(); };
    steps.place = [&](int row, int column) {
        state.Cell.Row = row;
        state.Cell.Column = column;
        engine::placeCellIn(job.source, job.level, pass == PreviewPass::Detail, state.Cell);
        return state.Cell;
    };
    steps.settings = [&] { return engine::readJpegSettings(panel); };
    steps.collect = [&](const engine::CellRect&, const engine::JpegCellSettings& settings, std::span<const std::uint8_t> bytes) {
        state.CellBuffer.clear();
        state.CellBuffer.write(bytes.data(), bytes.size());
        previewRoundTrip(state, pass, folder, settings.JpegGrayscale);
        ++state.CellsDone;
        panel.showCellsDone(state.CellsDone);
    };
    steps.idle = [&] { panel.pumpMessages(); };
    engine::driveCells(job, file, range, steps);
}

// A source the image loader reads, as the two passes sample it: one read through the loader, top row
// first, keeps only what they sample (every overviewFactor-th row of the overview, the columns
// detailX0 .. detailX1 - 1 of the detail rows detailY0 .. detailY1 - 1) in a sparse file of the stored
// layout the facts describe, in the scratch folder; the rest of it reads as zeros. The file's name,
// or "" when the build was cancelled while it was read.
std::string writeDecodedStandIn(ConversionState& state, engine::ControlPanel& panel, PreviewSession& session, const ScratchFolder& folder,
                                int overviewFactor, int detailX0, int detailX1, int detailY0, int detailY1)
{
    const engine::SourceFacts& s = state.Source;
    const std::string path = folder.file("source.rows");
    auto out = platform::PositionedFile::open(path, platform::PositionedFile::Mode::CreateTruncate);
    if (!out) RaiseError<EPreviewError>(platform::formatMessage(message::CannotWriteTemporary, {path}));
    const auto write = [&](std::int64_t offset, std::span<const std::uint8_t> bytes) {
        if (!out->writeAt(offset, bytes)) RaiseError<EPreviewError>(platform::formatMessage(message::CannotWriteTemporary, {path}));
    };
    try {
        loader::ImageLoader image(state.SourcePath, state.SourceOptions);
        if (image.facts().width != s.Width || image.facts().height != s.Height)
            RaiseError<engine::ESourceReadError>(platform::formatMessage(
                loader::message::ImageReadFailed, {state.SourcePath, 0, "the file changed since its header was read"}));
        const std::size_t stride = static_cast<std::size_t>(s.RowStride);
        const int piece = static_cast<int>(std::clamp<std::int64_t>((std::int64_t{1} << 20) / s.RowStride, 1, 64));
        std::vector<std::uint8_t> rows(stride * static_cast<std::size_t>(piece));
        const int x0 = std::clamp(detailX0, 0, s.Width), x1 = std::clamp(detailX1, 0, s.Width);
        const int overviewRows = s.Height / std::max(overviewFactor, 1);
        for (int y = 0; y < s.Height; y += piece) {
            const int n = std::min(piece, s.Height - y);
            image.readRows(n, rows.data(), static_cast<std::ptrdiff_t>(stride), loader::ChannelOrder::Bgr);
            for (int i = 0; i < n; ++i) {
                const int row = y + i;
                const std::uint8_t* bytes = rows.data() + stride * static_cast<std::size_t>(i);
                const std::int64_t offset = s.PixelDataEnd - s.RowStride * (row + 1);
                if (row % overviewFactor == 0 && row / overviewFactor < overviewRows)
                    write(offset, std::span<const std::uint8_t>(bytes, stride));
                else if (row >= detailY0 && row < detailY1 && x1 > x0)
                    write(offset + std::int64_t{x0} * 3, std::span<const std::uint8_t>(bytes + std::size_t(x0) * 3, std::size_t(x1 - x0) * 3));
            }
            panel.pumpMessages();
            if (session.cancelled()) return {};
        }
    } catch (const loader::EImageOpenError& e) {
        RaiseError<engine::ESourceError>(e.what());
    } catch (const loader::EImageReadError& e) {
        RaiseError<engine::ESourceReadError>(e.what());
    }
    return path;
}

}  // namespace

BuildOutcome BuildPreview(ConversionState& state, engine::ControlPanel& panel, PreviewSession& session)
{
    BuildScope scope(session);
    state.StopRequested = false;
    state.PreviewMode = true;
    state.OverviewRaster.fillRect(0, 0, viewWidth, viewHeight, platform::White);
    engine::ReadSourceHeader(state, panel);
    if (!ComputeOverviewScale(state)) return BuildOutcome::NothingToShow;
    ScratchFolder folder;

    // The overview level as the last level of a run: one cell holding the whole level image.
    const int overviewLevel = state.LevelsToWrite;
    const engine::LevelGeometry overview = engine::planLevelGeometry(state.Source, state.CellSize, overviewLevel, overviewLevel);
    std::string standIn;
    if (state.Source.Decoded) {
        // The detail range as the detail pass will plan it, so that one read of the source serves both.
        state.Level = engine::planLevelGeometry(state.Source, state.CellSize, 1, 0);
        PlanDetailRange(state, panel);
        const int c = state.Level.CellSize;
        standIn = writeDecodedStandIn(state, panel, session, folder, std::max(overview.Factor, 1), state.DetailFirstColumn * c,
                                      state.DetailEndColumn * c, state.DetailFirstRow * c, state.DetailEndRow * c);
        if (session.cancelled()) return BuildOutcome::Cancelled;
    }
    state.Level = overview;
    runPass(state, panel, session, folder, PreviewPass::Overview, standIn);
    if (session.cancelled()) return BuildOutcome::Cancelled;

    engine::ReadSourceHeader(state, panel);
    // Level 1 as an ordinary level of the grid, whatever the overview level was.
    state.Level = engine::planLevelGeometry(state.Source, state.CellSize, 1, 0);
    PlanDetailRange(state, panel);
    runPass(state, panel, session, folder, PreviewPass::Detail, standIn);
    if (session.cancelled()) return BuildOutcome::Cancelled;

    DrawDetailFrame(state);
    if (session.paintPictures) session.paintPictures();
    EstimateOutputSize(state, panel);
    return BuildOutcome::Completed;
}

}  // namespace tessaro::preview
