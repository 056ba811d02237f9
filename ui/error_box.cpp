/*
 * Shows the program's modal boxes, or hands their kind and text to the hook when one is set.
 */
#include "ui/error_box.hpp"

#include <QMessageBox>

namespace tessaro::ui {
namespace {
MessageBoxHook& hook()
{
    static MessageBoxHook h;
    return h;
}
}  // namespace

QString withFullStop(const QString& message)
{
    // Compares character codes: "Error 5" gains a stop because '5' (0x35) is above '.' (0x2E),
    // while a final ')' (0x29) leaves the text unchanged.
    if (!message.isEmpty() && message.back() > QChar('.')) return message + QChar('.');
    return message;
}

void setMessageBoxHook(MessageBoxHook h) { hook() = std::move(h); }

void showErrorBox(QWidget* parent, const QString& message)
{
    const QString text = withFullStop(message);
    if (hook()) return hook()(BoxKind::Error, text);
    QMessageBox::critical(parent, ApplicationTitle, text, QMessageBox::Ok);
}

void showMessageBox(QWidget* parent, const QString& message)
{
    if (hook()) return hook()(BoxKind::Information, message);
    QMessageBox box(QMessageBox::NoIcon, ApplicationTitle, message, QMessageBox::Ok, parent);
    box.exec();
}

}  // namespace tessaro::ui
