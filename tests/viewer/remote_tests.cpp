// Pyramids on a web server over loopback, served by tessaro-serve (with pyramid.json) and by nginx
// from Debian (the bare level files), each started here on a free port: --snapshot of an address
// gives the same file as of the folder, the window shows the same pixels and lists the same damaged
// cell; a server that ignores ranges gets one message, and an address with no pyramid another.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "tests/viewer/view_waits.hpp"
#include "tests/viewer/viewer_fixture.hpp"
#include "viewer/remote_pyramid.hpp"
#include "viewer/viewer_texts.hpp"
#include "viewer/viewer_window.hpp"

namespace tessaro::viewer {
namespace {

using namespace tessaro::testsupport;
namespace fs = std::filesystem;

// The problem list that a damaged cell opens takes room from the view once it is shown, a moment
// after the cell is met, and the view's frame may be complete before that: a window is compared once
// its problems are shown, its layout has run and its frame is complete.
bool settled(ViewerWindow& w)
{
    if (!waitComplete(*w.view()) || !QTest::qWaitFor([&] { return w.problemsShown(); }, 30000)) return false;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    return waitComplete(*w.view());
}

constexpr const char* nginxProgram = "/usr/sbin/nginx";

int freePort()
{
    QTcpServer s;
    if (!s.listen(QHostAddress::LocalHost, 0)) return 0;
    return s.serverPort();
}

bool answers(int port)
{
    return QTest::qWaitFor([&] {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        return socket.waitForConnected(200);
    }, 10000);
}

// A folder served over loopback until the object goes; the server is a child of this process.
class Served {
public:
    enum class By { TessaroServe, Nginx };
    friend void PrintTo(By by, std::ostream* os) { *os << (by == By::TessaroServe ? "TessaroServe" : "Nginx"); }
    // tessaro-serve writes a line per request into `log` when one is named.
    Served(By by, const std::string& folder, const TempDir& dir, const std::string& log = {})
    {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        if (by == By::TessaroServe) {
            QStringList args{QStringLiteral("--port"), QStringLiteral("0")};
            if (!log.empty()) args << QStringLiteral("--log") << q(log);
            process_.start(QStringLiteral(TESSARO_SERVE_PROGRAM), args << q(folder));
            // "Serving 3 levels of FOLDER at http://127.0.0.1:PORT/"
            (void)QTest::qWaitFor([&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; }, 10000);
            const QString line = QString::fromUtf8(process_.readLine());
            const auto m = QRegularExpression(QStringLiteral("(http://[0-9.]+:[0-9]+/)")).match(line);
            if (m.hasMatch()) url_ = m.captured(1).toStdString();
            return;
        }
        const int port = freePort();
        const fs::path conf = dir.path() / "nginx.conf";
        std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (dir.path() / "nginx.pid").string()
                            << ";\nerror_log " << (dir.path() / "error.log").string() << ";\nevents { worker_connections 64; }\n"
                            << "http {\n  access_log off;\n"
                            << "  client_body_temp_path " << (dir.path() / "body").string() << ";\n"
                            << "  proxy_temp_path " << (dir.path() / "proxy").string() << ";\n"
                            << "  fastcgi_temp_path " << (dir.path() / "fastcgi").string() << ";\n"
                            << "  uwsgi_temp_path " << (dir.path() / "uwsgi").string() << ";\n"
                            << "  scgi_temp_path " << (dir.path() / "scgi").string() << ";\n"
                            << "  types { application/octet-stream tsr; }\n"
                            << "  server { listen 127.0.0.1:" << port << "; root " << folder << "; }\n}\n";
        process_.start(QString::fromUtf8(nginxProgram), {QStringLiteral("-p"), q(dir.path().string()), QStringLiteral("-c"), q(conf.string()),
                                                         QStringLiteral("-e"), q((dir.path() / "error.log").string())});
        if (port != 0 && answers(port)) url_ = "http://127.0.0.1:" + std::to_string(port) + "/";
    }
    ~Served()
    {
        process_.kill();
        process_.waitForFinished(5000);
    }
    // Empty when the server did not start; then what it said.
    const std::string& url() const { return url_; }
    std::string said() { return process_.readAll().toStdString(); }

private:
    QProcess process_;
    std::string url_;
};

struct Ran {
    int status = -1;
    std::string err;
};

// The program as a script runs it; the event loop keeps going meanwhile (a server of this process
// may have to answer it).
Ran runView(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral(TESSARO_VIEW_PROGRAM), args);
    (void)QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 60000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardError().toStdString()};
}

QByteArray fileBytes(const std::string& path)
{
    QFile f(q(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class RemotePyramid : public testing::TestWithParam<Served::By> {
protected:
    void SetUp() override
    {
        if (GetParam() == Served::By::Nginx && !fs::exists(nginxProgram)) GTEST_SKIP() << "nginx is not installed (scripts/deps.sh installs it)";
        QSettings().clear();
    }
};

TEST_P(RemotePyramid, GivesWhatTheFolderGives)
{
    TempDir dir;
    // 600 x 700 at cell size 50, levels 1 to 3, cell (3, 4) of level 1 damaged.
    const std::string folder = makePyramid(dir, {.width = 600, .height = 700}, "served");
    damageCell(levelPath(folder, 1), 3, 4);
    Served server(GetParam(), folder, dir);
    ASSERT_FALSE(server.url().empty()) << server.said();
    const std::string& url = server.url();

    // --snapshot: byte for byte the file of the folder's, for a region of level 1 beside the damaged
    // cell, a whole level and a level file's address.
    struct Shot {
        QStringList args;
        std::string from;
    };
    const Shot shots[] = {{{QStringLiteral("--region=200,150,300,200")}, url}, {{QStringLiteral("--level=2")}, url},
                          {{QStringLiteral("--level=3")}, url + "2.tsr"}};
    for (const Shot& s : shots) {
        SCOPED_TRACE(s.args.join(' ').toStdString() + " " + s.from);
        const std::string remote = dir.file("remote.png"), local = dir.file("local.png");
        const Ran r = runView(QStringList{QStringLiteral("--snapshot"), q(remote)} + s.args + QStringList{q(s.from)});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(runView(QStringList{QStringLiteral("--snapshot"), q(local)} + s.args + QStringList{q(folder)}).status, 0);
        EXPECT_EQ(fileBytes(remote), fileBytes(local));
    }
    // The damaged cell refuses the snapshot as it does from the folder.
    const Ran bad = runView({QStringLiteral("--snapshot"), q(dir.file("bad.png")), QStringLiteral("--region=100,150,100,100"), q(url)});
    EXPECT_EQ(bad.status, 3) << bad.err;
    EXPECT_NE(bad.err.find("1.tsr: cell (column 3, row 4) cannot be read or does not decode"), std::string::npos) << bad.err;

    // The window: the same frame as of the folder at fit and at 1:1 around the damaged cell, which is
    // listed with its file and cell.
    setMessageHook([](const QString& text) { ADD_FAILURE() << text.toStdString(); });
    ViewerWindow remoteWindow(std::nullopt, 3), localWindow(std::nullopt, 3);
    for (ViewerWindow* w : {&remoteWindow, &localWindow}) {
        w->resize(700, 500);
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    }
    ASSERT_TRUE(remoteWindow.openPath(q(url)));
    ASSERT_TRUE(localWindow.openPath(q(folder)));
    EXPECT_EQ(remoteWindow.view()->model().levelCount(), 3);
    for (int step = 0; step < 2; ++step) {
        for (ViewerWindow* w : {&remoteWindow, &localWindow}) {
            if (step == 1) {
                w->view()->oneToOne();
                w->view()->centreOn(QPointF(175, 225));
            }
            ASSERT_TRUE(settled(*w));
        }
        EXPECT_EQ(remoteWindow.view()->grab().toImage(), localWindow.view()->grab().toImage()) << "step " << step;
    }
    EXPECT_TRUE(remoteWindow.problemsText().contains(QStringLiteral("1.tsr: ячейка 51 (столбец 3, строка 4) не декодируется")))
        << remoteWindow.problemsText().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Viewer, RemotePyramid, testing::Values(Served::By::TessaroServe, Served::By::Nginx),
                         [](const auto& row) { return row.param == Served::By::TessaroServe ? "TessaroServe" : "Nginx"; });

// A snapshot asks for a row of the region's cells in one range request, not a request a cell: the
// cells of a row lie one after another in the level file.
TEST(RemoteSnapshot, ReadsARowOfCellsInOneRequest)
{
    TempDir dir;
    // 600 x 700 at cell size 50: level 1 is 12 x 14 cells.
    const std::string folder = makePyramid(dir, {.width = 600, .height = 700}, "rows");
    const std::string log = dir.file("requests.log");
    Served server(Served::By::TessaroServe, folder, dir, log);
    ASSERT_FALSE(server.url().empty()) << server.said();
    const std::string remote = dir.file("remote.png"), local = dir.file("local.png");
    const Ran r = runView({QStringLiteral("--snapshot"), q(remote), QStringLiteral("--region=60,0,500,700"), q(server.url())});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(runView({QStringLiteral("--snapshot"), q(local), QStringLiteral("--region=60,0,500,700"), q(folder)}).status, 0);
    EXPECT_EQ(fileBytes(remote), fileBytes(local));
    // The server writes its line once the answer is sent.
    int ranges = 0;
    (void)QTest::qWaitFor([&] {
        ranges = 0;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            if (line.find("/1.tsr") != std::string::npos && line.find("bytes=") != std::string::npos) ++ranges;
        return ranges >= 14;
    }, 5000);
    // The header and table, then one for each of the 14 rows (11 columns each).
    EXPECT_GE(ranges, 14);
    EXPECT_LE(ranges, 14 + 3);
}

// A plain server of this process: every request answered 200 with the whole of the file asked for,
// or 404 for a name it lacks, as development servers do.
class RangesIgnored {
public:
    explicit RangesIgnored(std::string folder) : folder_(std::move(folder))
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    const QByteArray head = s->readAll();
                    const QByteArray target = head.split(' ').value(1);
                    const QByteArray body = fileBytes(folder_ + target.toStdString());
                    if (body.isEmpty()) {
                        s->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                    } else {
                        s->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + QByteArray::number(body.size()) +
                                 "\r\n\r\n");
                        s->write(body);
                    }
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + "/"; }

private:
    std::string folder_;
    QTcpServer server_;
};

// A server of this process that honours ranges, with an ETag of each file's bytes as they are now, and
// answers 503 to the range that starts at `failAt` of 1.tsr for as long as it is told to: a network's
// passing failure. It can also go away (its connections dropped, new ones refused) and come back on
// the same port.
class Flaky {
public:
    explicit Flaky(std::string folder) : folder_(std::move(folder))
    {
        server_.listen(QHostAddress::LocalHost, 0);
        port_ = server_.serverPort();
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                sockets_.insert(s);
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    QByteArray& pending = pending_[s];
                    pending += s->readAll();
                    for (qsizetype end; (end = pending.indexOf("\r\n\r\n")) >= 0;) {
                        answer(s, pending.left(end));
                        pending.remove(0, end + 4);
                    }
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, [this, s] {
                    pending_.erase(s);
                    sockets_.erase(s);
                    s->deleteLater();
                });
            }
        });
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::int64_t failAt = -1;
    int failures = 0;
    void goAway()
    {
        server_.close();
        for (QTcpSocket* s : std::set<QTcpSocket*>(sockets_)) s->abort();
    }
    bool comeBack() { return server_.listen(QHostAddress::LocalHost, port_); }

private:
    void answer(QTcpSocket* s, const QByteArray& head)
    {
        const QByteArray target = head.split(' ').value(1);
        const QByteArray body = fileBytes(folder_ + target.toStdString());
        const auto range = QRegularExpression(QStringLiteral("Range: bytes=(\\d+)-(\\d+)"), QRegularExpression::CaseInsensitiveOption)
                               .match(QString::fromLatin1(head));
        if (body.isEmpty() || !range.hasMatch()) {
            s->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        const qint64 first = range.captured(1).toLongLong(), last = std::min<qint64>(range.captured(2).toLongLong(), body.size() - 1);
        if (first >= body.size()) {
            s->write("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + QByteArray::number(body.size()) + "\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        if (target == "/1.tsr" && first == failAt) {
            ++failures;
            s->write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        const QByteArray etag = '"' + QCryptographicHash::hash(body, QCryptographicHash::Sha1).toHex() + '"';
        s->write("HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\nETag: " + etag + "\r\nContent-Range: bytes " +
                 QByteArray::number(first) + '-' + QByteArray::number(last) + '/' + QByteArray::number(body.size()) +
                 "\r\nContent-Length: " + QByteArray::number(last - first + 1) + "\r\n\r\n");
        s->write(body.mid(first, last - first + 1));
    }
    std::string folder_;
    quint16 port_ = 0;
    std::map<QTcpSocket*, QByteArray> pending_;  // go after the server and the sockets it owns
    std::set<QTcpSocket*> sockets_;
    QTcpServer server_;
};

// The colour of the pixel of a view's image inside cell (column, row) of level 1, 10 and 20 pixels
// from its top-left corner (an upright view).
QRgb insideCell(const PyramidView& view, QImage image, int column, int row)
{
    const Rect r = view.model().cellRect({1, column, row});
    return image.pixel(r.x + 10, r.y + 20);
}

// A cell whose read failed over the network is not loaded, never damaged: listed with the server's
// reason, drawn as a cell still on its way (no cross), not counted as loaded, and asked for again by
// the next view; once the server answers, it is shown and its line is gone. A cell that does not
// decode stays listed as damaged.
TEST(RemotePyramidRetry, ACellWhoseReadFailedIsNotLoadedAndAskedForAgainByTheNextView)
{
    TempDir dir;
    const std::string folder = makePyramid(dir, {.width = 600, .height = 700}, "flaky");
    damageCell(levelPath(folder, 1), 5, 4);
    std::string problem;
    const auto tsr = readTsr(levelPath(folder, 1), problem);
    ASSERT_TRUE(tsr) << problem;
    Flaky server(folder);
    server.failAt = std::int64_t(tsr->ends[4 * 12 + 3 - 1]);  // cell 51 (column 3, row 4)
    QSettings().clear();
    setMessageHook([](const QString& text) { ADD_FAILURE() << text.toStdString(); });
    ViewerWindow w(std::nullopt, 2), local(std::nullopt, 2);
    for (ViewerWindow* window : {&w, &local}) {
        window->resize(700, 500);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        ASSERT_TRUE(window->openPath(q(window == &w ? server.url() : folder)));
        window->view()->oneToOne();
        window->view()->centreOn(QPointF(225, 225));
    }
    ASSERT_TRUE(waitComplete(*local.view()));
    PyramidView& view = *w.view();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.notLoadedOf({1, 3, 4}) && view.fetchIdle() && view.loadedCells() == view.visibleCells() - 1; }, 30000))
        << view.loadedCells() << " of " << view.visibleCells();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.problemsShown(); }, 5000));
    const QString unreadable = QStringLiteral("1.tsr: ячейка 51 (столбец 3, строка 4) не загружена: сервер ответил 503");
    const QString undecodable = QStringLiteral("1.tsr: ячейка 53 (столбец 5, строка 4) не декодируется");
    EXPECT_GE(server.failures, 1);
    EXPECT_FALSE(view.frameComplete());
    EXPECT_TRUE(w.problemsText().contains(unreadable)) << w.problemsText().toStdString();
    EXPECT_TRUE(w.problemsText().contains(undecodable)) << w.problemsText().toStdString();
    EXPECT_FALSE(view.damageOf({1, 3, 4}).has_value());
    EXPECT_TRUE(w.facts()->plainText().contains(QStringLiteral("повреждено 1 из"))) << w.facts()->plainText().toStdString();
    EXPECT_EQ(w.statusFields().value(3), texts::cellsLoaded.arg(view.visibleCells() - 1).arg(view.visibleCells()) + QStringLiteral(" (") +
                                             texts::cellsNotLoaded.arg(1) + QLatin1Char(')'));
    const QImage shown = view.viewImage();
    EXPECT_NE(insideCell(view, shown, 3, 4), look::damagedFill.rgb()) << "drawn as damaged";
    EXPECT_EQ(insideCell(view, shown, 5, 4), look::damagedFill.rgb());

    server.failAt = -1;
    for (ViewerWindow* window : {&w, &local}) {
        window->view()->panBy(1, 0);
        ASSERT_TRUE(waitComplete(*window->view()));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.fetchIdle() && w.problemsShown(); }, 30000));
    EXPECT_FALSE(w.problemsText().contains(unreadable)) << w.problemsText().toStdString();
    EXPECT_TRUE(w.problemsText().contains(undecodable)) << w.problemsText().toStdString();
    EXPECT_FALSE(view.notLoadedOf({1, 3, 4}).has_value());
    EXPECT_TRUE(w.facts()->plainText().contains(QStringLiteral("повреждено 1 из"))) << w.facts()->plainText().toStdString();
    EXPECT_EQ(w.statusFields().value(3), texts::cellsLoaded.arg(view.visibleCells()).arg(view.visibleCells()));
    // The same frame as of the folder, once the overview's cell has come too.
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.grab().toImage() == local.view()->grab().toImage(); }, 5000));
}

// After the server went away, the cells it did not give are neither drawn nor counted nor listed as
// damaged (the coarser level stands in for them); once it is back, the next view shows them.
TEST(RemotePyramidRetry, CellsOfAServerThatWentAwayComeWhenItIsBack)
{
    TempDir dir;
    const std::string folder = makePyramid(dir, {.width = 600, .height = 700}, "away");
    Flaky server(folder);
    QSettings().clear();
    QSettings().setValue(QStringLiteral("zoomAnimated"), false);
    setMessageHook([](const QString& text) { ADD_FAILURE() << text.toStdString(); });
    ViewerWindow w(std::nullopt, 2), local(std::nullopt, 2);
    for (ViewerWindow* window : {&w, &local}) {
        window->resize(700, 500);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        ASSERT_TRUE(window->openPath(q(window == &w ? server.url() : folder)));
        ASSERT_TRUE(waitComplete(*window->view()));
    }
    PyramidView& view = *w.view();
    ASSERT_GT(view.model().level(), 1);
    server.goAway();
    // Level 1, none of whose cells were read yet.
    for (ViewerWindow* window : {&w, &local}) {
        window->view()->oneToOne();
        window->view()->centreOn(QPointF(300, 350));
    }
    ASSERT_TRUE(waitComplete(*local.view()));
    // The problem list, once shown, takes room from the view: a new view, which asks for them again.
    const auto allFailed = [&] { return w.problemsShown() && view.fetchIdle() && view.notLoadedCells() == view.visibleCells(); };
    ASSERT_TRUE(QTest::qWaitFor(allFailed, 30000)) << view.notLoadedCells() << " of " << view.visibleCells() << " not loaded";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    ASSERT_TRUE(QTest::qWaitFor(allFailed, 30000)) << view.notLoadedCells() << " of " << view.visibleCells() << " not loaded";
    const CellRange range = view.model().visibleRange(1);
    ASSERT_GT(range.count(), 1);
    EXPECT_EQ(view.loadedCells(), 0);
    EXPECT_EQ(w.statusFields().value(3), texts::cellsLoaded.arg(0).arg(range.count()) + QStringLiteral(" (") + texts::cellsNotLoaded.arg(range.count()) +
                                             QLatin1Char(')'));
    const QImage shown = view.viewImage();
    for (int row = range.firstRow; row < range.endRow; ++row)
        for (int c = range.firstColumn; c < range.endColumn; ++c) {
            SCOPED_TRACE(std::to_string(c) + ", " + std::to_string(row));
            EXPECT_FALSE(view.damageOf({1, c, row}).has_value());
            const auto why = view.notLoadedOf({1, c, row});
            ASSERT_TRUE(why.has_value());
            EXPECT_TRUE(why->contains(QStringLiteral("не загружена: "))) << why->toStdString();
            EXPECT_TRUE(w.problemsText().contains(*why));
        }
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            if (const QRgb p = shown.pixel(x, y); p == look::damagedFill.rgb() || p == look::damagedMark.rgb()) FAIL() << "a cross at " << x << ", " << y;
    EXPECT_FALSE(w.problemsText().contains(texts::damagedCellWord));
    EXPECT_FALSE(w.facts()->plainText().contains(QStringLiteral("повреждено"))) << w.facts()->plainText().toStdString();

    ASSERT_TRUE(server.comeBack());
    for (ViewerWindow* window : {&w, &local}) window->view()->panBy(1, 0);
    // The ring of cells around the view comes too.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.frameComplete() && view.fetchIdle() && w.problemsShown(); }, 30000))
        << view.notLoadedCells() << " not loaded";
    EXPECT_EQ(view.notLoadedCells(), 0);
    EXPECT_TRUE(w.problemsText().isEmpty()) << w.problemsText().toStdString();
    EXPECT_EQ(w.statusFields().value(3), texts::cellsLoaded.arg(range.count()).arg(range.count()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.grab().toImage() == local.view()->grab().toImage(); }, 5000));
}

// Level files converted anew into the folder a server gives: the window finds the pyramid replaced at
// its next read, opens it again at the same place and says so, instead of taking every cell for
// damaged.
TEST(RemotePyramidReplaced, IsOpenedAgainAtTheSamePlace)
{
    TempDir dir;
    const std::string folder = makePyramid(dir, {.width = 600, .height = 700}, "served");
    const std::string newer = makePyramid(dir, {.width = 800, .height = 700, .method = "jpeg"}, "newer");
    Flaky server(folder);
    QSettings().clear();
    QSettings().setValue(QStringLiteral("zoomAnimated"), false);
    setMessageHook([](const QString& text) { ADD_FAILURE() << text.toStdString(); });
    ViewerWindow w(std::nullopt, 2);
    w.resize(700, 500);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ASSERT_TRUE(w.openPath(q(server.url())));
    ASSERT_TRUE(waitComplete(*w.view()));
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
    for (const auto& entry : fs::directory_iterator(newer)) fs::copy_file(entry.path(), fs::path(folder) / entry.path().filename());
    // Level 1 turned a quarter, none of whose cells were read before.
    w.view()->rotateBy(90);
    w.view()->oneToOne();
    w.view()->centreOn(QPointF(300, 350));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.view()->model().imageWidth() == 800 && !w.opening(); }, 30000))
        << w.problemsText().toStdString();
    ASSERT_TRUE(waitComplete(*w.view()));
    EXPECT_EQ(w.view()->model().zoom(), 1.0);
    EXPECT_EQ(w.view()->rotation(), 90);
    const QPointF centre = w.view()->visibleSource().center();
    EXPECT_NEAR(centre.x(), 300, 1);
    EXPECT_NEAR(centre.y(), 350, 1);
    EXPECT_TRUE(w.problemsText().contains(QStringLiteral("пирамида на сервере заменена после открытия ("))) << w.problemsText().toStdString();
    EXPECT_TRUE(w.problemsText().contains(QStringLiteral("): открыта заново на том же месте"))) << w.problemsText().toStdString();
    EXPECT_TRUE(w.statusMessage().contains(QStringLiteral("открыта заново на том же месте"))) << w.statusMessage().toStdString();
    EXPECT_FALSE(w.facts()->plainText().contains(QStringLiteral("повреждено"))) << w.facts()->plainText().toStdString();
}

TEST(RemotePyramidRefusal, AServerThatIgnoresRangesGetsOneMessage)
{
    TempDir dir;
    const std::string folder = makePyramid(dir, {.width = 600, .height = 700}, "plain");
    RangesIgnored server(folder);
    QString why;
    EXPECT_EQ(openRemotePyramid(q(server.url()), why), nullptr);
    EXPECT_EQ(why, texts::rangesIgnored.arg(q(server.url() + "1.tsr")));
    const Ran r = runView({QStringLiteral("--snapshot"), q(dir.file("out.png")), q(server.url())});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err.rfind("tessaro-view: This server does not honour range requests: asked for a few bytes of " + server.url() + "1.tsr", 0), 0u)
        << r.err;
    EXPECT_FALSE(fs::exists(dir.file("out.png")));
    // An address where no level file is.
    EXPECT_EQ(openRemotePyramid(q(server.url() + "nothing/here/"), why), nullptr);
    EXPECT_EQ(why, texts::noRemoteLevel.arg(q(server.url() + "nothing/here/")));
    EXPECT_EQ(openRemotePyramid(QStringLiteral("ftp://127.0.0.1/"), why), nullptr);
    EXPECT_TRUE(why.contains(QStringLiteral("это не адрес http:// или https://"))) << why.toStdString();
}

}  // namespace
}  // namespace tessaro::viewer
