/*
 * Shows the program's modal boxes; each function first looks for an installed hook and, when one
 * is set, hands it the text and opens no box.
 */
#include "ui/error_box.hpp"

#include <QMessageBox>
#include <QPushButton>

namespace tessaro::ui {
namespace {
// Empty until the setter fills it; setting an empty function brings the real boxes back.
MessageBoxHook& hook()
{
    static MessageBoxHook h;
    return h;
}
QuestionHook& questionHook()
{
    static QuestionHook h;
    return h;
}
}  // namespace

QString withFullStop(const QString& message)
{
    // The empty test comes first because back() needs a character. "abc" becomes "abc.", while
    // "abc!" stays as it is, since '!' sorts before '.'.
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

void setQuestionHook(QuestionHook h) { questionHook() = std::move(h); }

bool askQuestion(QWidget* parent, const QString& text, const QString& yes, const QString& no)
{
    if (questionHook()) return questionHook()(text);
    QMessageBox box(QMessageBox::Question, ApplicationTitle, text, QMessageBox::NoButton, parent);
    QPushButton* yesButton = box.addButton(yes, QMessageBox::AcceptRole);
    QPushButton* noButton = box.addButton(no, QMessageBox::RejectRole);
    box.setDefaultButton(noButton);
    box.setEscapeButton(noButton);
    box.exec();
    // Esc counts as a click on the second button, so only the first answer gives true.
    return box.clickedButton() == yesButton;
}

}  // namespace tessaro::ui
