#include "platform/regular_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaro::platform {
namespace {

FileKind kindOf(mode_t mode)
{
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISDIR(mode)) return FileKind::Directory;
    if (S_ISFIFO(mode)) return FileKind::Fifo;
    if (S_ISSOCK(mode)) return FileKind::Socket;
    if (S_ISCHR(mode)) return FileKind::CharacterDevice;
    if (S_ISBLK(mode)) return FileKind::BlockDevice;
    return FileKind::Other;
}

}  // namespace

OpenedFile openRegularFile(const std::string& path)
{
    OpenedFile result;
    // O_NONBLOCK: a FIFO without a writer would otherwise hold the open forever.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        result.error = errno;
        // A socket cannot be opened at all: still say what it is rather than only why.
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0) {
            result.kind = kindOf(st.st_mode);
            if (result.kind != FileKind::Regular && result.kind != FileKind::Directory) result.error = 0;
        }
        return result;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        result.error = errno;
        ::close(fd);
        return result;
    }
    result.kind = kindOf(st.st_mode);
    result.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    if (result.kind != FileKind::Regular) {
        ::close(fd);
        return result;
    }
    // Reads of a regular file never wait anyway; the flag goes so the handle behaves as any other.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    result.file = PositionedFile::adopt(fd, path);
    return result;
}

std::string_view describeKind(FileKind kind)
{
    switch (kind) {
    case FileKind::Missing: return "missing";
    case FileKind::Regular: return "a regular file";
    case FileKind::Directory: return "a folder";
    case FileKind::Fifo: return "a FIFO";
    case FileKind::Socket: return "a socket";
    case FileKind::CharacterDevice: return "a character device";
    case FileKind::BlockDevice: return "a block device";
    case FileKind::Other: break;
    }
    return "not a regular file";
}

std::string systemReason(int error)
{
    char buffer[256];
    // The GNU strerror_r returns its text, which may or may not be the buffer.
    return std::string(::strerror_r(error, buffer, sizeof buffer));
}

}  // namespace tessaro::platform
