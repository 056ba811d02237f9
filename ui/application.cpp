/*
 * Sets the application-wide look, then builds and links the program's windows. The main window
 * comes first because the others are constructed from it, from one of its controls or from a
 * callback into it; it gets plain pointers back, while ownership stays with Windows.
 */
#include "ui/application.hpp"

#include <QStyleFactory>

#include "ui/error_box.hpp"
#include "ui/icons.hpp"
#include "ui/russian_qt.hpp"

namespace tessaro::ui {

void prepareApplication(QApplication& app)
{
    QApplication::setApplicationName(ApplicationTitle);
    QApplication::setWindowIcon(programIcon());
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Without the translations Qt's texts stay English; the program works the same.
    installRussianQtTexts(app);
}

Windows::Windows()
{
    form1_ = std::make_unique<TForm1>();
    TForm1& main = *form1_;
    form2_ = std::make_unique<TForm2>(main.Edit3);
    // The callback reads the folder at each call, so a later change in the main window's state is
    // seen.
    form3_ = std::make_unique<TForm3>([&main] { return QString::fromStdString(main.state().ProgramFolder); });
    form4_ = std::make_unique<TForm4>(main);
    main.attachWindows(form2_.get(), [form = form2_.get()] { return form->currentFolder(); }, form3_.get(), form4_.get());
}

Windows::~Windows()
{
    form4_.reset();
    form3_.reset();
    form2_.reset();
    form1_.reset();
}

}  // namespace tessaro::ui
