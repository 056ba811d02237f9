#pragma once
// Where a level file's bytes come from: a file on this machine, or anything else that can read a range
// of bytes at an offset (a copy over HTTP, bytes in memory). A level file is read only through this,
// so the checks of the reading side hold whatever the bytes' home.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/positioned_file.hpp"

namespace tessaro::reader {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to out.size() bytes at the offset until out is full, the bytes end or a read fails: the
    // bytes read, and the system's error code when a read failed (0 when the bytes simply ended).
    // May be called from several threads at once.
    virtual platform::ReadOutcome readAt(std::int64_t offset, std::span<std::uint8_t> out) const = 0;
    // The number of bytes, as they were when the source was opened.
    virtual std::int64_t size() const = 0;
    // What stands for this version of the bytes: equal identities mean the same bytes. For a file, its
    // device, inode, size and times of change; for a copy elsewhere, whatever that place says (an
    // entity tag). A server compares it with what the folder holds now before it sends a byte.
    virtual std::string identity() const = 0;
};

// A level file on this machine, read through its descriptor.
class FileSource final : public ByteSource {
public:
    // Opens a regular file for reading (a folder, a pipe or a device is refused with the reason in
    // errno, ENOTSUP for "not a regular file" and EISDIR for a folder); nullopt on failure.
    static std::shared_ptr<FileSource> open(const std::string& path);
    // The same for `name` in the folder open as `folderDescriptor`, without following a link: a name
    // that is a link is refused (ELOOP). `path` names it in messages.
    static std::shared_ptr<FileSource> openIn(int folderDescriptor, const std::string& name, std::string path);

    platform::ReadOutcome readAt(std::int64_t offset, std::span<std::uint8_t> out) const override;
    std::int64_t size() const override { return size_; }
    std::string identity() const override { return identity_; }
    const std::string& path() const { return file_.path(); }
    // The descriptor the bytes are read from, for a server that sends them without copying.
    int descriptor() const { return descriptor_; }
    // When the file's bytes were last changed, in seconds since 1970 (UTC), as it was opened.
    std::int64_t modifiedSeconds() const { return modified_; }

    // The identity of the file that `name` in the folder is now, without following a link (a link gives
    // an identity no regular file has); nullopt when it cannot be looked at.
    static std::optional<std::string> identityIn(int folderDescriptor, const std::string& name);

private:
    static std::shared_ptr<FileSource> adopt(int fd, std::string path);
    FileSource(platform::PositionedFile file, int descriptor, std::int64_t size, std::int64_t modified, std::string identity)
        : file_(std::move(file)), descriptor_(descriptor), size_(size), modified_(modified), identity_(std::move(identity)) {}
    platform::PositionedFile file_;
    int descriptor_ = -1;
    std::int64_t size_ = 0;
    std::int64_t modified_ = 0;
    std::string identity_;
};

}  // namespace tessaro::reader
