#include "viewer/snapshot.hpp"

#include <QFile>
#include <QImageWriter>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <ostream>
#include <string>

#include "reader/pyramid.hpp"

namespace tessaro::viewer {
namespace {

template <class... Args>
std::string format(std::string_view pattern, Args... args)
{
    const std::string p(pattern);
    const int n = std::snprintf(nullptr, 0, p.c_str(), args...);
    std::string out(static_cast<std::size_t>(std::max(n, 0)) + 1, '\0');
    std::snprintf(out.data(), out.size(), p.c_str(), args...);
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

int fail(std::ostream& errors, int status, const std::string& text)
{
    errors << "tessaro-view: " << text << '\n';
    return status;
}

}  // namespace

QImage renderRegion(const reader::LevelFile& level, int levelNumber, const LevelRegion& r)
{
    if (r.x < 0 || r.y < 0 || r.width < 1 || r.height < 1 || std::int64_t{r.x} + r.width > level.width() ||
        std::int64_t{r.y} + r.height > level.height())
        RaiseError<ERegionOutside>(
            format(message::RegionOutside, r.x, r.y, r.width, r.height, levelNumber, level.width(), level.height()));
    QImage image(r.width, r.height, QImage::Format_RGB888);
    if (image.isNull()) return image;
    const int cs = level.cellSize();
    for (int row = r.y / cs; row <= (r.y + r.height - 1) / cs; ++row)
        for (int column = r.x / cs; column <= (r.x + r.width - 1) / cs; ++column) {
            const reader::CellImage cell = level.decodeCell(column, row);
            // The part of the cell inside the region, in level pixels.
            const int x0 = std::max(r.x, column * cs), x1 = std::min(r.x + r.width, column * cs + cell.width);
            const int y0 = std::max(r.y, row * cs), y1 = std::min(r.y + r.height, row * cs + cell.height);
            for (int y = y0; y < y1; ++y) {
                const std::uint8_t* from = cell.rgb.data() + (std::size_t(y - row * cs) * cell.width + (x0 - column * cs)) * 3;
                std::memcpy(image.scanLine(y - r.y) + std::size_t(x0 - r.x) * 3, from, std::size_t(x1 - x0) * 3);
            }
        }
    return image;
}

int runSnapshot(const ViewerOptions& o, std::ostream& errors)
{
    try {
        const reader::Pyramid pyramid = reader::Pyramid::open(o.path);
        const int k = o.level.value_or(1);
        const int count = static_cast<int>(pyramid.levels().size());
        if (k > count) {
            // A level file of that number that did not open or does not belong: the pyramid's fault.
            std::string why;
            for (const reader::Problem& p : pyramid.problems())
                if (p.level == k) why += (why.empty() ? "" : "; ") + p.message;
            const std::string name = std::to_string(k) + ".tsr";
            const bool fileThere = std::filesystem::exists(std::filesystem::path(pyramid.folder()) / name);
            if (why.empty() && fileThere) {
                // A level file past a break in the pyramid: the break is the reason.
                std::string before = "level " + std::to_string(count + 1);
                for (const reader::Problem& p : pyramid.problems())
                    if (p.level > count && p.level < k) {
                        before = p.message;
                        break;
                    }
                return fail(errors, exitBadPyramid, format(message::LevelPastABreak, name.c_str(), before.c_str()));
            }
            if (!why.empty()) return fail(errors, exitBadPyramid, why);
            return fail(errors, exitBadOptions, format(message::NoSuchLevel, k, pyramid.folder().c_str(), count));
        }
        const reader::LevelFile& level = pyramid.levels()[static_cast<std::size_t>(k - 1)];
        const LevelRegion region = o.region.value_or(LevelRegion{0, 0, level.width(), level.height()});
        const QImage image = renderRegion(level, k, region);
        if (image.isNull()) return fail(errors, exitFailed, format(message::OutOfMemory, region.width, region.height));
        // Only a file this run opened is removed after a failed write: a folder or a file of that name
        // that cannot be opened stays as it was.
        QFile file(QString::fromLocal8Bit(o.snapshot->c_str()));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return fail(errors, exitWriteFailed, format(message::CannotWrite, o.snapshot->c_str(), file.errorString().toStdString().c_str()));
        QImageWriter writer(&file, "png");
        if (!writer.write(image) || !file.flush()) {
            const std::string why = writer.error() != QImageWriter::UnknownError ? writer.errorString().toStdString()
                                                                                 : file.errorString().toStdString();
            file.close();
            file.remove();  // no half-written picture left behind
            return fail(errors, exitWriteFailed, format(message::CannotWrite, o.snapshot->c_str(), why.c_str()));
        }
        return exitOk;
    } catch (const ERegionOutside& e) {
        return fail(errors, exitBadOptions, e.what());
    } catch (const Exception& e) {
        return fail(errors, exitBadPyramid, e.what());
    } catch (const std::bad_alloc&) {
        return fail(errors, exitFailed, "out of memory");
    }
}

}  // namespace tessaro::viewer
