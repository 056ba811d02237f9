#include "page/web_site.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/message_format.hpp"
#include "page/site_errors.hpp"

#ifndef TESSARO_SITE_BUILD_DIR
#define TESSARO_SITE_BUILD_DIR ""
#endif

namespace tessaro::web {
namespace {

namespace fs = std::filesystem;

std::string programFolder()
{
    std::array<char, 4096> buffer{};
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return {};
    return fs::path(std::string(buffer.data(), static_cast<std::size_t>(n))).parent_path().string();
}

bool holdsPage(const fs::path& folder)
{
    std::error_code ec;
    return !folder.empty() && fs::is_regular_file(folder / pageName, ec);
}

void appendJsonString(std::string& out, std::string_view text)
{
    out += '"';
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

// A reader's message without the folder's own path: the page names files as the folder's visitor sees them.
std::string withoutFolder(std::string message, const std::string& folder)
{
    for (const std::string& prefix : {folder + "/", folder}) {
        if (prefix.size() <= 1) continue;
        for (std::size_t at = message.find(prefix); at != std::string::npos; at = message.find(prefix, at))
            message.erase(at, prefix.size());
    }
    return message;
}

void writeFile(const fs::path& path, std::string_view bytes)
{
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) RaiseError<ESiteError>(platform::formatMessage(message::SiteCannotWrite, {path.string(), ec ? ec.message() : std::string("write failed")}));
}

}  // namespace

std::string findSiteRoot()
{
    std::vector<fs::path> candidates;
    if (const char* env = std::getenv("TESSARO_SITE_DIR"); env && *env) candidates.emplace_back(env);
    if (const std::string program = programFolder(); !program.empty())
        candidates.push_back(fs::path(program).parent_path() / "share" / "tessaro" / "site");
    if (*TESSARO_SITE_BUILD_DIR) candidates.emplace_back(TESSARO_SITE_BUILD_DIR);
    std::string searched;
    for (const fs::path& c : candidates) {
        if (holdsPage(c)) return c.string();
        searched += (searched.empty() ? "" : ", ") + c.string();
    }
    RaiseError<ESiteError>(platform::formatMessage(message::SiteNotFound, {searched}));
}

std::vector<SiteFile> loadSite(const std::string& root)
{
    std::vector<SiteFile> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (!in) RaiseError<ESiteError>(platform::formatMessage(message::SiteCannotRead, {it->path().string()}));
        files.push_back({fs::relative(it->path(), root).generic_string(), std::move(bytes).str()});
    }
    if (ec) RaiseError<ESiteError>(platform::formatMessage(message::SiteCannotReadBecause, {root, ec.message()}));
    return files;
}

std::string_view contentTypeFor(std::string_view path)
{
    const auto endsWith = [&](std::string_view ext) { return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext; };
    if (endsWith(".tsr")) return "application/octet-stream";
    if (endsWith(".html")) return "text/html; charset=utf-8";
    if (endsWith(".js")) return "text/javascript; charset=utf-8";
    if (endsWith(".css")) return "text/css; charset=utf-8";
    if (endsWith(".json")) return "application/json";
    if (endsWith(".png")) return "image/png";
    if (endsWith(".txt")) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

std::string describePyramid(const reader::Pyramid& pyramid, std::size_t levelCount, const std::vector<std::string>& notes)
{
    const auto& levels = pyramid.levels();
    levelCount = std::min(levelCount, levels.size());
    std::string out = "{\n  \"format\": \"tessaro-pyramid\",\n";
    if (levelCount > 0) {
        const reader::LevelFile& first = levels[0];
        const auto& h = first.header();
        out += "  \"width\": " + std::to_string(first.width()) + ",\n";
        out += "  \"height\": " + std::to_string(first.height()) + ",\n";
        out += "  \"cellSize\": " + std::to_string(first.cellSize()) + ",\n";
        out += std::string("  \"method\": ") + (h.method == platform::layout::methodPng ? "\"png\"" : "\"jpeg\"") + ",\n";
        out += std::string("  \"bitsPerPixel\": ") + (h.pixelKind == platform::layout::pixelKind8 ? "8" : "24") + ",\n";
    }
    out += "  \"levelCount\": " + std::to_string(levelCount) + ",\n  \"levels\": [";
    for (std::size_t i = 0; i < levelCount; ++i) {
        const reader::LevelFile& l = levels[i];
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"level\": " + std::to_string(i + 1) + ", \"file\": ";
        appendJsonString(out, fs::path(l.path()).filename().string());
        out += ", \"width\": " + std::to_string(l.width()) + ", \"height\": " + std::to_string(l.height());
        out += ", \"cellSize\": " + std::to_string(l.cellSize()) + ", \"columns\": " + std::to_string(l.columns());
        out += ", \"rows\": " + std::to_string(l.rows()) + ", \"factor\": " + std::to_string(std::int64_t{1} << i);
        out += ", \"fileSize\": " + std::to_string(l.fileSize()) + ", \"emptyCells\": " + std::to_string(l.emptyCells()) + "}";
    }
    out += levelCount > 0 ? "\n  ],\n  \"problems\": [" : "],\n  \"problems\": [";
    std::vector<std::string> problems;
    for (const reader::Problem& p : pyramid.problems()) problems.push_back(withoutFolder(p.message, pyramid.folder()));
    problems.insert(problems.end(), notes.begin(), notes.end());
    bool firstProblem = true;
    for (const std::string& p : problems) {
        out += firstProblem ? "\n    " : ",\n    ";
        appendJsonString(out, p);
        firstProblem = false;
    }
    out += firstProblem ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

std::string describePyramid(const reader::Pyramid& pyramid) { return describePyramid(pyramid, pyramid.levels().size()); }

std::string writeSite(const std::string& folder)
{
    const reader::Pyramid pyramid = reader::Pyramid::open(folder);
    const std::vector<SiteFile> files = loadSite(findSiteRoot());
    const fs::path target(pyramid.folder());
    for (const SiteFile& f : files) writeFile(target / f.path, f.bytes);
    writeFile(target / descriptionName, describePyramid(pyramid));
    return (target / pageName).string();
}

}  // namespace tessaro::web
