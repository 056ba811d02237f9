#pragma once
// The viewer's window: the pyramid view with its menus, the open command, drag-and-drop of a folder
// or a level file, the last folders opened, the status bar, the facts panel and the problems the
// reader found, every cell found damaged and every cell not loaded from a web server while viewing;
// a pyramid replaced on its server opened again at the same place; the overview, full screen, the keys under
// Справка, Ctrl+C for the point's coordinates. The window's geometry, the facts panel's state, the
// cache's size and the last folder are kept between runs. Pyramids open from a folder, a level file
// or an http(s):// address.
#include <QAction>
#include <QCoreApplication>
#include <QActionGroup>
#include <QDockWidget>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QMainWindow>
#include <QMenu>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QElapsedTimer>
#include <QTextEdit>
#include <QTimer>

#include "ui/russian_qt.hpp"
#include "viewer/facts_panel.hpp"
#include "viewer/pyramid_view.hpp"

namespace tessaro::viewer {

// How many folders the recent list keeps.
inline constexpr int recentFolderCount = 8;

// Qt's own texts (the folder dialog, the buttons of the message boxes) in Russian from Debian's
// translations, the same as the converter's window loads; false when they are not installed (they then
// stay English and the viewer works the same).
using ui::installRussianQtTexts;

// Tests replace the message box, which would wait for a click, with a recorder.
using MessageHook = std::function<void(const QString& text)>;
void setMessageHook(MessageHook hook);

class ViewerWindow : public QMainWindow {
    Q_OBJECT

public:
    // A budget given here (the command line's) wins over the one in the settings, and is kept as it.
    explicit ViewerWindow(std::optional<std::int64_t> cacheBudget = std::nullopt, int workerThreads = defaultWorkerThreads(),
                          QWidget* parent = nullptr);
    ~ViewerWindow() override;

    // Opens the pyramid of a folder, of the folder of a level file, or at an http:// or https://
    // address. A pyramid that cannot be opened is reported in a message naming the folder and the
    // problem, and the one shown stays.
    bool openPath(const QString& path);
    // Opens as openPath does, on a thread of its own: the window answers meanwhile, and the status bar
    // says what is opening, with a button (and Esc) that cancels it. The result, or the message of
    // why it could not be opened, comes when the reading ends.
    void openInBackground(const QString& path);
    bool opening() const { return opening_ != nullptr; }
    // A pyramid replaced on its web server is opened again by itself, at most once in this many ms.
    static constexpr int reopenIntervalMs = 5000;
    void cancelOpening();
    // Shows a pyramid already opened (the remote reader hands its pyramid over this way).
    void showPyramid(std::shared_ptr<const ViewPyramid> pyramid);

    PyramidView* view() const { return view_; }
    FactsPanel* facts() const { return facts_; }
    QStringList recentFolders() const { return recent_; }
    // The problems of the pyramid shown, as the window lists them above the view; empty when none.
    QString problemsText() const;
    // False while problems met a moment ago wait to be shown together (a short batching delay).
    bool problemsShown() const { return !problemsLater_.isActive(); }
    // The status bar's fields, left to right, and its passing message.
    QStringList statusFields() const;
    QString statusMessage() const;

    // Replace the open dialogs (tests): the chosen path, or an empty text when cancelled.
    void setFolderDialog(std::function<QString()> dialog) { folderDialog_ = std::move(dialog); }
    void setFileDialog(std::function<QString()> dialog) { fileDialog_ = std::move(dialog); }
    void setUrlDialog(std::function<QString()> dialog) { urlDialog_ = std::move(dialog); }
    void setSaveDialog(std::function<QString()> dialog) { saveDialog_ = std::move(dialog); }
    // Writes the view as painted (without the overview and the buttons) to a PNG file; a failure is
    // said in a message naming the file.
    bool saveViewTo(const QString& path);
    // Writes the region of the image the view shows at 1:1 (level 1's pixels as they decode, upright)
    // to a PNG file on a thread of its own; the status bar says when it is written, a message if not.
    void saveRegionTo(const QString& path);
    // The region of the source image under the view, in whole pixels.
    QRect regionShown() const;
    bool savingRegion() const { return regionsSaving_ > 0; }

    QAction* openFolderAction() const { return openFolder_; }
    QAction* openFileAction() const { return openFile_; }
    QAction* fitAction() const { return fit_; }
    QAction* oneToOneAction() const { return oneToOne_; }
    QAction* gridAction() const { return grid_; }
    QAction* fullScreenAction() const { return fullScreen_; }
    QAction* keysAction() const { return keys_; }
    QAction* copyPointAction() const { return copyPoint_; }
    QAction* zoomInAction() const { return zoomIn_; }
    QAction* zoomOutAction() const { return zoomOut_; }
    QAction* saveViewAction() const { return saveView_; }
    QAction* saveRegionAction() const { return saveRegion_; }
    QAction* zoomGlideAction() const { return zoomGlide_; }
    QAction* rotateRightAction() const { return rotateRight_; }
    QAction* rotateLeftAction() const { return rotateLeft_; }
    QAction* mirrorAction() const { return mirror_; }
    QAction* copyViewAction() const { return copyView_; }
    QToolButton* zoomInButton() const { return zoomInButton_; }
    QToolButton* zoomOutButton() const { return zoomOutButton_; }
    QToolButton* fitButton() const { return fitButton_; }
    QLineEdit* zoomField() const { return zoomField_; }
    QWidget* viewButtons() const { return viewButtons_; }
    QAction* overviewAction() const { return overview_; }
    QAction* factsAction() const { return factsDock_->toggleViewAction(); }
    QMenu* helpMenu() const { return helpMenu_; }
    QMenu* recentMenu() const { return recentMenu_; }
    QMenu* levelMenu() const { return levelMenu_; }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct OpeningJob {
        QString path;
        std::shared_ptr<const ViewPyramid> pyramid;
        QString why;
        // Opening a pyramid replaced on its server again, why so, and where the view was.
        bool reopen = false;
        QString replaced;
        PyramidView::Place place;
    };
    void startOpening(const std::shared_ptr<OpeningJob>& job);
    void finishOpening(const std::shared_ptr<OpeningJob>& job);
    void pyramidReplaced(const QString& why);
    void reopenReplaced();
    void noteReopening(const QString& line);
    void buildMenus();
    void buildStatusBar();
    void buildViewButtons();
    void placeViewButtons();
    void enableViewActions();
    void rebuildRecentMenu();
    void rebuildLevelMenu();
    void rememberFolder(const QString& folder);
    void updateStatus();
    void showPointer(QPointF source);
    void showMessage(const QString& text);
    void addCellProblem(const CellKey& key, const QString& reason);
    void addCellNotLoaded(const CellKey& key, const QString& reason);
    void removeCellNotLoaded(const CellKey& key, const QString& reason);
    void showProblems();
    void fitProblems();
    void fitFacts();
    void fitFirstWindowToScreen();

    PyramidView* view_;
    FactsPanel* facts_;
    QDockWidget* factsDock_;
    QTextEdit* problems_;
    QStringList problemLines_;  // those found opening the pyramid, then those met while viewing
    FactsPanel::DamagedCells damaged_;
    QTimer problemsLater_;      // many damaged cells arriving at once redraw the lists once
    int factsFitted_ = 0;       // the facts panel width last asked for
    QLabel* pointerLabel_;
    QLabel* zoomLabel_;
    QLabel* levelLabel_;
    QLabel* cellsLabel_;
    QAction* openFolder_ = nullptr;
    QAction* openFile_ = nullptr;
    QAction* fit_ = nullptr;
    QAction* oneToOne_ = nullptr;
    QAction* zoomIn_ = nullptr;
    QAction* zoomOut_ = nullptr;
    QAction* grid_ = nullptr;
    QAction* fullScreen_ = nullptr;
    QAction* keys_ = nullptr;
    QAction* copyPoint_ = nullptr;
    QAction* overview_ = nullptr;
    QAction* openUrl_ = nullptr;
    QAction* saveView_ = nullptr;
    QAction* zoomGlide_ = nullptr;
    QAction* saveRegion_ = nullptr;
    int regionsSaving_ = 0;
    QAction* rotateRight_ = nullptr;
    QAction* rotateLeft_ = nullptr;
    QAction* mirror_ = nullptr;
    QPushButton* cancelOpening_ = nullptr;
    std::shared_ptr<OpeningJob> opening_;
    QString openingShown_;
    QElapsedTimer lastReopen_;  // since the last reopening of a replaced pyramid began
    QTimer reopenLater_;        // one asked for sooner than reopenIntervalMs after it
    QString replacedWhy_;
    QString reopenNote_;        // the problem list's line about it
    QAction* copyView_ = nullptr;
    QWidget* viewButtons_ = nullptr;
    QToolButton* zoomInButton_ = nullptr;
    QToolButton* zoomOutButton_ = nullptr;
    QToolButton* fitButton_ = nullptr;
    QLineEdit* zoomField_ = nullptr;
    QMenu* helpMenu_ = nullptr;
    QMenu* recentMenu_ = nullptr;
    QMenu* levelMenu_ = nullptr;
    QActionGroup* levelGroup_ = nullptr;
    QStringList recent_;
    QRect normalGeometry_;  // before full screen
    QString lastFolder_;
    std::shared_ptr<const ViewPyramid> pyramid_;
    std::function<QString()> folderDialog_;
    std::function<QString()> fileDialog_;
    std::function<QString()> urlDialog_;
    std::function<QString()> saveDialog_;
};

}  // namespace tessaro::viewer
