#pragma once
// The program's four windows, made in the order main window, output folder chooser, help window,
// preview window, and destroyed in the reverse order. Only the main window is shown.
#include <QApplication>
#include <memory>

#include "ui/form1.hpp"
#include "ui/form2.hpp"
#include "ui/form3.hpp"
#include "ui/form4.hpp"
#include "ui/russian_qt.hpp"

namespace tessaro::ui {

// The application as the program starts it: the title "Tessaro04", the program's icon for every
// window and box, the style, and Qt's own texts in Russian.
void prepareApplication(QApplication& app);

class Windows {
public:
    Windows();
    ~Windows();
    Windows(const Windows&) = delete;
    Windows& operator=(const Windows&) = delete;

    TForm1& form1() { return *form1_; }
    TForm2& form2() { return *form2_; }
    TForm3& form3() { return *form3_; }
    TForm4& form4() { return *form4_; }

private:
    std::unique_ptr<TForm1> form1_;
    std::unique_ptr<TForm2> form2_;
    std::unique_ptr<TForm3> form3_;
    std::unique_ptr<TForm4> form4_;
};

}  // namespace tessaro::ui
