#pragma once
// The view of a pyramid: paints only the cells the cache holds, the next coarser ones scaled where
// finer cells are still on their way, placeholders for empty and damaged cells, a mark on cells whose
// read failed over the network (drawn as cells on their way, asked for again by the next view), and
// the cell grid on
// request. Zoom with the wheel (around the pointer), +/- and pinch; pan by dragging and with the
// arrow keys; Home and End go to the image's corners. Cells are fetched and decoded on worker threads,
// never here, reduced when the view shows them reduced. The view works in device pixels: at a device
// pixel ratio of 2, a zoom of 1 still maps one image pixel onto one pixel of the screen.
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPointF>
#include <QRectF>
#include <QVariantAnimation>
#include <QTransform>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "viewer/cell_cache.hpp"
#include "viewer/fetch_queue.hpp"
#include "viewer/cell_decoder.hpp"
#include "viewer/fetched_cell.hpp"
#include "viewer/view_model.hpp"
#include "viewer/view_pyramid.hpp"

namespace tessaro::viewer {

// The colours of the view: its background and the placeholders of empty and damaged cells.
namespace look {
inline const QColor background{56, 56, 56};
inline const QColor emptyFill{78, 78, 78};      // an empty cell (a stopped run): hatched
inline const QColor emptyHatch{150, 150, 150};
inline const QColor damagedFill{104, 28, 28};   // a damaged cell: marked with a cross
inline const QColor damagedMark{235, 70, 60};
inline const QColor notLoadedMark{200, 200, 200};  // a cell not loaded: a dashed edge and a word
inline const QColor gridLine{255, 214, 0, 170};
}  // namespace look

// Worker threads by default: the number of cores, at most this many.
inline constexpr int maxDefaultWorkers = 4;
int defaultWorkerThreads();

class PyramidView : public QWidget {
    Q_OBJECT

public:
    explicit PyramidView(QWidget* parent = nullptr, int workerThreads = defaultWorkerThreads());
    ~PyramidView() override;

    // Shows a pyramid (or nothing, for null), fitted to the view.
    void setPyramid(std::shared_ptr<const ViewPyramid> pyramid);
    const ViewPyramid* pyramid() const { return pyramid_.get(); }

    void setCacheBudget(std::int64_t bytes);
    const CellCache<FetchedCell>& cache() const { return cache_; }
    const ViewModel& model() const { return model_; }

    void fit();
    void oneToOne();
    void zoomIn();
    void zoomOut();
    void zoomToLevel(int level);
    // The zoom steps (+/-, the buttons, a double click, a typed zoom) glide over zoomGlideMs instead of
    // jumping; the wheel and pinch zoom as they go either way.
    static constexpr int zoomGlideMs = 200;
    void setZoomAnimated(bool on);
    bool zoomAnimated() const { return zoomAnimated_; }
    bool zoomGliding() const { return zoomAnimation_.state() == QAbstractAnimation::Running; }
    // Zooms by the factor around a point of the view, gliding when that is on.
    void zoomSmoothly(double factor, QPointF at);
    // Zooms around the view's centre to the percentage (100: one image pixel to a screen pixel).
    void zoomToPercent(double percent);
    // The view as painted, in device pixels, without the overview and the buttons over it.
    QImage viewImage();
    // The source point the pointer is at while it is over the overview (not over the view itself):
    // coordinates and Ctrl+C follow it; none when it left.
    void setPointerSource(std::optional<QPointF> source);
    // The level the overview is drawn from.
    int overviewLevel() const { return overviewLevel_; }
    // Turned clockwise by a multiple of 90 degrees and mirrored left to right on the screen (after the
    // turn); the image's own coordinates stay those of the source. A new pyramid comes unturned.
    void setOrientation(int rotation, bool mirrored);
    void rotateBy(int degrees);
    void setMirrored(bool on);
    int rotation() const { return rotation_; }
    bool mirrored() const { return mirrored_; }
    // Maps the image's frame (the model's viewport, device pixels) onto the view's device pixels.
    QTransform orientation() const;
    // A point of the view (widget pixels) in the image's frame.
    QPointF toModel(QPointF widgetPoint) const;
    // The on-screen buttons over the view (the window makes them).
    void addButton(QWidget* button) { buttons_.push_back(button); }
    // Zooms by the factor around a point of the view (the wheel, pinch).
    void zoomAround(double factor, QPointF at);
    // Pans by widget pixels.
    void panBy(double dx, double dy);
    // The image's top-left corner (Home) or bottom-right corner (End) into its corner of the view.
    void showCorner(bool bottomRight);
    // Puts the source point at the view's centre (the overview's clicks).
    void centreOn(QPointF source);
    // The part of the image in the view, in source pixels.
    QRectF visibleSource() const;
    // The source point under the pointer, or at the view's centre when the pointer is elsewhere.
    QPointF pointOfInterest() const;
    // The reduction the cells of a level are decoded at for the zoom: 2^shift image pixels of that
    // level to about one screen pixel, never fewer than one.
    int shiftFor(int level) const;
    // The overview in the view's corner: shown or not, and its picture (the coarsest level, reduced).
    void setOverviewShown(bool shown);
    bool overviewShown() const { return overviewShown_; }
    class Overview* overview() const { return overviewWidget_; }
    void drawOverview(QPainter& painter, const QRectF& target) const;
    void setGridShown(bool shown);
    bool gridShown() const { return grid_; }

    // What the view asked the workers for last, most urgent first: the cells it needs and holds not.
    const std::vector<Request>& lastRequests() const { return requested_; }
    // Cells of the level shown that lie under the view, how many of them are drawn from their own
    // pixels or as a placeholder, and how many are not loaded because their read failed over the
    // network (they wait for the next view).
    std::int64_t visibleCells() const;
    std::int64_t loadedCells() const;
    std::int64_t notLoadedCells() const;
    // Every cell under the view can be drawn from the level shown.
    bool frameComplete() const { return pyramid_ && loadedCells() == visibleCells(); }
    // The reason a cell of the level shown is drawn as damaged, if it is (any reduction of it).
    std::optional<QString> damageOf(const CellKey& key) const;
    // The reason a cell of the level shown is not loaded, if its read failed over the network (and
    // has not gone through since).
    std::optional<QString> notLoadedOf(const CellKey& key) const;
    // Where the view is over the image, to put a pyramid opened again at the same place.
    struct Place {
        double zoom = 1;
        QPointF centre;  // in source pixels
        int rotation = 0;
        bool mirrored = false;
        bool fitted = true;
    };
    Place place() const;
    void setPlace(const Place& place);
    // Takes the cells the workers have finished into the cache (done by itself when they report).
    void takeFetchedCells();
    // The cells under the view are more than the cache can hold: some stay undrawn.
    bool overBudget() const { return overBudget_; }
    // No request pending or under way.
    bool fetchIdle() const { return !queue_ || queue_->idle(); }

signals:
    // The zoom, the place or the level shown changed.
    void viewChanged();
    // Cells arrived in the cache.
    void cellsArrived();
    // The pointer moved over the view: its place in source pixels.
    void pointerMoved(QPointF source);
    void pointerLeft();
    // A frame was painted; complete when every cell under the view came from the level shown.
    void painted(bool complete);
    // A cell arrived damaged: the reason names the file and the cell. Once per cell and pyramid.
    void cellProblem(const CellKey& key, const QString& reason);
    // A cell's read from a web server failed: it is not loaded, and asked for again by the next view.
    // Once until it comes, or until it fails for another reason.
    void cellNotLoaded(const CellKey& key, const QString& reason);
    // A cell whose read from a web server had failed arrived whole (or damaged, said then by
    // cellProblem) when asked for again, failed for another reason, or is no longer wanted by the
    // view: its earlier reason no longer stands.
    void cellRecovered(const CellKey& key, const QString& reason);
    // A read found the pyramid on the server replaced since it was opened (another ETag or size):
    // nothing it holds now belongs to the tables read. At most once per batch of cells arrived.
    void pyramidReplaced(const QString& reason);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    void refresh();
    bool cellEmpty(const CellKey& key) const;
    bool cellCut(const CellKey& key) const;
    const ViewLevel& levelOf(int level) const { return pyramid_->levels[static_cast<std::size_t>(level - 1)]; }
    // The cached cell of a level at the given reduction, or at the nearest other one the cache holds
    // as a whole cell (never in parts), with its pixels.
    const FetchedCell* findAnyReduction(CellKey key);
    // The parts a cell is read in at the key's reduction; those that meet the view; where one lands.
    PartGrid partsFor(const CellKey& key) const;
    std::vector<int> visibleParts(const CellKey& key) const;
    QRect partRect(const CellKey& key, const PartGrid& grid, int part) const;
    // Every visible part of the cell is in the cache, loaded.
    bool cellLoaded(const CellKey& key) const;
    // A visible part of the cell is in the cache as not loaded.
    bool cellFailed(const CellKey& key) const;
    QPointF toDevice(QPointF p) const { return p * dpr_; }
    void drawCell(QPainter& painter, const QImage& image, const QRect& target, const QRect& clip);
    void drawGrid(QPainter& painter, int level);

    void planOverview();
    int chooseOverviewLevel() const;
    int overviewLevel_ = 0;
    int rotation_ = 0;
    bool mirrored_ = false;
    void applyViewport();
    bool zoomAnimated_ = false;
    QVariantAnimation zoomAnimation_;
    double zoomTarget_ = 1.0;
    Point zoomAnchor_{};
    std::optional<QPointF> pointerSource_;
    std::vector<QWidget*> buttons_;
    std::shared_ptr<const ViewPyramid> pyramid_;
    class Overview* overviewWidget_ = nullptr;
    bool overviewShown_ = false;  // the window turns it on
    int overviewShift_ = 0;
    QImage overviewImage_;  // the coarsest level at overviewShift_, filled in as its cells arrive
    std::unordered_map<CellKey, QString, CellKeyHash> damaged_;    // cells found damaged (keyed at shift 0, the first of its parts), and why
    std::unordered_map<CellKey, QString, CellKeyHash> notLoaded_;  // cells whose read failed over the network, keyed so, and why
    std::unordered_set<CellKey, CellKeyHash> retry_;               // the cache's entries of failed reads, dropped at the next view
    double dpr_ = 1.0;
    ViewModel model_;
    CellCache<FetchedCell> cache_;
    std::unique_ptr<FetchQueue<FetchedCell>> queue_;
    std::vector<Request> requested_;
    std::unordered_set<CellKey, CellKeyHash> planned_;  // the cells of this view the cache can hold at once
    bool overBudget_ = false;
    int workerThreads_;
    bool grid_ = false;
    bool fitted_ = true;  // fitted since opening and not zoomed or panned: a resize fits again
    bool dragging_ = false;
    QPointF dragFrom_;
    std::optional<QPointF> pointer_;  // where the pointer is over the view, while it is
    double pinchScale_ = 1.0;
};

}  // namespace tessaro::viewer
