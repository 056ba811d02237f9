// Any bytes as what a client sends the server: lines of a Range header, the conditional headers and
// an IIIF path, each resolved as the server resolves them against a small pyramid held in memory.
// The ranges answered lie in the file, in order, apart; an IIIF answer is a status the API knows.
// Nothing may crash, hang or allocate without bound.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/level_layout.hpp"
#include "reader/pyramid.hpp"
#include "server/byte_ranges.hpp"
#include "server/iiif.hpp"

namespace {

using namespace tessaro;

constexpr std::size_t maxInputSize = 1 << 16;

void check(bool promise)
{
    if (!promise) __builtin_trap();
}

class MemorySource final : public reader::ByteSource {
public:
    explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
    platform::ReadOutcome readAt(std::int64_t offset, std::span<std::uint8_t> out) const override
    {
        if (offset < 0 || offset >= size()) return {};
        const std::size_t n = std::min(out.size(), bytes_.size() - static_cast<std::size_t>(offset));
        std::memcpy(out.data(), bytes_.data() + offset, n);
        return {n, 0};
    }
    std::int64_t size() const override { return static_cast<std::int64_t>(bytes_.size()); }
    std::string identity() const override { return "memory"; }

private:
    std::string bytes_;
};

// One level of 300 x 200 in cells of 110 (3 x 2), each cell a few bytes: enough for the image
// service's parsing, which never decodes a cell that matches a tile at scale 1 (any other picture
// stops at its first cell, which does not decode).
const reader::Pyramid& pyramid()
{
    static const reader::Pyramid p = [] {
        namespace layout = platform::layout;
        layout::Header h;
        h.width = 300;
        h.height = 200;
        h.cellSize = 110;
        h.decimation = 1;
        h.dataStart = static_cast<std::int32_t>(layout::dataStartFor(6));
        const auto header = layout::encodeHeader(h);
        std::string file(header.begin(), header.end());
        file.resize(static_cast<std::size_t>(h.dataStart));
        for (int i = 0; i < 6; ++i) {
            file += "cell" + std::to_string(i);
            layout::putLe(reinterpret_cast<std::uint8_t*>(&file[22 + 4 * i]), static_cast<std::uint32_t>(file.size()), 4);
        }
        return reader::Pyramid::inspectLevels("memory", {{1, "1.tsr"}}, [file](const std::string& name) {
            return reader::LevelFile::open(std::make_shared<MemorySource>(file), name);
        });
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > maxInputSize || size < 2) return 0;
    // The first two bytes give the file's size; the rest is split into lines.
    const std::int64_t fileSize = data[0] | (data[1] << 8);
    std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string_view lines[5];
    for (auto& line : lines) {
        const std::size_t end = text.find('\n');
        line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    if (const auto asked = web::parseRangeHeader(lines[0])) {
        const web::ResolvedRanges r = web::resolveRanges(*asked, fileSize);
        check(r.ranges.size() <= web::maxRangesPerRequest);
        std::int64_t after = -2;
        for (const web::ByteRange& b : r.ranges) {
            check(r.answer == web::RangeAnswer::Partial);
            check(b.first >= 0 && b.first <= b.last && b.last < fileSize);
            check(b.first > after + 1);  // in order, apart: no byte sent twice
            after = b.last;
        }
    }
    (void)web::judgeConditions(lines[1], lines[2], lines[3], "\"0123456789abcdef\"", 784111777);
    if (const auto date = web::parseHttpDate(lines[2])) check(web::parseHttpDate(web::httpDate(*date)) == date || *date < 0);
    const web::IiifAnswer a = web::answerIiif(pyramid(), "/iiif/" + std::string(lines[4]), "http://127.0.0.1/iiif");
    // The cells are a few bytes, no picture: a request that is no cell is made from them and is 500.
    check(a.status == 200 || a.status == 303 || a.status == 400 || a.status == 404 || a.status == 500 || a.status == 501);
    return 0;
}
