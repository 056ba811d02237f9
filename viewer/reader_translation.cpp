#include "viewer/reader_translation.hpp"

#include <QRegularExpression>
#include <string_view>
#include <vector>

#include "reader/reader_messages.hpp"

namespace tessaro::viewer {
namespace {

namespace m = reader::message;

struct Translation {
    std::string_view english;  // "{}" for each value
    const char* russian;       // %1, %2, … for the values in the same order
};

// Every reason of the reading side. A reason that holds another (the cause in parentheses) gets the
// inner one translated too.
const std::vector<Translation>& table()
{
    static const std::vector<Translation> t = {
        {m::CannotOpen, "не открывается (%1)"},
        {m::IsAFolder, "это папка, а не файл"},
        {m::NotARegularFile, "это не обычный файл"},
        {m::HeaderUnreadable, "заголовок не читается (%1)"},
        {m::ShorterThanHeader, "%1 байт: короче 22-байтового заголовка"},
        {m::BadSignature, "подпись не «TSR31»"},
        {m::BadPixelKind, "вид пикселей %1: не 0 (24 бита) и не 2 (8 бит с палитрой)"},
        {m::BadMethod, "метод %1: не 0 (jpeg) и не 1 (png)"},
        {m::BadWidth, "ширина %1 меньше 1"},
        {m::BadHeight, "высота %1 меньше 1"},
        {m::BadCellSize, "размер ячейки %1 меньше 1"},
        {m::BadDecimation, "прореживание %1: не степень двойки и не 0"},
        {m::BadDataStart, "начало данных %1, а не 22 + 4 x %2 ячеек = %3"},
        {m::TooManyCells, "начало данных %1, а не 22 + 4 x %2 ячеек: больше, чем вмещает файл уровня"},
        {m::TableCutShort, "%1 байт: короче своей таблицы из %2 записей (начало данных %3)"},
        {m::TableUnreadable, "таблица не читается (%1)"},
        {m::EntryBeforeDataStart, "запись 0 равна %1, это раньше начала данных %2"},
        {m::EntryDecreasing, "запись %1 равна %2, меньше записи %3 (%4)"},
        {m::EntryPastEnd, "запись %1 равна %2, это за концом файла (%3 байт): файл обрезан"},
        {m::LastEntryNotFileSize, "последняя запись %1, а размер файла %2"},
        {m::CellOutsideGrid, "ячейка (столбец %1, строка %2) вне сетки %3 x %4"},
        {m::CellEmpty, "ячейка %1 (столбец %2, строка %3) пуста (остановленное преобразование её не записало)"},
        {m::CellUnreadable, "ячейка %1 (столбец %2, строка %3) не читается (%4)"},
        {m::CellTooLarge, "ячейка %1 (столбец %2, строка %3) размером %4 x %5: больше допустимых %6 пикселей"},
        {m::CellDoesNotDecode, "ячейка %1 (столбец %2, строка %3) не декодируется: %4"},
        {m::CellWrongSize, "ячейка %1 (столбец %2, строка %3) размером %4 x %5, а сетка даёт ей %6 x %7"},
        {m::FolderUnreadable, "не читается (%1)"},
        {m::NoLevelFile, "нет ни одного файла уровня (1.tsr, 2.tsr, ...)"},
        {m::NeitherFolderNorLevelFile, "не папка и не файл уровня (1.tsr, 2.tsr, ...)"},
        {m::LevelMissing, "отсутствует, хотя есть %1"},
        {m::LevelMissingAtEnd, "отсутствует: в %1 %2 ячеек, а последний блок — одна ячейка со всем изображением"},
        {m::OtherPixelKind, "вид пикселей %1, у блока 1 — %2"},
        {m::OtherMethod, "метод %1, у блока 1 — %2"},
        {m::OtherCellSize, "размер ячейки %1, у блока 1 — %2"},
        {m::LastCellSize, "размер ячейки %1, а единственная ячейка последнего блока — %2 (большая из сторон %3 x %4)"},
        {m::OtherLevelSize, "%1 x %2, а блок 1 (%3 x %4) даёт %5 x %6 на уровне %7"},
        {m::OtherDecimation, "прореживание %1, у блока %2 — %3"},
        {m::AfterLastLevel, "идёт после %1, последнего блока (одна ячейка со всем изображением)"},
        {m::EmptyCells, "пусто %1 из %2 ячеек (преобразование было остановлено)"},
        {m::NoLevelOne, "нет пригодного блока 1"},
    };
    return t;
}

struct Compiled {
    QRegularExpression pattern;
    QString russian;
};

// Each pattern as an expression for the end of a message: the values are any text, the file or
// folder before the reason any text ending in ": ".
const std::vector<Compiled>& compiled()
{
    static const std::vector<Compiled> c = [] {
        std::vector<Compiled> out;
        for (const Translation& t : table()) {
            const QStringList parts = QString::fromUtf8(t.english.data(), qsizetype(t.english.size())).split(QStringLiteral("{}"));
            QString expression = QStringLiteral("^(.*?: )?");
            for (qsizetype i = 0; i < parts.size(); ++i) {
                if (i > 0) expression += QStringLiteral("(.*)");
                expression += QRegularExpression::escape(parts[i]);
            }
            expression += QStringLiteral("$");
            out.push_back({QRegularExpression(expression, QRegularExpression::DotMatchesEverythingOption), QString::fromUtf8(t.russian)});
        }
        return out;
    }();
    return c;
}

QString translate(const QString& text, int depth)
{
    for (const Compiled& c : compiled()) {
        const QRegularExpressionMatch match = c.pattern.match(text);
        if (!match.hasMatch()) continue;
        QString out = c.russian;
        for (int i = 2; i <= match.lastCapturedIndex(); ++i) {
            QString value = match.captured(i);
            // A value that is itself a reason ("(the table cannot be read (…))").
            if (depth < 2) value = translate(value, depth + 1);
            out = out.arg(value);
        }
        return match.captured(1) + out;
    }
    return text;
}

}  // namespace

QString translateReaderMessage(const std::string& message) { return translate(QString::fromStdString(message), 0); }

}  // namespace tessaro::viewer
