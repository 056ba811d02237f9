/*
 * Turns the opening bytes of a source file into checked facts about its raster: size, row stride,
 * palette position and pixel data extent. ReadSourceHeader drives it: a SourceScope opens the file
 * into the shared conversion state, the first two bytes help choose between a decoded source and a
 * direct header read, and the facts are stored while the handle is still open, because LoadPalette
 * reads through it. Header parsing reaches the file only through a ReadAtFunction. A refusal is
 * thrown as ESourceError, after which the state's source is reset.
 */
#include "engine/source_reader.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <utility>

#include "engine/decoded_source.hpp"
#include "engine/engine_errors.hpp"
#include "platform/message_format.hpp"
#include "platform/regular_file.hpp"
#include "platform/text_number.hpp"

namespace tessaro::engine {

namespace {

// The file header (14 bytes) and the smallest information header (40 bytes).
constexpr std::int64_t headersSize = 54;

std::uint32_t u32At(const std::array<std::uint8_t, headersSize>& b, std::size_t at)
{
    // Each byte is widened before its shift: a plain byte promotes to int, and a top byte of 128
    // or more shifted by 24 would leave int's range.
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
           (std::uint32_t{b[at + 3]} << 24);
}

std::int32_t i32At(const std::array<std::uint8_t, headersSize>& b, std::size_t at)
{
    return static_cast<std::int32_t>(u32At(b, at));
}

std::uint16_t u16At(const std::array<std::uint8_t, headersSize>& b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

template <class... Numbers>
[[noreturn]] void refuse(std::string_view pattern, const std::string& path, Numbers... numbers)
{
    RaiseError<ESourceError>(platform::formatMessage(pattern, {path, numbers...}));
}

ReadAtFunction readerOf(const platform::PositionedFile& file)
{
    // The returned function holds a reference, so it must not outlive the file.
    return [&file](std::int64_t offset, std::span<std::uint8_t> out) { return file.readAt(offset, out); };
}

}  // namespace

SourceFacts readSourceFacts(const std::string& path, const ReadAtFunction& readAt, std::int64_t fileSize)
{
    std::array<std::uint8_t, headersSize> h{};
    if (fileSize < headersSize) refuse(message::SourceTooShort, path, fileSize);
    // Cleared so that a read that merely comes up short is not blamed on an error left by an
    // earlier call.
    errno = 0;
    if (readAt(0, h) < h.size())
        refuse(message::SourceCannotRead, path, errno != 0 ? platform::systemReason(errno) : std::string("it ended before its headers"));

    const std::uint32_t dataOffset = u32At(h, 10);
    const std::uint32_t infoSize = u32At(h, 14);
    const std::int32_t width = i32At(h, 18);
    const std::int32_t height = i32At(h, 22);
    const std::uint16_t bitCount = u16At(h, 28);
    const std::uint32_t compression = u32At(h, 30);
    const std::uint32_t colourCount = u32At(h, 46);
    const std::int64_t paletteOffset = 14 + std::int64_t{infoSize};  // just past the information header

    // A header that is no uncompressed 8-bit or 24-bit bitmap: without the signature the file is most
    // likely of another kind altogether (a PNG's bytes give a "bit count" of 16128), and says so.
    const bool hasSignature = h[0] == 'B' && h[1] == 'M';
    // The signature only picks the message here; this runs once a field check has already failed.
    const auto refuseHeader = [&](std::string_view pattern, auto... numbers) {
        if (!hasSignature) refuse(message::SourceNotBmp, path);
        refuse(pattern, path, numbers...);
    };
    if (infoSize < 40) refuseHeader(message::SourceOldHeader, infoSize);
    if (bitCount != 24 && bitCount != 8) refuseHeader(message::SourceBitCount, bitCount);
    if (compression != 0) refuseHeader(message::SourceCompressed, compression);
    // These sign checks leave width and height positive, so RowStride is at least 4 and the
    // divisions by it below are defined.
    if (width <= 0) refuseHeader(message::SourceNoWidth, width);
    if (height == 0) refuseHeader(message::SourceNoHeight);
    if (height < 0) refuseHeader(message::SourceTopDown, height);
    if (std::int64_t{dataOffset} < paletteOffset) refuseHeader(message::SourceDataInHeader, dataOffset, paletteOffset);

    SourceFacts s;
    if (bitCount == 24) {
        s.PixelKind = 0;
        s.BytesPerPixel = 3;
        s.BitsPerPixel = 24;
    } else {
        s.PixelKind = 2;
        s.BytesPerPixel = 1;
        s.BitsPerPixel = bitCount;
        // As many entries as declared (0 means all 256), never more than fit before the pixel data.
        std::int64_t entries = colourCount == 0 || colourCount > 256 ? 256 : colourCount;
        // With a 40-byte information header the palette starts at 54, so pixel data at 118 leaves
        // (118 - 54) / 4 = 16 entries, even if 256 are declared.
        const std::int64_t room = (dataOffset - paletteOffset) / 4;
        // Without one entry every pixel would come out black.
        if (room < 1) refuse(message::SourceNoColourTable, path);
        if (entries > room) entries = room;
        s.PaletteOffset = paletteOffset;
        s.PaletteEntries = static_cast<int>(entries);
    }
    s.Width = width;
    s.Height = height;
    s.PixelDataOffset = dataOffset;
    // Rows are padded to a multiple of 4 bytes: 5 pixels of 3 bytes take 15, stored as 16.
    s.RowStride = (std::int64_t{width} * s.BytesPerPixel + 3) / 4 * 4;
    // The file must hold every pixel; the filler bytes after the last stored row (the top image row)
    // carry nothing, and a file that lacks them is whole. Compared by division first: RowStride x
    // Height can pass 64 bits for a forged header.
    const std::int64_t lastRowFiller = s.RowStride - std::int64_t{width} * s.BytesPerPixel;
    // Crediting the last row's filler to the file lets it be absent: with stride 16, 1 filler
    // byte, height 2 and data at 54, an 85-byte file gives room for 32 bytes, exactly two rows.
    const std::int64_t room = fileSize + lastRowFiller - s.PixelDataOffset;
    if (room < 0 || height > room / s.RowStride) {
        // Separates sizes whose end does not fit in 64 bits, since the truncation message below
        // has to compute that end.
        if (std::int64_t{height} > (INT64_MAX - s.PixelDataOffset) / s.RowStride)
            refuse(message::SourceImpossibleSize, path, width, height, fileSize);
        refuse(message::SourceTruncated, path, s.PixelDataOffset + s.RowStride * height - lastRowFiller, fileSize);
    }
    // Counts the last row's filler even when the file lacks it, so this can lie up to 3 bytes past
    // the file's end. The check above keeps the product from overflowing.
    s.PixelDataEnd = s.PixelDataOffset + s.RowStride * height;
    return s;
}

void readPaletteEntries(const SourceFacts& facts, const ReadAtFunction& readAt, std::vector<Colour>& palette)
{
    // All 256 places exist whatever the file holds, so any pixel byte is a valid index.
    palette.assign(256, platform::Black);
    // The clamp keeps the request within the 1024-byte buffer, whatever the facts say.
    const int entries = facts.PaletteEntries < 0 ? 0 : (facts.PaletteEntries > 256 ? 256 : facts.PaletteEntries);
    std::array<std::uint8_t, 1024> bytes{};
    const std::size_t got = readAt(facts.PaletteOffset, std::span(bytes).first(4 * static_cast<std::size_t>(entries)));
    // A partly read entry is dropped and stays black: 10 bytes read give two colours.
    for (std::size_t i = 0; i + 4 <= got; i += 4)
        palette[i / 4] = PaletteEntryToColour(std::span<const std::uint8_t, 4>(bytes.data() + i, 4));
}

void LoadPalette(ConversionState& state)
{
    SourceRaster& s = state.Source;
    if (!s.SourceHandle || !s.SourceHandle->isOpen()) {
        s.Palette.assign(256, platform::Black);
        return;
    }
    // The facts and the palette being filled belong to the same object; this works because only
    // PaletteOffset and PaletteEntries are read from the facts.
    readPaletteEntries(s, readerOf(*s.SourceHandle), s.Palette);
}

SourceScope::SourceScope(ConversionState& state) : source_(state.Source)
{
    platform::OpenedFile opened = platform::openRegularFile(state.SourcePath);
    if (opened.error != 0) refuse(message::SourceCannotOpen, state.SourcePath, platform::systemReason(opened.error));
    if (!opened.file) refuse(message::SourceNotRegular, state.SourcePath, platform::describeKind(opened.kind));
    identity_ = opened.identity;
    // Stored last: a constructor that throws never runs its destructor, so a refusal above must
    // not leave a handle behind in the state.
    source_.SourceHandle = std::move(opened.file);
}

SourceScope::~SourceScope() { source_.SourceHandle.reset(); }

void ReadSourceHeader(ConversionState& state, ControlPanel& panel)
{
    const std::string item = panel.selectedMethodItem();
    // Any other item leaves the method as it was. The choice is made before the file is opened, so
    // it stands even if the file is refused.
    if (item == "jpeg") state.Method = Method::Jpeg;
    if (item == "png") state.Method = Method::Png;

    SourceRaster& source = state.Source;
    try {
        const SourceScope open(state);
        // An unknown size counts as 0, which the header read refuses as too short.
        const std::int64_t fileSize = open.file().size().value_or(0);
        std::array<std::uint8_t, 2> magic{};
        const std::size_t got = open.file().readAt(0, magic);
        SourceFacts facts = isDecodedSource(state.SourcePath, std::span(magic).first(got))
                                ? decodedSourceFacts(state.SourcePath, state.SourceOptions)
                                : readSourceFacts(state.SourcePath, readerOf(open.file()), fileSize);
        facts.Palette = std::move(source.Palette);  // kept until an 8-bit source refills it
        facts.CellCountEstimate = source.CellCountEstimate;
        facts.MaxLevels = source.MaxLevels;
        // Assigns only the facts part, leaving SourceHandle open for the palette read that
        // follows.
        static_cast<SourceFacts&>(source) = std::move(facts);
        if (source.PixelKind == 2) LoadPalette(state);
    } catch (const ESourceError&) {
        source = SourceRaster{};  // nothing of a refused file stays, nor of the source before it
        throw;
    }
    panel.showSourceFormat(source.Decoded ? source.Decoded->format : std::string("BMP"),
                           source.Decoded ? source.Decoded->treatment : std::string());
    panel.showSourceSize(source.Width, source.Height, source.BitsPerPixel);
    panel.showDataSize(source.PixelDataEnd);

    // Parsed only after the source is accepted and shown, so a bad cell size keeps the new source
    // facts.
    const int cellSize = platform::strToInt(panel.cellSizeText());
    if (cellSize < 1) RaiseError<ECellSizeError>(platform::formatMessage(message::CellSizeTooSmall, {cellSize}));
    state.CellSize = cellSize;
    // Rounds up by adding one each way: 300 x 200 in cells of 110 gives 2 * 3 = 6. An exact
    // multiple is overcounted, 220 across giving 3 columns instead of 2.
    source.CellCountEstimate = (std::int64_t{source.Height} / cellSize + 1) * (std::int64_t{source.Width} / cellSize + 1);
}

}  // namespace tessaro::engine
