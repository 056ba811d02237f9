// Seeds for the level_file and level_cell targets from level files a conversion wrote:
//   make_level_seeds SEEDS_FOLDER NAME=LEVEL_FILE...
// Each level file is copied to SEEDS_FOLDER/level_file/NAME; each of its cells up to 256 x 256 goes to
// SEEDS_FOLDER/level_cell/NAME-cell<index>, followed by the three option bytes level_cell reads.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "reader/level_file.hpp"

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SEEDS_FOLDER NAME=LEVEL_FILE...\n", argv[0]);
        return 2;
    }
    const fs::path seeds(argv[1]);
    fs::create_directories(seeds / "level_file");
    fs::create_directories(seeds / "level_cell");
    for (int a = 2; a < argc; ++a) {
        const std::string arg(argv[a]);
        const auto eq = arg.find('=');
        if (eq == std::string::npos) return 2;
        const std::string name = arg.substr(0, eq), path = arg.substr(eq + 1);
        const auto level = tessaro::reader::LevelFile::open(path);
        fs::copy_file(path, seeds / "level_file" / name, fs::copy_options::overwrite_existing);
        for (int r = 0; r < level.rows(); ++r)
            for (int c = 0; c < level.columns(); ++c) {
                const int w = level.cellWidth(c), h = level.cellHeight(r);
                if (w > 256 || h > 256) continue;
                auto bytes = level.cellBytes(c, r);
                bytes.push_back(static_cast<std::uint8_t>(level.header().method | 2));
                bytes.push_back(static_cast<std::uint8_t>(w - 1));
                bytes.push_back(static_cast<std::uint8_t>(h - 1));
                std::ofstream out(seeds / "level_cell" / (name + "-cell" + std::to_string(level.cellIndex(c, r))), std::ios::binary);
                out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            }
    }
    return 0;
}
