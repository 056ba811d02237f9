/*
 * Walks the first bytes of a Netpbm file field by field and compares the sample bytes its header
 * calls for with the file's length. The result is a reason in words, or an empty text both for a
 * sound header and for a file of another kind. The same walk fills in the sample layout. One
 * public function keeps just the reason; the other keeps the layout and accepts just the simplest
 * binary rows.
 */
#include "loader/netpbm_header.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace tessaro::loader {

namespace {

bool isSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isWholeNumber(std::string_view token)
{
    // Ten digits hold at most 9999999999, so the later conversion to 64 bits cannot overflow.
    // Leading zeros count towards the ten.
    if (token.empty() || token.size() > 10) return false;
    for (char c : token)
        if (c < '0' || c > '9') return false;
    return true;
}

// A PFM's scale: a decimal number, not zero.
bool isScale(std::string_view token)
{
    if (token.empty() || token.size() > 64) return false;
    const std::string text(token);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The whole token must be consumed, so "1.0x" fails. "-1.0" passes, while "inf" and an
    // overflowing "1e999" are stopped by isfinite.
    return end == text.c_str() + text.size() && std::isfinite(v) && v != 0.0;
}

}  // namespace

namespace {

// The check, and what the header says when it passes (kind 0 when the file is no Netpbm file).
std::string checkHeader(std::span<const std::uint8_t> head, std::int64_t fileSize, NetpbmSamples& samples)
{
    // Cleared first, so that the early returns leave kind 0 rather than values from an earlier
    // call.
    samples = {};
    if (head.size() < 2 || head[0] != 'P') return {};
    const char kind = static_cast<char>(head[1]);
    const bool pfm = kind == 'F' || kind == 'f';
    if (!pfm && (kind < '1' || kind > '6')) return {};
    const bool bitmap = kind == '1' || kind == '4';
    const std::string format = bitmap ? "PBM" : (kind == '2' || kind == '5') ? "PGM" : pfm ? "PFM" : "PPM";
    const std::string damaged = "its " + format + " header is damaged: ";
    const int fields = bitmap ? 2 : 3;
    const char* names[] = {"width", "height", pfm ? "scale" : "maximum value"};
    const char* after[] = {"magic number", "width", "height"};

    std::size_t at = 2;
    std::uint64_t values[3] = {};
    for (int f = 0; f < fields; ++f) {
        // White space, and comments from "#" to the line's end, before each field.
        const std::size_t before = at;
        // A comment stops at its line end, which the next pass then takes as white space; several
        // comments and blank lines may follow one another.
        while (at < head.size()) {
            if (isSpace(head[at])) {
                ++at;
            } else if (head[at] == '#') {
                while (at < head.size() && head[at] != '\n' && head[at] != '\r') ++at;
            } else {
                break;
            }
        }
        if (at >= head.size()) {
            // When head is already full, the header may go on beyond it, so the length is blamed
            // instead of a missing field.
            if (head.size() >= netpbmHeaderBytes) return damaged + "it is longer than " + std::to_string(netpbmHeaderBytes) + " bytes";
            return damaged + "the " + names[f] + " is missing";
        }
        // Catches "P5640 480", where the width touches the magic number. "P5#note" is accepted, as
        // a comment also separates.
        if (at == before) return damaged + "no white space follows the " + after[f];
        const std::size_t start = at;
        while (at < head.size() && !isSpace(head[at]) && head[at] != '#') ++at;
        const std::string_view token(reinterpret_cast<const char*>(head.data()) + start, at - start);
        if (pfm && f == 2) {
            // The scale is checked but not stored, so values[2] stays 0 for a PFM.
            if (!isScale(token)) return damaged + "the scale is not a number other than 0";
            continue;
        }
        if (!isWholeNumber(token)) return damaged + "the " + names[f] + " is not a whole number";
        values[f] = std::strtoull(std::string(token).c_str(), nullptr, 10);
    }
    // One white-space byte ends the header; the samples follow it.
    if (at >= head.size()) return head.size() >= netpbmHeaderBytes ? damaged + "it is longer than " + std::to_string(netpbmHeaderBytes) + " bytes"
                                                                    : damaged + "it ends before its samples";
    // Unlike between fields, "#" is refused here. Just one byte is skipped after this, since a
    // sample may itself have the value of a space.
    if (!isSpace(head[at])) return damaged + "no white space follows the " + names[fields - 1];
    ++at;

    const std::uint64_t width = values[0], height = values[1];
    // These bounds also keep the row size below from overflowing: even 12 bytes for each of
    // 2147483647 pixels fits easily in 64 bits.
    if (width < 1 || width > 0x7FFFFFFFu) return damaged + "the width " + std::to_string(width) + " is not between 1 and 2147483647";
    if (height < 1 || height > 0x7FFFFFFFu) return damaged + "the height " + std::to_string(height) + " is not between 1 and 2147483647";
    if (!bitmap && !pfm && (values[2] < 1 || values[2] > 65535))
        return damaged + "the maximum value " + std::to_string(values[2]) + " is not between 1 and 65535";

    // The binary kinds hold their rows in so many bytes; the plain (text) ones are the library's to read.
    std::uint64_t rowBytes = 0;
    // Bits are packed and each row is padded to a whole byte: 10 pixels take 2 bytes. For the
    // kinds below, a maximum above 255 means two bytes a sample, so a P6 row of 640 pixels with
    // maximum 65535 takes 3840.
    if (kind == '4') rowBytes = (width + 7) / 8;
    else if (kind == '5' || kind == '6') rowBytes = width * (kind == '6' ? 3u : 1u) * (values[2] > 255 ? 2u : 1u);
    else if (pfm) rowBytes = width * (kind == 'F' ? 12u : 4u);
    // Kinds 1 to 3 end here without a length check, and with samples.kind still 0.
    if (rowBytes == 0) return {};
    // A file length smaller than the header counts as no sample bytes instead of going negative,
    // which the unsigned division would turn into a huge number.
    const std::int64_t held = std::max<std::int64_t>(fileSize - static_cast<std::int64_t>(at), 0);
    // Filled in before the length check, so a file that is too short also leaves a layout here; a
    // caller must look at the returned text as well.
    samples.kind = kind;
    samples.width = width;
    samples.height = height;
    samples.maximum = values[2];
    samples.offset = static_cast<std::int64_t>(at);
    // Dividing avoids a product that can pass 2^64. With 1000 bytes held and rows of 300, 3 whole
    // rows fit, so a height of 4 is refused.
    if (static_cast<std::uint64_t>(held) / rowBytes < height) {
        const bool fits = rowBytes <= ~std::uint64_t{0} / height;
        return "it ends before its last row: it holds " + std::to_string(held) + " bytes of samples where its header calls for " +
               (fits ? std::to_string(rowBytes * height) : std::string("more than 2^64"));
    }
    return {};
}

}  // namespace

std::string netpbmHeaderProblem(std::span<const std::uint8_t> head, std::int64_t fileSize)
{
    NetpbmSamples samples;
    return checkHeader(head, fileSize, samples);
}

bool netpbmPlainSamples(std::span<const std::uint8_t> head, std::int64_t fileSize, NetpbmSamples& samples)
{
    const std::string problem = checkHeader(head, fileSize, samples);
    // An empty problem is not enough, as a file of another kind gives one too; the kind test rules
    // that out. A maximum of 255 means one byte a sample, already on the full 8-bit scale.
    return problem.empty() && (samples.kind == '5' || samples.kind == '6') && samples.maximum == 255;
}

}  // namespace tessaro::loader
