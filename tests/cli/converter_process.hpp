#pragma once
// tessaro-convert (or another program) run as a separate process by the command-line tests, its stdout
// and stderr going to files (not a terminal). TESSARO_CONVERT is the converter's path.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/conversion_fixture.hpp"
#include "tests/support/tsr_file.hpp"

extern char** environ;

namespace tessaro::testsupport {

struct Result {
    int status = -1;  // exit status, or 128 + signal; -2 when ended for taking too long
    std::string out;
    std::string err;
};

inline std::string readText(const std::string& path)
{
    const auto bytes = readAllBytes(path);
    return {bytes.begin(), bytes.end()};
}

inline std::vector<char*> argvOf(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

inline int statusOf(int wait)
{
    if (WIFEXITED(wait)) return WEXITSTATUS(wait);
    if (WIFSIGNALED(wait)) return 128 + WTERMSIG(wait);
    return -1;
}

// Runs `program` to its end; with a limit, ends it with SIGKILL when it has not ended by then
// (status -2), so a run that waits forever fails the test instead of hanging it.
inline Result runProgram(const std::string& program, std::vector<std::string> args,
                         std::optional<std::chrono::milliseconds> limit = std::nullopt)
{
    TempDir capture;
    const std::string outPath = capture.file("stdout"), errPath = capture.file("stderr");
    args.insert(args.begin(), program);
    auto argv = argvOf(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Result r;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int wait = 0;
        if (!limit) {
            ::waitpid(pid, &wait, 0);
            r.status = statusOf(wait);
        } else {
            const auto end = std::chrono::steady_clock::now() + *limit;
            bool killed = false;
            while (::waitpid(pid, &wait, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > end) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, &wait, 0);
                    killed = true;
                    break;
                }
                ::usleep(10000);
            }
            r.status = killed ? -2 : statusOf(wait);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = readText(outPath);
    r.err = readText(errPath);
    return r;
}

inline Result runConvert(std::vector<std::string> args, std::optional<std::chrono::milliseconds> limit = std::nullopt)
{
    return runProgram(TESSARO_CONVERT, std::move(args), limit);
}

}  // namespace tessaro::testsupport
