/*
 * Runs the main window of a viewer for image pyramids made of cells: it opens one from a local
 * path or an http address, gives it to the view, and keeps menus, status bar, problem list, facts
 * panel and stored settings in step with it. A pyramid is read either on the spot by openPath or
 * on a worker thread by startOpening, whose job returns to finishOpening through a queued call;
 * both ways end in showPyramid, which exchanges the state that belongs to a pyramid. Signals from
 * the view then drive the status fields, the message about the cell under the pointer, the problem
 * lines and the reopening of a remote pyramid whose files were replaced. Widgets and window
 * members are touched on the window's thread alone; a worker has just its shared job or its copied
 * options.
 */
#include "viewer/viewer_window.hpp"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QResizeEvent>
#include <QTextDocument>
#include <QHBoxLayout>
#include <QImageWriter>
#include <QInputDialog>
#include <QLineEdit>
#include <QToolButton>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QScreen>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>
#include <cstring>
#include <new>
#include <sstream>
#include <thread>
#include <utility>

#include "viewer/overview.hpp"
#include "viewer/remote_pyramid.hpp"
#include "viewer/snapshot.hpp"
#include "viewer/viewer_texts.hpp"

namespace tessaro::viewer {
namespace {

// These names are the stored form of the settings: renaming one makes the value saved under the
// old name unread, and the default given where it is read applies again.
const QString keyGeometry = QStringLiteral("window/geometry");
const QString keyState = QStringLiteral("window/state");
const QString keyLastFolder = QStringLiteral("lastFolder");
const QString keyRecent = QStringLiteral("recentFolders");
const QString keyCacheMiB = QStringLiteral("cacheMiB");
const QString keyGrid = QStringLiteral("grid");
const QString keyFacts = QStringLiteral("factsShown");
const QString keyOverview = QStringLiteral("overviewShown");
const QString keyZoomGlide = QStringLiteral("zoomAnimated");

// The problem list above the view shows this many lines at most; the rest scroll.
constexpr int problemLinesShown = 6;

bool isUrl(const QString& path)
{
    return path.startsWith(QStringLiteral("http://"), Qt::CaseInsensitive) || path.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive);
}

// The one hook of the process, shared by all windows. Being a local static it is built at the
// first call, whichever code asks first.
MessageHook& hook()
{
    static MessageHook h;
    return h;
}

// The local path of the first dropped item, or an empty text.
QString droppedPath(const QMimeData* data)
{
    // Web addresses among the items are passed over, so the first local item counts even when it
    // is not the first in the list, and the ones after it are ignored.
    if (!data || !data->hasUrls()) return {};
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) return url.toLocalFile();
    return {};
}

// One decimal below ten percent, none from there on: a zoom of 0.03125 gives "3.1" and 0.25 gives
// "25". The percent sign is left to the caller, since the label and the input field add it
// differently.
QString zoomText(double zoom)
{
    const double percent = zoom * 100;
    return QString::number(percent, 'f', percent < 10 ? 1 : 0);
}

}  // namespace

// A hook that is set takes the place of the message boxes in showMessage, the key list and the
// about box, so nothing modal opens. Setting an empty one brings the boxes back.
void setMessageHook(MessageHook h) { hook() = std::move(h); }

// The order of the steps matters. The recent folders are read before buildMenus lists them, the
// actions exist before the stored settings check them, and buildViewButtons comes after buildMenus
// because its buttons trigger those actions. The view, the facts panel and the problem list start
// without a parent; the layout and the dock they are put into take them over.
ViewerWindow::ViewerWindow(std::optional<std::int64_t> cacheBudget, int workerThreads, QWidget* parent)
    : QMainWindow(parent), view_(new PyramidView(nullptr, workerThreads)), facts_(new FactsPanel), factsDock_(new QDockWidget(texts::factsPanel, this)),
      problems_(new QTextEdit)
{
    setWindowTitle(texts::windowTitle);
    setAcceptDrops(true);

    // Every line whole, wrapped; beyond a few lines the list scrolls instead of pushing the view away.
    problems_->setReadOnly(true);
    problems_->setAcceptRichText(false);
    problems_->setLineWrapMode(QTextEdit::WidgetWidth);
    problems_->setFrameShape(QFrame::NoFrame);
    problems_->setStyleSheet(QStringLiteral("QTextEdit { background: #fff3c4; color: #5a3a00; border-bottom: 1px solid #d8b650; }"));
    problems_->hide();
    // Lets eventFilter see when the list gets a new width, which changes how its lines wrap and so
    // how high it must be.
    problems_->installEventFilter(this);
    problemsLater_.setSingleShot(true);
    problemsLater_.setInterval(150);
    connect(&problemsLater_, &QTimer::timeout, this, &ViewerWindow::showProblems);
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(problems_);
    // The stretch of 1 gives the view all the height that the problem list leaves.
    layout->addWidget(view_, 1);
    setCentralWidget(central);

    // saveState and restoreState recognise a dock by its object name, so this must be set before
    // restoreState runs and must stay the same between versions for a saved layout to apply.
    factsDock_->setObjectName(QStringLiteral("facts"));
    factsDock_->setWidget(facts_);
    addDockWidget(Qt::RightDockWidgetArea, factsDock_);

    QSettings settings;
    // Stored in whole MiB while the view takes bytes, hence the shifts by 20. A stored zero or
    // negative number is raised to 1 MiB; a budget passed in is used to the byte, and its stored
    // form is rounded down but kept at 1 or more: 1572864 bytes are used as they are and stored as
    // 1.
    const std::int64_t budgetMiB = settings.value(keyCacheMiB, qlonglong(defaultCacheBudget >> 20)).toLongLong();
    view_->setCacheBudget(cacheBudget.value_or(std::max<std::int64_t>(budgetMiB, 1) << 20));
    // A size given on the command line is the setting from now on.
    if (cacheBudget) settings.setValue(keyCacheMiB, qlonglong(std::max<std::int64_t>(*cacheBudget >> 20, 1)));
    recent_ = settings.value(keyRecent).toStringList();
    while (recent_.size() > recentFolderCount) recent_.removeLast();
    lastFolder_ = settings.value(keyLastFolder).toString();

    buildMenus();
    buildStatusBar();
    // The action's toggled handler passes a checked grid on to the view. When the stored value is
    // false nothing toggles, and the view keeps the state it started with.
    grid_->setChecked(settings.value(keyGrid, false).toBool());

    // restoreGeometry returns false when there is nothing stored yet, which is how a first start
    // is recognised.
    if (!restoreGeometry(settings.value(keyGeometry).toByteArray())) fitFirstWindowToScreen();
    restoreState(settings.value(keyState).toByteArray());
    // restoreState brings back the dock's visibility too, so this comes after it and the setting
    // of its own has the last word. The signal is connected afterwards, so this call is not
    // written back.
    factsDock_->setVisible(settings.value(keyFacts, true).toBool());
    connect(factsDock_, &QDockWidget::visibilityChanged, this, [this] {
        // Hidden because the window is, it is still shown as far as the user is concerned.
        if (isVisible() && !isMinimized()) QSettings().setValue(keyFacts, !factsDock_->isHidden());
    });
    // An action that is already unchecked emits no toggled signal when it is set to unchecked, so
    // the view is told directly and a stored false arrives as well.
    overview_->setChecked(settings.value(keyOverview, true).toBool());
    view_->setOverviewShown(overview_->isChecked());

    buildViewButtons();
    connect(view_, &PyramidView::viewChanged, this, &ViewerWindow::updateStatus);
    connect(view_, &PyramidView::cellsArrived, this, &ViewerWindow::updateStatus);
    connect(view_, &PyramidView::pointerMoved, this, &ViewerWindow::showPointer);
    connect(view_, &PyramidView::cellProblem, this, &ViewerWindow::addCellProblem);
    connect(view_, &PyramidView::cellNotLoaded, this, &ViewerWindow::addCellNotLoaded);
    connect(view_, &PyramidView::cellRecovered, this, &ViewerWindow::removeCellNotLoaded);
    connect(view_, &PyramidView::pyramidReplaced, this, &ViewerWindow::pyramidReplaced);
    // Single shot: pyramidReplaced starts it for one postponed reopening, and showPyramid and
    // startOpening stop it when that reopening is no longer wanted.
    reopenLater_.setSingleShot(true);
    connect(&reopenLater_, &QTimer::timeout, this, &ViewerWindow::reopenReplaced);
    // With the pointer gone, the message and the tooltip about the last cell would otherwise stay
    // behind.
    connect(view_, &PyramidView::pointerLeft, this, [this] {
        pointerLabel_->setText(texts::pointerNone);
        statusBar()->clearMessage();
        view_->setToolTip({});
    });
    view_->setFocus();
    // Both calls need the zoom field and the button panel, so they follow buildViewButtons. With
    // no pyramid yet, they blank the fields and disable the commands.
    updateStatus();
    enableViewActions();
}

ViewerWindow::~ViewerWindow() = default;

// Zoom out, the zoom field, zoom in and fit, over the view.
void ViewerWindow::buildViewButtons()
{
    viewButtons_ = new QWidget(view_);
    viewButtons_->setObjectName(QStringLiteral("viewButtons"));
    viewButtons_->setStyleSheet(QStringLiteral(
        "#viewButtons { background: rgba(20, 20, 20, 190); border-radius: 4px; }"
        "QToolButton { color: white; background: transparent; border: none; font-weight: bold; min-width: 24px; min-height: 24px; }"
        "QToolButton:hover { background: rgba(255, 255, 255, 40); }"
        "QLineEdit { color: white; background: rgba(0, 0, 0, 120); border: 1px solid #666; padding: 1px 3px; }"));
    auto* row = new QHBoxLayout(viewButtons_);
    row->setContentsMargins(4, 4, 4, 4);
    row->setSpacing(2);
    // Each button only triggers its menu action, so button, menu entry and shortcut share one
    // handler. It takes no focus, which keeps the keyboard with the view after a click.
    const auto button = [&](const QString& text, QAction* action) {
        auto* b = new QToolButton;
        b->setText(text);
        b->setToolTip(action->text() + QStringLiteral(" (") + action->shortcut().toString(QKeySequence::NativeText) + QLatin1Char(')'));
        b->setFocusPolicy(Qt::NoFocus);
        b->setAutoRaise(true);
        connect(b, &QToolButton::clicked, action, &QAction::trigger);
        row->addWidget(b);
        return b;
    };
    zoomOutButton_ = button(QStringLiteral("−"), zoomOut_);
    zoomField_ = new QLineEdit;
    zoomField_->setToolTip(texts::zoomFieldTip);
    zoomField_->setAlignment(Qt::AlignRight);
    // Room for the widest zoom expected, measured in the field's own font instead of a fixed
    // number of pixels.
    zoomField_->setFixedWidth(zoomField_->fontMetrics().horizontalAdvance(QStringLiteral("000000.0%")));
    row->addWidget(zoomField_);
    // Accepts a number with or without a percent sign and with a comma or a point: "12,5 %" loses
    // its sign, becomes "12.5 " and is read as 12.5 after trimming. Text that is no number, zero
    // and negative values leave the zoom alone.
    connect(zoomField_, &QLineEdit::returnPressed, this, [this] {
        QString text = zoomField_->text().trimmed();
        if (text.endsWith(QLatin1Char('%'))) text.chop(1);
        text.replace(QLatin1Char(','), QLatin1Char('.'));
        bool ok = false;
        const double percent = text.trimmed().toDouble(&ok);
        if (ok && percent > 0) view_->zoomToPercent(percent);
        // The focus must leave the field before updateStatus, which does not write into a focused
        // field. In this order the field shows the zoom really reached, also after input that was
        // refused.
        view_->setFocus();
        updateStatus();
    });
    zoomInButton_ = button(QStringLiteral("+"), zoomIn_);
    fitButton_ = button(QStringLiteral("⤢"), fit_);
    viewButtons_->adjustSize();
    view_->addButton(viewButtons_);
    // eventFilter moves the buttons at each later resize of the view; the call below places them
    // for the size it has now.
    view_->installEventFilter(this);
    placeViewButtons();
}

// In the view's bottom-left corner, across from the overview.
void ViewerWindow::placeViewButtons()
{
    // A margin of 12 pixels from both edges: in a view 600 high, buttons 32 high start at 556.
    viewButtons_->move(12, view_->height() - viewButtons_->height() - 12);
}

// The commands that act on a pyramid, enabled only while one is shown.
void ViewerWindow::enableViewActions()
{
    // The model having levels is the test for a pyramid being shown, the same one updateStatus and
    // the save and copy handlers use.
    const bool shown = view_->model().levelCount() > 0;
    for (QAction* a : {fit_, oneToOne_, zoomIn_, zoomOut_, grid_, copyPoint_, saveView_, saveRegion_, copyView_, rotateRight_, rotateLeft_, mirror_})
        a->setEnabled(shown);
    levelMenu_->setEnabled(shown);
    viewButtons_->setVisible(shown);
}

// The visible part in whole source pixels, rounded outwards so that pixels cut by the edge are
// included, and kept within the image. From 10.3 to 300.2 across gives x 10 and width 291. Width
// and height are at least 1, even when the visible part and the image do not overlap.
QRect ViewerWindow::regionShown() const
{
    const ViewModel& m = view_->model();
    const QRectF shown = view_->visibleSource().intersected(QRectF(0, 0, m.imageWidth(), m.imageHeight()));
    const int x0 = int(std::floor(shown.left())), y0 = int(std::floor(shown.top()));
    const int x1 = std::min(m.imageWidth(), int(std::ceil(shown.right()))), y1 = std::min(m.imageHeight(), int(std::ceil(shown.bottom())));
    return {x0, y0, std::max(x1 - x0, 1), std::max(y1 - y0, 1)};
}

// Saves the visible region at full resolution, unlike saveViewTo, which writes the picture as
// drawn. It returns before the file is written; the outcome arrives later as a status message or
// through showMessage.
void ViewerWindow::saveRegionTo(const QString& path)
{
    if (!pyramid_) return;
    const QRect r = regionShown();
    ViewerOptions options;
    options.snapshot = QFile::encodeName(path).toStdString();
    options.level = 1;
    // Level 1 has the scale of the source image, so the rectangle from regionShown is used without
    // conversion.
    options.region = LevelRegion{r.x(), r.y(), r.width(), r.height()};
    options.path = isUrl(pyramid_->location) ? pyramid_->location.toStdString() : QFile::encodeName(pyramid_->location).toStdString();
    // Counts saves under way. It goes up here and down in the queued call, both on the window's
    // thread, so it needs no lock.
    ++regionsSaving_;
    statusBar()->showMessage(texts::regionSaving.arg(QDir::toNativeSeparators(path)));
    // The worker carries this guarded pointer along but does not look through it; it turns null if
    // the window is destroyed before the file is done.
    QPointer<ViewerWindow> self(this);
    // Written from level 1's cells a row at a time, as --snapshot does, off the window's thread.
    std::thread([options, self, path, r] {
        std::ostringstream errors;
        int status = exitFailed;
        // An exception that leaves a thread's function ends the whole process, so it is turned
        // into a status here.
        try {
            status = runSnapshot(options, errors);
        } catch (const std::exception&) {
            status = exitFailed;
        }
        // Posted to the application object and not to the window, which may be gone by now. The
        // call runs on the window's thread, so the window cannot be destroyed between the test of
        // self and its use.
        QMetaObject::invokeMethod(qApp, [self, path, r, status] {
            if (!self) return;
            --self->regionsSaving_;
            if (status == exitOk) {
                self->statusBar()->showMessage(texts::regionSaved.arg(QDir::toNativeSeparators(path)).arg(r.width()).arg(r.height()), 5000);
                return;
            }
            const QString why = status == exitWriteFailed ? texts::regionNotWritten : status == exitBadPyramid ? texts::regionUnreadable : texts::outOfMemory;
            self->showMessage(texts::cannotSaveRegion.arg(QDir::toNativeSeparators(path), why));
        }, Qt::QueuedConnection);
    }).detach();
}

// Writes PNG whatever suffix the path has, because the format is given explicitly. A null image is
// refused before the writer is asked. On false the user has already been told why.
bool ViewerWindow::saveViewTo(const QString& path)
{
    const QImage image = view_->viewImage();
    QImageWriter writer(path, "png");
    if (image.isNull() || !writer.write(image)) {
        showMessage(texts::cannotSaveView.arg(QDir::toNativeSeparators(path)) +
                    (writer.errorString().isEmpty() ? QString() : QLatin1Char('\n') + writer.errorString()));
        return false;
    }
    statusBar()->showMessage(texts::viewSaved.arg(QDir::toNativeSeparators(path)), 5000);
    return true;
}

// The first window: 1200 x 800 where the screen has room, and within nine tenths of it where not.
void ViewerWindow::fitFirstWindowToScreen()
{
    // Bounding is done for width and height separately: on a free area of 1366 x 728 nine tenths
    // are 1229 x 655, so the window becomes 1200 x 655. Without a screen to ask, the full size is
    // used and the position is left open.
    QSize size(1200, 800);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect free = screen->availableGeometry();
        size = size.boundedTo(QSize(free.width() * 9 / 10, free.height() * 9 / 10));
        resize(size);
        move(free.center() - QPoint(size.width() / 2, size.height() / 2));
        return;
    }
    resize(size);
}

// Creates the actions that the rest of the window relies on: the buttons over the view trigger
// them, enableViewActions switches them, and the constructor and showPyramid set their check
// marks. Where a dialog function such as folderDialog_ is set, its result is used instead of
// opening the real dialog.
void ViewerWindow::buildMenus()
{
    QMenu* file = menuBar()->addMenu(texts::fileMenu);
    openFolder_ = file->addAction(style()->standardIcon(QStyle::SP_DirOpenIcon), texts::openFolder);
    openFolder_->setShortcut(QKeySequence::Open);
    connect(openFolder_, &QAction::triggered, this, [this] {
        const QString path = folderDialog_ ? folderDialog_() : ui::russianExistingDirectory(this, texts::openFolder, lastFolder_);
        // An empty path means the dialog was dismissed. Local paths are opened on the spot;
        // addresses go to openInBackground, because the network may keep them waiting.
        if (!path.isEmpty()) openPath(path);
    });
    openFile_ = file->addAction(texts::openLevelFile);
    openFile_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    connect(openFile_, &QAction::triggered, this, [this] {
        const QString path =
            fileDialog_ ? fileDialog_() : ui::russianOpenFileName(this, texts::openLevelFile, lastFolder_, texts::levelFileFilter);
        if (!path.isEmpty()) openPath(path);
    });
    openUrl_ = file->addAction(texts::openUrl);
    openUrl_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    connect(openUrl_, &QAction::triggered, this, [this] {
        const QString url = urlDialog_ ? urlDialog_() : QInputDialog::getText(this, texts::openUrl, texts::openUrlPrompt, QLineEdit::Normal, QStringLiteral("http://"));
        if (!url.trimmed().isEmpty()) openInBackground(url.trimmed());
    });
    recentMenu_ = file->addMenu(texts::recentFolders);
    rebuildRecentMenu();
    file->addSeparator();
    QAction* quit = file->addAction(texts::quit);
    quit->setShortcut(QKeySequence::Quit);
    connect(quit, &QAction::triggered, this, &QWidget::close);

    QMenu* viewMenu = menuBar()->addMenu(texts::viewMenu);
    fit_ = viewMenu->addAction(texts::fitView);
    fit_->setShortcut(QKeySequence(Qt::Key_0));
    connect(fit_, &QAction::triggered, view_, &PyramidView::fit);
    oneToOne_ = viewMenu->addAction(texts::oneToOne);
    oneToOne_->setShortcut(QKeySequence(Qt::Key_1));
    connect(oneToOne_, &QAction::triggered, view_, &PyramidView::oneToOne);
    zoomIn_ = viewMenu->addAction(texts::zoomIn);
    zoomIn_->setShortcut(QKeySequence(Qt::Key_Plus));
    connect(zoomIn_, &QAction::triggered, view_, &PyramidView::zoomIn);
    zoomOut_ = viewMenu->addAction(texts::zoomOut);
    zoomOut_->setShortcut(QKeySequence(Qt::Key_Minus));
    connect(zoomOut_, &QAction::triggered, view_, &PyramidView::zoomOut);
    zoomGlide_ = viewMenu->addAction(texts::zoomGlide);
    zoomGlide_->setCheckable(true);
    // Checked before the signal is connected, so reading the setting does not write it again; that
    // is why the view has to be told separately on the next line.
    zoomGlide_->setChecked(QSettings().value(keyZoomGlide, true).toBool());
    view_->setZoomAnimated(zoomGlide_->isChecked());
    connect(zoomGlide_, &QAction::toggled, this, [this](bool on) {
        view_->setZoomAnimated(on);
        QSettings().setValue(keyZoomGlide, on);
    });
    rotateRight_ = viewMenu->addAction(texts::rotateRight);
    rotateRight_->setShortcut(QKeySequence(Qt::Key_R));
    connect(rotateRight_, &QAction::triggered, view_, [this] { view_->rotateBy(90); });
    rotateLeft_ = viewMenu->addAction(texts::rotateLeft);
    rotateLeft_->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_R));
    connect(rotateLeft_, &QAction::triggered, view_, [this] { view_->rotateBy(-90); });
    mirror_ = viewMenu->addAction(texts::mirror);
    mirror_->setCheckable(true);
    mirror_->setShortcut(QKeySequence(Qt::Key_M));
    // Bound to toggled and not to triggered, so the view also follows when showPyramid or
    // finishOpening changes the check mark from code.
    connect(mirror_, &QAction::toggled, view_, [this](bool on) { view_->setMirrored(on); });
    levelMenu_ = viewMenu->addMenu(texts::levelMenu);
    // An action group is exclusive by default, so checking the entry of the level in use clears
    // the former one.
    levelGroup_ = new QActionGroup(this);
    rebuildLevelMenu();
    viewMenu->addSeparator();
    grid_ = viewMenu->addAction(texts::cellGrid);
    grid_->setCheckable(true);
    grid_->setShortcut(QKeySequence(Qt::Key_G));
    connect(grid_, &QAction::toggled, this, [this](bool on) {
        view_->setGridShown(on);
        QSettings().setValue(keyGrid, on);
    });
    // The dock's own action, so its check mark follows the dock however it is closed. Its state is
    // stored by the visibilityChanged handler in the constructor.
    QAction* facts = factsDock_->toggleViewAction();
    facts->setText(texts::factsPanel);
    facts->setShortcut(QKeySequence(Qt::Key_I));
    viewMenu->addAction(facts);
    overview_ = viewMenu->addAction(texts::overview);
    overview_->setCheckable(true);
    overview_->setShortcut(QKeySequence(Qt::Key_O));
    connect(overview_, &QAction::toggled, this, [this](bool on) {
        view_->setOverviewShown(on);
        QSettings().setValue(keyOverview, on);
    });
    viewMenu->addSeparator();
    fullScreen_ = viewMenu->addAction(texts::fullScreen);
    fullScreen_->setCheckable(true);
    fullScreen_->setShortcut(QKeySequence(Qt::Key_F11));
    // Toggled by F11, by the menu and by Escape alike. The geometry is noted before the change,
    // because the handler may later set the window to the size of the screen by hand, after which
    // showNormal alone need not bring the former size back.
    connect(fullScreen_, &QAction::toggled, this, [this](bool on) {
        if (on) {
            normalGeometry_ = geometry();
            showFullScreen();
            // Without a window manager that honours the request, the window takes the screen itself.
            QTimer::singleShot(300, this, [this] {
                if (fullScreen_->isChecked() && screen() && geometry() != screen()->geometry()) setGeometry(screen()->geometry());
            });
        } else {
            showNormal();
            if (normalGeometry_.isValid()) setGeometry(normalGeometry_);
        }
    });
    // This action stands in no menu, and only adding it to the window makes its shortcut work.
    // Escape does one thing at a time: an opening under way is cancelled first, and another press
    // leaves full screen.
    QAction* leave = new QAction(this);
    leave->setShortcut(QKeySequence(Qt::Key_Escape));
    connect(leave, &QAction::triggered, this, [this] {
        if (opening_)
            cancelOpening();
        else if (fullScreen_->isChecked())
            fullScreen_->setChecked(false);
    });
    addAction(leave);
    viewMenu->addSeparator();
    saveView_ = viewMenu->addAction(texts::saveView);
    saveView_->setShortcut(QKeySequence::Save);
    connect(saveView_, &QAction::triggered, this, [this] {
        if (view_->model().levelCount() == 0) return;
        // The last opened place may be an address, which is no folder to save into; the home
        // folder is suggested then, as it is when nothing was opened yet.
        const QString suggested = QDir(lastFolder_.isEmpty() || isUrl(lastFolder_) ? QDir::homePath() : lastFolder_).filePath(texts::viewFileName);
        QString path = saveDialog_ ? saveDialog_() : QFileDialog::getSaveFileName(this, texts::saveView, suggested, texts::pngFilter);
        if (path.isEmpty()) return;
        if (QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".png");
        saveViewTo(path);
    });
    saveRegion_ = viewMenu->addAction(texts::saveRegion);
    saveRegion_->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S));
    connect(saveRegion_, &QAction::triggered, this, [this] {
        if (view_->model().levelCount() == 0) return;
        const QString suggested = QDir(lastFolder_.isEmpty() || isUrl(lastFolder_) ? QDir::homePath() : lastFolder_).filePath(texts::regionFileName);
        QString path = saveDialog_ ? saveDialog_() : QFileDialog::getSaveFileName(this, texts::saveRegion, suggested, texts::pngFilter);
        if (path.isEmpty()) return;
        if (QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".png");
        saveRegionTo(path);
    });
    copyView_ = viewMenu->addAction(texts::copyView);
    copyView_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
    connect(copyView_, &QAction::triggered, this, [this] {
        if (view_->model().levelCount() == 0) return;
        const QImage image = view_->viewImage();
        QGuiApplication::clipboard()->setImage(image);
        statusBar()->showMessage(texts::viewCopied.arg(image.width()).arg(image.height()), 3000);
    });
    copyPoint_ = viewMenu->addAction(texts::copyPoint);
    copyPoint_->setShortcut(QKeySequence::Copy);
    connect(copyPoint_, &QAction::triggered, this, [this] {
        if (view_->model().levelCount() == 0) return;
        const QPointF at = view_->pointOfInterest();
        const ViewModel& m = view_->model();
        // Floor gives the pixel that contains the point, and the clamp keeps it in the image when
        // the point lies beside it: with a width of 1000, 1000.4 becomes 999 and -0.5 becomes 0.
        const int x = std::clamp(int(std::floor(at.x())), 0, m.imageWidth() - 1);
        const int y = std::clamp(int(std::floor(at.y())), 0, m.imageHeight() - 1);
        const QString text = QStringLiteral("%1, %2").arg(x).arg(y);
        QGuiApplication::clipboard()->setText(text);
        statusBar()->showMessage(texts::pointCopied.arg(text), 3000);
    });

    helpMenu_ = menuBar()->addMenu(texts::helpMenu);
    keys_ = helpMenu_->addAction(texts::keysItem);
    keys_->setShortcuts({QKeySequence(Qt::Key_F1), QKeySequence(Qt::Key_Question)});
    connect(keys_, &QAction::triggered, this, [this] {
        QString html = QStringLiteral("<table cellspacing=\"4\">");
        // Each line holds a key and its description, parted by a tab. Both are escaped so that
        // signs such as < appear as text, and both are filled in by one arg call, so a percent
        // sign and digit in the key cannot be taken for the second place.
        for (const QString& line : texts::keysText.split(QLatin1Char('\n'))) {
            const QString key = line.section(QLatin1Char('\t'), 0, 0), what = line.section(QLatin1Char('\t'), 1);
            html += QStringLiteral("<tr><td><b>%1</b></td><td>%2</td></tr>").arg(key.toHtmlEscaped(), what.toHtmlEscaped());
        }
        html += QStringLiteral("</table>");
        // The hook gets the plain text; the table is for the box alone.
        if (hook()) return hook()(texts::keysText);
        QMessageBox box(QMessageBox::NoIcon, texts::keysItem, html, QMessageBox::Ok, this);
        box.setTextFormat(Qt::RichText);
        box.exec();
    });
    QAction* about = helpMenu_->addAction(texts::aboutItem);
    connect(about, &QAction::triggered, this, [this] {
        if (hook()) return hook()(texts::aboutText);
        QMessageBox::about(this, texts::aboutItem, texts::aboutText);
    });
}

// The four labels are permanent widgets, which temporary messages do not cover. The cancel button
// is an ordinary one, hidden until startOpening shows it.
void ViewerWindow::buildStatusBar()
{
    pointerLabel_ = new QLabel(texts::pointerNone);
    zoomLabel_ = new QLabel;
    levelLabel_ = new QLabel;
    cellsLabel_ = new QLabel;
    for (QLabel* l : {pointerLabel_, zoomLabel_, levelLabel_, cellsLabel_}) {
        l->setContentsMargins(6, 0, 6, 0);
        statusBar()->addPermanentWidget(l);
    }
    pointerLabel_->setMinimumWidth(150);
    cancelOpening_ = new QPushButton(texts::cancelOpening);
    cancelOpening_->setFocusPolicy(Qt::NoFocus);
    cancelOpening_->hide();
    statusBar()->addWidget(cancelOpening_);
    connect(cancelOpening_, &QPushButton::clicked, this, &ViewerWindow::cancelOpening);
}

// Returns at once and does not touch the pyramid shown, which stays in use until finishOpening has
// a new one.
void ViewerWindow::openInBackground(const QString& path)
{
    auto job = std::make_shared<OpeningJob>();
    job->path = path;
    startOpening(job);
}

// The job serves as result box and as ticket. The worker writes its pyramid or reason, then the
// queued call hands it to the window's thread, so the two never use it at the same time. Since
// finishOpening accepts only the job held in opening_, storing a new one here is enough to make an
// earlier result void.
void ViewerWindow::startOpening(const std::shared_ptr<OpeningJob>& job)
{
    // A postponed reopening is pointless once any opening runs; firing later, it would load the
    // pyramid again.
    reopenLater_.stop();
    opening_ = job;  // one begun before is let go
    openingShown_ = job->reopen ? texts::pyramidReopening.arg(job->replaced) : texts::openingPyramid.arg(job->path);
    statusBar()->showMessage(openingShown_);
    // Shown after the message, because a temporary message can take ordinary widgets off the
    // status bar, this button among them when an earlier opening still had it out.
    cancelOpening_->show();
    QPointer<ViewerWindow> self(this);
    // The reading waits on the network with this thread's own events; the window's thread goes on.
    std::thread([job, self] {
        // Every failure ends as text in the job, with pyramid left null as the sign of it.
        // bad_alloc is caught before std::exception, its base class, to get its own wording.
        try {
            if (isUrl(job->path))
                job->pyramid = openRemotePyramid(job->path, job->why);
            else
                job->pyramid = std::make_shared<const ViewPyramid>(openLocalPyramid(job->path));
        } catch (const ELevelUnusable& e) {
            job->why = e.reason();
        } catch (const std::bad_alloc&) {
            job->why = job->path + QStringLiteral(": ") + texts::outOfMemory;
        } catch (const std::exception& e) {
            job->why = job->path + QStringLiteral(": ") + QString::fromUtf8(e.what());
        }
        // Queued on the application object, which outlives the window; self is looked at only on
        // the window's thread.
        QMetaObject::invokeMethod(qApp, [job, self] {
            if (self) self->finishOpening(job);
        }, Qt::QueuedConnection);
    }).detach();
}

// Dropping the job is the whole cancellation: the worker runs to its end, and finishOpening then
// finds that its job is no longer the current one.
void ViewerWindow::cancelOpening()
{
    if (!opening_) return;
    // The reading cannot be interrupted: its result is dropped when it comes.
    opening_.reset();
    cancelOpening_->hide();
    statusBar()->showMessage(texts::openingCancelled, 3000);
}

// Takes over the result of a worker on the window's thread. A failed opening keeps the pyramid
// shown before.
void ViewerWindow::finishOpening(const std::shared_ptr<OpeningJob>& job)
{
    if (job != opening_) return;  // cancelled, or another one begun since
    opening_.reset();
    cancelOpening_->hide();
    // Another message may have replaced the opening text in the meantime, and that one is left
    // standing.
    if (statusBar()->currentMessage() == openingShown_) statusBar()->clearMessage();
    if (job->reopen) {
        // Opened again by itself: a failure is said as the reopening was, not in a message box, and the
        // pyramid shown stays until the next view finds it replaced again.
        if (!job->pyramid) return noteReopening(texts::pyramidNotReopened.arg(job->replaced, job->why));
        // showPyramid unchecks mirroring and replaces the problem lines, so the place, the check
        // mark and the note are restored after it; set earlier they would be lost.
        showPyramid(job->pyramid);
        view_->setPlace(job->place);
        mirror_->setChecked(job->place.mirrored);
        return noteReopening(texts::pyramidReopened.arg(job->replaced));
    }
    if (!job->pyramid) {
        showMessage(texts::cannotOpen.arg(job->why));
        return;
    }
    showPyramid(job->pyramid);
}

// The view reports that the server's files no longer match the pyramid shown. Local pyramids are
// not reopened.
void ViewerWindow::pyramidReplaced(const QString& why)
{
    // An opening under way brings what the server holds now anyway.
    if (!pyramid_ || !pyramid_->remote || opening_) return;
    replacedWhy_ = why;
    // Files replaced again and again (a conversion still writing them) reopen it once in a while, not
    // at every cell.
    const qint64 since = lastReopen_.isValid() ? lastReopen_.elapsed() : qint64{reopenIntervalMs};
    if (since >= reopenIntervalMs) return reopenReplaced();
    // A timer already running is not started again, otherwise steady reports would push the
    // reopening off for ever.
    if (!reopenLater_.isActive()) reopenLater_.start(int(reopenIntervalMs - since));
}

// Called directly or by the timer, so the conditions are tested again: an opening may have begun
// since the timer was set.
void ViewerWindow::reopenReplaced()
{
    if (!pyramid_ || !pyramid_->remote || opening_) return;
    // Measured from the start of a reopening and not from its end, so a failed one also holds back
    // the next.
    lastReopen_.start();
    auto job = std::make_shared<OpeningJob>();
    job->path = pyramid_->location;
    job->reopen = true;
    job->replaced = replacedWhy_;
    // Kept in the job because exchanging the pyramid resets the view; finishOpening puts it back.
    job->place = view_->place();
    startOpening(job);
}

// Replaces the note of the last reopening, so repeated attempts leave one line in the list and not
// one each.
void ViewerWindow::noteReopening(const QString& line)
{
    problemLines_.removeOne(reopenNote_);
    reopenNote_ = line;
    problemLines_ << line;
    showProblems();
    statusBar()->showMessage(line, 10000);
}

void ViewerWindow::rebuildRecentMenu()
{
    recentMenu_->clear();
    for (const QString& folder : recent_) {
        QAction* a = recentMenu_->addAction(folder);
        // The entry holds its own copy of the folder, because opening it makes rememberFolder
        // reorder recent_ and rebuild this menu.
        connect(a, &QAction::triggered, this, [this, folder] {
            if (isUrl(folder))
                openInBackground(folder);
            else
                openPath(folder);
        });
    }
    recentMenu_->addSeparator();
    QAction* clear = recentMenu_->addAction(texts::clearRecent);
    clear->setEnabled(!recent_.isEmpty());
    connect(clear, &QAction::triggered, this, [this] {
        // The emptied list is stored at once. lastFolder_ stays, so dialogs still start where they
        // did.
        recent_.clear();
        QSettings().setValue(keyRecent, recent_);
        rebuildRecentMenu();
    });
    recentMenu_->setEnabled(true);
}

void ViewerWindow::rebuildLevelMenu()
{
    levelMenu_->clear();
    for (QAction* a : levelGroup_->actions()) levelGroup_->removeAction(a);
    const int count = view_->model().levelCount();
    // Levels count from 1, and updateStatus finds the entry of level k at index k - 1 of the
    // group, so they must be added in this order without gaps.
    for (int k = 1; k <= count; ++k) {
        QAction* a = levelMenu_->addAction(texts::levelItem.arg(k).arg(qlonglong(ViewModel::factorOf(k))));
        a->setCheckable(true);
        levelGroup_->addAction(a);
        connect(a, &QAction::triggered, view_, [this, k] { view_->zoomToLevel(k); });
    }
    levelMenu_->setEnabled(count > 0);
    // buildMenus calls this before the buttons exist, and enableViewActions needs them.
    if (viewButtons_) enableViewActions();
}

// Opens on the window's thread and returns when the pyramid is shown or the failure has been
// reported. On false the earlier pyramid stays, though an opening in the background has been
// dropped.
bool ViewerWindow::openPath(const QString& path)
{
    // An opening under way would replace this pyramid when it ends: it is let go.
    if (opening_) {
        opening_.reset();
        cancelOpening_->hide();
    }
    std::shared_ptr<const ViewPyramid> pyramid;
    try {
        // The two ways fail differently: a remote opening may return null with the reason in why,
        // a local one throws.
        if (isUrl(path)) {
            QString why;
            pyramid = openRemotePyramid(path, why);
            if (!pyramid) {
                showMessage(texts::cannotOpen.arg(why));
                return false;
            }
        } else {
            pyramid = std::make_shared<const ViewPyramid>(openLocalPyramid(path));
        }
    } catch (const ELevelUnusable& e) {
        showMessage(texts::cannotOpen.arg(e.reason()));
        return false;
    } catch (const std::bad_alloc&) {
        showMessage(texts::cannotOpen.arg(path + QStringLiteral(": ") + texts::outOfMemory));
        return false;
    } catch (const std::exception& e) {  // nothing may cross the event loop
        showMessage(texts::cannotOpen.arg(path + QStringLiteral(": ") + QString::fromUtf8(e.what())));
        return false;
    }
    showPyramid(std::move(pyramid));
    return true;
}

// The single way to a new pyramid. Per-pyramid state is reset before setPyramid, so whatever the
// view reports from then on is counted for the new one. showPointer reads the view's model
// together with pyramid_, so both are exchanged here in one go.
void ViewerWindow::showPyramid(std::shared_ptr<const ViewPyramid> pyramid)
{
    pyramid_ = pyramid;
    damaged_.clear();
    problemLines_ = pyramid->problems;
    reopenNote_.clear();
    reopenLater_.stop();  // a reopening asked for belonged to the pyramid shown before
    view_->setPyramid(pyramid);
    mirror_->setChecked(false);  // a new pyramid comes unturned
    showProblems();
    setWindowTitle(texts::windowTitleWithFolder.arg(pyramid->location));
    rememberFolder(pyramid->location);
    // Comes before updateStatus, which checks the entry of the current level and needs the new
    // entries for that.
    rebuildLevelMenu();
    updateStatus();
    enableViewActions();
    view_->setFocus();
}

// Counts the damage by level for the facts panel. Redrawing is gathered: the first report starts
// the 150 ms timer and later ones do not restart it, so forty bad cells within that time cost one
// redraw, and a steady stream cannot hold it off.
void ViewerWindow::addCellProblem(const CellKey& key, const QString& reason)
{
    ++damaged_[key.level];
    problemLines_ << reason;
    if (!problemsLater_.isActive()) problemsLater_.start();
}

// Listed, but not counted as damage: the cell is asked for again.
void ViewerWindow::addCellNotLoaded(const CellKey&, const QString& reason)
{
    problemLines_ << reason;
    if (!problemsLater_.isActive()) problemsLater_.start();
}

// Finds the line by its text, so the reason must be the same one addCellNotLoaded was given. Only
// one equal line goes, and another cell with the same reason keeps its own.
void ViewerWindow::removeCellNotLoaded(const CellKey&, const QString& reason)
{
    problemLines_.removeOne(reason);
    if (!problemsLater_.isActive()) problemsLater_.start();
}

// As high as its lines are once wrapped, up to problemLinesShown lines: every line shows whole.
void ViewerWindow::fitProblems()
{
    // Setting the text width first makes the document wrap, so the size read below is the wrapped
    // height. With a line spacing of 16 and a margin of 4 the limit is 104: three lines need 56
    // and show whole, ten need 168 and scroll.
    QTextDocument* document = problems_->document();
    document->setTextWidth(problems_->viewport()->width());
    const int most = problems_->fontMetrics().lineSpacing() * problemLinesShown + int(2 * document->documentMargin());
    const int height = std::min(int(std::ceil(document->size().height())), most);
    problems_->setFixedHeight(height + 2 * problems_->frameWidth() + 1);
}

void ViewerWindow::fitFacts()
{
    // Wide enough for every column of the levels' table once for each new width it needs, so the
    // panel opens without a sideways scroll; the view keeps more than half the window, and a width
    // the user gives the panel afterwards stays.
    const int wanted = std::min(facts_->tablesWidth(), width() * 45 / 100);
    // A floating panel returns before the width is noted, so it is still fitted once it is docked
    // again. A docked panel that is already wide enough is noted but never narrowed.
    if (wanted == factsFitted_ || factsDock_->isFloating()) return;
    factsFitted_ = wanted;
    if (factsDock_->width() >= wanted) return;
    resizeDocks({factsDock_}, {wanted}, Qt::Horizontal);
    // The view takes its new width now, so what is done to it next (a fit, 1:1) uses that width.
    if (layout()) layout()->activate();
}

bool ViewerWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == view_ && event->type() == QEvent::Resize && viewButtons_) placeViewButtons();
    if (watched == problems_ && event->type() == QEvent::Resize) {
        const auto* resize = static_cast<QResizeEvent*>(event);
        // Only a new width changes the wrapping. Reacting to height too would answer the height
        // fitProblems sets itself. The call waits for the event loop, so the list is not resized
        // in the middle of its own resize event.
        if (resize->size().width() != resize->oldSize().width()) QTimer::singleShot(0, this, &ViewerWindow::fitProblems);
    }
    return QMainWindow::eventFilter(watched, event);
}

// Draws the gathered problem lines and brings the facts panel up to date. Stopping the timer first
// drops a pending redraw that this one makes needless.
void ViewerWindow::showProblems()
{
    problemsLater_.stop();
    const QString text = problemLines_.isEmpty() ? QString() : texts::problemsHeading + QLatin1Char('\n') + problemLines_.join(QLatin1Char('\n'));
    // Setting the text again would throw the reader's scroll position back to the top, so
    // unchanged text is left alone.
    if (problems_->toPlainText() != text) problems_->setPlainText(text);
    problems_->setVisible(!problemLines_.isEmpty());
    fitProblems();
    facts_->showFacts(pyramid_.get(), damaged_, problemLines_);
    fitFacts();
}

// Puts the folder or address first without listing it twice: with A, B, C stored, opening C gives
// C, A, B. Storing it at once keeps the list even if the window is never closed in the ordinary
// way.
void ViewerWindow::rememberFolder(const QString& folder)
{
    recent_.removeAll(folder);
    recent_.prepend(folder);
    while (recent_.size() > recentFolderCount) recent_.removeLast();
    lastFolder_ = folder;
    QSettings settings;
    settings.setValue(keyRecent, recent_);
    settings.setValue(keyLastFolder, lastFolder_);
    rebuildRecentMenu();
}

QString ViewerWindow::problemsText() const
{
    // What is listed, arrived now or waiting to be drawn.
    return problemLines_.isEmpty() ? QString() : texts::problemsHeading + QLatin1Char('\n') + problemLines_.join(QLatin1Char('\n'));
}

QStringList ViewerWindow::statusFields() const
{
    return {pointerLabel_->text(), zoomLabel_->text(), levelLabel_->text(), cellsLabel_->text()};
}

QString ViewerWindow::statusMessage() const { return statusBar()->currentMessage(); }

// Runs at every change of the view and whenever cells arrive, so it only reads the view and does
// not change what it shows.
void ViewerWindow::updateStatus()
{
    const ViewModel& m = view_->model();
    if (m.levelCount() == 0) {
        zoomLabel_->clear();
        levelLabel_->clear();
        cellsLabel_->clear();
        return;
    }
    zoomLabel_->setText(texts::zoomPercent.arg(zoomText(m.zoom())));
    // While the user types in the field it is left alone, otherwise cells arriving would overwrite
    // the input.
    if (!zoomField_->hasFocus()) zoomField_->setText(zoomText(m.zoom()) + QLatin1Char('%'));
    levelLabel_->setText(texts::levelShown.arg(m.level()));
    QString cells = texts::cellsLoaded.arg(view_->loadedCells()).arg(view_->visibleCells());
    QStringList notes;
    // The notes go into one pair of brackets after the cell count, parted by semicolons; without
    // notes there are no brackets.
    if (const std::int64_t failed = view_->notLoadedCells(); failed > 0) notes << texts::cellsNotLoaded.arg(failed);
    if (view_->overBudget()) notes << texts::cacheTooSmall;
    if (!notes.isEmpty()) cells += QStringLiteral(" (") + notes.join(QStringLiteral("; ")) + QLatin1Char(')');
    cellsLabel_->setText(cells);
    const auto actions = levelGroup_->actions();
    // setChecked does not emit triggered, so marking the level does not call zoomToLevel. The
    // range is tested because the menu may still hold the entries of the pyramid before.
    if (m.level() >= 1 && m.level() <= actions.size()) actions[m.level() - 1]->setChecked(true);
}

void ViewerWindow::showPointer(QPointF source)
{
    const ViewModel& m = view_->model();
    const int x = int(std::floor(source.x())), y = int(std::floor(source.y()));
    // The cell under the pointer, when it is drawn as a placeholder, says why in the status bar and
    // in the view's tooltip (the status bar may be too narrow for the whole reason).
    // The status bar says it in a few words; the tooltip, which wraps, gives the whole reason.
    const auto say = [this](const QString& text, const QString& tip = {}) {
        if (text.isEmpty())
            statusBar()->clearMessage();
        else
            statusBar()->showMessage(text);
        // Without a tip of its own the short text serves as the tooltip, and an empty text clears
        // both places.
        view_->setToolTip(tip.isEmpty() ? text : tip);
    };
    if (x < 0 || y < 0 || x >= m.imageWidth() || y >= m.imageHeight()) {
        pointerLabel_->setText(texts::pointerNone);
        return say({});
    }
    pointerLabel_->setText(texts::pointerAt.arg(x).arg(y));
    const int level = m.level();
    const LevelShape& s = m.shape(level);
    const int f = int(ViewModel::factorOf(level));
    // From source pixels to pixels of the level and then to cells: with a factor of 4 and cells of
    // 256, x = 5000 becomes 1250 and falls in column 4.
    const int column = x / f / s.cellSize, row = y / f / s.cellSize;
    // The divisions may lead past the last cell of the level, and cellIndex must not be asked for
    // a cell outside its grid.
    if (column >= s.columns() || row >= s.rows()) return say({});
    // Levels are numbered from 1, the vector from 0.
    const ViewLevel& file = pyramid_->levels[static_cast<std::size_t>(level - 1)];
    // The first case that holds is the one told. An empty cell is named as such before anything
    // else, and what the view found out when loading goes before the level's own note that the
    // cell was cut.
    if (file.cellEmpty(file.cellIndex(column, row)))
        say(texts::emptyCellAt.arg(column).arg(row));
    else if (const auto damage = view_->damageOf({level, column, row}))
        say(texts::damagedCellAt.arg(column).arg(row), *damage);
    else if (const auto failed = view_->notLoadedOf({level, column, row}))
        say(texts::notLoadedCellAt.arg(column).arg(row), *failed);
    else if (file.cellCut(file.cellIndex(column, row)))
        say(texts::damagedCellAt.arg(column).arg(row),
            texts::cellNamed.arg(file.name()).arg(file.cellIndex(column, row)).arg(column).arg(row) + texts::cellPastCut);
    else
        say({});
}

void ViewerWindow::showMessage(const QString& text)
{
    // The status bar has room for one line and gets the last one, which for a failed save is the
    // writer's reason when there is one. The hook or the box gets the whole text; the box holds
    // the caller until it is closed.
    statusBar()->showMessage(text.section(QLatin1Char('\n'), -1));
    if (hook()) return hook()(text);
    QMessageBox::warning(this, texts::windowTitle, text);
}

// The drag is accepted only when it holds a local item, so the pointer already shows whether a
// drop would open something.
void ViewerWindow::dragEnterEvent(QDragEnterEvent* event)
{
    if (!droppedPath(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void ViewerWindow::dropEvent(QDropEvent* event)
{
    const QString path = droppedPath(event->mimeData());
    if (path.isEmpty()) return;
    event->acceptProposedAction();
    openPath(path);
}

// Window geometry and dock layout are stored here alone, while the other settings are stored as
// they change. Full screen is left without unchecking the action, so its toggled handler does not
// run during closing.
void ViewerWindow::closeEvent(QCloseEvent* event)
{
    QSettings settings;
    if (fullScreen_->isChecked()) showNormal();  // the geometry of the window as it was before
    settings.setValue(keyGeometry, saveGeometry());
    settings.setValue(keyState, saveState());
    QMainWindow::closeEvent(event);
}

}  // namespace tessaro::viewer
