#include "cli/options.hpp"

#include "platform/core_count.hpp"
#include "platform/option_words.hpp"

#include <algorithm>

namespace tessaro::cli {
using platform::quoted;
using platform::wholeNumber;

Options parseOptions(const std::vector<std::string>& args)
{
    Options o;
    o.threads = std::min(platform::coreCount(), maxThreads);

    // --help and --version answer whatever else the line holds.
    for (const std::string& a : args) {
        if (a == "--") break;
        if (a == "--help" || a == "-h") o.help = true;
        if (a == "--version") o.version = true;
    }
    if (o.help || o.version) return o;

    platform::OptionWords<UsageError> words(args);
    while (words.next()) {
        const std::string& name = words.name();
        const auto number = [&](const std::string& text, int low, int high, const std::string& range) {
            const std::optional<int> n = wholeNumber(text);
            if (!n || *n < low || *n > high) throw UsageError(name + " must be " + range + ", not " + quoted(text));
            return *n;
        };

        if (name == "--cell-size") {
            o.cellSize = number(words.value(), minCellSize, maxCellSize, "a whole number from 50 to 250");
        } else if (name == "--levels") {
            o.levels = number(words.value(), 1, maxLevels, "a whole number from 1 to " + std::to_string(maxLevels));
        } else if (name == "--method") {
            o.method = words.value();
            if (o.method != "jpeg" && o.method != "png") throw UsageError("--method must be jpeg or png, not " + quoted(o.method));
        } else if (name == "--quality") {
            o.quality = words.value();
        } else if (name == "--threads") {
            o.threads = number(words.value(), 1, maxThreads, "a whole number from 1 to " + std::to_string(maxThreads));
        } else if (name == "--page") {
            o.page = number(words.value(), 1, 1 << 20, "a whole number from 1 on");
        } else if (name == "--background") {
            const std::string text = words.value();
            std::size_t begin = 0;
            for (int i = 0; i < 3; ++i) {
                const std::size_t end = i < 2 ? text.find(',', begin) : text.size();
                const std::optional<int> n = end == std::string::npos ? std::nullopt : wholeNumber(text.substr(begin, end - begin));
                if (!n || *n < 0 || *n > 255 || (i == 2 && text.find(',', begin) != std::string::npos))
                    throw UsageError("--background must be R,G,B, three whole numbers from 0 to 255, not " + quoted(text));
                o.background[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*n);
                begin = end + 1;
            }
        } else if (name == "--resample") {
            const std::string how = words.value();
            if (how != "point" && how != "average") throw UsageError("--resample must be point or average, not " + quoted(how));
            o.averaged = how == "average";
        } else if (name == "--grey" || name == "--gray") {
            words.flag(o.grey);
        } else if (name == "--quiet" || name == "-q") {
            words.flag(o.quiet);
        } else if (name == "--json") {
            words.flag(o.json);
        } else if (name == "--info") {
            words.flag(o.info);
        } else if (name == "--web") {
            words.flag(o.web);
        } else if (name == "--force") {
            words.flag(o.force);
        } else if (name == "--verify") {
            o.verify = true;
            if (words.inlineValue()) words.positional().push_back(*words.inlineValue());
        } else {
            throw UsageError("unknown option " + quoted(name));
        }
    }

    const std::vector<std::string>& positional = words.positional();
    if (o.json && !o.info && !o.verify) throw UsageError("--json goes with --info or --verify");
    if (o.verify) {
        if (o.info) throw UsageError("--verify and --info cannot be combined");
        if (positional.size() != 1) throw UsageError("--verify takes one FOLDER");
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
    if (positional.size() > 2) throw UsageError("too many arguments: " + quoted(positional[2]));
    o.source = positional[0];
    o.outputFolder = positional[1];
    if (o.source.empty()) throw UsageError("SOURCE is empty");
    return o;
}

std::string usageText()
{
    return R"(Usage: tessaro-convert [OPTIONS] SOURCE OUTPUT_FOLDER
       tessaro-convert --info [--json] SOURCE|LEVEL_FILE|FOLDER
       tessaro-convert --verify [--threads N] [--quiet] [--json] FOLDER

Converts SOURCE into the level files 1.tsr .. N.tsr of its pyramid in OUTPUT_FOLDER (created when
missing). Level 1 is full resolution, each next level half the size, and the last one a single cell
holding the whole image. SOURCE is an uncompressed 24-bit or 8-bit (palette) bitmap (".bmp", ".dat"),
or an image of another format read through libvips: TIFF, PNG, JPEG, PPM/PGM, WebP, JPEG 2000, HEIF,
slides. Those become 8-bit RGB: grey as R = G = B, alpha drawn over white (or --background),
16-bit, float, CMYK and colour-profiled samples converted to 8-bit sRGB.

Options (each also as --opt=VALUE):
  --cell-size N     cell edge in pixels, 50 to 250 (default 110)
  --levels N        number of levels, 1 to 32 (default: the most the source allows; a larger
                    value is limited to that)
  --method M        jpeg or png (default jpeg)
  --quality TEXT    JPEG quality, read as the window reads its quality field (default 50): the
                    number the text starts with (leading blanks and a sign allowed, no digits read
                    as 0), kept to its low 8 bits (0 to 255); the encoder then uses 1 for 0 and 100
                    for anything above 100. So "75%" is 75, "300" is 44, "-1" is 255 and so 100,
                    and "abc", "0" and "256" are all 1, the lowest quality
  --grey            greyscale JPEG cells (no effect with --method png)
  --threads N       worker threads, 1 to 1024 (default: the number of cores); also bounds the
                    threads libvips decodes with
  --resample HOW    point (default): level k takes every 2^(k-1)-th pixel of every 2^(k-1)-th row;
                    average: each pixel of a level is the mean of 2 x 2 pixels of the level below
                    (rounded half up), so the higher levels do not alias
  --page N          the page of a multi-page source to read (default 1, the first)
  --background R,G,B  what the alpha of a source is drawn over (default 255,255,255, white)
  --quiet           print nothing when the conversion succeeds; errors still go to stderr
                    (--verify: nothing when the pyramid is whole, else only its problems)
  --web             also write the viewer page (index.html, viewer/) and pyramid.json into
                    OUTPUT_FOLDER, for a web server that honours range requests; files there
                    that are not the page's (your own index.html), and links, are left alone and
                    named (exit 4); refused at once when the build has not the page's library
  --force           with --web, replace those files too (a link itself, never what it leads to)
  --info            print the source's width, height, bits per pixel, data size and maximum number
                    of levels (for an image read through libvips: its format, bands, bits per
                    sample and what the reading does to them), and convert nothing; given a
                    level file (or a folder of them), print the facts of its header (of each
                    one's) and table
  --verify          read every level file of the pyramid in FOLDER and decode every cell on all
                    cores, their decoded cells within 1 GiB together (a cell too large for that
                    is checked a row at a time): one line per level and one per problem (a damaged
                    file or cell, a level that does not belong, a gap in the numbers, a stopped
                    level); every level that belongs with level 1 is read, past a damaged one,
                    and a level cut short as far as its table reads
  --json            with --info or --verify: print one JSON document instead of the lines (the
                    sizes, kinds, levels and problems; see the README); --verify then shows no
                    progress on stderr
  --help            this text
  --version         the program's version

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
