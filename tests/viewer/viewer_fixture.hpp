#pragma once
// Pyramids written by the engine inside the tests, ways to break them, and an independent libjpeg
// decode of a level file's cells for the viewer tests.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "tests/engine/conversion_fixture.hpp"
#include "tests/support/tsr_file.hpp"

namespace tessaro::testsupport {

struct PyramidSpec {
    int width = 1000;
    int height = 1300;
    int bits = 24;
    std::string method = "png";
    std::string cellSize = "50";
    int stopAfterCells = -1;  // a stop after this many cells (one thread: one pump per cell)
};

// A source of the scene and its pyramid in dir/name, the default number of levels.
inline std::string makePyramid(const TempDir& dir, const PyramidSpec& spec, const std::string& name = "pyramid")
{
    const std::string source = writeScene(dir, spec.width, spec.height, spec.bits, name + ".bmp");
    const std::filesystem::path out = dir.path() / name;
    std::filesystem::create_directories(out);
    OpenedSource run(source, out.string(), spec.cellSize, spec.stopAfterCells >= 0 ? 1 : 0);
    run.panel.methodItem = spec.method;
    run.panel.stopAfterPumps = spec.stopAfterCells;
    run.start();
    if (spec.stopAfterCells < 0 && !run.panel.completedShown) throw std::runtime_error("the conversion did not complete");
    return out.string();
}

inline std::string levelPath(const std::string& folder, int level)
{
    return (std::filesystem::path(folder) / (std::to_string(level) + ".tsr")).string();
}

inline void writeBytes(const std::string& path, std::span<const std::uint8_t> bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites the middle of a cell's bytes, leaving the table alone: the cell no longer decodes.
inline void damageCell(const std::string& path, int column, int row)
{
    std::string problem;
    auto f = readTsr(path, problem);
    if (!f) throw std::runtime_error(problem);
    const std::size_t index = static_cast<std::size_t>(row) * static_cast<std::size_t>(f->columns()) + static_cast<std::size_t>(column);
    const std::size_t begin = index == 0 ? static_cast<std::size_t>(f->dataStart) : static_cast<std::size_t>(f->ends[index - 1]);
    const std::size_t end = static_cast<std::size_t>(f->ends[index]);
    for (std::size_t i = begin + (end - begin) / 3; i < end - 8; ++i) f->bytes[i] = static_cast<std::uint8_t>(0xA5 ^ i);
    writeBytes(path, f->bytes);
}

// A cell's pixels as libjpeg decodes them with its defaults, red, green, blue from the top-left.
struct DecodedCell {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

namespace detail {
struct JpegErrorJump {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};
extern "C" inline void jumpOnJpegError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegErrorJump*>(info->err)->jump, 1);
}
}  // namespace detail

inline std::optional<DecodedCell> decodeJpegIndependently(std::span<const std::uint8_t> bytes)
{
    jpeg_decompress_struct info{};
    detail::JpegErrorJump error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = detail::jumpOnJpegError;
    DecodedCell cell;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    cell.width = static_cast<int>(info.output_width);
    cell.height = static_cast<int>(info.output_height);
    cell.rgb.resize(static_cast<std::size_t>(cell.width) * static_cast<std::size_t>(cell.height) * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = cell.rgb.data() + static_cast<std::size_t>(info.output_scanline) * static_cast<std::size_t>(cell.width) * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return cell;
}

// The pixels of a whole JPEG level, each cell decoded by libjpeg: colour of level pixel (x, y).
class JpegLevelPixels {
public:
    explicit JpegLevelPixels(const std::string& path)
    {
        std::string problem;
        auto f = readTsr(path, problem);
        if (!f) throw std::runtime_error(problem);
        file_ = std::move(*f);
        for (std::size_t i = 0; i < file_.ends.size(); ++i) {
            auto cell = decodeJpegIndependently(file_.cell(i));
            if (!cell) throw std::runtime_error("a cell does not decode");
            cells_.push_back(std::move(*cell));
        }
    }
    int width() const { return file_.width; }
    int height() const { return file_.height; }
    platform::Colour at(int x, int y) const
    {
        const int column = x / file_.cellSize, row = y / file_.cellSize;
        const DecodedCell& c = cells_[static_cast<std::size_t>(row * file_.columns() + column)];
        const std::size_t i = (static_cast<std::size_t>(y - row * file_.cellSize) * static_cast<std::size_t>(c.width) +
                               static_cast<std::size_t>(x - column * file_.cellSize)) * 3;
        return platform::makeColour(c.rgb[i], c.rgb[i + 1], c.rgb[i + 2]);
    }

private:
    TsrFile file_;
    std::vector<DecodedCell> cells_;
};

}  // namespace tessaro::testsupport
