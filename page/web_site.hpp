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

// The site file of the viewer library, without which the page cannot show a pyramid.
inline constexpr std::string_view libraryName = "viewer/openseadragon/openseadragon.min.js";

// Raises ESiteError (naming the command that installs it) when the page's files lack the library.
void requireLibrary(const std::vector<SiteFile>& files, const std::string& root);

// What marks a file as one of ours: the page by its title, pyramid.json by its format, the folder
// viewer/ by our main.js in it. The files a user keeps beside a pyramid hold none of these.
inline constexpr std::string_view pageMarker = "<title>Tessaro pyramid</title>";
inline constexpr std::string_view descriptionMarker = "\"format\": \"tessaro-pyramid\"";
inline constexpr std::string_view scriptMarker = "window.tessaroViewer";

// Writes the page, its scripts, pyramid.json and manifest.json (the IIIF manifest of the image service
// tessaro-serve gives the folder at `publicUrl`, by default its own address; labelled `label`, by
// default the folder's name) into the folder of a pyramid, for static hosting;
// returns the page's path. Every file is made through its folder's descriptor under a temporary name
// and renamed into place, and no link is ever written through. A file of ours is replaced; a file
// that is not (the user's own index.html), a link, or a viewer/ that is a link is left alone and
// named, and nothing is written: ESiteNotOurs. With `force` those are replaced too (a link itself,
// never what it leads to). Raises EPyramidUnreadable when the folder holds no pyramid, ESiteError
// when the page's files or their library are missing or a file cannot be written.
std::string writeSite(const std::string& folder, bool force = false, const std::string& publicUrl = {}, const std::string& label = {});

// The same look at the folder's files as writeSite's, before there is a pyramid to describe: raises
// ESiteNotOurs for what writeSite would refuse. A folder that is not there holds nothing to refuse.
void checkSiteFiles(const std::string& folder, bool force = false);

}  // namespace tessaro::web
