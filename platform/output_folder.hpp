#pragma once
// The output folder of a run, held by its own descriptor. The folder's path is resolved once, when it
// is opened; every name after that is looked up in that descriptor, so neither a folder swapped for
// another nor a symlink planted by one of the folder's other users can send a write elsewhere. The
// calls never raise: they return results and put the system's error code into `error`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/positioned_file.hpp"
#include "platform/regular_file.hpp"

namespace tessaro::platform {

class OutputFolder {
public:
    // Opens an existing folder; an empty path is the current directory. Symlinks along the path are
    // followed: the user names the folder.
    static std::optional<OutputFolder> open(const std::string& path, int& error);

    OutputFolder(OutputFolder&& other) noexcept;
    OutputFolder& operator=(OutputFolder&& other) noexcept;
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;
    ~OutputFolder();

    const std::string& path() const { return path_; }
    // The path of an entry, for messages: the folder as given, one separator, the name.
    std::string pathOf(std::string_view name) const;

    // Takes the advisory exclusive lock on the folder itself, without waiting: false with EWOULDBLOCK
    // when another holder (another run, in this process or any other) has it. The lock lives with the
    // descriptor, so it goes when this object does, or when the process dies; no file is left behind.
    bool tryLock(int& error);

    // Creates the entry `name`, which must not exist yet in any form (a symlink included), for reading
    // and writing.
    std::optional<PositionedFile> createExclusive(const std::string& name, int& error);

    struct CreatedFile {
        PositionedFile file;
        std::string name;
    };
    // Creates a new file named `prefix` followed by six random letters and digits, as createExclusive
    // does; other names are tried while the one drawn exists.
    std::optional<CreatedFile> createUnique(std::string_view prefix, int& error);

    // Renames an entry onto another, replacing it atomically; an entry that is a symlink is replaced
    // itself, never its target.
    bool renameEntry(const std::string& from, const std::string& to, int& error);
    // Removes an entry (a symlink itself, never its target).
    bool removeEntry(const std::string& name, int& error);
    // Flushes the folder's entries to disk, so a rename done survives a crash of the machine.
    bool sync(int& error);

    // The identity of an entry, not following a symlink; nullopt when there is none.
    std::optional<FileIdentity> identityOf(const std::string& name) const;
    // Whether an entry exists at all (a dangling symlink included).
    bool hasEntry(const std::string& name) const;
    // The names of the entries, "." and ".." left out.
    std::optional<std::vector<std::string>> entryNames(int& error) const;

private:
    OutputFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

}  // namespace tessaro::platform
