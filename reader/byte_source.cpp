/*
 * Turns a path, or a name in an open folder, into a source for positioned reads. Both ways of
 * opening end in adopt, which examines the descriptor itself and records size, time and identity
 * once. identityIn looks the name up afresh, so its result can be compared with the recorded
 * identity to notice a replaced file.
 */
#include "reader/byte_source.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaro::reader {
namespace {

std::string identityOf(const struct stat& st)
{
    // Whole nanoseconds in 64 bits: 5 s and 7 ns give 5000000007.
    const auto ns = [](const struct timespec& t) { return std::to_string(std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec); };
    const char* kind = S_ISREG(st.st_mode) ? "file" : S_ISLNK(st.st_mode) ? "link" : "other";
    return std::string(kind) + ":" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
           ":" + ns(st.st_mtim) + ":" + ns(st.st_ctim);
}

}  // namespace

std::shared_ptr<FileSource> FileSource::adopt(int fd, std::string path)
{
    // errno still holds the reason from the failed open, which LevelFile::open reads.
    if (fd < 0) return nullptr;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        // close may overwrite errno, so the fstat error is kept across it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENOTSUP;
        return nullptr;
    }
    // Reads of a regular file never wait on O_NONBLOCK; it was there only so that opening a pipe
    // would not wait for a writer.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Taken from the descriptor's own fstat, so it describes the opened file even if the name is
    // replaced meanwhile.
    const std::string identity = identityOf(st);
    return std::shared_ptr<FileSource>(
        new FileSource(platform::PositionedFile::adopt(fd, std::move(path)), fd, static_cast<std::int64_t>(st.st_size),
                                                      static_cast<std::int64_t>(st.st_mtim.tv_sec), identity));
}

std::shared_ptr<FileSource> FileSource::open(const std::string& path)
{
    return adopt(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), path);
}

std::shared_ptr<FileSource> FileSource::openIn(int folderDescriptor, const std::string& name, std::string path)
{
    return adopt(::openat(folderDescriptor, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW), std::move(path));
}

std::optional<std::string> FileSource::identityIn(int folderDescriptor, const std::string& name)
{
    struct stat st{};
    // A link is described itself, and its "link" prefix never equals the "file" prefix of an
    // adopted source.
    if (::fstatat(folderDescriptor, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return identityOf(st);
}

platform::ReadOutcome FileSource::readAt(std::int64_t offset, std::span<std::uint8_t> out) const
{
    return file_.readAtReporting(offset, out);
}

}  // namespace tessaro::reader
