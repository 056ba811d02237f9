/*
 * Turns English failure texts into Russian by two routes. Reader messages go through translate(),
 * which tries a list of anchored regular expressions, built once from table() and systemReasons,
 * takes the first that matches, and runs itself again on the captured values so that a nested
 * cause is translated too. libjpeg codes and zlib messages are looked up directly, without
 * patterns. The routes also differ on a miss: translateReaderMessage() hands the text back
 * unchanged, while jpegReason() and zlibReason() return a null string, which the caller has to
 * test for.
 */
#include "viewer/reader_translation.hpp"

#include <QRegularExpression>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <jpeglib.h>
#include <jerror.h>
#include <cstring>
#include <string_view>
#include <vector>

#include "reader/reader_messages.hpp"

namespace tessaro::viewer {
namespace {

namespace m = reader::message;

// One message in both languages. The count of placeholders in english must equal the count of
// numbered markers in russian: a marker with no value would stay visible in the result, and a
// value with no marker would be dropped.
struct Translation {
    std::string english;       // "%s" or "%d" for each value
    const char* russian;       // %1, %2, … for the values in the same order
};

// Every reason of the reading side. A reason that holds another (the cause in parentheses) gets the
// inner one translated too.
const std::vector<Translation>& table()
{
    // The order here is the order in which the patterns are tried, and the first match wins, so a
    // new entry whose fixed text also fits another message must be placed with care.
    static const std::vector<Translation> t = {
        {std::string(m::CannotOpen), "не открывается (%1)"},
        {std::string(m::IsAFolder), "это папка, а не файл"},
        {std::string(m::NotARegularFile), "это не обычный файл"},
        {std::string(m::HeaderUnreadable), "заголовок не читается (%1)"},
        {std::string(m::ShorterThanHeader), "%1 байт: короче 22-байтового заголовка"},
        {std::string(m::BadSignature), "подпись не «TSR31»"},
        {std::string(m::BadPixelKind), "вид пикселей %1: не 0 (24 бита) и не 2 (8 бит с палитрой)"},
        {std::string(m::BadMethod), "метод %1: не 0 (jpeg) и не 1 (png)"},
        {std::string(m::BadWidth), "ширина %1 меньше 1"},
        {std::string(m::BadHeight), "высота %1 меньше 1"},
        {std::string(m::BadCellSize), "размер ячейки %1 меньше 1"},
        {std::string(m::BadDecimation), "прореживание %1: не степень двойки и не 0"},
        {std::string(m::BadDataStart), "начало данных %1, а не 22 + 4 x %2 ячеек = %3"},
        {std::string(m::TooManyCells), "начало данных %1, а не 22 + 4 x %2 ячеек: больше, чем вмещает файл уровня"},
        {std::string(m::TableCutShort), "%1 байт: короче своей таблицы из %2 записей (начало данных %3)"},
        {std::string(m::TableUnreadable), "таблица не читается (%1)"},
        {std::string(m::EntryBeforeDataStart), "запись 0 равна %1, это раньше начала данных %2"},
        {std::string(m::EntryDecreasing), "запись %1 равна %2, меньше записи %3 (%4)"},
        {std::string(m::EntryPastEnd), "запись %1 равна %2, это за концом файла (%3 байт): файл обрезан"},
        {std::string(m::LastEntryNotFileSize), "последняя запись %1, а размер файла %2"},
        {std::string(m::CellOutsideGrid), "ячейка (столбец %1, строка %2) вне сетки %3 x %4"},
        {std::string(m::CellEmpty), "ячейка %1 (столбец %2, строка %3) пуста (остановленное преобразование её не записало)"},
        {std::string(m::CellUnreadable), "ячейка %1 (столбец %2, строка %3) не читается (%4)"},
        {std::string(m::CellPastCut), "ячейка %1 (столбец %2, строка %3) лежит за концом обрезанного файла"},
        {std::string(m::CellTooLong), "ячейка %1 (столбец %2, строка %3) длиной %4 байт: больше, чем занимает ячейка %5 x %6 пикселей (%7)"},
        {std::string(m::CellTooLarge), "ячейка %1 (столбец %2, строка %3) размером %4 x %5: больше допустимых %6 пикселей"},
        {std::string(m::CellDoesNotDecode), "ячейка %1 (столбец %2, строка %3) не декодируется: %4"},
        {std::string(m::CellWrongSize), "ячейка %1 (столбец %2, строка %3) размером %4 x %5, а сетка даёт ей %6 x %7"},
        {std::string(m::FolderUnreadable), "не читается (%1)"},
        {std::string(m::NoLevelFile), "нет ни одного файла уровня (1.tsr, 2.tsr, ...)"},
        {std::string(m::NeitherFolderNorLevelFile), "не папка и не файл уровня (1.tsr, 2.tsr, ...)"},
        {std::string(m::LevelMissing), "отсутствует, хотя есть %1"},
        {std::string(m::LevelMissingAtEnd), "отсутствует: в %1 %2 ячеек, а последний блок — одна ячейка со всем изображением"},
        {std::string(m::OtherPixelKind), "вид пикселей %1, у блока 1 — %2"},
        {std::string(m::OtherMethod), "метод %1, у блока 1 — %2"},
        {std::string(m::OtherCellSize), "размер ячейки %1, у блока 1 — %2"},
        {std::string(m::LastCellSize), "размер ячейки %1, а единственная ячейка последнего блока — %2 (большая из сторон %3 x %4)"},
        {std::string(m::OtherLevelSize), "%1 x %2, а блок 1 (%3 x %4) даёт %5 x %6 на уровне %7"},
        {std::string(m::OtherDecimation), "прореживание %1, у блока %2 — %3"},
        {std::string(m::AfterLastLevel), "идёт после %1, последнего блока (одна ячейка со всем изображением)"},
        {std::string(m::EmptyCells), "пусто %1 из %2 ячеек (преобразование было остановлено)"},
        {std::string(m::NoLevelOne) + " (%s)", "нет пригодного блока 1 (%1)"},  // with the first problem, as a pyramid opens
        {std::string(m::NoLevelOne), "нет пригодного блока 1"},
    };
    return t;
}

// The system's reasons the reading library passes on, as the C library words them.
struct SystemReason {
    // An errno value; the English wording is not stored here but asked of the C library when the
    // patterns are built.
    int error;
    const char* russian;
};
// A code that is not listed keeps the system's own wording inside the translated message, because
// translate() returns unmatched text unchanged.
constexpr SystemReason systemReasons[] = {
    {ENOENT, "нет такого файла или папки"}, {EACCES, "нет доступа"},       {EISDIR, "это папка"},
    {ENOTDIR, "это не папка"},              {ELOOP, "слишком много ссылок"}, {EIO, "ошибка ввода-вывода"},
    {EMFILE, "открыто слишком много файлов"},   {ENFILE, "в системе открыто слишком много файлов"},
    {EPERM, "действие не разрешено"},         {ENAMETOOLONG, "слишком длинное имя"},
    {ENOMEM, "не хватает памяти"},            {EBUSY, "устройство или ресурс заняты"},
    {ENXIO, "нет такого устройства или адреса"}, {ENODEV, "нет такого устройства"},
    {ESTALE, "устаревший дескриптор файла"},  {EOVERFLOW, "значение слишком велико"},
    {EINTR, "вызов прерван"},                 {EFBIG, "файл слишком велик"},
    {EAGAIN, "ресурс временно недоступен"},   {ENOTCONN, "нет соединения"},
};

// Group 1 of each pattern is reserved for what stands before the reason, and groups from 2 on are
// the values; translate() relies on this numbering.
struct Compiled {
    QRegularExpression pattern;
    QString russian;
};

// Each pattern as an expression for the end of a message: the values are any text, the file or
// folder before the reason any text ending in ": ".
const std::vector<Compiled>& compiled()
{
    // Built by the first call and kept for the rest of the run, so the expressions are not put
    // together again for each message.
    static const std::vector<Compiled> c = [] {
        std::vector<Compiled> out;
        for (const Translation& t : table()) {
            // Only %s and %d count as placeholders; another printf form would be matched as
            // literal text. Two placeholders give three pieces and so two value groups. A template
            // that starts or ends with a placeholder gives an empty piece there, which split()
            // keeps, so that value still gets its group.
            const QStringList parts = QString::fromStdString(t.english).split(QRegularExpression(QStringLiteral("%[sd]")));
            // The prefix is lazy but may grow: for a path that itself contains ": " the match is
            // retried with a longer prefix until the fixed text of the reason fits. It is
            // optional, so a bare reason matches as well.
            QString expression = QStringLiteral("^(.*?: )?");
            for (qsizetype i = 0; i < parts.size(); ++i) {
                if (i > 0) expression += QStringLiteral("(.*)");
                // Escaped because the messages contain characters such as parentheses, which would
                // otherwise act as regular expression syntax.
                expression += QRegularExpression::escape(parts[i]);
            }
            expression += QStringLiteral("$");
            // The dot also matches line breaks, so a value or a path with a newline in it does not
            // defeat the pattern.
            out.push_back({QRegularExpression(expression, QRegularExpression::DotMatchesEverythingOption), QString::fromUtf8(t.russian)});
        }
        // The empty group keeps the numbering of the other patterns, with no prefix and no values.
        // These match only when the system's wording is the entire text, which is the case for a
        // cause captured from parentheses. strerror() may reuse its buffer, so its text is copied
        // into a QString at once; its wording is the one in force at this first call.
        for (const SystemReason& r : systemReasons)
            out.push_back({QRegularExpression(QStringLiteral("^()") + QRegularExpression::escape(QString::fromLocal8Bit(std::strerror(r.error))) + QStringLiteral("$")),
                           QString::fromUtf8(r.russian)});
        return out;
    }();
    return c;
}

// depth is 0 for the message, 1 for its values and 2 for the values of those. With ENOENT as the
// cause of CannotOpen, the outer pattern captures the system's words, the call at depth 1
// translates them, and the result reads "не открывается (нет такого файла или папки)".
QString translate(const QString& text, int depth)
{
    for (const Compiled& c : compiled()) {
        const QRegularExpressionMatch match = c.pattern.match(text);
        if (!match.hasMatch()) continue;
        QString out = c.russian;
        // Group 1 is the prefix and is skipped. A pattern without values never enters the loop,
        // since its last captured index is at most 1.
        for (int i = 2; i <= match.lastCapturedIndex(); ++i) {
            QString value = match.captured(i);
            // A value that is itself a reason ("(the table cannot be read (…))").
            if (depth < 2) value = translate(value, depth + 1);
            // arg() fills the lowest-numbered marker still present, so the values must be passed
            // in ascending order. For "размер ячейки %1, у блока 1 — %2" with 100 and 110, the
            // first pass fills in 100 and leaves %2 for 110.
            out = out.arg(value);
        }
        // Group 1 is null when the message had no prefix, and then the reason stands alone.
        return match.captured(1) + out;
    }
    // Plain values such as numbers and file names also end up here, which is why the loop above
    // can pass them through translate() without first telling them from reasons.
    return text;
}

}  // namespace

// The two values mean something different for each code, and codes whose text takes none ignore
// them. Numbers are shown in the base libjpeg's own message uses, hexadecimal for markers and
// decimal for counts.
QString jpegReason(int code, int value0, int value1)
{
    // Keeps the lowest byte and pads it to two digits: 5 gives 0x05 and 217 gives 0xd9.
    const auto hex = [](int v) { return QStringLiteral("0x%1").arg(unsigned(v) & 0xFFu, 2, 16, QLatin1Char('0')); };
    switch (code) {
    // A warning and an error share this text: libjpeg reports a stream that ends early under
    // either code, depending on where it notices.
    case JWRN_JPEG_EOF:
    case JERR_INPUT_EOF: return QStringLiteral("поток обрывается");
    case JWRN_HIT_MARKER: return QStringLiteral("сегмент данных обрывается");
    case JWRN_HUFF_BAD_CODE: return QStringLiteral("неверный код Хаффмана");
    case JWRN_EXTRANEOUS_DATA: return QStringLiteral("%1 лишних байт перед маркером %2").arg(value0).arg(hex(value1));
    // value0 is the marker found and value1 the number of the restart marker expected: 217 and 3
    // give "маркер 0xd9 вместо RST3".
    case JWRN_MUST_RESYNC: return QStringLiteral("маркер %1 вместо RST%2").arg(hex(value0)).arg(value1);
    case JWRN_NOT_SEQUENTIAL: return QStringLiteral("неверные параметры SOS для последовательного JPEG");
    case JWRN_BOGUS_PROGRESSION: return QStringLiteral("несогласованная прогрессия (компонент %1, коэффициент %2)").arg(value0).arg(value1);
    // The values are the first two bytes of the data, so a PNG stream passed as JPEG reads
    // "начинается с 0x89 0x50".
    case JERR_NO_SOI: return QStringLiteral("это не JPEG: начинается с %1 %2").arg(hex(value0), hex(value1));
    case JERR_SOI_DUPLICATE: return QStringLiteral("два маркера SOI");
    case JERR_SOF_DUPLICATE: return QStringLiteral("два маркера SOF");
    case JERR_SOF_NO_SOS: return QStringLiteral("нет маркера SOS");
    case JERR_SOS_NO_SOF: return QStringLiteral("SOS раньше SOF");
    case JERR_SOF_UNSUPPORTED: return QStringLiteral("неподдерживаемый вид JPEG: SOF %1").arg(hex(value0));
    case JERR_UNKNOWN_MARKER: return QStringLiteral("неизвестный маркер %1").arg(hex(value0));
    case JERR_BAD_LENGTH: return QStringLiteral("неверная длина маркера");
    case JERR_BAD_HUFF_TABLE: return QStringLiteral("неверная таблица Хаффмана");
    case JERR_NO_HUFF_TABLE: return QStringLiteral("таблица Хаффмана %1 не задана").arg(hex(value0));
    case JERR_NO_QUANT_TABLE: return QStringLiteral("таблица квантования %1 не задана").arg(hex(value0));
    case JERR_DHT_INDEX: return QStringLiteral("неверный номер таблицы Хаффмана %1").arg(value0);
    case JERR_DQT_INDEX: return QStringLiteral("неверный номер таблицы квантования %1").arg(value0);
    case JERR_BAD_PRECISION: return QStringLiteral("неподдерживаемая точность %1 бит").arg(value0);
    case JERR_BAD_COMPONENT_ID: return QStringLiteral("неверный номер компонента %1 в SOS").arg(value0);
    case JERR_BAD_SAMPLING: return QStringLiteral("неверные коэффициенты прореживания цвета");
    case JERR_BAD_MCU_SIZE: return QStringLiteral("слишком большие коэффициенты прореживания цвета");
    case JERR_EMPTY_IMAGE: return QStringLiteral("пустое изображение");
    case JERR_NO_IMAGE: return QStringLiteral("в потоке нет изображения");
    // value0 is the limit, not the size of the image.
    case JERR_IMAGE_TOO_BIG: return QStringLiteral("сторона больше %1 пикселей").arg(value0);
    default: return {};
    }
}

QString zlibReason(const char* message)
{
    // The English side has to equal zlib's wording to the letter, since whole strings are
    // compared, not parts of them.
    static const std::pair<std::string_view, const char*> reasons[] = {
        {"incorrect header check", "неверный заголовок"},
        {"unknown compression method", "неизвестный метод сжатия"},
        {"invalid window size", "неверный размер окна"},
        {"invalid block type", "неверный тип блока"},
        {"invalid stored block lengths", "неверные длины несжатого блока"},
        {"too many length or distance symbols", "слишком много символов длин или расстояний"},
        {"invalid code lengths set", "неверный набор длин кодов"},
        {"invalid bit length repeat", "неверный повтор длины"},
        {"invalid literal/lengths set", "неверный набор литералов и длин"},
        {"invalid distances set", "неверный набор расстояний"},
        {"invalid code -- missing end-of-block", "нет кода конца блока"},
        {"invalid literal/length code", "неверный код литерала или длины"},
        {"invalid distance code", "неверный код расстояния"},
        {"invalid distance too far back", "расстояние уходит дальше начала данных"},
        {"incorrect data check", "неверная контрольная сумма данных"},
        {"incorrect length check", "неверная проверка длины"},
    };
    // Must come before the loop: comparing a string_view with a null pointer is undefined. zlib
    // leaves its message null when it has no details to give.
    if (!message) return {};
    for (const auto& [english, russian] : reasons)
        if (english == message) return QString::fromUtf8(russian);
    return {};
}

// Decodes the message as UTF-8 and starts at depth 0, which leaves room for two levels of nested
// causes.
QString translateReaderMessage(const std::string& message) { return translate(QString::fromStdString(message), 0); }

}  // namespace tessaro::viewer
