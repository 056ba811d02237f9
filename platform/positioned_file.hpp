#pragma once
// A file handle with positioned reads and writes at 64-bit offsets. The calls never raise: results
// report failure and the caller decides. Positioned reads on one handle may run on several threads.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <utility>

namespace tessaro::platform {

// What a positioned read gave: the bytes read, and the system's error code when a read failed (0 when
// the file simply ended before out was full).
struct ReadOutcome {
    std::size_t bytes = 0;
    int error = 0;
};

// One system read of up to `size` bytes at `offset` into `to` (pread's contract: bytes read, 0 at the
// end of the file, -1 with errno set on failure).
using ReadCall = std::function<ssize_t(void* to, std::size_t size, off_t offset)>;

// Reads with `read` until out is full, the file ends or a read fails; a read interrupted by a signal
// (EINTR) is retried, so only a real failure or the end of the file comes back short.
ReadOutcome readFully(const ReadCall& read, std::int64_t offset, std::span<std::uint8_t> out);

class PositionedFile {
public:
    enum class Mode {
        Read,            // an existing file, read only
        CreateTruncate,  // a new or emptied file, read and write
    };

    static std::optional<PositionedFile> open(const std::string& path, Mode mode);
    // Takes ownership of a descriptor opened elsewhere (by a folder or with flags of its own).
    static PositionedFile adopt(int fd, std::string path) { return PositionedFile(fd, std::move(path)); }

    PositionedFile(PositionedFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
    PositionedFile& operator=(PositionedFile&& other) noexcept;
    PositionedFile(const PositionedFile&) = delete;
    PositionedFile& operator=(const PositionedFile&) = delete;
    ~PositionedFile() { close(); }

    bool isOpen() const { return fd_ >= 0; }
    // The path it was opened by, for the messages that name the file.
    const std::string& path() const { return path_; }
    // Reads up to out.size() bytes at the offset; returns how many were read (short at the end of the
    // file, 0 on failure or for a negative offset).
    std::size_t readAt(std::int64_t offset, std::span<std::uint8_t> out) const;
    // The same with the reason of a short read: the system's error code, or 0 at the end of the file
    // (EBADF for a closed handle, EINVAL for a negative offset).
    ReadOutcome readAtReporting(std::int64_t offset, std::span<std::uint8_t> out) const;
    // How prefetch found a range.
    enum class Fetched {
        Failed,     // a read failed or the file ended first (the later reads report it)
        WasCached,  // every byte was in the file cache already
        Read,       // read in now
    };
    // Brings the bytes at offset .. offset + length into the system's file cache, unless they all are
    // there already, by reading them front to back (storage reads a forward run in large pieces) and
    // dropping them; so later reads of them need not wait for the storage.
    Fetched prefetch(std::int64_t offset, std::int64_t length) const;
    // Tells the system the bytes at offset .. offset + length will not be read again, so their pages
    // may leave the file cache at once rather than push out pages still to be read.
    void release(std::int64_t offset, std::int64_t length) const;
    // Whether the bytes at offset .. offset + length are all in the system's file cache now (false
    // when the system cannot tell).
    bool isCached(std::int64_t offset, std::int64_t length) const;
    // Writes every byte at the offset; false when not all could be written (a full disk).
    bool writeAt(std::int64_t offset, std::span<const std::uint8_t> bytes);
    // Has the system begin to put the bytes written at offset .. offset + length on the disk, without
    // waiting for them, so a later sync finds little left to do (nothing where the system cannot).
    void startWriteBack(std::int64_t offset, std::int64_t length) const;
    std::optional<std::int64_t> size() const;
    // Flushes the data to the disk; false when that fails.
    bool sync();
    // Closes the handle; false when the close reported an error.
    bool close();

private:
    PositionedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

// The memory the system can give this process's file cache: the physical memory, or less under the
// limit of a memory cgroup (v1 or v2) the process runs in; 0 when it cannot tell.
std::int64_t fileCacheRoom();

bool fileExists(const std::string& path);
bool directoryExists(const std::string& path);
bool removeFile(const std::string& path);
bool renameFile(const std::string& from, const std::string& to);

}  // namespace tessaro::platform
