#include "viewer/viewer_window.hpp"

#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>
#include <new>

#include "viewer/viewer_texts.hpp"

namespace tessaro::viewer {
namespace {

const QString keyGeometry = QStringLiteral("window/geometry");
const QString keyState = QStringLiteral("window/state");
const QString keyLastFolder = QStringLiteral("lastFolder");
const QString keyRecent = QStringLiteral("recentFolders");
const QString keyCacheMiB = QStringLiteral("cacheMiB");
const QString keyGrid = QStringLiteral("grid");

MessageHook& hook()
{
    static MessageHook h;
    return h;
}

// The local path of the first dropped item, or an empty text.
QString droppedPath(const QMimeData* data)
{
    if (!data || !data->hasUrls()) return {};
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) return url.toLocalFile();
    return {};
}

QString zoomText(double zoom)
{
    const double percent = zoom * 100;
    return QString::number(percent, 'f', percent < 10 ? 1 : 0);
}

}  // namespace

void setMessageHook(MessageHook h) { hook() = std::move(h); }

ViewerWindow::ViewerWindow(std::optional<std::int64_t> cacheBudget, int workerThreads, QWidget* parent)
    : QMainWindow(parent), view_(new PyramidView(nullptr, workerThreads)), facts_(new FactsPanel), factsDock_(new QDockWidget(texts::factsPanel, this)),
      problems_(new QLabel)
{
    setWindowTitle(texts::windowTitle);
    setAcceptDrops(true);

    problems_->setWordWrap(true);
    problems_->setTextFormat(Qt::PlainText);
    problems_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    problems_->setStyleSheet(QStringLiteral("QLabel { background: #fff3c4; color: #5a3a00; padding: 6px; border-bottom: 1px solid #d8b650; }"));
    problems_->hide();
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(problems_);
    layout->addWidget(view_, 1);
    setCentralWidget(central);

    factsDock_->setObjectName(QStringLiteral("facts"));
    factsDock_->setWidget(facts_);
    addDockWidget(Qt::RightDockWidgetArea, factsDock_);

    QSettings settings;
    const std::int64_t budgetMiB = settings.value(keyCacheMiB, qlonglong(defaultCacheBudget >> 20)).toLongLong();
    view_->setCacheBudget(cacheBudget.value_or(std::max<std::int64_t>(budgetMiB, 1) << 20));
    recent_ = settings.value(keyRecent).toStringList();
    while (recent_.size() > recentFolderCount) recent_.removeLast();
    lastFolder_ = settings.value(keyLastFolder).toString();

    buildMenus();
    buildStatusBar();
    grid_->setChecked(settings.value(keyGrid, false).toBool());

    resize(1200, 800);
    if (!restoreGeometry(settings.value(keyGeometry).toByteArray())) resize(1200, 800);
    restoreState(settings.value(keyState).toByteArray());

    connect(view_, &PyramidView::viewChanged, this, &ViewerWindow::updateStatus);
    connect(view_, &PyramidView::cellsArrived, this, &ViewerWindow::updateStatus);
    connect(view_, &PyramidView::pointerMoved, this, &ViewerWindow::showPointer);
    connect(view_, &PyramidView::pointerLeft, this, [this] {
        pointerLabel_->setText(texts::pointerNone);
        statusBar()->clearMessage();
        view_->setToolTip({});
    });
    view_->setFocus();
    updateStatus();
}

ViewerWindow::~ViewerWindow() = default;

void ViewerWindow::buildMenus()
{
    QMenu* file = menuBar()->addMenu(texts::fileMenu);
    openFolder_ = file->addAction(style()->standardIcon(QStyle::SP_DirOpenIcon), texts::openFolder);
    openFolder_->setShortcut(QKeySequence::Open);
    connect(openFolder_, &QAction::triggered, this, [this] {
        const QString path = folderDialog_ ? folderDialog_() : QFileDialog::getExistingDirectory(this, texts::openFolder, lastFolder_);
        if (!path.isEmpty()) openPath(path);
    });
    openFile_ = file->addAction(texts::openLevelFile);
    openFile_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    connect(openFile_, &QAction::triggered, this, [this] {
        const QString path =
            fileDialog_ ? fileDialog_() : QFileDialog::getOpenFileName(this, texts::openLevelFile, lastFolder_, texts::levelFileFilter);
        if (!path.isEmpty()) openPath(path);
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
    levelMenu_ = viewMenu->addMenu(texts::levelMenu);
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
    QAction* facts = factsDock_->toggleViewAction();
    facts->setText(texts::factsPanel);
    facts->setShortcut(QKeySequence(Qt::Key_I));
    viewMenu->addAction(facts);
}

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
}

void ViewerWindow::rebuildRecentMenu()
{
    recentMenu_->clear();
    for (const QString& folder : recent_) {
        QAction* a = recentMenu_->addAction(folder);
        connect(a, &QAction::triggered, this, [this, folder] { openPath(folder); });
    }
    recentMenu_->addSeparator();
    QAction* clear = recentMenu_->addAction(texts::clearRecent);
    clear->setEnabled(!recent_.isEmpty());
    connect(clear, &QAction::triggered, this, [this] {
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
    for (int k = 1; k <= count; ++k) {
        QAction* a = levelMenu_->addAction(texts::levelItem.arg(k).arg(qlonglong(ViewModel::factorOf(k))));
        a->setCheckable(true);
        levelGroup_->addAction(a);
        connect(a, &QAction::triggered, view_, [this, k] { view_->zoomToLevel(k); });
    }
    levelMenu_->setEnabled(count > 0);
}

bool ViewerWindow::openPath(const QString& path)
{
    std::shared_ptr<const reader::Pyramid> pyramid;
    try {
        const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        pyramid = std::make_shared<const reader::Pyramid>(reader::Pyramid::open(absolute.toStdString()));
    } catch (const tessaro::Exception& e) {
        showMessage(texts::cannotOpen.arg(QString::fromUtf8(e.what())));
        return false;
    } catch (const std::bad_alloc&) {
        showMessage(texts::cannotOpen.arg(path + QStringLiteral(": out of memory")));
        return false;
    } catch (const std::exception& e) {  // nothing may cross the event loop
        showMessage(texts::cannotOpen.arg(path + QStringLiteral(": ") + QString::fromUtf8(e.what())));
        return false;
    }
    pyramid_ = pyramid;
    view_->setPyramid(pyramid);
    facts_->showFacts(pyramid.get());
    QStringList lines;
    for (const reader::Problem& p : pyramid->problems()) lines << QString::fromStdString(p.message);
    problems_->setText(lines.isEmpty() ? QString() : texts::problemsHeading + QLatin1Char('\n') + lines.join(QLatin1Char('\n')));
    problems_->setVisible(!lines.isEmpty());
    const QString folder = QDir::cleanPath(QFileInfo(QString::fromStdString(pyramid->folder())).absoluteFilePath());
    setWindowTitle(texts::windowTitleWithFolder.arg(folder));
    rememberFolder(folder);
    rebuildLevelMenu();
    updateStatus();
    view_->setFocus();
    return true;
}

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

QString ViewerWindow::problemsText() const { return problems_->text(); }

QStringList ViewerWindow::statusFields() const
{
    return {pointerLabel_->text(), zoomLabel_->text(), levelLabel_->text(), cellsLabel_->text()};
}

QString ViewerWindow::statusMessage() const { return statusBar()->currentMessage(); }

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
    levelLabel_->setText(texts::levelShown.arg(m.level()));
    QString cells = texts::cellsLoaded.arg(view_->loadedCells()).arg(view_->visibleCells());
    if (view_->overBudget()) cells += QStringLiteral(" (") + texts::cacheTooSmall + QLatin1Char(')');
    cellsLabel_->setText(cells);
    const auto actions = levelGroup_->actions();
    if (m.level() >= 1 && m.level() <= actions.size()) actions[m.level() - 1]->setChecked(true);
}

void ViewerWindow::showPointer(QPointF source)
{
    const ViewModel& m = view_->model();
    const int x = int(std::floor(source.x())), y = int(std::floor(source.y()));
    // The cell under the pointer, when it is drawn as a placeholder, says why in the status bar and
    // in the view's tooltip (the status bar may be too narrow for the whole reason).
    const auto say = [this](const QString& text) {
        if (text.isEmpty())
            statusBar()->clearMessage();
        else
            statusBar()->showMessage(text);
        view_->setToolTip(text);
    };
    if (x < 0 || y < 0 || x >= m.imageWidth() || y >= m.imageHeight()) {
        pointerLabel_->setText(texts::pointerNone);
        return say({});
    }
    pointerLabel_->setText(texts::pointerAt.arg(x).arg(y));
    const int level = m.level();
    const LevelShape& s = m.shape(level);
    const int f = int(ViewModel::factorOf(level));
    const int column = x / f / s.cellSize, row = y / f / s.cellSize;
    if (column >= s.columns() || row >= s.rows()) return say({});
    const reader::LevelFile& file = pyramid_->levels()[static_cast<std::size_t>(level - 1)];
    if (file.cellEmpty(file.cellIndex(column, row)))
        say(texts::emptyCellAt.arg(column).arg(row));
    else if (const auto damage = view_->damageOf({level, column, row}))
        say(texts::damagedCellAt.arg(column).arg(row).arg(QString::fromStdString(*damage)));
    else
        say({});
}

void ViewerWindow::showMessage(const QString& text)
{
    statusBar()->showMessage(text.section(QLatin1Char('\n'), -1));
    if (hook()) return hook()(text);
    QMessageBox::warning(this, texts::windowTitle, text);
}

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

void ViewerWindow::closeEvent(QCloseEvent* event)
{
    QSettings settings;
    settings.setValue(keyGeometry, saveGeometry());
    settings.setValue(keyState, saveState());
    QMainWindow::closeEvent(event);
}

}  // namespace tessaro::viewer
