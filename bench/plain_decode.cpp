// The floor for --verify: the same cells of a pyramid decoded by libjpeg (JPEG) and libpng (PNG)
// called directly into RGB rows, on N threads that take cells in turn, each cell fetched with one
// positioned read. The layout is read here from the bytes alone, trusting the file.
//   plain_decode FOLDER THREADS
// Prints the cells, their megapixels, the seconds and megapixels of cells per second.
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <jpeglib.h>
#include <png.h>

namespace {

// One non-empty cell as the half-open byte range [begin, end). Cells of one level share its
// descriptor, which stays open until the workers are joined.
struct Cell {
    int file;  // descriptor of its level file
    std::int64_t begin;
    std::int64_t end;
    // 1 sends the cell to libpng, any other value to libjpeg.
    int method;
};

// Little-endian, for n up to 4: the bytes 0x34 0x12 give 0x1234. Each byte is widened to unsigned
// first, so a shift by 24 cannot reach the sign bit of an int.
std::uint32_t le(const unsigned char* p, int n)
{
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint32_t{p[i]} << (8 * i);
    return v;
}

// Worker threads call this too: exit ends the whole process, so a run with one bad cell prints no
// figures.
[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "plain_decode: %s\n", what.c_str());
    std::exit(1);
}

// pread takes its own offset and leaves the file position alone, so threads can share a descriptor
// without a lock.
void readAt(int fd, std::int64_t at, unsigned char* out, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(at + static_cast<std::int64_t>(done)));
        // A partial read goes round the loop again; end of file (0) counts as an error, because
        // the layout promised n bytes.
        if (got <= 0) die("short read");
        done += static_cast<std::size_t>(got);
    }
}

// One libjpeg decompress object per thread, used for every JPEG cell it takes.
struct JpegDecoder {
    jpeg_decompress_struct d{};
    struct Errors {
        jpeg_error_mgr pub;
        std::jmp_buf jump;
    } errors{};
    std::vector<unsigned char> rgb;

    JpegDecoder()
    {
        // The error manager must be in place before the create call, which may already report
        // through it.
        d.err = jpeg_std_error(&errors.pub);
        // libjpeg requires that error_exit does not return; die ends the process.
        errors.pub.error_exit = [](j_common_ptr) { die("libjpeg error"); };
        jpeg_create_decompress(&d);
    }
    ~JpegDecoder() { jpeg_destroy_decompress(&d); }

    std::int64_t decode(const unsigned char* bytes, std::size_t size)
    {
        // The source reads the caller's buffer in place, so bytes must stay valid until the finish
        // call.
        jpeg_mem_src(&d, bytes, static_cast<unsigned long>(size));
        jpeg_read_header(&d, TRUE);
        // Must stand between the two calls: reading the header sets the default output colour
        // space, and starting fixes it.
        d.out_color_space = JCS_RGB;
        jpeg_start_decompress(&d);
        const std::size_t row = std::size_t{3} * d.output_width;
        rgb.resize(row * d.output_height);
        JSAMPROW rows[16];
        while (d.output_scanline < d.output_height) {
            // libjpeg may deliver fewer rows than asked, so each turn starts again from
            // output_scanline. With 14 rows left, n is 14 and no row pointer passes the end of
            // rgb.
            const unsigned n = std::min(16u, d.output_height - d.output_scanline);
            for (unsigned i = 0; i < n; ++i) rows[i] = rgb.data() + row * (d.output_scanline + i);
            jpeg_read_scanlines(&d, rows, n);
        }
        // Leaves the object ready for the next cell; it needs all scanlines to have been read.
        jpeg_finish_decompress(&d);
        return std::int64_t{d.output_width} * d.output_height;
    }
};

struct PngSource {
    const unsigned char* bytes;
    std::size_t size;
    std::size_t at;
};

std::int64_t decodePng(const unsigned char* bytes, std::size_t size, std::vector<unsigned char>& rgb)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // A later png_error jumps back here with a non-zero value and so ends in die.
    if (!png || !info || setjmp(png_jmpbuf(png))) die("libpng error");
    PngSource source{bytes, size, 0};
    png_set_read_fn(png, &source, [](png_structp p, png_bytep out, png_size_t n) {
        auto* s = static_cast<PngSource*>(png_get_io_ptr(p));
        // Does not return, so the copy below never runs past the cell's bytes.
        if (s->at + n > s->size) png_error(p, "short");
        std::memcpy(out, s->bytes + s->at, n);
        s->at += n;
    });
    png_read_info(png, info);
    // These four requests bring palette, 16-bit, alpha and grey images to 8-bit RGB. They must
    // come before png_read_update_info, which makes the row size below that of the converted rows.
    png_set_palette_to_rgb(png);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    png_read_update_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    const std::size_t row = png_get_rowbytes(png, info);
    rgb.resize(row * h);
    std::vector<png_bytep> rows(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = rgb.data() + row * y;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return std::int64_t{w} * h;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) die("usage: plain_decode FOLDER THREADS");
    const std::string folder = argv[1];
    const int threads = std::max(1, std::atoi(argv[2]));

    // The clock covers opening the files and reading their tables as well as decoding.
    const auto start = std::chrono::steady_clock::now();
    std::vector<Cell> cells;
    std::vector<int> files;
    // Levels are numbered from 1 without gaps: the first number that cannot be opened ends the
    // list.
    for (int k = 1;; ++k) {
        const int fd = ::open((folder + "/" + std::to_string(k) + ".tsr").c_str(), O_RDONLY);
        if (fd < 0) break;
        files.push_back(fd);
        unsigned char header[22];
        readAt(fd, 0, header, sizeof header);
        const std::int64_t dataStart = le(header + 18, 4);
        // The table of 4-byte entries fills the space between the 22-byte header and the first
        // cell: a data start of 34 means (34 - 22) / 4 = 3 cells.
        const std::size_t count = static_cast<std::size_t>((dataStart - 22) / 4);
        std::vector<unsigned char> table(4 * count);
        readAt(fd, 22, table.data(), table.size());
        std::int64_t begin = dataStart;
        for (std::size_t i = 0; i < count; ++i) {
            // An entry holds only the end of its cell; the start is the end before it. With data
            // from 34 and ends 100, 100, 250, the cells are [34, 100) and [100, 250), and the
            // middle one is empty and skipped.
            const std::int64_t end = le(&table[4 * i], 4);
            if (end > begin) cells.push_back({fd, begin, end, header[16]});
            begin = end;
        }
    }
    if (files.empty()) die("no level file in " + folder);

    std::atomic<std::size_t> next{0};
    std::atomic<std::int64_t> pixels{0};
    auto work = [&] {
        JpegDecoder jpeg;
        std::vector<unsigned char> bytes, rgb;
        std::int64_t mine = 0;
        // The atomic counter hands out each index once, so a thread with small cells simply takes
        // more of them.
        for (std::size_t i = next++; i < cells.size(); i = next++) {
            const Cell& c = cells[i];
            bytes.resize(static_cast<std::size_t>(c.end - c.begin));
            readAt(c.file, c.begin, bytes.data(), bytes.size());
            mine += c.method == 1 ? decodePng(bytes.data(), bytes.size(), rgb) : jpeg.decode(bytes.data(), bytes.size());
        }
        // Added once per thread, so the shared counter is not touched for every cell.
        pixels += mine;
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(work);
    for (auto& t : pool) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const int fd : files) ::close(fd);
    std::printf("plain loop: %zu level files, %zu cells, %.1f megapixels in %.2f s (%.1f megapixels of cells per second)\n",
                files.size(), cells.size(), static_cast<double>(pixels.load()) / 1e6, seconds,
                static_cast<double>(pixels.load()) / 1e6 / seconds);
    return 0;
}
