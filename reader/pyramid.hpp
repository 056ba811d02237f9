#pragma once
// A folder read as a pyramid: its level files 1.tsr .. N.tsr, checked to belong together.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "reader/level_file.hpp"

namespace tessaro::reader {

// The folder cannot be read, or holds no level file: "FOLDER: reason".
class EPyramidUnreadable : public Exception {
public:
    using Exception::Exception;
};

// The level files of a folder by level number: names of a decimal number without leading zeros, then
// ".tsr". Raises EPyramidUnreadable when the folder cannot be read or holds none.
std::map<int, std::string> findLevelFiles(const std::string& folder);

// A level file by its level number.
struct NumberedLevel {
    int level = 0;
    LevelFile file;
};

struct Problem {
    int level = 0;        // 1-based; 0 for the pyramid as a whole
    std::string message;  // names the file: "5.tsr: cell size 100, level 1 has 110"
};

// Opens the level file at a path findLevelFiles gave (or any name for a level elsewhere); raises
// ELevelFileInvalid. LevelFile::open by default; a server opens through the folder's descriptor.
using LevelOpener = std::function<LevelFile(const std::string& path)>;

// The first rule by which level k does not belong with level 1 `first`, in the words of problems();
// empty when it belongs.
std::string whyNotBelonging(const LevelFile& level, int k, const LevelFile& first);

class Pyramid {
public:
    // Finds and opens 1.tsr, 2.tsr, … in the folder (a path to a level file opens its folder). Levels
    // that cannot be opened or do not belong are left out of levels() and named in problems(); the
    // pyramid is the run of levels from 1 that belong together, and holds at least level 1. Raises
    // EPyramidUnreadable when the folder cannot be read, holds no level file, or has no level 1 that
    // opens, and for a path to a file not named as a level file.
    static Pyramid open(const std::string& folderOrFile);
    // As open, for a checker: a folder whose level files are all damaged gives an empty levels() and
    // its problems instead of raising. Raises EPyramidUnreadable only when the folder cannot be read or
    // holds no level file, or the path is a file not named as a level file.
    static Pyramid inspect(const std::string& folderOrFile);
    // The same, each level opened by `openLevel`.
    static Pyramid open(const std::string& folderOrFile, const LevelOpener& openLevel);
    static Pyramid inspect(const std::string& folderOrFile, const LevelOpener& openLevel);
    // The levels of `found` (level number to a name `openLevel` opens), checked to belong together as
    // inspect checks a folder's: for a pyramid whose level files are not in a folder of this machine.
    // `folder` names the pyramid in messages. Raises only what `openLevel` raises beside
    // ELevelFileInvalid; an empty `found` gives an empty pyramid.
    static Pyramid inspectLevels(const std::string& folder, const std::map<int, std::string>& found, const LevelOpener& openLevel);

    const std::string& folder() const { return folder_; }
    // Level k is levels()[k - 1]: decimated by 2^(k-1), the last one a single cell.
    const std::vector<LevelFile>& levels() const { return levels_; }
    // The levels past a gap or a level that does not belong that open and belong with level 1 all
    // the same, by number: a checker reads them too. Their empty cells are not among problems().
    const std::vector<NumberedLevel>& laterLevels() const { return later_; }
    // Every rule broken: unreadable or damaged files, levels that do not belong (which field differs),
    // gaps in the numbers, levels with empty cells ("2.tsr: 17 of 80 cells empty (a stopped run)").
    const std::vector<Problem>& problems() const { return problems_; }
    bool complete() const { return problems_.empty(); }

private:
    std::string folder_;
    std::vector<LevelFile> levels_;
    std::vector<NumberedLevel> later_;
    std::vector<Problem> problems_;
};

}  // namespace tessaro::reader
