#pragma once
// A file handle with positioned reads and writes at 64-bit offsets. The calls never raise: results
// report failure and the caller decides. Positioned reads on one handle may run on several threads.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tessaro::platform {

class PositionedFile {
public:
    enum class Mode {
        Read,            // an existing file, read only
        CreateTruncate,  // a new or emptied file, read and write
    };

    static std::optional<PositionedFile> open(const std::string& path, Mode mode);
    // Takes ownership of a descriptor opened elsewhere (by a folder or with flags of its own).
    static PositionedFile adopt(int fd) { return PositionedFile(fd); }

    PositionedFile(PositionedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    PositionedFile& operator=(PositionedFile&& other) noexcept;
    PositionedFile(const PositionedFile&) = delete;
    PositionedFile& operator=(const PositionedFile&) = delete;
    ~PositionedFile() { close(); }

    bool isOpen() const { return fd_ >= 0; }
    // Reads up to out.size() bytes at the offset; returns how many were read (short at the end of the
    // file, 0 on failure or for a negative offset).
    std::size_t readAt(std::int64_t offset, std::span<std::uint8_t> out) const;
    // Writes every byte at the offset; false when not all could be written (a full disk).
    bool writeAt(std::int64_t offset, std::span<const std::uint8_t> bytes);
    std::optional<std::int64_t> size() const;
    // Flushes the data to the disk; false when that fails.
    bool sync();
    // Closes the handle; false when the close reported an error.
    bool close();

private:
    explicit PositionedFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

bool fileExists(const std::string& path);
bool directoryExists(const std::string& path);
bool removeFile(const std::string& path);
bool renameFile(const std::string& from, const std::string& to);

}  // namespace tessaro::platform
