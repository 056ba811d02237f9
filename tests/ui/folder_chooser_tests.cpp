// The output folder chooser driven offscreen, with a stand-in for the main window's field Edit3 and
// its output folder button.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include "tests/ui/qt_print.hpp"
#include "ui/error_box.hpp"
#include "ui/form2.hpp"

namespace tessaro::ui {
namespace {

// One message box the code under test asked for, kept by the hook so that a test can compare its
// kind and wording.
struct Box {
    BoxKind kind;
    QString text;
};

// Builds a fresh folder tree for each test and routes volumes, message boxes and questions through
// hooks. The process's current directory starts at a inside that tree, because the chooser reads
// relative and empty fields from there and changes it as it moves.
class FolderChooser : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tree_.isValid());
        // Has to be read before the setCurrent below, or TearDown would have no way back.
        startFolder_ = QDir::currentPath();
        root_ = tree_.path();
        for (const char* sub : {"a/b", "a/c", "vol/sub", "vol/other"}) ASSERT_TRUE(QDir(root_).mkpath(QString::fromLatin1(sub)));
        ASSERT_TRUE(QDir::setCurrent(root_ + QStringLiteral("/a")));
        // Reads volumes_ at the time of the call, so a test adds its volumes before it makes the
        // form.
        setVolumeListHook([this] { return volumes_; });
        setMessageBoxHook([this](BoxKind kind, const QString& text) { boxes_.push_back({kind, text}); });
        // Answers with makeFolders_ as it stands when the question comes, so one test can decline
        // first and accept later.
        setQuestionHook([this](const QString& text) {
            questions_.push_back(text);
            return makeFolders_;
        });
    }
    void TearDown() override
    {
        // The hooks hold a pointer to this fixture, so they have to go before it is destroyed.
        setVolumeListHook(nullptr);
        setMessageBoxHook(nullptr);
        setQuestionHook(nullptr);
        // The current directory belongs to the whole process. Left inside tree_, it would be a
        // deleted folder for whatever runs next.
        QDir::setCurrent(startFolder_);
    }

    QString at(const char* relative) const { return root_ + QLatin1Char('/') + QString::fromUtf8(relative); }

    // The main window's output folder button.
    static void SpeedButton2Click(TForm2& form, QLineEdit& edit3)
    {
        // Showing comes first: the form takes its starting folder from what the field holds at
        // that moment. Writing currentFolder() into the field before that would overwrite the
        // typed path the test wants opened.
        form.show();
        edit3.setText(form.currentFolder());
        edit3.setCursorPosition(static_cast<int>(edit3.text().size()));
    }

    static QStringList lines(const TForm2& form)
    {
        QStringList out;
        for (int i = 0; i < form.DirectoryListBox1->count(); ++i) out << form.DirectoryListBox1->item(i)->text();
        return out;
    }

    // The last exact match is taken. Path elements stand above the subfolders, so when a name
    // occurs twice the lower line wins. Gives null when no line matches.
    static QListWidgetItem* line(const TForm2& form, const QString& text)
    {
        const auto found = form.DirectoryListBox1->findItems(text, Qt::MatchExactly);
        return found.isEmpty() ? nullptr : found.back();
    }

    // The assertion leaves only this helper when the line is missing; the calling test goes on and
    // fails at its next check.
    static void doubleClick(TForm2& form, const QString& text)
    {
        QListWidgetItem* item = line(form, text);
        ASSERT_TRUE(item) << text.toStdString();
        QListWidget* list = form.DirectoryListBox1;
        // A double click is a click followed by the double-click event, as a real mouse sends it.
        const QPoint centre = list->visualItemRect(item).center();
        // visualItemRect is in viewport coordinates, so the events go to the viewport and not to
        // the list widget itself.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, centre);
    }

    static void pressEnterOn(TForm2& form, const QString& text)
    {
        QListWidgetItem* item = line(form, text);
        ASSERT_TRUE(item) << text.toStdString();
        form.DirectoryListBox1->setCurrentItem(item);
        QTest::keyClick(form.DirectoryListBox1, Qt::Key_Return);
    }

    // The four places that must agree after each move: the form's own folder, the field, its
    // cursor behind the last character, and the process's current directory. Pass the folder as an
    // absolute path without a trailing slash, except for the root.
    static void expectAt(const TForm2& form, const QLineEdit& edit3, const QString& folder)
    {
        EXPECT_EQ(form.currentFolder(), folder);
        EXPECT_EQ(edit3.text(), folder);
        EXPECT_EQ(edit3.cursorPosition(), folder.size());
        EXPECT_EQ(QDir::currentPath(), folder);
    }

    // Removes the whole tree when the fixture is destroyed, which is after TearDown has left it.
    QTemporaryDir tree_;
    QString startFolder_;
    QString root_;
    // Just the root by default, so that the machine's real mounts cannot influence a test.
    QStringList volumes_{QStringLiteral("/")};
    std::vector<Box> boxes_;
    QStringList questions_;
    bool makeFolders_ = false;  // the answer to the offer to make a missing folder
};

TEST_F(FolderChooser, HasItsCaptionAndControls)
{
    QLineEdit edit3;
    TForm2 form(&edit3);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.windowTitle(), "Сохранить");
    EXPECT_EQ(form.size(), QSize(221, 183));
    EXPECT_EQ(form.findChild<QWidget*>("DirectoryListBox1")->geometry(), QRect(0, 0, 221, 153));
    EXPECT_EQ(form.findChild<QWidget*>("DriveComboBox1")->geometry(), QRect(0, 160, 153, 19));
    // The controls share the strip below the list: the button spans x 159 to 217 and y 160 to 180,
    // inside the 221 by 183 window.
    EXPECT_EQ(form.findChild<QWidget*>("Button1")->geometry(), QRect(159, 160, 58, 20));
    EXPECT_EQ(form.Button1->text(), "выбрать");
}

TEST_F(FolderChooser, StartsAtTheCurrentDirectoryWhenEdit3IsEmpty)
{
    QLineEdit edit3;
    TForm2 form(&edit3);
    SpeedButton2Click(form, edit3);
    expectAt(form, edit3, at("a"));
}

TEST_F(FolderChooser, OpensWhereEdit3PointsWithThePathDownToIt)
{
    QLineEdit edit3;
    TForm2 form(&edit3);
    // The trailing slash must be gone from the form, the field and the current directory
    // afterwards.
    edit3.setText(at("vol/sub") + QStringLiteral("/"));
    SpeedButton2Click(form, edit3);
    expectAt(form, edit3, at("vol/sub"));

    // The list shows the volume, each path element down to the open folder, then its subfolders.
    // With a tree at /tmp/t this gives "/", "tmp", "t", "vol", "sub".
    QStringList expected{QStringLiteral("/")};
    expected << at("vol/sub").split(QLatin1Char('/'), Qt::SkipEmptyParts);
    EXPECT_EQ(lines(form), expected);  // no subfolders
    EXPECT_EQ(form.DirectoryListBox1->currentItem()->text(), "sub");
    EXPECT_EQ(form.DriveComboBox1->currentText(), "/");

    // Closes the chooser, so that the next click is a real opening that reads the field again.
    form.Button1Click();
    edit3.setText(at("a"));
    SpeedButton2Click(form, edit3);
    expected = QStringList{QStringLiteral("/")};
    expected << at("a").split(QLatin1Char('/'), Qt::SkipEmptyParts) << QStringLiteral("b") << QStringLiteral("c");
    EXPECT_EQ(lines(form), expected);
    // Runs only on request: the variable names the folder the pictures go to, and nothing is
    // checked here.
    if (qEnvironmentVariableIsSet("TESSARO_SCREENSHOTS")) {
        const QString shots = qEnvironmentVariable("TESSARO_SCREENSHOTS");
        form.grab().save(shots + QStringLiteral("/chooser.png"));
        edit3.setText(QStringLiteral("/usr"));
        form.hide();
        SpeedButton2Click(form, edit3);
        form.grab().save(shots + QStringLiteral("/chooser-usr.png"));
    }
}

TEST_F(FolderChooser, WritesEveryFolderItReachesAtOnce)
{
    QLineEdit edit3;
    TForm2 form(&edit3);
    SpeedButton2Click(form, edit3);

    doubleClick(form, QStringLiteral("b"));
    expectAt(form, edit3, at("a/b"));
    EXPECT_TRUE(form.isVisible());  // nothing waits for "выбрать"

    // Text typed while the chooser is open is not read; the next move writes over it.
    edit3.setText(QStringLiteral("typed meanwhile"));
    // Here "a" is the path element above the open folder b, so Enter goes up. The next Enter goes
    // down into a subfolder.
    pressEnterOn(form, QStringLiteral("a"));
    expectAt(form, edit3, at("a"));

    pressEnterOn(form, QStringLiteral("c"));
    expectAt(form, edit3, at("a/c"));
}

TEST_F(FolderChooser, GoingUpToTheRootWritesASlash)
{
    QLineEdit edit3;
    TForm2 form(&edit3);
    SpeedButton2Click(form, edit3);
    ASSERT_EQ(form.DirectoryListBox1->item(0)->text(), "/");
    doubleClick(form, QStringLiteral("/"));
    expectAt(form, edit3, QStringLiteral("/"));
    EXPECT_EQ(lines(form).first(), "/");
    EXPECT_EQ(form.DirectoryListBox1->count() > 1, true);  // the root's own folders follow
}

TEST_F(FolderChooser, MovesToAnotherVolumesCurrentFolder)
{
    // An ordinary folder of the tree, passed off as a mount point by the hook.
    volumes_ << at("vol");
    QLineEdit edit3;
    TForm2 form(&edit3);
    SpeedButton2Click(form, edit3);
    ASSERT_EQ(form.DriveComboBox1->count(), 2);
    ASSERT_EQ(form.DriveComboBox1->currentText(), "/");

    form.DriveComboBox1->setFocus();
    QTest::keyClick(form.DriveComboBox1, Qt::Key_Down);
    expectAt(form, edit3, at("vol"));  // a volume not visited yet: its root
    // On another volume the list starts at its mount point, written as a full path, not at "/".
    // The subfolders come sorted: SetUp made sub before other.
    EXPECT_EQ(lines(form), (QStringList{at("vol"), QStringLiteral("other"), QStringLiteral("sub")}));

    doubleClick(form, QStringLiteral("sub"));
    expectAt(form, edit3, at("vol/sub"));

    QTest::keyClick(form.DriveComboBox1, Qt::Key_Up);
    expectAt(form, edit3, at("a"));  // where the list was on "/"
    QTest::keyClick(form.DriveComboBox1, Qt::Key_Down);
    expectAt(form, edit3, at("vol/sub"));
    EXPECT_TRUE(boxes_.empty());
}

// A mount point counts as part of its own volume, not of the one above. Entering it by a double
// click must therefore switch the combo box and restart the list at the new volume.
TEST_F(FolderChooser, OpeningAMountPointMovesTheVolumeList)
{
    volumes_ << at("vol");
    QLineEdit edit3;
    TForm2 form(&edit3);
    // Starts one level above vol, so that vol is a subfolder line that can be double-clicked.
    edit3.setText(root_);
    SpeedButton2Click(form, edit3);
    EXPECT_EQ(form.DriveComboBox1->currentText(), "/");
    doubleClick(form, QStringLiteral("vol"));
    expectAt(form, edit3, at("vol"));
    EXPECT_EQ(form.DriveComboBox1->currentText(), at("vol"));
    EXPECT_EQ(form.DirectoryListBox1->item(0)->text(), at("vol"));
}

TEST_F(FolderChooser, OpeningAFolderOnAnotherVolumeSelectsThatVolume)
{
    volumes_ << at("vol");
    QLineEdit edit3;
    TForm2 form(&edit3);
    edit3.setText(at("vol/other"));
    SpeedButton2Click(form, edit3);
    expectAt(form, edit3, at("vol/other"));
    EXPECT_EQ(form.DriveComboBox1->currentText(), at("vol"));
    EXPECT_EQ(lines(form), (QStringList{at("vol"), QStringLiteral("other")}));
}

TEST_F(FolderChooser, ReopensWhereItWasLeft)
{
    QLineEdit edit3;
    TForm2 form(&edit3);
    SpeedButton2Click(form, edit3);
    doubleClick(form, QStringLiteral("c"));
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(edit3.text(), at("a/c"));

    // With the field empty, the chooser has to come back to a/c by itself, not to the folder the
    // test began in.
    edit3.clear();
    SpeedButton2Click(form, edit3);
    expectAt(form, edit3, at("a/c"));
    form.close();  // the close button hides it like "выбрать"
    EXPECT_FALSE(form.isVisible());

    // A filled field takes precedence over the place the chooser was left at.
    edit3.setText(at("vol"));
    SpeedButton2Click(form, edit3);
    expectAt(form, edit3, at("vol"));
}

// The relative b is joined to the current directory a, and the field then holds the absolute path.
TEST_F(FolderChooser, ReadsARelativeFolderFromTheCurrentDirectory)
{
    QLineEdit edit3;
    TForm2 form(&edit3);
    edit3.setText(QStringLiteral("b"));
    SpeedButton2Click(form, edit3);
    expectAt(form, edit3, at("a/b"));
}

// A folder that does not exist is offered to be made, with the folders above it, as the command line
// makes it; declined, the chooser stays where it was and says nothing more.
TEST_F(FolderChooser, OffersToMakeAFolderThatDoesNotExist)
{
    QLineEdit edit3;
    TForm2 form(&edit3);
    SpeedButton2Click(form, edit3);
    // Moves away from the starting folder first, so that staying at a/b can be told from falling
    // back to a.
    doubleClick(form, QStringLiteral("b"));
    form.Button1Click();

    edit3.setText(at("missing/x"));
    SpeedButton2Click(form, edit3);
    EXPECT_TRUE(form.isVisible());
    ASSERT_EQ(questions_.size(), 1);
    EXPECT_EQ(questions_[0], "Папки \"" + at("missing/x") + "\" нет. Создать её?");
    EXPECT_TRUE(boxes_.empty());
    // Declining must not leave even the upper folder behind.
    EXPECT_FALSE(QFileInfo::exists(at("missing")));
    expectAt(form, edit3, at("a/b"));

    form.Button1Click();
    makeFolders_ = true;
    edit3.setText(QStringLiteral("../new/deeper"));  // read from the current directory, a/b
    SpeedButton2Click(form, edit3);
    // The list of questions is not cleared in between: one from the declined opening and one from
    // this one.
    EXPECT_EQ(questions_.size(), 2);
    EXPECT_TRUE(boxes_.empty());
    // From a/b, ".." is a, so the path becomes a/new/deeper; new and deeper are both created by
    // one consent.
    EXPECT_TRUE(QFileInfo(at("a/new/deeper")).isDir());
    expectAt(form, edit3, at("a/new/deeper"));
}

TEST_F(FolderChooser, ReportsWhatIsNoFolderAndStaysWhereItWas)
{
    // Consent is given in advance, so that the second row gets as far as trying to create the
    // folder and failing.
    makeFolders_ = true;
    QLineEdit edit3;
    TForm2 form(&edit3);
    SpeedButton2Click(form, edit3);
    doubleClick(form, QStringLiteral("b"));
    form.Button1Click();
    QFile file(at("a/file.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    // A file is not a folder, and none can be made below it.
    struct Row {
        const char* typed;
        QString message;
    };
    // The first path exists but is a file, so it is reported as not found. The second does not
    // exist and cannot be created, since its parent is a file, so it gets the other message.
    const Row rows[] = {
        {"a/file.txt", "Папка не найдена: \"" + at("a/file.txt") + "\""},
        {"a/file.txt/x", "Не удаётся создать папку: \"" + at("a/file.txt/x") + "\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        // Cleared for each row, so that the count of one below means exactly one box per opening.
        boxes_.clear();
        form.Button1Click();
        edit3.setText(at(row.typed));
        SpeedButton2Click(form, edit3);
        EXPECT_TRUE(form.isVisible());
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].kind, BoxKind::Error);
        EXPECT_EQ(boxes_[0].text, row.message);
        expectAt(form, edit3, at("a/b"));
    }
}

TEST_F(FolderChooser, AVolumeThatCannotBeEnteredLeavesBothListsAlone)
{
    volumes_ << at("gone");  // listed, but no such folder
    QLineEdit edit3;
    TForm2 form(&edit3);
    SpeedButton2Click(form, edit3);
    // Taken before the failed move, to compare the whole list and not just the open folder.
    const QStringList before = lines(form);
    form.DriveComboBox1->setFocus();
    QTest::keyClick(form.DriveComboBox1, Qt::Key_Down);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Папка не найдена: \"" + at("gone") + "\"");
    // The combo box has to return to the old volume although the key had already moved its
    // selection.
    EXPECT_EQ(form.DriveComboBox1->currentText(), "/");
    EXPECT_EQ(lines(form), before);
    expectAt(form, edit3, at("a"));
}

// The real volumes of this machine; the test needs a second one to move to.
TEST_F(FolderChooser, MovesToAnotherVolumeOfThisMachine)
{
    // Removes the fixed list SetUp put in, so that the form works with the real volumes too.
    setVolumeListHook(nullptr);
    const QStringList volumes = systemVolumes();
    ASSERT_FALSE(volumes.isEmpty());
    EXPECT_EQ(volumes.first(), "/");
    for (const QString& v : volumes) EXPECT_TRUE(QFileInfo(v).isDir()) << v.toStdString();
    // Skipped only here, since the checks above hold with a single volume as well.
    if (volumes.size() < 2) GTEST_SKIP() << "this machine has one volume";

    QLineEdit edit3;
    TForm2 form(&edit3);
    SpeedButton2Click(form, edit3);
    const QString here = form.DriveComboBox1->currentText();
    // Picks a volume other than the open one. The temporary tree need not lie on "/": with "/" and
    // "/tmp" listed and "/tmp" open, this takes "/"; with "/" open, it takes the second entry.
    const QString other = volumes.first() == here ? volumes[1] : volumes.first();
    form.DriveComboBox1->setCurrentIndex(form.DriveComboBox1->findText(other));
    expectAt(form, edit3, other);
    EXPECT_EQ(form.DirectoryListBox1->item(0)->text(), other);
}

// One mount table, in the line format of /proc/mounts, and the volumes expected from it.
struct MountCase {
    std::string name;
    std::string table;
    QStringList volumes;
};
// GoogleTest finds this by argument-dependent lookup, so it stays in the namespace of MountCase;
// failures then print the case name.
void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }
class MountTable : public testing::TestWithParam<MountCase> {};

TEST_P(MountTable, KeepsTheVolumesAUserKnows)
{
    EXPECT_EQ(parseMountTable(GetParam().table), GetParam().volumes);
}

// The expected lists hold "/" even when the table does not name it, and are sorted: /backup
// precedes /data although its line comes later. "\\040" is the table's octal escape for a space.
// In the damaged table, lines with too few fields or a relative mount point are dropped, a
// repeated one counts once, and the last line is read without a newline. The case names become
// test names, so they stay alphanumeric.
INSTANTIATE_TEST_SUITE_P(FolderChooser, MountTable, testing::Values(
    MountCase{"PseudoFileSystemsLeftOut",
              "proc /proc proc rw 0 0\nsysfs /sys sysfs rw 0 0\ncgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
              "devtmpfs /dev devtmpfs rw 0 0\n/dev/sda1 / ext4 rw 0 0\n/dev/sda2 /home ext4 rw 0 0\n",
              {"/", "/home"}},
    MountCase{"RunTimeMemoryFoldersLeftOut",
              "tmpfs /run tmpfs rw 0 0\ntmpfs /run/user/1000 tmpfs rw 0 0\ntmpfs /dev/shm tmpfs rw 0 0\n"
              "tmpfs /tmp tmpfs rw 0 0\ntmpfs /mnt/tools tmpfs ro,nosuid 0 0\n",
              {"/", "/tmp"}},
    MountCase{"RemovableMediaKept",
              "/dev/sdb1 /media/anna/USB\\040STICK vfat rw 0 0\n/dev/sdc1 /run/media/anna/CARD exfat rw 0 0\n",
              {"/", "/media/anna/USB STICK", "/run/media/anna/CARD"}},
    MountCase{"ContainerAndPackageLayersLeftOut",
              "overlay / overlay rw,lowerdir=/a 0 0\noverlay /var/lib/docker/overlay2/x/merged overlay rw 0 0\n"
              "/dev/loop3 /snap/core/123 squashfs ro 0 0\n/dev/vdb /work ext4 rw 0 0\n",
              {"/", "/work"}},
    MountCase{"DuplicatesAndDamagedLinesSkipped",
              "/dev/sda2 /data ext4 rw 0 0\n/dev/sda2 /data ext4 rw 0 0\nbroken\n\n/dev/x relative ext4 rw\n"
              "/dev/sda3 /backup xfs rw 0 0",
              {"/", "/backup", "/data"}},
    MountCase{"EmptyTable", "", {"/"}}),
    [](const auto& row) { return row.param.name; });

TEST(FolderChooserVolumes, AFolderBelongsToTheLongestMountPointAboveIt)
{
    const QStringList volumes{"/", "/data", "/data/maps/mnt", "/media/USB STICK"};
    struct Row {
        const char* folder;
        const char* volume;
    };
    // Matching goes by whole path elements: "/dataset" begins with the letters of "/data" but
    // belongs to "/", and "/media/USB" is not inside "/media/USB STICK". Among several matches the
    // deepest wins, so "/data/maps/mnt/x" goes to "/data/maps/mnt" while "/data/maps" stays with
    // "/data".
    for (const Row& row : {Row{"/", "/"}, Row{"/tmp", "/"}, Row{"/data", "/data"}, Row{"/data/maps", "/data"},
                           Row{"/dataset", "/"}, Row{"/data/maps/mnt/x", "/data/maps/mnt"},
                           Row{"/media/USB STICK/maps", "/media/USB STICK"}, Row{"/media/USB", "/"}}) {
        SCOPED_TRACE(row.folder);
        EXPECT_EQ(volumeOf(QString::fromUtf8(row.folder), volumes), QString::fromUtf8(row.volume));
    }
}

}  // namespace
}  // namespace tessaro::ui
