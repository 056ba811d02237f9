#pragma once
// Pyramids written by the engine for the reader tests, files as bytes, and libjpeg as a decoder
// independent of the system's codecs.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "tests/engine/conversion_fixture.hpp"

namespace tessaro::testsupport {

struct PyramidSettings {
    int bits = 24;
    std::string method = "jpeg";
    std::string cellSize = "110";
    std::string levels;  // "": the source's maximum
    bool grey = false;
    int width = 500;  // 500 x 620 at 110: levels of 5 x 6 cells, 3 x 3 cells, then one cell of 125 x 155
    int height = 620;

    // Chainable: PyramidSettings().png().cell("100").
    PyramidSettings& eightBit() { bits = 8; return *this; }
    PyramidSettings& png() { method = "png"; return *this; }
    PyramidSettings& by(const std::string& m) { method = m; return *this; }
    PyramidSettings& cell(const std::string& text) { cellSize = text; return *this; }
    PyramidSettings& levelCount(const std::string& text) { levels = text; return *this; }
    PyramidSettings& greyscale() { grey = true; return *this; }
    PyramidSettings& size(int w, int h) { width = w; height = h; return *this; }
};

// Writes the pyramid of a scene source into `folder` with the window's start command.
inline void makePyramid(const TempDir& scratch, const std::filesystem::path& folder, const PyramidSettings& s)
{
    std::filesystem::create_directories(folder);
    const std::string source = writeScene(scratch, s.width, s.height, s.bits, "source" + std::to_string(s.bits) + ".bmp");
    OpenedSource run(source, folder.string(), s.cellSize);
    run.panel.methodItem = s.method;
    run.panel.greyscale = s.grey;
    if (!s.levels.empty()) run.panel.levels = s.levels;
    run.start();
}

inline std::vector<std::uint8_t> fileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at)
{
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 3]} << 24;
}

inline void putLe32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The cells of a level file's bytes, by the layout alone: data start at 18, entries from 22.
inline std::vector<std::vector<std::uint8_t>> cellsOf(std::span<const std::uint8_t> file)
{
    const std::uint32_t dataStart = le32(file, 18);
    const std::size_t count = (dataStart - 22) / 4;
    std::vector<std::vector<std::uint8_t>> cells;
    std::uint32_t begin = dataStart;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t end = le32(file, 22 + 4 * i);
        cells.emplace_back(file.begin() + begin, file.begin() + end);
        begin = end;
    }
    return cells;
}

// The level file with the same header and these cells, the table made anew.
inline std::vector<std::uint8_t> withCells(std::span<const std::uint8_t> file, const std::vector<std::vector<std::uint8_t>>& cells)
{
    const std::uint32_t dataStart = le32(file, 18);
    std::vector<std::uint8_t> out(file.begin(), file.begin() + dataStart);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        out.insert(out.end(), cells[i].begin(), cells[i].end());
        putLe32(out, 22 + 4 * i, static_cast<std::uint32_t>(out.size()));
    }
    return out;
}

struct RgbPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

// Decodes a JPEG stream with libjpeg's defaults into red, green, blue rows (greys repeated three times);
// nullopt when the library reports an error.
inline std::optional<RgbPicture> libjpegDecode(std::span<const std::uint8_t> bytes)
{
    struct Errors {
        jpeg_error_mgr pub;
        std::jmp_buf jump;
    } errors{};
    jpeg_decompress_struct d{};
    d.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = [](j_common_ptr info) { std::longjmp(reinterpret_cast<Errors*>(info->err)->jump, 1); };
    errors.pub.output_message = [](j_common_ptr) {};
    RgbPicture picture;
    std::vector<std::uint8_t> row;
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&d);
        return std::nullopt;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_GRAYSCALE == d.jpeg_color_space ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&d);
    picture.width = static_cast<int>(d.output_width);
    picture.height = static_cast<int>(d.output_height);
    const int components = d.output_components;
    row.resize(static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(components));
    while (d.output_scanline < d.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&d, rows, 1);
        for (int x = 0; x < picture.width; ++x)
            for (int c = 0; c < 3; ++c)
                picture.rgb.push_back(row[static_cast<std::size_t>(x * components + (components == 3 ? c : 0))]);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return picture;
}

}  // namespace tessaro::testsupport
