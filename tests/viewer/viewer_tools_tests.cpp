// The viewer's tools, offscreen: the view saved as PNG and copied as an image, the on-screen zoom
// buttons and zoom field, double-click zoom, the overview of a stopped run and the coordinates over
// it, and the commands disabled while nothing is open.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLineEdit>
#include <QSettings>
#include <QTest>
#include <QPushButton>
#include <QStatusBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QToolButton>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>

#include "tests/viewer/view_waits.hpp"
#include "tests/viewer/viewer_fixture.hpp"
#include "tests/viewer/viewer_window_fixture.hpp"
#include "viewer/overview.hpp"
#include "viewer/viewer_window.hpp"

namespace tessaro::viewer {
namespace {

using namespace tessaro::testsupport;
namespace fs = std::filesystem;

QRgb rgbOf(platform::Colour c) { return qRgb(platform::redOf(c), platform::greenOf(c), platform::blueOf(c)); }

class ViewerTools : public ViewerWindowFixture {
protected:
    std::unique_ptr<ViewerWindow> openWindow(const std::string& folder)
    {
        auto w = makeWindow(std::nullopt, QSize(800, 600));
        EXPECT_TRUE(w->openPath(q(folder)));
        return w;
    }
};

TEST_F(ViewerTools, TheViewsCommandsWaitForAPyramid)
{
    auto w = makeWindow(std::nullopt, QSize(800, 600));
    for (QAction* a : {w->fitAction(), w->oneToOneAction(), w->zoomInAction(), w->zoomOutAction(), w->copyPointAction(), w->saveViewAction(),
                       w->copyViewAction(), w->gridAction()})
        EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
    EXPECT_FALSE(w->viewButtons()->isVisible());
    // Their keys do nothing either (nothing to save, no message).
    bool asked = false;
    w->setSaveDialog([&] {
        asked = true;
        return QString();
    });
    QTest::keyClick(w->view(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_FALSE(asked);

    ASSERT_TRUE(w->openPath(q(makePyramid(dir_, {.width = 600, .height = 700}, "p"))));
    for (QAction* a : {w->fitAction(), w->oneToOneAction(), w->zoomInAction(), w->saveViewAction(), w->copyViewAction()})
        EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
    EXPECT_TRUE(w->viewButtons()->isVisible());
}

// The saved picture is the view as painted, pixel for pixel: the image's own pixels at 1:1 (PNG cells
// are lossless), without the overview or the buttons that lie over it; the copy is the same picture.
TEST_F(ViewerTools, SavesAndCopiesTheViewAsPainted)
{
    const std::string folder = makePyramid(dir_, {.width = 1000, .height = 1300}, "saved");
    auto w = openWindow(folder);
    PyramidView& view = *w->view();
    w->oneToOneAction()->trigger();
    view.showCorner(true);  // the bottom-right corner, where the overview lies
    ASSERT_TRUE(waitComplete(view));
    ASSERT_TRUE(view.overview()->isVisible());
    const fs::path file = fs::path(dir_.path()) / "вид";
    w->setSaveDialog([&] { return q(file.string()); });
    w->saveViewAction()->trigger();
    const QString saved = q(file.string() + ".png");  // the suffix added
    QImage image(saved);
    ASSERT_FALSE(image.isNull()) << saved.toStdString();
    EXPECT_EQ(image.size(), QSize(view.model().viewportWidth(), view.model().viewportHeight()));
    const QRect overview = view.overview()->geometry();
    const QRect buttons = w->viewButtons()->geometry();
    for (const QPoint at : {overview.center(), buttons.center(), QPoint(view.width() / 2, view.height() / 2)}) {
        const Point s = view.model().toSource({at.x() + 0.5, at.y() + 0.5});
        EXPECT_EQ(image.pixel(at), rgbOf(sourceColour(24, int(s.x), int(s.y)))) << at.x() << ", " << at.y();
    }
    EXPECT_TRUE(w->statusMessage().contains(saved)) << w->statusMessage().toStdString();

    w->copyViewAction()->trigger();
    const QImage copied = QGuiApplication::clipboard()->image();
    EXPECT_EQ(copied.convertToFormat(QImage::Format_RGB32), image.convertToFormat(QImage::Format_RGB32));

    // A folder that cannot be written to is said in a message naming the file.
    const QString nowhere = q((fs::path(dir_.path()) / "нет такой папки" / "вид.png").string());
    EXPECT_FALSE(w->saveViewTo(nowhere));
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_TRUE(messages_[0].contains(nowhere)) << messages_[0].toStdString();
    messages_.clear();
}

// The region the view shows, saved at 1:1 from level 1 while the view is at a smaller scale: the
// source's own pixels (PNG cells), the region's size.
TEST_F(ViewerTools, SavesTheRegionShownAtOneToOne)
{
    auto w = openWindow(makePyramid(dir_, {.width = 1000, .height = 1300}, "region"));
    PyramidView& view = *w->view();
    view.zoomToPercent(60);
    view.panBy(-90, -130);
    const QRect r = w->regionShown();
    ASSERT_GT(r.x(), 0);
    ASSERT_LT(r.width(), 1000);
    const std::string file = (fs::path(dir_.path()) / "область").string();
    w->setSaveDialog([&] { return q(file); });
    w->saveRegionAction()->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->savingRegion(); }, 30000));
    const QImage saved(q(file + ".png"));
    ASSERT_EQ(saved.size(), r.size());
    for (const QPoint at : {QPoint(0, 0), QPoint(r.width() - 1, r.height() - 1), QPoint(r.width() / 3, r.height() / 2)})
        EXPECT_EQ(saved.pixel(at), rgbOf(sourceColour(24, r.x() + at.x(), r.y() + at.y()))) << at.x() << ", " << at.y();
    EXPECT_TRUE(w->statusMessage().contains(QStringLiteral("%1 x %2").arg(r.width()).arg(r.height()))) << w->statusMessage().toStdString();
}

TEST_F(ViewerTools, ZoomsWithTheButtonsTheFieldAndADoubleClick)
{
    auto w = openWindow(makePyramid(dir_, {.width = 1000, .height = 1300}, "zoom"));
    PyramidView& view = *w->view();
    const double fitted = view.model().zoom();
    QTest::mouseClick(w->zoomInButton(), Qt::LeftButton);
    EXPECT_NEAR(view.model().zoom(), fitted * std::sqrt(2.0), 1e-9);
    QTest::mouseClick(w->zoomOutButton(), Qt::LeftButton);
    EXPECT_NEAR(view.model().zoom(), fitted, 1e-9);

    // A typed percentage, with or without its sign and with a decimal comma; nonsense changes nothing.
    struct Typed { const char* text; double zoom; };
    for (const Typed& t : {Typed{"250", 2.5}, Typed{"50%", 0.5}, Typed{" 12,5 % ", 0.125}, Typed{"много", 0.125}, Typed{"-5", 0.125}}) {
        SCOPED_TRACE(t.text);
        w->zoomField()->setFocus();
        w->zoomField()->setText(QString::fromUtf8(t.text));
        QTest::keyClick(w->zoomField(), Qt::Key_Return);
        EXPECT_NEAR(view.model().zoom(), t.zoom, 1e-9);
    }
    // The field shows the zoom as the status bar does.
    EXPECT_EQ(QStringLiteral("масштаб: ") + w->zoomField()->text(), w->statusFields()[1]);

    // A double click zooms in by a level around the point clicked, which stays under the pointer.
    w->oneToOneAction()->trigger();
    const QPoint at(200, 150);
    const Point before = view.model().toSource({at.x() * 1.0, at.y() * 1.0});
    QTest::mouseDClick(&view, Qt::LeftButton, {}, at);
    EXPECT_NEAR(view.model().zoom(), 2.0, 1e-9);
    const Point after = view.model().toSource({at.x() * 1.0, at.y() * 1.0});
    // (Within the half pixel the view rounds its origin to, so that pixels stay crisp.)
    EXPECT_NEAR(after.x, before.x, 0.51);
    EXPECT_NEAR(after.y, before.y, 0.51);
    QTest::qWait(QApplication::doubleClickInterval() + 50);  // not a third click of the same double click
    QTest::mouseDClick(&view, Qt::LeftButton, Qt::ShiftModifier, at);
    EXPECT_NEAR(view.model().zoom(), 1.0, 1e-9);

    QTest::mouseClick(w->fitButton(), Qt::LeftButton);
    EXPECT_NEAR(view.model().zoom(), fitted, 1e-9);
}

// With gliding on (as it is unless turned off), a zoom step reaches its zoom over about 200 ms, through
// zooms between; turned off in the menu, the next step is at once, and the setting is kept.
TEST_F(ViewerTools, ZoomStepsGlideUnlessTurnedOff)
{
    auto w = openWindow(makePyramid(dir_, {.width = 1000, .height = 1300}, "glide"));
    PyramidView& view = *w->view();
    w->zoomGlideAction()->setChecked(true);
    const double from = view.model().zoom();
    w->zoomInAction()->trigger();
    EXPECT_TRUE(view.zoomGliding());
    double between = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const double z = view.model().zoom();
        if (z > from * 1.0001 && z < from * std::sqrt(2.0) * 0.9999) between = z;
        return !view.zoomGliding();
    }, 2000));
    EXPECT_GT(between, 0) << "no zoom between the two";
    EXPECT_NEAR(view.model().zoom(), from * std::sqrt(2.0), 1e-9);
    // Two steps at once end two steps away.
    w->zoomInAction()->trigger();
    w->zoomInAction()->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.zoomGliding(); }, 2000));
    EXPECT_NEAR(view.model().zoom(), from * std::sqrt(2.0) * 2, 1e-9);

    w->zoomGlideAction()->setChecked(false);
    w->zoomOutAction()->trigger();
    EXPECT_FALSE(view.zoomGliding());
    EXPECT_NEAR(view.model().zoom(), from * 2, 1e-9);
    EXPECT_FALSE(QSettings().value(QStringLiteral("zoomAnimated")).toBool());
}

// A stopped run wrote a fifth of level 1, less of level 2 and nothing of its last level: the overview
// is drawn from level 1, which holds the most of the image, instead of from the empty last level.
TEST_F(ViewerTools, TheOverviewOfAStoppedRunShowsWhatWasWritten)
{
    auto w = openWindow(makePyramid(dir_, {.width = 600, .height = 700, .stopAfterCells = 40}, "stopped"));
    PyramidView& view = *w->view();
    ASSERT_GT(view.model().levelCount(), 1);
    EXPECT_EQ(view.overviewLevel(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.fetchIdle(); }, 30000));
    QTest::qWait(50);
    const QImage shown = view.overview()->grab().toImage();
    const QRectF image = view.overview()->imageRect();
    // The first rows of cells were written: the overview's top shows the image, not the background.
    const QPoint top(int(image.x() + image.width() / 4), int(image.y() + 2));
    const QColor seen = shown.pixelColor(top);
    EXPECT_NE(seen, look::background) << seen.name().toStdString();
}

TEST_F(ViewerTools, TheCoordinatesFollowThePointerOverTheOverview)
{
    auto w = openWindow(makePyramid(dir_, {.width = 1000, .height = 1300}, "pointer"));
    PyramidView& view = *w->view();
    w->oneToOneAction()->trigger();
    Overview& overview = *view.overview();
    ASSERT_TRUE(overview.isVisible());
    const QRectF image = overview.imageRect();
    // A point three quarters across and a quarter down the overview is that point of the image.
    const QPoint at(int(image.x() + image.width() * 0.75), int(image.y() + image.height() * 0.25));
    QTest::mouseMove(&view, QPoint(10, 10));
    QTest::mouseMove(&overview, at);
    const double sx = (at.x() - image.x()) / image.width() * 1000, sy = (at.y() - image.y()) / image.height() * 1300;
    const QString expected = QStringLiteral("x: %1  y: %2").arg(int(std::floor(sx))).arg(int(std::floor(sy)));
    EXPECT_EQ(w->statusFields()[0], expected);
    w->copyPointAction()->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("%1, %2").arg(int(std::floor(sx))).arg(int(std::floor(sy))));
}

// Turned a quarter clockwise, a source pixel at (dx, dy) from the view's centre shows at (-dy, dx) from
// it (worked by hand, not through the view's own transform); mirrored after the turn, at (dy, dx). The
// saved view, the coordinates under the pointer and the overview's shape follow; a new pyramid comes
// unturned.
TEST_F(ViewerTools, TurnsAndMirrorsTheViewTheOverviewTheCoordinatesAndTheSavedView)
{
    auto w = openWindow(makePyramid(dir_, {.width = 1000, .height = 1300}, "turned"));
    PyramidView& view = *w->view();
    w->oneToOneAction()->trigger();
    const Point centre = view.model().toSource({view.model().viewportWidth() / 2.0, view.model().viewportHeight() / 2.0});
    EXPECT_LT(view.overview()->width(), view.overview()->height());  // the image is upright
    struct Turn { const char* name; std::function<void()> act; int sx, sy; bool swap; };
    const Turn turns[] = {
        {"clockwise", [&] { w->rotateRightAction()->trigger(); }, -1, 1, true},
        {"and mirrored", [&] { w->mirrorAction()->setChecked(true); }, 1, 1, true},
        {"mirrored, turned back", [&] { w->rotateLeftAction()->trigger(); }, -1, 1, false},
    };
    for (const Turn& t : turns) {
        SCOPED_TRACE(t.name);
        t.act();
        ASSERT_TRUE(waitComplete(view));
        const QImage shown = view.viewImage();
        for (const auto& [dx, dy] : {std::pair{37, -21}, {-120, 64}, {5, 150}}) {
            const int x = int(std::floor(centre.x)) + dx, y = int(std::floor(centre.y)) + dy;
            const double ox = x + 0.5 - centre.x, oy = y + 0.5 - centre.y;
            // The turned offset: clockwise (ox, oy) -> (-oy, ox), then the mirror's sign on x.
            const double tx = t.swap ? t.sx * oy : t.sx * ox, ty = t.swap ? t.sy * ox : t.sy * oy;
            const QPoint at(int(std::floor(view.width() / 2.0 + tx)), int(std::floor(view.height() / 2.0 + ty)));
            EXPECT_EQ(shown.pixel(at), rgbOf(sourceColour(24, x, y))) << x << ", " << y << " at " << at.x() << ", " << at.y();
            QTest::mouseMove(&view, at);
            EXPECT_EQ(w->statusFields()[0], QStringLiteral("x: %1  y: %2").arg(x).arg(y));
        }
        EXPECT_EQ(view.overview()->width() > view.overview()->height(), t.swap) << "the overview turns with the view";
    }
    ASSERT_TRUE(w->openPath(q(makePyramid(dir_, {.width = 600, .height = 700}, "upright"))));
    EXPECT_EQ(view.rotation(), 0);
    EXPECT_FALSE(view.mirrored());
    EXPECT_FALSE(w->mirrorAction()->isChecked());
}

// An address whose server takes the connection and never answers: the window goes on answering while
// it opens (the keys list comes up), says what is opening with a button to cancel, and a cancel drops
// the opening without a message. A folder opened the same way is shown once read, and one that cannot
// be opened is said as ever.
TEST_F(ViewerTools, OpensOffTheWindowsThreadAndCanBeCancelled)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    std::vector<QTcpSocket*> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = silent.nextPendingConnection()) held.push_back(s);
    });
    auto w = makeWindow(std::nullopt, QSize(800, 600));
    const QString url = QStringLiteral("http://127.0.0.1:%1/pyramid/").arg(silent.serverPort());
    w->openInBackground(url);
    EXPECT_TRUE(w->opening());
    auto* cancel = w->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    EXPECT_TRUE(cancel->isVisible());
    EXPECT_TRUE(w->statusMessage().contains(url)) << w->statusMessage().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !held.empty(); }, 5000));
    w->keysAction()->trigger();
    EXPECT_EQ(messages_.size(), 1);  // the keys list, while the opening waits
    messages_.clear();
    QTest::qWait(100);
    EXPECT_TRUE(w->opening());
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_FALSE(w->opening());
    EXPECT_FALSE(cancel->isVisible());
    EXPECT_EQ(w->view()->pyramid(), nullptr);

    // A folder opened meanwhile by a command lets the opening under way go: it is not replaced later.
    w->openInBackground(url);
    const std::string chosen = makePyramid(dir_, {.width = 600, .height = 700}, "chosen");
    ASSERT_TRUE(w->openPath(q(chosen)));
    EXPECT_FALSE(w->opening());

    const std::string folder = makePyramid(dir_, {.width = 600, .height = 700}, "background");
    w->openInBackground(q(folder));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->opening(); }, 10000));
    EXPECT_FALSE(w->opening());
    EXPECT_EQ(fs::path(w->view()->pyramid()->location.toStdString()), fs::path(folder));

    w->openInBackground(q((fs::path(dir_.path()) / "нет такой").string()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !messages_.isEmpty(); }, 10000));
    EXPECT_TRUE(messages_[0].startsWith(QStringLiteral("Не удалось открыть пирамиду."))) << messages_[0].toStdString();
    messages_.clear();
    EXPECT_EQ(fs::path(w->view()->pyramid()->location.toStdString()), fs::path(folder));  // the one shown stays
    for (QTcpSocket* s : held) s->abort();
}

}  // namespace
}  // namespace tessaro::viewer
