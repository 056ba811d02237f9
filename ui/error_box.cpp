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

QString WithFullStop(const QString& message)
{
    if (!message.isEmpty() && message.back() > QChar('.')) return message + QChar('.');
    return message;
}

void SetMessageBoxHook(MessageBoxHook h) { hook() = std::move(h); }

void ShowErrorBox(QWidget* parent, const QString& message)
{
    const QString text = WithFullStop(message);
    if (hook()) return hook()(BoxKind::Error, text);
    QMessageBox::critical(parent, ApplicationTitle, text, QMessageBox::Ok);
}

void ShowMessageBox(QWidget* parent, const QString& message)
{
    if (hook()) return hook()(BoxKind::Information, message);
    QMessageBox box(QMessageBox::NoIcon, ApplicationTitle, message, QMessageBox::Ok, parent);
    box.exec();
}

}  // namespace tessaro::ui
