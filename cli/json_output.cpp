/*
 * Builds the JSON answers of --info and --verify as a tree of JsonValue and prints each tree as
 * one document on stdout. Level entries of both commands go through setHeader and setTable, so
 * their fields carry the same names. Broken level files do not end a folder's listing: each
 * becomes a problem in the document, a message on stderr and a changed status. VerifyReport
 * gathers entries while a check runs, and document puts them together at the end.
 */
#include "cli/json_output.hpp"

#include <cstdio>
#include <filesystem>
#include <map>

#include "platform/json_text.hpp"
#include "platform/level_layout.hpp"
#include "platform/message_format.hpp"
#include "reader/pyramid.hpp"
#include "reader/reader_messages.hpp"

namespace tessaro::cli {

namespace {

namespace fs = std::filesystem;
namespace layout = platform::layout;

constexpr const char* programName = "tessaro-convert";

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The level's number when the file is named as a level file ("7.tsr"), null otherwise.
JsonValue levelOfName(const std::string& path)
{
    const std::string name = fileName(path);
    const std::size_t digits = name.find_first_not_of("0123456789");
    // The npos test covers an empty name and one of digits alone, and it must precede the access
    // to name[0]. At most nine digits keep stoi within int. So "12.tsr" gives 12, while "07.tsr",
    // "0.tsr" and "7.tsr.bak" give null.
    if (digits == 0 || digits == std::string::npos || digits > 9 || name[0] == '0' || name.substr(digits) != ".tsr") return nullptr;
    return std::stoi(name.substr(0, digits));
}

JsonValue pixelsName(int pixelKind)
{
    // The literal relies on JsonValue's const char* constructor; without it the pointer would
    // convert to bool and print as true.
    if (pixelKind == layout::pixelKind24) return "24-bit";
    if (pixelKind == layout::pixelKind8) return "8-bit with a palette";
    return nullptr;
}

JsonValue methodName(int method)
{
    if (method == layout::methodJpeg) return "jpeg";
    if (method == layout::methodPng) return "png";
    return nullptr;
}

// The header's fields: the codes as stored, and their names (null for a code of no known kind).
void setHeader(JsonValue& level, const layout::Header& h)
{
    level.set("width", h.width);
    level.set("height", h.height);
    // The braces make a narrowing conversion a compile error, should the type of the stored code
    // ever grow beyond int.
    level.set("pixelKind", int{h.pixelKind});
    level.set("pixels", pixelsName(h.pixelKind));
    level.set("cellSize", int{h.cellSize});
    level.set("methodCode", int{h.method});
    level.set("method", methodName(h.method));
    level.set("decimation", int{h.decimation});
    level.set("dataStart", h.dataStart);
}

// Needs a file that LevelFile::open has accepted, so an entry for a refused file lacks these
// members instead of showing zeros.
void setTable(JsonValue& level, const reader::LevelFile& f)
{
    level.set("columns", f.columns());
    level.set("rows", f.rows());
    level.set("cells", f.cellCount());
    level.set("fileSize", f.fileSize());
    level.set("emptyCells", f.emptyCells());
}

}  // namespace

JsonValue& JsonValue::set(const std::string& name, JsonValue value)
{
    // Throws std::bad_variant_access unless the value is an object, so start from
    // JsonValue::object(); a default value is null and takes no members.
    auto& members = std::get<Object>(value_);
    for (auto& [key, member] : members)
        if (key == name) {
            // The replaced member keeps its place, so setting a name twice changes neither the
            // order nor the number of members.
            member = std::move(value);
            return *this;
        }
    members.emplace_back(name, std::move(value));
    return *this;
}

JsonValue& JsonValue::push(JsonValue value)
{
    // Like set, this throws on the wrong kind of value: only one made by JsonValue::array() takes
    // elements.
    std::get<Array>(value_).push_back(std::move(value));
    return *this;
}

std::string JsonValue::text() const
{
    std::string out;
    write(out, 0);
    // Added here and not in write, because a nested value may still be followed by a comma.
    out += '\n';
    return out;
}

// Writes the value where the output stands, with the first line already indented by the caller;
// depth is used for the elements and the closing bracket. An array of 1 and 2 at depth 0 gives
// "[", then "  1,", "  2" and "]" on lines of their own.
void JsonValue::write(std::string& out, int depth) const
{
    if (std::holds_alternative<std::nullptr_t>(value_)) {
        out += "null";
    } else if (const bool* b = std::get_if<bool>(&value_)) {
        out += *b ? "true" : "false";
    } else if (const std::int64_t* n = std::get_if<std::int64_t>(&value_)) {
        out += std::to_string(*n);
    } else if (const double* d = std::get_if<double>(&value_)) {
        char number[32];
        // Three decimals, always written out: 2 held as a double prints as 2.000, while a whole
        // number held as std::int64_t prints as 2.
        std::snprintf(number, sizeof number, "%.3f", *d);
        out += number;
    } else if (const std::string* s = std::get_if<std::string>(&value_)) {
        platform::appendJsonString(out, *s);
    } else if (const Array* a = std::get_if<Array>(&value_)) {
        if (a->empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (std::size_t i = 0; i < a->size(); ++i) {
            indent(out, depth + 1);
            (*a)[i].write(out, depth + 1);
            // JSON allows no comma after the last element, so that one gets the line end alone.
            out += i + 1 < a->size() ? ",\n" : "\n";
        }
        indent(out, depth);
        out += ']';
    } else {
        // Object is the one alternative left here. A new type in the variant needs its own branch
        // above, or this get would throw for it.
        const Object& o = std::get<Object>(value_);
        if (o.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        for (std::size_t i = 0; i < o.size(); ++i) {
            indent(out, depth + 1);
            platform::appendJsonString(out, o[i].first);
            out += ": ";
            o[i].second.write(out, depth + 1);
            out += i + 1 < o.size() ? ",\n" : "\n";
        }
        indent(out, depth);
        out += '}';
    }
}

void printJson(const JsonValue& document)
{
    // The whole text is built before anything is written, so an exception while building it leaves
    // no partial document on stdout.
    const std::string text = document.text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

JsonValue sourceInfoJson(const std::string& path, const std::optional<SourceFacts>& facts, const std::vector<std::string>& problems)
{
    JsonValue doc = JsonValue::object();
    doc.set("kind", "source");
    doc.set("path", path);
    // A refused source has no facts, and its document holds only kind, path and problems.
    if (facts) {
        if (facts->decoded) doc.set("format", facts->decoded->format);
        doc.set("width", facts->width);
        doc.set("height", facts->height);
        if (facts->decoded) {
            doc.set("bands", facts->decoded->bands);
            doc.set("bitsPerSample", facts->decoded->bitsPerSample);
            doc.set("reading", facts->decoded->reading);
            doc.set("orientation", facts->decoded->orientation);
            // An empty reason means the image is read in pieces; both members are then left out.
            if (!facts->decoded->decodedWhole.empty()) {
                doc.set("decodedWhole", facts->decoded->decodedWhole);
                doc.set("maxPixels", facts->decoded->maxPixels);
            }
        }
        doc.set("bitsPerPixel", facts->bitsPerPixel);
        doc.set("dataSize", facts->dataSize);
        doc.set("maxLevels", facts->maxLevels);
    }
    JsonValue list = JsonValue::array();
    for (const std::string& p : problems) list.push(p);
    // Set in every case, so a reader of the document finds an empty array, not a missing member,
    // when nothing is wrong.
    doc.set("problems", std::move(list));
    return doc;
}

JsonValue levelFileJson(const std::string& path, std::string& problem)
{
    JsonValue level = JsonValue::object();
    level.set("file", fileName(path));
    level.set("path", path);
    level.set("level", levelOfName(path));
    const auto bytes = reader::readHeaderBytes(path);  // a pipe is refused at once, never waited on
    // The header is decoded apart from the full check below, so a file that breaks a rule further
    // on still shows its header fields.
    if (const auto h = bytes ? layout::decodeHeader(bytes->data()) : std::nullopt) setHeader(level, *h);
    JsonValue problems = JsonValue::array();
    try {
        const reader::LevelFile f = reader::LevelFile::open(path);
        setTable(level, f);
        // Callers tell success by an empty string, so text left over from an earlier file has to
        // go.
        problem.clear();
    } catch (const reader::ELevelFileInvalid& e) {
        // Only a broken rule is turned into an entry; any other exception passes to the caller.
        problem = e.what();
        problems.push(problem);
    }
    level.set("problems", std::move(problems));
    return level;
}

// --info --json on a level file or a folder of them.
int runLevelInfoJson(const Options& options)
{
    // The error_code overloads do not throw: a path that cannot be examined counts as no folder
    // and goes on to the existence test.
    std::error_code ec;
    const bool folder = fs::is_directory(options.source, ec);
    JsonValue doc = JsonValue::object();
    doc.set("kind", folder ? "folder" : "level file");
    doc.set("path", options.source);
    JsonValue levels = JsonValue::array();
    JsonValue problems = JsonValue::array();
    // Each return goes through this, so the document is printed for failures too. It moves the two
    // arrays away and may therefore run only once, as the last step.
    const auto done = [&](int status) {
        doc.set("levels", std::move(levels));
        doc.set("problems", std::move(problems));
        printJson(doc);
        return status;
    };
    // Ordered by level number, so level 2 is listed before level 10, which an order by name would
    // reverse.
    std::map<int, std::string> found;
    if (!folder) {
        if (!fs::exists(options.source, ec)) {
            const std::string problem =
                options.source + ": " + platform::formatMessage(reader::message::CannotOpen, {"No such file or directory"});
            problems.push(problem);
            std::fprintf(stderr, "%s: %s\n", programName, problem.c_str());
            return done(exitBadSource);
        }
        // The key 0 is only a filler: the loop ignores it, and the entry's level comes from the
        // file's name.
        found.emplace(0, options.source);
    } else {
        try {
            found = reader::findLevelFiles(options.source);
        } catch (const reader::EPyramidUnreadable& e) {
            problems.push(std::string(e.what()));
            std::fprintf(stderr, "%s: %s\n", programName, e.what());
            return done(exitBadSource);
        }
    }
    bool allGood = true;
    for (const auto& [k, path] : found) {
        std::string problem;
        // Must run before the test below, since it fills problem. The entry is added for a broken
        // file as well.
        levels.push(levelFileJson(path, problem));
        if (!problem.empty()) {
            allGood = false;
            std::fprintf(stderr, "%s: %s\n", programName, problem.c_str());
            // The same text stands in the level's own problems; this list gathers those of all
            // files.
            problems.push(problem);
        }
    }
    // A broken rule gives exitProblemsFound, whereas a path that is missing or a folder that
    // cannot be searched has already returned exitBadSource.
    return done(allGood ? exitOk : exitProblemsFound);
}

void VerifyReport::addLevel(int level, const reader::LevelFile& file, std::int64_t damagedCells, bool complete)
{
    JsonValue entry = JsonValue::object();
    entry.set("level", level);
    entry.set("file", fileName(file.path()));
    entry.set("path", file.path());
    setHeader(entry, file.header());
    setTable(entry, file);
    entry.set("damagedCells", damagedCells);
    entry.set("complete", complete);
    levels_.push(std::move(entry));
}

void VerifyReport::addProblem(int level, const std::string& message)
{
    JsonValue p = JsonValue::object();
    p.set("level", level);
    p.set("message", message);
    problems_.push(std::move(p));
    // Counted separately because JsonValue offers no way to ask an array for its length.
    ++problemCount_;
}

void VerifyReport::addCellProblem(int level, const reader::LevelFile& file, std::int64_t index, const std::string& message)
{
    JsonValue p = JsonValue::object();
    p.set("level", level);
    p.set("cell", index);
    // Cells are numbered row by row from 0: with 5 columns, index 13 is column 3, row 2. The file
    // must have at least one column.
    p.set("column", static_cast<int>(index % file.columns()));
    p.set("row", static_cast<int>(index / file.columns()));
    p.set("message", message);
    problems_.push(std::move(p));
    ++problemCount_;
}

// Copies the gathered arrays, so the report stays usable after the call.
JsonValue VerifyReport::document(std::int64_t cells, double seconds, bool stopped) const
{
    JsonValue doc = JsonValue::object();
    doc.set("kind", "pyramid");
    doc.set("folder", folder_);
    // Rests on the recorded problems and the stop alone. A damagedCells count or a false complete
    // passed to addLevel does not change it, so each failure must also be added as a problem.
    doc.set("complete", problemCount_ == 0 && !stopped);
    doc.set("stopped", stopped);
    doc.set("levels", levels_);
    doc.set("cells", cells);
    doc.set("seconds", seconds);
    doc.set("problems", problems_);
    return doc;
}

}  // namespace tessaro::cli
