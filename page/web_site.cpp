/*
 * Gathers the viewer page's files, generates pyramid.json and manifest.json from an opened
 * pyramid, and puts them all into the pyramid's folder. writeSite drives this: it builds every
 * file in memory as a SiteFile, then has refuseFilesNotOurs look at what the folder holds, and
 * only then writes file by file through subfolder and replaceIn. Below the top folder, entries are
 * reached by descriptor and name, so a link put there is noticed rather than followed.
 * checkSiteFiles runs the same look on its own. Failed lookups, reads and writes raise ESiteError;
 * entries that must stay raise ESiteNotOurs.
 */
#include "page/web_site.hpp"

#include "page/iiif_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <system_error>

#include "platform/json_text.hpp"
#include "platform/message_format.hpp"
#include "page/site_errors.hpp"

#ifndef TESSARO_SITE_BUILD_DIR
#define TESSARO_SITE_BUILD_DIR ""
#endif

namespace tessaro::web {
namespace {

namespace fs = std::filesystem;

// Asks Linux for the running binary through /proc/self/exe; an empty result makes findSiteRoot
// pass over the installed location.
std::string programFolder()
{
    std::array<char, 4096> buffer{};
    // readlink adds no terminator, so the string below is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return {};
    return fs::path(std::string(buffer.data(), static_cast<std::size_t>(n))).parent_path().string();
}

bool holdsPage(const fs::path& folder)
{
    // The error code turns a missing or unreadable folder into false instead of an exception. An
    // empty folder is ruled out first, because the joined path would then name index.html in the
    // working directory.
    std::error_code ec;
    return !folder.empty() && fs::is_regular_file(folder / pageName, ec);
}


// A reader's message without the folder's own path: the page names files as the folder's visitor sees them.
std::string withoutFolder(std::string message, const std::string& folder)
{
    // The prefix with the slash goes first: "/data/scan/level1" becomes "level1", where removing
    // the bare folder first would leave "/level1".
    for (const std::string& prefix : {folder + "/", folder}) {
        // An empty folder yields the prefixes "/" and "". The first would strip every slash from
        // the message, and the second is found at once and erases nothing, so the loop below would
        // never end.
        if (prefix.size() <= 1) continue;
        // The search resumes at the same position because erasing moves the rest of the text
        // there.
        for (std::size_t at = message.find(prefix); at != std::string::npos; at = message.find(prefix, at))
            message.erase(at, prefix.size());
    }
    return message;
}

}  // namespace

// The first candidate that holds index.html wins. A TESSARO_SITE_DIR without the page is therefore
// not an error in itself: the search goes on, and the folder is named in the message only if every
// candidate fails.
std::string findSiteRoot()
{
    std::vector<fs::path> candidates;
    if (const char* env = std::getenv("TESSARO_SITE_DIR"); env && *env) candidates.emplace_back(env);
    // A program in /usr/bin gives /usr/share/tessaro/site: one step up from the program's folder,
    // then down.
    if (const std::string program = programFolder(); !program.empty())
        candidates.push_back(fs::path(program).parent_path() / "share" / "tessaro" / "site");
    if (*TESSARO_SITE_BUILD_DIR) candidates.emplace_back(TESSARO_SITE_BUILD_DIR);
    std::string searched;
    for (const fs::path& c : candidates) {
        if (holdsPage(c)) return c.string();
        searched += (searched.empty() ? "" : ", ") + c.string();
    }
    RaiseError<ESiteError>(platform::formatMessage(message::SiteNotFound, {searched}));
}

std::vector<SiteFile> loadSite(const std::string& root)
{
    std::vector<SiteFile> files;
    std::error_code ec;
    // A failed start or step ends the loop with ec set, and the test after the loop turns that
    // into an error, so a partial list is not returned.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // The test is on the input stream on purpose: an empty file sets the fail bit of `bytes`,
        // not of `in`, and so loads as an entry with no bytes.
        if (!in) RaiseError<ESiteError>(platform::formatMessage(message::SiteCannotRead, {it->path().string()}));
        // generic_string keeps '/' between folders, the form that requireLibrary compares with
        // libraryName.
        files.push_back({fs::relative(it->path(), root).generic_string(), std::move(bytes).str()});
    }
    if (ec) RaiseError<ESiteError>(platform::formatMessage(message::SiteCannotReadBecause, {root, ec.message()}));
    return files;
}

std::string_view contentTypeFor(std::string_view path)
{
    // Compares the end of the path, case included: "a.PNG" matches nothing and falls through to
    // application/octet-stream.
    const auto endsWith = [&](std::string_view ext) { return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext; };
    if (endsWith(".tsr")) return "application/octet-stream";
    if (endsWith(".html")) return "text/html; charset=utf-8";
    if (endsWith(".js")) return "text/javascript; charset=utf-8";
    if (endsWith(".css")) return "text/css; charset=utf-8";
    if (endsWith(".json")) return "application/json";
    if (endsWith(".png")) return "image/png";
    if (endsWith(".txt")) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

std::string describePyramid(const reader::Pyramid& pyramid, std::size_t levelCount, const std::vector<std::string>& notes)
{
    const auto& levels = pyramid.levels();
    // A count beyond the levels present is cut to what exists; with none, the size and format
    // fields are left out and "levels" is an empty array.
    levelCount = std::min(levelCount, levels.size());
    // The spacing of the "format" pair must stay identical to descriptionMarker. holdsMarker
    // searches for that exact text, and a pyramid.json without it would be refused at the next
    // write without force.
    std::string out = "{\n  \"format\": \"tessaro-pyramid\",\n";
    if (levelCount > 0) {
        const reader::LevelFile& first = levels[0];
        const auto& h = first.header();
        out += "  \"width\": " + std::to_string(first.width()) + ",\n";
        out += "  \"height\": " + std::to_string(first.height()) + ",\n";
        out += "  \"cellSize\": " + std::to_string(first.cellSize()) + ",\n";
        // Two-way choices: any method but methodPng is reported as jpeg, and any pixel kind but
        // pixelKind8 as 24 bits.
        out += std::string("  \"method\": ") + (h.method == platform::layout::methodPng ? "\"png\"" : "\"jpeg\"") + ",\n";
        out += std::string("  \"bitsPerPixel\": ") + (h.pixelKind == platform::layout::pixelKind8 ? "8" : "24") + ",\n";
    }
    out += "  \"levelCount\": " + std::to_string(levelCount) + ",\n  \"levels\": [";
    for (std::size_t i = 0; i < levelCount; ++i) {
        const reader::LevelFile& l = levels[i];
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"level\": " + std::to_string(i + 1) + ", \"file\": ";
        // Only the file name is given, escaped as JSON, since the description lies in the same
        // folder as the levels.
        platform::appendJsonString(out, fs::path(l.path()).filename().string());
        out += ", \"width\": " + std::to_string(l.width()) + ", \"height\": " + std::to_string(l.height());
        out += ", \"cellSize\": " + std::to_string(l.cellSize()) + ", \"columns\": " + std::to_string(l.columns());
        // The factor doubles with each level: level 1 gives 1, level 2 gives 2, level 4 gives 8.
        // The 64-bit one keeps the shift from being done in int.
        out += ", \"rows\": " + std::to_string(l.rows()) + ", \"factor\": " + std::to_string(std::int64_t{1} << i);
        out += ", \"fileSize\": " + std::to_string(l.fileSize()) + ", \"emptyCells\": " + std::to_string(l.emptyCells()) + "}";
    }
    out += levelCount > 0 ? "\n  ],\n  \"problems\": [" : "],\n  \"problems\": [";
    std::vector<std::string> problems;
    // Only the reader's messages lose the folder's path; the notes are added as the caller wrote
    // them.
    for (const reader::Problem& p : pyramid.problems()) problems.push_back(withoutFolder(p.message, pyramid.folder()));
    problems.insert(problems.end(), notes.begin(), notes.end());
    bool firstProblem = true;
    for (const std::string& p : problems) {
        out += firstProblem ? "\n    " : ",\n    ";
        platform::appendJsonString(out, p);
        firstProblem = false;
    }
    out += firstProblem ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

std::string describePyramid(const reader::Pyramid& pyramid) { return describePyramid(pyramid, pyramid.levels().size()); }

void requireLibrary(const std::vector<SiteFile>& files, const std::string& root)
{
    if (std::none_of(files.begin(), files.end(), [](const SiteFile& f) { return f.path == libraryName; }))
        RaiseError<ESiteError>(platform::formatMessage(message::SiteLibraryMissing, {root + "/" + std::string(libraryName)}));
}

namespace {

// A folder open by its descriptor; closed when it goes.
class Folder {
public:
    explicit Folder(int fd = -1) : fd_(fd) {}
    Folder(Folder&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Folder& operator=(Folder&& o) noexcept
    {
        // Swapping hands the old descriptor to the source, whose destructor closes it. When the
        // source is a temporary, as in writeSite, that happens at the end of the statement.
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Folder()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

enum class EntryKind { Missing, Regular, Directory, Link, Other };

EntryKind kindIn(int folder, const std::string& name)
{
    // The link itself is examined, so a dangling link is still a Link. Any failure of the call
    // counts as Missing.
    struct stat st{};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Missing;
    if (S_ISLNK(st.st_mode)) return EntryKind::Link;
    if (S_ISREG(st.st_mode)) return EntryKind::Regular;
    if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
    return EntryKind::Other;
}

// Whether the regular file `name` in the folder holds `marker` (read through the descriptor, at most 1 MiB).
bool holdsMarker(int folder, const std::string& name, std::string_view marker)
{
    // O_NONBLOCK keeps the open from waiting if the name turns out to be a pipe, and O_NOFOLLOW
    // makes it fail on a link.
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    std::string text(1 << 20, '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    // An empty or unreadable file holds no marker and so counts as not ours.
    if (n <= 0) return false;
    text.resize(static_cast<std::size_t>(n));
    return text.find(marker) != std::string::npos;
}

std::string systemError(int error) { return std::strerror(error); }

// Writes `bytes` as `name` in the folder: a new file under a temporary name, then renamed onto the
// name, which replaces an entry there (a link itself, never its target).
void replaceIn(int folder, const std::string& name, std::string_view bytes, const std::string& shownPath)
{
    static std::mt19937_64 random(std::random_device{}());
    std::string temporary;
    int fd = -1;
    // Only a name already taken is worth another try; any other error, such as a denied
    // permission, would come back each time.
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        // The temporary file lies in the target's own folder, so the rename stays within one file
        // system.
        temporary = "." + name + ".partial-" + std::to_string(random() % 1000000000);
        fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) RaiseError<ESiteError>(platform::formatMessage(message::SiteCannotWrite, {shownPath, systemError(errno)}));
    std::size_t done = 0;
    int error = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing is treated as an input/output error, since trying again could
        // loop forever.
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // close may report a write that failed late, so it is checked before the rename; an earlier
    // error is kept as the cause.
    if (::close(fd) != 0 && error == 0) error = errno;
    // The rename comes last, so the name leads either to the old entry or to the complete new
    // file.
    if (error == 0 && ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlinkat(folder, temporary.c_str(), 0);
        RaiseError<ESiteError>(platform::formatMessage(message::SiteCannotWrite, {shownPath, systemError(error)}));
    }
}

// The subfolder `name` of a folder, made when missing; never through a link (`force` replaces a link
// by a folder of our own).
Folder subfolder(int parent, const std::string& name, bool force, const std::string& shownPath)
{
    if (force && kindIn(parent, name) == EntryKind::Link) ::unlinkat(parent, name.c_str(), 0);
    // An entry already there is accepted at this point; the open below then fails if it is a file
    // or a link.
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
        RaiseError<ESiteError>(platform::formatMessage(message::SiteCannotWrite, {shownPath, systemError(errno)}));
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) RaiseError<ESiteError>(platform::formatMessage(message::SiteCannotWrite, {shownPath, systemError(errno)}));
    return Folder(fd);
}

// Raises ESiteNotOurs naming every file of the page's names in the folder that is not ours, or a link.
void refuseFilesNotOurs(int folder, const fs::path& target, bool force)
{
    const auto shown = [&](const std::string& relative) { return (target / relative).string(); };
    std::vector<std::string> refused;
    const auto refuse = [&](std::string_view pattern, const std::string& relative) {
        refused.push_back(platform::formatMessage(pattern, {shown(relative)}));
    };
    // `force` lifts the refusal of links and of regular files without their marker. A directory or
    // special file under one of these names is refused even then.
    for (const auto& [name, marker] : {std::pair{std::string(pageName), pageMarker}, std::pair{std::string(descriptionName), descriptionMarker},
                                       std::pair{std::string(manifestName), manifestMarker}}) {
        const EntryKind kind = kindIn(folder, name);
        if (kind == EntryKind::Link && !force) refuse(message::SiteIsALink, name);
        else if (kind == EntryKind::Directory || kind == EntryKind::Other) refuse(message::SiteNotOurs, name);
        else if (kind == EntryKind::Regular && !force && !holdsMarker(folder, name, marker)) refuse(message::SiteNotOurs, name);
    }
    const EntryKind viewer = kindIn(folder, "viewer");
    if (viewer == EntryKind::Link && !force) {
        refuse(message::SiteIsALink, "viewer");
    } else if (viewer == EntryKind::Regular || viewer == EntryKind::Other) {
        refuse(message::SiteNotOurs, "viewer");
    } else if (viewer == EntryKind::Directory && !force) {
        // viewer/ is judged by main.js alone, so an existing folder without that file, even an
        // empty one, is refused.
        const Folder v(::openat(folder, "viewer", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (v.fd() < 0 || !holdsMarker(v.fd(), "main.js", scriptMarker)) refuse(message::SiteNotOurs, "viewer");
    }
    // Refusals are collected and raised together, one per line, so the user sees them all at once.
    if (!refused.empty()) {
        std::string text;
        for (const std::string& r : refused) text += (text.empty() ? "" : "\n") + r;
        RaiseError<ESiteNotOurs>(text);
    }
}

// The name of a folder as a manifest's label: "." and a trailing "/" name the folder itself.
std::string folderLabel(const std::string& folder)
{
    std::error_code error;
    // For "." in /data/scan, the absolute path ends in "/." and its canonical form in "scan",
    // which becomes the label. If that fails, the path is tidied as text only.
    const fs::path p = fs::weakly_canonical(fs::absolute(folder), error);
    return (error ? fs::path(folder).lexically_normal() : p).filename().string();
}

}  // namespace

void checkSiteFiles(const std::string& folder, bool force)
{
    const fs::path target(folder);
    const Folder top(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.fd() >= 0) refuseFilesNotOurs(top.fd(), target, force);
}

std::string writeSite(const std::string& folder, bool force, const std::string& publicUrl, const std::string& label)
{
    const reader::Pyramid pyramid = reader::Pyramid::open(folder);
    const std::string root = findSiteRoot();
    std::vector<SiteFile> files = loadSite(root);
    requireLibrary(files, root);
    // The generated files join the end of the list, so they are written after the page and its
    // scripts.
    files.push_back({std::string(descriptionName), describePyramid(pyramid)});
    const fs::path target(pyramid.folder());
    const reader::LevelFile& first = pyramid.levels().front();
    // The manifest takes its size from level 1 and the default limits; the service and description
    // addresses stay empty and so follow publicUrl.
    files.push_back({std::string(manifestName),
                     iiifManifest({publicUrl.empty() ? std::string(defaultPublicUrl) : publicUrl,
                                   label.empty() ? folderLabel(pyramid.folder()) : label, first.width(), first.height(), {}})});
    const auto shown = [&](const std::string& relative) { return (target / relative).string(); };

    // The pyramid's folder may itself be reached through a link; O_NOFOLLOW applies only to what
    // lies below it.
    Folder top(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.fd() < 0) RaiseError<ESiteError>(platform::formatMessage(message::SiteCannotWrite, {target.string(), systemError(errno)}));

    // Every file that would be replaced is looked at before anything is written: a refusal leaves
    // the folder as it was.
    refuseFilesNotOurs(top.fd(), target, force);

    for (const SiteFile& f : files) {
        // Down the folders of the file's path, each opened without following a link.
        std::vector<std::string> parts;
        for (const auto& part : fs::path(f.path)) parts.push_back(part.string());
        // Owns the subfolder opened last, while fd merely borrows its number. The parent has to
        // stay open until subfolder has returned the child, and the assignment then releases it.
        Folder at;
        int fd = top.fd();
        std::string walked;
        // Stops before the last part, the file's name: "viewer/main.js" opens "viewer" only, and
        // "index.html" stays in the top folder.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            walked += (walked.empty() ? "" : "/") + parts[i];
            at = subfolder(fd, parts[i], force, shown(walked));
            fd = at.fd();
        }
        const std::string& name = parts.back();
        // refuseFilesNotOurs looks at the top names and viewer/main.js; entries deeper down have
        // their kind examined here.
        const EntryKind kind = kindIn(fd, name);
        if (kind == EntryKind::Link && !force) RaiseError<ESiteNotOurs>(platform::formatMessage(message::SiteIsALink, {shown(f.path)}));
        // Holds with `force` too: a file cannot be renamed onto a directory.
        if (kind == EntryKind::Directory || kind == EntryKind::Other)
            RaiseError<ESiteNotOurs>(platform::formatMessage(message::SiteNotOurs, {shown(f.path)}));
        replaceIn(fd, name, f.bytes, shown(f.path));
    }
    return (target / pageName).string();
}

}  // namespace tessaro::web
