// The reading library's messages in the viewer's Russian: the file or folder before the reason kept,
// the values in their places, a reason inside a reason translated too, the system's reasons as well,
// and a message of no known pattern given back as it is.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

#include "platform/message_format.hpp"
#include "reader/reader_messages.hpp"
#include "viewer/reader_translation.hpp"

namespace tessaro::viewer {
namespace {

namespace m = reader::message;

TEST(ReaderTranslation, PutsEachMessageIntoRussian)
{
    struct Row {
        std::string english;
        const char* russian;
    };
    const Row rows[] = {
        {"5.tsr: " + platform::formatMessage(m::OtherCellSize, {"100", "110"}), "5.tsr: размер ячейки 100, у блока 1 — 110"},
        {"/data/p/1.tsr: " + platform::formatMessage(m::CellDoesNotDecode, {"17", "5", "1", "JPEG error #21"}),
         "/data/p/1.tsr: ячейка 17 (столбец 5, строка 1) не декодируется: JPEG error #21"},
        {"2.tsr: " + platform::formatMessage(m::LevelMissing, {"3.tsr"}), "2.tsr: отсутствует, хотя есть 3.tsr"},
        {"1.tsr: " + platform::formatMessage(m::CellTooLong, {"0", "0", "0", "2147483621", "100", "100", "265536"}),
         "1.tsr: ячейка 0 (столбец 0, строка 0) длиной 2147483621 байт: больше, чем занимает ячейка 100 x 100 пикселей (265536)"},
        {"/p: " + platform::formatMessage(m::FolderUnreadable, {std::strerror(ENOENT)}), "/p: не читается (нет такого файла или папки)"},
        {"/p/1.tsr: " + platform::formatMessage(m::CannotOpen, {std::string(m::IsAFolder)}), "/p/1.tsr: не открывается (это папка, а не файл)"},
        {"1.tsr: " + platform::formatMessage(m::EmptyCells, {"17", "80"}), "1.tsr: пусто 17 из 80 ячеек (преобразование было остановлено)"},
        {"/p: " + std::string(m::NoLevelOne) + " (1.tsr: " + std::string(m::BadSignature) + ")",
         "/p: нет пригодного блока 1 (1.tsr: подпись не «TSR31»)"},
        {"/p/2.tsr: " + platform::formatMessage(m::CannotOpen, {std::strerror(EPERM)}), "/p/2.tsr: не открывается (действие не разрешено)"},
        {"something else entirely", "something else entirely"},
    };
    for (const Row& r : rows) EXPECT_EQ(translateReaderMessage(r.english).toStdString(), r.russian) << r.english;
}

// zlib's own reasons for damaged data, as zlib gives them for streams made to fail each way.
TEST(ReaderTranslation, PutsZlibsReasonsIntoRussian)
{
    const std::vector<std::vector<std::uint8_t>> streams = {
        {0x78, 0x9d, 0x00},                    // header check
        {0x79, 0x9c, 0x00},                    // compression method
        {0x78, 0x9c, 0x07},                    // block type 3
        {0x78, 0x9c, 0x00, 0x05, 0x00, 0x05, 0x00},  // stored lengths that disagree
        {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x02},  // an empty stream, then a wrong checksum
        {0x78, 0x9c, 0x05, 0xff, 0xff, 0xff, 0xff},  // dynamic block with too many codes
    };
    for (const auto& stream : streams) {
        z_stream z{};
        ASSERT_EQ(inflateInit(&z), Z_OK);
        std::vector<std::uint8_t> in = stream, out(64);
        z.next_in = in.data();
        z.avail_in = uInt(in.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        const int r = inflate(&z, Z_FINISH);
        EXPECT_EQ(r, Z_DATA_ERROR);
        ASSERT_NE(z.msg, nullptr);
        EXPECT_FALSE(zlibReason(z.msg).isNull()) << z.msg;
        inflateEnd(&z);
    }
    EXPECT_TRUE(zlibReason("a reason zlib never gives").isNull());
}

}  // namespace
}  // namespace tessaro::viewer
