/*
 * Opens a folder once and looks up its entries relative to that descriptor. Methods with an error
 * parameter copy errno into it when they fail and return false or nullopt. The object owns the
 * descriptor: a move hands it over and leaves -1 behind, and closing it also gives up the lock
 * taken on it. New files get descriptors of their own, owned by the PositionedFile returned, so
 * they stay usable after the folder is closed.
 */
#include "platform/output_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>

namespace tessaro::platform {
namespace {

// Retries a call that a signal interrupted.
template <class Call>
int retried(Call call)
{
    int r = 0;
    // errno is looked at only after a negative result, since a call that succeeds may leave an old
    // EINTR there.
    do {
        r = call();
    } while (r < 0 && errno == EINTR);
    return r;
}

std::string randomLetters(int count)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator for each thread, so drawing letters needs no lock.
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        const auto clock = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        std::seed_seq seed{device(), device(), static_cast<unsigned>(clock), static_cast<unsigned>(::getpid())};
        return std::mt19937_64(seed);
    }();
    // The array is 63 bytes, 62 characters and the closing zero, so the last index drawn is 63 - 2
    // = 61.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string letters;
    for (int i = 0; i < count; ++i) letters += alphabet[pick(generator)];
    return letters;
}

}  // namespace

std::optional<OutputFolder> OutputFolder::open(const std::string& path, int& error)
{
    // Only the open uses "."; path_ keeps the empty string, so pathOf gives bare names.
    const std::string where = path.empty() ? std::string(".") : path;
    const int fd = retried([&] { return ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    return OutputFolder(fd, path);
}

OutputFolder::OutputFolder(OutputFolder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_))
{
    other.fd_ = -1;
}

OutputFolder& OutputFolder::operator=(OutputFolder&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

OutputFolder::~OutputFolder()
{
    if (fd_ >= 0) ::close(fd_);
}

std::string OutputFolder::pathOf(std::string_view name) const
{
    std::string p = path_;
    // "out" and "out/" both give "out/a.bin" for "a.bin"; an empty folder path gives "a.bin".
    if (!p.empty() && p.back() != '/') p += '/';
    return p + std::string(name);
}

bool OutputFolder::tryLock(int& error)
{
    if (retried([&] { return ::flock(fd_, LOCK_EX | LOCK_NB); }) == 0) return true;
    error = errno;
    return false;
}

std::optional<PositionedFile> OutputFolder::createExclusive(const std::string& name, int& error)
{
    // O_EXCL refuses any existing entry, a symlink too; O_NOFOLLOW says so once more.
    const int fd = retried([&] {
        return ::openat(fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    });
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    return PositionedFile::adopt(fd, pathOf(name));
}

std::optional<OutputFolder::CreatedFile> OutputFolder::createUnique(std::string_view prefix, int& error)
{
    constexpr int attempts = 100;
    for (int i = 0; i < attempts; ++i) {
        std::string name = std::string(prefix) + randomLetters(6);
        auto file = createExclusive(name, error);
        if (file) return CreatedFile{std::move(*file), std::move(name)};
        // Only EEXIST leads to another draw; other errors end the search at once. After 100 taken
        // names it gives up with EEXIST still in error.
        if (error != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

bool OutputFolder::renameEntry(const std::string& from, const std::string& to, int& error)
{
    if (retried([&] { return ::renameat(fd_, from.c_str(), fd_, to.c_str()); }) == 0) return true;
    error = errno;
    return false;
}

bool OutputFolder::removeEntry(const std::string& name, int& error)
{
    if (retried([&] { return ::unlinkat(fd_, name.c_str(), 0); }) == 0) return true;
    error = errno;
    return false;
}

bool OutputFolder::sync(int& error)
{
    if (retried([&] { return ::fsync(fd_); }) == 0) return true;
    error = errno;
    return false;
}

std::optional<FileIdentity> OutputFolder::identityOf(const std::string& name) const
{
    struct stat st{};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    // Inode numbers repeat across file systems, so the device is needed too.
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool OutputFolder::hasEntry(const std::string& name) const { return identityOf(name).has_value(); }

std::optional<std::vector<std::string>> OutputFolder::entryNames(int& error) const
{
    // The listing reads a descriptor of its own, so this one keeps its lock and its position.
    const int listed = retried([&] { return ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (listed < 0) {
        error = errno;
        return std::nullopt;
    }
    // Once this succeeds the stream owns the descriptor and closedir closes it; on failure it is
    // still ours to close.
    DIR* dir = ::fdopendir(listed);
    if (!dir) {
        error = errno;
        ::close(listed);
        return std::nullopt;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // starts at 0 here and is saved before closedir can change it.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) {
        error = readError;
        return std::nullopt;
    }
    return names;
}

}  // namespace tessaro::platform
