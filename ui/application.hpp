#pragma once
// The program's four windows, made in the order main window, output folder chooser, help window,
// preview window, and destroyed in the reverse order. Only the main window is shown.
#include <QWidget>
#include <memory>

#include "ui/form1.hpp"
#include "ui/form4.hpp"

namespace tessaro::ui {

class Windows {
public:
    Windows();
    ~Windows();
    Windows(const Windows&) = delete;
    Windows& operator=(const Windows&) = delete;

    TForm1& form1() { return *form1_; }
    QWidget& form2() { return *form2_; }
    QWidget& form3() { return *form3_; }
    TForm4& form4() { return *form4_; }

private:
    std::unique_ptr<TForm1> form1_;
    std::unique_ptr<QWidget> form2_;
    std::unique_ptr<QWidget> form3_;
    std::unique_ptr<TForm4> form4_;
};

}  // namespace tessaro::ui
