#pragma once
// The error box and the plain message box of the program. Every handler body runs inside runHandler, so
// an error that ends a handler, of any kind, is shown with the application title and the program goes
// on; exceptions never cross a Qt frame.
#include <QString>
#include <QWidget>
#include <exception>
#include <functional>
#include <new>

#include "platform/exception.hpp"
#include "ui/window_errors.hpp"
#include "ui/window_messages.hpp"

namespace tessaro::ui {

inline const QString ApplicationTitle = QStringLiteral("Tessaro04");

// The message with a full stop appended when its last character sorts after the full stop.
QString withFullStop(const QString& message);

enum class BoxKind { Error, Information };
// Tests replace the boxes, which would wait for a click, with a recorder.
using MessageBoxHook = std::function<void(BoxKind, const QString& text)>;
void setMessageBoxHook(MessageBoxHook hook);

void showErrorBox(QWidget* parent, const QString& message);    // error icon, OK; message with full stop
void showMessageBox(QWidget* parent, const QString& message);  // OK only, text as given

// A question with two answers, the second of them the default and the one Esc gives: true when the
// user takes the first. Tests replace the box with an answer of their own.
using QuestionHook = std::function<bool(const QString& text)>;
void setQuestionHook(QuestionHook hook);
bool askQuestion(QWidget* parent, const QString& text, const QString& yes, const QString& no);

template <class Body>
void runHandler(QWidget* parent, Body&& body)
{
    try {
        body();
    } catch (const std::bad_alloc&) {
        showErrorBox(parent, QString::fromUtf8(message::OutOfMemory.data(), message::OutOfMemory.size()));
    } catch (const std::exception& e) {
        // The system's own errors and the library's alike (a file system error, a thread that
        // cannot be started): the message is all the user can act on, in Russian where it is ours.
        showErrorBox(parent, windowText(e.what()));
    } catch (...) {
        showErrorBox(parent, QString::fromUtf8(message::UnknownError.data(), message::UnknownError.size()));
    }
}

}  // namespace tessaro::ui
