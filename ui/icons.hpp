#pragma once
// The program's pictures, drawn in code at whatever size and pixel density they are shown, so they
// stay sharp on a screen scaled 2x: the window icon, and the main window's three picture buttons
// (20 x 20 points), of which the open and output-folder pictures have a grey form for the disabled state.
#include <QIcon>

namespace tessaro::ui {

inline constexpr int buttonPictureSide = 20;

QIcon programIcon();     // a stepped pyramid of cells: four, two and one
QIcon openFolderIcon();  // an open yellow folder, grey when disabled
QIcon floppyIcon();      // a blue floppy disk, grey when disabled
QIcon startIcon();       // a green triangle pointing right; disabled as the style greys it

}  // namespace tessaro::ui
