/*
 * Reads and writes files at given offsets with pread and pwrite, which leave the descriptor's own
 * position alone. Reads pass through readFully, which joins short pieces; writeAt loops in the
 * same way. prefetch, isCached, release and startWriteBack deal with what the system's file cache
 * holds and writes out, and fileCacheRoom works out how much memory that cache can have. A closed
 * or moved-from handle holds -1, which the methods check before they use it.
 */
#include "platform/positioned_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tessaro::platform {

std::optional<PositionedFile> PositionedFile::open(const std::string& path, Mode mode)
{
    const int flags = mode == Mode::Read ? O_RDONLY : (O_RDWR | O_CREAT | O_TRUNC);
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    // A directory opens without error for reading, so it is turned away here by its type.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return PositionedFile(fd, path);
}

PositionedFile& PositionedFile::operator=(PositionedFile&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

ReadOutcome readFully(const ReadCall& read, std::int64_t offset, std::span<std::uint8_t> out)
{
    ReadOutcome outcome;
    // Each round asks for what is still missing. With 10 bytes wanted, a read of 4 and then one of
    // 0 give bytes 4 and error 0.
    while (outcome.bytes < out.size()) {
        // Cleared so that a read that fails without setting errno is reported as EIO below, not as
        // some earlier call's error.
        errno = 0;
        const ssize_t n = read(out.data() + outcome.bytes, out.size() - outcome.bytes,
                               static_cast<off_t>(offset + static_cast<std::int64_t>(outcome.bytes)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            outcome.error = errno != 0 ? errno : EIO;
            break;
        }
        if (n == 0) break;
        outcome.bytes += static_cast<std::size_t>(n);
    }
    return outcome;
}

std::size_t PositionedFile::readAt(std::int64_t offset, std::span<std::uint8_t> out) const
{
    return readAtReporting(offset, out).bytes;
}

ReadOutcome PositionedFile::readAtReporting(std::int64_t offset, std::span<std::uint8_t> out) const
{
    if (fd_ < 0) return {0, EBADF};
    if (offset < 0) return {0, EINVAL};
    const int fd = fd_;
    return readFully([fd](void* to, std::size_t size, off_t at) { return ::pread(fd, to, size, at); }, offset, out);
}

PositionedFile::Fetched PositionedFile::prefetch(std::int64_t offset, std::int64_t length) const
{
    if (fd_ < 0 || offset < 0) return Fetched::Failed;
    if (length <= 0 || isCached(offset, length)) return Fetched::WasCached;
    // Pieces small enough to stay in the processor's caches; the system reads ahead of them in large
    // requests once it sees them come in order.
    constexpr std::int64_t piece = std::int64_t{512} << 10;
    // One buffer serves all pieces, as the bytes are dropped. A length of 1,300,000 is read as
    // 524,288, 524,288 and 251,424 bytes.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(piece, length)));
    for (std::int64_t at = offset; at < offset + length; at += piece) {
        const std::size_t n = static_cast<std::size_t>(std::min(piece, offset + length - at));
        if (readAtReporting(at, std::span<std::uint8_t>(bytes.data(), n)).bytes < n) return Fetched::Failed;
    }
    return Fetched::Read;
}

void PositionedFile::release(std::int64_t offset, std::int64_t length) const
{
    // To the system a length of 0 means up to the end of the file, so an empty range must stop
    // here.
    if (fd_ < 0 || offset < 0 || length <= 0) return;
    ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

bool PositionedFile::isCached(std::int64_t offset, std::int64_t length) const
{
    if (fd_ < 0 || offset < 0 || length <= 0) return false;
    const std::int64_t page = ::sysconf(_SC_PAGESIZE);
    // mmap takes only offsets at a page boundary. With 4096-byte pages, offset 5000 and length 100
    // give first 4096, span 1004 and one page to ask about.
    const std::int64_t first = offset / page * page;
    const std::size_t span = static_cast<std::size_t>(offset + length - first);
    void* view = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(first));
    if (view == MAP_FAILED) return false;
    // Mapping without touching reads nothing; the residency of each page is all that is asked.
    std::vector<unsigned char> resident((span + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page));
    const bool known = ::mincore(view, span, resident.data()) == 0;
    ::munmap(view, span);
    // Only the lowest bit of each byte has a meaning; a failed mincore counts as not cached.
    return known && std::all_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; });
}

bool PositionedFile::writeAt(std::int64_t offset, std::span<const std::uint8_t> bytes)
{
    if (fd_ < 0 || offset < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure, or the loop might never end.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void PositionedFile::startWriteBack(std::int64_t offset, std::int64_t length) const
{
    // As in release, a length of 0 would reach to the end of the file.
    if (fd_ < 0 || offset < 0 || length <= 0) return;
#ifdef __linux__
    // A failure here is the sync's to report.
    ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#endif
}

std::optional<std::int64_t> PositionedFile::size() const
{
    struct stat st{};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

bool PositionedFile::sync() { return fd_ >= 0 && ::fsync(fd_) == 0; }

bool PositionedFile::close()
{
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    // Forgotten even when close failed: the number may already belong to another file, so it must
    // not be closed twice.
    fd_ = -1;
    return ok;
}

namespace {

// The number in a cgroup's limit file; none for "max", a missing file or no limit at all (v1 writes a
// number near 2^63 for that).
std::optional<std::int64_t> limitIn(const std::string& path)
{
    std::ifstream in(path);
    std::string text;
    if (!(in >> text) || text == "max") return std::nullopt;
    // stoll throws on text that is no number and on a number too large; both count as no limit.
    try {
        const long long value = std::stoll(text);
        if (value <= 0 || value >= (std::int64_t{1} << 60)) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::int64_t fileCacheRoom()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    std::int64_t room = pages > 0 && page > 0 ? std::int64_t{pages} * page : 0;
    // Lines of /proc/self/cgroup: "ID:CONTROLLERS:PATH"; v2's has no controllers and a mount of its own.
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        // A line "5:cpu,memory:/a/b" gives controllers "cpu,memory" and group "/a/b". Commas are
        // put around the list below so that only the whole name "memory" matches.
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string group = line.substr(second + 1);
        std::string base, file;
        if (controllers.empty()) {
            base = "/sys/fs/cgroup";
            file = "memory.max";
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            base = "/sys/fs/cgroup/memory";
            file = "memory.limit_in_bytes";
        } else {
            continue;
        }
        // The group and every group above it may set a limit.
        while (true) {
            // The smallest limit wins; while room is 0, meaning unknown, the first limit found is
            // taken as it is.
            if (const auto limit = limitIn(base + group + "/" + file)) room = room > 0 ? std::min(room, *limit) : *limit;
            if (group.empty() || group == "/") break;
            // "/a/b" becomes "/a" and then "", whose limit file is still read before the loop
            // ends.
            group.erase(group.find_last_of('/'));
        }
    }
    return room;
}

bool fileExists(const std::string& path)
{
    struct stat st{};
    // stat follows symlinks, so a link whose target is gone counts as missing; anything but a
    // directory counts as a file.
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool directoryExists(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool renameFile(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

}  // namespace tessaro::platform
