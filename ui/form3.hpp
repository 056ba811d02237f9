#pragma once
// The help window: shows the user guide "help.rtf" from the program's folder in a read-only view;
// Esc hides it.
#include <QString>
#include <QTextEdit>
#include <QWidget>
#include <functional>

namespace tessaro::ui {

class TForm3 : public QWidget {
    Q_OBJECT
public:
    // programFolder gives the program's folder with its trailing "/", asked afresh at every load.
    explicit TForm3(std::function<QString()> programFolder, QWidget* parent = nullptr);

    QTextEdit* RichEdit1;

    // Both load ProgramFolder + "help.rtf" into RichEdit1 when that file exists; a file that exists
    // but cannot be read is reported in the error box and the view keeps what it showed.
    void FormShow();
    void FormResize();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void loadHelpFile();

    std::function<QString()> programFolder_;
};

}  // namespace tessaro::ui
