#pragma once
// tessaro-convert's machine-readable answers: --info --json and --verify --json print one JSON
// document each on stdout. The documents' fields are listed in the README.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/options.hpp"
#include "reader/level_file.hpp"

namespace tessaro::cli {

// A JSON value: null, a truth value, a whole number, a number, a text, an array or an object whose
// members keep the order they were set in.
class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    using Object = std::vector<std::pair<std::string, JsonValue>>;

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool value) : value_(value) {}
    JsonValue(int value) : value_(std::int64_t{value}) {}
    JsonValue(std::int64_t value) : value_(value) {}
    JsonValue(double value) : value_(value) {}
    JsonValue(const char* text) : value_(std::string(text)) {}
    JsonValue(std::string text) : value_(std::move(text)) {}
    static JsonValue array() { return JsonValue(Array{}); }
    static JsonValue object() { return JsonValue(Object{}); }

    // Adds a member to an object, or replaces the member of that name.
    JsonValue& set(const std::string& name, JsonValue value);
    // Adds an element to an array.
    JsonValue& push(JsonValue value);

    // The document, two spaces per depth, ending in a line end. A text that is not UTF-8 (a file
    // name may be any bytes) has each stray byte written as U+FFFD, so the document stays valid.
    std::string text() const;

private:
    explicit JsonValue(Array a) : value_(std::move(a)) {}
    explicit JsonValue(Object o) : value_(std::move(o)) {}
    void write(std::string& out, int depth) const;

    std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object> value_;
};

// Writes the document on stdout.
void printJson(const JsonValue& document);

// The facts --info reads from a source's header.
struct SourceFacts {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
    std::int64_t dataSize = 0;
    int maxLevels = 0;
    // An image read through libvips: what the file holds and what the reading makes of it.
    struct Decoded {
        std::string format;  // "PNG", "TIFF", …
        int bands = 0;
        int bitsPerSample = 0;
        std::string reading;  // "alpha drawn over white", …
        int orientation = 1;  // the orientation tag, 1 to 8
        std::string decodedWhole;  // why its decoder holds it whole ("a GIF"); empty when it is read in pieces
        std::int64_t maxPixels = 0;  // the limit such an image is held to
    };
    std::optional<Decoded> decoded;
};

// --info --json of a source: its facts, or none and the reason it was refused.
JsonValue sourceInfoJson(const std::string& path, const std::optional<SourceFacts>& facts,
                         const std::vector<std::string>& problems);

// The facts of one level file for --info --json: what of the header could be read, the table's facts
// when the file keeps every rule, and the rule it breaks otherwise, which is also put into `problem`
// (left empty for a file that keeps every rule).
JsonValue levelFileJson(const std::string& path, std::string& problem);

// --info --json on a level file or a folder of them: one document with every level file's facts
// and every broken rule, the messages on stderr and the status as without --json.
int runLevelInfoJson(const Options& options);

// --verify --json: every level with its facts and the cells that failed, every problem with the level
// (0 for the pyramid as a whole) and, for a cell, its place.
class VerifyReport {
public:
    explicit VerifyReport(std::string folder) : folder_(std::move(folder)) {}

    void addLevel(int level, const reader::LevelFile& file, std::int64_t damagedCells, bool complete);
    void addProblem(int level, const std::string& message);
    void addCellProblem(int level, const reader::LevelFile& file, std::int64_t index, const std::string& message);

    // The document; `cells` counts the cells of the levels read, `stopped` tells a check a signal ended.
    JsonValue document(std::int64_t cells, double seconds, bool stopped) const;

private:
    std::string folder_;
    JsonValue levels_ = JsonValue::array();
    JsonValue problems_ = JsonValue::array();
    std::size_t problemCount_ = 0;
};

}  // namespace tessaro::cli
