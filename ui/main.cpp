// Start-up: the application titled "Tessaro04", its four windows made in order, the main window shown;
// closing the main window ends the program.
#include <QApplication>

#include "ui/application.hpp"
#include "ui/error_box.hpp"

int main(int argc, char** argv)
{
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
