// Our side of the image loader on arbitrary bytes: the header fields the library would hand over
// (size, bands, sample kind, colours, alpha, profile, pages) planned into steps and words, then rows
// of every band count made into RGB and BGR over a background taken from the input. Nothing may
// read past the row it is given or write past the row it fills.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "loader/row_conversion.hpp"

using namespace tessaro::loader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8 || size > (1u << 16)) return 0;
    HeaderFields header;
    header.width = 1 + data[0] % 64;
    header.height = 1 + data[1] % 8;
    header.bands = 1 + data[2] % 6;
    header.format = static_cast<SampleFormat>(data[3] % 10);
    header.colours = static_cast<Colours>(data[4] % 7);
    header.alpha = (data[5] & 1) != 0 && header.bands > 1;
    header.iccProfile = (data[5] & 2) != 0;
    header.pages = 1 + (data[5] >> 2) % 4;
    header.page = data[6] % header.pages;
    const Background background{data[7], static_cast<std::uint8_t>(data[7] * 3), static_cast<std::uint8_t>(data[7] ^ 0x5A)};
    const ConversionPlan plan = planConversion(header, background);
    if (plan.treatment.empty() || (plan.colourBands != 1 && plan.colourBands != 3)) std::abort();

    const std::uint8_t* samples = data + 8;
    const std::size_t rowBytes = static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.bands);
    // Each row in a buffer of its exact size, so the sanitizer sees any read beyond it.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(header.width) * 3);
    for (std::size_t at = 0; at + rowBytes <= size - 8; at += rowBytes) {
        std::vector<std::uint8_t> row(samples + at, samples + at + rowBytes);
        for (ChannelOrder order : {ChannelOrder::Rgb, ChannelOrder::Bgr}) {
            convertRow(row.data(), header.width, header.bands, header.alpha, background, order, out.data());
            // Without alpha, a pixel of three bands or more keeps its colour samples.
            if (!header.alpha && header.bands >= 3) {
                const int r = order == ChannelOrder::Rgb ? 0 : 2;
                if (out[static_cast<std::size_t>(r)] != row[0] || out[1] != row[1] || out[static_cast<std::size_t>(2 - r)] != row[2]) std::abort();
            }
        }
    }
    return 0;
}
