/*
 * Turns the command line of tessaro-convert into an Options value and writes the usage text, both
 * from one table of options. Each row of the table pairs the option's words for the help with a
 * function that reads its value, checks it and stores it, raising UsageError for a value it
 * refuses. parseOptions goes over the arguments twice: first only for the options that answer
 * alone, then for everything. The rules between options and the count of positional arguments are
 * checked last, once the whole line has been read.
 */
#include "cli/options.hpp"

#include "platform/core_count.hpp"
#include "platform/option_words.hpp"

#include <algorithm>
#include <string_view>

namespace tessaro::cli {
namespace {
using platform::quoted;
using platform::wholeNumber;
using Words = platform::OptionWords<UsageError>;

// The option's value, a whole number from `low` to `high` ("from `low` on" when `high` only bounds nonsense).
template <auto member, int low, int high, bool openEnded = false>
void whole(Words& words, Options& o)
{
    const std::string text = words.value();
    const std::optional<int> n = wholeNumber(text);
    // The limits are inclusive: for --cell-size, 50 and 250 pass while 49 and 251 are refused. The
    // error quotes the text as it was typed, not the number read from it.
    if (!n || *n < low || *n > high)
        throw UsageError(words.name() + " must be a whole number from " + std::to_string(low) +
                         (openEnded ? " on" : " to " + std::to_string(high)) + ", not " + quoted(text));
    // Works for a plain int and for an optional one alike. Options::levels thus holds a value only
    // when --levels was given, and stays empty to mean the source's maximum.
    o.*member = *n;
}

// The member is a template argument, so that each flag gets a plain function of its own whose
// address fits Option::read.
template <bool Options::*member>
void flag(Words& words, Options& o) { words.flag(o.*member); }

// The option's value, one of two words.
std::string eitherOf(Words& words, std::string_view first, std::string_view second)
{
    std::string text = words.value();
    // The comparison is exact, so "PNG" is refused where "png" passes. The word is returned so
    // that a caller can store it, as --method does, or compare it to get a bool, as --resample
    // does.
    if (text == first || text == second) return text;
    throw UsageError(words.name() + " must be " + std::string(first) + " or " + std::string(second) + ", not " + quoted(text));
}

// A quality the window's field reads as it is meant: a whole number from 1 to 100, also as the
// field's "75%". The field's lenient reading of other texts is the window's alone.
void quality(Words& words, Options& o)
{
    o.quality = words.value();
    // At most one "%" is taken off, and only for the check: "75%" is checked as 75, but o.quality
    // keeps "75%".
    const std::string digits = o.quality.ends_with('%') ? o.quality.substr(0, o.quality.size() - 1) : o.quality;
    const std::optional<int> q = wholeNumber(digits);
    // A lone "%" leaves no digits and is refused; the test for empty has to stand before front(),
    // which needs a character. The first character must itself be a digit, so a sign or a blank in
    // front is refused however wholeNumber reads it.
    if (!q || *q < 1 || *q > 100 || digits.empty() || digits.front() < '0' || digits.front() > '9')
        throw UsageError(words.name() + " must be a whole number from 1 to 100, or such a number followed by %, not " +
                         quoted(o.quality));
}

// Cuts the text at its commas, keeping `begin` at the start of the next piece. For "255,0,16" the
// pieces are [0,3), [4,5) and [6,8), giving 255, 0 and 16.
void background(Words& words, Options& o)
{
    const std::string text = words.value();
    std::size_t begin = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t end = i < 2 ? text.find(',', begin) : text.size();
        // A missing comma must be caught before the cut. With `end` at npos, substr would take the
        // whole rest and `end + 1` would wrap to 0, so that a lone "7" would be read three times
        // and pass as 7,7,7.
        const std::optional<int> n = end == std::string::npos ? std::nullopt : wholeNumber(text.substr(begin, end - begin));
        // The third piece runs to the end of the text, so in "1,2,3,4" it is "3,4"; the search for
        // one more comma refuses it.
        if (!n || *n < 0 || *n > 255 || (i == 2 && text.find(',', begin) != std::string::npos))
            throw UsageError(words.name() + " must be R,G,B, three whole numbers from 0 to 255, not " + quoted(text));
        o.background[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*n);
        begin = end + 1;
    }
}

void maxPixels(Words& words, Options& o)
{
    const std::string text = words.value();
    // Eighteen digits make at most 10^18 - 1, which fits a long long, so std::stoll below cannot
    // throw out_of_range. Since only digits are let through, it cannot meet a sign or a blank
    // either.
    const bool digits = !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
    // Zero is refused because Options::maxPixels uses 0 to mean that no limit was given.
    if (!digits || std::stoll(text) < 1) throw UsageError(words.name() + " must be a whole number from 1 on, not " + quoted(text));
    o.maxPixels = std::stoll(text);
}

// --verify=FOLDER names the folder.
void verify(Words& words, Options& o)
{
    o.verify = true;
    // The inline folder joins the other positional arguments, so parseOptions counts both
    // spellings alike: "--verify=a b" holds two folders and is refused there.
    if (words.inlineValue()) words.positional().push_back(*words.inlineValue());
}

// An option of the command line: how it is written, described in the usage text, and read.
struct Option {
    std::string_view name;
    // Only usageText looks at this. Whether an option takes a value is decided by its `read`
    // function, which is why --verify can accept an inline folder with no placeholder here.
    std::string_view value;  // its placeholder in the usage text; empty for a flag
    std::string_view help;   // the lines of its description, apart by '\n'
    void (*read)(Words&, Options&);
    std::string_view alias = {};  // also accepted, not shown
    bool answersAlone = false;    // answered whatever else the line holds; never given a value
};

// The order of the rows is their order in the usage text. A new option needs a row here and a
// member in Options; neither parseOptions nor usageText has to change. The lambdas must capture
// nothing, or they would not convert to the function pointer in `read`.
constexpr Option options[] = {
    {"--cell-size", "N", "cell edge in pixels, 50 to 250 (default 110)", whole<&Options::cellSize, minCellSize, maxCellSize>},
    {"--levels", "N", "number of levels, 1 to 32 (default: the most the source allows; a larger\n"
     "value is limited to that)", whole<&Options::levels, 1, maxLevels>},
    {"--method", "M", "jpeg or png (default jpeg)", [](Words& w, Options& o) { o.method = eitherOf(w, "jpeg", "png"); }},
    {"--quality", "Q", "JPEG quality, a whole number from 1 (smallest files) to 100 (best look), also\n"
     R"(written as the window's field shows it, "75%" (default 50))", quality},
    {"--grey", "", "greyscale JPEG cells (no effect with --method png)", flag<&Options::grey>, "--gray"},
    {"--threads", "N", "worker threads, 1 to 1024 (default: the number of cores), which also\n"
     "decode an image read through libvips", whole<&Options::threads, 1, maxThreads>},
    {"--resample", "HOW", "point (default): level k takes every 2^(k-1)-th pixel of every 2^(k-1)-th row;\n"
     "average: each pixel of a level is the mean of 2 x 2 pixels of the level below\n"
     "(rounded half up), so the higher levels do not alias",
     [](Words& w, Options& o) { o.averaged = eitherOf(w, "point", "average") == "average"; }},
    {"--page", "N", "the page of a multi-page source to read (default 1, the first)", whole<&Options::page, 1, 1 << 20, true>},
    {"--background", "R,G,B", "what the alpha of a source is drawn over (default 255,255,255, white)", background},
    {"--orientation", "HOW", "apply (default): a source whose orientation tag says it is stored turned or\n"
     "mirrored (a camera's photo) is turned upright; keep: its pixels as stored",
     [](Words& w, Options& o) { o.keepOrientation = eitherOf(w, "apply", "keep") == "keep"; }},
    {"--max-pixels", "N", "the most pixels of a source that its decoder holds whole, refused before\n"
     "anything is decoded when it has more; by default 8388608 (4096 x 2048) for a\n"
     "GIF, WebP, HEIF/AVIF or JPEG XL, 16777216 (4096 x 4096) for a progressive JPEG,\n"
     "an interlaced PNG or a JPEG 2000 of one tile, 33554432 (8192 x 4096) for a source\n"
     "turned upright other than by a mirror of its rows; --info states the one that\n"
     "applies", maxPixels},
    {"--accept-damaged", "", R"(convert a source whose decoder reports damage (a JPEG's "Corrupt JPEG data",)" "\n"
     "a truncated file) as the decoder gives it, with a warning naming the damage and\n"
     "the rows read when it was met; without it such a source is refused (exit 3)", flag<&Options::acceptDamaged>},
    {"--quiet", "", "print nothing when the conversion succeeds; errors still go to stderr\n"
     "(--verify: nothing when the pyramid is whole, else only its problems)", flag<&Options::quiet>, "-q"},
    {"--web", "", "also write the viewer page (index.html, viewer/) and pyramid.json into\n"
     "OUTPUT_FOLDER, for a web server that honours range requests; files there\n"
     "that are not the page's (your own index.html), and links, are left alone and\n"
     "named (exit 4); refused at once when the build has not the page's library", flag<&Options::web>},
    {"--force", "", "with --web, replace those files too (a link itself, never what it leads to)", flag<&Options::force>},
    {"--info", "", "print the source's width, height, bits per pixel, data size and maximum number\n"
     "of levels (for an image read through libvips: its format, bands, bits per\n"
     "sample and what the reading does to them), and convert nothing; given a\n"
     "level file (or a folder of them), print the facts of its header (of each\n"
     "one's) and table", flag<&Options::info>},
    {"--verify", "", "read every level file of the pyramid in FOLDER and decode every cell on all\n"
     "cores, their decoded cells within 1 GiB together (a cell too large for that\n"
     "is checked a row at a time): one line per level and one per problem (a damaged\n"
     "file or cell, a level that does not belong, a gap in the numbers, a stopped\n"
     "level); every level that belongs with level 1 is read, past a damaged one,\n"
     "and a level cut short as far as its table reads", verify},
    {"--json", "", "with --info or --verify: print one JSON document instead of the lines (the\n"
     "sizes, kinds, levels and problems; see the README); --verify then shows no\n"
     "progress on stderr", flag<&Options::json>},
    {"--help", "", "this text", flag<&Options::help>, "-h", true},
    {"--version", "", "the program's version", flag<&Options::version>, "", true},
};

// Only a full name or alias matches; a shortened one does not. The pointer leads into the constant
// table and so stays valid, and null means that there is no such option.
const Option* optionNamed(const std::string& name)
{
    const auto named = [&](const Option& option) { return name == option.name || name == option.alias; };
    const auto found = std::find_if(std::begin(options), std::end(options), named);
    return found == std::end(options) ? nullptr : found;
}

}  // namespace

Options parseOptions(const std::vector<std::string>& args)
{
    Options o;
    // Set before any option is read, so that --threads replaces it. The cap keeps the default
    // within the range that --threads accepts: 2000 cores give 1024.
    o.threads = std::min(platform::coreCount(), maxThreads);

    // --help and --version answer whatever else the line holds, even where it stands for a value.
    for (Words words(args); words.next();) {
        const Option* option = optionNamed(words.name());
        // This pass asks for no values and ignores names it does not know, so "--bogus --help"
        // still gives the help. With "--help=x" nothing is answered here.
        if (option && option->answersAlone && !words.inlineValue()) option->read(words, o);
    }
    if (o.help || o.version) return o;

    Words words(args);
    while (words.next()) {
        const Option* option = optionNamed(words.name());
        // An option that answers alone gets this far when it was written with a value: "--help=x"
        // is reported as unknown.
        if (!option || option->answersAlone) throw UsageError("unknown option " + quoted(words.name()));
        // Options are read from left to right and a later value overwrites an earlier one:
        // "--levels 2 --levels 3" leaves 3.
        option->read(words, o);
    }

    const std::vector<std::string>& positional = words.positional();
    // Has to come before the two branches below, which return, and after the whole line is read,
    // since --json may stand before the option it goes with.
    if (o.json && !o.info && !o.verify) throw UsageError("--json goes with --info or --verify");
    if (o.verify) {
        if (o.info) throw UsageError("--verify and --info cannot be combined");
        if (positional.size() != 1) throw UsageError("--verify takes one FOLDER");
        // Verifying fills `folder` alone; `source` and `outputFolder` stay empty.
        o.folder = positional[0];
        return o;
    }
    if (o.info) {
        if (positional.size() != 1) throw UsageError("--info takes one SOURCE");
        o.source = positional[0];
        return o;
    }
    if (positional.empty()) throw UsageError("SOURCE and OUTPUT_FOLDER are missing");
    if (positional.size() == 1) throw UsageError("OUTPUT_FOLDER is missing");
    // Names the first argument too many, the third one.
    if (positional.size() > 2) throw UsageError("too many arguments: " + quoted(positional[2]));
    o.source = positional[0];
    o.outputFolder = positional[1];
    if (o.source.empty()) throw UsageError("SOURCE is empty");
    return o;
}

std::string usageText()
{
    std::string text = R"(Usage: tessaro-convert [OPTIONS] SOURCE OUTPUT_FOLDER
       tessaro-convert --info [--json] SOURCE|LEVEL_FILE|FOLDER
       tessaro-convert --verify [--threads N] [--quiet] [--json] FOLDER

Converts the image SOURCE into the level files 1.tsr .. N.tsr of its pyramid in OUTPUT_FOLDER
(created when missing), each level cut into square cells stored as JPEG or PNG. Level 1 is full
resolution, each next level half the size, and the last one a single cell holding the whole image.
SOURCE is a JPEG, PNG, TIFF, PPM/PGM, WebP, JPEG 2000, HEIF, GIF, JPEG XL or OpenEXR image or a
slide, read through libvips, or an uncompressed 24-bit or 8-bit (palette) bitmap (".bmp", ".dat");
any other file is refused naming what it is. Images read through libvips become 8-bit RGB, upright
as their orientation tag says: grey as R = G = B, alpha drawn over white (or --background), 16-bit,
float, CMYK, Lab and colour-profiled samples converted to 8-bit sRGB.

Options (each also as --opt=VALUE):
)";
    // Each description starts in the column `helpColumn`, or two blanks after a longer name.
    constexpr std::size_t helpColumn = 20;
    for (const Option& option : options) {
        std::string lead = std::string("  ").append(option.name);
        if (!option.value.empty()) lead.append(" ").append(option.value);
        // "  --cell-size N" is 15 characters and is padded to 20. "  --background R,G,B" is
        // exactly 20, so it counts as a longer name and grows to 22, keeping a gap before its
        // description.
        lead.resize(lead.size() < helpColumn ? helpColumn : lead.size() + 2, ' ');
        text += lead;
        // Further lines of a description are indented to the column itself, even where the first
        // line started later.
        for (const char c : option.help) text += c == '\n' ? "\n" + std::string(helpColumn, ' ') : std::string(1, c);
        text += '\n';
    }
    // The text begins with a line break, which leaves an empty line after the last option.
    return text + R"(
The levels are written together under temporary names (k.tsr.partial-XXXXXX) and put in place
together at the end: only then do the earlier k.tsr files of the same numbers go, so the folder never
holds levels of two runs; a run that fails puts none in place. Ctrl-C (SIGINT), SIGTERM and SIGHUP
stop after the cells under way: every level is put in place with the cells finished by then (none
when no cell was; --verify stops checking). A second one ends the program at once, leaving only the
temporary files, which the next run into the folder removes.

Exit status:
  0    the pyramid was written (--verify: every level is complete and the levels belong together)
  1    the conversion failed (an encoding error, out of memory, worker threads that cannot start)
  2    bad options
  3    the source cannot be read (--verify: FOLDER holds no level file or cannot be read)
  4    a level file or the output folder cannot be written
  5    --verify found a problem (--info: a level file breaks a rule)
  129  stopped by SIGHUP
  130  stopped by Ctrl-C
  143  stopped by SIGTERM
)";
}

}  // namespace tessaro::cli
