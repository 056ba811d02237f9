// The rows of a source the image loader reads, as the pass holds them: the decoding ahead of the pass
// stays within a few pieces of rows and a band of cells, whatever the levels, so a run never holds
// the image (a one-cell level 1, the whole image in one cell, included).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/decoded_source.hpp"
#include "engine/pyramid_pass.hpp"
#include "tests/loader/image_files.hpp"
#include "tests/support/fake_control_panel.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tessaro;
using namespace tessaro::testsupport;

TEST(DecodedRows, TheReadsAheadHoldAFewPiecesAndABandNeverTheImage)
{
    TempDir dir;
    const int width = 3000, height = 4000;  // 36 MB of stored rows
    const std::int64_t imageBytes = std::int64_t{width} * height * 3;
    const std::string source = dir.file("s.png");
    saveImage(patternPixels(width, height), source);
    struct Case {
        const char* name;
        int levels;
        engine::Method method;
        int threads;
    };
    const Case cases[] = {
        {"one PNG cell", 1, engine::Method::Png, 1}, {"one PNG cell, 4 threads", 1, engine::Method::Png, 4},
        {"one JPEG cell", 1, engine::Method::Jpeg, 2}, {"every level", 6, engine::Method::Jpeg, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine::ConversionState state;
        state.SourcePath = source;
        state.OutputFolder = dir.file(std::string("out ") + c.name);
        std::filesystem::create_directories(state.OutputFolder);
        state.CellSize = 110;
        state.LevelsToWrite = c.levels;
        state.Method = c.method;
        state.WorkerThreads = c.threads;
        static_cast<engine::SourceFacts&>(state.Source) = engine::decodedSourceFacts(source, state.SourceOptions);
        FakeControlPanel panel;
        engine::DecodedRows rows(source, state.Source, state.SourceOptions, c.threads);
        engine::writeLevelsInOnePass(engine::levelJobsOf(state), rows.passFile(), state, panel, c.threads);
        ASSERT_EQ(state.LevelsKept.size(), static_cast<std::size_t>(c.levels));
        EXPECT_EQ(state.LevelsKept.back().cells, state.LevelsKept.back().cellCount);
        // A band of 110 rows (1 MB here) and two pieces of about 2 MiB ahead, and the band the pass reads.
        EXPECT_LT(rows.peakHeld(), std::int64_t{16} << 20) << "of " << imageBytes << " bytes of rows";
    }
}
