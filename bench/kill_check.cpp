// Checks an output folder after a conversion was killed or interrupted at any moment:
//   kill_check FOLDER
// Every k.tsr must be a whole level file, as the reading side opens it (header, table in order, last
// entry at the file size), with the decimation of level k, cells never encoded only as a trailing
// run of empty cells, and each cell a JPEG or PNG stream from its first to its last marker. A
// temporary level file may be left by a kill, never under a level's name; any other file is a fault.
// Prints one line per level and per fault; exit 1 on a fault.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/level_layout.hpp"
#include "reader/level_file.hpp"

namespace {

namespace layout = tessaro::platform::layout;
using tessaro::reader::LevelFile;

bool isJpeg(const std::vector<std::uint8_t>& c)
{
    return c.size() >= 4 && c[0] == 0xFF && c[1] == 0xD8 && c[c.size() - 2] == 0xFF && c[c.size() - 1] == 0xD9;
}

bool isPng(const std::vector<std::uint8_t>& c)
{
    static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    static constexpr std::uint8_t iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    return c.size() >= 20 && std::equal(signature, signature + 8, c.begin()) && std::equal(iend, iend + 12, c.end() - 12);
}

// The first broken rule of an opened level file beyond those the reader checks, or "".
std::string problemOf(const LevelFile& f, int k)
{
    if (f.header().decimation != static_cast<std::uint8_t>((k <= 31 ? (1u << (k - 1)) : 0u) & 0xFF))
        return "decimation is not that of level " + std::to_string(k);
    bool emptySeen = false;
    std::vector<std::uint8_t> cell;
    for (std::int64_t i = 0; i < f.cellCount(); ++i) {
        if (f.cellEmpty(i)) {
            emptySeen = true;
            continue;
        }
        if (emptySeen) return "cell " + std::to_string(i) + " follows a cell never encoded";
        f.cellBytes(static_cast<int>(i % f.columns()), static_cast<int>(i / f.columns()), cell);
        if (!(f.header().method == layout::methodJpeg ? isJpeg(cell) : isPng(cell)))
            return "cell " + std::to_string(i) + " is not a whole stream";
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
    int faults = 0;
    int temporaries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        const std::string name = entry.path().filename().string();
        if (const auto k = layout::levelNumberOf(name)) {
            std::string problem;
            try {
                const LevelFile file = LevelFile::open(entry.path().string());
                problem = problemOf(file, *k);
                if (problem.empty()) {
                    std::printf("level %s: %dx%d, %lld of %lld cells\n", name.c_str(), file.width(), file.height(),
                                static_cast<long long>(file.cellCount() - file.emptyCells()), static_cast<long long>(file.cellCount()));
                    continue;
                }
            } catch (const std::exception& e) {
                problem = e.what();
            }
            std::printf("FAULT %s: %s\n", name.c_str(), problem.c_str());
            ++faults;
        } else if (layout::isTemporaryLevelFileName(name)) {
            ++temporaries;
        } else {
            std::printf("FAULT %s: not a level file nor a temporary one\n", name.c_str());
            ++faults;
        }
    }
    std::printf("temporary files: %d\n", temporaries);
    return faults == 0 ? 0 : 1;
}
