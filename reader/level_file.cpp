#include "reader/level_file.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>

#include "codecs/cell_rows.hpp"
#include "codecs/jpeg/jpeg_tile_codec.hpp"
#include "codecs/png/png_object.hpp"
#include "platform/raster.hpp"
#include "platform/stream.hpp"
#include "platform/message_format.hpp"
#include "reader/reader_messages.hpp"

namespace tessaro::reader {

namespace layout = platform::layout;

namespace {

std::string num(std::int64_t v) { return std::to_string(v); }

[[noreturn]] void refuse(const std::string& path, std::string_view pattern, std::initializer_list<platform::MessageArgument> values)
{
    throw ELevelFileInvalid(path, platform::formatMessage(pattern, values));
}

std::string reasonOf(int error) { return error != 0 ? std::string(std::strerror(error)) : std::string("no reason given"); }

bool powerOfTwoOrZero(std::uint8_t v) { return v == 0 || std::has_single_bit(v); }

// Width and height of a PNG stream from its header, which must come first; nullopt when the bytes do
// not start that way (the decoder then says what is wrong).
std::optional<std::pair<std::int64_t, std::int64_t>> pngSize(std::span<const std::uint8_t> b)
{
    if (b.size() < 24 || !std::equal(png::pngSignature.begin(), png::pngSignature.end(), b.begin()) ||
        std::memcmp(b.data() + 12, "IHDR", 4) != 0)
        return std::nullopt;
    auto be = [&](std::size_t at) {
        return std::int64_t{b[at]} << 24 | std::int64_t{b[at + 1]} << 16 | std::int64_t{b[at + 2]} << 8 | b[at + 3];
    };
    return std::pair{be(16), be(20)};
}

// Red, green, blue rows, top first, from a decoded raster of any form.
void toRgb(const platform::Raster& raster, CellImage& out)
{
    const int w = raster.width();
    const int h = raster.height();
    out.width = w;
    out.height = h;
    out.rgb.resize(std::size_t{3} * static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    std::uint8_t* o = out.rgb.data();
    switch (raster.pixelFormat()) {
    case platform::PixelFormat::Bits24:
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* p = raster.scanline(y);
            for (int x = 0; x < w; ++x, p += 3, o += 3) {
                o[0] = p[2];
                o[1] = p[1];
                o[2] = p[0];
            }
        }
        return;
    case platform::PixelFormat::Bits8: {
        std::uint8_t table[256][3] = {};  // indices past the colour table show black
        const auto palette = raster.palette();
        for (std::size_t i = 0; i < palette.size() && i < 256; ++i) {
            table[i][0] = platform::redOf(palette[i]);
            table[i][1] = platform::greenOf(palette[i]);
            table[i][2] = platform::blueOf(palette[i]);
        }
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* p = raster.scanline(y);
            for (int x = 0; x < w; ++x, o += 3) std::memcpy(o, table[p[x]], 3);
        }
        return;
    }
    default:
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x, o += 3) {
                const platform::Colour c = raster.pixel(x, y);
                o[0] = platform::redOf(c);
                o[1] = platform::greenOf(c);
                o[2] = platform::blueOf(c);
            }
        return;
    }
}

// One row of three-byte pixels with the first and third byte swapped; the rows never overlap, which
// lets the compiler work on many pixels at once.
void swapRedAndBlue(const std::uint8_t* __restrict from, std::uint8_t* __restrict to, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; i += 3) {
        to[i] = from[i + 2];
        to[i + 1] = from[i + 1];
        to[i + 2] = from[i];
    }
}

// Red, green, blue rows from the decoded image's own storage (bottom-up rows of blue, green, red, or of
// indices into its colour table); false for depths below 8 bits.
bool pngToRgb(const png::TChunkIHDR& header, std::uint8_t* out)
{
    const int w = static_cast<int>(header.HeaderData.Width);
    const int h = header.HeaderData.Height;
    if (header.storedBitsPerPixel() == 24) {
        const std::size_t row = std::size_t{3} * static_cast<std::size_t>(w);
        for (int y = 0; y < h; ++y, out += row) swapRedAndBlue(header.GetScanline(y), out, row);
        return true;
    }
    if (header.storedBitsPerPixel() != 8) return false;
    std::uint8_t table[256][3];
    for (std::size_t i = 0; i < 256; ++i) {
        const png::ColourEntry& c = header.RasterInfo.Colors[i];
        table[i][0] = c.red;
        table[i][1] = c.green;
        table[i][2] = c.blue;
    }
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* p = header.GetScanline(y);
        for (int x = 0; x < w; ++x, out += 3) std::memcpy(out, table[p[x]], 3);
    }
    return true;
}

// The pieces checkCell reads a cell's bytes in.
constexpr std::size_t checkPieceSize = 256 * 1024;

}  // namespace

std::int64_t maxCellBytes(std::uint8_t method, std::int64_t width, std::int64_t height)
{
    // Room for the headers, tables, palette and chunks around the pixels' own bytes.
    constexpr std::int64_t overhead = 64 * 1024;
    if (method == layout::methodJpeg) {
        // Blocks of 8 x 8 for each of three components, padded to whole MCUs of 16: at most 208 bytes
        // a block (every coefficient at its longest code and size), twice that when every byte is
        // stuffed; 20 bytes a pixel covers it.
        const auto padded = [](std::int64_t v) { return (v + 15) / 16 * 16; };
        return overhead + 20 * padded(width) * padded(height);
    }
    // Four bytes a pixel and the filter byte of each row, twice over for the stored blocks and chunks
    // of a stream that did not compress.
    return overhead + 2 * height * (1 + 4 * width);
}

std::optional<layout::HeaderBytes> readHeaderBytes(const std::string& path)
{
    const std::shared_ptr<const ByteSource> source = FileSource::open(path);
    layout::HeaderBytes bytes{};
    if (!source || source->readAt(0, bytes).bytes != bytes.size()) return std::nullopt;
    return bytes;
}

LevelFile LevelFile::open(const std::string& path) { return open(path, TableReading::Strict); }

LevelFile LevelFile::open(const std::string& path, TableReading reading)
{
    errno = 0;
    std::shared_ptr<const ByteSource> source = FileSource::open(path);
    if (!source) {
        const int error = errno;
        if (error == EISDIR) refuse(path, message::CannotOpen, {std::string(message::IsAFolder)});
        if (error == ENOTSUP) refuse(path, message::CannotOpen, {std::string(message::NotARegularFile)});
        refuse(path, message::CannotOpen, {reasonOf(error)});
    }
    return open(std::move(source), path, reading);
}

LevelFile LevelFile::open(std::shared_ptr<const ByteSource> source, const std::string& path)
{
    return open(std::move(source), path, TableReading::Strict);
}

LevelFile LevelFile::open(std::shared_ptr<const ByteSource> source, const std::string& path, TableReading reading)
{
    const bool strict = reading == TableReading::Strict;
    LevelFile f;
    // A rule broken past the header: refused, or, kept as far as it reads, the first one remembered.
    auto broken = [&](std::string_view pattern, std::initializer_list<platform::MessageArgument> values) {
        if (strict) refuse(path, pattern, values);
        if (f.refusal_.empty()) f.refusal_ = platform::formatMessage(pattern, values);
    };
    f.path_ = path;
    f.source_ = std::move(source);
    f.fileSize_ = f.source_->size();

    layout::HeaderBytes bytes{};
    const platform::ReadOutcome got = f.source_->readAt(0, bytes);
    if (got.bytes < bytes.size()) {
        if (static_cast<std::int64_t>(got.bytes) < std::min<std::int64_t>(f.fileSize_, layout::headerSize))
            refuse(path, message::HeaderUnreadable, {reasonOf(got.error)});
        refuse(path, message::ShorterThanHeader, {num(f.fileSize_)});
    }
    const auto header = layout::decodeHeader(bytes.data());
    if (!header) refuse(path, message::BadSignature, {});
    const layout::Header& h = *header;
    f.header_ = h;
    // In the order of the fields.
    if (h.width < 1) refuse(path, message::BadWidth, {num(h.width)});
    if (h.height < 1) refuse(path, message::BadHeight, {num(h.height)});
    if (h.pixelKind != layout::pixelKind24 && h.pixelKind != layout::pixelKind8)
        refuse(path, message::BadPixelKind, {num(h.pixelKind)});
    f.cellSize_ = static_cast<int>(layout::cellSizeOf(h));
    if (f.cellSize_ < 1) refuse(path, message::BadCellSize, {num(h.cellSize)});
    if (h.method != layout::methodJpeg && h.method != layout::methodPng) refuse(path, message::BadMethod, {num(h.method)});
    if (!powerOfTwoOrZero(h.decimation)) broken(message::BadDecimation, {num(h.decimation)});

    const std::int64_t columns = layout::cellsAlong(h.width, f.cellSize_);
    const std::int64_t rows = layout::cellsAlong(h.height, f.cellSize_);
    const std::int64_t count = columns * rows;  // below 2^62: both factors are below 2^31
    if (count > (layout::maxFileSize - layout::headerSize) / 4) refuse(path, message::TooManyCells, {num(h.dataStart), num(count)});
    const std::int64_t dataStart = layout::dataStartFor(count);
    if (h.dataStart != dataStart) refuse(path, message::BadDataStart, {num(h.dataStart), num(count), num(dataStart)});
    // Checked before the table is allocated: a table larger than the file is refused, never read (or
    // read only as far as the file holds it).
    std::int64_t held = count;
    if (f.fileSize_ < dataStart) {
        broken(message::TableCutShort, {num(f.fileSize_), num(count), num(dataStart)});
        held = std::max<std::int64_t>(f.fileSize_ - layout::headerSize, 0) / 4;
    }
    f.columns_ = static_cast<int>(columns);
    f.rows_ = static_cast<int>(rows);
    f.cutFrom_ = held;

    // The table is read and checked a piece at a time, and kept only as far as it holds: a header
    // that claims a table of gigabytes over a file of that size (sparse, or of any other bytes) costs
    // one piece before the first entry that breaks a rule refuses it.
    constexpr std::int64_t entriesPerPiece = std::int64_t{1} << 18;  // 1 MiB of table
    f.ends_.reserve(static_cast<std::size_t>(std::min(held, entriesPerPiece)));
    std::vector<std::uint8_t> piece;
    std::int64_t previous = dataStart;
    // The first entry that breaks a rule cuts the table there.
    auto cut = [&](std::int64_t i, std::string_view pattern, std::initializer_list<platform::MessageArgument> values) {
        broken(pattern, values);
        f.cutFrom_ = i;
    };
    for (std::int64_t done = 0; done < f.cutFrom_;) {
        const std::int64_t n = std::min(entriesPerPiece, f.cutFrom_ - done);
        piece.resize(static_cast<std::size_t>(4 * n));
        if (const platform::ReadOutcome read = f.source_->readAt(layout::headerSize + 4 * done, piece); read.bytes != piece.size()) {
            if (done == 0) refuse(path, message::TableUnreadable, {reasonOf(read.error)});
            cut(done, message::TableUnreadable, {reasonOf(read.error)});
            break;
        }
        for (std::int64_t j = 0; j < n; ++j) {
            const std::int64_t i = done + j;
            const std::int64_t e = static_cast<std::int32_t>(layout::getLe(piece.data() + 4 * j, 4));
            if (e < previous) {
                if (i == 0)
                    cut(i, message::EntryBeforeDataStart, {num(e), num(dataStart)});
                else
                    cut(i, message::EntryDecreasing, {num(i), num(e), num(i - 1), num(previous)});
                break;
            }
            if (e > f.fileSize_) {
                cut(i, message::EntryPastEnd, {num(i), num(e), num(f.fileSize_)});
                break;
            }
            if (e == previous) ++f.emptyCells_;
            previous = e;
            f.ends_.push_back(static_cast<std::int32_t>(e));
        }
        done += n;
    }
    if (f.cutFrom_ == count && previous != f.fileSize_) broken(message::LastEntryNotFileSize, {num(previous), num(f.fileSize_)});
    return f;
}

int LevelFile::cellWidth(int column) const { return static_cast<int>(layout::cellEdgeAt(column, width(), cellSize_)); }

int LevelFile::cellHeight(int row) const { return static_cast<int>(layout::cellEdgeAt(row, height(), cellSize_)); }

std::int64_t LevelFile::cellBegin(std::int64_t index) const
{
    index = std::min(index, cutFrom_);
    return index == 0 ? std::int64_t{header_.dataStart} : std::int64_t{ends_[static_cast<std::size_t>(index - 1)]};
}

std::int64_t LevelFile::cellEnd(std::int64_t index) const
{
    return index < cutFrom_ ? std::int64_t{ends_[static_cast<std::size_t>(index)]} : cellBegin(cutFrom_);
}

void LevelFile::checkInGrid(int column, int row) const
{
    if (column < 0 || row < 0 || column >= columns_ || row >= rows_)
        throw ECellInvalid(path_, platform::formatMessage(message::CellOutsideGrid, {num(column), num(row), num(columns_), num(rows_)}));
}

std::vector<std::uint8_t> LevelFile::cellBytes(int column, int row) const
{
    std::vector<std::uint8_t> bytes;
    cellBytes(column, row, bytes);
    return bytes;
}

void LevelFile::cellBytes(int column, int row, std::vector<std::uint8_t>& bytes) const
{
    checkInGrid(column, row);
    const std::int64_t index = cellIndex(column, row);
    if (cellCut(index)) throw ECellInvalid(path_, platform::formatMessage(message::CellPastCut, {index, column, row}));
    const std::int64_t begin = cellBegin(index);
    const std::int64_t length = cellEnd(index) - begin;
    // Refused before a byte is allocated: a table's last entry may claim gigabytes of a sparse file.
    const std::int64_t w = cellWidth(column), h = cellHeight(row);
    if (const std::int64_t most = maxCellBytes(header_.method, w, h); length > most)
        throw ECellInvalid(path_, platform::formatMessage(message::CellTooLong, {index, column, row, length, w, h, most}));
    bytes.resize(static_cast<std::size_t>(length));
    if (const platform::ReadOutcome read = source_->readAt(begin, bytes); read.bytes != bytes.size())
        throw ECellInvalid(path_, platform::formatMessage(message::CellUnreadable, {num(index), num(column), num(row), reasonOf(read.error)}));
}

CellImage LevelFile::decodeCell(int column, int row) const
{
    CellImage image;
    decodeCell(column, row, image);
    return image;
}

CellImage LevelFile::decodeCell(int column, int row, std::span<const std::uint8_t> bytes) const
{
    CellImage image;
    decodeCell(column, row, bytes, image);
    return image;
}

void LevelFile::decodeCell(int column, int row, CellImage& image) const
{
    // The cell's bytes in a buffer of this thread, which keeps its capacity from one cell to the next
    // (so a thread holds on to the bytes of the largest cell it read).
    thread_local std::vector<std::uint8_t> bytes;
    cellBytes(column, row, bytes);
    decodeCell(column, row, bytes, image);
}

void LevelFile::decodeCell(int column, int row, std::span<const std::uint8_t> bytes, CellImage& image) const
{
    checkInGrid(column, row);
    const std::int64_t index = cellIndex(column, row);
    const std::int64_t w = cellWidth(column);
    const std::int64_t h = cellHeight(row);
    // Every cell message begins with the cell's index, column and row.
    auto fail = [&](std::string_view pattern, const auto&... rest) {
        return ECellInvalid(path_, platform::formatMessage(pattern, {index, column, row, rest...}));
    };
    if (bytes.empty()) throw fail(message::CellEmpty);
    if (w * h > maxCellPixels) throw fail(message::CellTooLarge, num(w), num(h), num(maxCellPixels));
    // The rows of the cell, allocated only once its stream has shown the size the grid gives.
    auto destination = [&](std::int64_t dw, std::int64_t dh) {
        if (dw != w || dh != h) throw fail(message::CellWrongSize, num(dw), num(dh), num(w), num(h));
        image.width = static_cast<int>(w);
        image.height = static_cast<int>(h);
        image.rgb.resize(static_cast<std::size_t>(3 * w * h));
        return image.rgb.data();
    };
    try {
        if (header_.method == layout::methodJpeg) {
            // One decompress object per thread, kept for every cell it decodes.
            thread_local jpeg::JpegRgbDecoder decoder;
            decoder.decode(bytes, [&](int dw, int dh) { return destination(dw, dh); });
            return;
        }
        // The size in the stream's header is checked before the decoder allocates for it.
        if (const auto size = pngSize(bytes)) destination(size->first, size->second);
        thread_local platform::MemoryStream stream;
        stream.clear();
        stream.write(bytes.data(), bytes.size());
        stream.setPosition(0);
        png::TPNGObject png;
        png.LoadFromStream(stream);
        if (!png.HeaderPresent()) throw fail(message::CellDoesNotDecode, "no image header");
        const png::TChunkIHDR& header = png.GetHeader();
        std::uint8_t* out = destination(png.GetWidth(), png.GetHeight());
        if (!pngToRgb(header, out)) {
            // Depths below 8 bits: no cell the converter writes, decoded the slow way.
            platform::Raster raster;
            png.AssignTo(raster);
            toRgb(raster, image);
        }
    } catch (const ECellInvalid&) {
        throw;
    } catch (const jpeg::EJPEG& e) {
        // libjpeg's own words for a damaged stream, as a PNG cell is named by its decoder's.
        throw fail(message::CellDoesNotDecode, e.libraryText().empty() ? std::string(e.what()) : e.libraryText());
    } catch (const Exception& e) {
        throw fail(message::CellDoesNotDecode, e.what());
    } catch (const std::bad_alloc&) {
        throw fail(message::CellDoesNotDecode, "out of memory");
    }
}

void LevelFile::checkCell(int column, int row) const
{
    checkInGrid(column, row);
    const std::int64_t index = cellIndex(column, row);
    const int w = cellWidth(column);
    const int h = cellHeight(row);
    auto fail = [&](std::string_view pattern, const auto&... rest) {
        return ECellInvalid(path_, platform::formatMessage(pattern, {index, column, row, rest...}));
    };
    if (cellCut(index)) throw fail(message::CellPastCut);
    std::int64_t at = cellBegin(index);
    const std::int64_t end = cellEnd(index);
    if (at == end) throw fail(message::CellEmpty);
    const codecs::ByteReader read = [&](std::span<std::uint8_t> out) -> std::size_t {
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>({static_cast<std::int64_t>(out.size()), end - at,
                                                                                static_cast<std::int64_t>(checkPieceSize)}));
        if (const platform::ReadOutcome got = source_->readAt(at, out.first(n)); got.bytes != n)
            throw fail(message::CellUnreadable, reasonOf(got.error));
        at += static_cast<std::int64_t>(n);
        return n;
    };
    try {
        codecs::decodeCellRows(header_.method, read, w, h, 0, [](int, const std::uint32_t*) { return true; });
    } catch (const codecs::ECellRows& e) {
        if (e.reason() == codecs::ECellRows::Reason::WrongSize) throw fail(message::CellWrongSize, num(e.value(0)), num(e.value(1)), num(w), num(h));
        throw fail(message::CellDoesNotDecode, e.what());
    } catch (const std::bad_alloc&) {
        throw fail(message::CellDoesNotDecode, "out of memory");
    }
}

}  // namespace tessaro::reader
