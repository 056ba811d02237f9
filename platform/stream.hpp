#pragma once
// Byte streams: the growable memory stream that receives one encoded cell, and a file stream for
// reading a datastream back from disk.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace tessaro::platform {

class Stream {
public:
    virtual ~Stream() = default;
    // Reads up to count bytes; returns the number read (0 at the end).
    virtual std::size_t read(void* buffer, std::size_t count) = 0;
    // Writes all bytes; a stream that cannot take them raises.
    virtual void write(const void* buffer, std::size_t count) = 0;
    virtual std::int64_t position() const = 0;
    virtual void seek(std::int64_t offsetFromCurrent) = 0;
};

// Grows as it is written; growth that fails raises EStreamError.
class MemoryStream final : public Stream {
public:
    MemoryStream() = default;
    explicit MemoryStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    std::size_t read(void* buffer, std::size_t count) override;
    void write(const void* buffer, std::size_t count) override;
    std::int64_t position() const override { return static_cast<std::int64_t>(position_); }
    void seek(std::int64_t offsetFromCurrent) override;
    void setPosition(std::size_t position) { position_ = position; }

    // Empties the stream; the capacity is kept for the next cell.
    void clear();
    std::size_t size() const { return bytes_.size(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::span<const std::uint8_t> bytes() const { return bytes_; }
    // Writes the whole content to a new or truncated file; false when that fails.
    bool saveToFile(const std::string& path) const;

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// A file opened for reading; a file that cannot be opened raises EFOpenError.
class FileStream final : public Stream {
public:
    explicit FileStream(const std::string& path);
    ~FileStream() override;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    std::size_t read(void* buffer, std::size_t count) override;
    void write(const void* buffer, std::size_t count) override;
    std::int64_t position() const override;
    void seek(std::int64_t offsetFromCurrent) override;

private:
    std::FILE* file_ = nullptr;
};

}  // namespace tessaro::platform
