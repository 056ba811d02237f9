#pragma once
// The viewer's captions and messages, in the voice of the main window.
#include <QString>

namespace tessaro::viewer::texts {

inline const QString applicationName = QStringLiteral("tessaro-view");
inline const QString organisation = QStringLiteral("Tessaro");
inline const QString windowTitle = QStringLiteral("Tessaro: просмотр");
inline const QString windowTitleWithFolder = QStringLiteral("Tessaro: просмотр %1");  // the folder

// Menus and commands.
inline const QString fileMenu = QStringLiteral("Файл");
inline const QString openFolder = QStringLiteral("Открыть папку…");
inline const QString openLevelFile = QStringLiteral("Открыть файл уровня…");
inline const QString recentFolders = QStringLiteral("Последние папки");
inline const QString clearRecent = QStringLiteral("Очистить список");
inline const QString quit = QStringLiteral("Выход");
inline const QString viewMenu = QStringLiteral("Вид");
inline const QString fitView = QStringLiteral("Вписать в окно");
inline const QString oneToOne = QStringLiteral("Масштаб 1:1");
inline const QString zoomIn = QStringLiteral("Увеличить");
inline const QString zoomOut = QStringLiteral("Уменьшить");
inline const QString levelMenu = QStringLiteral("Масштабный блок");
inline const QString levelItem = QStringLiteral("блок %1 (1:%2)");  // level, its factor
inline const QString cellGrid = QStringLiteral("Сетка ячеек");
inline const QString factsPanel = QStringLiteral("Сведения");
inline const QString levelFileFilter = QStringLiteral("TSR (*.tsr);;All (*)");

// The status bar.
inline const QString pointerAt = QStringLiteral("x: %1  y: %2");
inline const QString pointerNone = QStringLiteral("x: –  y: –");
inline const QString zoomPercent = QStringLiteral("масштаб: %1%");
inline const QString levelShown = QStringLiteral("текущий блок: %1");
inline const QString cellsLoaded = QStringLiteral("загружено ячеек: %1 из %2");
inline const QString cacheTooSmall = QStringLiteral("кэш мал для этого вида");
inline const QString damagedCellAt = QStringLiteral("ячейка %1, %2 повреждена: %3");  // column, row, reason
inline const QString emptyCellAt = QStringLiteral("ячейка %1, %2 пуста: преобразование было остановлено");

// The view.
inline const QString openHint = QStringLiteral("Откройте папку с пирамидой (Файл → Открыть папку) или перетащите её в окно");
inline const QString nothingToShow = QStringLiteral("В этой папке нет масштабного блока, который можно показать");
inline const QString emptyCellWord = QStringLiteral("пусто");
inline const QString damagedCellWord = QStringLiteral("повреждена");

// Messages.
inline const QString cannotOpen = QStringLiteral("Не удалось открыть пирамиду.\n%1");  // the reader's reason
inline const QString problemsHeading = QStringLiteral("Не всё удалось прочитать:");

// The facts panel.
inline const QString factFolder = QStringLiteral("Папка");
inline const QString factWidth = QStringLiteral("Ширина");
inline const QString factHeight = QStringLiteral("Высота");
inline const QString factBits = QStringLiteral("Палитра (бит)");
inline const QString factCellSize = QStringLiteral("Размер ячейки");
inline const QString factMethod = QStringLiteral("Метод сжатия");
inline const QString factLevels = QStringLiteral("Кол. масштабных блоков");
inline const QString factTotalSize = QStringLiteral("Размер файлов(байт)");
inline const QString factState = QStringLiteral("Состояние");
inline const QString columnLevel = QStringLiteral("блок");
inline const QString columnSize = QStringLiteral("размер");
inline const QString columnCells = QStringLiteral("ячеек");
inline const QString columnFileSize = QStringLiteral("файл(байт)");
inline const QString columnState = QStringLiteral("состояние");
inline const QString levelComplete = QStringLiteral("полный");
inline const QString levelEmptyCells = QStringLiteral("пусто %1 из %2");
inline const QString pyramidComplete = QStringLiteral("полная");
inline const QString pyramidIncomplete = QStringLiteral("неполная");

}  // namespace tessaro::viewer::texts
