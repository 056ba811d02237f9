// The viewer's HTTP reading against a server of this process that misbehaves (loopback): endless
// bodies, lengths of 10^10, wrong ranges, a redirect to another server, a slow drip, a pyramid
// replaced under it, an endless pyramid.json. Never more than asked is read or held (the peak memory
// grows by less than 64 MiB), each is named in English as the command line says it, and a cell read
// so failed to load (asked for again), never "damaged".
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <QFile>
#include <QProcess>
#include <QTest>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <filesystem>
#include <map>

#include "tests/viewer/viewer_fixture.hpp"
#include "viewer/remote_pyramid.hpp"

namespace tessaro::viewer {
namespace {

using namespace tessaro::testsupport;

// Runs an HTTP server inside the test process and has the viewer open a pyramid from it, with one
// fault picked by a Trick. The server answers honestly until the chosen request comes:
// EndlessDescription strikes while the pyramid is being opened, the other faults strike ranges
// among the cells of 1.tsr, after the pyramid has opened. The tests then check the wording of the
// failure and how far the peak memory rose. The server has no thread of its own, so it answers
// only while the thread that made it processes events; a wait that blocks without doing so would
// get no reply.
enum class Trick { None, EndlessBody, HugeLength, WrongRange, RedirectAway, SlowDrip, NewEtag, NewSize, EndlessDescription };

// The high-water mark of the whole process, in KiB on Linux. It never falls, so the difference of
// two calls shows only growth beyond the earlier peak, and it includes what the server in this
// process buffers.
long peakKilobytes()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Serves the level files of a folder with ranges and an ETag; the trick applies to the ranges of
// 1.tsr that begin at or past `cellsFrom` (its cells), or to pyramid.json (404 otherwise).
class HostileServer {
public:
    HostileServer(std::string folder, Trick trick, std::int64_t cellsFrom, std::string elsewhere = {})
        : folder_(std::move(folder)), trick_(trick), cellsFrom_(cellsFrom), elsewhere_(std::move(elsewhere))
    {
        // Port 0 lets the system pick a free one; url() reads it back, so several servers can run
        // side by side.
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    // A request may arrive in pieces or together with the next, so bytes gather
                    // per socket and a head is answered once its blank line is there. What follows
                    // the blank line stays for the next round.
                    QByteArray& pending = pending_[s];
                    pending += s->readAll();
                    for (qsizetype end; (end = pending.indexOf("\r\n\r\n")) >= 0;) {
                        const QByteArray head = pending.left(end);
                        pending.remove(0, end + 4);
                        answer(s, head);
                    }
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, [this, s] {
                    pending_.erase(s);
                    s->deleteLater();
                });
            }
        });
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + "/"; }
    // Grows in endless() alone, as pieces are handed to the socket; the finite answers are not
    // counted.
    std::int64_t sent = 0;  // bytes of bodies written

private:
    // Writes `piece` again and again for as long as the client reads.
    void endless(QTcpSocket* s, QByteArray piece)
    {
        // Writing stops while four pieces or more are unsent. With pieces of 64 KiB a socket
        // therefore queues less than 320 KiB (under 256 plus one more piece), which keeps the
        // server's own buffers from spoiling the memory measurement.
        const auto more = [this, s, piece] {
            if (s->state() == QAbstractSocket::ConnectedState && s->bytesToWrite() < 4 * piece.size()) {
                s->write(piece);
                sent += piece.size();
            }
        };
        // Each bytesWritten asks for the next piece, so the pace is the client's. The direct call
        // below is needed to start the chain, since nothing has been written by this slot yet.
        QObject::connect(s, &QTcpSocket::bytesWritten, s, more);
        more();
    }

    void answer(QTcpSocket* s, const QByteArray& head)
    {
        // The second word of the request line: "GET /1.tsr HTTP/1.1" gives "/1.tsr". Its leading
        // slash also joins it to the folder's path below.
        const QByteArray target = head.split(' ').value(1);
        if (target == "/pyramid.json") {
            if (trick_ != Trick::EndlessDescription) {
                s->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            // Without a Content-Length the body ends only when the connection closes, and blanks
            // are legal JSON whitespace, so the text never becomes invalid; it just never ends.
            s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"levels\": [");
            endless(s, QByteArray(64 * 1024, ' '));
            return;
        }
        QFile f(QString::fromStdString(folder_ + target.toStdString()));
        const QByteArray body = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        const auto range = QRegularExpression(QStringLiteral("Range: bytes=(\\d+)-(\\d+)"), QRegularExpression::CaseInsensitiveOption)
                               .match(QString::fromLatin1(head));
        // A missing or empty file and a request without a closed range both get 404; a whole file
        // is never sent.
        if (body.isEmpty() || !range.hasMatch()) {
            s->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // Both ends are inclusive, and the end is cut to the file: for 1000 bytes, a request for
        // 900-1999 is answered with 900-999, 100 bytes.
        const qint64 first = range.captured(1).toLongLong(), last = std::min<qint64>(range.captured(2).toLongLong(), body.size() - 1);
        // Ranges that begin before cellsFrom_ stay honest, so the level can be opened and the
        // fault first shows when a cell is read.
        const bool tricked = target == "/1.tsr" && first >= cellsFrom_;
        const Trick t = tricked ? trick_ : Trick::None;
        QByteArray etag = "\"one\"";
        qint64 total = body.size();
        // NewEtag and NewSize alter the headers alone. They fall through to the default answer
        // with the right bytes, so the client can notice the change only by comparing with what it
        // saw at opening.
        if (t == Trick::NewEtag) etag = "\"two\"";
        if (t == Trick::NewSize) total += 100;
        const QByteArray contentRange = "Content-Range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/' + QByteArray::number(total) + "\r\n";
        const QByteArray common = "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\nETag: " + etag + "\r\n";
        const QByteArray bytes = body.mid(first, last - first + 1);
        switch (t) {
        case Trick::EndlessBody:
            // The Content-Range is the one asked for and no length is given, so only the count of
            // bytes received reveals the excess.
            s->write(common + contentRange + "Connection: close\r\n\r\n");
            endless(s, QByteArray(64 * 1024, 'x'));
            return;
        case Trick::HugeLength:
            s->write(common + contentRange + "Content-Length: 10000000000\r\n\r\n");
            endless(s, QByteArray(64 * 1024, 'x'));
            return;
        // A consistent answer to the wrong question: 100-149 is answered as 101-150 with those
        // very 50 bytes. The extra 'x' keeps the count full when the range ends at the end of the
        // file, so the Content-Range is what gives it away.
        case Trick::WrongRange:
            s->write(common + "Content-Range: bytes " + QByteArray::number(first + 1) + '-' + QByteArray::number(last + 1) + '/' +
                     QByteArray::number(total) + "\r\nContent-Length: " + QByteArray::number(bytes.size()) + "\r\n\r\n" +
                     (body + QByteArray(1, 'x')).mid(first + 1, bytes.size()));
            return;
        case Trick::RedirectAway:
            s->write("HTTP/1.1 302 Found\r\nLocation: " + QByteArray::fromStdString(elsewhere_) + "1.tsr\r\nContent-Length: 0\r\n\r\n");
            return;
        // One byte every 200 ms, about seven within the test's deadline of 1500 ms. Data keeps
        // arriving, so a limit on silence alone would not end the wait; the limit has to cover the
        // whole answer. The timer belongs to the socket and goes with it.
        case Trick::SlowDrip: {
            s->write(common + contentRange + "Content-Length: " + QByteArray::number(bytes.size()) + "\r\n\r\n");
            auto* drip = new QTimer(s);
            QObject::connect(drip, &QTimer::timeout, s, [s, bytes, at = qsizetype{0}]() mutable {
                if (at < bytes.size()) s->write(bytes.mid(at++, 1));
            });
            drip->start(200);
            return;
        }
        default:
            s->write(common + contentRange + "Content-Length: " + QByteArray::number(bytes.size()) + "\r\n\r\n" + bytes);
        }
    }

    std::string folder_;
    Trick trick_;
    std::int64_t cellsFrom_;
    std::string elsewhere_;
    // Must stay declared before server_: members are destroyed in reverse order, and sockets
    // closed by the server's destruction can still run the disconnected handler, which erases from
    // this map.
    std::map<QTcpSocket*, QByteArray> pending_;  // goes after the server and the sockets it owns
    QTcpServer server_;
};

struct TrickRow {
    std::string name;
    // Found by GoogleTest when it prints a parameter, so a failure shows the row's name instead of
    // raw bytes.
    friend void PrintTo(const TrickRow& row, std::ostream* os) { *os << row.name; }
    Trick trick;
    std::string said;  // in the reason the cell gives
};

class HostileServerCell : public testing::TestWithParam<TrickRow> {};

TEST_P(HostileServerCell, IsNamedNotHeldAndFailsToLoad)
{
    const TrickRow& row = GetParam();
    TempDir dir;
    const std::string folder = makePyramid(dir, {.width = 600, .height = 700}, "hostile");
    std::string problem;
    const auto tsr = readTsr(levelPath(folder, 1), problem);
    ASSERT_TRUE(tsr) << problem;
    // An honest server for the same folder on another port. Were the redirect followed, the cell
    // would be read without error and the test would fail at "read".
    HostileServer elsewhere(folder, Trick::None, 0);
    HostileServer server(folder, row.trick, tsr->dataStart, elsewhere.url());
    setAnswerDeadline(row.trick == Trick::SlowDrip ? 1500 : 30000);
    // Taken after the pyramid is written and the servers are up, so their memory belongs to the
    // baseline.
    const long before = peakKilobytes();
    QString why;
    const auto pyramid = openRemotePyramid(QString::fromStdString(server.url()), why, true);
    ASSERT_TRUE(pyramid) << why.toStdString();
    const ViewLevel& level = pyramid->levels.at(0);
    // Columns 0 and 1 are read below, so the level needs at least two.
    ASSERT_GE(level.columns(), 2) << level.width() << " x " << level.height() << " in cells of " << level.cellSize();
    for (const int column : {0, 1}) {
        try {
            (void)level.cellBytes(column, 0);
            ADD_FAILURE() << "cell " << column << " read";
        } catch (const ECellReadFailed& e) {
            EXPECT_NE(e.reason().toStdString().find(row.said), std::string::npos) << e.reason().toStdString();
        } catch (const ECellProblem& e) {
            ADD_FAILURE() << "taken for damage: " << e.reason().toStdString();
        }
    }
    EXPECT_LT(peakKilobytes() - before, 64 * 1024) << "KiB more at the peak";
    setAnswerDeadline(30000);
}

// Each text is a part of the reason to be found, broken off where a byte count that depends on the
// cell would follow. The "1.5 s" of SlowDrip goes with the deadline of 1500 set in the test.
INSTANTIATE_TEST_SUITE_P(
    Remote, HostileServerCell,
    testing::Values(TrickRow{"EndlessBody", Trick::EndlessBody, "the server sent more than the "},
                    TrickRow{"HugeLength", Trick::HugeLength, "the server announced 10000000000 bytes where "},
                    TrickRow{"WrongRange", Trick::WrongRange, "the server sent bytes "},
                    TrickRow{"RedirectAway", Trick::RedirectAway, "off the pyramid's server; the redirect was refused"},
                    TrickRow{"SlowDrip", Trick::SlowDrip, "the server is too slow: no whole answer within 1.5 s"},
                    TrickRow{"NewEtag", Trick::NewEtag, "was replaced since it was opened (ETag \"one\" -> \"two\")"},
                    TrickRow{"NewSize", Trick::NewSize, "was replaced since it was opened ("}),
    [](const auto& row) { return row.param.name; });

// An endless pyramid.json is read no further than its limit and taken as none: the level files are
// read instead.
TEST(HostileServerDescription, AnEndlessOneIsCutAtItsLimitAndIgnored)
{
    TempDir dir;
    const std::string folder = makePyramid(dir, {.width = 600, .height = 700}, "hostile");
    // The offset has no effect with this trick: ranges of the level files get the default answer
    // wherever they begin.
    HostileServer server(folder, Trick::EndlessDescription, 1 << 30);
    const long before = peakKilobytes();
    QString why;
    const auto pyramid = openRemotePyramid(QString::fromStdString(server.url()), why, true);
    ASSERT_TRUE(pyramid) << why.toStdString();
    EXPECT_FALSE(pyramid->levels.empty());
    EXPECT_NO_THROW((void)pyramid->levels.at(0).cellBytes(0, 0));
    // Seen from the server's side: it could go on writing only while the client read, so a small
    // count shows that the client stopped.
    EXPECT_LT(server.sent, std::int64_t{64} << 20);
    EXPECT_LT(peakKilobytes() - before, 64 * 1024) << "KiB more at the peak";
}

// --snapshot says what the server did, in English, and exits with 3.
TEST(HostileServerSnapshot, NamesWhatTheServerDid)
{
    TempDir dir;
    const std::string folder = makePyramid(dir, {.width = 600, .height = 700}, "hostile");
    std::string problem;
    const auto tsr = readTsr(levelPath(folder, 1), problem);
    ASSERT_TRUE(tsr) << problem;
    HostileServer server(folder, Trick::HugeLength, tsr->dataStart);
    QProcess p;
    p.start(QStringLiteral(TESSARO_VIEW_PROGRAM),
            {QStringLiteral("--snapshot"), QString::fromStdString(dir.file("out.png")), QString::fromStdString(server.url())});
    // qWaitFor processes events while it waits, which lets the server in this thread answer the
    // child process. QProcess::waitForFinished would block the thread and leave the child without
    // a reply.
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(p.exitCode(), 3);
    const std::string err = p.readAllStandardError().toStdString();
    EXPECT_NE(err.find("1.tsr: cell (column 0, row 0) cannot be read: the server announced 10000000000 bytes where "), std::string::npos) << err;
    // A failed snapshot leaves no picture behind, not even a partial one.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.png")));
}

}  // namespace
}  // namespace tessaro::viewer
