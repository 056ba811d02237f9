#include "ui/form2.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QShowEvent>
#include <QStyle>
#include <QStyledItemDelegate>
#include <algorithm>
#include <array>

#include "platform/message_format.hpp"
#include "ui/error_box.hpp"
#include "ui/font.hpp"
#include "ui/icons.hpp"

namespace tessaro::ui {
namespace {

constexpr int itemHeight = 16;
constexpr int indentPerLevel = 8;
// Each line of the folder list carries its depth here for the delegate's indent, and its full path
// under pathRole for openItem.
constexpr int levelRole = Qt::UserRole + 1;
constexpr int pathRole = Qt::UserRole;

std::function<QStringList()>& volumeHook()
{
    // Built on first use. While it is empty, systemVolumes reads the real mount table.
    static std::function<QStringList()> hook;
    return hook;
}

// Mount tables write a space, tab, newline and backslash of a path as \040, \011, \012 and \134.
std::string unescapeMountField(std::string_view field)
{
    std::string out;
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The bound keeps all three digits inside the field; an incomplete sequence is copied as
        // it stands. For \040 the result is (0 << 6) | (4 << 3) | 0 = 32, a space, and i += 3 with
        // the loop's own step passes all four characters.
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

// Compares whole path components, so "/media/usb2" does not lie under "/media/usb". The root is a
// case of its own because adding a separator to it would give "//".
bool isUnder(const QString& path, const QString& folder)
{
    if (folder == QLatin1String("/")) return path.startsWith(QLatin1Char('/'));
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

bool isPseudoFileSystem(std::string_view type)
{
    // Matched against the whole type name. tmpfs is left out on purpose of this table's callers:
    // parseMountTable drops it only when mounted read-only.
    static constexpr std::array<std::string_view, 26> pseudo{
        "proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "securityfs", "pstore", "debugfs",
        "tracefs", "configfs", "fusectl", "mqueue", "hugetlbfs", "bpf", "binfmt_misc", "autofs",
        "efivarfs", "nsfs", "rpc_pipefs", "selinuxfs", "squashfs", "ramfs", "fuse.gvfsd-fuse",
        "fuse.portal", "fuse.lxcfs",
    };
    return std::find(pseudo.begin(), pseudo.end(), type) != pseudo.end();
}

// The system's own run-time folders, and the layers of container and package images.
bool isSystemFolder(const QString& mountPoint)
{
    // Must come before the loop, whose "/run" entry would otherwise take these mounts too.
    if (isUnder(mountPoint, QStringLiteral("/run/media"))) return false;  // removable media on some systems
    for (const char* folder : {"/proc", "/sys", "/dev", "/run", "/snap", "/var/lib/docker", "/var/lib/containers"})
        if (isUnder(mountPoint, QString::fromLatin1(folder))) return true;
    return false;
}

// Looks for a whole element of the comma-separated list: "ro" is found in "ro,nosuid" but not in
// "rw,errors=remount-ro".
bool hasOption(std::string_view options, std::string_view option)
{
    std::size_t start = 0;
    while (start <= options.size()) {
        const std::size_t end = std::min(options.find(',', start), options.size());
        if (options.substr(start, end - start) == option) return true;
        start = end + 1;
    }
    return false;
}

// Relative text is resolved against the process's working directory, which setDirectory moves.
// Cleaning removes trailing separators and "..", so paths can be compared as text.
QString absoluteFolder(const QString& text)
{
    return QDir::cleanPath(QDir::current().absoluteFilePath(text));
}

QString childPath(const QString& folder, const QString& name)
{
    return folder == QLatin1String("/") ? folder + name : folder + QLatin1Char('/') + name;
}

// Lines of the folder list are indented by their depth below the volume's root.
class IndentDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem indented(option);
        indented.rect.setLeft(option.rect.left() + index.data(levelRole).toInt() * indentPerLevel);
        QStyledItemDelegate::paint(painter, indented, index);
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // The width grows by the same indent that paint applies, so a deep line is not measured
        // too narrow: depth 3 adds 24 pixels.
        size.rwidth() += index.data(levelRole).toInt() * indentPerLevel;
        size.setHeight(itemHeight);
        return size;
    }
};

QString utf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// The root is always present and always first, whatever the table holds; the callers' begin() + 1
// relies on it.
QStringList parseMountTable(std::string_view table)
{
    QStringList volumes{QStringLiteral("/")};
    std::size_t lineStart = 0;
    while (lineStart < table.size()) {
        const std::size_t lineEnd = std::min(table.find('\n', lineStart), table.size());
        const std::string_view line = table.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        // device, mount point, type, options, ...
        std::array<std::string_view, 4> fields;
        std::size_t count = 0;
        std::size_t p = 0;
        while (count < fields.size() && p < line.size()) {
            while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
            const std::size_t start = p;
            while (p < line.size() && line[p] != ' ' && line[p] != '\t') ++p;
            if (p > start) fields[count++] = line.substr(start, p - start);
        }
        // A line without a type is skipped. One without options is kept, its fourth field staying
        // empty.
        if (count < 3) continue;
        // Decoded only after the split, since a decoded space would have cut the path in two.
        const QString mountPoint = QDir::cleanPath(QString::fromStdString(unescapeMountField(fields[1])));
        // Drops mounts that have no absolute path, and a second mount on a point already listed.
        if (!mountPoint.startsWith(QLatin1Char('/')) || volumes.contains(mountPoint)) continue;
        if (isPseudoFileSystem(fields[2]) || isSystemFolder(mountPoint)) continue;
        if (fields[2] == "tmpfs" && hasOption(fields[3], "ro")) continue;
        volumes.push_back(mountPoint);
    }
    std::sort(volumes.begin() + 1, volumes.end());
    return volumes;
}

QStringList systemVolumes()
{
    // The hook's list is used as it is, without the filters below.
    if (volumeHook()) return volumeHook()();
    QFile mounts(QStringLiteral("/proc/self/mounts"));
    if (!mounts.open(QIODevice::ReadOnly)) return {QStringLiteral("/")};
    const QByteArray table = mounts.readAll();
    QStringList volumes = parseMountTable(std::string_view(table.constData(), static_cast<std::size_t>(table.size())));
    // Files bind-mounted into containers are not volumes.
    volumes.erase(std::remove_if(volumes.begin() + 1, volumes.end(), [](const QString& v) { return !QFileInfo(v).isDir(); }),
                  volumes.end());
    return volumes;
}

void setVolumeListHook(std::function<QStringList()> hook) { volumeHook() = std::move(hook); }

QString volumeOf(const QString& folder, const QStringList& volumes)
{
    // The longest match wins where mounts nest: with "/", "/home" and "/home/a/disk", the folder
    // "/home/a/disk/x" belongs to the last. Without a match the root remains.
    QString best = QStringLiteral("/");
    for (const QString& volume : volumes)
        if (isUnder(folder, volume) && volume.size() > best.size()) best = volume;
    return best;
}

DirectoryListBox::DirectoryListBox(QWidget* parent) : QListWidget(parent), directory_(QDir::currentPath())
{
    setItemDelegate(new IndentDelegate(this));
    setIconSize(QSize(16, 14));
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    connect(this, &QListWidget::itemActivated, this, &DirectoryListBox::openItem);
    visited_.push_back(directory_);
    refresh();
}

QString DirectoryListBox::drive() const { return volumeOf(directory_, systemVolumes()); }

void DirectoryListBox::setDirectory(const QString& folder)
{
    // Copied before visited_ changes below, because setDrive passes a reference to one of its
    // entries.
    const QString path = absoluteFolder(folder);
    if (!QFileInfo(path).isDir())
        RaiseError<EInOutError>(platform::formatMessage(message::FolderNotFound, {path.toStdString()}));
    if (!QDir::setCurrent(path))
        RaiseError<EInOutError>(platform::formatMessage(message::FolderNotEntered, {path.toStdString()}));
    // Both checks have passed by now, so a refused folder leaves directory_, the history and the
    // list untouched.
    const bool moved = path != directory_;
    directory_ = path;
    // Each folder stands once in the history, the latest at the end; beyond 64 the oldest goes.
    visited_.removeAll(directory_);
    visited_.push_back(directory_);
    if (visited_.size() > 64) visited_.removeFirst();
    refresh();
    if (moved) emit changed();
}

void DirectoryListBox::setDrive(const QString& volume)
{
    if (volume == drive()) return;
    const QStringList volumes = systemVolumes();
    for (auto it = visited_.crbegin(); it != visited_.crend(); ++it) {
        // Returns to the folder last visited on that volume, if it still exists. The loop must end
        // here, as setDirectory alters visited_ and invalidates the iterators.
        if (volumeOf(*it, volumes) == volume && QFileInfo(*it).isDir()) return setDirectory(*it);
    }
    setDirectory(volume);
}

void DirectoryListBox::refresh()
{
    clear();
    const QString root = drive();
    const QIcon openFolder = style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closedFolder = style()->standardIcon(QStyle::SP_DirClosedIcon);
    auto addLine = [&](const QString& text, const QString& path, int level, const QIcon& icon) {
        auto* item = new QListWidgetItem(icon, text, this);
        item->setData(pathRole, path);
        item->setData(levelRole, level);
        item->setToolTip(path);
    };
    addLine(root, root, 0, openFolder);
    int level = 0;
    QString path = root;
    // For "/home/a/docs" on volume "/home" this cuts 6 characters and leaves "a/docs", giving the
    // lines "/home", "a" and "docs" at levels 0, 1 and 2. At the volume's root nothing is left.
    const QString below = directory_.mid(root == QLatin1String("/") ? 1 : root.size() + 1);
    for (const QString& name : below.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path = childPath(path, name);
        addLine(name, path, ++level, openFolder);
    }
    // Done before the subfolders are added, while the last line is still the current folder.
    setCurrentRow(count() - 1);
    const QStringList subfolders = QDir(directory_).entryList(
        QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase | QDir::LocaleAware);
    for (const QString& name : subfolders) addLine(name, childPath(directory_, name), level + 1, closedFolder);
}

void DirectoryListBox::openItem(QListWidgetItem* item)
{
    // An error here ends the user's action; it must not cross the Qt frame.
    runHandler(this, [&] { setDirectory(item->data(pathRole).toString()); });
}

DriveComboBox::DriveComboBox(QWidget* parent) : QComboBox(parent)
{
    refresh();
    connect(this, &QComboBox::currentIndexChanged, this, [this] { emit changed(); });
}

QString DriveComboBox::drive() const { return currentText(); }

void DriveComboBox::setDrive(const QString& volume)
{
    int index = findText(volume);
    // The volume may have been mounted after the list was filled, so it is read once more; if
    // still unknown, the selection stays.
    if (index < 0) {
        refresh();
        index = findText(volume);
    }
    if (index >= 0) setCurrentIndex(index);
}

void DriveComboBox::refresh()
{
    const QString selected = currentText();
    // Refilling changes the index several times; unblocked, each change would send the folder list
    // to another volume. A selected volume that has gone is replaced by the first entry, also
    // silently.
    const bool blocked = blockSignals(true);
    clear();
    const QIcon icon = style()->standardIcon(QStyle::SP_DriveHDIcon);
    for (const QString& volume : systemVolumes()) addItem(icon, volume);
    const int index = findText(selected);
    setCurrentIndex(index >= 0 ? index : (count() > 0 ? 0 : -1));
    blockSignals(blocked);
}

void DriveComboBox::showPopup()
{
    refresh();  // a volume mounted since the last look shows up
    QComboBox::showPopup();
}

TForm2::TForm2(QLineEdit* edit3, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      Edit3(edit3)
{
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("Сохранить"));
    setWindowIcon(programIcon());
    setFont(windowFont());
    setFixedSize(221, 183);
    move(536, 110);

    DirectoryListBox1 = new DirectoryListBox(this);
    DirectoryListBox1->setObjectName(QStringLiteral("DirectoryListBox1"));
    DirectoryListBox1->setGeometry(0, 0, 221, 153);

    DriveComboBox1 = new DriveComboBox(this);
    DriveComboBox1->setObjectName(QStringLiteral("DriveComboBox1"));
    DriveComboBox1->setGeometry(0, 160, 153, 19);
    // Set before the signals are connected, so no handler runs during construction.
    DriveComboBox1->setDrive(DirectoryListBox1->drive());

    Button1 = new QPushButton(QStringLiteral("выбрать"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(159, 160, 58, 20);

    setTabOrder(DirectoryListBox1, DriveComboBox1);
    setTabOrder(DriveComboBox1, Button1);

    connect(DirectoryListBox1, &DirectoryListBox::changed, this, &TForm2::DirectoryListBox1Change);
    connect(DriveComboBox1, &DriveComboBox::changed, this, &TForm2::DriveComboBox1Change);
    connect(Button1, &QPushButton::clicked, this, &TForm2::Button1Click);
}

bool TForm2::makeMissingFolder(const QString& text)
{
    const QString path = absoluteFolder(text);
    // Something of that name (a file) is no folder to make: the list says so when it moves.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) return true;
    const QString question = utf8(platform::formatMessage(message::CreateMissingFolder, {path.toStdString()}));
    if (!askQuestion(this, question, utf8(message::CreateFolder), utf8(message::DoNotCreateFolder))) return false;
    if (!QDir().mkpath(path))
        RaiseError<EInOutError>(platform::formatMessage(message::FolderNotCreated, {path.toStdString()}));
    return true;
}

void TForm2::FormShow()
{
    runHandler(this, [&] {
        DriveComboBox1->refresh();
        DirectoryListBox1->refresh();
        const QString text = Edit3->text();
        if (!text.isEmpty() && makeMissingFolder(text)) DirectoryListBox1->setDirectory(text);
        DriveComboBox1->setDrive(DirectoryListBox1->drive());
    });
}

void TForm2::DriveComboBox1Change()
{
    runHandler(this, [&] {
        const QString previous = DirectoryListBox1->drive();
        try {
            DirectoryListBox1->setDrive(DriveComboBox1->drive());
        } catch (const tessaro::Exception&) {
            // A volume that cannot be entered: both lists stay as they were.
            const bool blocked = DriveComboBox1->blockSignals(true);
            // With signals on, this would enter the handler again for the old volume.
            DriveComboBox1->setDrive(previous);
            DriveComboBox1->blockSignals(blocked);
            throw;
        }
    });
}

void TForm2::DirectoryListBox1Change()
{
    runHandler(this, [&] {
        Edit3->setText(DirectoryListBox1->directory());
        Edit3->setCursorPosition(static_cast<int>(Edit3->text().size()));
        // Opening a mount point in the list moves onto another volume: the volume list follows.
        DriveComboBox1->setDrive(DirectoryListBox1->drive());
    });
}

// Nothing is left to hand over: every move in the folder list has already written its path to
// Edit3.
void TForm2::Button1Click() { hide(); }

void TForm2::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, such as a restore after minimising, and must
    // not reload the folder.
    if (!event->spontaneous()) FormShow();
}

}  // namespace tessaro::ui
