#include "ui/form1.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPalette>
#include <QScreen>
#include <algorithm>

#include "engine/conversion_run.hpp"
#include "engine/geometry.hpp"
#include "engine/source_reader.hpp"
#include "platform/message_format.hpp"
#include "platform/positioned_file.hpp"
#include "platform/text_number.hpp"
#include "ui/error_box.hpp"
#include "ui/font.hpp"
#include "ui/form4.hpp"
#include "ui/icons.hpp"
#include "ui/russian_qt.hpp"
#include "ui/window_errors.hpp"

namespace tessaro::ui {

namespace {

// The open dialog's filter: our own bitmap layout first, as it always was, then every image the image
// loader reads, then every file.
constexpr const char* openDialogFilter =
    "BMP (*.bmp *.BMP);;QZ (*.dat *.DAT);;"
    "Все изображения (*.bmp *.BMP *.dat *.DAT *.tif *.tiff *.TIF *.TIFF *.png *.PNG *.jpg *.jpeg *.JPG *.JPEG "
    "*.ppm *.pgm *.pbm *.pnm *.pfm *.webp *.WEBP *.jp2 *.j2k *.jpx *.heic *.heif *.avif *.HEIC *.gif *.GIF "
    "*.svs *.ndpi *.scn *.mrxs *.vms *.vmu *.svslide *.bif *.exr *.fits *.hdr *.v *.vips);;"
    "Все файлы (*)";

constexpr int keyF1 = 112;

template <class Widget>
Widget* place(Widget* widget, const char* name, int left, int top, int width, int height)
{
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(left, top, width, height);
    return widget;
}

QLabel* makeLabel(QWidget* parent, const char* name, int left, int top, const QString& caption)
{
    auto* label = new QLabel(caption, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->move(left, top);
    label->adjustSize();
    return label;
}

QLabel* makeHeading(QWidget* parent, const char* name, int left, int top, const QString& caption)
{
    QLabel* label = makeLabel(parent, name, left, top, caption);
    label->setFont(windowFont(11, true));
    label->adjustSize();
    return label;
}

void setTextColour(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

void setTextWithCaretAtEnd(QLineEdit* edit, const QString& text)
{
    edit->setText(text);
    edit->setCursorPosition(static_cast<int>(edit->text().size()));
}

std::string pathText(const QString& path) { return QFile::encodeName(path).toStdString(); }

QString utf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The stop summary's figure for one level, "2 — 88 %", held together by no-break spaces so that a
// line of the summary never ends inside it.
QString keptShare(std::size_t level, const engine::LevelKept& kept)
{
    const qint64 percent = kept.cellCount > 0 ? 100 * kept.cells / kept.cellCount : 0;
    const qint64 shown = kept.cells == kept.cellCount ? 100 : percent;
    return QStringLiteral("%1\u00A0—\u00A0%2\u00A0%").arg(level).arg(shown);
}

// The folder of the program file with its trailing separator, where the user guide lies.
std::string programFolderText() { return pathText(QCoreApplication::applicationDirPath()) + "/"; }

}  // namespace

// Watches the input of the whole program for what puts the main window above the help window: a
// click or a key in the main window, except the help button itself.
class HelpStacking : public QObject {
public:
    explicit HelpStacking(TForm1& form) : QObject(&form), form_(form) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (form_.form3_ && watched == form_.form3_) {
            if (type == QEvent::WindowActivate || type == QEvent::Show) form_.helpOnTop_ = true;
            if (type == QEvent::Hide) form_.helpOnTop_ = false;
        } else if (type == QEvent::MouseButtonPress || type == QEvent::KeyPress) {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget && widget->window() == &form_ && widget != form_.Button2) form_.helpOnTop_ = false;
        }
        return false;
    }

private:
    TForm1& form_;
};

// Marks a run or a build as under way for as long as it lasts, with the controls that could disturb
// it disabled, and closes the window afterwards when it was closed meanwhile.
class BusyScope {
public:
    BusyScope(TForm1& form, bool converting) : form_(form), flag_(converting ? form.converting_ : form.building_)
    {
        flag_ = true;
        form_.updateBusyControls();
    }
    ~BusyScope()
    {
        flag_ = false;
        form_.updateBusyControls();
        form_.closeWhenIdle();
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    TForm1& form_;
    bool& flag_;
};

TForm1::TForm1(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      panel_(*this)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Tessaro"));
    setWindowIcon(programIcon());
    setFont(windowFont());
    setFixedSize(319, 326);
    move(192, 110);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Button));
    setPalette(palette);
    setAutoFillBackground(true);

    openDialog_ = [this] {
        // The bitmap entries first, then every image the loader reads, then every file.
        return russianOpenFileName(this, QString(), QString(), QString::fromUtf8(openDialogFilter));
    };
    // Known from the start as well, so the help is found even where the window system never reports the
    // window active.
    state_.ProgramFolder = programFolderText();
    createControls();
    connectHandlers();
    BitBtn1->setFocus();
    helpStacking_ = new HelpStacking(*this);
    QCoreApplication::instance()->installEventFilter(helpStacking_);
}

TForm1::~TForm1()
{
    QCoreApplication::instance()->removeEventFilter(helpStacking_);
    // FormDestroy: the cell raster goes with the window.
    state_.CellRaster = platform::Raster();
}

void TForm1::createControls()
{
    BitBtn1 = place(new QPushButton(this), "BitBtn1", 21, 16, 25, 25);
    BitBtn1->setIcon(openFolderIcon());
    BitBtn1->setIconSize(QSize(buttonPictureSide, buttonPictureSide));
    Edit2 = place(new QLineEdit(this), "Edit2", 64, 16, 241, 21);
    SpeedButton2 = place(new QToolButton(this), "SpeedButton2", 20, 48, 25, 25);
    SpeedButton2->setIcon(floppyIcon());
    SpeedButton2->setIconSize(QSize(buttonPictureSide, buttonPictureSide));
    SpeedButton2->setAutoRaise(true);
    SpeedButton2->setFocusPolicy(Qt::NoFocus);
    Edit3 = place(new QLineEdit(this), "Edit3", 64, 48, 241, 21);
    Button2 = place(new QPushButton(QStringLiteral("?"), this), "Button2", 275, 78, 28, 25);
    Button2->setFont(windowFont(19, true));
    setTextColour(Button2, Navy);
    CheckBox2 = place(new QCheckBox(QStringLiteral("Предварительный просмотр"), this), "CheckBox2", 24, 83, 185, 17);

    Label11 = makeHeading(this, "Label11", 96, 107, QStringLiteral("Параметры BMP"));
    Label12 = makeLabel(this, "Label12", 16, 124, QStringLiteral("Ширина"));
    Label14 = makeLabel(this, "Label14", 65, 124, QStringLiteral("0"));
    Label13 = makeLabel(this, "Label13", 112, 124, QStringLiteral("Высота"));
    Label15 = makeLabel(this, "Label15", 160, 124, QStringLiteral("0"));
    Label16 = makeLabel(this, "Label16", 208, 124, QStringLiteral("Палитра (бит)"));
    Label17 = makeLabel(this, "Label17", 288, 124, QStringLiteral("0"));
    Label22 = makeLabel(this, "Label22", 16, 144, QStringLiteral("Размер файла(байт)"));
    Label23 = makeLabel(this, "Label23", 123, 143, QStringLiteral("0"));

    Label18 = makeHeading(this, "Label18", 96, 163, QStringLiteral("Параметры TSR"));
    Label1 = makeLabel(this, "Label1", 4, 189, QStringLiteral("размер ячейки"));
    Edit1 = place(new QLineEdit(QStringLiteral("110"), this), "Edit1", 86, 181, 33, 21);
    Label3 = makeLabel(this, "Label3", 141, 189, QStringLiteral("кол. масштабных блоков"));
    Edit5 = place(new QLineEdit(QStringLiteral("1"), this), "Edit5", 280, 181, 25, 21);
    Label4 = makeLabel(this, "Label4", 4, 221, QStringLiteral("метод сжатия"));
    ComboBox1 = place(new QComboBox(this), "ComboBox1", 85, 213, 57, 21);
    ComboBox1->setEditable(true);
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    ComboBox1->addItems({QStringLiteral("jpeg"), QStringLiteral("png")});
    // The list starts with no item selected, showing the text "jpeg".
    ComboBox1->setCurrentIndex(-1);
    ComboBox1->setEditText(QStringLiteral("jpeg"));
    CheckBox1 = place(new QCheckBox(QStringLiteral("серый"), this), "CheckBox1", 146, 218, 57, 17);
    Label5 = makeLabel(this, "Label5", 215, 219, QStringLiteral("качество %"));
    Edit4 = place(new QLineEdit(QStringLiteral("50"), this), "Edit4", 279, 212, 27, 21);

    Label20 = makeLabel(this, "Label20", 6, 245, QStringLiteral("Ожидаемый размер(байт)"));
    Label21 = makeLabel(this, "Label21", 144, 245, QStringLiteral("0"));
    Label19 = makeHeading(this, "Label19", 104, 262, QStringLiteral("Конвертирование"));
    Label8 = makeLabel(this, "Label8", 141, 279, QStringLiteral("текущий блок"));
    Label9 = makeLabel(this, "Label9", 241, 279, QStringLiteral("0"));
    SpeedButton3 = place(new QToolButton(this), "SpeedButton3", 48, 281, 23, 22);
    SpeedButton3->setIcon(startIcon());
    SpeedButton3->setIconSize(QSize(buttonPictureSide, buttonPictureSide));
    SpeedButton3->setAutoRaise(true);
    SpeedButton3->setFocusPolicy(Qt::NoFocus);
    Button1 = place(new QPushButton(QStringLiteral("СТОП"), this), "Button1", 76, 281, 45, 22);
    Button1->setFont(windowFont(11, true));
    setTextColour(Button1, Maroon);
    Label7 = makeHeading(this, "Label7", 8, 289, QStringLiteral("ПУСК"));
    setTextColour(Label7, Green);
    Label10 = makeLabel(this, "Label10", 140, 293, QStringLiteral("обработано ячеек"));
    Label6 = makeLabel(this, "Label6", 241, 293, QStringLiteral("0"));
    Label2 = place(new QLabel(QStringLiteral("готово"), this), "Label2", 128, 303, 63, 24);
    Label2->setFont(windowFont(19, false));
    setTextColour(Label2, Maroon);
    Label2->hide();
    StopSummary = place(new QLabel(this), "StopSummary", 128, 303, 189, 23);
    StopSummary->setFont(windowFont(9, false));
    StopSummary->setWordWrap(true);
    setTextColour(StopSummary, Maroon);
    StopSummary->hide();

    // Keyboard focus order: the cell size first, the preview switch last.
    const QList<QWidget*> order{Edit1, Edit2, Edit3, ComboBox1, Edit4, CheckBox1, Edit5, BitBtn1, Button1, Button2, CheckBox2};
    for (qsizetype i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

void TForm1::connectHandlers()
{
    const auto handle = [this](void (TForm1::*handler)()) { return [this, handler] { runHandler(this, [&] { (this->*handler)(); }); }; };
    connect(BitBtn1, &QPushButton::clicked, this, handle(&TForm1::BitBtn1Click));
    connect(SpeedButton2, &QToolButton::clicked, this, handle(&TForm1::SpeedButton2Click));
    connect(SpeedButton3, &QToolButton::clicked, this, handle(&TForm1::SpeedButton3Click));
    connect(Button1, &QPushButton::clicked, this, handle(&TForm1::Button1Click));
    connect(Button2, &QPushButton::clicked, this, handle(&TForm1::Button2Click));
    // The switch's handler runs whenever its state changes, by the user or by code.
    connect(CheckBox2, &QCheckBox::toggled, this, handle(&TForm1::CheckBox2Click));
    connect(CheckBox1, &QCheckBox::toggled, this, handle(&TForm1::CheckBox1Click));
    connect(Edit1, &QLineEdit::textChanged, this, handle(&TForm1::Edit1Change));
    connect(Edit5, &QLineEdit::textChanged, this, handle(&TForm1::Edit5Change));
    connect(Edit4, &QLineEdit::textChanged, this, handle(&TForm1::Edit4Change));
    connect(ComboBox1, &QComboBox::editTextChanged, this, handle(&TForm1::ComboBox1Change));
    Edit1->installEventFilter(this);
    Edit5->installEventFilter(this);
}

void TForm1::attachWindows(QWidget* form2, std::function<QString()> folderOfChooser, QWidget* form3, TForm4* form4)
{
    form2_ = form2;
    folderOfChooser_ = std::move(folderOfChooser);
    form3_ = form3;
    form4_ = form4;
    if (form3_) form3_->installEventFilter(helpStacking_);
    session_.paintPictures = [this] {
        if (!form4_) return;
        form4_->PaintBox1Paint();
        form4_->PaintBox2Paint();
    };
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusOut) {
        // Leaving the field for another control; a switch to another window is no exit, nor is the
        // focus moving on because a run disabled the field (the run reads the text as typed).
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        const bool disabled = !static_cast<QWidget*>(watched)->isEnabled();
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason && !disabled) {
            if (watched == Edit1) runHandler(this, [this] { Edit1Exit(); });
            if (watched == Edit5) runHandler(this, [this] { Edit5Exit(); });
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::keyPressEvent(QKeyEvent* event)
{
    // No control of the window takes F1, so it arrives here whichever control has the focus.
    if (event->key() == Qt::Key_F1) runHandler(this, [&] { FormKeyDown(keyF1, event->modifiers()); });
    QWidget::keyPressEvent(event);
}

void TForm1::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) runHandler(this, [this] { FormActivate(); });
}

void TForm1::closeEvent(QCloseEvent* event)
{
    if (converting_ && !closeWanted_) {
        // Closing would cut the run short: the user says whether to stop it as "СТОП" does or to go on.
        event->ignore();
        if (askingToClose_) return;
        askingToClose_ = true;
        const bool stop = askQuestion(this, utf8(message::CloseDuringRun), utf8(message::StopAndClose), utf8(message::GoOn));
        askingToClose_ = false;
        if (!stop) return;
        if (converting_) {
            state_.StopRequested = true;
            closeWanted_ = true;
            return;
        }
        close();  // the run ended meanwhile
        return;
    }
    if (converting_ || building_) {
        // The run stops after the cell under way and finishes its level file, a preview build after its
        // cell; the window closes then.
        state_.StopRequested = state_.StopRequested || converting_;
        session_.cancel();
        closeWanted_ = true;
        event->ignore();
        return;
    }
    for (QWidget* w : {form2_, form3_, static_cast<QWidget*>(form4_)})
        if (w) w->hide();
    event->accept();
    emit closed();
}

void TForm1::closeWhenIdle()
{
    if (closeWanted_ && !converting_ && !building_) {
        closeWanted_ = false;
        close();
    }
}

void TForm1::updateBusyControls()
{
    const bool busy = converting_ || building_;
    BitBtn1->setEnabled(!busy);
    SpeedButton3->setEnabled(!busy);
    CheckBox2->setEnabled(!converting_);
    Edit5->setEnabled(!converting_);
    // The run reads the cell size and the method once, at its start.
    Edit1->setEnabled(!converting_);
    ComboBox1->setEnabled(!converting_);
}

void TForm1::FormActivate()
{
    state_.CellSize = platform::lenientToInt(Edit1->text().toStdString());
    state_.ProgramFolder = programFolderText();
}

void TForm1::FormKeyDown(int key, Qt::KeyboardModifiers)
{
    if (key == keyF1 && form3_) bringHelpToFront();
}

void TForm1::bringHelpToFront()
{
    if (!form3_->isVisible()) placeHelpBesideThisWindow();
    if (form3_->isMinimized()) {
        form3_->showNormal();
    } else {
        form3_->show();
    }
    form3_->raise();
    form3_->activateWindow();
    helpOnTop_ = true;
}

void TForm1::placeHelpBesideThisWindow()
{
    // The help keeps a place of its own that leaves this window free; otherwise it goes to the right of
    // this window, to the left where the screen has no room on the right, and to the right all the same
    // where it has room on neither side, so that the help never covers the "?" that closes it.
    const QRect main = frameGeometry();
    const QMargins frame(std::max(form3_->geometry().left() - form3_->frameGeometry().left(), 0),
                         std::max(form3_->geometry().top() - form3_->frameGeometry().top(), 0),
                         std::max(form3_->frameGeometry().right() - form3_->geometry().right(), 0),
                         std::max(form3_->frameGeometry().bottom() - form3_->geometry().bottom(), 0));
    const QRect help(form3_->pos(), form3_->size().grownBy(frame));
    if (!help.intersects(main)) return;
    const QRect screen = this->screen()->availableGeometry();
    constexpr int gap = 8;
    int left = main.right() + 1 + gap;
    if (left + help.width() > screen.right() + 1 && main.left() - gap - help.width() >= screen.left())
        left = main.left() - gap - help.width();
    const int top = std::max(screen.top(), std::min(main.top(), screen.bottom() + 1 - help.height()));
    form3_->move(left, top);
}

void TForm1::switchPreviewOffAndMarkStale()
{
    state_.PreviewMode = false;
    state_.PreviewStale = true;
    CheckBox2->setChecked(false);
}

void TForm1::BitBtn1Click()
{
    state_.PreviewStale = true;
    state_.PreviewMode = false;
    CheckBox2->setChecked(false);
    state_.CentrePicked = false;
    CheckBox2Click();
    const QString path = openDialog_ ? openDialog_() : QString();
    if (path.isEmpty()) return;
    openSource(path);
}

void TForm1::openSource(const QString& path)
{
    setTextWithCaretAtEnd(Edit2, path);
    // The source's folder without its separator; a source at the root lies in "/".
    const qsizetype slash = path.lastIndexOf(QChar('/'));
    QString folder = slash < 0 ? QString() : path.left(slash);
    if (slash == 0) folder = QStringLiteral("/");
    setTextWithCaretAtEnd(Edit3, folder);
    state_.SourcePath = pathText(Edit2->text());
    try {
        engine::ReadSourceHeader(state_, panel_);
        engine::CountMaxLevels(state_, panel_);
    } catch (...) {
        // Nothing of an earlier file stays beside the new path: a refused file clears the facts, and
        // one whose facts were read before the error (a cell-size text that is no number) shows its
        // own number of levels.
        if (state_.Source.Width > 0) engine::CountMaxLevels(state_, panel_);
        clearRunFigures();
        forgetRefusedSource();
        throw;
    }
    clearRunFigures();
}

void TForm1::clearRunFigures()
{
    Label2->hide();
    StopSummary->hide();
    showInLabel(Label9, QStringLiteral("0"));
    showInLabel(Label6, QStringLiteral("0"));
    showInLabel(Label21, QStringLiteral("0"));
}

void TForm1::forgetRefusedSource()
{
    // A source that was read shows a width of at least 1.
    if (state_.Source.Width != 0) return;
    dropPreview();
    if (Label14->text() == QStringLiteral("0")) return;
    for (QLabel* fact : {Label14, Label15, Label17, Label23}) {
        showInLabel(fact, QStringLiteral("0"));
        fact->setToolTip(QString());
    }
    showInLabel(Label11, QStringLiteral("Параметры BMP"));
    Label11->setToolTip(QString());
    Edit5->setText(QStringLiteral("1"));
    clearRunFigures();
}

void TForm1::dropPreview()
{
    switchPreviewOffAndMarkStale();
    CheckBox2Click();  // hides the preview window, also when the box was unticked already
    state_.OverviewRaster.fillRect(0, 0, state_.OverviewRaster.width(), state_.OverviewRaster.height(), platform::White);
    state_.DetailRaster.fillRect(0, 0, state_.DetailRaster.width(), state_.DetailRaster.height(), platform::White);
    if (session_.paintPictures) session_.paintPictures();
}

void TForm1::requireKnownMethod() const
{
    const QString text = ComboBox1->currentText();
    if (text != QStringLiteral("jpeg") && text != QStringLiteral("png"))
        RaiseError<EUnknownMethod>(platform::formatMessage(message::UnknownMethod, {text.toStdString()}));
}

void TForm1::SpeedButton2Click()
{
    if (!form2_) return;
    form2_->show();
    form2_->raise();
    if (folderOfChooser_) setTextWithCaretAtEnd(Edit3, folderOfChooser_());
}

void TForm1::SpeedButton3Click()
{
    if (converting_ || building_) return;
    if (state_.Source.Width == 0) {
        Label2->hide();
        RaiseError<ENoSource>(message::NoSourceRead);
    }
    requireKnownMethod();
    BusyScope busy(*this, true);
    StopSummary->hide();
    try {
        engine::SpeedButton3Click(state_, panel_);
    } catch (...) {
        forgetRefusedSource();
        throw;
    }
    if (state_.StopRequested) showStopSummary();
}

void TForm1::showStopSummary()
{
    // Short in the window, "1 — 84 %, 2 — 88 %, …", each level in full in the tip.
    QStringList shares;
    QString tip;
    for (std::size_t i = 0; i < state_.LevelsKept.size(); ++i) {
        const engine::LevelKept& kept = state_.LevelsKept[i];
        shares.push_back(keptShare(i + 1, kept));
        if (i > 0) tip += QStringLiteral("\n");
        tip += QStringLiteral("уровень %1: %2 из %3 ячеек").arg(i + 1).arg(kept.cells).arg(kept.cellCount);
    }
    QString shortText = QStringLiteral("стоп: ") + shares.join(QStringLiteral(", "));
    if (state_.LevelsKept.empty()) {
        shortText += QStringLiteral("ничего не записано");
        tip = QStringLiteral("Ни одна ячейка не была готова: файлы в папке остались прежними.");
    }
    // As many levels as the label holds, the rest only in the tip.
    const QFontMetrics metrics(StopSummary->font());
    const auto fits = [&](const QString& text) {
        const QRect room(0, 0, StopSummary->width(), 1 << 20);
        return metrics.boundingRect(room, Qt::TextWordWrap, text).height() <= StopSummary->height();
    };
    for (qsizetype shown = shares.size() - 1; !fits(shortText) && shown >= 1; --shown)
        shortText = QStringLiteral("стоп: ") + shares.mid(0, shown).join(QStringLiteral(", ")) + QStringLiteral(", …");
    StopSummary->setText(shortText);
    StopSummary->setToolTip(tip);
    StopSummary->show();
}

void TForm1::Button1Click() { engine::Button1Click(state_); }

void TForm1::Button2Click()
{
    if (!form3_) return;
    if (form3_->isVisible()) {
        // The help in view is closed; one minimised or lying under the main window comes to the front.
        const bool inView = !form3_->isMinimized() && (helpOnTop_ || !form3_->frameGeometry().intersects(frameGeometry()));
        if (inView) {
            form3_->hide();
        } else {
            bringHelpToFront();
        }
        return;
    }
    if (platform::fileExists(state_.ProgramFolder + "help.rtf")) {
        bringHelpToFront();
        return;
    }
    showMessageBox(this, QStringLiteral("Не найден файл help.rtf"));
}

void TForm1::CheckBox2Click()
{
    if (!CheckBox2->isChecked()) {
        state_.PreviewMode = false;
        // A build under way ends after its cell; its pictures are stale.
        session_.cancel();
        if (form4_) form4_->hide();
        return;
    }
    state_.PreviewMode = true;
    if (state_.Source.Width == 0) {
        // Nothing to show: the switch goes back off, and says why.
        CheckBox2->setChecked(false);
        RaiseError<ENoSource>(message::NoSourceRead);
    }
    try {
        requireKnownMethod();
    } catch (...) {
        CheckBox2->setChecked(false);
        throw;
    }
    if (form4_) {
        form4_->show();
        form4_->raise();
    }
    state_.CellSize = platform::strToInt(Edit1->text().toStdString());
    if (!state_.PreviewStale) return;
    if (building_) {
        // A click on the overview during a build: the build under way gives way to one around the new point.
        rebuildWanted_ = true;
        session_.cancel();
        return;
    }
    BusyScope busy(*this, false);
    try {
        do {
            rebuildWanted_ = false;
            state_.DetailBytes = 0;
            const preview::BuildOutcome outcome = preview::BuildPreview(state_, panel_, session_);
            if (outcome != preview::BuildOutcome::Cancelled) state_.PreviewStale = rebuildWanted_;
        } while (rebuildWanted_ && CheckBox2->isChecked() && !closeWanted_);
    } catch (...) {
        // Nothing of a failed build stays on view, nor a picture of the source before it.
        dropPreview();
        forgetRefusedSource();
        throw;
    }
}

void TForm1::pickDetailPoint(int x, int y)
{
    preview::pickDetailPoint(state_, x, y);
    CheckBox2Click();
}

void TForm1::Edit1Change()
{
    switchPreviewOffAndMarkStale();
    CheckBox2Click();
    const int v = platform::lenientToInt(Edit1->text().toStdString());
    if (v < 50 || v > 250) return;
    state_.CellSize = v;
    if (!state_.SourcePath.empty()) engine::CountMaxLevels(state_, panel_);
    switchPreviewOffAndMarkStale();
}

void TForm1::Edit1Exit()
{
    const int v = platform::lenientToInt(Edit1->text().toStdString());
    if (v < 50) Edit1->setText(QStringLiteral("50"));
    if (v > 250) Edit1->setText(QStringLiteral("250"));
}

void TForm1::Edit5Change() { switchPreviewOffAndMarkStale(); }
void TForm1::Edit4Change() { switchPreviewOffAndMarkStale(); }
void TForm1::CheckBox1Click() { switchPreviewOffAndMarkStale(); }

void TForm1::Edit5Exit()
{
    const int v = platform::lenientToInt(Edit5->text().toStdString());
    state_.LevelsToWrite = v;
    if (v > state_.Source.MaxLevels) state_.LevelsToWrite = state_.Source.MaxLevels;
    // Tested on v, after the limit: a typed 0 or 1 always gives 2.
    if (v < 2) state_.LevelsToWrite = 2;
    Edit5->setText(QString::number(state_.LevelsToWrite));
}

void TForm1::ComboBox1Change()
{
    // A method typed in full selects its item, which the header read takes the method from, and shows
    // its text ("PNG" becomes "png"), as leaving the list does.
    const int typedItem = ComboBox1->findText(ComboBox1->currentText(), Qt::MatchFixedString);
    if (typedItem >= 0 && (typedItem != ComboBox1->currentIndex() || ComboBox1->currentText() != ComboBox1->itemText(typedItem))) {
        QLineEdit* text = ComboBox1->lineEdit();
        const int caret = text->cursorPosition();
        if (typedItem != ComboBox1->currentIndex()) {
            ComboBox1->setCurrentIndex(typedItem);
        } else {
            text->setText(ComboBox1->itemText(typedItem));  // runs this handler again, for the item's text
        }
        text->setCursorPosition(caret);
    }
    const bool jpeg = ComboBox1->currentText() == QStringLiteral("jpeg");
    CheckBox1->setEnabled(jpeg);
    Label5->setEnabled(jpeg);
    Edit4->setEnabled(jpeg);
    switchPreviewOffAndMarkStale();
}

}  // namespace tessaro::ui
