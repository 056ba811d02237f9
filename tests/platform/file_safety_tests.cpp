// The output folder held by its descriptor (lock, exclusive creation, renames) and the opening of
// files that must be regular, against names planted by someone else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "platform/output_folder.hpp"
#include "platform/regular_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace tessaro::platform {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Gives back a marker text when the file can't be opened, so a comparison fails with a readable
// message. The buffer is cut to the number of bytes actually read, which may be fewer than the
// size promised.
std::string readText(const fs::path& path)
{
    auto file = PositionedFile::open(path.string(), PositionedFile::Mode::Read);
    if (!file) return "<unreadable>";
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file->size().value_or(0)));
    bytes.resize(file->readAt(0, bytes));
    return std::string(bytes.begin(), bytes.end());
}

// A failed ASSERT here ends only this helper; the calling test is marked failed but runs on.
void writeText(const fs::path& path, const std::string& text)
{
    auto file = PositionedFile::open(path.string(), PositionedFile::Mode::CreateTruncate);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->writeAt(0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// Throws on failure because a function that returns a value can't use gtest's ASSERT macros; gtest
// reports the exception as a failure of the test. The folder is moved out of the optional, so the
// caller becomes its one holder.
OutputFolder openFolder(const fs::path& path)
{
    int error = 0;
    auto folder = OutputFolder::open(path.string(), error);
    if (!folder) throw std::runtime_error("cannot open " + path.string() + ": " + systemReason(error));
    return std::move(*folder);
}

// ---- The run's lock ---------------------------------------------------------------------------------

TEST(OutputFolderLock, IsRefusedAtOnceToASecondHolderByAnyPathUntilTheFirstGoes)
{
    TempDir dir;
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    // A second path to the same folder, used to show that the lock doesn't depend on the path it
    // was opened by.
    fs::create_directory_symlink(out, dir.path() / "alias");
    int error = 0;
    {
        // The braces matter: the holders go at the closing one, and the check after it depends on
        // the lock having gone with them.
        OutputFolder first = openFolder(out);
        ASSERT_TRUE(first.tryLock(error)) << systemReason(error);
        OutputFolder second = openFolder(out);
        // Both holders are in one process, so a lock owned by the process as a whole would wrongly
        // be granted here. It has to belong to the opened folder.
        EXPECT_FALSE(second.tryLock(error));
        EXPECT_EQ(error, EWOULDBLOCK);
        OutputFolder viaAlias = openFolder(dir.path() / "alias");
        EXPECT_FALSE(viaAlias.tryLock(error)) << "the lock is the folder's, not its name's";

        // Another process is refused just the same, and gets the lock once this one lets go.
        const pid_t child = ::fork();
        if (child == 0) {
            int e = 0;
            // The child opens the folder anew, since the copy it inherited from `first` is the
            // holder's own. Its exit code tells the cases apart: 0 refused as expected, 1 lock
            // taken, 2 refused for another reason, 3 folder not opened. It leaves through _exit so
            // that it runs neither the parent's destructors nor the rest of the tests.
            auto other = OutputFolder::open(out.string(), e);
            ::_exit(!other ? 3 : other->tryLock(e) ? 1 : (e == EWOULDBLOCK ? 0 : 2));
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // The exit code means something only if the child ended by itself, so that is checked
        // first; a child killed by a signal fails the test too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process took the lock";
    }
    OutputFolder later = openFolder(out);
    EXPECT_TRUE(later.tryLock(error)) << "the lock went with its holder";
    EXPECT_TRUE(fs::is_empty(out)) << "the lock leaves no file behind";
}

TEST(OutputFolderLock, OpeningRefusesWhatIsNoFolderWithTheSystemsReason)
{
    TempDir dir;
    writeText(dir.path() / "plain", "x");
    // A link that points to itself can't be resolved, which the system reports as ELOOP.
    fs::create_symlink(dir.path() / "loop", dir.path() / "loop");
    struct Row {
        std::string name;
        std::string path;
        int error;
    } rows[] = {
        {"Missing", (dir.path() / "missing").string(), ENOENT},
        {"AFile", (dir.path() / "plain").string(), ENOTDIR},
        {"SymlinkLoop", (dir.path() / "loop").string(), ELOOP},
        {"NameOf256Bytes", (dir.path() / std::string(256, 'n')).string(), ENAMETOOLONG},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Set afresh for every row, so a refusal that forgets to report its reason can't pass with
        // the previous row's.
        int error = 0;
        EXPECT_FALSE(OutputFolder::open(row.path, error));
        EXPECT_EQ(error, row.error) << systemReason(error);
    }
}

// ---- Creating, renaming and removing entries ----------------------------------------------------------

struct Planted {
    std::string name;
    // `victim` is a file outside the output folder with known text; a row passes only if that text
    // is unchanged afterwards.
    std::function<void(const fs::path& folder, const fs::path& victim)> plant;  // puts something at folder/"1.tsr.tmp"
};

// Fault guarded: a file opened by name with create and truncate writes through a symlink planted at
// that name, onto any file the run may write.
TEST(OutputFolderCreation, NeverOpensAnEntryThatExistsInAnyForm)
{
    // Each row makes the name exist in another way. The dangling link is the subtle one: a check
    // that follows links would find nothing there, and a plain create would then make the link's
    // target.
    const Planted rows[] = {
        {"SymlinkToAFile", [](const fs::path& f, const fs::path& v) { fs::create_symlink(v, f / "1.tsr.tmp"); }},
        {"DanglingSymlink", [](const fs::path& f, const fs::path& v) { fs::create_symlink(v.string() + ".new", f / "1.tsr.tmp"); }},
        {"HardLinkToAFile", [](const fs::path& f, const fs::path& v) { fs::create_hard_link(v, f / "1.tsr.tmp"); }},
        {"SymlinkToAFolder", [](const fs::path& f, const fs::path& v) { fs::create_directory_symlink(v.parent_path(), f / "1.tsr.tmp"); }},
    };
    for (const Planted& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path out = dir.path() / "out";
        fs::create_directory(out);
        const fs::path victim = dir.path() / "victim";
        writeText(victim, "precious");
        row.plant(out, victim);

        OutputFolder folder = openFolder(out);
        int error = 0;
        // Exclusive creation fails on any existing entry and doesn't follow a link in the last
        // part of the name, so all four rows end in EEXIST.
        EXPECT_FALSE(folder.createExclusive("1.tsr.tmp", error));
        EXPECT_EQ(error, EEXIST);
        // Catches a truncation as well as a write. For the hard link this is the same file as the
        // planted entry, so any change made through that name would show here.
        EXPECT_EQ(readText(victim), "precious");
        EXPECT_FALSE(fs::exists(victim.string() + ".new")) << "a dangling link's target was made";
    }
}

TEST(OutputFolderCreation, UniqueNamesAreNewFilesThatNeverEndLikeALevel)
{
    TempDir dir;
    OutputFolder folder = openFolder(dir.path());
    std::set<std::string> names;
    // The same prefix is asked for every time, so the six characters added to it are all that
    // keeps the names apart.
    for (int i = 0; i < 40; ++i) {
        int error = 0;
        auto created = folder.createUnique("1.tsr.partial-", error);
        ASSERT_TRUE(created) << systemReason(error);
        const std::string& name = created->name;
        EXPECT_EQ(name.rfind("1.tsr.partial-", 0), 0u) << name;
        EXPECT_EQ(name.size(), std::string("1.tsr.partial-").size() + 6) << name;
        // A file that is still being written must not be taken for a finished level, whose name
        // ends in .tsr, whatever characters were added.
        EXPECT_NE(name.substr(name.size() - 4), ".tsr") << name;
        EXPECT_EQ(created->file.size(), 0);
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 40u);
    // Counting the folder's entries as well shows that each returned name has its file, that the
    // files outlive their handles, and that no extra ones were left behind.
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator())), 40u);
}

// The folder is resolved once: moving it away and planting a symlink at its old path sends nothing
// into the symlink's target.
TEST(OutputFolderCreation, StaysInTheFolderItOpenedWhenItsPathIsRedirected)
{
    TempDir dir;
    const fs::path out = dir.path() / "out";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(out);
    fs::create_directory(elsewhere);
    OutputFolder folder = openFolder(out);

    // The order is the point: the folder is opened first and its path redirected afterwards. Code
    // that joined the old path with a name would now write into `elsewhere`.
    fs::rename(out, dir.path() / "moved");
    fs::create_directory_symlink(elsewhere, out);

    int error = 0;
    auto created = folder.createUnique("1.tsr.partial-", error);
    ASSERT_TRUE(created) << systemReason(error);
    // Both names are taken relative to the opened folder, so the file is created and renamed
    // inside `moved`.
    ASSERT_TRUE(folder.renameEntry(created->name, "1.tsr", error)) << systemReason(error);
    EXPECT_TRUE(folder.sync(error)) << systemReason(error);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "moved" / "1.tsr"));
}

TEST(OutputFolderCreation, RenameAndRemoveReplaceASymlinkItselfNeverItsTarget)
{
    TempDir dir;
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    const fs::path victim = dir.path() / "victim";
    writeText(victim, "precious");
    // One link is there to be renamed over and the other to be removed; both lead to the same
    // victim, so a single check covers both calls.
    fs::create_symlink(victim, out / "1.tsr");
    fs::create_symlink(victim, out / "2.tsr");

    OutputFolder folder = openFolder(out);
    int error = 0;
    auto created = folder.createUnique("1.tsr.partial-", error);
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->file.writeAt(0, std::vector<std::uint8_t>{'n', 'e', 'w'}));
    // Closing before the rename gives the file its final name only once its content is written and
    // the close has succeeded.
    ASSERT_TRUE(created->file.close());
    ASSERT_TRUE(folder.renameEntry(created->name, "1.tsr", error)) << systemReason(error);
    EXPECT_TRUE(folder.removeEntry("2.tsr", error)) << systemReason(error);

    EXPECT_EQ(readText(victim), "precious");
    // Without this, reading "new" through 1.tsr would not show whether the link was replaced or
    // written through.
    EXPECT_FALSE(fs::is_symlink(out / "1.tsr"));
    EXPECT_EQ(readText(out / "1.tsr"), "new");
    EXPECT_FALSE(folder.hasEntry("2.tsr"));
    // Removing a name that is gone must fail and say why, so a caller can tell this from a real
    // removal.
    EXPECT_FALSE(folder.removeEntry("2.tsr", error));
    EXPECT_EQ(error, ENOENT);
}

// ---- Files that must be regular -------------------------------------------------------------------

struct SourceRow {
    std::string name;
    std::function<std::string(const fs::path& dir)> make;  // returns the path to open
    // The kind and the error are independent. A FIFO or a folder is refused by its kind with error
    // 0, while a file without permission is still reported as Regular, with EACCES.
    FileKind kind;
    int error;
};

// Fault guarded: a FIFO held the open forever, and /dev/zero read as a file of 0 bytes.
TEST(RegularFile, IsOpenedAndEveryOtherKindIsRefusedAtOnceWithWhatItIs)
{
    // The superuser may read a file whatever its permission bits say, so the EACCES row can't hold
    // there.
    if (::geteuid() == 0) GTEST_LOG_(INFO) << "running as root: the permission row is left out";
    const SourceRow rows[] = {
        {"Regular", [](const fs::path& d) { writeText(d / "a.bmp", "BM"); return (d / "a.bmp").string(); }, FileKind::Regular, 0},
        {"SymlinkToARegularFile",
         [](const fs::path& d) {
             writeText(d / "a.bmp", "BM");
             fs::create_symlink(d / "a.bmp", d / "link.bmp");
             return (d / "link.bmp").string();
         },
         FileKind::Regular, 0},
        {"Folder", [](const fs::path& d) { return d.string(); }, FileKind::Directory, 0},
        {"FifoWithoutWriter",
         [](const fs::path& d) {
             ::mkfifo((d / "fifo").c_str(), 0600);
             return (d / "fifo").string();
         },
         FileKind::Fifo, 0},
        {"DevZero", [](const fs::path&) { return std::string("/dev/zero"); }, FileKind::CharacterDevice, 0},
        {"Socket",
         [](const fs::path& d) {
             const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             // Zeroed first, and at most one byte less than the array is copied, so the path
             // always ends in a null byte. Binding creates the socket's entry in the folder, and
             // it stays after the descriptor is closed.
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string p = (d / "sock").string();
             p.copy(address.sun_path, sizeof address.sun_path - 1);
             ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
             ::close(s);
             return p;
         },
         FileKind::Socket, 0},
        {"Missing", [](const fs::path& d) { return (d / "missing.bmp").string(); }, FileKind::Missing, ENOENT},
        {"SymlinkLoop",
         [](const fs::path& d) {
             fs::create_symlink(d / "loop", d / "loop");
             return (d / "loop").string();
         },
         FileKind::Missing, ELOOP},
        {"NameOf256Bytes", [](const fs::path& d) { return (d / std::string(256, 'n')).string(); }, FileKind::Missing,
         ENAMETOOLONG},
        {"NoPermission",
         [](const fs::path& d) {
             writeText(d / "locked.bmp", "BM");
             fs::permissions(d / "locked.bmp", fs::perms::none);
             return (d / "locked.bmp").string();
         },
         FileKind::Regular, EACCES},
    };
    for (const SourceRow& row : rows) {
        if (row.error == EACCES && ::geteuid() == 0) continue;
        SCOPED_TRACE(row.name);
        // Declared inside the loop and before the open starts, so each row has an empty folder
        // that outlives the thread working in it.
        TempDir dir;
        const std::string path = row.make(dir.path());
        // An open that waited for a FIFO's writer would never return: give it one after a while, so
        // the test fails instead of hanging.
        auto opening = std::async(std::launch::async, [&] { return openRegularFile(path); });
        // The open runs on another thread only so that this wait can notice it hanging; one second
        // is ample for a call that should return at once.
        if (opening.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
            ADD_FAILURE() << "the open waited";
            // Opening the writing end lets a blocked reader go on, so get() below can return.
            // O_NONBLOCK keeps this open from waiting in turn: with no reader there it fails at
            // once.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        const OpenedFile opened = opening.get();
        EXPECT_EQ(opened.kind, row.kind) << describeKind(opened.kind);
        EXPECT_EQ(opened.error, row.error) << systemReason(opened.error);
        // A file is handed over only when both conditions hold, so the refused kinds must come
        // without one even though their error is 0.
        EXPECT_EQ(opened.file.has_value(), row.kind == FileKind::Regular && row.error == 0);
        if (opened.file) {
            EXPECT_EQ(opened.file->size(), 2);
        }
    }
}

TEST(RegularFile, IdentityIsTheSameUnderEveryNameOfOneFileOnly)
{
    TempDir dir;
    writeText(dir.path() / "a.bmp", "one");
    // Has the same content as a.bmp but is another file, so an identity drawn from the content
    // would be caught below.
    writeText(dir.path() / "copy.bmp", "one");
    fs::create_hard_link(dir.path() / "a.bmp", dir.path() / "1.tsr");
    fs::create_symlink(dir.path() / "a.bmp", dir.path() / "2.tsr");
    const OpenedFile opened = openRegularFile((dir.path() / "a.bmp").string());
    ASSERT_TRUE(opened.file);
    OutputFolder folder = openFolder(dir.path());
    EXPECT_EQ(folder.identityOf("1.tsr"), opened.identity) << "a hard link is the same file";
    // The entry itself is looked at and not what it leads to, so a link in the folder is told
    // apart from the source it points to.
    EXPECT_NE(folder.identityOf("2.tsr"), opened.identity) << "a symlink is an entry of its own";
    EXPECT_NE(folder.identityOf("copy.bmp"), opened.identity);
    EXPECT_FALSE(folder.identityOf("missing"));
    int error = 0;
    auto names = folder.entryNames(error);
    ASSERT_TRUE(names);
    // Compared as a set because a folder lists its entries in no fixed order. The system's own "."
    // and ".." must not be among them.
    EXPECT_EQ(std::set<std::string>(names->begin(), names->end()),
              (std::set<std::string>{"a.bmp", "copy.bmp", "1.tsr", "2.tsr"}));
}

}  // namespace
}  // namespace tessaro::platform
