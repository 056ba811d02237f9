// The pyramid as the viewer's tile source. Level k of the pyramid is the image decimated by 2^(k-1),
// so the viewer's level n (0 the coarsest) is the pyramid's level N - n: its last level, a single cell
// holding the whole image, is the coarsest. Each cell is fetched with one range request and decoded
// by the browser's own JPEG or PNG decoder.
import { RangesIgnoredError } from "./level_file.js";

// `levels` are the opened LevelFile objects of levels 1..N in order. `onRangesIgnored(error)` is called
// once, for the first answer that shows the server ignores ranges; later cells then fail quietly.
export function createTileSource(OpenSeadragon, levels, { onRangesIgnored = () => {}, onCellFailed = () => {} } = {}) {
    const top = levels.length - 1;
    const image = levels[0];
    let rangesIgnored = false;

    class PyramidTileSource extends OpenSeadragon.TileSource {
        constructor() {
            super({
                width: image.width,
                height: image.height,
                tileSize: image.cellSize,
                tileOverlap: 0,
                minLevel: 0,
                maxLevel: top,
                ready: true,
            });
        }

        levelFile(level) { return levels[top - level]; }
        // Image pixels per pixel of the viewer's level: the pyramid level's factor 2^(k-1).
        factor(level) { return 2 ** (top - level); }

        getTileWidth(level) { return this.levelFile(level).cellSize; }
        getTileHeight(level) { return this.levelFile(level).cellSize; }

        // The grid of the level file, not one worked out from the image size: a decimated level is
        // the image size divided by its factor, truncated, which can have a column fewer.
        getNumTiles(level) {
            const file = this.levelFile(level);
            return new OpenSeadragon.Point(file.columns, file.rows);
        }

        // Where the cell lies in the image, in the viewer's units (the image width is 1). Level pixel X
        // is image pixel X x factor, so a cell covers its own pixels times the factor.
        getTileBounds(level, x, y, isSource) {
            const file = this.levelFile(level);
            const w = file.cellWidth(x);
            const h = file.cellHeight(y);
            if (isSource) return new OpenSeadragon.Rect(0, 0, w, h);
            const unit = this.factor(level) / image.width;
            return new OpenSeadragon.Rect(x * file.cellSize * unit, y * file.cellSize * unit, w * unit, h * unit);
        }

        getTileAtPoint(level, point) {
            const file = this.levelFile(level);
            const pixels = image.width / this.factor(level);
            const clamp = (v, n) => Math.max(0, Math.min(n - 1, v));
            return new OpenSeadragon.Point(
                clamp(Math.floor((point.x * pixels) / file.cellSize), file.columns),
                clamp(Math.floor((point.y * pixels) / file.cellSize), file.rows));
        }

        // An empty cell (a stopped run) does not exist: it is never fetched and stays blank.
        tileExists(level, x, y) {
            if (level < 0 || level > top) return false;
            const file = this.levelFile(level);
            return file.contains(x, y) && !file.cellEmpty(x, y);
        }

        getTileUrl(level, x, y) { return `${this.levelFile(level).url}#cell=${x},${y}`; }
        hasTransparency() { return false; }

        downloadTileStart(context) {
            const { level, x, y } = context.tile;
            const file = this.levelFile(level);
            const controller = new AbortController();
            context.userData.controller = controller;
            if (rangesIgnored) {
                context.fail("the server ignores range requests", null);
                return;
            }
            file.fetchCell(x, y, controller.signal).then(
                (bytes) => {
                    if (bytes === null) context.fail(`${file.name}: cell ${x}, ${y} is empty`, null);
                    else context.finish(new Blob([bytes], { type: file.mimeType }), null, "rasterBlob");
                },
                (error) => {
                    if (controller.signal.aborted) return;
                    if (error instanceof RangesIgnoredError) {
                        if (!rangesIgnored) onRangesIgnored(error);
                        rangesIgnored = true;
                    } else {
                        onCellFailed(error);
                    }
                    context.fail(String(error.message ?? error), null);
                });
        }

        downloadTileAbort(context) {
            context.userData.controller?.abort();
        }
    }

    return new PyramidTileSource();
}
