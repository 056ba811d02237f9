#pragma once
// The output folder chooser: a folder list and a volume list. Every folder the user reaches is written
// at once into the main window's output-folder field and becomes the process's current directory.
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <string_view>

#include "platform/exception.hpp"

namespace tessaro::ui {

// A folder that cannot be reached: it does not exist, or cannot be entered.
class EInOutError : public tessaro::Exception {
public:
    using Exception::Exception;
};

namespace message {
inline constexpr std::string_view FolderNotFound = "Папка не найдена: \"%s\"";
inline constexpr std::string_view FolderNotEntered = "Нет доступа к папке: \"%s\"";
inline constexpr std::string_view FolderNotCreated = "Не удаётся создать папку: \"%s\"";
// A folder named in the output-folder field that does not exist, as the chooser opens.
inline constexpr std::string_view CreateMissingFolder = "Папки \"%s\" нет. Создать её?";
inline constexpr std::string_view CreateFolder = "Создать";
inline constexpr std::string_view DoNotCreateFolder = "Не создавать";
}  // namespace message

// The mount points of a mount table (the text of /proc/self/mounts) that a user would recognise as
// volumes, sorted, "/" first: pseudo file systems, the system's own run-time folders and read-only
// memory file systems are left out.
QStringList parseMountTable(std::string_view table);
// The volumes of this system that are folders; "/" is always one.
QStringList systemVolumes();
// Tests replace the system's volumes with folders of their own.
void setVolumeListHook(std::function<QStringList()> hook);
// The volume of a folder: the longest volume that is the folder or one of its parents.
QString volumeOf(const QString& folder, const QStringList& volumes);

// The folder list: the folders from the root of the current volume down to the current folder, each on
// its own line, then the subfolders of the current folder. A double click or Enter opens a line.
class DirectoryListBox : public QListWidget {
    Q_OBJECT
public:
    explicit DirectoryListBox(QWidget* parent = nullptr);

    QString directory() const { return directory_; }
    // Makes folder (a full path) the current folder and the process's current directory, and signals
    // changed() when it differs from the one before; raises EInOutError when it cannot be reached.
    void setDirectory(const QString& folder);
    QString drive() const;
    // Moves to the folder this list last showed on the volume (at first its root), as a drive's
    // current folder; nothing happens when the volume is the list's own.
    void setDrive(const QString& volume);
    void refresh();

signals:
    void changed();

private:
    void openItem(QListWidgetItem* item);

    QString directory_;
    QStringList visited_;  // the folders the list has shown, the latest last
};

// The volume list: a drop-down list of the volumes by their mount points.
class DriveComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit DriveComboBox(QWidget* parent = nullptr);

    QString drive() const;
    // Selects the volume, which signals changed() when it differs from the one before.
    void setDrive(const QString& volume);
    // Reads the volumes again, keeping the selection and signalling nothing.
    void refresh();
    void showPopup() override;

signals:
    void changed();
};

class TForm2 : public QWidget {
    Q_OBJECT
public:
    // edit3 is the main window's output-folder field, which the chooser keeps up to date.
    explicit TForm2(QLineEdit* edit3, QWidget* parent = nullptr);

    DirectoryListBox* DirectoryListBox1;
    DriveComboBox* DriveComboBox1;
    QPushButton* Button1;

    // The folder list's current folder: "/" for the root, no trailing "/" otherwise.
    QString currentFolder() const { return DirectoryListBox1->directory(); }

    // Opens the list at the folder the output-folder field names, offering to make it (with the
    // folders above it) when it does not exist; declined, the list stays where it was.
    void FormShow();
    void DriveComboBox1Change();
    void DirectoryListBox1Change();
    void Button1Click();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // True when the folder the text names exists (or is something else of that name), or was made
    // at the user's word; false when the user declined.
    bool makeMissingFolder(const QString& text);

    QLineEdit* Edit3;
};

}  // namespace tessaro::ui
