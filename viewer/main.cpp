// tessaro-view: the desktop viewer of a pyramid, or with --snapshot a PNG of a region of one level
// written without any window.
#include <QApplication>
#include <QCoreApplication>
#include <QStyleFactory>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "viewer/command_line.hpp"
#include "viewer/snapshot.hpp"
#include "viewer/viewer_texts.hpp"
#include "viewer/viewer_window.hpp"

#ifndef TESSARO_VERSION
#define TESSARO_VERSION "0.4.0"
#endif

namespace {

using namespace tessaro::viewer;

int usageError(const UsageError& e)
{
    std::fprintf(stderr, "tessaro-view: %s\nTry 'tessaro-view --help'.\n", e.what());
    return exitBadOptions;
}

// Drops element 0, the program's name, so that the parser gets the same form of list as the
// windowless path takes from argv.
std::vector<std::string> argumentsAfterProgram(const QStringList& arguments)
{
    std::vector<std::string> args;
    for (qsizetype i = 1; i < arguments.size(); ++i) args.push_back(arguments[i].toStdString());
    return args;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> raw(argv + 1, argv + argc);
    if (wantsNoWindow(raw)) {
        // No window system is asked for, so this works without a display.
        QCoreApplication app(argc, argv);
        ViewerOptions options;
        try {
            options = parseViewerOptions(raw);
        } catch (const UsageError& e) {
            return usageError(e);
        }
        if (options.help) {
            std::fputs(viewerUsageText().c_str(), stdout);
            return exitOk;
        }
        if (options.version) {
            std::printf("tessaro-view %s\n", TESSARO_VERSION);
            return exitOk;
        }
        return runSnapshot(options, std::cerr);
    }

    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fputs("tessaro-view: no display found (DISPLAY is not set): the window cannot be shown here.\n"
                   "--snapshot works without one: tessaro-view --help\n",
                   stderr);
        return exitFailed;
    }
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(texts::organisation);
    QCoreApplication::setApplicationName(texts::applicationName);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    installRussianQtTexts(app);
    ViewerOptions options;
    try {
        // Qt has taken its own options (-platform, -style ...) out of the line.
        options = parseViewerOptions(argumentsAfterProgram(QCoreApplication::arguments()));
    } catch (const UsageError& e) {
        return usageError(e);
    }
    std::optional<std::int64_t> budget;
    if (options.cacheMiB) budget = std::int64_t{*options.cacheMiB} << 20;
    ViewerWindow window(budget, options.threads.value_or(defaultWorkerThreads()));
    window.show();
    // The window answers while the pyramid opens (an address may take long).
    if (!options.path.empty()) window.openInBackground(QString::fromLocal8Bit(options.path.c_str()));
    const int status = QApplication::exec();
    // The workers may be waiting on a slow server for a cell nobody will see: the process ends without
    // waiting for them (and for an opening under way). What is kept between runs was written when the
    // window closed.
    std::fflush(nullptr);
    std::_Exit(status);
}
