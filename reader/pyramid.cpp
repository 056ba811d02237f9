/*
 * Finds the numbered level files of a folder and sorts them into the unbroken run from level 1,
 * later levels that still fit, and a list of problems. Both inspect and open resolve the path,
 * list the files, then pass them to inspectLevels, which opens them in rising order and measures
 * each against level 1. Problems are collected rather than thrown there; open alone turns a
 * missing level 1 into an exception.
 */
#include "reader/pyramid.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "platform/message_format.hpp"
#include "reader/reader_messages.hpp"

namespace tessaro::reader {

namespace fs = std::filesystem;
namespace layout = platform::layout;

namespace {

std::string num(std::int64_t v) { return std::to_string(v); }

using layout::levelNumberOf;

std::string nameOf(int k) { return layout::levelFileName(k); }

std::string methodName(int method)
{
    return method == layout::methodJpeg ? "jpeg" : method == layout::methodPng ? "png" : std::to_string(method);
}

// Level k's width or height from level 1's: the source size divided by the factor 2^(k-1).
std::int64_t decimated(std::int64_t size, int k) { return k - 1 < 62 ? size >> (k - 1) : 0; }

// The decimation byte of level k: the low 8 bits of 2^(k-1).
int decimationOf(int k) { return k - 1 < 8 ? 1 << (k - 1) : 0; }

}  // namespace

// Stops at the first mismatch, so a level gets one reason however many fields differ. k must be at
// least 1, because the expected size and decimation come from shifting by k - 1.
std::string whyNotBelonging(const LevelFile& f, int k, const LevelFile& first)
{
    const layout::Header& h = f.header();
    const layout::Header& r = first.header();
    if (h.pixelKind != r.pixelKind) return platform::formatMessage(message::OtherPixelKind, {num(h.pixelKind), num(r.pixelKind)});
    if (h.method != r.method) return platform::formatMessage(message::OtherMethod, {methodName(h.method), methodName(r.method)});
    const std::int64_t larger = std::max(f.width(), f.height());
    // The header field holds 16 bits, so a single cell 70000 pixels wide must store 70000 & 0xFFFF
    // = 4464. Levels of several cells must share level 1's cell size, unless level 1 is itself one
    // cell and its size is merely its larger side.
    if (f.cellCount() == 1) {
        // The last level's one cell: its cell size is the larger side, whatever level 1's is.
        if (h.cellSize != (larger & 0xFFFF))
            return platform::formatMessage(message::LastCellSize, {num(h.cellSize), num(larger), num(f.width()), num(f.height())});
    } else if (first.cellCount() > 1 && f.cellSize() != first.cellSize()) {
        return platform::formatMessage(message::OtherCellSize, {num(f.cellSize()), num(first.cellSize())});
    }
    // The shift rounds down: with level 1 at 1001 x 600, level 3 must be 250 x 150.
    const std::int64_t w = decimated(first.width(), k);
    const std::int64_t hh = decimated(first.height(), k);
    if (f.width() != w || f.height() != hh)
        return platform::formatMessage(message::OtherLevelSize,
                           {num(f.width()), num(f.height()), num(first.width()), num(first.height()), num(w), num(hh), num(k)});
    if (h.decimation != decimationOf(k))
        return platform::formatMessage(message::OtherDecimation, {num(h.decimation), num(k), num(decimationOf(k))});
    return {};
}

std::map<int, std::string> findLevelFiles(const std::string& folder)
{
    std::map<int, std::string> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw EPyramidUnreadable(folder + ": " + platform::formatMessage(message::FolderUnreadable, {ec.message()}));
    // A failed increment sets the iterator to end, so the loop just stops. The check of ec after
    // it keeps a partial listing from passing as the whole folder.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (const auto k = levelNumberOf(it->path().filename().string())) found[*k] = it->path().string();
    }
    if (ec) throw EPyramidUnreadable(folder + ": " + platform::formatMessage(message::FolderUnreadable, {ec.message()}));
    if (found.empty()) throw EPyramidUnreadable(folder + ": " + std::string(message::NoLevelFile));
    return found;
}

// The lambda picks one overload; the overloaded name LevelFile::open could not convert to a
// LevelOpener by itself.
Pyramid Pyramid::inspect(const std::string& folderOrFile) { return inspect(folderOrFile, [](const std::string& path) { return LevelFile::open(path); }); }

Pyramid Pyramid::open(const std::string& folderOrFile) { return open(folderOrFile, [](const std::string& path) { return LevelFile::open(path); }); }

Pyramid Pyramid::inspect(const std::string& folderOrFile, const LevelOpener& openLevel)
{
    std::error_code ec;
    fs::path folder(folderOrFile);
    // With ec given, a path that does not exist yields false instead of throwing, and
    // findLevelFiles then reports it as unreadable.
    if (fs::is_regular_file(folder, ec)) {
        // A level file stands for its folder; any other file is no pyramid, named as given.
        if (!levelNumberOf(folder.filename().string()))
            throw EPyramidUnreadable(folderOrFile + ": " + std::string(message::NeitherFolderNorLevelFile));
        // A bare name such as 3.tsr has no parent path, so the current folder is used.
        folder = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
    }
    return inspectLevels(folder.string(), findLevelFiles(folder.string()), openLevel);
}

Pyramid Pyramid::inspectLevels(const std::string& folder, const std::map<int, std::string>& found, const LevelOpener& openLevel)
{
    Pyramid p;
    p.folder_ = folder;
    if (found.empty()) return p;

    auto problem = [&p](int k, const std::string& reason) { p.problems_.push_back({k, nameOf(k) + ": " + reason}); };
    const int highest = found.rbegin()->first;
    int lastLevel = 0;     // the first level met that is one cell: nothing may follow it
    bool inRun = true;     // every level so far opened and belongs, so this one may extend the pyramid
    for (int k = 1; k <= highest; ++k) {
        const auto at = found.find(k);
        if (at == found.end()) {
            // Only the gap that ends the run is reported: with levels 1 and 4, level 2 is named
            // and level 3 is not. upper_bound always finds an entry, since a missing k is below
            // highest.
            if (inRun) problem(k, platform::formatMessage(message::LevelMissing, {nameOf(found.upper_bound(k)->first)}));
            inRun = false;
            continue;
        }
        std::optional<LevelFile> f;
        try {
            f.emplace(openLevel(at->second));
        } catch (const ELevelFileInvalid& e) {
            // reason() comes without the path, as problem() already puts the level's file name in
            // front.
            problem(k, e.reason());
            inRun = false;
            continue;
        }
        std::string why;
        if (k == 1) {
            if (f->header().decimation != 1) why = platform::formatMessage(message::OtherDecimation, {num(f->header().decimation), "1", "1"});
        } else if (p.levels_.empty()) {
            inRun = false;  // without level 1 there is nothing to judge it by
            continue;
        } else {
            why = whyNotBelonging(*f, k, p.levels_.front());
        }
        if (why.empty() && lastLevel != 0) why = platform::formatMessage(message::AfterLastLevel, {nameOf(lastLevel)});
        if (!why.empty()) {
            problem(k, why);
            inRun = false;
            continue;
        }
        // Set outside the run as well, so a level following a single-cell one past a gap is still
        // a problem.
        if (f->cellCount() == 1 && lastLevel == 0) lastLevel = k;
        if (!inRun) {
            p.later_.push_back({k, std::move(*f)});
            continue;
        }
        // Empty cells make the pyramid incomplete but do not end the run; the level is kept.
        if (f->emptyCells() > 0) problem(k, platform::formatMessage(message::EmptyCells, {num(f->emptyCells()), num(f->cellCount())}));
        p.levels_.push_back(std::move(*f));
    }
    // With inRun still true, every level up to highest was kept, so back() is level highest. If
    // levels 1 to 3 end with 4 cells, level 4 is reported missing. A broken run gets no such
    // message, its break being listed already.
    if (inRun && lastLevel == 0) {
        const LevelFile& top = p.levels_.back();
        problem(highest + 1, platform::formatMessage(message::LevelMissingAtEnd, {nameOf(highest), num(top.cellCount())}));
    }
    return p;
}

Pyramid Pyramid::open(const std::string& folderOrFile, const LevelOpener& openLevel)
{
    Pyramid p = inspect(folderOrFile, openLevel);
    // Level 1 is examined first, so when it was rejected the front problem is the one that
    // explains why.
    if (p.levels_.empty())
        throw EPyramidUnreadable(p.folder_ + ": " + std::string(message::NoLevelOne) +
                                 (p.problems_.empty() ? std::string() : " (" + p.problems_.front().message + ")"));
    return p;
}

}  // namespace tessaro::reader
