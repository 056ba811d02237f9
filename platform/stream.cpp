/*
 * Implements a growable in-memory byte stream and a read-only stream over a stdio file. Reads and
 * writes in memory share one position, so bytes just written can be read back only after moving it
 * back. That position may lie past the end: a read there returns 0, and a non-empty write fills
 * the gap with zeros.
 */
#include "platform/stream.hpp"

#include <cstring>
#include <new>

#include "platform/exception.hpp"
#include "platform/message_format.hpp"
#include "platform/positioned_file.hpp"

namespace tessaro::platform {

std::size_t MemoryStream::read(void* buffer, std::size_t count)
{
    if (position_ >= bytes_.size()) return 0;
    const std::size_t n = std::min(count, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return n;
}

void MemoryStream::write(const void* buffer, std::size_t count)
{
    if (count == 0) return;
    try {
        // With 4 bytes stored and the position at 10, writing 3 bytes resizes to 13 and zeroes
        // bytes 4 to 9. A failed resize leaves content and position unchanged.
        if (position_ + count > bytes_.size()) bytes_.resize(position_ + count);
    } catch (const std::bad_alloc&) {
        RaiseError<EStreamError>(message::StreamOutOfMemory);
    } catch (const std::length_error&) {
        RaiseError<EStreamError>(message::StreamOutOfMemory);
    }
    std::memcpy(bytes_.data() + position_, buffer, count);
    position_ += count;
}

void MemoryStream::seek(std::int64_t offsetFromCurrent)
{
    const std::int64_t target = static_cast<std::int64_t>(position_) + offsetFromCurrent;
    // Only the lower end is clamped: from position 5, an offset of -8 gives 0.
    position_ = target < 0 ? 0 : static_cast<std::size_t>(target);
}

void MemoryStream::clear()
{
    bytes_.clear();
    position_ = 0;
}

bool MemoryStream::saveToFile(const std::string& path) const
{
    auto file = PositionedFile::open(path, PositionedFile::Mode::CreateTruncate);
    return file && file->writeAt(0, bytes_);
}

FileStream::FileStream(const std::string& path) : file_(std::fopen(path.c_str(), "rb"))
{
    if (!file_) RaiseError<EFOpenError>(formatMessage(message::CannotOpenFile, {path}));
}

FileStream::~FileStream()
{
    if (file_) std::fclose(file_);
}

// A short count can mean the end of the file or a read error.
std::size_t FileStream::read(void* buffer, std::size_t count) { return std::fread(buffer, 1, count, file_); }

void FileStream::write(const void*, std::size_t count)
{
    if (count) RaiseError<EStreamError>("Stream write error");
}

std::int64_t FileStream::position() const { return static_cast<std::int64_t>(ftello(file_)); }

void FileStream::seek(std::int64_t offsetFromCurrent) { fseeko(file_, static_cast<off_t>(offsetFromCurrent), SEEK_CUR); }

}  // namespace tessaro::platform
