#include "ui/form3.hpp"

#include <QFile>
#include <QFileInfo>
#include <QResizeEvent>
#include <QKeyEvent>
#include <QScrollBar>
#include <QShowEvent>
#include <QVBoxLayout>

#include "platform/exception.hpp"
#include "platform/message_format.hpp"
#include "ui/error_box.hpp"
#include "ui/font.hpp"
#include "ui/icons.hpp"
#include "ui/rtf_document.hpp"
#include "rtf/rtf_reader.hpp"

namespace tessaro::ui {

TForm3::TForm3(std::function<QString()> programFolder, QWidget* parent)
    : QWidget(parent, Qt::Window), programFolder_(std::move(programFolder))
{
    setObjectName(QStringLiteral("Form3"));
    setWindowTitle(QStringLiteral("help"));
    setWindowIcon(programIcon());
    setFont(windowFont());
    // Outer size 403 x 502: the client area the view fills is 395 x 475.
    move(288, 111);
    resize(395, 475);

    RichEdit1 = new QTextEdit(this);
    RichEdit1->setObjectName(QStringLiteral("RichEdit1"));
    RichEdit1->setReadOnly(true);
    RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    RichEdit1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    RichEdit1->setLineWrapMode(QTextEdit::WidgetWidth);
    // Stays in view until a load succeeds, so this is what appears when there is no guide.
    RichEdit1->setPlainText(QStringLiteral("RichEdit1"));
    RichEdit1->document()->setDocumentMargin(6);
    RichEdit1->setFocusPolicy(Qt::StrongFocus);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(RichEdit1);
}

void TForm3::FormShow()
{
    runHandler(this, [&] { loadHelpFile(); });
}

void TForm3::FormResize()
{
    runHandler(this, [&] { loadHelpFile(); });
}

void TForm3::loadHelpFile()
{
    const QString name = programFolder_() + QStringLiteral("help.rtf");
    // A missing guide is silent; only a file that is there but cannot be opened or read raises an
    // error.
    if (!QFileInfo::exists(name)) return;
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        RaiseError<EFOpenError>(platform::formatMessage(tessaro::message::CannotOpenFile, {name.toStdString()}));
    }
    const QByteArray bytes = file.readAll();
    // readAll returns whatever it got before a failure, so only the error state tells a partial
    // read from a complete one.
    if (file.error() != QFileDevice::NoError)
        RaiseError<EFOpenError>(platform::formatMessage(tessaro::message::CannotOpenFile, {name.toStdString()}));
    // Parsing finishes before the view's document is touched, so an exception here leaves the
    // earlier text standing.
    const rtf::Document document = rtf::readRtf(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    fillTextDocument(document, *RichEdit1->document());
    // A reload shows the guide from its beginning.
    RichEdit1->moveCursor(QTextCursor::Start);
    RichEdit1->verticalScrollBar()->setValue(0);
}

void TForm3::keyPressEvent(QKeyEvent* event)
{
    // Esc closes the help as it closes a dialog; the view passes it on, whichever part has the focus.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        hide();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TForm3::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A spontaneous show comes from the window system, as when a minimised window is restored;
    // reloading then would lose the reader's place.
    if (!event->spontaneous()) FormShow();
}

void TForm3::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A hidden window shows the file afresh when it is shown; the first show also resizes it.
    if (isVisible() && event->size() != event->oldSize()) FormResize();
}

}  // namespace tessaro::ui
