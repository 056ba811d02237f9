// Checks an output folder after a conversion was killed or interrupted at any moment:
//   kill_check FOLDER
// Every k.tsr must be a whole level file (the layout's rules: header, table in order, last entry at
// the file size, cells never encoded only as a trailing run of empty cells, each cell a JPEG or PNG
// stream from its first to its last marker, the decimation of level k). A temporary level file
// (k.tsr.partial-XXXXXX) may be left by a kill, never under a level's name; any other file is a fault.
// Prints one line per level and per fault; exit 1 on a fault.
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/support/tsr_file.hpp"

namespace {

using tessaro::testsupport::readTsr;
using tessaro::testsupport::TsrFile;

bool isJpeg(std::span<const std::uint8_t> c)
{
    return c.size() >= 4 && c[0] == 0xFF && c[1] == 0xD8 && c[c.size() - 2] == 0xFF && c[c.size() - 1] == 0xD9;
}

bool isPng(std::span<const std::uint8_t> c)
{
    static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    static constexpr std::uint8_t iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    return c.size() >= 20 && std::equal(signature, signature + 8, c.begin()) &&
           std::equal(iend, iend + 12, c.end() - 12);
}

// The first broken rule of a parsed level file, or "".
std::string problemOf(const TsrFile& f, int k)
{
    if (f.decimation != static_cast<std::uint8_t>((k <= 31 ? (1u << (k - 1)) : 0u) & 0xFF)) return "decimation is not that of level " + std::to_string(k);
    if (f.method > 1) return "method " + std::to_string(f.method);
    bool emptySeen = false;
    for (std::size_t i = 0; i < f.ends.size(); ++i) {
        const auto cell = f.cell(i);
        if (cell.empty()) {
            emptySeen = true;
            continue;
        }
        if (emptySeen) return "cell " + std::to_string(i) + " follows a cell never encoded";
        if (!(f.method == 0 ? isJpeg(cell) : isPng(cell))) return "cell " + std::to_string(i) + " is not a whole stream";
    }
    return "";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kill_check FOLDER\n");
        return 2;
    }
    const std::regex level(R"(([1-9][0-9]*)\.tsr)");
    const std::regex temporary(R"([1-9][0-9]*\.tsr\.partial-[A-Za-z0-9]{6})");
    int faults = 0;
    int temporaries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        const std::string name = entry.path().filename().string();
        std::smatch m;
        if (std::regex_match(name, m, level)) {
            std::string problem;
            const auto file = readTsr(entry.path().string(), problem);
            if (file) problem = problemOf(*file, std::stoi(m[1]));
            if (!problem.empty()) {
                std::printf("FAULT %s: %s\n", name.c_str(), problem.c_str());
                ++faults;
                continue;
            }
            std::size_t done = 0;
            for (std::size_t i = 0; i < file->ends.size(); ++i) done += file->cell(i).empty() ? 0 : 1;
            std::printf("level %s: %dx%d, %zu of %zu cells\n", name.c_str(), file->width, file->height, done, file->ends.size());
        } else if (std::regex_match(name, temporary)) {
            ++temporaries;
        } else {
            std::printf("FAULT %s: not a level file nor a temporary one\n", name.c_str());
            ++faults;
        }
    }
    std::printf("temporary files: %d\n", temporaries);
    return faults == 0 ? 0 : 1;
}
