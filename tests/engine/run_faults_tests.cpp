// A run under faults and hostile folders: earlier level files kept until replaced, names planted by
// another user of the folder, two runs into one folder, a source under a level's name, leftovers of
// killed runs, and levels that no level file can hold refused before anything is written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <typeindex>
#include <vector>

#include <jpeglib.h>

#include "codecs/jpeg/jpeg_tile_codec.hpp"
#include "engine/conversion_errors.hpp"
#include "engine/engine_errors.hpp"
#include "engine/level_writer.hpp"
#include "tests/engine/conversion_fixture.hpp"
#include "tests/support/tsr_file.hpp"

namespace tessaro::testsupport {
namespace {

namespace fs = std::filesystem;

// A folder with a 1000 x 800 source (three levels at cell size 110), an empty output folder and a
// file outside it that nothing may write.
struct Scene {
    TempDir dir;
    std::string source = writeScene(dir, 1000, 800, 24);
    fs::path out = dir.path() / "out";
    fs::path victim = dir.path() / "victim";
    Scene()
    {
        fs::create_directory(out);
        writeFile(victim.string(), Bytes{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'});
    }
    std::string level(int k) const { return (out / (std::to_string(k) + ".tsr")).string(); }
    bool victimUntouched() const { return readAllBytes(victim.string()) == Bytes{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}; }
};

std::map<std::string, Bytes> contentsOf(const fs::path& folder)
{
    std::map<std::string, Bytes> files;
    for (const std::string& name : filesIn(folder)) files[name] = readAllBytes((folder / name).string());
    return files;
}

// The k.tsr files of a folder are whole level files, none of them a symlink.
void expectWholeLevels(const Scene& s, int levels)
{
    for (int k = 1; k <= levels; ++k) {
        SCOPED_TRACE("level " + std::to_string(k));
        EXPECT_FALSE(fs::is_symlink(s.level(k)));
        std::string problem;
        EXPECT_TRUE(readTsr(s.level(k), problem)) << problem;
    }
}

// ---- Earlier level files ------------------------------------------------------------------------------

struct FailingLevel {
    std::string name;
    std::function<void(Scene&, OpenedSource&)> harm;  // before the second run starts
    int failingLevel;
    std::type_index raised;
};

// Fault guarded: a level's earlier file was removed when the level began, so a typo in the cell size
// after a run, or a source gone, lost level files that nothing replaced.
TEST(EarlierLevelFiles, StayAsTheyWereWhenALevelFailsBeforeItsFileExists)
{
    // The run reads its settings and the source header once, at its start; a source cut short after
    // that fails the pass's reads.
    const auto duringLevelOne = [](OpenedSource& run, std::function<void()> act) {
        run.panel.onPump = [&run, act, done = false]() mutable {
            if (done || run.panel.shownLevel != 1 || run.panel.shownCellsDone < 2) return;
            done = true;
            act();
        };
    };
    const FailingLevel rows[] = {
        {"CellSizeTypedWrongBeforeTheRun", [](Scene&, OpenedSource& run) { run.panel.cellSize = "100x"; }, 1,
         typeid(EConvertError)},
        {"CellSizeZeroBeforeTheRun", [](Scene&, OpenedSource& run) { run.panel.cellSize = "0"; }, 1,
         typeid(engine::ECellSizeError)},
        {"SourceDeletedAfterItWasOpened", [](Scene& s, OpenedSource&) { fs::remove(s.source); }, 1,
         typeid(engine::ESourceError)},
        {"SourceCutShortDuringLevelOne",
         [&](Scene& s, OpenedSource& run) { duringLevelOne(run, [&s] { fs::resize_file(s.source, 5000); }); }, 1,
         typeid(engine::ESourceReadError)},
    };
    for (const FailingLevel& row : rows) {
        SCOPED_TRACE(row.name);
        Scene s;
        {
            OpenedSource first(s.source, s.out.string());
            first.panel.levels = "3";
            first.start();
        }
        const auto earlier = contentsOf(s.out);
        ASSERT_EQ(earlier.size(), 3u);

        OpenedSource second(s.source, s.out.string());
        second.panel.levels = "3";
        second.panel.quality = "20";  // other bytes than the first run's
        row.harm(s, second);
        try {
            second.start();
            ADD_FAILURE() << "the run went through";
        } catch (const Exception& e) {
            EXPECT_EQ(std::type_index(typeid(e)), row.raised) << e.what();
        }
        EXPECT_FALSE(second.panel.completedShown);
        const auto now = contentsOf(s.out);
        ASSERT_EQ(now.size(), 3u) << "a level file was lost, or a temporary one left";
        for (int k = 1; k <= 3; ++k) {
            SCOPED_TRACE("level " + std::to_string(k));
            const std::string name = std::to_string(k) + ".tsr";
            if (k < row.failingLevel)
                EXPECT_NE(now.at(name), earlier.at(name)) << "the finished level replaced its earlier file";
            else
                EXPECT_EQ(now.at(name), earlier.at(name)) << "the earlier file stays as it was";
        }
    }
}

// ---- Putting the levels in place ---------------------------------------------------------------------

// The level files of a folder, by name.
std::map<std::string, Bytes> levelFilesOf(const fs::path& folder)
{
    std::map<std::string, Bytes> files;
    for (const auto& [name, bytes] : contentsOf(folder))
        if (!engine::isTemporaryLevelFileName(name)) files[name] = bytes;
    return files;
}

// Whether the folder's level files come from both runs at once.
bool mixesTwoRuns(const std::map<std::string, Bytes>& files, const std::map<std::string, Bytes>& earlier,
                  const std::map<std::string, Bytes>& fresh)
{
    bool fromEarlier = false;
    bool fromFresh = false;
    for (const auto& [name, bytes] : files) {
        if (earlier.count(name) && earlier.at(name) == bytes) {
            fromEarlier = true;
        } else if (fresh.count(name) && fresh.at(name) == bytes) {
            fromFresh = true;
        } else {
            ADD_FAILURE() << name << " is from neither run";
        }
    }
    return fromEarlier && fromFresh;
}

struct PublishingScene {
    Scene s;
    std::map<std::string, Bytes> earlier;  // the first run's levels, in the output folder
    std::map<std::string, Bytes> fresh;    // the second run's, as a run into an empty folder makes them
    PublishingScene()
    {
        const fs::path elsewhere = s.dir.path() / "elsewhere";
        fs::create_directory(elsewhere);
        for (const auto& [folder, quality] : {std::pair{s.out, "80"}, std::pair{elsewhere, "20"}}) {
            OpenedSource run(s.source, folder.string());
            run.panel.levels = "3";
            run.panel.quality = quality;
            run.start();
        }
        earlier = levelFilesOf(s.out);
        fresh = levelFilesOf(elsewhere);
    }
    // The second run into the output folder: the same levels, cell size and method, other bytes, so
    // only the bytes tell the two runs apart.
    void rerun()
    {
        OpenedSource run(s.source, s.out.string());
        run.panel.levels = "3";
        run.panel.quality = "20";
        run.start();
    }
};

struct PublishSeam {
    explicit PublishSeam(engine::PublishFault fault) { engine::setPublishFaultForTests(std::move(fault)); }
    ~PublishSeam() { engine::setPublishFaultForTests({}); }
    PublishSeam(const PublishSeam&) = delete;
    PublishSeam& operator=(const PublishSeam&) = delete;
};

// Fault guarded: levels were renamed into place one by one, each over its earlier file, so a kill, an
// EIO or a full disk at the 2nd to 5th rename or flush left the new run's first levels beside the
// earlier run's others, a folder --verify called complete. Every new file is now on disk before any
// earlier one goes, and every earlier one goes before the first new one takes its name.
TEST(PublishingLevels, KilledAtAnyStepLeavesOneRunOrLevelsMissing)
{
    PublishingScene p;
    std::vector<std::pair<engine::PublishStep, int>> steps;
    std::vector<std::map<std::string, Bytes>> seen;  // the folder as a kill before each step leaves it
    {
        const PublishSeam seam([&](engine::PublishStep step, int k) {
            steps.emplace_back(step, k);
            seen.push_back(levelFilesOf(p.s.out));
            return 0;
        });
        p.rerun();
    }
    using engine::PublishStep;
    ASSERT_EQ(steps.size(), 10u) << "three flushes, three removals, three renames and the folder's flush";
    EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const auto& st) { return st.first == PublishStep::FlushFile; }), 3);
    EXPECT_EQ(steps.back(), std::make_pair(PublishStep::FlushFolder, 3));
    seen.push_back(levelFilesOf(p.s.out));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("killed before step " + std::to_string(i));
        EXPECT_FALSE(mixesTwoRuns(seen[i], p.earlier, p.fresh));
    }
    EXPECT_EQ(seen.front(), p.earlier);
    EXPECT_EQ(seen.back(), p.fresh);
}

TEST(PublishingLevels, AFailedStepLeavesOneRunOrLevelsMissingAndNoTemporaryFile)
{
    for (int failing = 0; failing < 10; ++failing) {
        SCOPED_TRACE("step " + std::to_string(failing) + " fails");
        PublishingScene p;
        int step = 0;
        engine::PublishStep failedStep{};
        int failedLevel = 0;
        {
            const PublishSeam seam([&](engine::PublishStep st, int k) {
                if (step++ != failing) return 0;
                failedStep = st;
                failedLevel = k;
                return failing % 2 == 0 ? EIO : ENOSPC;
            });
            try {
                p.rerun();
                ADD_FAILURE() << "the run went through";
            } catch (const engine::ELevelFileError& e) {
                const std::string reason = failing % 2 == 0 ? "Input/output error" : "No space left on device";
                const std::string what = failedStep == engine::PublishStep::FlushFile || failedStep == engine::PublishStep::FlushFolder
                                             ? "cannot be flushed to disk"
                                             : "cannot be put in place";
                EXPECT_EQ(std::string(e.what()),
                          R"(The level file ")" + p.s.level(failedLevel) + R"(" )" + what + ": " + reason);
            }
        }
        const auto files = contentsOf(p.s.out);
        EXPECT_EQ(files.size(), levelFilesOf(p.s.out).size()) << "a temporary file was left";
        EXPECT_FALSE(mixesTwoRuns(files, p.earlier, p.fresh));
        if (failedStep == engine::PublishStep::FlushFile) {
            EXPECT_EQ(files, p.earlier) << "an earlier file was touched";
        }
    }
}

// A folder under one of the run's level names cannot be replaced: the run fails before any earlier
// file goes.
TEST(PublishingLevels, AFolderUnderALevelsNameFailsTheRunBeforeAnyEarlierFileGoes)
{
    PublishingScene p;
    fs::remove(p.s.level(2));
    fs::create_directory(p.s.level(2));
    try {
        p.rerun();
        ADD_FAILURE() << "the run went through";
    } catch (const engine::ELevelFileError& e) {
        EXPECT_EQ(std::string(e.what()), R"(The level file ")" + p.s.level(2) + R"(" cannot be put in place: Is a directory)");
    }
    EXPECT_EQ(readAllBytes(p.s.level(1)), p.earlier.at("1.tsr"));
    EXPECT_EQ(readAllBytes(p.s.level(3)), p.earlier.at("3.tsr"));
    EXPECT_TRUE(fs::is_directory(p.s.level(2)));
    EXPECT_EQ(filesIn(p.s.out), (std::vector<std::string>{"1.tsr", "2.tsr", "3.tsr"})) << "a temporary file was left";
}

// ---- Names planted in the output folder --------------------------------------------------------------

struct Planted {
    std::string name;
    std::function<void(Scene&, OpenedSource&)> plant;
    bool levelsWhole;  // whether every level ends as a whole regular file
};

// Fault guarded: the temporary file was removed and then opened by name with create and truncate,
// following symlinks: whoever could write into the folder could have the run overwrite any file.
TEST(PlantedNames, NeverLeadAWriteOutOfTheOutputFolder)
{
    const auto atFirstPump = [](OpenedSource& run, std::function<void()> act) {
        run.panel.onPump = [&run, act] {
            if (run.panel.pumps == 1) act();
        };
    };
    const Planted rows[] = {
        {"SymlinkAtTheLevelName", [](Scene& s, OpenedSource&) { fs::create_symlink(s.victim, s.level(1)); }, true},
        {"SymlinkAtTheNextLevelName", [](Scene& s, OpenedSource&) { fs::create_symlink(s.victim, s.level(2)); }, true},
        {"HardLinkAtTheLevelName", [](Scene& s, OpenedSource&) { fs::create_hard_link(s.victim, s.level(1)); }, true},
        {"SymlinkAtTheFormerTemporaryName",
         [](Scene& s, OpenedSource&) { fs::create_symlink(s.victim, s.out / "1.tsr.partial"); }, true},
        {"SymlinksAtLevelNamesDuringTheRun",
         [&](Scene& s, OpenedSource& run) {
             atFirstPump(run, [&s] {
                 fs::create_symlink(s.victim, s.level(1));
                 fs::create_symlink(s.victim, s.level(2));
             });
         },
         true},
        // The file under way swapped for a symlink: the run writes on through its own descriptor, and
        // what the rename then puts in place is the planter's own symlink.
        {"TemporarySwappedForASymlinkDuringTheRun",
         [&](Scene& s, OpenedSource& run) {
             atFirstPump(run, [&s] {
                 for (const std::string& name : filesIn(s.out)) {
                     if (!engine::isTemporaryLevelFileName(name)) continue;
                     fs::remove(s.out / name);
                     fs::create_symlink(s.victim, s.out / name);
                 }
             });
         },
         false},
    };
    for (const Planted& row : rows) {
        SCOPED_TRACE(row.name);
        Scene s;
        OpenedSource run(s.source, s.out.string());
        run.panel.levels = "2";
        row.plant(s, run);
        run.start();
        EXPECT_TRUE(run.panel.completedShown);
        EXPECT_TRUE(s.victimUntouched()) << "a file outside the folder was written";
        if (row.levelsWhole) {
            expectWholeLevels(s, 2);
            EXPECT_EQ(filesIn(s.out), (std::vector<std::string>{"1.tsr", "2.tsr"}));
        }
    }
}

// ---- Two runs into one folder -------------------------------------------------------------------------

// Fault guarded: two runs used the same temporary name and removed each other's, so the faster one
// could put the slower one's half-written file in place and report success.
TEST(TwoRuns, IntoOneFolderTheSecondIsRefusedAtOnceAndWritesNothing)
{
    Scene s;
    OpenedSource first(s.source, s.out.string());
    first.panel.levels = "3";
    int attempts = 0;
    first.panel.onPump = [&] {
        if (first.panel.pumps != 5 && first.panel.pumps != 85) return;  // in level 1, then in level 2
        ++attempts;
        const auto before = contentsOf(s.out);
        OpenedSource second(s.source, s.out.string());
        second.panel.levels = "3";
        try {
            second.start();
            ADD_FAILURE() << "the second run went ahead";
        } catch (const engine::EOutputFolderBusy& e) {
            EXPECT_EQ(std::string(e.what()), R"(The output folder ")" + s.out.string() +
                                                 R"(" is in use by another conversion: wait until it ends, or choose another folder)");
        }
        EXPECT_TRUE(second.panel.levelsShown.empty());
        EXPECT_FALSE(second.panel.completedShown);
        EXPECT_EQ(contentsOf(s.out), before) << "the refused run changed the folder";
    };
    first.start();
    EXPECT_EQ(attempts, 2);
    EXPECT_TRUE(first.panel.completedShown);
    expectWholeLevels(s, 3);

    // The lock goes with the run on every way out: after a run ended by an error, the next one writes.
    OpenedSource failing(s.source, s.out.string());
    failing.panel.levels = "3";
    failing.panel.onPump = [&] {
        if (failing.panel.pumps == 3) RaiseError<EStreamError>(message::StreamOutOfMemory);
    };
    EXPECT_THROW(failing.start(), EStreamError);
    OpenedSource next(s.source, s.out.string());
    next.panel.levels = "3";
    next.start();
    EXPECT_TRUE(next.panel.completedShown);
    expectWholeLevels(s, 3);
}

// ---- The source inside the output folder -------------------------------------------------------------

struct SourcePlace {
    std::string name;
    std::function<std::string(Scene&)> place;  // puts the source somewhere and returns the path to open
    std::string shownAs;                        // the name the message gives; "" when the run goes ahead
};

// Fault guarded: a source named like a level file of the output folder was deleted by the run.
TEST(SourceInTheOutputFolder, IsRefusedBeforeAnythingIsRemovedUnderANameTheRunWouldReplace)
{
    const auto copyTo = [](Scene& s, const std::string& name) {
        fs::copy_file(s.source, s.out / name);
        return (s.out / name).string();
    };
    const SourcePlace rows[] = {
        {"NamedAsLevelOne", [&](Scene& s) { return copyTo(s, "1.tsr"); }, "1.tsr"},
        {"NamedAsTheLastLevel", [&](Scene& s) { return copyTo(s, "3.tsr"); }, "3.tsr"},
        {"NamedAsTheFormerTemporaryName", [&](Scene& s) { return copyTo(s, "1.tsr.partial"); }, "1.tsr.partial"},
        {"NamedAsATemporaryName", [&](Scene& s) { return copyTo(s, "2.tsr.partial-Ab12Cd"); }, "2.tsr.partial-Ab12Cd"},
        {"HardLinkedAsLevelTwo",
         [](Scene& s) {
             fs::create_hard_link(s.source, s.out / "2.tsr");
             return s.source;
         },
         "2.tsr"},
        {"ReachedThroughAnotherSpellingOfTheFolder",
         [&](Scene& s) {
             copyTo(s, "1.tsr");
             return (s.out / ".." / "out" / "." / "1.tsr").string();
         },
         "1.tsr"},
        // Names the run neither writes nor removes.
        {"NamedAsALevelTheRunDoesNotWrite", [&](Scene& s) { return copyTo(s, "5.tsr"); }, ""},
        {"SymlinkedAsLevelOne",
         [](Scene& s) {
             fs::create_symlink(s.source, s.out / "1.tsr");
             return s.source;
         },
         ""},
    };
    for (const SourcePlace& row : rows) {
        SCOPED_TRACE(row.name);
        Scene s;
        const std::string source = row.place(s);
        const Bytes sourceBytes = readAllBytes(source);
        OpenedSource run(source, s.out.string());
        run.panel.levels = "3";
        const auto before = contentsOf(s.out);
        if (row.shownAs.empty()) {
            run.start();
            EXPECT_TRUE(run.panel.completedShown);
        } else {
            try {
                run.start();
                ADD_FAILURE() << "the run went ahead";
            } catch (const engine::ESourceError& e) {
                EXPECT_EQ(std::string(e.what()), R"(The source file ")" + source + R"(" lies in the output folder as )" + row.shownAs +
                                                     ", which this run would replace or remove: move it, or choose another output folder");
            }
            EXPECT_EQ(contentsOf(s.out), before) << "the refused run changed the folder";
        }
        EXPECT_EQ(readAllBytes(source), sourceBytes) << "the source was changed or removed";
        EXPECT_EQ(readAllBytes(s.source), sourceBytes);
    }
}

// ---- Leftovers of killed runs ----------------------------------------------------------------------------

TEST(LeftoverTemporaries, AreRemovedAndNothingElse)
{
    Scene s;
    for (const std::string name : {"1.tsr.partial-AbC123", "2.tsr.partial", "12.tsr.partial-zzzzzz", "7.tsr.partial-xyz",
                                   "1.tsr.partialZ", "01.tsr.partial-abcdef", "notes.txt", "9.tsr"})
        writeFile((s.out / name).string(), Bytes(3, 1));
    fs::create_symlink(s.victim, s.out / "3.tsr.partial-Zz9Zz9");
    OpenedSource run(s.source, s.out.string());
    run.panel.levels = "1";
    run.start();
    EXPECT_EQ(filesIn(s.out), (std::vector<std::string>{"01.tsr.partial-abcdef", "1.tsr", "1.tsr.partialZ", "7.tsr.partial-xyz",
                                                        "9.tsr", "notes.txt"}));
    EXPECT_TRUE(s.victimUntouched()) << "a symlink is removed, never its target";
}

// ---- Levels that no level file can hold ----------------------------------------------------------------

// A source of the given size whose pixels are a hole in the file: the header is all a run reads
// before it refuses.
std::string writeSparseSource(const TempDir& dir, int width, int height, int bits)
{
    const std::string path = dir.file("huge.bmp");
    const auto palette = distinctPalette();
    const Bytes header = makeBmpHeader(width, height, bits, bits == 8 ? std::span<const platform::Colour>(palette)
                                                                      : std::span<const platform::Colour>());
    writeFile(path, header);
    fs::resize_file(path, header.size() + static_cast<std::uintmax_t>(bmpRowStride(width, bits) * height));
    return path;
}

// The bytes of a greyscale JPEG cell that are not its coded data, counted by libjpeg's own decoder:
// every marker segment before the scan's data, and the end marker.
std::int64_t leastJpegCellBytes()
{
    platform::MemoryStream out;
    jpeg::EncodeJpegTile(platform::Raster(8, 8), 50, true, out);
    jpeg_decompress_struct d{};
    jpeg_error_mgr errors{};
    d.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, out.data(), static_cast<unsigned long>(out.size()));
    jpeg_read_header(&d, TRUE);
    // The source's bytes left once the header is read are the coded data and the end marker.
    const std::int64_t header = static_cast<std::int64_t>(out.size() - d.src->bytes_in_buffer);
    jpeg_destroy_decompress(&d);
    return header + 2;
}

struct Oversize {
    std::string name;
    int width, height, bits;
    std::string method, levels, cellSize;
    std::string message;  // SOURCE and OUT stand for the paths; "" when the run goes through
};

// Fault guarded: the 16-bit cell size of the last level wrapped (70000 was stored as 4464, and the
// grid then disagreed with the table), and a JPEG cell too large was found only at its level.
TEST(LevelLimits, AreCheckedForEveryLevelBeforeAnyFileIsWritten)
{
    const std::string fileLimit = "a level file holds at most 65535 pixels on a side";
    const std::string jpegLimit = "a JPEG cell has at most 65500 pixels on a side";
    const std::string head = R"(The source file "SOURCE" cannot be converted: its last level, )";
    const Oversize rows[] = {
        // The source allows three levels; none is narrow enough.
        {"EightBitWideJpeg", 300000, 600, 8, "jpeg", "3", "110",
         head + "level 3, would be one cell of 75000 x 150 pixels, and " + fileLimit + "; this source is too wide for a level file"},
        {"EightBitWidePng", 300000, 600, 8, "png", "3", "110",
         head + "level 3, would be one cell of 75000 x 150 pixels, and " + fileLimit + "; this source is too wide for a level file"},
        {"EightBitWideOneLevel", 300000, 600, 8, "png", "1", "110",
         head + "level 1, would be one cell of 300000 x 600 pixels, and " + fileLimit + "; this source is too wide for a level file"},
        {"SeventyThousandWide", 70000, 200, 24, "png", "1", "110",
         head + "level 1, would be one cell of 70000 x 200 pixels, and " + fileLimit + "; this source is too wide for a level file"},
        {"MillionWide", 1000000, 300, 8, "jpeg", "2", "110",
         head + "level 2, would be one cell of 500000 x 150 pixels, and " + fileLimit + "; this source is too wide for a level file"},
        {"SeventyThousandTall", 200, 70000, 8, "png", "1", "110",
         head + "level 1, would be one cell of 200 x 70000 pixels, and " + fileLimit + "; this source is too tall for a level file"},
        // Only JPEG's limit is passed.
        {"JustPastJpeg", 65520, 200, 8, "jpeg", "1", "110",
         head + "level 1, would be one cell of 65520 x 200 pixels, and " + jpegLimit + "; choose the png method"},
        {"JustPastJpegWithLevelsToSpare", 65520, 600, 8, "jpeg", "1", "110",
         head + "level 1, would be one cell of 65520 x 600 pixels, and " + jpegLimit + "; choose the png method or at least 2 levels"},
        // More levels would do, as many as the source allows and no more.
        {"MoreLevelsOrPng", 131040, 600, 8, "jpeg", "1", "110",
         head + "level 1, would be one cell of 131040 x 600 pixels, and " + fileLimit +
             "; choose at least 3 levels, or the png method with at least 2 levels"},
        {"MoreLevels", 131040, 600, 8, "png", "1", "110",
         head + "level 1, would be one cell of 131040 x 600 pixels, and " + fileLimit + "; choose at least 2 levels"},
        // A table longer than the 32-bit offsets reach.
        {"TableTooLong", 24000, 24000, 8, "jpeg", "2", "1",
         R"(The level file "OUT/1.tsr" cannot hold the table of its 576000000 cells: the offsets of a level file are 32-bit; choose a larger cell size)"},
        // Cells so many that the fewest bytes a cell takes (a JPEG cell's markers and tables, a PNG
        // cell's chunks) would pass the limit, though the table fits.
        {"JpegCellsNeverFit", 24000, 24000, 8, "jpeg", "2", "3",
         R"(The level file "OUT/1.tsr" cannot hold its 64000000 cells: each takes at least LEAST bytes, and together they would pass 2147483647 bytes, where the offsets of a level file end; choose a larger cell size)"},
        {"PngCellsNeverFit", 24000, 24000, 8, "png", "2", "4",
         R"(The level file "OUT/1.tsr" cannot hold its 36000000 cells: each takes at least 64 bytes, and together they would pass 2147483647 bytes, where the offsets of a level file end; choose a larger cell size)"},
        // Tall, yet within both limits: the whole image in one JPEG cell.
        {"TallWithinTheLimits", 500, 40000, 8, "jpeg", "1", "110", ""},
    };
    for (const Oversize& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string source = writeSparseSource(dir, row.width, row.height, row.bits);
        const fs::path out = dir.path() / "out";
        fs::create_directory(out);
        OpenedSource run(source, out.string(), row.cellSize, 0);
        run.panel.methodItem = row.method;
        run.panel.levels = row.levels;
        if (row.message.empty()) {
            run.start();
            EXPECT_TRUE(run.panel.completedShown);
            std::string problem;
            const auto level = readTsr((out / "1.tsr").string(), problem);
            ASSERT_TRUE(level) << problem;
            EXPECT_EQ(level->cellSize, row.height);
            continue;
        }
        std::string expected = row.message;
        if (const auto at = expected.find("SOURCE"); at != std::string::npos) expected.replace(at, 6, source);
        if (const auto at = expected.find("OUT"); at != std::string::npos) expected.replace(at, 3, out.string());
        if (const auto at = expected.find("LEAST"); at != std::string::npos) expected.replace(at, 5, std::to_string(leastJpegCellBytes()));
        try {
            run.start();
            ADD_FAILURE() << "the run went ahead";
        } catch (const engine::ECellTooLarge& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        } catch (const engine::ELevelTooLarge& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
        EXPECT_FALSE(run.panel.completedShown);
        EXPECT_EQ(run.panel.pumps, 0) << "no cell was encoded";
        EXPECT_TRUE(filesIn(out).empty()) << "a file was made";
    }
}

}  // namespace
}  // namespace tessaro::testsupport
