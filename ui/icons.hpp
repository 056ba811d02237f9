#pragma once
// The pictures of the main window's three picture buttons, drawn in code at 20 x 20 pixels; the open
// and output-folder pictures carry a grey variant for the disabled state.
#include <QIcon>
#include <QPixmap>

namespace tessaro::ui {

QPixmap OpenFolderPicture();  // an open yellow folder
QPixmap FloppyPicture();      // a blue floppy disk
QPixmap StartPicture();       // a green triangle pointing right

// The icon of a picture, with its greyed form for the disabled state.
QIcon IconWithGreyedForm(const QPixmap& picture);

}  // namespace tessaro::ui
