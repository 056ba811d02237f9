#include "ui/window_panel.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include "ui/form1.hpp"

namespace tessaro::ui {

void showInLabel(QLabel* label, const QString& text)
{
    label->setText(text);
    label->adjustSize();
}

std::string WindowPanel::selectedMethodItem() const
{
    const int index = form_.ComboBox1->currentIndex();
    return index < 0 ? std::string() : form_.ComboBox1->itemText(index).toStdString();
}

std::string WindowPanel::cellSizeText() const { return form_.Edit1->text().toStdString(); }
std::string WindowPanel::levelsText() const { return form_.Edit5->text().toStdString(); }
std::string WindowPanel::qualityText() const { return form_.Edit4->text().toStdString(); }
bool WindowPanel::grayscale() const { return form_.CheckBox1->isChecked(); }
std::string WindowPanel::outputFolderText() const { return form_.Edit3->text().toStdString(); }

void WindowPanel::setLevelsText(const std::string& text) { form_.Edit5->setText(QString::fromStdString(text)); }

void WindowPanel::showSourceSize(int width, int height, int bitsPerPixel)
{
    showInLabel(form_.Label14, QString::number(width));
    showInLabel(form_.Label15, QString::number(height));
    // An image the loader reads becomes 8-bit RGB whatever its file holds (alpha, 16 bits, grey): the
    // label shows what the levels hold, the tip what the file holds.
    const std::optional<loader::ImageFacts>& decoded = form_.state().Source.Decoded;
    showInLabel(form_.Label17, QString::number(decoded ? 24 : bitsPerPixel));
    form_.Label17->setToolTip(decoded ? QStringLiteral("в файле %1 бит на пиксель: каналов %2, по %3 бит")
                                            .arg(bitsPerPixel)
                                            .arg(decoded->bands)
                                            .arg(decoded->bitsPerSample)
                                      : QString());
}

void WindowPanel::showSourceFormat(const std::string& format, const std::string& treatment)
{
    // The group heading names the format ("Параметры BMP", "Параметры TIFF"); what the reading does
    // to an image of another format is its tooltip.
    showInLabel(form_.Label11, QStringLiteral("Параметры ") + QString::fromStdString(format));
    form_.Label11->setToolTip(QString::fromStdString(treatment));
}

void WindowPanel::showDataSize(std::int64_t bytes)
{
    // Our own bitmap layout shows the size its header gives; an image the loader reads the size of its
    // file, with the size of its pixels as the levels take them in the tip.
    const engine::ConversionState& state = form_.state();
    if (!state.Source.Decoded) {
        showInLabel(form_.Label23, QString::number(bytes));
        form_.Label23->setToolTip(QString());
        return;
    }
    const QFileInfo file(QFile::decodeName(QByteArray::fromStdString(state.SourcePath)));
    showInLabel(form_.Label23, QString::number(file.size()));
    form_.Label23->setToolTip(QStringLiteral("пиксели по 24 бита: %1 байт").arg(bytes));
}
void WindowPanel::showLevel(int level) { showInLabel(form_.Label9, QString::number(level)); }
void WindowPanel::showCellsDone(int cellsDone) { showInLabel(form_.Label6, QString::number(cellsDone)); }
void WindowPanel::showCompleted(bool shown) { form_.Label2->setVisible(shown); }
void WindowPanel::showEstimate(std::int64_t bytes) { showInLabel(form_.Label21, QString::number(bytes)); }

void WindowPanel::switchPreviewOff()
{
    // Unticking runs the switch's handler when the box was ticked; calling it again when it was not
    // still hides the preview window.
    form_.CheckBox2->setChecked(false);
    form_.CheckBox2Click();
}

void WindowPanel::pumpMessages() { QCoreApplication::processEvents(); }

}  // namespace tessaro::ui
