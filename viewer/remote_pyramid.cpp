#include "viewer/remote_pyramid.hpp"

#include <QByteArray>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "reader/level_file.hpp"
#include "reader/pyramid.hpp"
#include "viewer/reader_translation.hpp"
#include "viewer/viewer_texts.hpp"

namespace tessaro::viewer {
namespace {

namespace layout = platform::layout;

// The messages of --snapshot, which speaks English as the command-line programs do.
namespace english {
const char* const rangesIgnored =
    "This server does not honour range requests: asked for a few bytes of %1, it began sending the whole file, and the "
    "download was stopped. The pyramid is read one cell at a time, so it needs a server that answers ranges (206 Partial "
    "Content): run tessaro-serve on the folder, or put the folder on a web server or object store that honours ranges.";
const char* const httpStatus = "the server answered %1";
const char* const badAddress = "%1 is not an http:// or https:// address";
const char* const noRemoteLevel = "%1: no level file 1.tsr there";
const char* const noLevelOne = "%1: has no usable level 1 (%2)";
const char* const answerTooLong = "the server sent more than the %1 bytes asked for; the reading was stopped";
const char* const lengthTooLarge = "the server announced %1 bytes where %2 were asked for; the reading was stopped";
const char* const wrongRange = "the server sent bytes %1 where %2 were asked for";
const char* const answerShort = "the answer ended after %1 of %2 bytes";
const char* const tooSlow = "the server is too slow: no whole answer within %1 s; the cell is asked for again";
const char* const redirectRefused = "the server redirected to %1, off the pyramid's server; the redirect was refused";
const char* const pyramidReplaced = "the pyramid on the server was replaced since it was opened (%1); open it again";
}  // namespace english

// A request gets this long for its whole answer before it is given up (a server that sends a byte now
// and then would otherwise hold it for ever).
std::atomic<int> answerDeadlineMs{30000};
// The most bytes of pyramid.json read: a description larger than this is none.
constexpr std::int64_t maxDescriptionBytes = std::int64_t{1} << 22;
// The most levels tried when the server has no pyramid.json: no pyramid has more.
constexpr int maxLevels = 40;

// Each thread that reads has a manager of its own, which keeps its connections open between requests
// (a worker's cells go over one or two kept-alive connections).
QNetworkAccessManager& manager()
{
    thread_local QNetworkAccessManager m;
    return m;
}

thread_local QString threadFailure;
thread_local bool threadFoundReplaced = false;
// The command line speaks English, the window Russian.
thread_local bool inEnglish = false;

QString said(const QString& russian, const char* english) { return inEnglish ? QString::fromUtf8(english) : russian; }
QString translated(const std::string& message) { return inEnglish ? QString::fromStdString(message) : translateReaderMessage(message); }

struct Answer {
    int status = 0;          // the HTTP status, 0 when none came
    QByteArray body;
    QString error;           // empty when the request went through
    std::int64_t total = -1; // from Content-Range: the whole file's size
    QString identity;        // ETag, else Last-Modified
};

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(a.scheme() == QStringLiteral("https") ? 443 : 80) == b.port(b.scheme() == QStringLiteral("https") ? 443 : 80);
}

// One GET, waited for with the thread's events running, of at most `most` bytes: the range's, or a
// document's limit. Never more than that is read or held, whatever the server sends: an answer that
// announces or sends more is stopped and named, as is one whose Content-Range is not the range asked
// for, a redirect off the address's server, and an answer not whole by the deadline. With a range, an
// answer of 200 (the whole file) is stopped as soon as its head arrives: such a server ignores ranges.
Answer fetch(const QUrl& url, std::optional<std::pair<std::int64_t, std::int64_t>> range, std::int64_t most = maxDescriptionBytes)
{
    if (range) most = range->second - range->first;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    // Compressed answers would count other bytes than the file's.
    request.setRawHeader("Accept-Encoding", "identity");
    if (range) request.setRawHeader("Range", QByteArray("bytes=") + QByteArray::number(qlonglong(range->first)) + '-' +
                                             QByteArray::number(qlonglong(range->second - 1)));
    QNetworkReply* reply = manager().get(request);
    // Qt holds no more than this of an answer before it is read.
    reply->setReadBufferSize(std::min<qint64>(most + 1, qint64{1} << 20));
    Answer a;
    bool ignored = false;
    QString stopped;  // why the answer was given up
    QEventLoop loop;
    const auto stop = [&](const QString& why) {
        if (stopped.isEmpty()) stopped = why;
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::redirected, &loop, [&](const QUrl& to) {
        if (sameOrigin(url, to))
            emit reply->redirectAllowed();
        else
            stop(said(texts::redirectRefused, english::redirectRefused).arg(to.toString()));
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (range && status == 200) {
            ignored = true;
            reply->abort();
            return;
        }
        bool known = false;
        const qlonglong length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && status >= 200 && status < 300 && length > most)
            stop(said(texts::lengthTooLarge, english::lengthTooLarge).arg(length).arg(qlonglong(most)));
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        // One byte past the most is enough to know the server sends too much.
        const qint64 room = most + 1 - a.body.size();
        if (room > 0) a.body += reply->read(std::min(room, reply->bytesAvailable()));
        if (a.body.size() > most) stop(said(texts::answerTooLong, english::answerTooLong).arg(qlonglong(most)));
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        stop(said(texts::tooSlow, english::tooSlow).arg(answerDeadlineMs.load() / 1000.0));
    });
    deadline.start(answerDeadlineMs.load());
    if (!reply->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (ignored) a.status = 200;
    if (!ignored && stopped.isEmpty()) {
        const qint64 room = most + 1 - a.body.size();
        if (room > 0) a.body += reply->read(std::min(room, reply->bytesAvailable()));
        if (a.body.size() > most) stopped = said(texts::answerTooLong, english::answerTooLong).arg(qlonglong(most));
    }
    if (!stopped.isEmpty())
        a.error = stopped;
    else if (reply->error() != QNetworkReply::NoError && !ignored && a.status < 400)
        a.error = reply->errorString();
    if (ignored || !stopped.isEmpty()) a.body.clear();
    const QString contentRange = QString::fromLatin1(reply->rawHeader("Content-Range"));
    static const QRegularExpression rangeOf(QStringLiteral("^\\s*bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)\\s*$"));
    static const QRegularExpression totalOf(QStringLiteral("/(\\d+)\\s*$"));
    if (const auto m = totalOf.match(contentRange); m.hasMatch()) a.total = m.captured(1).toLongLong();
    if (range && a.error.isEmpty() && a.status == 206) {
        // The bytes said to come are the bytes asked for, and all of them came.
        const auto m = rangeOf.match(contentRange);
        const QString asked = QString::number(range->first) + QLatin1Char('-') + QString::number(range->second - 1);
        const std::int64_t first = m.hasMatch() ? m.captured(1).toLongLong() : -1, last = m.hasMatch() ? m.captured(2).toLongLong() : -1;
        // The last byte is the one asked for, or the file's last when the range runs past its end.
        const bool endsThere = last == range->second - 1 || (a.total >= 0 && last == a.total - 1 && last < range->second - 1);
        if (first != range->first || last < first || !endsThere)
            a.error = said(texts::wrongRange, english::wrongRange).arg(contentRange.isEmpty() ? QStringLiteral("?") : contentRange.section(' ', -1), asked);
        else if (a.body.size() < last - first + 1)
            a.error = said(texts::answerShort, english::answerShort).arg(a.body.size()).arg(last - first + 1);
        if (!a.error.isEmpty()) a.body.clear();
    }
    a.identity = QString::fromLatin1(reply->rawHeader("ETag"));
    if (a.identity.isEmpty()) a.identity = QString::fromLatin1(reply->rawHeader("Last-Modified"));
    const bool noAnswer = reply->error() != QNetworkReply::NoError && a.status == 0;
    // Gone now (its loop has ended), so that it holds on to no connection dropped below.
    delete reply;
    // A connection that failed is not tried again as it was: a server that went away and came back
    // is reached anew by the next request.
    if (noAnswer) manager().clearConnectionCache();
    return a;
}

// A level file on a web server: each read is one range request. The header and the table, read
// when the level is opened, are kept, so the checks of the reading library and the viewer's own
// cost one request between them.
class HttpSource final : public ByteSource, public ExplainsFailures {
public:
    HttpSource(QUrl url, std::int64_t size, std::string identity, QByteArray prefix)
        : url_(std::move(url)), size_(size), identity_(std::move(identity)), prefix_(std::move(prefix)) {}

    platform::ReadOutcome readAt(std::int64_t offset, std::span<std::uint8_t> out) const override
    {
        threadFailure.clear();
        threadFoundReplaced = false;
        if (out.empty()) return {0, 0};
        if (offset < 0 || offset >= size_) return {0, 0};
        const std::int64_t end = std::min<std::int64_t>(offset + std::int64_t(out.size()), size_);
        if (end <= prefix_.size()) {
            std::memcpy(out.data(), prefix_.constData() + offset, std::size_t(end - offset));
            return {std::size_t(end - offset), 0};
        }
        const Answer a = fetch(url_, std::pair{offset, end});
        if (a.status == 200) {
            threadFailure = said(texts::rangesIgnored, english::rangesIgnored).arg(url_.toString());
            return {0, EIO};
        }
        // Another file than the one opened: its bytes belong to no cell of this table (a range past the
        // end of a shorter file is refused with 416 and the file's new size).
        const bool ranged = a.status == 206 || a.status == 416;
        const QString now = !ranged ? QString()
                            : a.total >= 0 && a.total != size_ ? QStringLiteral("%1 -> %2 bytes").arg(size_).arg(a.total)
                            : !identity_.empty() && !a.identity.isEmpty() && a.identity.toStdString() != identity_
                                ? QStringLiteral("ETag %1 -> %2").arg(QString::fromStdString(identity_), a.identity)
                                : QString();
        if (now.isEmpty() && (!a.error.isEmpty() || a.status != 206)) {
            threadFailure = a.error.isEmpty() ? said(texts::httpStatus, english::httpStatus).arg(a.status) : a.error;
            return {0, EIO};
        }
        if (!now.isEmpty()) {
            threadFailure = said(texts::pyramidReplaced, english::pyramidReplaced).arg(now);
            threadFoundReplaced = true;
            return {0, EIO};
        }
        const std::size_t got = std::min<std::size_t>(std::size_t(a.body.size()), out.size());
        std::memcpy(out.data(), a.body.constData(), got);
        return {got, 0};
    }
    std::int64_t size() const override { return size_; }
    std::string identity() const override { return identity_; }
    QString lastFailure() const override { return threadFailure; }

private:
    QUrl url_;
    std::int64_t size_;
    std::string identity_;
    QByteArray prefix_;
};

// Why a remote pyramid cannot be opened; carries the message shown.
struct Refusal {
    QString why;
};

// Opens level file `url`: its header (which tells the size of the file through the answer and of the
// table through its fields) and then its table, two range requests. Null when the server has no such
// file (404); `knownSize` is pyramid.json's figure, -1 when none; raises Refusal for a server that ignores ranges or fails.
std::shared_ptr<const HttpSource> openLevel(const QUrl& url, std::int64_t knownSize)
{
    Answer head = fetch(url, std::pair<std::int64_t, std::int64_t>{0, layout::headerSize});
    if (head.status == 404 || head.status == 410) return nullptr;
    if (head.status == 200) throw Refusal{said(texts::rangesIgnored, english::rangesIgnored).arg(url.toString())};
    if (!head.error.isEmpty()) throw Refusal{url.toString() + QStringLiteral(": ") + head.error};
    if (head.status == 416) return std::make_shared<HttpSource>(url, 0, std::string(), QByteArray());  // an empty file
    if (head.status != 206) throw Refusal{url.toString() + QStringLiteral(": ") + said(texts::httpStatus, english::httpStatus).arg(head.status)};
    const std::int64_t size = head.total >= 0 ? head.total : knownSize >= 0 ? knownSize : std::int64_t(head.body.size());
    QByteArray prefix = head.body.left(layout::headerSize);
    // The table, as far as the header's data start and the file allow.
    if (prefix.size() == layout::headerSize) {
        if (const auto h = layout::decodeHeader(reinterpret_cast<const std::uint8_t*>(prefix.constData()))) {
            const std::int64_t tableEnd = std::min<std::int64_t>(std::max<std::int64_t>(h->dataStart, layout::headerSize), size);
            // A table larger than a level of a 65536 x 65536 image at cell size 32 is not fetched ahead:
            // the checks read what they need of it.
            if (tableEnd > layout::headerSize && tableEnd <= layout::dataStartFor(std::int64_t{1} << 22)) {
                const Answer table = fetch(url, std::pair<std::int64_t, std::int64_t>{layout::headerSize, tableEnd});
                if (table.status == 206 && table.error.isEmpty()) prefix += table.body.left(tableEnd - layout::headerSize);
            }
        }
    }
    return std::make_shared<HttpSource>(url, size, head.identity.toStdString(), std::move(prefix));
}

// The level files pyramid.json names (level number to file name), if the server has one that reads.
std::map<int, QString> levelsOfDescription(const QUrl& base, std::map<int, std::int64_t>& sizes)
{
    std::map<int, QString> out;
    const Answer a = fetch(base.resolved(QUrl(QStringLiteral("pyramid.json"))), std::nullopt);
    if (a.status != 200 || !a.error.isEmpty()) return out;  // a description past its limit is stopped there, and none
    const QJsonDocument doc = QJsonDocument::fromJson(a.body);
    const QJsonArray levels = doc.object().value(QStringLiteral("levels")).toArray();
    for (const QJsonValue& v : levels) {
        const QJsonObject o = v.toObject();
        const int k = o.value(QStringLiteral("level")).toInt();
        const QString file = o.value(QStringLiteral("file")).toString();
        // Only names of level files: pyramid.json leads nowhere else.
        static const QRegularExpression levelName(QStringLiteral("^[1-9][0-9]{0,8}\\.tsr$"));
        if (k < 1 || k > maxLevels || !levelName.match(file).hasMatch()) continue;
        out[k] = file;
        sizes[k] = std::int64_t(o.value(QStringLiteral("fileSize")).toDouble(-1));
    }
    return out;
}

}  // namespace

void setAnswerDeadline(int milliseconds) { answerDeadlineMs = std::max(milliseconds, 1); }

bool lastReadFoundPyramidReplaced() { return threadFoundReplaced; }

std::shared_ptr<const ViewPyramid> openRemotePyramid(const QString& address, QString& why, bool english)
{
    inEnglish = english;
    QUrl url(address);
    if (!url.isValid() || (url.scheme() != QStringLiteral("http") && url.scheme() != QStringLiteral("https")) || url.host().isEmpty()) {
        why = said(texts::badAddress, english::badAddress).arg(address);
        return nullptr;
    }
    // A level file's address stands for its folder.
    QString path = url.path();
    static const QRegularExpression levelFileName(QStringLiteral("/[1-9][0-9]*\\.tsr$"));
    if (levelFileName.match(path).hasMatch()) path = path.left(path.lastIndexOf(QLatin1Char('/')) + 1);
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    url.setPath(path);
    url.setQuery(QString());
    url.setFragment(QString());
    const QUrl base = url;

    auto pyramid = std::make_shared<ViewPyramid>();
    pyramid->location = base.toString();
    pyramid->remote = true;
    try {
        std::map<int, std::int64_t> sizes;
        std::map<int, QString> names = levelsOfDescription(base, sizes);
        const bool described = !names.empty();
        std::map<int, std::shared_ptr<const HttpSource>> sources;
        for (int k = 1; k <= maxLevels; ++k) {
            const QString name = described ? (names.count(k) ? names[k] : QString()) : QString::number(k) + QStringLiteral(".tsr");
            if (name.isEmpty()) break;
            const std::int64_t known = sizes.count(k) ? sizes[k] : -1;
            auto source = openLevel(base.resolved(QUrl(name)), known);
            if (!source) break;
            sources[k] = std::move(source);
        }
        if (sources.empty()) {
            why = said(texts::noRemoteLevel, english::noRemoteLevel).arg(base.toString());
            return nullptr;
        }
        // Each level opened once, kept as far as its table reads; the reading library's checks, as for
        // a folder, on the same files.
        std::map<int, std::string> found;
        for (const auto& [k, s] : sources) found[k] = QString::number(k).toStdString() + ".tsr";
        std::map<int, reader::LevelFile> opened;
        std::map<int, QString> refused;
        const reader::Pyramid checked = reader::Pyramid::inspectLevels(
            base.toString().toStdString(), found,
            openingOnce(
                opened, refused,
                [&](const std::string& name) {
                    return reader::LevelFile::open(sources.at(std::stoi(name)), name, reader::TableReading::KeepCellsBeforeCut);
                },
                [](const std::string& reason) { return translated(reason); }));
        for (const reader::Problem& p : checked.problems()) pyramid->problems << translated(p.message);
        try {
            pyramid->levels = levelsToShow(opened, refused, base.toString(), pyramid->problems);
        } catch (const ELevelUnusable&) {
            const auto at = refused.find(1);
            why = said(texts::noLevelOne, english::noLevelOne).arg(base.toString(), at != refused.end() ? at->second : QStringLiteral("1.tsr"));
            return nullptr;
        }
    } catch (const Refusal& r) {
        why = r.why;
        return nullptr;
    } catch (const std::exception& e) {
        why = base.toString() + QStringLiteral(": ") + translated(e.what());
        return nullptr;
    }
    return pyramid;
}

}  // namespace tessaro::viewer
