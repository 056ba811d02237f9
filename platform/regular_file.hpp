#pragma once
// Opening a file that must be a regular one (a source): without blocking on a FIFO or a device, and
// with the system's reason when it cannot be opened. Never raises.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/positioned_file.hpp"

namespace tessaro::platform {

// What a name leads to, as the file system says.
enum class FileKind { Missing, Regular, Directory, Fifo, Socket, CharacterDevice, BlockDevice, Other };

// A file's identity on its file system: two names with the same identity are one file.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct OpenedFile {
    std::optional<PositionedFile> file;  // open for reading; only ever a regular file
    FileKind kind = FileKind::Missing;   // what the name leads to (Regular when file is set)
    int error = 0;                       // the system's error code when the open itself failed
    FileIdentity identity;               // of the open file
};

// Opens an existing regular file for reading. A FIFO, socket, device or folder is closed again at
// once (the open never waits for a writer, nor takes a terminal as the controlling one) and reported
// by its kind, without error; a name that cannot be opened is reported with the system's error.
OpenedFile openRegularFile(const std::string& path);

// "a FIFO", "a folder", "a character device"...: the kind as a phrase for messages.
std::string_view describeKind(FileKind kind);

// The system's text for an error code ("No such file or directory").
std::string systemReason(int error);

}  // namespace tessaro::platform
