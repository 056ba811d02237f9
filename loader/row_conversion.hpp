#pragma once
// Our side of the image loader, free of the library that decodes: what an image's header asks to be
// done to reach 8-bit RGB, said in words, and the rows of 8-bit samples the library hands over made
// into RGB (or BGR) over the chosen background.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tessaro::loader {

// The kind of each sample as the file holds it.
enum class SampleFormat { UnsignedChar, SignedChar, UnsignedShort, SignedShort, UnsignedInt, SignedInt, Float, Double, Complex, Other };

// What the samples stand for, as the library guesses it from the header.
// OtherSpace: a colour space of its own (XYZ, LCh, HSV...); Other: bands that are no colours.
enum class Colours { Grey, Rgb, Cmyk, Lab, LinearRgb, OtherSpace, Other };

// The header of an image as the library reads it.
struct HeaderFields {
    int width = 0;
    int height = 0;
    int bands = 0;
    SampleFormat format = SampleFormat::UnsignedChar;
    Colours colours = Colours::Rgb;
    bool alpha = false;       // the last band is alpha
    bool iccProfile = false;  // an embedded colour profile
    int pages = 1;
    int page = 0;             // the page read, 0 = the first
};

// How the image reaches 8-bit RGB.
struct ConversionPlan {
    bool iccToSrgb = false;       // through the embedded profile
    bool colourspaceToSrgb = false;  // through the library's colour handling (CMYK, Lab, 16-bit, linear light)
    bool castToEightBits = false;    // what is left not 8-bit is cast
    int colourBands = 3;           // after the steps: 1 (grey) or 3
    bool alpha = false;            // after the steps, one alpha band follows
    std::string treatment;         // in words: "alpha drawn over white", "read as it is"
};

// The 8-bit background alpha is drawn over.
using Background = std::array<std::uint8_t, 3>;
inline constexpr Background white{255, 255, 255};

// The plan for a header: the steps and their description. Bands beyond the colour and alpha bands
// (a scanner's extra channels) are not read.
ConversionPlan planConversion(const HeaderFields& header, const Background& background = white);

// Bits per sample of a format (8, 16, 32, 64; 0 for an unknown one), for the facts shown.
int bitsOf(SampleFormat format);
const char* nameOf(SampleFormat format);
const char* nameOf(Colours colours);

enum class ChannelOrder { Rgb, Bgr };

// One row of `width` 8-bit pixels of `bands` samples (1 grey, 2 grey and alpha, 3 RGB, 4 RGB and alpha;
// more: the first 3 are RGB and, with `alpha`, the last is alpha) into width x 3 bytes in `order`.
// Alpha a draws colour c over background b as (c a + b (255 - a) + 127) / 255.
void convertRow(const std::uint8_t* in, int width, int bands, bool alpha, const Background& background, ChannelOrder order,
                std::uint8_t* out);

}  // namespace tessaro::loader
