// Off-screen driver of the viewer for bench/viewer.sh (not a test):
//   tessaro-viewer-bench first-frame FOLDER [WIDTHxHEIGHT]
//       the viewer's window opens FOLDER; prints the wall-clock time (CLOCK_REALTIME, ns) of the first
//       frame painted with every cell under the view from the level shown, and the milliseconds
//       since main() began.
//   tessaro-viewer-bench pan FOLDER [WIDTHxHEIGHT] [STEP]
//       the view at 1:1 pans across level 1 by STEP pixels a frame (16 by default), once to fill the
//       cache and again to measure: prints frames per second and the paint times of the second pass.
#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "viewer/view_pyramid.hpp"
#include "viewer/pyramid_view.hpp"
#include "viewer/viewer_window.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessaro::viewer::PyramidView;

long long realtimeNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool parseSize(const char* text, int& w, int& h) { return std::sscanf(text, "%dx%d", &w, &h) == 2 && w > 0 && h > 0; }

int firstFrame(const Clock::time_point start, const std::string& folder, int w, int h)
{
    tessaro::viewer::setMessageHook([](const QString& text) {
        std::fprintf(stderr, "%s\n", text.toUtf8().constData());
        std::exit(3);
    });
    tessaro::viewer::ViewerWindow window;
    window.resize(w, h);
    bool done = false;
    QObject::connect(window.view(), &PyramidView::painted, [&](bool complete) {
        if (!complete || done) return;
        done = true;
        const long long at = realtimeNs();
        std::printf("first-frame-realtime-ns %lld\nfirst-frame-ms-since-main %.2f\nview %dx%d level %d cells %lld\n", at,
                    ms(Clock::now() - start), window.view()->width(), window.view()->height(), window.view()->model().level(),
                    static_cast<long long>(window.view()->visibleCells()));
        QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    });
    window.show();
    window.openPath(QString::fromStdString(folder));
    QTimer::singleShot(20000, [] {
        std::fprintf(stderr, "no complete frame within 20 s\n");
        std::exit(1);
    });
    return QApplication::exec();
}

int pan(const std::string& folder, int w, int h, int step)
{
    PyramidView view;
    view.resize(w, h);
    view.show();
    view.setPyramid(std::make_shared<const tessaro::viewer::ViewPyramid>(tessaro::viewer::openLocalPyramid(QString::fromStdString(folder))));
    view.oneToOne();
    view.panBy(1e9, 0);  // the left edge, at the height of the image's centre
    const auto waitComplete = [&] {
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (!view.frameComplete() && Clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return view.frameComplete();
    };
    if (!waitComplete()) return std::fprintf(stderr, "the first view never completed\n"), 1;
    const int frames = (view.model().imageWidth() - w) / step;
    // First pass: every view waited for, so the cache holds the whole band.
    for (int i = 0; i < frames; ++i) {
        view.panBy(-step, 0);
        if (!waitComplete()) return std::fprintf(stderr, "a view never completed\n"), 1;
    }
    view.panBy(1e9, 0);
    QCoreApplication::processEvents();
    std::vector<double> paints;
    int incomplete = 0;
    const auto begin = Clock::now();
    for (int i = 0; i < frames; ++i) {
        view.panBy(-step, 0);
        const auto t = Clock::now();
        view.repaint();  // paints now, into the window's backing store
        paints.push_back(ms(Clock::now() - t));
        incomplete += !view.frameComplete();
    }
    const double seconds = ms(Clock::now() - begin) / 1000;
    std::sort(paints.begin(), paints.end());
    std::printf("frames %d in %.3f s: %.1f frames per second at %dx%d, step %d px\n", frames, seconds, frames / seconds, w, h, step);
    std::printf("paint ms: median %.2f, 99th percentile %.2f, max %.2f; incomplete frames %d; cache %.1f MiB\n",
                paints[paints.size() / 2], paints[paints.size() * 99 / 100], paints.back(), incomplete,
                double(view.cache().bytes()) / (1 << 20));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const auto start = Clock::now();
    if (argc < 3) {
        std::fprintf(stderr, "usage: tessaro-viewer-bench first-frame|pan FOLDER [WIDTHxHEIGHT] [STEP]\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("TessaroBench"));
    QCoreApplication::setApplicationName(QStringLiteral("tessaro-viewer-bench"));
    int w = 1920, h = 1080;
    if (argc > 3 && !parseSize(argv[3], w, h)) return std::fprintf(stderr, "bad size %s\n", argv[3]), 2;
    const std::string mode = argv[1], folder = argv[2];
    if (mode == "first-frame") return firstFrame(start, folder, w, h);
    if (mode == "pan") return pan(folder, w, h, argc > 4 ? std::max(1, std::atoi(argv[4])) : 16);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
