#pragma once
// The viewer page as files: index.html and viewer/… (our scripts and the pinned viewer library), found
// at run time in the install tree or the build tree, and the pyramid's description, pyramid.json.
// Everything a static web server needs beside the level files to show a pyramid.
#include <string>
#include <string_view>
#include <vector>

#include "reader/pyramid.hpp"

namespace tessaro::web {

inline constexpr std::string_view pageName = "index.html";
inline constexpr std::string_view descriptionName = "pyramid.json";

struct SiteFile {
    std::string path;  // relative, with '/' between folders: "index.html", "viewer/main.js"
    std::string bytes;
};

// The folder of the page's files: $TESSARO_SITE_DIR when set, else share/tessaro/site beside the
// program's folder (an installed program), else the build tree's copy. Raises ESiteError.
std::string findSiteRoot();

// Every regular file under the root (links are not followed). Raises ESiteError.
std::vector<SiteFile> loadSite(const std::string& root);

// The Content-Type of a file by its name's extension.
std::string_view contentTypeFor(std::string_view path);

// pyramid.json of a pyramid: its size, cell size, method, and its levels in order with their file
// names, grids and file sizes; the reader's problems, then `notes`, as problems. Only the first
// `levelCount` levels are listed.
std::string describePyramid(const reader::Pyramid& pyramid, std::size_t levelCount, const std::vector<std::string>& notes = {});
std::string describePyramid(const reader::Pyramid& pyramid);

// Writes the page, its scripts and pyramid.json into the folder of a pyramid, for static hosting;
// returns the page's path. Raises EPyramidUnreadable when the folder holds no pyramid, ESiteError when
// the page's files are missing or a file cannot be written.
std::string writeSite(const std::string& folder);

}  // namespace tessaro::web
