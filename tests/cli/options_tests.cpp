// The converter's command line read on its own: every option in both of its spellings lands in its own
// field, and each kind of value it refuses is named in the one line the user sees.
#include <gtest/gtest.h>

#include <functional>

#include "cli/options.hpp"

namespace tessaro::cli {
namespace {

// Feeds word lists straight to parseOptions, with no process started, and checks either the
// Options it returns or the text of the UsageError it throws. Two tests walk tables of rows:
// withPaths completes a row's words into a conversion command line, and refusal turns the outcome
// into a string to compare. The last test covers the words that are answered even when the rest of
// the line is wrong.
const std::vector<std::string> paths{"in.bmp", "out"};

// The paths go last, so an option written without its value takes the first of them: {"--threads"}
// becomes --threads in.bmp out, and the refusal quotes 'in.bmp'.
std::vector<std::string> withPaths(std::vector<std::string> words)
{
    words.insert(words.end(), paths.begin(), paths.end());
    return words;
}

// Only UsageError is caught; another exception fails the calling test. "(accepted)" equals no
// expected message, so a line wrongly let through shows up as a mismatch.
std::string refusal(const std::vector<std::string>& args)
{
    try {
        parseOptions(args);
    } catch (const UsageError& e) {
        return e.what();
    }
    return "(accepted)";
}

// Fault guarded: an option read into another option's field, or read only when written one way.
TEST(Options, EachOptionInBothSpellingsLandsInItsField)
{
    struct Row {
        std::vector<std::string> words;  // an option and its value, if it takes one
        std::function<bool(const Options&)> holds;
    };
    // 5000000000 is above 4294967295, so a pixel limit narrowed to 32 bits would fail its row. The
    // three background values differ, which exposes swapped channels.
    const Row rows[] = {
        {{"--cell-size", "77"}, [](const Options& o) { return o.cellSize == 77; }},
        {{"--levels", "+3"}, [](const Options& o) { return o.levels == 3; }},
        {{"--method", "png"}, [](const Options& o) { return o.method == "png"; }},
        {{"--quality", "75%"}, [](const Options& o) { return o.quality == "75%"; }},
        {{"--threads", "1023"}, [](const Options& o) { return o.threads == 1023; }},
        {{"--resample", "average"}, [](const Options& o) { return o.averaged; }},
        {{"--page", "4"}, [](const Options& o) { return o.page == 4; }},
        {{"--background", "0,128,255"}, [](const Options& o) { return o.background == std::array<std::uint8_t, 3>{0, 128, 255}; }},
        {{"--orientation", "keep"}, [](const Options& o) { return o.keepOrientation; }},
        {{"--max-pixels", "5000000000"}, [](const Options& o) { return o.maxPixels == 5'000'000'000; }},
        {{"--grey"}, [](const Options& o) { return o.grey; }},
        {{"--gray"}, [](const Options& o) { return o.grey; }},
        {{"-q"}, [](const Options& o) { return o.quiet; }},
        {{"--accept-damaged"}, [](const Options& o) { return o.acceptDamaged; }},
        {{"--web"}, [](const Options& o) { return o.web; }},
        {{"--force"}, [](const Options& o) { return o.force; }},
    };
    const Options plain = parseOptions(paths);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.words[0]);
        EXPECT_FALSE(row.holds(plain)) << "the default must differ for the row to mean anything";
        std::vector<std::vector<std::string>> spellings{withPaths(row.words)};
        // {"--page", "4"} is also tried as --page=4. One-word rows are skipped, since a flag takes
        // no value.
        if (row.words.size() == 2) spellings.push_back(withPaths({row.words[0] + "=" + row.words[1]}));
        for (const auto& args : spellings) {
            const Options o = parseOptions(args);
            EXPECT_TRUE(row.holds(o)) << args[0];
            // The paths show that the option consumed exactly its own words: a value left unread,
            // or one word too many taken, would disturb them.
            EXPECT_EQ(o.source, "in.bmp");
            EXPECT_EQ(o.outputFolder, "out");
        }
    }
    // These modes take a single path, so withPaths is not used: --verify fills folder, --info
    // fills source. --json is accepted ahead of --verify, so its need for a mode cannot be judged
    // when it is met.
    EXPECT_EQ(parseOptions({"--verify=pyr"}).folder, "pyr");
    EXPECT_EQ(parseOptions({"--json", "--verify", "pyr"}).folder, "pyr");
    EXPECT_EQ(parseOptions({"--info", "--json", "in.bmp"}).source, "in.bmp");
}

TEST(Options, RefusalsNameTheOptionAsWrittenAndWhatItTakes)
{
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    // An empty value after = is still a value and is quoted as '', while --method as the very last
    // word has none. After -- the word --help is a path, which leaves only the output folder
    // missing.
    const Row rows[] = {
        {withPaths({"--levels=33"}), "--levels must be a whole number from 1 to 32, not '33'"},
        {withPaths({"--cell-size", " 60"}), "--cell-size must be a whole number from 50 to 250, not ' 60'"},
        {withPaths({"--page", "0"}), "--page must be a whole number from 1 on, not '0'"},
        {withPaths({"--resample", "mean"}), "--resample must be point or average, not 'mean'"},
        {withPaths({"--orientation="}), "--orientation must be apply or keep, not ''"},
        {withPaths({"--background", "1,2,3,"}), "--background must be R,G,B, three whole numbers from 0 to 255, not '1,2,3,'"},
        {withPaths({"--max-pixels", "0"}), "--max-pixels must be a whole number from 1 on, not '0'"},
        {withPaths({"--quality", "+60"}), "--quality must be a whole number from 1 to 100, or such a number followed by %, not '+60'"},
        {withPaths({"--gray=yes"}), "--gray takes no value"},
        {withPaths({"--threads"}), "--threads must be a whole number from 1 to 1024, not 'in.bmp'"},
        {{"in.bmp", "out", "--method"}, "--method needs a value"},
        {withPaths({"--help=1"}), "unknown option '--help'"},
        {withPaths({"-x"}), "unknown option '-x'"},
        {{"--", "--help"}, "OUTPUT_FOLDER is missing"},
        {withPaths({"--json"}), "--json goes with --info or --verify"},
    };
    for (const Row& row : rows) EXPECT_EQ(refusal(row.args), row.message) << row.args[0];
}

// --help and --version answer whatever else the line holds, even a word read as another option's value.
TEST(Options, HelpAndVersionAnswerWhateverElseTheLineHolds)
{
    // Both the out-of-range 0 and the unknown --colour come before -h, yet neither may throw.
    EXPECT_TRUE(parseOptions({"--levels", "0", "--colour", "-h"}).help);
    EXPECT_TRUE(parseOptions({"--method", "--version"}).version);
    EXPECT_TRUE(parseOptions({"--help", "--", "--version"}).help);
    // Behind -- the word --version is no longer an option, so its flag stays false.
    EXPECT_FALSE(parseOptions({"--help", "--", "--version"}).version);
}

}  // namespace
}  // namespace tessaro::cli
