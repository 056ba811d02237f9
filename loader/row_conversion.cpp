/*
 * Works out from an image's header what it takes to reach 8-bit RGB, and turns rows of 8-bit
 * samples into three-byte pixels over a background. planConversion picks one colour route, then
 * settles the cast, the grey and the alpha, and joins the words for the steps into the plan's
 * treatment. convertRow keeps nothing between calls, so rows can be converted in any order. It
 * takes 8-bit samples, so the colour handling or the cast in the plan has to come before it.
 */
#include "loader/row_conversion.hpp"

#include <vector>

namespace tessaro::loader {

int bitsOf(SampleFormat format)
{
    switch (format) {
    case SampleFormat::UnsignedChar:
    case SampleFormat::SignedChar: return 8;
    case SampleFormat::UnsignedShort:
    case SampleFormat::SignedShort: return 16;
    case SampleFormat::UnsignedInt:
    case SampleFormat::SignedInt:
    case SampleFormat::Float: return 32;
    case SampleFormat::Double:
    case SampleFormat::Complex: return 64;
    case SampleFormat::Other: break;
    }
    return 0;
}

// The word leaves out the size: 16-bit and 32-bit unsigned samples both give "unsigned", and
// bitsOf is what tells them apart.
const char* nameOf(SampleFormat format)
{
    switch (format) {
    case SampleFormat::UnsignedChar: return "unsigned";
    case SampleFormat::SignedChar: return "signed";
    case SampleFormat::UnsignedShort: return "unsigned";
    case SampleFormat::SignedShort: return "signed";
    case SampleFormat::UnsignedInt: return "unsigned";
    case SampleFormat::SignedInt: return "signed";
    case SampleFormat::Float: return "float";
    case SampleFormat::Double: return "float";
    case SampleFormat::Complex: return "complex";
    case SampleFormat::Other: break;
    }
    return "unknown";
}

const char* nameOf(Colours colours)
{
    switch (colours) {
    case Colours::Grey: return "grey";
    case Colours::Rgb: return "RGB";
    case Colours::Cmyk: return "CMYK";
    case Colours::Lab: return "Lab";
    case Colours::LinearRgb: return "linear RGB";
    case Colours::OtherSpace: return "a colour space of its own";
    case Colours::Other: break;
    }
    return "multiband";
}

// The order of the tests decides the route: RGB with a profile takes the first branch even when it
// is 16-bit, while Lab or linear RGB takes the second with or without a profile. Since one branch
// runs, iccToSrgb and colourspaceToSrgb are never both set.
ConversionPlan planConversion(const HeaderFields& header, const Background& background)
{
    ConversionPlan plan;
    std::vector<std::string> steps;
    const bool eightBit = header.format == SampleFormat::UnsignedChar;
    const int colourBands = header.bands - (header.alpha ? 1 : 0);
    if (header.iccProfile && (header.colours == Colours::Rgb || header.colours == Colours::Grey || header.colours == Colours::Cmyk)) {
        // The profile says what the numbers mean: grey and RGB ones too are mapped to sRGB by it.
        plan.iccToSrgb = true;
        steps.push_back(std::string("converted from its ") + nameOf(header.colours) + " colour profile to sRGB");
        plan.colourBands = 3;
    } else if (header.colours == Colours::Cmyk || header.colours == Colours::Lab || header.colours == Colours::LinearRgb ||
               header.colours == Colours::OtherSpace) {
        plan.colourspaceToSrgb = true;
        steps.push_back(std::string("converted from ") + nameOf(header.colours) + " to sRGB");
        plan.colourBands = 3;
    } else if (!eightBit && (header.colours == Colours::Rgb || header.colours == Colours::Grey) &&
               (header.format == SampleFormat::UnsignedShort)) {
        // No words are added here, because the reduction to 8 bits below describes the same step.
        // Grey stays one band, unlike in the two branches above.
        plan.colourspaceToSrgb = true;
        plan.colourBands = header.colours == Colours::Grey ? 1 : 3;
    } else {
        // Fewer than three colour bands cannot make RGB, so two bands without alpha count as grey,
        // drawn from the first.
        plan.colourBands = header.colours == Colours::Grey || colourBands < 3 ? 1 : 3;
    }
    if (!eightBit) {
        const int bits = bitsOf(header.format);
        steps.push_back(std::to_string(bits) + "-bit " + (header.format == SampleFormat::Float || header.format == SampleFormat::Double ? "float " : "") +
                        "samples reduced to 8 bits");
        // What the colour handling leaves in another format (a float or 32-bit grey or RGB) is cast.
        plan.castToEightBits = !plan.iccToSrgb && !plan.colourspaceToSrgb;
    }
    if (plan.colourBands == 1) steps.push_back("grey drawn as R = G = B");
    plan.alpha = header.alpha;
    if (header.alpha) {
        if (background == white)
            steps.push_back("alpha drawn over white");
        else
            steps.push_back("alpha drawn over " + std::to_string(background[0]) + "," + std::to_string(background[1]) + "," +
                            std::to_string(background[2]));
    }
    // Five bands of 8-bit RGB with alpha give 4 colour bands against 3 kept, hence "bands after
    // the first 3 left out". Converted images are excepted: the fourth band of CMYK, say, goes
    // into the colour and is not left out.
    if (colourBands > plan.colourBands && !plan.iccToSrgb && !plan.colourspaceToSrgb)
        steps.push_back("bands after the first " + std::to_string(plan.colourBands) + " left out");
    if (header.pages > 1) steps.push_back("page " + std::to_string(header.page + 1) + " of " + std::to_string(header.pages) + " read");
    if (steps.empty()) {
        plan.treatment = "read as it is";
    } else {
        for (std::size_t i = 0; i < steps.size(); ++i) plan.treatment += (i ? ", " : "") + steps[i];
    }
    return plan;
}

namespace {

// Adding 127 before the division rounds to the nearest value. For c = 200, a = 128, b = 255 the
// sum is 25600 + 32385 + 127 = 58112, and dividing by 255 gives 227. Alpha 255 returns c and alpha
// 0 returns b exactly, and the result cannot pass 255.
inline std::uint8_t over(std::uint8_t c, std::uint8_t a, std::uint8_t b)
{
    return static_cast<std::uint8_t>((unsigned{c} * a + unsigned{b} * (255u - a) + 127u) / 255u);
}

}  // namespace

void convertRow(const std::uint8_t* in, int width, int bands, bool alpha, const Background& background, ChannelOrder order,
                std::uint8_t* out)
{
    if (width <= 0 || bands <= 0) return;
    // Green sits at 1 in both orders, so Bgr just exchanges the ends: r = 2 and b = 0.
    const int r = order == ChannelOrder::Rgb ? 0 : 2;
    const int b = 2 - r;
    const int colourBands = bands - (alpha ? 1 : 0);
    if (colourBands <= 0) {
        // Alpha alone: the background, as much as the alpha lets through, over black.
        for (int x = 0; x < width; ++x, in += bands, out += 3) {
            out[r] = over(0, in[0], background[0]);
            out[1] = over(0, in[0], background[1]);
            out[b] = over(0, in[0], background[2]);
        }
        return;
    }
    // Plain RGB needs no blending and no choice of bands; the result is what the general loop
    // below would give.
    if (!alpha && bands == 3) {
        for (int x = 0; x < width; ++x, in += 3, out += 3) {
            out[r] = in[0];
            out[1] = in[1];
            out[b] = in[2];
        }
        return;
    }
    for (int x = 0; x < width; ++x, in += bands, out += 3) {
        std::uint8_t red = in[0];
        std::uint8_t green = colourBands >= 3 ? in[1] : in[0];
        std::uint8_t blue = colourBands >= 3 ? in[2] : in[0];
        if (alpha) {
            // Alpha is the last band whatever lies between: of 5 bands it is in[4], and in[3] is
            // passed over.
            const std::uint8_t a = in[bands - 1];
            red = over(red, a, background[0]);
            green = over(green, a, background[1]);
            blue = over(blue, a, background[2]);
        }
        out[r] = red;
        out[1] = green;
        out[b] = blue;
    }
}

}  // namespace tessaro::loader
