/*
 * Turns one cell's compressed bytes into pixel rows or a QImage, and its decoding failures into
 * ECellProblem with a text for the viewer. decodeCellImage bounds and allocates the image, then
 * has decodeCellRows fill it row by row through a sink. decodeCellRows leaves the decoding to
 * codecs::decodeCellRows and words its errors by way of reasonOf. The caller's cell text opens
 * each message, so it must already end in whatever separates it from the reason.
 */
#include "viewer/cell_decoder.hpp"

#include <cstring>
#include <new>
#include <type_traits>

#include "viewer/reader_translation.hpp"
#include "viewer/view_pyramid.hpp"
#include "viewer/viewer_texts.hpp"

namespace tessaro::viewer {

static_assert(std::is_same_v<QRgb, std::uint32_t>, "the decoded rows are handed on as Format_RGB32's pixels");

namespace {

// The most pixels one decoded cell may have (1 GiB of RGB32): a hostile header asks for no more.
constexpr std::int64_t maxDecodedPixels = std::int64_t{1} << 28;

// Why the cell does not decode, in the viewer's words.
QString reasonOf(const codecs::ECellRows& e, int width, int height)
{
    using R = codecs::ECellRows::Reason;
    const auto n = [&e](std::size_t i) { return static_cast<qlonglong>(e.value(i)); };
    QString why;
    // WrongSize returns its text as it is; the other reasons set why and are wrapped in
    // cellDoesNotDecode at the end.
    switch (e.reason()) {
    case R::WrongSize: return texts::cellWrongSize.arg(n(0)).arg(n(1)).arg(width).arg(height);
    case R::JpegLibrary: {
        // libjpeg's own words only for a reason the viewer has no Russian for.
        const QString because = jpegReason(static_cast<int>(e.value(0)), static_cast<int>(e.value(1)), static_cast<int>(e.value(2)));
        why = because.isNull() ? texts::jpegDamaged.arg(QString::fromLocal8Bit(e.text().c_str())) : texts::jpegDamagedBecause.arg(because);
        break;
    }
    case R::PngNoSignature: why = texts::pngNoSignature; break;
    case R::PngCutShort: why = texts::pngCutShort; break;
    case R::PngBadCrc: why = texts::pngBadCrc.arg(QString::fromLatin1(e.text().data(), static_cast<qsizetype>(e.text().size()))); break;
    case R::PngNoHeader: why = texts::pngNoHeader; break;
    case R::PngUnsupported: why = texts::pngUnsupported.arg(n(0)).arg(n(1)).arg(n(2)); break;
    case R::PngDataDamaged: {
        // An empty text goes in as null, and if no reason comes back the message names "zlib"
        // instead of ending in nothing.
        const QString because = zlibReason(e.text().empty() ? nullptr : e.text().c_str());
        why = because.isNull() ? texts::pngDataDamaged.arg(QString::fromUtf8(e.text().empty() ? "zlib" : e.text().c_str()))
                               : texts::pngDataDamagedBecause.arg(because);
        break;
    }
    case R::PngBadFilter: why = texts::pngBadFilter.arg(n(0)).arg(n(1)); break;
    case R::PngRowsMissing: why = texts::pngRowsMissing.arg(n(0)).arg(n(1)); break;
    }
    return texts::cellDoesNotDecode.arg(why);
}

}  // namespace

void decodeCellRows(std::uint8_t method, std::span<const std::uint8_t> bytes, int width, int height, int shift, const QString& cell,
                    const RowSink& sink, std::optional<CellWindow> window)
{
    // Exceptions of other types pass through unchanged. A bad_alloc thrown inside the sink is also
    // reported as the cell's.
    try {
        codecs::decodeCellRows(method, bytes, width, height, shift, sink, window);
    } catch (const codecs::ECellRows& e) {
        throw ECellProblem(cell + reasonOf(e, width, height));
    } catch (const std::bad_alloc&) {
        throw ECellProblem(cell + texts::cellDoesNotDecode.arg(texts::outOfMemory));
    }
}

QImage decodeCellImage(std::uint8_t method, std::span<const std::uint8_t> bytes, int width, int height, int shift,
                       const QString& cell, std::optional<CellWindow> window)
{
    // Clamped before the edges are computed, so the image and the decoder work with the same
    // shift.
    shift = std::clamp(shift, 0, maxShift);
    const CellWindow whole = window.value_or(CellWindow{0, 0, width, height});
    const int w = reducedEdge(whole.width, shift), h = reducedEdge(whole.height, shift);
    // The reduced window is what counts, though the message gives the full cell size. 16384 x
    // 16384 is exactly the limit and passes. The product is taken in 64 bits, as 65536 x 65536
    // would overflow an int.
    if (std::int64_t{w} * h > maxDecodedPixels) throw ECellProblem(cell + texts::cellTooLarge.arg(width).arg(height));
    // The grid's size, bounded above: a stream of another size is refused before its first row.
    QImage image(w, h, QImage::Format_RGB32);
    // QImage signals a failed allocation by being null, not by throwing.
    if (image.isNull()) throw ECellProblem(cell + texts::cellDoesNotDecode.arg(texts::outOfMemory));
    decodeCellRows(
        method, bytes, width, height, shift, cell,
        [&](int y, const QRgb* row) {
            if (y >= h) return false;
            std::memcpy(image.scanLine(y), row, std::size_t(w) * 4);
            return true;
        },
        whole);
    return image;
}

}  // namespace tessaro::viewer
