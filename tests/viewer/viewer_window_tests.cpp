// The viewer's window, offscreen: the open command, drag-and-drop and the recent folders, the status
// bar, the facts panel and the cell grid, settings kept between windows, and pyramids that are broken
// or cannot be opened at all, each named with its file and its problem.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QDragEnterEvent>
#include <QLabel>
#include <QScrollBar>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QSettings>
#include <QTest>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <memory>

#include "tests/viewer/view_waits.hpp"
#include "tests/viewer/viewer_fixture.hpp"
#include "tests/viewer/viewer_window_fixture.hpp"
#include "viewer/viewer_texts.hpp"
#include "viewer/viewer_window.hpp"

namespace tessaro::viewer {
namespace {

using namespace tessaro::testsupport;
namespace fs = std::filesystem;

class ViewerWindowTest : public ViewerWindowFixture {
protected:
    // A small pyramid of its own: 600 x 700 at cell size 50, levels 1 (12 x 14 cells) to 3.
    std::string makePyramid(const std::string& name, PyramidSpec spec = {.width = 600, .height = 700})
    {
        return testsupport::makePyramid(dir_, spec, name);
    }
};

TEST_F(ViewerWindowTest, ShowsTheStatusTheFactsAndTheGrid)
{
    const std::string folder = makePyramid("facts");
    auto w = makeWindow();
    ASSERT_TRUE(w->openPath(q(folder)));
    EXPECT_TRUE(w->windowTitle().contains(q(folder))) << w->windowTitle().toStdString();

    PyramidView& view = *w->view();
    w->oneToOneAction()->trigger();
    ASSERT_TRUE(waitComplete(view));
    const QString cells = QStringLiteral("загружено ячеек: %1 из %1").arg(view.visibleCells());
    EXPECT_EQ(w->statusFields(), (QStringList{QStringLiteral("x: –  y: –"), QStringLiteral("масштаб: 100%"),
                                             QStringLiteral("текущий блок: 1"), cells}));
    // The pointer's place in source pixels: at 1:1 the origin plus the place in the view. (The
    // image is smaller than the view, so its top-left corner is off the image.)
    const QPoint centre(view.width() / 2, view.height() / 2);
    QTest::mouseMove(&view, centre);
    const Point o = view.model().origin();
    EXPECT_EQ(w->statusFields()[0], QStringLiteral("x: %1  y: %2").arg(int(o.x) + centre.x()).arg(int(o.y) + centre.y()));
    // End shows the image's bottom-right corner in the view's.
    QTest::keyClick(&view, Qt::Key_End);
    QTest::mouseMove(&view, QPoint(view.width() - 1, view.height() - 1));
    EXPECT_EQ(w->statusFields()[0], QStringLiteral("x: %1  y: %2").arg(view.model().imageWidth() - 1).arg(view.model().imageHeight() - 1));
    view.zoomToLevel(2);
    EXPECT_EQ(w->statusFields()[1], QStringLiteral("масштаб: 50%"));
    EXPECT_EQ(w->statusFields()[2], QStringLiteral("текущий блок: 2"));

    // The facts, with the file sizes as they lie on disk.
    const QString facts = w->facts()->plainText();
    for (const QString& fact : {QStringLiteral("Ширина\t600"), QStringLiteral("Высота\t700"), QStringLiteral("Размер ячейки\t50"),
                                QStringLiteral("Метод сжатия\tpng"), QStringLiteral("Палитра (бит)\t24"),
                                QStringLiteral("Кол. масштабных блоков\t3"), QStringLiteral("Состояние\tполная")})
        EXPECT_TRUE(facts.contains(fact)) << fact.toStdString() << "\n" << facts.toStdString();
    for (int k = 1; k <= 3; ++k) {
        const auto size = fs::file_size(levelPath(folder, k));
        EXPECT_TRUE(facts.contains(QString::number(size) + QStringLiteral("\tполный"))) << k << "\n" << facts.toStdString();
    }
    EXPECT_TRUE(facts.contains(QStringLiteral("1\t600 x 700\t12 x 14\t"))) << facts.toStdString();

    // The grid draws each cell's border over the pixels, and leaves the inside alone.
    view.oneToOne();
    ASSERT_TRUE(waitComplete(view));
    const QImage plain = view.grab().toImage();
    w->gridAction()->trigger();
    ASSERT_TRUE(view.gridShown());
    const QImage grid = view.grab().toImage();
    const CellRange r = view.model().visibleRange(1);
    const Rect cell = view.model().cellRect({1, r.firstColumn + 1, r.firstRow + 1});
    EXPECT_NE(grid.pixel(cell.x, cell.y + 30), plain.pixel(cell.x, cell.y + 30));
    EXPECT_EQ(grid.pixel(cell.x + 30, cell.y + 30), plain.pixel(cell.x + 30, cell.y + 30));
    EXPECT_TRUE(messages_.isEmpty());
}

// The facts panel opens wide enough for every column of the levels' table; made narrower (as at a
// device pixel ratio of 2, or by the user, down to its least width), it puts each level's state on a
// line of its own and breaks the long name of the test's folder instead of scrolling sideways.
TEST_F(ViewerWindowTest, TheFactsPanelShowsEveryColumnWithoutScrollingSideways)
{
    const std::string folder = makePyramid("wide");
    auto w = makeWindow();
    w->resize(1400, 800);
    ASSERT_TRUE(w->openPath(q(folder)));
    FactsPanel* facts = w->facts();
    (void)QTest::qWaitFor([&] { return facts->width() >= facts->tablesWidth(); }, 5000);
    EXPECT_GE(facts->width(), facts->tablesWidth());
    EXPECT_FALSE(facts->horizontalScrollBar()->isVisible());
    EXPECT_LE(facts->widget()->width(), facts->viewport()->width());
    const QString wide = qobject_cast<QLabel*>(facts->widget())->text();
    EXPECT_TRUE(wide.contains(QStringLiteral("<th align=\"left\">") + texts::columnState));

    w->resizeDocks({qobject_cast<QDockWidget*>(facts->parentWidget())}, {facts->minimumWidth()}, Qt::Horizontal);
    (void)QTest::qWaitFor([&] { return facts->width() < facts->tablesWidth() && !facts->horizontalScrollBar()->isVisible(); }, 5000);
    ASSERT_LT(facts->width(), facts->tablesWidth());
    EXPECT_FALSE(facts->horizontalScrollBar()->isVisible());
    EXPECT_LE(facts->widget()->width(), facts->viewport()->width());
    const QString narrow = qobject_cast<QLabel*>(facts->widget())->text();
    EXPECT_FALSE(narrow.contains(QStringLiteral("<th align=\"left\">") + texts::columnState));
    EXPECT_TRUE(narrow.contains(texts::columnState + QStringLiteral(": ") + texts::levelComplete));
}

TEST_F(ViewerWindowTest, OpensByCommandByDropAndFromTheRecentFolders)
{
    const std::string a = makePyramid("a");
    const std::string b = makePyramid("b");
    auto w = makeWindow();
    const auto shownFolder = [&] { return w->view()->pyramid() ? w->view()->pyramid()->location.toStdString() : std::string(); };

    w->setFolderDialog([&] { return q(a); });
    w->openFolderAction()->trigger();
    EXPECT_EQ(fs::path(shownFolder()), fs::path(a));
    // A level file opens its folder.
    w->setFileDialog([&] { return q(levelPath(b, 2)); });
    w->openFileAction()->trigger();
    EXPECT_EQ(fs::path(shownFolder()), fs::path(b));
    // A cancelled dialog changes nothing.
    w->setFolderDialog([] { return QString(); });
    w->openFolderAction()->trigger();
    EXPECT_EQ(fs::path(shownFolder()), fs::path(b));

    // A folder dropped on the window.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(q(a))});
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.get(), &drop);
    EXPECT_EQ(fs::path(shownFolder()), fs::path(a));
    // Anything that is no local path is refused.
    QMimeData text;
    text.setText(QStringLiteral("a"));
    QDragEnterEvent refused(QPoint(50, 50), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.get(), &refused);
    EXPECT_FALSE(refused.isAccepted());

    // The recent list: newest first, each folder once; its entries open their folder.
    const QStringList recent = w->recentFolders();
    ASSERT_EQ(recent.size(), 2);
    EXPECT_EQ(fs::path(recent[0].toStdString()), fs::path(a));
    EXPECT_EQ(fs::path(recent[1].toStdString()), fs::path(b));
    QAction* second = w->recentMenu()->actions().at(1);
    EXPECT_EQ(second->text(), recent[1]);
    second->trigger();
    EXPECT_EQ(fs::path(shownFolder()), fs::path(b));

    // Geometry and folders outlive the window.
    w->resize(900, 640);
    w->close();
    w.reset();
    auto again = makeWindow();
    EXPECT_EQ(again->size(), QSize(900, 640));
    ASSERT_EQ(again->recentFolders().size(), 2);
    EXPECT_EQ(fs::path(again->recentFolders()[0].toStdString()), fs::path(b));
    EXPECT_TRUE(messages_.isEmpty());
}

TEST_F(ViewerWindowTest, NamesTheDamagedCellUnderThePointer)
{
    const std::string folder = makePyramid("damaged");
    damageCell(levelPath(folder, 1), 3, 4);
    auto w = makeWindow();
    ASSERT_TRUE(w->openPath(q(folder)));
    PyramidView& view = *w->view();
    view.oneToOne();
    const Point c = view.model().toSource({view.width() / 2.0, view.height() / 2.0});
    view.panBy(c.x - 175, c.y - 225);  // cell (3, 4) at the centre
    ASSERT_TRUE(waitComplete(view));
    const Rect cell = view.model().cellRect({1, 3, 4});
    QTest::mouseMove(&view, QPoint(cell.x + cell.width / 2, cell.y + cell.height / 2));
    // The status bar names the cell in a few words; the reason, whole, is in the list above the view
    // and in the facts, and the level is called damaged.
    EXPECT_EQ(w->statusMessage(), QStringLiteral("ячейка 3, 4 повреждена (причина в списке над изображением)"));
    const QString problems = w->problemsText();
    EXPECT_TRUE(problems.contains(QStringLiteral("1.tsr: ячейка 51 (столбец 3, строка 4) не декодируется: "))) << problems.toStdString();
    QTest::qWait(300);  // the lists are redrawn a moment after the cells arrive
    const QString facts = w->facts()->plainText();
    EXPECT_TRUE(facts.contains(QStringLiteral("Состояние\tповреждена"))) << facts.toStdString();
    EXPECT_TRUE(facts.contains(QStringLiteral("\tповреждено 1 из "))) << facts.toStdString();
    EXPECT_TRUE(facts.contains(QStringLiteral("1.tsr: ячейка 51 (столбец 3, строка 4)"))) << facts.toStdString();
    // A sound cell clears it.
    QTest::mouseMove(&view, QPoint(cell.x + cell.width / 2 + 60, cell.y + cell.height / 2));
    EXPECT_TRUE(w->statusMessage().isEmpty()) << w->statusMessage().toStdString();
}

struct Broken {
    std::string name;
    PyramidSpec spec;
    // Breaks the folder; may make another pyramid, of another spec, to take a level from.
    std::function<void(const std::string& folder, const std::function<std::string(PyramidSpec)>& makeOther)> harm;
    int levelsShown;
    std::vector<std::string> named;  // in the list of problems above the view
    friend void PrintTo(const Broken& row, std::ostream* os) { *os << row.name; }
};

class BrokenPyramid : public ViewerWindowTest, public testing::WithParamInterface<Broken> {};

TEST_P(BrokenPyramid, IsShownAsFarAsItGoesWithEveryProblemNamed)
{
    const Broken& row = GetParam();
    const std::string folder = makePyramid("broken", row.spec);
    if (row.harm) row.harm(folder, [this](PyramidSpec spec) { return makePyramid("other", spec); });
    auto w = makeWindow();
    ASSERT_TRUE(w->openPath(q(folder)));
    EXPECT_EQ(w->view()->model().levelCount(), row.levelsShown);
    const QString problems = w->problemsText();
    EXPECT_TRUE(problems.startsWith(texts::problemsHeading)) << problems.toStdString();
    for (const std::string& part : row.named) EXPECT_TRUE(problems.contains(q(part))) << part << "\n" << problems.toStdString();
    EXPECT_TRUE(w->facts()->plainText().contains(QStringLiteral("Состояние\tнеполная")));
    EXPECT_TRUE(waitComplete(*w->view()));
    EXPECT_TRUE(messages_.isEmpty());
}

const PyramidSpec small{.width = 600, .height = 700};

INSTANTIATE_TEST_SUITE_P(
    Viewer, BrokenPyramid,
    testing::Values(
        Broken{"StoppedRun", {.width = 600, .height = 700, .stopAfterCells = 40}, {}, 3, {"1.tsr: ", "ячеек (преобразование было остановлено)"}},
        Broken{"LevelOfAnotherCellSize", small,
               [](const std::string& folder, const auto& makeOther) {
                   const std::string odd = makeOther({.width = 600, .height = 700, .cellSize = "60"});
                   fs::copy_file(levelPath(odd, 2), levelPath(folder, 2), fs::copy_options::overwrite_existing);
               },
               1, {"2.tsr: размер ячейки 60, у блока 1 — 50"}},
        Broken{"TruncatedLevel", small, [](const std::string& folder, const auto&) { fs::resize_file(levelPath(folder, 3), 10); },
               2, {"3.tsr: 10 байт: короче 22-байтового заголовка"}},
        Broken{"MissingLevel", small, [](const std::string& folder, const auto&) { fs::remove(levelPath(folder, 2)); }, 1,
               {"2.tsr: отсутствует, хотя есть 3.tsr"}}),
    [](const auto& row) { return row.param.name; });

TEST_F(ViewerWindowTest, APyramidThatCannotBeOpenedIsReportedAndTheOneShownStays)
{
    const std::string good = makePyramid("good");
    const fs::path empty = dir_.path() / "empty";
    fs::create_directories(empty);
    const std::string garbage = makePyramid("garbage");
    writeBytes(levelPath(garbage, 1), std::vector<std::uint8_t>(100, 0x41));

    auto w = makeWindow();
    ASSERT_TRUE(w->openPath(q(good)));
    struct Row {
        std::string path;
        std::vector<std::string> named;
    };
    const Row rows[] = {
        {empty.string(), {empty.string(), "нет ни одного файла уровня"}},
        {garbage, {"1.tsr", "подпись не «TSR31»"}},
        {(dir_.path() / "nowhere").string(), {"nowhere", "не читается"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        messages_.clear();
        EXPECT_FALSE(w->openPath(q(r.path)));
        ASSERT_EQ(messages_.size(), 1);
        EXPECT_TRUE(messages_[0].startsWith(QStringLiteral("Не удалось открыть пирамиду.\n"))) << messages_[0].toStdString();
        for (const std::string& part : r.named) EXPECT_TRUE(messages_[0].contains(q(part))) << part << "\n" << messages_[0].toStdString();
        EXPECT_EQ(fs::path(w->view()->pyramid()->location.toStdString()), fs::path(good));
    }
    messages_.clear();
}

}  // namespace
}  // namespace tessaro::viewer
