#pragma once
// The main window's controls as the engine and the preview see them: settings read from the fields
// as typed, results shown in the labels, and the message pump.
#include <QString>

#include "engine/control_panel.hpp"

class QLabel;

namespace tessaro::ui {

class TForm1;

// Sets a label's text and sizes the label to it, as the window's value labels do.
void showInLabel(QLabel* label, const QString& text);

class WindowPanel final : public engine::ControlPanel {
public:
    explicit WindowPanel(TForm1& form) : form_(form) {}

    std::string selectedMethodItem() const override;
    std::string cellSizeText() const override;
    std::string levelsText() const override;
    std::string qualityText() const override;
    bool grayscale() const override;
    std::string outputFolderText() const override;

    void setLevelsText(const std::string& text) override;
    void showSourceSize(int width, int height, int bitsPerPixel) override;
    void showDataSize(std::int64_t bytes) override;
    void showSourceFormat(const std::string& format, const std::string& treatment) override;
    void showLevel(int level) override;
    void showCellsDone(int cellsDone) override;
    void showCompleted(bool shown) override;
    void showEstimate(std::int64_t bytes) override;
    void switchPreviewOff() override;
    void pumpMessages() override;

private:
    TForm1& form_;
};

}  // namespace tessaro::ui
