// Start-up: the application titled "Tessaro04", its four windows made in order, the main window shown;
// closing the main window ends the program. --help and --version are answered on stdout before Qt
// starts, so they need no display.
#include <QApplication>

#include <cstdio>
#include <string_view>

#include "ui/application.hpp"
#include "ui/error_box.hpp"

#ifndef TESSARO_VERSION
#define TESSARO_VERSION "0.4.0"
#endif

namespace {

constexpr const char* usageText = R"(Usage: tessaro [QT_OPTIONS]

Opens the window of Tessaro, whose captions are Russian: open a source image, set the cell size, the
number of levels, the method (jpeg or png), the JPEG quality and the greyscale switch, look at the
preview and its expected size, and write the level files 1.tsr .. N.tsr of the image's pyramid into
an output folder. F1 opens the user guide. Qt's own options (-platform NAME, -style NAME, ...) go to
Qt; without a display the window cannot be shown.

The same conversion without a window is tessaro-convert; tessaro-view shows a pyramid, and
tessaro-serve serves it to a browser.

Options:
  --help      this text
  --version   the program's version
)";

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usageText, stdout);
            return 0;
        }
        if (a == "--version") {
            std::puts("tessaro " TESSARO_VERSION);
            return 0;
        }
    }
    QApplication app(argc, argv);
    tessaro::ui::prepareApplication(app);
    tessaro::ui::runHandler(nullptr, [&] {
        tessaro::ui::Windows windows;
        QObject::connect(&windows.form1(), &tessaro::ui::TForm1::closed, &app, &QApplication::quit);
        windows.form1().show();
        QApplication::exec();
    });
    // An error that ended start-up has been shown; the program ends normally all the same.
    return 0;
}
