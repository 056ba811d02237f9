#include "ui/window_messages.hpp"

#include <QRegularExpression>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/conversion_errors.hpp"
#include "engine/engine_errors.hpp"
#include "loader/image_loader.hpp"
#include "loader/loader_reasons.hpp"
#include "platform/exception.hpp"
#include "preview/preview_errors.hpp"

namespace tessaro::ui {

namespace {

// A message pattern of the system and its Russian wording: each "%s" or "%d" of the one stands for
// the same value, in the same order, in the other.
struct Wording {
    std::string_view english;
    std::string_view russian;
    // Per "%s": 'n' for a name, shown as it is, 'r' for a reason or a part worded by the system,
    // translated in turn. Left empty: a "%s" in quotes is a name, any other one a reason.
    std::string_view values = {};
};

namespace em = engine::message;

// Whole messages. A pattern that another one's text would also match comes first.
const Wording messageWordings[] = {
    {em::SourceNotRegular, R"(Не удаётся открыть исходный файл "%s": это %s, а не обычный файл)"},
    {em::SourceCannotOpen, R"(Не удаётся открыть исходный файл "%s": %s)"},
    {em::SourceReadFailed, R"(Не удаётся прочитать исходный файл "%s" на байте %d: %s)"},
    {em::SourceCannotRead, R"(Не удаётся прочитать исходный файл "%s": %s)"},
    {em::SourceNotBmp, R"(Исходный файл "%s" не является файлом BMP)"},
    {em::SourceNoColourTable,
     R"(В исходном файле "%s" 8 бит на пиксель, но нет таблицы цветов: данные пикселей начинаются сразу за заголовками)"},
    {em::SourceTooShort, R"(Исходный файл "%s" не является растром: в нём %d байт, меньше 54 байт его заголовков)"},
    {em::SourceOldHeader,
     R"(Информационный заголовок исходного файла "%s" занимает %d байт: поддерживаются только заголовки от 40 байт)"},
    {em::SourceBitCount,
     R"(В исходном файле "%s" %d бит на пиксель: поддерживаются только 24-битные и 8-битные (с палитрой) исходники)"},
    {em::SourceCompressed, R"(Исходный файл "%s" сжат (сжатие %d): поддерживаются только несжатые исходники)"},
    {em::SourceNoWidth, R"(Ширина исходного файла "%s" — %d пикселей: изображение должно быть шириной хотя бы в 1 пиксель)"},
    {em::SourceNoHeight, R"(Высота исходного файла "%s" — 0 строк: изображение должно быть высотой хотя бы в 1 строку)"},
    {em::SourceTopDown,
     R"(Исходный файл "%s" хранит строки сверху вниз (отрицательная высота %d): поддерживаются только исходники со строками снизу вверх)"},
    {em::SourceDataInHeader, R"(Данные пикселей исходного файла "%s" начинаются со смещения %d, внутри его %d байт заголовков)"},
    {em::SourceImpossibleSize,
     R"(Исходный файл "%s" обрезан: по заголовку в нём %d x %d пикселей, больше, чем вмещает любой файл, а в файле %d байт)"},
    {em::SourceTruncated, R"(Исходный файл "%s" обрезан: его пиксели кончаются на байте %d, а в файле %d байт)"},
    {em::SourceEndsEarly,
     R"(Исходный файл "%s" кончается раньше байта %d своих пикселей: его укоротили или переписали во время чтения)"},
    {em::NoSourceRead, "Исходный файл не прочитан: откройте исходный файл, прежде чем начинать конвертирование"},
    {em::CellSizeTooSmall, "Размер ячейки %d недопустим: ячейка должна быть шириной хотя бы в 1 пиксель"},

    {em::OutputFolderCannotOpen, R"(Не удаётся открыть выходную папку "%s": %s)"},
    {em::OutputFolderBusy, R"(В выходную папку "%s" уже пишет другое конвертирование: дождитесь его конца или выберите другую папку)"},
    {em::SourceInOutputFolder,
     R"(Исходный файл "%s" лежит в выходной папке под именем %s, которое это конвертирование заменило бы или удалило: перенесите его или выберите другую выходную папку)",
     "nn"},
    {em::LevelFileCannotCreate, R"(Не удаётся создать файл уровня "%s": %s)"},
    {em::LevelFileCannotWrite, R"(Не удаётся записать файл уровня "%s": %s)"},
    {em::LevelFileCannotFinish, R"(Не удаётся поставить на место файл уровня "%s": %s)"},
    {em::LevelFileCannotSync, R"(Не удаётся сбросить на диск файл уровня "%s": %s)"},
    {em::LevelTooLargeJpeg,
     R"(Файл уровня "%s" превысил бы 2147483647 байт на ячейке %d из %d: смещения в файле уровня 32-битные; выберите качество пониже или исходник поменьше)"},
    {em::LevelTooLargePng,
     R"(Файл уровня "%s" превысил бы 2147483647 байт на ячейке %d из %d: смещения в файле уровня 32-битные; выберите метод jpeg или исходник поменьше)"},
    {em::LevelTableTooLarge,
     R"(Файл уровня "%s" не вмещает таблицу своих %d ячеек: смещения в файле уровня 32-битные; выберите размер ячейки побольше)"},
    {em::LevelCellsNeverFit,
     R"(Файл уровня "%s" не вмещает свои %d ячеек: каждая занимает не меньше %d байт, и вместе они превысили бы 2147483647 байт, где кончаются смещения файла уровня; выберите размер ячейки побольше)"},
    {em::LastLevelTooLarge,
     R"(Исходный файл "%s" не конвертируется: его последний уровень, уровень %d, был бы одной ячейкой %d x %d пикселей, а %s)"},
    {em::LevelCellsTooLarge, R"(Исходный файл "%s" не конвертируется: ячейки уровня %d были бы %d x %d пикселей, а %s)"},

    // The image loader's: its reason (the decoder's own words stay as they are).
    {loader::message::ImageCannotOpen, R"(Исходный файл "%s" не читается как изображение: %s)"},
    {loader::message::ImageReadFailed, R"(Исходный файл "%s" не читается на строке %d: %s)"},
    {loader::message::ImageNoSuchPage, R"(В исходном файле "%s" страниц: %d; страницы %d нет)"},

    {preview::message::NoTemporaryFolder, R"(Не удаётся создать временную папку для просмотра в "%s")"},
    {preview::message::CannotWriteTemporary, R"(Не удаётся записать временный файл просмотра "%s")"},
    {tessaro::message::CannotOpenFile, R"(Не удаётся открыть файл "%s")"},
};

// The parts that the messages above take as values: what a file is, what passes a limit and what
// would work, the reasons of the system's own.
const Wording fragmentWordings[] = {
    {"missing", "его нет"},
    {"a regular file", "обычный файл"},
    {"a folder", "папка"},
    {"a FIFO", "именованный канал"},
    {"a socket", "сокет"},
    {"a character device", "символьное устройство"},
    {"a block device", "блочное устройство"},
    {"not a regular file", "не обычный файл"},
    {"it ended before its headers", "он кончается раньше своих заголовков"},
    {"the disk is full", "на диске нет места"},
    {em::LevelFileSideLimit, "файл уровня вмещает не больше %d пикселей по стороне"},
    {em::JpegSideLimit, "у ячейки JPEG не больше %d пикселей по стороне"},
    {em::ChoosePng, "выберите метод png"},
    {em::ChoosePngOrLevels, "выберите метод png или не меньше %d уровней"},
    {em::ChooseLevelsOrPngWithLevels, "выберите не меньше %d уровней или метод png не меньше чем с %d уровнями"},
    {em::ChooseLevels, "выберите не меньше %d уровней"},
    {em::ChoosePngWithLevels, "выберите метод png не меньше чем с %d уровнями"},
    {em::ChooseSmallerCells, "выберите размер ячейки поменьше"},
    {em::SourceTooWideAndTall, "этот исходник слишком широк и слишком высок для файла уровня"},
    {em::SourceTooWide, "этот исходник слишком широк для файла уровня"},
    {em::SourceTooTall, "этот исходник слишком высок для файла уровня"},
    {loader::reason::HoldsText, "в нём текст, а не изображение (читаются: %s)", "n"},
    {loader::reason::NoKindRead, "это не изображение ни одного из читаемых видов (читаются: %s)", "n"},
    {loader::reason::KindNotRead, "это файл %s, а такие не читаются (читаются: %s)", "nn"},
    {loader::reason::UnnamedKindNotRead, "такие файлы не читаются (читаются: %s)", "n"},
    {loader::reason::Empty, "он пуст"},
    {loader::reason::PastPixelLimit, "%s декодируется целиком, а его %d x %d пикселей больше предела в %d пикселей для такого изображения"},
    {loader::reason::WholeGif, "GIF"},
    {loader::reason::WholeWebp, "WebP"},
    {loader::reason::WholeHeif, "HEIF"},
    {loader::reason::WholeAvif, "AVIF"},
    {loader::reason::WholeJpegXl, "JPEG XL"},
    {loader::reason::WholeJpeg2000, "JPEG 2000 из одного тайла"},
    {loader::reason::WholeProgressiveJpeg, "прогрессивный JPEG"},
    {loader::reason::WholeInterlacedPng, "чересстрочный PNG"},
    {loader::reason::WholeTurned, "изображение, повёрнутое по его тегу ориентации"},
};

// The system's reasons that a file or folder cannot be used, by their error codes: the engine words
// them as the C library does.
struct Reason {
    int error;
    const char* russian;
};
const Reason reasons[] = {
    {ENOENT, "нет такого файла или папки"},
    {EACCES, "доступ запрещён"},
    {EPERM, "действие не разрешено"},
    {ENOTDIR, "часть пути не является папкой"},
    {EISDIR, "это папка"},
    {ELOOP, "слишком много символических ссылок"},
    {ENAMETOOLONG, "слишком длинное имя"},
    {ENOSPC, "на устройстве нет места"},
    {EDQUOT, "превышена дисковая квота"},
    {EROFS, "файловая система только для чтения"},
    {EIO, "ошибка ввода-вывода"},
    {EFBIG, "файл слишком велик"},
    {EMFILE, "слишком много открытых файлов"},
    {ENFILE, "слишком много открытых файлов в системе"},
    {ENOMEM, "не хватает памяти"},
    {EBUSY, "устройство или ресурс заняты"},
    {EEXIST, "файл уже существует"},
    {ETXTBSY, "файл занят"},
    {EINVAL, "недопустимый аргумент"},
    {EAGAIN, "ресурс временно недоступен"},
    {ENXIO, "нет такого устройства или адреса"},
    {ENODEV, "нет такого устройства"},
    {ESTALE, "устаревший дескриптор файла"},
    {ENOTSUP, "действие не поддерживается"},
    {EOVERFLOW, "значение слишком велико"},
    {EINTR, "вызов прерван"},
    {ENOTCONN, "нет соединения"},
    {EHOSTDOWN, "узел недоступен"},
};

struct Pattern {
    QRegularExpression english;
    QString russian;
    std::vector<bool> translateValue;  // per value: a part worded by the system (not a name in quotes)
};

QString utf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The pattern as an expression that matches a whole text: each "%s" takes any text, each "%d" a
// whole number.
Pattern compile(const Wording& w)
{
    Pattern p;
    QString expression;
    const QString english = utf8(w.english);
    std::size_t strings = 0;  // the "%s" met so far
    qsizetype from = 0;
    for (qsizetype at = english.indexOf('%'); at >= 0 && at + 1 < english.size(); at = english.indexOf('%', from)) {
        const QChar kind = english[at + 1];
        if (kind != 's' && kind != 'd') {
            expression += QRegularExpression::escape(english.mid(from, at + 2 - from));
            from = at + 2;
            continue;
        }
        expression += QRegularExpression::escape(english.mid(from, at - from));
        expression += kind == 's' ? QStringLiteral("(.*)") : QStringLiteral("(-?[0-9]+)");
        if (kind == 's') {
            const bool quoted = at > 0 && english[at - 1] == '"' && at + 2 < english.size() && english[at + 2] == '"';
            const bool name = strings < w.values.size() ? w.values[strings] == 'n' : quoted;
            ++strings;
            p.translateValue.push_back(!name);
        } else {
            p.translateValue.push_back(false);
        }
        from = at + 2;
    }
    expression += QRegularExpression::escape(english.mid(from));
    p.english = QRegularExpression(QRegularExpression::anchoredPattern(expression),
                                   QRegularExpression::DotMatchesEverythingOption);
    p.russian = utf8(w.russian);
    return p;
}

template <std::size_t N>
std::vector<Pattern> compileAll(const Wording (&wordings)[N])
{
    std::vector<Pattern> patterns;
    for (const Wording& w : wordings) patterns.push_back(compile(w));
    return patterns;
}

const std::vector<Pattern>& messagePatterns()
{
    static const std::vector<Pattern> patterns = compileAll(messageWordings);
    return patterns;
}

const std::vector<Pattern>& fragmentPatterns()
{
    static const std::vector<Pattern> patterns = compileAll(fragmentWordings);
    return patterns;
}

bool translate(const QString& text, QString& out);

// The Russian pattern with its values put in, in order; `known` turns false when a reason among
// them is not in the table (and so stays as it came).
QString fill(const Pattern& p, const QRegularExpressionMatch& m, bool& known)
{
    QString out;
    int value = 0;
    for (qsizetype i = 0; i < p.russian.size(); ++i) {
        if (p.russian[i] == '%' && i + 1 < p.russian.size() && (p.russian[i + 1] == 's' || p.russian[i + 1] == 'd')) {
            ++value;
            QString v = m.captured(value);
            QString translated;
            if (p.translateValue[static_cast<std::size_t>(value - 1)]) {
                if (translate(v, translated))
                    v = translated;
                else
                    known = false;
            }
            out += v;
            ++i;
        } else {
            out += p.russian[i];
        }
    }
    return out;
}

// The first pattern that matches the text and whose reasons are all known, else the first that
// matches: a name that holds the words of another message does not make it that message.
bool translateBy(const std::vector<Pattern>& patterns, const QString& text, QString& out)
{
    bool found = false;
    for (const Pattern& p : patterns) {
        const QRegularExpressionMatch m = p.english.match(text);
        if (!m.hasMatch()) continue;
        bool known = true;
        const QString filled = fill(p, m, known);
        if (known) {
            out = filled;
            return true;
        }
        if (!found) out = filled;
        found = true;
    }
    return found;
}

// A value of a message: a reason of the system, a part of the table, or parts joined by "; " that
// are each one of those; false (and nothing changed) for anything else, a name among them.
bool translate(const QString& text, QString& out)
{
    for (const Reason& r : reasons)
        if (text == QString::fromLocal8Bit(std::strerror(r.error))) {
            out = QString::fromUtf8(r.russian);
            return true;
        }
    if (translateBy(fragmentPatterns(), text, out) || translateBy(messagePatterns(), text, out)) return true;
    const QStringList parts = text.split(QStringLiteral("; "));
    if (parts.size() < 2) return false;
    QStringList translated;
    for (const QString& part : parts) {
        QString t;
        if (!translate(part, t)) return false;
        translated.push_back(t);
    }
    out = translated.join(QStringLiteral("; "));
    return true;
}

}  // namespace

QString windowText(std::string_view message)
{
    const QString text = utf8(message);
    QString out;
    return translateBy(messagePatterns(), text, out) ? out : text;
}

QStringList windowWordings()
{
    QStringList wordings;
    for (const Wording& w : messageWordings) wordings.push_back(utf8(w.russian));
    return wordings;
}

}  // namespace tessaro::ui
