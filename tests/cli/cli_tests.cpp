// tessaro-convert as a user runs it: options, messages, exit statuses, and level files byte for byte
// those of the window's start command with the same settings.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/engine/conversion_fixture.hpp"
#include "tests/engine/tsr_file.hpp"

extern char** environ;

namespace tessaro::testsupport {
namespace {

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

std::string readText(const std::string& path)
{
    const auto bytes = ReadAllBytes(path);
    return {bytes.begin(), bytes.end()};
}

std::vector<char*> argvOf(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

int statusOf(int wait)
{
    if (WIFEXITED(wait)) return WEXITSTATUS(wait);
    if (WIFSIGNALED(wait)) return 128 + WTERMSIG(wait);
    return -1;
}

// Runs the converter with stdout and stderr going to files (not a terminal).
Result runConvert(std::vector<std::string> args)
{
    TempDir capture;
    const std::string outPath = capture.file("stdout"), errPath = capture.file("stderr");
    args.insert(args.begin(), TESSARO_CONVERT);
    auto argv = argvOf(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Result r;
    if (posix_spawn(&pid, TESSARO_CONVERT, &actions, nullptr, argv.data(), environ) == 0) {
        int wait = 0;
        ::waitpid(pid, &wait, 0);
        r.status = statusOf(wait);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = readText(outPath);
    r.err = readText(errPath);
    return r;
}

int lineCount(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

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
    for (int k = 1; k <= run.state.LevelsToWrite; ++k) files.push_back(ReadAllBytes(folder + "/" + std::to_string(k) + ".tsr"));
    return files;
}

TEST(CommandLine, HelpPrintsTheUsageOnStdout)
{
    const Result r = runConvert({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.empty());
    for (const char* part : {"Usage: tessaro-convert", "--info SOURCE", "--cell-size", "--levels", "--method", "--quality",
                             "--grey", "--threads", "--quiet", "130", "bad options", "cannot be read", "cannot be written"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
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
    const std::string source = WriteScene(dir, 300, 320, 24);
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

TEST(CommandLine, UnwritableOutputFolderIsStatusFourNamingIt)
{
    TempDir dir;
    const std::string source = WriteScene(dir, 300, 320, 24);
    ASSERT_TRUE(writeFile(dir.file("plain"), Bytes(4, 0)));
    for (const std::string& folder : {dir.file("plain"), dir.file("plain/sub")}) {
        SCOPED_TRACE(folder);
        const Result r = runConvert({source, folder});
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(lineCount(r.err), 1) << r.err;
        EXPECT_EQ(r.err.rfind("tessaro-convert: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(folder), std::string::npos) << r.err;
    }
}

TEST(CommandLine, InfoPrintsTheSourceFacts)
{
    TempDir dir;
    const std::string source = WriteScene(dir, 1000, 800, 8);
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
    const std::string source = WriteScene(dir, 600, 700, p.bits);
    std::vector<std::string> args = p.args;
    args.push_back(source);
    args.push_back(dir.file("cli/nested"));
    const Result r = runConvert(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("width: 600\nheight: 700\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("wrote "), std::string::npos) << r.out;

    std::filesystem::create_directory(dir.path() / "window");
    const auto expected = windowRun(source, dir.file("window"), p.method, p.cellSize, p.levels, p.quality, p.grey);
    ASSERT_FALSE(expected.empty());
    std::vector<std::string> names;
    for (std::size_t k = 1; k <= expected.size(); ++k) names.push_back(std::to_string(k) + ".tsr");
    EXPECT_EQ(FilesIn(dir.path() / "cli" / "nested"), names);
    for (std::size_t k = 1; k <= expected.size(); ++k) {
        SCOPED_TRACE("level " + std::to_string(k));
        EXPECT_TRUE(ReadAllBytes(dir.file("cli/nested/" + std::to_string(k) + ".tsr")) == expected[k - 1]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SameFilesAsTheWindow,
    testing::Values(SettingsRow{"Defaults", 24, {}, "jpeg", "110", "", "50", false},
                    SettingsRow{"PngAtCellSize64", 24, {"--method", "png", "--cell-size", "64"}, "png", "64", "", "50", false},
                    SettingsRow{"GreyAtQualityText300", 24, {"--quality=300", "--grey"}, "jpeg", "110", "", "300", true},
                    SettingsRow{"QualityTextWithoutDigits", 8, {"--quality", "abc"}, "jpeg", "110", "", "abc", false},
                    SettingsRow{"OneLevel", 24, {"--levels", "1"}, "jpeg", "110", "1", "50", false},
                    SettingsRow{"LevelsAboveTheMaximum", 8, {"--levels=9", "--method=png", "--threads=3"}, "png", "110", "9", "50", false},
                    SettingsRow{"SmallestCellsQuietly", 8, {"--cell-size=50", "--quiet", "--threads", "1"}, "jpeg", "50", "", "50", false}),
    [](const auto& row) { return row.param.name; });

TEST(CommandLine, ProgressGoesToStderrInLinesUnlessQuiet)
{
    TempDir dir;
    const std::string source = WriteScene(dir, 600, 700, 24);
    const Result plain = runConvert({source, dir.file("a")});
    EXPECT_EQ(plain.status, 0);
    EXPECT_NE(plain.err.find("level 1 of 3"), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("level 3 of 3"), std::string::npos) << plain.err;
    EXPECT_EQ(plain.err.find('\r'), std::string::npos) << "a bar is for terminals only";

    const Result quiet = runConvert({"--quiet", source, dir.file("b")});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_TRUE(quiet.err.empty()) << quiet.err;
}

TEST(CommandLine, ProgressOnATerminalIsABarRedrawnInPlace)
{
    TempDir dir;
    const std::string source = WriteScene(dir, 1200, 1400, 8);
    std::vector<std::string> args = {TESSARO_CONVERT, "--method", "png", source, dir.file("out")};
    auto argv = argvOf(args);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execv(TESSARO_CONVERT, argv.data());
        ::_exit(127);
    }
    std::string seen;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(master, buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<std::size_t>(n));
    int wait = 0;
    ::waitpid(pid, &wait, 0);
    ::close(master);
    EXPECT_EQ(statusOf(wait), 0) << seen;
    EXPECT_NE(seen.find("\r\033[Klevel 1/4 ["), std::string::npos) << seen;
    EXPECT_NE(seen.find(" cells "), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\033[Kwrote 4 level files"), std::string::npos) << "the bar is cleared before the summary";
}

TEST(CommandLine, InterruptFinishesTheLevelUnderWayAndExitsWith130)
{
    TempDir dir;
    const std::string source = WriteScene(dir, 4000, 3000, 8);
    const std::string out = dir.file("out");
    std::vector<std::string> args = {TESSARO_CONVERT, "--method", "png", source, out};
    auto argv = argvOf(args);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, 2);
        ::execv(TESSARO_CONVERT, argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The facts are printed once the stop handler is in place and just before the run begins.
    std::string seen;
    char c = 0;
    while (seen.find("output: ") == std::string::npos && ::read(pipeFds[0], &c, 1) == 1) seen += c;
    ::kill(pid, SIGINT);
    while (::read(pipeFds[0], &c, 1) == 1) seen += c;
    ::close(pipeFds[0]);
    int wait = 0;
    ::waitpid(pid, &wait, 0);
    ASSERT_EQ(statusOf(wait), 130) << seen;

    const auto names = FilesIn(out);
    ASSERT_FALSE(names.empty());
    EXPECT_LT(names.size(), 5u) << "the run went on after the stop";
    for (std::size_t k = 1; k <= names.size(); ++k) {
        SCOPED_TRACE("level " + std::to_string(k));
        EXPECT_EQ(names[k - 1], std::to_string(k) + ".tsr");
        std::string problem;
        EXPECT_TRUE(ReadTsr(out + "/" + std::to_string(k) + ".tsr", problem)) << problem;
    }
}

}  // namespace
}  // namespace tessaro::testsupport
