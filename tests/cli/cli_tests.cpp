// tessaro-convert as a user runs it: options, messages, exit statuses, and level files byte for byte
// those of the window's start command with the same settings.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <system_error>
#include <utility>

#include <zlib.h>

#include "cli/console_panel.hpp"
#include "tests/cli/converter_process.hpp"
#include "tests/engine/conversion_fixture.hpp"
#include "tests/support/tsr_file.hpp"
#include "tests/support/sanitizer.hpp"


namespace tessaro::testsupport {
namespace {

using cli::ProgressFigures;
using cli::progressLine;
using cli::timeLeftText;

// A conversion started with its stdout on a pipe (stderr to /dev/null), held until its run has begun:
// the facts are printed once the stop handler is in place and just before the run begins.
class RunningConversion {
public:
    explicit RunningConversion(std::vector<std::string> args)
    {
        args.insert(args.begin(), TESSARO_CONVERT);
        auto argv = argvOf(args);
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(pipeFds[1], 1);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            const int devNull = ::open("/dev/null", O_WRONLY);
            ::dup2(devNull, 2);
            ::execv(TESSARO_CONVERT, argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        out_ = pipeFds[0];
        char c = 0;
        while (seen_.find("output: ") == std::string::npos && ::read(out_, &c, 1) == 1) seen_ += c;
    }
    ~RunningConversion()
    {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            end();
        }
    }
    RunningConversion(const RunningConversion&) = delete;
    RunningConversion& operator=(const RunningConversion&) = delete;

    bool started() const { return pid_ > 0 && out_ >= 0; }
    void signal(int number) const { ::kill(pid_, number); }
    // Waits for the end; the exit status, or 128 + the signal.
    int end()
    {
        char c = 0;
        while (::read(out_, &c, 1) == 1) seen_ += c;
        ::close(out_);
        int wait = 0;
        ::waitpid(pid_, &wait, 0);
        ended_ = true;
        return statusOf(wait);
    }
    // What it printed on stdout.
    const std::string& seen() const { return seen_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool ended_ = false;
    std::string seen_;
};

// The folder holds 1.tsr .. k.tsr and nothing else, each a whole level file.
void expectWholeLevelFiles(const std::string& out, const std::string& why)
{
    const auto names = filesIn(out);
    ASSERT_FALSE(names.empty());
    for (std::size_t k = 1; k <= names.size(); ++k) {
        SCOPED_TRACE("level " + std::to_string(k));
        EXPECT_EQ(names[k - 1], std::to_string(k) + ".tsr") << why;
        std::string problem;
        EXPECT_TRUE(readTsr(out + "/" + std::to_string(k) + ".tsr", problem)) << problem;
    }
}

// A run of the converter with its standard streams and limits set up as a caller may leave them.
struct Launch {
    std::vector<std::string> args;
    enum class Stream { File, Closed, BrokenPipe } out = Stream::File, err = Stream::File;
    std::vector<std::pair<int, rlim_t>> limits;  // setrlimit resource and soft limit
};

Result launch(const Launch& how)
{
    TempDir capture;
    const std::string outPath = capture.file("stdout"), errPath = capture.file("stderr");
    std::vector<std::string> args = how.args;
    args.insert(args.begin(), TESSARO_CONVERT);
    auto argv = argvOf(args);
    int pipes[2][2];
    for (auto& p : pipes) {
        if (::pipe(p) != 0) return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe after fork, then exec.
        const auto setUp = [&](int fd, Launch::Stream stream, const std::string& path, int pipe[2]) {
            if (stream == Launch::Stream::Closed) ::close(fd);
            if (stream == Launch::Stream::BrokenPipe) ::dup2(pipe[1], fd);
            if (stream == Launch::Stream::File) {
                const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ::dup2(file, fd);
                ::close(file);
            }
        };
        setUp(1, how.out, outPath, pipes[0]);
        setUp(2, how.err, errPath, pipes[1]);
        for (auto& p : pipes) {
            ::close(p[0]);
            ::close(p[1]);
        }
        // The dispositions a shell gives a program, whatever this test runner has.
        for (const int signal : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
        for (const auto& [resource, limit] : how.limits) {
            rlimit l{};
            ::getrlimit(resource, &l);
            l.rlim_cur = limit;
            ::setrlimit(resource, &l);
        }
        ::execv(TESSARO_CONVERT, argv.data());
        ::_exit(127);
    }
    // The readers of the pipes leave at once, before the converter writes anything.
    for (auto& p : pipes) {
        ::close(p[0]);
        ::close(p[1]);
    }
    Result r;
    int wait = 0;
    if (pid > 0 && ::waitpid(pid, &wait, 0) == pid) r.status = statusOf(wait);
    if (how.out == Launch::Stream::File) r.out = readText(outPath);
    if (how.err == Launch::Stream::File) r.err = readText(errPath);
    return r;
}

// The level files of a folder, by name.
std::vector<std::vector<std::uint8_t>> levelFiles(const std::string& folder)
{
    std::vector<std::vector<std::uint8_t>> files;
    for (const std::string& name : filesIn(folder)) files.push_back(readAllBytes(folder + "/" + name));
    return files;
}

using tessaro::testsupport::underAddressSanitizer;

int lineCount(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// The converter started on a terminal (stdout and stderr on it) with the given TERM; its pid and the
// terminal's master side, which reads what it printed.
std::pair<pid_t, int> startOnTerminal(std::vector<std::string> args, const char* term)
{
    args.insert(args.begin(), TESSARO_CONVERT);
    auto argv = argvOf(args);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::setenv("TERM", term, 1);
        ::execv(TESSARO_CONVERT, argv.data());
        ::_exit(127);
    }
    return {pid, master};
}

// Runs the converter on a terminal to its end: its status and what it printed there.
std::pair<int, std::string> runOnTerminal(std::vector<std::string> args, const char* term)
{
    const auto [pid, master] = startOnTerminal(std::move(args), term);
    if (pid < 0) return {-1, ""};
    std::string seen;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(master, buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<std::size_t>(n));
    int wait = 0;
    ::waitpid(pid, &wait, 0);
    ::close(master);
    return {statusOf(wait), seen};
}

// Each level file of the window's start command with the given settings.
std::vector<std::vector<std::uint8_t>> windowRun(const std::string& source, const std::string& folder, const std::string& method,
                                                 const std::string& cellSize, const std::string& levels,
                                                 const std::string& quality, bool grey)
{
    OpenedSource run(source, folder, cellSize);
    run.panel.methodItem = method;
    if (!levels.empty()) run.panel.levels = levels;
    run.panel.quality = quality;
    run.panel.greyscale = grey;
    run.start();
    std::vector<std::vector<std::uint8_t>> files;
    for (int k = 1; k <= run.state.LevelsToWrite; ++k) files.push_back(readAllBytes(folder + "/" + std::to_string(k) + ".tsr"));
    return files;
}

TEST(CommandLine, HelpPrintsTheUsageOnStdout)
{
    const Result r = runConvert({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.empty());
    for (const char* part : {"Usage: tessaro-convert", "--info [--json] SOURCE", "--cell-size", "--levels", "--method", "--quality",
                             "--grey", "--threads", "--quiet", "130", "bad options", "cannot be read", "cannot be written",
                             "1 to 32", "1 to 1024", "SIGTERM", "143", "SIGHUP", "129"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
    EXPECT_NE(r.out.find(R"(a whole number from 1 (smallest files) to 100 (best look), also
                    written as the window's field shows it, "75%")"), std::string::npos);
}

// Fault guarded: --quality took any text as the window's field reads it, so "abc" wrote cells of quality
// 1 and "300" of quality 44, with exit 0. A quality is a whole number from 1 to 100, or that number
// with the field's "%"; anything else is a bad option, said in one line with what is accepted.
TEST(CommandLine, QualityIsAWholeNumberFromOneToAHundredOrThatWithAPercentSign)
{
    TempDir dir;
    const std::string source = writeScene(dir, 300, 320, 24);
    struct Row {
        std::string text;
        int status;
        std::string sameAs;  // for an accepted text, the quality whose cells it gives
    };
    const Row rows[] = {
        {"1", 0, ""},     {"50", 0, ""},    {"100", 0, ""},    {"75%", 0, "75"}, {"075", 0, "75"},
        {"0", 2, ""},     {"101", 2, ""},   {"300", 2, ""},    {"-1", 2, ""},    {"abc", 2, ""},
        {"", 2, ""},      {"+60", 2, ""},   {" 60", 2, ""},    {"60x", 2, ""},   {"7.5", 2, ""},
        {"75%%", 2, ""},  {"%", 2, ""},     {"256", 2, ""},
    };
    const auto cells = [&](const std::string& quality, Result& r) {
        const std::string out = dir.file("q" + std::to_string(std::hash<std::string>{}(quality)));
        r = runConvert({"--quiet", "--quality", quality, source, out});
        return std::filesystem::exists(out) ? levelFiles(out) : std::vector<std::vector<std::uint8_t>>{};
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("--quality '" + row.text + "'");
        Result r;
        const auto written = cells(row.text, r);
        EXPECT_EQ(r.status, row.status) << r.err;
        if (row.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_FALSE(written.empty());
        } else {
            EXPECT_EQ(r.err, "tessaro-convert: --quality must be a whole number from 1 to 100, or such a number followed by %, not '" +
                                 row.text + "' (see --help)\n");
            EXPECT_TRUE(written.empty());
        }
        if (!row.sameAs.empty()) {
            Result same;
            EXPECT_TRUE(written == cells(row.sameAs, same)) << "reads as " << row.sameAs;
        }
    }
    Result one, two;
    EXPECT_FALSE(cells("1", one) == cells("2", two)) << "the quality must change the cells for the rows above to mean anything";
}

TEST(CommandLine, VersionPrintsTheProgramAndItsVersion)
{
    const Result r = runConvert({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "tessaro-convert 0.4.0\n");
}

struct BadOptionRow {
    std::string name;
    std::vector<std::string> args;  // "SRC" and "OUT" stand for a good source and an output folder
    std::string mentioned;          // a part of the message
    friend void PrintTo(const BadOptionRow& row, std::ostream* os) { *os << row.name; }
};
class BadOptions : public testing::TestWithParam<BadOptionRow> {};

TEST_P(BadOptions, AreRefusedWithOneLineAndStatusTwo)
{
    TempDir dir;
    const std::string source = writeScene(dir, 300, 320, 24);
    const std::string out = dir.file("out");
    std::vector<std::string> args;
    for (const auto& a : GetParam().args) args.push_back(a == "SRC" ? source : a == "OUT" ? out : a);
    const Result r = runConvert(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(lineCount(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("tessaro-convert: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(GetParam().mentioned), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
}

INSTANTIATE_TEST_SUITE_P(
    Options, BadOptions,
    testing::Values(BadOptionRow{"CellSizeBelowFifty", {"--cell-size", "49", "SRC", "OUT"}, "49"},
                    BadOptionRow{"CellSizeAboveTwoHundredFifty", {"--cell-size=251", "SRC", "OUT"}, "251"},
                    BadOptionRow{"CellSizeNotAWholeNumber", {"--cell-size", "100x", "SRC", "OUT"}, "100x"},
                    BadOptionRow{"LevelsZero", {"--levels", "0", "SRC", "OUT"}, "--levels"},
                    BadOptionRow{"LevelsNegative", {"--levels=-1", "SRC", "OUT"}, "-1"},
                    BadOptionRow{"LevelsAboveTheirLimit", {"--levels", "33", "SRC", "OUT"}, "from 1 to 32, not '33'"},
                    BadOptionRow{"ThreadsAboveTheirLimit", {"--threads=1025", "SRC", "OUT"}, "from 1 to 1024, not '1025'"},
                    BadOptionRow{"UnknownMethod", {"--method", "gif", "SRC", "OUT"}, "gif"},
                    BadOptionRow{"UnknownOption", {"--colour", "SRC", "OUT"}, "--colour"},
                    BadOptionRow{"ThreadsZero", {"--threads", "0", "SRC", "OUT"}, "--threads"},
                    BadOptionRow{"FlagGivenAValue", {"--grey=yes", "SRC", "OUT"}, "--grey"},
                    BadOptionRow{"ValueMissingAtTheEnd", {"SRC", "OUT", "--quality"}, "--quality"},
                    BadOptionRow{"OutputFolderMissing", {"SRC"}, "OUTPUT_FOLDER"},
                    BadOptionRow{"NoArguments", {}, "SOURCE"},
                    BadOptionRow{"ThreePaths", {"SRC", "OUT", "extra"}, "extra"},
                    BadOptionRow{"InfoWithAnOutputFolder", {"--info", "SRC", "OUT"}, "--info"}),
    [](const auto& row) { return row.param.name; });

TEST(CommandLine, UnreadableSourceIsStatusThreeNamingTheFile)
{
    TempDir dir;
    const std::string text = dir.file("notes.txt");
    ASSERT_TRUE(writeFile(text, Bytes{'h', 'e', 'l', 'l', 'o'}));
    const std::string missing = dir.file("missing.bmp");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {missing, dir.file("out")}, {text, dir.file("out")}, {"--info", missing}, {"--info", text}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const Result r = runConvert(args);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(lineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(args[0] == "--info" ? args[1] : args[0]), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
    }
}

// A folder that cannot be made or entered, for whatever reason the file system gives, is a failed write
// named in one line with that reason, never the file system library's own text.
TEST(CommandLine, UnwritableOutputFolderIsStatusFourNamingIt)
{
    TempDir dir;
    const std::string source = writeScene(dir, 300, 320, 24);
    ASSERT_TRUE(writeFile(dir.file("plain"), Bytes(4, 0)));
    std::filesystem::create_symlink("loop", dir.path() / "loop");
    const std::string longName(256, 'n');
    struct Row {
        std::string folder;
        std::string reason;
    };
    const Row rows[] = {
        {dir.file("plain"), std::strerror(ENOTDIR)},
        {dir.file("plain/sub"), std::strerror(ENOTDIR)},
        {dir.file("loop"), std::strerror(ELOOP)},
        {dir.file("loop/sub"), std::strerror(ELOOP)},
        {dir.file(longName), std::strerror(ENAMETOOLONG)},
        {dir.file(longName + "/sub"), std::strerror(ENAMETOOLONG)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.folder);
        const Result r = runConvert({"--quiet", source, row.folder});
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err, "tessaro-convert: the output folder \"" + row.folder + "\" cannot be created: " + row.reason + "\n");
    }
}

TEST(CommandLine, InfoPrintsTheSourceFacts)
{
    TempDir dir;
    const std::string source = writeScene(dir, 1000, 800, 8);
    const Result r = runConvert({"--info", source});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "width: 1000\nheight: 800\nbits per pixel: 8\ndata size: " + std::to_string(14 + 40 + 1024 + 1000 * 800) +
                         "\nmax levels: 3\n");
    EXPECT_TRUE(r.err.empty()) << r.err;
}

struct SettingsRow {
    std::string name;
    int bits;
    std::vector<std::string> args;
    // The same settings in the window.
    std::string method;
    std::string cellSize;
    std::string levels;  // "" leaves the field as opening the source set it
    std::string quality;
    bool grey;
    friend void PrintTo(const SettingsRow& row, std::ostream* os) { *os << row.name; }
};
class SameFilesAsTheWindow : public testing::TestWithParam<SettingsRow> {};

TEST_P(SameFilesAsTheWindow, ForTheSameSettings)
{
    const SettingsRow& p = GetParam();
    TempDir dir;
    const std::string source = writeScene(dir, 600, 700, p.bits);
    std::vector<std::string> args = p.args;
    args.push_back(source);
    args.push_back(dir.file("cli/nested"));
    const Result r = runConvert(args);
    ASSERT_EQ(r.status, 0) << r.err;
    if (std::find(args.begin(), args.end(), "--quiet") == args.end()) {
        EXPECT_NE(r.out.find("width: 600\nheight: 700\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("wrote "), std::string::npos) << r.out;
    }

    std::filesystem::create_directory(dir.path() / "window");
    const auto expected = windowRun(source, dir.file("window"), p.method, p.cellSize, p.levels, p.quality, p.grey);
    ASSERT_FALSE(expected.empty());
    std::vector<std::string> names;
    for (std::size_t k = 1; k <= expected.size(); ++k) names.push_back(std::to_string(k) + ".tsr");
    EXPECT_EQ(filesIn(dir.path() / "cli" / "nested"), names);
    for (std::size_t k = 1; k <= expected.size(); ++k) {
        SCOPED_TRACE("level " + std::to_string(k));
        EXPECT_TRUE(readAllBytes(dir.file("cli/nested/" + std::to_string(k) + ".tsr")) == expected[k - 1]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SameFilesAsTheWindow,
    testing::Values(SettingsRow{"Defaults", 24, {}, "jpeg", "110", "", "50", false},
                    SettingsRow{"PngAtCellSize64", 24, {"--method", "png", "--cell-size", "64"}, "png", "64", "", "50", false},
                    SettingsRow{"GreyAtQuality85", 24, {"--quality=85", "--grey"}, "jpeg", "110", "", "85", true},
                    SettingsRow{"QualityAsTheFieldShowsIt", 8, {"--quality", "30%"}, "jpeg", "110", "", "30%", false},
                    SettingsRow{"OneLevel", 24, {"--levels", "1"}, "jpeg", "110", "1", "50", false},
                    SettingsRow{"LevelsAboveTheMaximum", 8, {"--levels=9", "--method=png", "--threads=3"}, "png", "110", "9", "50", false},
                    SettingsRow{"SmallestCellsQuietly", 8, {"--cell-size=50", "--quiet", "--threads", "1"}, "jpeg", "50", "", "50", false}),
    [](const auto& row) { return row.param.name; });

TEST(CommandLine, ProgressGoesToStderrInLinesUnlessQuiet)
{
    TempDir dir;
    const std::string source = writeScene(dir, 600, 700, 24);
    const Result plain = runConvert({source, dir.file("a")});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err.find('\r'), std::string::npos) << "a bar is for terminals only";
    EXPECT_EQ(plain.err.find('\033'), std::string::npos) << "a bar is for terminals only";
    // One form, that of the whole run (every level is written at once): no line of a level's own.
    ASSERT_FALSE(plain.err.empty());
    std::istringstream lines(plain.err);
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("3 levels: ", 0), 0u) << line;
    // The last line tells the whole run done.
    EXPECT_NE(plain.err.find("3 levels: 55 of 55 cells, 100.0% of the run"), std::string::npos) << plain.err;

}

// --quiet prints nothing at all when the conversion succeeds: no facts, no progress, no summary, no
// warning, into a file or on a terminal alike.
TEST(CommandLine, QuietPrintsNothingOnSuccess)
{
    TempDir dir;
    const std::string source = writeScene(dir, 600, 700, 24);
    for (const auto& options : std::vector<std::vector<std::string>>{{"--quiet"}, {"-q", "--grey", "--method", "png"}}) {
        SCOPED_TRACE(options.back());
        const std::string out = dir.file("out" + std::to_string(options.size()));
        std::vector<std::string> args = options;
        args.push_back(source);
        args.push_back(out);
        const Result r = runConvert(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(filesIn(out).size(), 3u);
    }

    const auto [status, seen] = runOnTerminal({"--quiet", "--method", "png", source, dir.file("terminal")}, "xterm");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen, "");
}

// Fault guarded: a terminal of TERM=dumb got the bar's escape sequences. It gets the plain lines of a
// log instead, and the summary.
TEST(CommandLine, ADumbTerminalGetsPlainLinesWithoutEscapeSequences)
{
    TempDir dir;
    const std::string source = writeScene(dir, 600, 700, 24);
    const auto [status, seen] = runOnTerminal({"--method", "png", source, dir.file("out")}, "dumb");
    EXPECT_EQ(status, 0) << seen;
    EXPECT_EQ(seen.find('\033'), std::string::npos) << seen;
    EXPECT_NE(seen.find("3 levels: 55 of 55 cells, 100.0% of the run"), std::string::npos) << seen;
    EXPECT_NE(seen.find("wrote 3 level files"), std::string::npos) << seen;
}

// --grey means nothing to PNG cells: the converter says so and writes what it writes without it.
TEST(CommandLine, GreyWithPngWarnsAndChangesNothing)
{
    TempDir dir;
    const std::string source = writeScene(dir, 600, 700, 24);
    const Result grey = runConvert({"--grey", "--method", "png", source, dir.file("grey")});
    ASSERT_EQ(grey.status, 0) << grey.err;
    EXPECT_NE(grey.err.find("tessaro-convert: warning: --grey has no effect with --method png"), std::string::npos) << grey.err;
    const Result colour = runConvert({"--method", "png", source, dir.file("colour")});
    ASSERT_EQ(colour.status, 0) << colour.err;
    EXPECT_EQ(colour.err.find("warning"), std::string::npos) << colour.err;
    EXPECT_TRUE(levelFiles(dir.file("grey")) == levelFiles(dir.file("colour")));

    const Result jpeg = runConvert({"--grey", source, dir.file("jpeg")});
    ASSERT_EQ(jpeg.status, 0) << jpeg.err;
    EXPECT_EQ(jpeg.err.find("warning"), std::string::npos) << jpeg.err;
}

TEST(CommandLine, ProgressLineShowsTheLevelsCellsTheRunsShareAndTheTimeLeft)
{
    struct Row {
        const char* name;
        ProgressFigures figures;
        bool terminal;
        std::string line;
    };
    const Row rows[] = {
        {"a log line", {2, 5, 30, 120, 41.3, 88.4, 75.0}, false,
         "level 2 of 5: 30 of 120 cells, 41.3% of the run, 88.4 MP/s, about 1 min 15 s left"},
        {"a terminal bar", {2, 5, 30, 120, 41.3, 88.4, 75.0}, true,
         "level 2/5 [#########...............] 30/120 cells  41.3% 88.4 MP/s, 1 min 15 s left"},
        {"nothing done yet", {1, 3, 0, 56, 0.0, 0.0, std::nullopt}, false, "level 1 of 3: 0 of 56 cells, 0.0% of the run, 0.0 MP/s"},
        {"the last cell", {3, 3, 1, 1, 100.0, 12.0, 0.0}, true,
         "level 3/3 [########################] 1/1 cells 100.0% 12.0 MP/s, 0 s left"},
        // A conversion: the cells of every level at once.
        {"a whole run's log line", {1, 7, 9000, 21468, 55.0, 250.0, 2.0, true}, false,
         "7 levels: 9000 of 21468 cells, 55.0% of the run, 250.0 MP/s, about 2 s left"},
        {"a whole run's bar", {1, 7, 9000, 21468, 55.0, 250.0, 2.0, true}, true,
         "7 levels [#############...........] 9000/21468 cells  55.0% 250.0 MP/s, 2 s left"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(progressLine(row.figures, row.terminal), row.line);
    }
    const std::pair<double, const char*> times[] = {{0.0, "0 s"}, {0.2, "1 s"}, {59.0, "59 s"}, {59.5, "1 min 00 s"},
                                                    {61.0, "1 min 01 s"}, {3599.2, "1 h 00 min"}, {7261.0, "2 h 02 min"}};
    for (const auto& [seconds, text] : times) EXPECT_EQ(timeLeftText(seconds), text) << seconds;
}

// Fault guarded: a stopped run's summary gave the rate of the whole source in the time of the part done.
TEST(CommandLine, StopSummaryRateCountsTheCellsDone)
{
    cli::Options options;
    engine::ConversionState state;
    cli::ConsolePanel panel(options, state, nullptr);
    panel.planRun({8000, 2000});  // two levels: 8000 and 2000 level pixels
    struct Point {
        int level;
        int cells;  // of 80 cells of level 1, of 20 of level 2
        double share;
    };
    for (const Point& p : {Point{1, 0, 0.0}, Point{1, 20, 0.2}, Point{1, 80, 0.8}, Point{2, 5, 0.85}}) {
        SCOPED_TRACE(std::to_string(p.level) + ": " + std::to_string(p.cells));
        panel.showLevel(p.level);
        state.Level.CellCount = p.level == 1 ? 80 : 20;
        panel.showCellsDone(p.cells);
        EXPECT_DOUBLE_EQ(panel.shareDone(), p.share);
    }
    panel.showCompleted(true);
    EXPECT_DOUBLE_EQ(panel.shareDone(), 1.0);
}

// Fault guarded: the bar said "level 1/7" for the whole run and its share, level 1's cells against
// every level's pixels, topped out at 74 % with a time left of seconds at the end. It now shows the
// whole run, follows the time and reaches 100 % at the end.
TEST(CommandLine, ProgressOnATerminalIsABarOfTheWholeRunThatFollowsTheTime)
{
    TempDir dir;
    // Long enough on one thread for a dozen redraws of the bar.
    const std::string source = writeScene(dir, 2400, 2800, 8);
    const auto [pid, master] = startOnTerminal({"--threads", "1", "--method", "png", source, dir.file("out")}, "xterm");
    ASSERT_GE(pid, 0);
    using Clock = std::chrono::steady_clock;
    std::string seen;
    std::vector<std::pair<double, double>> shares;  // seconds since the first bar, its percentage
    const std::string bar = "\r\033[K5 levels [";
    Clock::time_point first{};
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(master, buffer, sizeof buffer)) > 0) {
        const auto now = Clock::now();
        const std::size_t from = seen.size() >= bar.size() ? seen.size() - bar.size() : 0;
        seen.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t at = seen.find(bar, from); at != std::string::npos; at = seen.find(bar, at + 1)) {
            const std::size_t percent = seen.find('%', at);
            if (percent == std::string::npos) break;
            if (shares.empty()) first = now;
            shares.emplace_back(std::chrono::duration<double>(now - first).count(),
                                std::stod(seen.substr(percent - 5, 5)));
        }
    }
    int wait = 0;
    ::waitpid(pid, &wait, 0);
    ::close(master);
    EXPECT_EQ(statusOf(wait), 0) << seen;
    EXPECT_EQ(seen.find("level 1/5"), std::string::npos) << seen;
    EXPECT_NE(seen.find(" cells "), std::string::npos) << seen;
    // The time left appears once a moment of the run has passed; the line's own test shows its form.
    EXPECT_NE(seen.find("\r\033[Kwrote 5 level files"), std::string::npos) << "the bar is cleared before the summary";
    ASSERT_GE(shares.size(), 5u) << seen;
    EXPECT_EQ(shares.back().second, 100.0) << "the last bar shows the run done";
    const double end = shares.back().first;
    for (std::size_t i = 1; i < shares.size(); ++i) {
        SCOPED_TRACE("bar at " + std::to_string(shares[i].first) + " s of " + std::to_string(end));
        EXPECT_GE(shares[i].second, shares[i - 1].second);
        EXPECT_NEAR(shares[i].second, 100.0 * shares[i].first / end, 15.0) << "the share strays from the time";
    }
}

struct StopRow {
    std::string name;
    int signal;
    int status;
    friend void PrintTo(const StopRow& row, std::ostream* os) { *os << row.name; }
};
class StopSignal : public testing::TestWithParam<StopRow> {};

// A stop keeps every level of the run with the cells finished by then, or, when none was, puts
// nothing in place.
TEST_P(StopSignal, KeepsEveryLevelWithItsFinishedCellsAndExitsWithTheSignalsStatus)
{
    TempDir dir;
    const std::string source = writeScene(dir, 4000, 3000, 8);
    const std::string out = dir.file("out");
    RunningConversion run({"--method", "png", source, out});
    ASSERT_TRUE(run.started());
    run.signal(GetParam().signal);
    ASSERT_EQ(run.end(), GetParam().status) << run.seen();
    // Fault guarded: the summary on stdout said "wrote 5 level files" of a stopped run.
    EXPECT_EQ(run.seen().find("wrote "), std::string::npos) << run.seen();
    const auto names = filesIn(out);
    if (names.empty()) {
        EXPECT_NE(run.seen().find("\nstopped: no level file was put in place, in "), std::string::npos) << run.seen();
        return;
    }
    EXPECT_NE(run.seen().find("\nstopped: 5 level files kept with the cells finished, "), std::string::npos) << run.seen();
    ASSERT_EQ(names.size(), 5u) << "a stop keeps every level of the run";
    expectWholeLevelFiles(out, "");
    std::string problem;
    const auto first = readTsr(out + "/1.tsr", problem);
    ASSERT_TRUE(first) << problem;
    EXPECT_TRUE(first->cell(first->ends.size() - 1).empty()) << "the run went on after the stop";
}

INSTANTIATE_TEST_SUITE_P(CommandLine, StopSignal,
                         testing::Values(StopRow{"Interrupt", SIGINT, 130}, StopRow{"Terminate", SIGTERM, 143},
                                         StopRow{"HangUp", SIGHUP, 129}),
                         [](const auto& row) { return row.param.name; });

// Under a file-size limit the write past it fails like any other (the signal of the limit is the
// system's default otherwise, which would end the program with no word and a temporary file left).
TEST(CommandLine, FileSizeLimitIsAFailedWriteNamingTheLevelFile)
{
    TempDir dir;
    const std::string source = writeScene(dir, 2000, 1500, 24);
    const std::string out = dir.file("out");
    const Result r = launch({{"--quiet", source, out}, Launch::Stream::File, Launch::Stream::File, {{RLIMIT_FSIZE, 4096}}});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(lineCount(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("\"" + out + "/1.tsr\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::strerror(EFBIG)), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out)) << "nothing half-written is left, nor the folder the run made";
}

// What the converter prints may go nowhere: a closed stream, or a pipe whose reader has left. The
// conversion still succeeds with the same files, and no file of the run takes a closed stream's place.
TEST(CommandLine, ClosedOrBrokenStandardStreamsChangeNothing)
{
    TempDir dir;
    const std::string source = writeScene(dir, 600, 700, 24);
    ASSERT_EQ(runConvert({"--threads", "2", source, dir.file("reference")}).status, 0);
    const auto reference = levelFiles(dir.file("reference"));
    ASSERT_EQ(reference.size(), 3u);
    using S = Launch::Stream;
    struct Row {
        const char* name;
        S out, err;
    };
    const Row rows[] = {{"stdout closed", S::Closed, S::File},       {"stderr closed", S::File, S::Closed},
                        {"both closed", S::Closed, S::Closed},       {"stdout a broken pipe", S::BrokenPipe, S::File},
                        {"stderr a broken pipe", S::File, S::BrokenPipe}, {"both broken pipes", S::BrokenPipe, S::BrokenPipe}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string out = dir.file(std::string("out ") + row.name);
        const Result r = launch({{"--threads", "2", source, out}, row.out, row.err, {}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(levelFiles(out) == reference);
    }
}

TEST(CommandLine, WorkerThreadsThatCannotStartAreNamed)
{
    if (underAddressSanitizer) GTEST_SKIP() << "address-space limits and the sanitizer's shadow memory do not mix";
    TempDir dir;
    const std::string source = writeScene(dir, 2000, 1500, 24);
    const std::string out = dir.file("out");
    // Each thread's stack takes 1 GiB of a 3 GiB address space: a few threads start, sixteen cannot.
    const Result r = launch({{"--quiet", "--threads", "16", source, out}, Launch::Stream::File, Launch::Stream::File,
                             {{RLIMIT_STACK, rlim_t{1} << 30}, {RLIMIT_AS, rlim_t{3} << 30}}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "tessaro-convert: cannot start 16 worker threads: " +
                         std::make_error_code(std::errc::resource_unavailable_try_again).message() + "\n");
    EXPECT_FALSE(std::filesystem::exists(out)) << "nothing half-written is left, nor the folder the run made";
}

// Between an address space the run fits in and one too small for anything, the smallest that is
// still too small: the run then fails for want of memory alone. It names what ran out, exits with 1
// and leaves nothing half-written (the levels finished before stay whole).
TEST(CommandLine, MemoryExhaustionIsNamed)
{
    if (underAddressSanitizer) GTEST_SKIP() << "address-space limits and the sanitizer's shadow memory do not mix";
    TempDir dir;
    const std::string source = writeScene(dir, 1200, 900, 24);
    int runs = 0;
    const auto runWithin = [&](rlim_t limit, std::string& out) {
        out = dir.file("out" + std::to_string(++runs));
        return launch({{"--quiet", "--method", "png", "--threads", "1", source, out}, Launch::Stream::File,
                       Launch::Stream::File, {{RLIMIT_AS, limit}}});
    };
    std::string out;
    rlim_t fits = rlim_t{64} << 20, tooSmall = rlim_t{1} << 20;
    ASSERT_EQ(runWithin(fits, out).status, 0);
    // The failed run nearest the limit is the one looked at: the reads ahead run on threads of their
    // own, so the same limit may fail one run and not the next.
    std::string failedOut;
    Result failed = runWithin(tooSmall, failedOut);
    while (fits - tooSmall > (rlim_t{64} << 10)) {
        const rlim_t middle = tooSmall + (fits - tooSmall) / 2;
        Result r = runWithin(middle, out);
        if (r.status == 0) {
            fits = middle;
        } else {
            tooSmall = middle;
            failed = std::move(r);
            failedOut = out;
        }
    }
    out = failedOut;
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(failed.err.rfind("tessaro-convert: out of memory while ", 0), 0u) << failed.err;
    EXPECT_EQ(lineCount(failed.err), 1) << failed.err;
    std::error_code ec;
    if (std::filesystem::exists(out, ec)) {
        const auto names = filesIn(out);
        for (std::size_t k = 1; k <= names.size(); ++k) {
            SCOPED_TRACE(names[k - 1]);
            EXPECT_EQ(names[k - 1], std::to_string(k) + ".tsr");
            std::string problem;
            EXPECT_TRUE(readTsr(out + "/" + names[k - 1], problem)) << problem;
        }
    }
}

}  // namespace
}  // namespace tessaro::testsupport

namespace tessaro::testsupport {
namespace {

// Fault guarded: a FIFO as the source held the converter in its open forever, and /dev/zero was
// reported as a file of 0 bytes.
TEST(CommandLine, SourcesThatAreNoRegularFileAreRefusedAtOnceWithStatusThree)
{
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo.bmp").c_str(), 0600), 0);
    struct Row {
        std::string source;
        std::string what;
        bool asInfo;  // also with --info (which reads a folder as a pyramid)
    };
    const Row rows[] = {
        {dir.file("fifo.bmp"), "a FIFO", true},
        {"/dev/zero", "a character device", true},
        {dir.path().string(), "a folder", false},
    };
    for (const Row& row : rows) {
        for (const bool info : {false, true}) {
            if (info && !row.asInfo) continue;
            SCOPED_TRACE(row.source + (info ? " --info" : ""));
            const Result r = info ? runConvert({"--info", row.source}, std::chrono::seconds(1))
                                  : runConvert({"--quiet", row.source, dir.file("out")}, std::chrono::seconds(1));
            ASSERT_NE(r.status, -2) << "the converter waited on the source";
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(r.err, "tessaro-convert: The source file \"" + row.source + "\" cannot be opened: it is " + row.what +
                                 ", not a regular file\n");
            EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
        }
    }
}

// Fault guarded: two runs into one folder removed each other's temporary files, and the faster one
// could put the slower one's half-written level in place and exit 0.
TEST(CommandLine, ASecondRunIntoAFolderInUseIsRefusedAtOnceWithStatusFour)
{
    TempDir dir;
    const std::string source = writeScene(dir, 4000, 3000, 8);
    const std::string out = dir.file("out");
    RunningConversion first({"--method", "png", "--threads", "1", source, out});
    ASSERT_TRUE(first.started());
    // The first run is at its first level now; it holds the folder until it ends.
    ::usleep(100000);
    const Result second = runConvert({"--quiet", source, out}, std::chrono::seconds(5));
    first.signal(SIGINT);
    const int firstStatus = first.end();

    EXPECT_EQ(second.status, 4) << second.err;
    EXPECT_EQ(second.err, "tessaro-convert: The output folder \"" + out +
                              "\" is in use by another conversion: wait until it ends, or choose another folder\n");
    ASSERT_EQ(firstStatus, 130) << "the first run was not under way any more: " << first.seen();
    expectWholeLevelFiles(out, "only the first run's levels, no temporary file");
}

// Level files of an earlier, larger pyramid stay as they are, and the run says they are not its own.
TEST(CommandLine, LevelsOfAnEarlierPyramidAreNamedAndLeftAlone)
{
    TempDir dir;
    const std::string source = writeScene(dir, 1000, 800, 24);
    const std::string out = dir.file("out");
    ASSERT_EQ(runConvert({"--quiet", "--levels", "3", source, out}).status, 0);
    const auto earlier = levelFiles(out);
    struct Row {
        std::string levels;
        std::string note;  // "" for none
    };
    const Row rows[] = {
        {"1", "tessaro-convert: 2.tsr, 3.tsr in " + out + " are from an earlier run and are not part of this pyramid\n"},
        {"2", "tessaro-convert: 3.tsr in " + out + " is from an earlier run and is not part of this pyramid\n"},
        {"3", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("--levels " + row.levels);
        const Result r = runConvert({"--levels", row.levels, source, out});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string notes = r.err.substr(r.err.find("tessaro-convert: ") == std::string::npos ? r.err.size() : r.err.find("tessaro-convert: "));
        EXPECT_EQ(notes, row.note);
        const auto now = levelFiles(out);
        ASSERT_EQ(now.size(), 3u);
        for (std::size_t k = std::stoul(row.levels); k < 3; ++k) EXPECT_EQ(now[k], earlier[k]) << "level " << k + 1 << " was touched";
    }
    EXPECT_EQ(runConvert({"--quiet", "--levels", "1", source, out}).err, "") << "--quiet prints nothing on success";
}

// Fault guarded: --web into a folder holding the user's own index.html converted the whole source,
// then refused to write the page (exit 4), leaving the level files. It refuses before converting.
TEST(CommandLine, WebRefusesAFolderWithFilesNotOursBeforeConverting)
{
    TempDir dir;
    const std::string source = writeScene(dir, 600, 700, 24);
    const std::string out = dir.file("out");
    std::filesystem::create_directory(out);
    const Bytes own = {'m', 'i', 'n', 'e'};
    ASSERT_TRUE(writeFile(out + "/index.html", own));
    const Result r = runConvert({"--web", source, out});
    if (r.err.find("library") != std::string::npos) GTEST_SKIP() << "the build has not the page's library: " << r.err;
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("tessaro-convert: " + out + "/index.html is not a file of the viewer page"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("wrote "), std::string::npos) << r.out;
    EXPECT_EQ(filesIn(out), std::vector<std::string>{"index.html"}) << "nothing converted";
    EXPECT_TRUE(readAllBytes(out + "/index.html") == own);

    const Result forced = runConvert({"--quiet", "--web", "--force", source, out});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_FALSE(readAllBytes(out + "/index.html") == own);
}

// A PNG of noise, so that half of it holds half of its rows: its header reads, its rows run out.
Bytes noisePng(std::uint32_t width, std::uint32_t height)
{
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const auto chunk = [&png](const char* type, const Bytes& data) {
        const auto put32 = [&png](std::uint32_t v) {
            for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(v >> shift));
        };
        put32(static_cast<std::uint32_t>(data.size()));
        Bytes typed(type, type + 4);
        typed.insert(typed.end(), data.begin(), data.end());
        png.insert(png.end(), typed.begin(), typed.end());
        put32(static_cast<std::uint32_t>(::crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
    };
    Bytes header;
    for (const std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<std::uint8_t>(v >> shift));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
    chunk("IHDR", header);
    Bytes rows;
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < height; ++y) {
        rows.push_back(0);  // no filter
        for (std::uint32_t i = 0; i < width * 3; ++i) {
            seed = seed * 1103515245u + 12345u;
            rows.push_back(static_cast<std::uint8_t>(seed >> 16));
        }
    }
    uLongf size = ::compressBound(static_cast<uLong>(rows.size()));
    Bytes data(size);
    ::compress(data.data(), &size, rows.data(), static_cast<uLong>(rows.size()));
    data.resize(size);
    chunk("IDAT", data);
    chunk("IEND", {});
    return png;
}

// Fault guarded: a source whose header reads but whose rows do not left behind the empty output
// folder the run had made (and the folders above it). They go; a folder that was there stays.
TEST(CommandLine, ARefusedSourceLeavesNoFolderTheRunMade)
{
    TempDir dir;
    const Bytes whole = noisePng(400, 300);
    const std::string source = dir.file("cut.png");
    ASSERT_TRUE(writeFile(source, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2))));
    const Result info = runConvert({"--info", source});
    if (info.status == 3 && info.err.find("image loader module") != std::string::npos) GTEST_SKIP() << info.err;
    ASSERT_EQ(info.status, 0) << "the header must read for the rows to be what fails: " << info.err;

    const std::string made = dir.file("made");
    Result r = runConvert({"--quiet", source, made + "/deeper/out"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("cannot be read at row"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(made)) << "the folders the run made are left";

    const std::string there = dir.file("there");
    std::filesystem::create_directory(there);
    r = runConvert({"--quiet", source, there + "/out"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(std::filesystem::is_directory(there));
    EXPECT_EQ(filesIn(there), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessaro::testsupport
