#include "codecs/jpeg/jpeg_tile_codec.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <jerror.h>

#include "codecs/jpeg/jpeg_library.hpp"
#include "platform/text_number.hpp"

namespace tessaro::jpeg {

using detail::JpegCompressor;
using detail::JpegDecompressor;
using detail::raiseLibraryError;
using platform::PixelFormat;
using platform::Raster;

static_assert(maxJpegSide == JPEG_MAX_DIMENSION);

namespace {

// The destination hands the library pieces of this size, and the source at most this much at a time.
constexpr std::size_t pieceSize = 4096;
// Rows handed to the library per call: one MCU row of a colour image.
constexpr int rowBatch = 16;
// Grey levels of a greyscale decode, as many as a 256-colour display leaves free.
constexpr int decodedGreys = 236;

// ---- Destination: 4096-byte pieces handed to a callback -------------------------------------------

// Found again through client_data: with a std::function inside, the struct is not standard-layout,
// so its first member is no safe way back to it.
struct PieceDestination {
    jpeg_destination_mgr pub{};
    std::function<void(std::span<const std::uint8_t>)> deliver;
    std::array<JOCTET, pieceSize> piece{};
};

PieceDestination& destinationOf(j_compress_ptr cinfo) { return *static_cast<PieceDestination*>(cinfo->client_data); }

void initDestination(j_compress_ptr cinfo)
{
    auto& d = destinationOf(cinfo);
    d.pub.next_output_byte = d.piece.data();
    d.pub.free_in_buffer = d.piece.size();
}

boolean emptyOutputBuffer(j_compress_ptr cinfo)
{
    auto& d = destinationOf(cinfo);
    // The library calls this when the piece is full, whatever free_in_buffer says.
    detail::runCallback(reinterpret_cast<j_common_ptr>(cinfo), JERR_FILE_WRITE,
                        [&d] { d.deliver(std::span<const std::uint8_t>(d.piece.data(), d.piece.size())); });
    d.pub.next_output_byte = d.piece.data();
    d.pub.free_in_buffer = d.piece.size();
    return TRUE;
}

void termDestination(j_compress_ptr cinfo)
{
    auto& d = destinationOf(cinfo);
    const std::size_t used = d.piece.size() - d.pub.free_in_buffer;
    if (used > 0)
        detail::runCallback(reinterpret_cast<j_common_ptr>(cinfo), JERR_FILE_WRITE,
                            [&d, used] { d.deliver(std::span<const std::uint8_t>(d.piece.data(), used)); });
}

void attach(jpeg_compress_struct& cinfo, PieceDestination& destination)
{
    destination.pub.init_destination = initDestination;
    destination.pub.empty_output_buffer = emptyOutputBuffer;
    destination.pub.term_destination = termDestination;
    cinfo.dest = &destination.pub;
    cinfo.client_data = &destination;
}

// ---- Source: the caller's bytes, at most 4096 at a time ---------------------------------------------

struct SpanSource {
    jpeg_source_mgr pub{};  // first member
    std::span<const std::uint8_t> bytes;
    std::size_t position = 0;  // first byte not yet handed to the library
};
static_assert(std::is_standard_layout_v<SpanSource>, "libjpeg's part must sit at the start");

constexpr std::array<JOCTET, 2> endOfImage{0xFF, JPEG_EOI};

SpanSource& sourceOf(j_decompress_ptr cinfo) { return *reinterpret_cast<SpanSource*>(cinfo->src); }

void initSource(j_decompress_ptr) {}

boolean fillInputBuffer(j_decompress_ptr cinfo)
{
    auto& s = sourceOf(cinfo);
    if (s.position >= s.bytes.size()) {
        if (s.position == 0) ERREXIT(cinfo, JERR_INPUT_EMPTY);
        // A stream that stops early still gives an image: the library finishes it as if it ended here.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        s.pub.next_input_byte = endOfImage.data();
        s.pub.bytes_in_buffer = endOfImage.size();
        return TRUE;
    }
    const std::size_t n = std::min(pieceSize, s.bytes.size() - s.position);
    s.pub.next_input_byte = s.bytes.data() + s.position;
    s.pub.bytes_in_buffer = n;
    s.position += n;
    return TRUE;
}

void skipInputData(j_decompress_ptr cinfo, long count)
{
    auto& s = sourceOf(cinfo);
    if (count <= 0) return;
    auto remaining = static_cast<std::size_t>(count);
    while (remaining > s.pub.bytes_in_buffer) {
        remaining -= s.pub.bytes_in_buffer;
        s.pub.bytes_in_buffer = 0;
        fillInputBuffer(cinfo);
        if (s.pub.next_input_byte == endOfImage.data()) return;  // ran out: let the marker be read
    }
    s.pub.next_input_byte += remaining;
    s.pub.bytes_in_buffer -= remaining;
}

void termSource(j_decompress_ptr) {}

void attach(jpeg_decompress_struct& cinfo, SpanSource& source)
{
    source.pub.init_source = initSource;
    source.pub.fill_input_buffer = fillInputBuffer;
    source.pub.skip_input_data = skipInputData;
    source.pub.resync_to_restart = jpeg_resync_to_restart;
    source.pub.term_source = termSource;
    source.pub.bytes_in_buffer = 0;
    source.pub.next_input_byte = nullptr;
    cinfo.src = &source.pub;
}

// ---- Scan limit -----------------------------------------------------------------------------------

// Every scan of a progressive or multi-scan stream is a pass over the whole image, so a small stream of
// empty scans could keep the decoder busy for hours. The cells the system writes have one scan, and
// real progressive streams a dozen or so.
constexpr int maxScans = 500;

void checkScans(j_common_ptr common)
{
    auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
    if (cinfo->input_scan_number > maxScans) ERREXIT1(cinfo, JERR_BAD_SCAN_SCRIPT, cinfo->input_scan_number);
}

// ---- Encoding -------------------------------------------------------------------------------------

struct EncodeSettings {
    int width = 0;
    int height = 0;
    J_COLOR_SPACE inputSpace = JCS_RGB;
    int inputComponents = 3;
    std::uint8_t quality = 50;
    bool grayscale = false;
};

void setComponent(jpeg_component_info& component, int id, int sampling, int table)
{
    component.component_id = id;
    component.h_samp_factor = sampling;
    component.v_samp_factor = sampling;
    component.quant_tbl_no = table;
    component.dc_tbl_no = table;
    component.ac_tbl_no = table;
}

// Every parameter that decides the bytes is set here, so no release's defaults can change a cell.
// Only libjpeg calls and plain stores: it runs inside guarded().
void configure(jpeg_compress_struct& c, const EncodeSettings& s)
{
    // These four first: the defaults choose the JPEG colour space from the input colour space.
    c.image_width = static_cast<JDIMENSION>(s.width);
    c.image_height = static_cast<JDIMENSION>(s.height);
    c.input_components = s.inputComponents;
    c.in_color_space = s.inputSpace;
    jpeg_set_defaults(&c);
    // Widened without sign: 0..255, which the library clamps to 1..100.
    jpeg_set_quality(&c, static_cast<int>(s.quality), TRUE);
    // The input stays three-component; greyscale keeps only the luminance.
    jpeg_set_colorspace(&c, s.grayscale ? JCS_GRAYSCALE : JCS_YCbCr);
    if (s.grayscale) {
        setComponent(c.comp_info[0], 1, 1, 0);
    } else {
        setComponent(c.comp_info[0], 1, 2, 0);  // chroma halved both ways: 16 x 16 MCUs
        setComponent(c.comp_info[1], 2, 1, 1);
        setComponent(c.comp_info[2], 3, 1, 1);
    }
    c.data_precision = 8;
    c.dct_method = JDCT_ISLOW;
    c.optimize_coding = FALSE;
    c.arith_code = FALSE;
    c.raw_data_in = FALSE;
    c.CCIR601_sampling = FALSE;
    c.smoothing_factor = 0;
    c.restart_interval = 0;
    c.restart_in_rows = 0;
    c.num_scans = 0;  // one sequential scan
    c.scan_info = nullptr;
    c.write_JFIF_header = TRUE;
    c.JFIF_major_version = 1;
    c.JFIF_minor_version = 1;
    c.density_unit = 0;
    c.X_density = 1;
    c.Y_density = 1;
    c.write_Adobe_marker = FALSE;
}

// Colour value in memory on this machine: red, green, blue, then the unused top byte.
constexpr J_COLOR_SPACE colourValueSpace = std::endian::native == std::endian::little ? JCS_EXT_RGBX : JCS_EXT_XBGR;

// How rows of a raster reach the library: 24-bit and true-colour rows as stored, in their own
// component order (the library's colour conversion gives the bytes of an R, G, B input); indexed
// rows as R, G, B made from the colour table.
struct RasterInput {
    J_COLOR_SPACE space;
    int components;
    bool direct;
};

RasterInput inputFor(PixelFormat format)
{
    switch (format) {
    case PixelFormat::Bits24: return {JCS_EXT_BGR, 3, true};
    case PixelFormat::TrueColour: return {JCS_EXT_BGRX, 4, true};
    default: return {JCS_RGB, 3, false};
    }
}

// Writes rows [top, top + count) of an indexed raster into rgb as R, G, B.
void convertIndexedRows(const Raster& raster, int top, int count, std::vector<JSAMPLE>& rgb)
{
    const auto width = static_cast<std::size_t>(raster.width());
    rgb.resize(width * 3 * static_cast<std::size_t>(count));
    JSAMPLE* out = rgb.data();
    if (raster.pixelFormat() == PixelFormat::Bits8) {
        std::array<std::array<JSAMPLE, 3>, 256> table{};  // indices past the table show black
        const auto palette = raster.palette();
        for (std::size_t i = 0; i < palette.size() && i < table.size(); ++i)
            table[i] = {platform::redOf(palette[i]), platform::greenOf(palette[i]), platform::blueOf(palette[i])};
        for (int y = top; y < top + count; ++y) {
            const std::uint8_t* row = raster.scanline(y);
            for (std::size_t x = 0; x < width; ++x, out += 3) std::copy_n(table[row[x]].data(), 3, out);
        }
        return;
    }
    for (int y = top; y < top + count; ++y)
        for (int x = 0; x < raster.width(); ++x, out += 3) {
            const platform::Colour c = raster.pixel(x, y);
            out[0] = platform::redOf(c);
            out[1] = platform::greenOf(c);
            out[2] = platform::blueOf(c);
        }
}

// ---- Decoding -------------------------------------------------------------------------------------

// Only libjpeg calls and plain stores: it runs inside guarded().
void configureDecode(jpeg_decompress_struct& c, bool grayscale)
{
    c.scale_num = 1;
    c.scale_denom = 1;
    c.do_block_smoothing = TRUE;
    c.dct_method = JDCT_ISLOW;
    c.do_fancy_upsampling = TRUE;
    c.two_pass_quantize = TRUE;
    c.buffered_image = FALSE;
    c.raw_data_out = FALSE;
    c.dither_mode = JDITHER_FS;
    if (grayscale) c.out_color_space = JCS_GRAYSCALE;
    if (c.out_color_space == JCS_GRAYSCALE) {
        c.quantize_colors = TRUE;
        c.desired_number_of_colors = decodedGreys;
    } else {
        // Straight into the rows of a 24-bit raster. Anything that cannot become three colour
        // components (CMYK, two-component streams) fails in the library rather than overrunning a row.
        c.quantize_colors = FALSE;
        c.out_color_space = JCS_EXT_BGR;
    }
}

// A warning ends the decode as an error would: the library has met data it can only guess past.
// Called inside a guarded library call, so the jump lands in guarded().
void warningIsError(j_common_ptr cinfo, int level)
{
    if (level < 0) (*cinfo->err->error_exit)(cinfo);
}

}  // namespace

std::uint8_t QualityFromText(std::string_view text)
{
    return static_cast<std::uint8_t>(static_cast<unsigned>(platform::lenientToInt(text)) & 0xFFu);
}

// ---- JpegTileEncoder ------------------------------------------------------------------------------

struct JpegTileEncoder::State {
    PieceDestination destination;  // outlives the compress object that points at it
    JpegCompressor compressor;
    platform::MemoryStream collected;  // the stream so far; the caller gets it only once it is whole
    std::vector<JSAMPLE> rgbRows;

    State()
    {
        destination.deliver = [this](std::span<const std::uint8_t> piece) { collected.write(piece.data(), piece.size()); };
        attach(compressor.get(), destination);
    }
};

JpegTileEncoder::JpegTileEncoder() : state_(std::make_unique<State>()) {}
JpegTileEncoder::~JpegTileEncoder() = default;
JpegTileEncoder::JpegTileEncoder(JpegTileEncoder&&) noexcept = default;
JpegTileEncoder& JpegTileEncoder::operator=(JpegTileEncoder&&) noexcept = default;

void JpegTileEncoder::encode(const Raster& raster, std::uint8_t quality, bool grayscale, platform::MemoryStream& out)
{
    if (raster.empty()) return;
    State& s = *state_;
    jpeg_compress_struct& c = s.compressor.get();
    const RasterInput input = inputFor(raster.pixelFormat());
    const EncodeSettings settings{raster.width(), raster.height(), input.space, input.components, quality, grayscale};
    s.collected.clear();
    s.compressor.guarded([&] {
        configure(c, settings);
        jpeg_start_compress(&c, TRUE);
    });
    std::array<JSAMPROW, rowBatch> rows{};
    while (c.next_scanline < c.image_height) {
        const int top = static_cast<int>(c.next_scanline);
        const int count = std::min(rowBatch, raster.height() - top);
        if (input.direct) {
            // The library only reads its input rows.
            for (int i = 0; i < count; ++i) rows[static_cast<std::size_t>(i)] = const_cast<JSAMPLE*>(raster.scanline(top + i));
        } else {
            convertIndexedRows(raster, top, count, s.rgbRows);
            const std::size_t rowBytes = static_cast<std::size_t>(raster.width()) * 3;
            for (int i = 0; i < count; ++i) rows[static_cast<std::size_t>(i)] = s.rgbRows.data() + rowBytes * static_cast<std::size_t>(i);
        }
        s.compressor.guarded([&] { jpeg_write_scanlines(&c, rows.data(), static_cast<JDIMENSION>(count)); });
    }
    s.compressor.guarded([&] { jpeg_finish_compress(&c); });
    out.write(s.collected.data(), s.collected.size());
}

void EncodeJpegTile(const Raster& raster, std::uint8_t quality, bool grayscale, platform::MemoryStream& out)
{
    if (raster.empty()) return;
    JpegTileEncoder encoder;
    encoder.encode(raster, quality, grayscale, out);
}

// ---- JpegRowStreamEncoder -------------------------------------------------------------------------

struct JpegRowStreamEncoder::State {
    int width = 0;
    int height = 0;
    RowLayout layout = RowLayout::Colours;
    int rows = 0;
    bool failed = false;
    bool finished = false;
    PieceDestination destination;  // outlives the compress object that points at it
    JpegCompressor compressor;

    void refuseIfUnusable() const
    {
        if (failed) throw std::logic_error("the JPEG stream failed earlier");
        if (finished) throw std::logic_error("the JPEG stream is finished");
    }

    template <typename Call>
    void guarded(Call&& call)
    {
        try {
            compressor.guarded(std::forward<Call>(call));
        } catch (...) {
            failed = true;
            throw;
        }
    }

    void write(const void* row)
    {
        if (rows >= height) throw std::invalid_argument("more rows than the JPEG image has");
        ++rows;
        if (width == 0) return;
        auto* samples = static_cast<JSAMPLE*>(const_cast<void*>(row));  // the library only reads it
        jpeg_compress_struct& c = compressor.get();
        guarded([&] { jpeg_write_scanlines(&c, &samples, 1); });
    }
};

JpegRowStreamEncoder::JpegRowStreamEncoder(int width, int height, std::uint8_t quality, bool grayscale, Sink sink,
                                           RowLayout layout)
    : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.width = std::max(width, 0);
    s.height = std::max(height, 0);
    s.layout = layout;
    if (s.width == 0 || s.height == 0) return;  // no pixels, no bytes: rows are taken and dropped
    s.destination.deliver = std::move(sink);
    jpeg_compress_struct& c = s.compressor.get();
    attach(c, s.destination);
    EncodeSettings settings{s.width, s.height, JCS_RGB, 3, quality, grayscale};
    if (layout == RowLayout::Colours) {
        settings.inputSpace = colourValueSpace;
        settings.inputComponents = 4;
    } else if (layout == RowLayout::Bgr) {
        settings.inputSpace = JCS_EXT_BGR;
    }
    s.guarded([&] {
        configure(c, settings);
        jpeg_start_compress(&c, TRUE);
    });
}

JpegRowStreamEncoder::~JpegRowStreamEncoder() = default;
JpegRowStreamEncoder::JpegRowStreamEncoder(JpegRowStreamEncoder&&) noexcept = default;
JpegRowStreamEncoder& JpegRowStreamEncoder::operator=(JpegRowStreamEncoder&&) noexcept = default;

void JpegRowStreamEncoder::writeRow(std::span<const platform::Colour> row)
{
    State& s = *state_;
    s.refuseIfUnusable();
    if (s.layout != RowLayout::Colours) throw std::invalid_argument("this JPEG stream takes rows of bytes");
    if (row.size() != static_cast<std::size_t>(s.width)) throw std::invalid_argument("a JPEG row of the wrong width");
    s.write(row.data());
}

void JpegRowStreamEncoder::writeRow(std::span<const std::uint8_t> row)
{
    State& s = *state_;
    s.refuseIfUnusable();
    if (s.layout == RowLayout::Colours) throw std::invalid_argument("this JPEG stream takes rows of colour values");
    if (row.size() != static_cast<std::size_t>(s.width) * 3) throw std::invalid_argument("a JPEG row of the wrong width");
    s.write(row.data());
}

int JpegRowStreamEncoder::rowsWritten() const { return state_->rows; }

void JpegRowStreamEncoder::finish()
{
    State& s = *state_;
    s.refuseIfUnusable();
    s.finished = true;
    if (s.width == 0 || s.height == 0) return;
    jpeg_compress_struct& c = s.compressor.get();
    s.guarded([&] { jpeg_finish_compress(&c); });
}

// ---- Decoding -------------------------------------------------------------------------------------

Raster DecodeJpegTile(std::span<const std::uint8_t> bytes, bool grayscale)
{
    return DecodeJpegTile(bytes, grayscale, maxDecodePixels);
}

Raster DecodeJpegTile(std::span<const std::uint8_t> bytes, bool grayscale, std::int64_t maxPixels)
{
    // Both outlive the decompress object that points at them.
    SpanSource source;
    source.bytes = bytes;
    jpeg_progress_mgr scanLimit{};
    scanLimit.progress_monitor = checkScans;
    JpegDecompressor decompressor;
    jpeg_decompress_struct& c = decompressor.get();
    attach(c, source);
    c.progress = &scanLimit;
    decompressor.guarded([&] { jpeg_read_header(&c, TRUE); });
    if (static_cast<std::int64_t>(c.image_width) * static_cast<std::int64_t>(c.image_height) > maxPixels)
        raiseLibraryError(JERR_IMAGE_TOO_BIG);
    decompressor.guarded([&] {
        configureDecode(c, grayscale);
        jpeg_start_decompress(&c);
    });

    const bool indexed = c.quantize_colors != FALSE;
    Raster raster;
    try {
        raster = Raster(static_cast<int>(c.output_width), static_cast<int>(c.output_height),
                        indexed ? PixelFormat::Bits8 : PixelFormat::Bits24);
    } catch (const std::bad_alloc&) {
        raiseLibraryError(JERR_OUT_OF_MEMORY);
    }
    if (indexed) {
        std::vector<platform::Colour> greys(static_cast<std::size_t>(c.actual_number_of_colors));
        for (std::size_t i = 0; i < greys.size(); ++i) {
            const JSAMPLE g = c.colormap[0][i];
            greys[i] = platform::makeColour(g, g, g);
        }
        raster.setPalette(greys);
    }

    std::array<JSAMPROW, rowBatch> rows{};
    while (c.output_scanline < c.output_height) {
        const int top = static_cast<int>(c.output_scanline);
        const int count = std::min(rowBatch, static_cast<int>(c.output_height) - top);
        for (int i = 0; i < count; ++i) rows[static_cast<std::size_t>(i)] = raster.scanline(top + i);
        JDIMENSION got = 0;
        decompressor.guarded([&] { got = jpeg_read_scanlines(&c, rows.data(), static_cast<JDIMENSION>(count)); });
        if (got == 0) raiseLibraryError(JERR_TOO_LITTLE_DATA);  // cannot happen with our source; never spin
    }
    decompressor.guarded([&] { jpeg_finish_decompress(&c); });
    return raster;
}

// ---- JpegRgbDecoder -------------------------------------------------------------------------------

struct JpegRgbDecoder::State {
    // Both outlive the decompress object that points at them.
    SpanSource source;
    jpeg_progress_mgr scanLimit{};
    JpegDecompressor decompressor;

    State()
    {
        jpeg_decompress_struct& c = decompressor.get();
        attach(c, source);
        scanLimit.progress_monitor = checkScans;
        c.progress = &scanLimit;
        c.err->emit_message = warningIsError;
    }
};

JpegRgbDecoder::JpegRgbDecoder() : state_(std::make_unique<State>()) {}
JpegRgbDecoder::~JpegRgbDecoder() = default;
JpegRgbDecoder::JpegRgbDecoder(JpegRgbDecoder&&) noexcept = default;
JpegRgbDecoder& JpegRgbDecoder::operator=(JpegRgbDecoder&&) noexcept = default;

void JpegRgbDecoder::decode(std::span<const std::uint8_t> bytes, const RgbDestination& destination)
{
    State& s = *state_;
    jpeg_decompress_struct& c = s.decompressor.get();
    // A stream left half read (a refused size) must not leave its state to the next one.
    s.decompressor.guarded([&] { jpeg_abort_decompress(&c); });
    s.source.bytes = bytes;
    s.source.position = 0;
    s.source.pub.bytes_in_buffer = 0;
    s.source.pub.next_input_byte = nullptr;
    s.decompressor.guarded([&] { jpeg_read_header(&c, TRUE); });
    // Outside any library call: whatever the destination throws unwinds as usual.
    std::uint8_t* out = destination(static_cast<int>(c.image_width), static_cast<int>(c.image_height));
    s.decompressor.guarded([&] {
        c.out_color_space = JCS_RGB;  // grey streams too: each grey repeated three times
        c.quantize_colors = FALSE;
        jpeg_start_decompress(&c);
    });
    const std::size_t rowBytes = std::size_t{3} * c.output_width;
    std::array<JSAMPROW, rowBatch> rows{};
    while (c.output_scanline < c.output_height) {
        const int top = static_cast<int>(c.output_scanline);
        const int count = std::min(rowBatch, static_cast<int>(c.output_height) - top);
        for (int i = 0; i < count; ++i) rows[static_cast<std::size_t>(i)] = out + rowBytes * static_cast<std::size_t>(top + i);
        JDIMENSION got = 0;
        s.decompressor.guarded([&] { got = jpeg_read_scanlines(&c, rows.data(), static_cast<JDIMENSION>(count)); });
        if (got == 0) raiseLibraryError(JERR_TOO_LITTLE_DATA);  // cannot happen with our source; never spin
    }
    s.decompressor.guarded([&] { jpeg_finish_decompress(&c); });
}

void decodeJpegRgb(std::span<const std::uint8_t> bytes, const RgbDestination& destination)
{
    JpegRgbDecoder decoder;
    decoder.decode(bytes, destination);
}

}  // namespace tessaro::jpeg
