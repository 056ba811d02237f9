/*
 * Holds the window's wording as shared constants, from menu captions to the reasons for a damaged
 * cell. Texts with %1, %2 are templates for QString::arg, which fills the lowest-numbered marker
 * left, so values are passed in the order of the numbers, wherever these stand in the sentence. A
 * later arg call also searches text already filled in; a value that may hold a percent sign and
 * digits, such as a path or an address, is best given in one call with the others. Many reasons
 * are fragments that get placed inside another template, so they start in lower case and have no
 * full stop.
 */
#pragma once
// The viewer's captions and messages, in the voice of the main window.
#include <QString>

namespace tessaro::viewer::texts {

inline const QString applicationName = QStringLiteral("tessaro-view");
inline const QString organisation = QStringLiteral("Tessaro");
inline const QString windowTitle = QStringLiteral("Tessaro: просмотр");
// A separate template rather than a suffix to windowTitle: a change to the title's wording has to
// be made in both.
inline const QString windowTitleWithFolder = QStringLiteral("Tessaro: просмотр %1");  // the folder

// Menus and commands.
inline const QString fileMenu = QStringLiteral("Файл");
// openHint quotes this caption and the menu's name as a path, so renaming either means changing
// the hint too.
inline const QString openFolder = QStringLiteral("Открыть папку…");
inline const QString openLevelFile = QStringLiteral("Открыть файл уровня…");
inline const QString recentFolders = QStringLiteral("Последние папки");
inline const QString clearRecent = QStringLiteral("Очистить список");
inline const QString quit = QStringLiteral("Выход");
inline const QString viewMenu = QStringLiteral("Вид");
inline const QString fitView = QStringLiteral("Вписать в окно");
inline const QString oneToOne = QStringLiteral("Масштаб 1:1");
// The key list gives the + and - step as half a level. Levels differ by a factor of 2, so one step
// is about 1.41 and two steps double the scale.
inline const QString zoomIn = QStringLiteral("Увеличить");
inline const QString zoomOut = QStringLiteral("Уменьшить");
inline const QString zoomGlide = QStringLiteral("Плавный масштаб");
// The turn is 90° according to keysText, which words the commands separately from these captions;
// keep the two in agreement.
inline const QString rotateRight = QStringLiteral("Повернуть по часовой стрелке");
inline const QString rotateLeft = QStringLiteral("Повернуть против часовой стрелки");
inline const QString mirror = QStringLiteral("Отразить зеркально");
// «Масштабный блок», or just «блок», is the window's term for a level of the pyramid, and the
// messages below use it as well.
inline const QString levelMenu = QStringLiteral("Масштабный блок");
// The factor is 2^(level - 1), so level 3 reads "блок 3 (1:4)".
inline const QString levelItem = QStringLiteral("блок %1 (1:%2)");  // level, its factor
inline const QString cellGrid = QStringLiteral("Сетка ячеек");
inline const QString factsPanel = QStringLiteral("Сведения");
// Qt's file dialog syntax: ";;" separates the filters and the patterns stand in parentheses. A
// translation may change the words but must keep both.
inline const QString levelFileFilter = QStringLiteral("Файлы уровней (*.tsr);;Все файлы (*)");
inline const QString openUrl = QStringLiteral("Открыть адрес…");
inline const QString openUrlPrompt = QStringLiteral("Адрес пирамиды на веб-сервере (http:// или https://):");
inline const QString overview = QStringLiteral("Обзор");
inline const QString fullScreen = QStringLiteral("Во весь экран");
inline const QString copyPoint = QStringLiteral("Копировать координаты точки");
inline const QString helpMenu = QStringLiteral("Справка");
// Names the list in keysText, where each line is a key, a tab and its action; the tab is what
// separates the two columns.
inline const QString keysItem = QStringLiteral("Клавиши");
inline const QString aboutItem = QStringLiteral("О программе");
inline const QString aboutText = QStringLiteral("Tessaro: просмотр пирамиды масштабных блоков, с диска или с веб-сервера.");
inline const QString pointCopied = QStringLiteral("скопировано: %1");
inline const QString saveView = QStringLiteral("Сохранить вид как PNG…");
inline const QString copyView = QStringLiteral("Копировать вид как изображение");
inline const QString saveRegion = QStringLiteral("Сохранить видимую область в масштабе 1:1…");
// A suggested file name, extension included; the extension has to match the pattern in pngFilter.
inline const QString regionFileName = QStringLiteral("область.png");
inline const QString regionSaving = QStringLiteral("сохраняется область 1:1 в %1…");
inline const QString regionSaved = QStringLiteral("область 1:1 сохранена: %1 (%2 x %3)");  // the file, its size
// The template supplies the closing full stop, so a reason put in as %2, such as the two below,
// has none.
inline const QString cannotSaveRegion = QStringLiteral("Не удалось сохранить область в %1: %2.");  // the file, why
inline const QString regionNotWritten = QStringLiteral("файл не записывается");
inline const QString regionUnreadable = QStringLiteral("ячейки области не читаются");
inline const QString pngFilter = QStringLiteral("Изображения PNG (*.png)");
inline const QString viewFileName = QStringLiteral("вид.png");
inline const QString viewSaved = QStringLiteral("вид сохранён: %1");  // the file
inline const QString viewCopied = QStringLiteral("вид скопирован: %1 x %2");
// Unlike cannotSaveRegion this takes the file alone and has no place for a reason.
inline const QString cannotSaveView = QStringLiteral("Не удалось сохранить вид в %1.");  // the file
inline const QString zoomFieldTip = QStringLiteral("Масштаб в процентах: введите число и нажмите Enter");
// The keys, as the Справка menu lists them: the key, a tab, what it does.
inline const QString keysText = QStringLiteral(
    "Колесо мыши\tмасштаб вокруг указателя\n"
    "Двойной щелчок\tкрупнее вдвое в этой точке (с Shift — мельче)\n"
    "+ / -\tкрупнее / мельче на полблока\n"
    "1\tмасштаб 1:1\n"
    "0\tвписать в окно\n"
    "Стрелки\tсдвиг (с Shift — на окно)\n"
    "Перетаскивание\tсдвиг\n"
    "Home / End\tлевый верхний / правый нижний угол изображения\n"
    "G\tсетка ячеек\n"
    "R / Shift+R\tповернуть на 90° по часовой / против часовой стрелки\n"
    "M\tотразить зеркально\n"
    "I\tсведения о пирамиде\n"
    "O\tобзор всего изображения (щелчок или перетаскивание в нём — туда же вид)\n"
    "Ctrl+C\tкопировать координаты точки под указателем (или центра вида)\n"
    "Ctrl+S\tсохранить вид как PNG\n"
    "Ctrl+Alt+S\tсохранить видимую область в масштабе 1:1\n"
    "Ctrl+Shift+C\tкопировать вид как изображение\n"
    "F11\tво весь экран (Esc — обратно)\n"
    "Ctrl+O\tоткрыть папку\n"
    "Ctrl+L\tоткрыть адрес\n"
    "F1\tэтот список");

// The status bar.
inline const QString pointerAt = QStringLiteral("x: %1  y: %2");
// Follows the layout of pointerAt with dashes for the numbers, for when there is no point to
// report; change the two together.
inline const QString pointerNone = QStringLiteral("x: –  y: –");
// The last percent sign has no digit after it, so arg leaves it as text: 50 gives "масштаб: 50%".
inline const QString zoomPercent = QStringLiteral("масштаб: %1%");
inline const QString levelShown = QStringLiteral("текущий блок: %1");
// Loaded cells first, then the total: 12 and 40 give "загружено ячеек: 12 из 40".
inline const QString cellsLoaded = QStringLiteral("загружено ячеек: %1 из %2");
inline const QString cacheTooSmall = QStringLiteral("кэш мал для этого вида");
inline const QString damagedCellAt = QStringLiteral("ячейка %1, %2 повреждена (причина в списке над изображением)");  // column, row
// Differs from damagedCellAt in what the user may expect: a failed read is asked for again, while
// damaged bytes would stay the same. Takes the column, then the row.
inline const QString notLoadedCellAt = QStringLiteral("ячейка %1, %2 не загружена, будет запрошена снова (причина в списке над изображением)");
inline const QString cellsNotLoaded = QStringLiteral("не загружено %1, будут запрошены снова");
// An empty cell is neither damaged nor late: its table entry has zero bytes because the run that
// wrote the pyramid stopped before it.
inline const QString emptyCellAt = QStringLiteral("ячейка %1, %2 пуста: преобразование было остановлено");

// The view.
inline const QString openHint = QStringLiteral("Откройте папку с пирамидой (Файл → Открыть папку) или перетащите её в окно");
inline const QString nothingToShow = QStringLiteral("В этой папке нет масштабного блока, который можно показать");
// This word and the two after it name the same three states as the status bar's cell messages:
// empty, damaged and not loaded. Keep the terms matched.
inline const QString emptyCellWord = QStringLiteral("пусто");
inline const QString damagedCellWord = QStringLiteral("повреждена");
inline const QString notLoadedCellWord = QStringLiteral("не загружена");

// Messages.
inline const QString openingPyramid = QStringLiteral("открывается %1… (Esc — отменить)");  // the folder or address
inline const QString cancelOpening = QStringLiteral("Отменить");
inline const QString openingCancelled = QStringLiteral("открытие отменено");
// The line break puts the reason on a line of its own, so a long one does not run on from the
// heading.
inline const QString cannotOpen = QStringLiteral("Не удалось открыть пирамиду.\n%1");  // the reason
// The pieces join into one literal, so the space at the end of each piece is needed to keep the
// words apart. %1 is the file that was asked for.
inline const QString rangesIgnored = QStringLiteral(
    "Этот сервер не отвечает на запросы диапазонов: на просьбу о нескольких байтах %1 он начал присылать весь файл, и загрузка "
    "остановлена. Пирамида читается по одной ячейке, поэтому ей нужен сервер, отвечающий на диапазоны (206 Partial Content): "
    "запустите tessaro-serve на этой папке или положите папку на веб-сервер или в хранилище объектов, которое их поддерживает.");
inline const QString httpStatus = QStringLiteral("сервер ответил %1");
inline const QString badAddress = QStringLiteral("%1: это не адрес http:// или https://");
inline const QString noRemoteLevel = QStringLiteral("%1: там нет файла уровня 1.tsr");
// What a server did wrong while the viewer read from it: each follows the address.
inline const QString answerTooLong = QStringLiteral("сервер прислал больше %1 байт, о которых его просили; чтение остановлено");
// For a length the server announces, whereas answerTooLong is for bytes beyond the number asked
// for. The announced length comes first, the requested one second.
inline const QString lengthTooLarge = QStringLiteral("сервер объявил %1 байт, а просили %2; чтение остановлено");
inline const QString wrongRange = QStringLiteral("сервер прислал байты %1, а просили %2");
// Received bytes first, then the expected number: "ответ оборвался на 300 байтах из 1000".
inline const QString answerShort = QStringLiteral("ответ оборвался на %1 байтах из %2");
// %1 is in seconds, as the «с» after it says. The text promises another request, so it suits only
// failures that are retried.
inline const QString tooSlow = QStringLiteral("сервер слишком медленный: целого ответа нет за %1 с; ячейка будет запрошена снова");
inline const QString redirectRefused = QStringLiteral("сервер перенаправил на %1, за пределы сервера пирамиды; перенаправление отклонено");
// The finished text, with its detail in parentheses, becomes %1 of the three messages that follow.
inline const QString pyramidReplaced = QStringLiteral("пирамида на сервере заменена после открытия (%1)");
// The window opens a replaced pyramid again by itself: each follows that reason.
inline const QString pyramidReopening = QStringLiteral("%1: открывается заново…");
inline const QString pyramidReopened = QStringLiteral("%1: открыта заново на том же месте");
// The reason for the reopening comes first and the reason it failed second. Swapping them would
// still read as a sentence, but a wrong one.
inline const QString pyramidNotReopened = QStringLiteral("%1: открыть её заново не удалось (%2); новая попытка — при следующем движении вида");  // why not
inline const QString outOfMemory = QStringLiteral("не хватило памяти");
inline const QString isAFolder = QStringLiteral("это папка, а не файл");
// Used when a read falls short without a system error. It usually lands inside another reason, as
// in "не читается (файл кончается раньше)".
inline const QString fileEndsEarly = QStringLiteral("файл кончается раньше");

// Level files and cells, as the viewer reads them: each reason follows "NAME: ".
inline const QString shorterThanHeader = QStringLiteral("%1 байт: короче 22-байтового заголовка");
inline const QString headerUnreadable = QStringLiteral("заголовок не читается (%1)");
inline const QString badSignature = QStringLiteral("подпись не «TSR31»");
inline const QString badSize = QStringLiteral("размер %1 x %2: меньше 1");
// Names the two accepted values, so a further pixel kind would need this text changed along with
// the check. The same goes for the methods in badMethod.
inline const QString badPixelKind = QStringLiteral("вид пикселей %1: не 0 (24 бита) и не 2 (8 бит с палитрой)");
inline const QString badMethod = QStringLiteral("метод %1: не 0 (jpeg) и не 1 (png)");
inline const QString badCellSize = QStringLiteral("размер ячейки %1 меньше 1");
inline const QString badDataStart = QStringLiteral("начало данных %1 не соответствует %2 ячейкам");
inline const QString tableUnreadable = QStringLiteral("таблица не читается (%1)");
// One text for two header fields: whyNotBelonging returns it when either the pixel kind or the
// method differs from level 1.
inline const QString otherKind = QStringLiteral("другой вид пикселей или метод, чем у блока 1");
// The level's own size comes first, then the size that level 1 halves down to: "251 x 175, а блок
// 1 даёт 250 x 175".
inline const QString otherLevelSize = QStringLiteral("%1 x %2, а блок 1 даёт %3 x %4");
inline const QString otherCellSize = QStringLiteral("размер ячейки %1, у блока 1 — %2");
// %2 is the reason level 1 was refused, or just "1.tsr" when none was recorded.
inline const QString noLevelOne = QStringLiteral("%1: нет пригодного блока 1 (%2)");  // folder, reason
// %2 counts the cut cells and %3 all cells of the level: 3 and 40 give "3 из 40 ячеек".
inline const QString levelCut = QStringLiteral("%1: файл обрезан, %2 из %3 ячеек за его концом показаны как повреждённые");
// Ends in a space because the reason is appended directly: "3.tsr: ячейка 5 (столбец 5, строка 0)
// лежит за концом обрезанного файла". The cell reasons below are worded to continue this sentence.
inline const QString cellNamed = QStringLiteral("%1: ячейка %2 (столбец %3, строка %4) ");  // file, index, column, row
inline const QString cellOutsideGrid = QStringLiteral("вне сетки");
inline const QString cellPastCut = QStringLiteral("лежит за концом обрезанного файла");
inline const QString cellUnreadable = QStringLiteral("не читается (%1)");
inline const QString cellNotLoaded = QStringLiteral("не загружена: %1");  // what the server did
inline const QString cellDoesNotDecode = QStringLiteral("не декодируется: %1");
inline const QString cellWrongSize = QStringLiteral("размером %1 x %2, а сетка даёт ей %3 x %4");
// Takes the length in the table, the cell's width and height in pixels, and then the most bytes
// such a cell may take.
inline const QString cellTooLong = QStringLiteral("длиной %1 байт: больше, чем занимает ячейка %2 x %3 пикселей (%4)");
inline const QString cellTooLarge = QStringLiteral("размером %1 x %2: слишком велика, чтобы её декодировать");
// Carries the message of libjpeg itself, and pngDataDamaged that of zlib. The variants ending in
// Because take a reason without naming a library.
inline const QString jpegDamaged = QStringLiteral("поток JPEG повреждён (libjpeg: %1)");
inline const QString pngDataDamaged = QStringLiteral("сжатые данные PNG повреждены (zlib: %1)");
inline const QString jpegDamagedBecause = QStringLiteral("поток JPEG повреждён: %1");
inline const QString pngDataDamagedBecause = QStringLiteral("сжатые данные PNG повреждены: %1");
inline const QString pngNoSignature = QStringLiteral("нет подписи PNG");
inline const QString pngCutShort = QStringLiteral("поток PNG обрывается");
// Here «блок» is a PNG chunk, not a level of the pyramid as elsewhere in these texts.
inline const QString pngBadCrc = QStringLiteral("неверная контрольная сумма блока %1");
inline const QString pngNoHeader = QStringLiteral("нет заголовка IHDR");
inline const QString pngUnsupported = QStringLiteral("глубина %1, тип цвета %2, чересстрочность %3: такие ячейки программа не пишет");
// PNG puts a filter type before each row and defines 0 to 4; %1 is the type found and %2 the row.
inline const QString pngBadFilter = QStringLiteral("фильтр %1 в строке %2");
inline const QString pngRowsMissing = QStringLiteral("только %1 из %2 строк");
inline const QString levelDamaged = QStringLiteral("повреждено %1 из %2");
inline const QString problemsHeading = QStringLiteral("Не всё удалось прочитать:");
// %1 is the number of problems left out, not the total; the text sends the reader to the full list
// above the image.
inline const QString moreProblems = QStringLiteral("…и ещё %1 (все — в списке над изображением)");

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
// Masculine, to agree with «блок»; the pyramid's states below are feminine, to agree with
// «пирамида», so the two sets cannot share one constant.
inline const QString levelComplete = QStringLiteral("полный");
// Empty cells first, then the level's total, the same order as in levelDamaged.
inline const QString levelEmptyCells = QStringLiteral("пусто %1 из %2");
inline const QString pyramidComplete = QStringLiteral("полная");
inline const QString pyramidIncomplete = QStringLiteral("неполная");
inline const QString pyramidDamaged = QStringLiteral("повреждена");

}  // namespace tessaro::viewer::texts
