#include "ui/russian_qt.hpp"

#include <QDateTime>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <cstring>
#include <iterator>
#include <utility>

namespace tessaro::ui {

namespace {

// The texts of Qt's file list that its Russian translation lacks: the kinds in the "Тип" column.
class MissingQtTexts final : public QTranslator {
public:
    using QTranslator::QTranslator;
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char* /*disambiguation*/, int /*n*/) const override
    {
        if (!context || !source || std::strcmp(context, "QAbstractFileIconProvider") != 0) return {};
        static const std::pair<const char*, const char*> texts[] = {
            {"Folder", "Папка"}, {"Drive", "Диск"}, {"File", "Файл"}, {"%1 File", "Файл %1"}, {"File Folder", "Папка"}};
        for (const auto& [english, russian] : texts)
            if (std::strcmp(source, english) == 0) return QString::fromUtf8(russian);
        return {};
    }
};

// "812 байт", "1,50 КБ", "3,00 МБ": the units as Russian users know them, in steps of 1024, where Qt
// writes "KiB" and "MiB" in every language.
QString russianDataSize(qint64 bytes)
{
    static const char* const units[] = {"КБ", "МБ", "ГБ", "ТБ", "ПБ"};
    if (bytes < 1024) return QStringLiteral("%1 байт").arg(QLocale().toString(bytes));
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    return QLocale().toString(value, 'f', 2) + QChar(' ') + QString::fromUtf8(units[unit]);
}

// The file list as Qt's file system model gives it, with a file's size and its date of change written
// in the default locale instead of the system's.
class LocalisedFileList final : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override
    {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (!files || role != Qt::DisplayRole || (index.column() != sizeColumn && index.column() != dateColumn))
            return QIdentityProxyModel::data(index, role);
        const QModelIndex source = mapToSource(index);
        // Folders and drives show no size, as in the model itself.
        if (index.column() == sizeColumn) return files->isDir(source) ? QString() : russianDataSize(files->size(source));
        return QLocale().toString(files->lastModified(source), QLocale::ShortFormat);
    }

private:
    static constexpr int sizeColumn = 1;  // name, size, kind, date of change
    static constexpr int dateColumn = 3;
};

}  // namespace

bool installRussianQtTexts(QCoreApplication& app)
{
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    QLocale::setDefault(russian);
    auto* translator = new QTranslator(&app);
    if (!translator->load(russian, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    QCoreApplication::installTranslator(new MissingQtTexts(&app));
    return true;
}

void localiseFileDialog(QFileDialog& dialog)
{
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setProxyModel(new LocalisedFileList(&dialog));
}

QString russianOpenFileName(QWidget* parent, const QString& caption, const QString& folder, const QString& filter)
{
    QFileDialog dialog(parent, caption, folder, filter);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    localiseFileDialog(dialog);
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles().value(0);
}

QString russianExistingDirectory(QWidget* parent, const QString& caption, const QString& folder)
{
    QFileDialog dialog(parent, caption, folder);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    localiseFileDialog(dialog);
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles().value(0);
}

}  // namespace tessaro::ui
