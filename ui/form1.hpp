#pragma once
// The main window: the source, its facts, the settings as text in the controls, the start and stop
// commands with their progress labels, the preview switch and the help. It owns the one
// ConversionState of the program.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "engine/conversion_state.hpp"
#include "preview/preview_build.hpp"
#include "ui/window_panel.hpp"

namespace tessaro::ui {

class TForm4;
class HelpStacking;

class TForm1 : public QWidget {
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    engine::ConversionState& state() { return state_; }
    WindowPanel& panel() { return panel_; }

    // The other three windows, made after this one; the chooser's folder is asked through folderOfChooser.
    void attachWindows(QWidget* form2, std::function<QString()> folderOfChooser, QWidget* form3, TForm4* form4);
    // Replaces the open dialog (tests): returns the chosen path, or an empty text when cancelled.
    void setOpenDialog(std::function<QString()> dialog) { openDialog_ = std::move(dialog); }

    bool converting() const { return converting_; }
    bool buildingPreview() const { return building_; }

    // Controls, named as in the window's resources.
    QPushButton* BitBtn1;
    QLineEdit* Edit2;
    QToolButton* SpeedButton2;
    QLineEdit* Edit3;
    QPushButton* Button2;
    QCheckBox* CheckBox2;
    QLabel* Label11;
    QLabel* Label12;
    QLabel* Label14;
    QLabel* Label13;
    QLabel* Label15;
    QLabel* Label16;
    QLabel* Label17;
    QLabel* Label22;
    QLabel* Label23;
    QLabel* Label18;
    QLabel* Label1;
    QLineEdit* Edit1;
    QLabel* Label3;
    QLineEdit* Edit5;
    QLabel* Label4;
    QComboBox* ComboBox1;
    QCheckBox* CheckBox1;
    QLabel* Label5;
    QLineEdit* Edit4;
    QLabel* Label20;
    QLabel* Label21;
    QLabel* Label19;
    QLabel* Label8;
    QLabel* Label9;
    QToolButton* SpeedButton3;
    QPushButton* Button1;
    QLabel* Label7;
    QLabel* Label10;
    QLabel* Label6;
    QLabel* Label2;
    // In the place of "готово" after a stopped run: what each level kept (the full list in its tip).
    QLabel* StopSummary;

    // Handlers. Each raises on error; the connections run them inside runHandler.
    void FormActivate();
    void FormKeyDown(int key, Qt::KeyboardModifiers shift);
    void BitBtn1Click();
    // The open command's steps after the dialog, for the chosen path.
    void openSource(const QString& path);
    void SpeedButton2Click();
    void SpeedButton3Click();
    // After a stopped run: what each level kept, in the place of "готово".
    void showStopSummary();
    void Button1Click();
    void Button2Click();
    void CheckBox2Click();
    void Edit1Change();
    void Edit1Exit();
    void Edit5Change();
    void Edit5Exit();
    void Edit4Change();
    void CheckBox1Click();
    void ComboBox1Change();

    // A click on the overview (the preview window forwards it): moves the detail point and rebuilds.
    void pickDetailPoint(int x, int y);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

signals:
    // The window was closed for good: the program ends.
    void closed();

public:

private:
    void createControls();
    void connectHandlers();
    // The open command's last steps: "готово" hidden, the level, cells and estimate labels at "0".
    void clearRunFigures();
    // After an error that left no source read, the window shows no fact of the file read before:
    // the fact labels, the levels field, the estimate and the counters go back to their start.
    void forgetRefusedSource();
    // The preview switched off and its pictures blank, to be built anew: after a failed build or source.
    void dropPreview();
    // Raises EUnknownMethod when the method list's text is neither "jpeg" nor "png".
    void requireKnownMethod() const;
    // Shows the help window, restored when minimised, above the other windows and active; one that was
    // hidden opens beside this window when it would cover it.
    void bringHelpToFront();
    void placeHelpBesideThisWindow();
    // The preview switched off and marked stale, as every settings change does.
    void switchPreviewOffAndMarkStale();
    // While a run or a build is under way, the commands that would change their fields are disabled.
    void updateBusyControls();
    void closeWhenIdle();

    engine::ConversionState state_;
    WindowPanel panel_;
    preview::PreviewSession session_;
    std::function<QString()> openDialog_;
    QWidget* form2_ = nullptr;
    std::function<QString()> folderOfChooser_;
    QWidget* form3_ = nullptr;
    TForm4* form4_ = nullptr;
    bool converting_ = false;
    bool building_ = false;
    bool rebuildWanted_ = false;  // a click on the overview during a build: build again around the new point
    bool closeWanted_ = false;    // the window was closed during a run or build: close when it has ended
    bool askingToClose_ = false;  // the question on closing during a run is open
    HelpStacking* helpStacking_ = nullptr;
    bool helpOnTop_ = false;  // the help window was shown or activated after the last input to this window

    friend class BusyScope;
    friend class HelpStacking;
};

}  // namespace tessaro::ui
