#pragma once
// Qt's own texts, dates and sizes in Russian, whatever the system's language, for every window program
// of the project: the translations Qt installs, the few texts of its file dialog they lack, and file
// dialogs whose size and date columns follow the Russian locale. It needs Qt Widgets only (its own
// library, tessaro_russian_qt), so the converter window and the desktop viewer share it.
#include <QCoreApplication>
#include <QFileDialog>
#include <QString>

class QWidget;

namespace tessaro::ui {

// Makes Russian the default locale and installs Qt's Russian texts ("OK", "Отмена", the file dialog's
// captions) with the kinds of its file list ("Папка", "Файл bmp") that they lack. False when Qt's
// translations are missing; the default locale is Russian all the same.
bool installRussianQtTexts(QCoreApplication& app);

// Makes the dialog Qt's own (the platform's dialog follows the system's language instead) and shows its
// sizes ("3,00 МБ", in steps of 1024) and dates ("05.01.2027 03:24") in the default locale, where Qt's
// file list writes them in the system's.
void localiseFileDialog(QFileDialog& dialog);

// QFileDialog::getOpenFileName and getExistingDirectory with a dialog made by localiseFileDialog:
// the chosen path, or an empty text when the user cancels.
QString russianOpenFileName(QWidget* parent, const QString& caption, const QString& folder, const QString& filter);
QString russianExistingDirectory(QWidget* parent, const QString& caption, const QString& folder);

}  // namespace tessaro::ui
