// What users of image viewers expect of the window, offscreen: a level larger than the cache shown at
// fit and at 1:1, a level 1 cut short shown as far as it goes, the overview, full screen, the keys,
// Ctrl+C, Home and End, settings kept, the first window within the screen, Qt's own texts in Russian.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTest>
#include <filesystem>
#include <memory>

#include "tests/viewer/view_waits.hpp"
#include "tests/viewer/viewer_fixture.hpp"
#include "tests/viewer/viewer_window_fixture.hpp"
#include "viewer/overview.hpp"
#include "viewer/viewer_texts.hpp"
#include "viewer/viewer_window.hpp"

namespace tessaro::viewer {
namespace {

using namespace tessaro::testsupport;
namespace fs = std::filesystem;

QRgb rgbOf(platform::Colour c) { return qRgb(platform::redOf(c), platform::greenOf(c), platform::blueOf(c)); }

class ViewerHabits : public ViewerWindowFixture {
protected:
    std::unique_ptr<ViewerWindow> makeWindow(std::optional<std::int64_t> budget = std::nullopt)
    {
        return ViewerWindowFixture::makeWindow(budget, QSize(800, 600));
    }
};

// The screen pixel of source pixel (x, y) in the view, which must show it at 1:1.
QRgb shownAt(PyramidView& view, int x, int y)
{
    const Point at = view.model().toScreen({x + 0.5, y + 0.5});
    return view.grab().toImage().pixel(int(at.x), int(at.y));
}

// A one-level pyramid is one cell holding the whole image (3000 x 2800, 34 MB decoded) while the cache
// holds 24 MiB: it is decoded reduced at fit and in parts of 1024 x 1024 at 1:1, and shown at both.
TEST_F(ViewerHabits, ALevelLargerThanTheCacheIsShownAtFitAndAtOneToOne)
{
    for (const char* method : {"jpeg", "png"}) {
        SCOPED_TRACE(method);
        const std::string folder = makePyramid(dir_, {.width = 3000, .height = 2800, .method = method, .levels = "1"}, method);
        constexpr std::int64_t budget = std::int64_t{24} << 20;
        auto w = makeWindow(budget);
        ASSERT_TRUE(w->openPath(q(folder)));
        PyramidView& view = *w->view();
        ASSERT_EQ(view.model().levelCount(), 1);
        ASSERT_TRUE(waitComplete(view));
        EXPECT_FALSE(view.overBudget());
        EXPECT_GT(view.shiftFor(1), 0);
        view.oneToOne();
        ASSERT_TRUE(waitComplete(view));
        EXPECT_FALSE(view.overBudget());
        EXPECT_LE(view.cache().peakBytes(), budget);
        // The view's centre lies on the parts' corner (2048, 2048) after a pan there.
        const Point c = view.model().toSource({view.model().viewportWidth() / 2.0, view.model().viewportHeight() / 2.0});
        view.panBy(c.x - 2048, c.y - 2048);
        ASSERT_TRUE(waitComplete(view));
        if (std::string(method) == "png") {
            for (const auto& [x, y] : {std::pair{2047, 2047}, {2048, 2047}, {2047, 2048}, {2049, 2050}})
                EXPECT_EQ(shownAt(view, x, y), rgbOf(sourceColour(24, x, y))) << x << ", " << y;
        }
        EXPECT_TRUE(w->problemsText().isEmpty()) << w->problemsText().toStdString();
    }
    EXPECT_TRUE(messages_.isEmpty());
}

// A level 1 cut short in the middle of its cells (a copy that stopped, a disk that filled): its cells
// inside the file are shown, the rest marked damaged, the other levels used as ever.
TEST_F(ViewerHabits, ALevelOneCutShortIsShownAsFarAsItGoes)
{
    const std::string folder = makePyramid(dir_, {.width = 600, .height = 700}, "cut");
    const auto size = fs::file_size(levelPath(folder, 1));
    fs::resize_file(levelPath(folder, 1), size / 2);
    auto w = makeWindow();
    ASSERT_TRUE(w->openPath(q(folder)));
    PyramidView& view = *w->view();
    EXPECT_EQ(view.model().levelCount(), 3);
    const QString problems = w->problemsText();
    EXPECT_TRUE(problems.contains(QStringLiteral("1.tsr: файл обрезан"))) << problems.toStdString();
    view.oneToOne();
    view.showCorner(false);
    ASSERT_TRUE(waitComplete(view));
    EXPECT_EQ(shownAt(view, 10, 10), rgbOf(sourceColour(24, 10, 10)));
    w->overviewAction()->setChecked(false);  // it lies over the last cell
    view.showCorner(true);
    ASSERT_TRUE(waitComplete(view));
    ASSERT_GT(view.pyramid()->levels[0].cutCells(), 0);
    ASSERT_TRUE(view.pyramid()->levels[0].cellCut(12 * 14 - 1));
    const Rect last = view.model().cellRect({1, 11, 13});
    EXPECT_EQ(view.grab().toImage().pixel(last.x + 10, last.y + 20), look::damagedFill.rgb());
    QTest::qWait(300);
    EXPECT_TRUE(w->facts()->plainText().contains(QStringLiteral("Состояние\tповреждена"))) << w->facts()->plainText().toStdString();
    // Fitted, the coarser levels show the whole image.
    view.fit();
    ASSERT_TRUE(waitComplete(view));
    EXPECT_GT(view.model().level(), 1);
    EXPECT_TRUE(messages_.isEmpty());
}

TEST_F(ViewerHabits, KeysOverviewAndClipboard)
{
    const std::string folder = makePyramid(dir_, {.width = 1500, .height = 1100}, "keys");
    auto w = makeWindow();
    ASSERT_TRUE(w->openPath(q(folder)));
    PyramidView& view = *w->view();
    view.oneToOne();
    ASSERT_TRUE(waitComplete(view));

    // Home and End: the image's corners in the view's; panning stops there.
    QTest::keyClick(&view, Qt::Key_End);
    EXPECT_NEAR(view.model().toSource({double(view.model().viewportWidth()), double(view.model().viewportHeight())}).x, 1500, 1);
    view.panBy(-500, -500);
    EXPECT_NEAR(view.model().toSource({double(view.model().viewportWidth()), double(view.model().viewportHeight())}).y, 1100, 1);
    QTest::keyClick(&view, Qt::Key_Home);
    EXPECT_NEAR(view.model().toSource({0, 0}).x, 0, 1);
    EXPECT_NEAR(view.model().toSource({0, 0}).y, 0, 1);

    // Ctrl+C: the point at the view's centre while the pointer is elsewhere.
    w->copyPointAction()->trigger();
    const QPointF centre = view.pointOfInterest();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("%1, %2").arg(int(centre.x())).arg(int(centre.y())));
    EXPECT_EQ(w->copyPointAction()->shortcut(), QKeySequence(QKeySequence::Copy));

    // The overview: a click moves the view's centre there.
    Overview* overview = view.overview();
    ASSERT_TRUE(overview->isVisible());
    const QRectF image = overview->imageRect();
    QTest::mouseClick(overview, Qt::LeftButton, {}, QPoint(int(image.x() + image.width() * 0.75), int(image.y() + image.height() * 0.5)));
    const Point now = view.model().toSource({view.model().viewportWidth() / 2.0, view.model().viewportHeight() / 2.0});
    EXPECT_NEAR(now.x, 1125, 1500 / image.width() + 1);
    EXPECT_NEAR(now.y, 550, 1100 / image.height() + 1);
    w->overviewAction()->trigger();
    EXPECT_FALSE(overview->isVisible());

    // F11 full screen and back; F1 lists the keys.
    EXPECT_EQ(w->fullScreenAction()->shortcut(), QKeySequence(Qt::Key_F11));
    w->fullScreenAction()->trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->isFullScreen(); }, 2000));
    w->fullScreenAction()->trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w->isFullScreen(); }, 2000));
    EXPECT_EQ(w->keysAction()->shortcut(), QKeySequence(Qt::Key_F1));
    EXPECT_EQ(w->helpMenu()->title(), QStringLiteral("Справка"));
    messages_.clear();
    w->keysAction()->trigger();
    ASSERT_EQ(messages_.size(), 1);
    for (const char* key : {"F11", "Home / End", "Ctrl+C", "F1", "G", "I"}) EXPECT_TRUE(messages_[0].contains(QString::fromUtf8(key))) << key;
    messages_.clear();
}

// The facts panel's state, the window's geometry and the cache's size given on the command line are
// there in the next window.
TEST_F(ViewerHabits, SettingsOutliveTheWindow)
{
    {
        auto w = makeWindow(std::int64_t{96} << 20);
        EXPECT_EQ(w->view()->cache().budget(), std::int64_t{96} << 20);
        ASSERT_TRUE(w->factsAction()->isChecked());
        w->factsAction()->trigger();
        w->resize(700, 500);
        w->close();
    }
    auto again = std::make_unique<ViewerWindow>(std::nullopt, 2);
    again->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(again.get()));
    EXPECT_EQ(again->view()->cache().budget(), std::int64_t{96} << 20);
    EXPECT_FALSE(again->factsAction()->isChecked());
    EXPECT_EQ(again->size(), QSize(700, 500));
}

// With no geometry kept, the first window lies within the screen, whatever its size.
TEST_F(ViewerHabits, FirstWindowFitsTheScreen)
{
    auto w = std::make_unique<ViewerWindow>(std::nullopt, 2);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE(w->frameGeometry().width(), free.width());
    EXPECT_LE(w->frameGeometry().height(), free.height());
    EXPECT_TRUE(free.contains(w->geometry().center()));
}

// Qt's own texts come from Debian's translations: the folder dialog and the buttons in Russian.
TEST(ViewerLanguage, QtsOwnDialogsAreRussian)
{
    ASSERT_TRUE(installRussianQtTexts(*QCoreApplication::instance())) << "qt6-translations-l10n is not installed";
    QFileDialog dialog(nullptr, texts::openFolder);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.show();
    QStringList words;
    for (const QLabel* l : dialog.findChildren<QLabel*>()) words << l->text();
    for (const QPushButton* b : dialog.findChildren<QPushButton*>()) words << b->text();
    const QString all = words.join(QLatin1Char('|'));
    for (const char* english : {"Look in", "Directory:", "Choose", "Cancel"}) EXPECT_FALSE(all.contains(QString::fromUtf8(english))) << all.toStdString();
    EXPECT_TRUE(all.contains(QStringLiteral("Отмена"))) << all.toStdString();
    dialog.close();
    // The kind of a folder in the dialog's list, which Debian's translation lacks.
    QFileIconProvider kinds;
    EXPECT_EQ(kinds.type(QFileInfo(QDir::tempPath())), QStringLiteral("Папка"));
    QMessageBox box(QMessageBox::Warning, texts::windowTitle, QStringLiteral("…"), QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QStringLiteral("Отмена"));
}

}  // namespace
}  // namespace tessaro::viewer

namespace tessaro::viewer {
namespace {

// At a device pixel ratio of 2 (QT_SCALE_FACTOR=2, run so by its own CTest entry), "100 %" maps one
// image pixel onto one pixel of the screen, not onto 2 x 2.
TEST(ViewerScale, OneToOneIsOneImagePixelPerDevicePixel)
{
    TempDir dir;
    PyramidView view(nullptr, 2);
    view.resize(300, 200);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    if (view.devicePixelRatioF() != 2.0) GTEST_SKIP() << "runs at a device pixel ratio of 2 (QT_SCALE_FACTOR=2)";
    view.setPyramid(std::make_shared<const ViewPyramid>(openLocalPyramid(q(makePyramid(dir, {.width = 1000, .height = 900}, "scaled")))));
    view.oneToOne();
    ASSERT_TRUE(waitComplete(view));
    EXPECT_EQ(view.model().viewportWidth(), 600);
    EXPECT_EQ(view.model().level(), 1);
    const QImage shot = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shot.width(), 600);
    const Point o = view.model().toSource({0, 0});
    int wrong = 0;
    for (int y = 0; y < shot.height(); y += 7)
        for (int x = 0; x < shot.width(); x += 5)
            wrong += shot.pixel(x, y) != rgbOf(sourceColour(24, int(o.x) + x, int(o.y) + y));
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tessaro::viewer
