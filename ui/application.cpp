#include "ui/application.hpp"

#include <QDir>
#include <QLabel>
#include <QLineEdit>

#if __has_include("ui/form2.hpp")
#include "ui/form2.hpp"
#define TESSARO_HAS_FORM2 1
#endif
#if __has_include("ui/form3.hpp")
#include "ui/form3.hpp"
#define TESSARO_HAS_FORM3 1
#endif

namespace tessaro::ui {

Windows::Windows()
{
    form1_ = std::make_unique<TForm1>();
    TForm1& main = *form1_;
    std::function<QString()> folderOfChooser;
#ifdef TESSARO_HAS_FORM2
    auto chooser = std::make_unique<TForm2>(main.Edit3);
    folderOfChooser = [form = chooser.get()] { return form->currentFolder(); };
    form2_ = std::move(chooser);
#else
    form2_ = std::make_unique<QWidget>(nullptr, Qt::Window);
    form2_->setWindowTitle(QStringLiteral("Сохранить"));
    folderOfChooser = [] { return QDir::currentPath(); };
#endif
    form2_->setObjectName(QStringLiteral("Form2"));
#ifdef TESSARO_HAS_FORM3
    form3_ = std::make_unique<TForm3>([&main] { return QString::fromStdString(main.state().ProgramFolder); });
#else
    form3_ = std::make_unique<QWidget>(nullptr, Qt::Window);
    form3_->setWindowTitle(QStringLiteral("help"));
    new QLabel(QStringLiteral("RichEdit1"), form3_.get());
#endif
    form3_->setObjectName(QStringLiteral("Form3"));
    form4_ = std::make_unique<TForm4>(main);
    main.attachWindows(form2_.get(), std::move(folderOfChooser), form3_.get(), form4_.get());
}

Windows::~Windows()
{
    form4_.reset();
    form3_.reset();
    form2_.reset();
    form1_.reset();
}

}  // namespace tessaro::ui
