// The pyramid as the viewer's tile source. Level k of the pyramid is the image decimated by 2^(k-1),
// so the viewer's level n (0 the coarsest) is the pyramid's level N - n: its last level, a single cell
// holding the whole image, is the coarsest. A level file is opened (header and table) when the view
// first needs one of its cells; its cells are then fetched with range requests (the cells asked for
// together that follow one another in the file with one), each one's size read from its own bytes and
// checked against the grid, and decoded by the browser's own JPEG or PNG decoder.
// A cell that does not pass is drawn crossed out in its place; one that was not loaded (no connection,
// a server too slow) stays blank and is asked for again at the next view.
import { NotLoadedError, PyramidReplacedError, RangesIgnoredError, cellRuns, encodedSize, maxCellPixels } from "./level_file.js";

// The encoded bytes of the cells fetched last, kept so that a cell the viewer asks for again (the
// navigator's view of the coarse levels, a cell the viewer's cache let go) is not fetched again.
const keptBytesLimit = 32 * 1024 * 1024;

// The colours of a damaged cell, as the desktop viewer draws one.
const damagedFill = "rgb(104, 28, 28)";
const damagedMark = "rgb(235, 70, 60)";
const damagedWord = "rgb(255, 235, 230)";

// A cell that cannot be shown: its message names the level file and the cell.
export class DamagedCellError extends Error {
    constructor(file, column, row, reason) {
        super(`${file.name}: cell ${file.cellIndex(column, row)} (column ${column}, row ${row}) ${reason}`);
        this.name = "DamagedCellError";
    }
}

// A canvas of the cell's place, w x h (drawn smaller for a large cell: the viewer stretches it over
// its place), filled and crossed out as the desktop viewer marks a damaged cell.
function damagedPicture(w, h) {
    const scale = Math.min(1, 256 / Math.max(w, h));
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.round(w * scale));
    canvas.height = Math.max(1, Math.round(h * scale));
    const c = canvas.getContext("2d");
    c.fillStyle = damagedFill;
    c.fillRect(0, 0, canvas.width, canvas.height);
    c.strokeStyle = damagedMark;
    c.lineWidth = 2;
    c.strokeRect(1, 1, canvas.width - 2, canvas.height - 2);
    c.beginPath();
    c.moveTo(1, 1);
    c.lineTo(canvas.width - 1, canvas.height - 1);
    c.moveTo(canvas.width - 1, 1);
    c.lineTo(1, canvas.height - 1);
    c.stroke();
    c.font = "12px sans-serif";
    const word = "damaged";
    if (c.measureText(word).width + 8 < canvas.width && canvas.height > 20) {
        c.fillStyle = damagedWord;
        c.textAlign = "center";
        c.textBaseline = "middle";
        c.fillText(word, canvas.width / 2, canvas.height / 2);
    }
    return c;
}

// The cell's pixels on a canvas of its grid size; raises DamagedCellError for a stream whose own
// header gives another size (one larger than the grid is never decoded) or that does not decode.
async function decodeCell(file, column, row, bytes) {
    const w = file.cellWidth(column);
    const h = file.cellHeight(row);
    const size = encodedSize(bytes, file.method);
    const kind = file.mimeType === "image/png" ? "PNG" : "JPEG";
    if (!size) throw new DamagedCellError(file, column, row, `is no ${kind} stream with a size (${bytes.length} bytes)`);
    if (size.width !== w || size.height !== h) {
        const larger = size.width > w || size.height > h ? "; not decoded" : "";
        throw new DamagedCellError(file, column, row, `is ${size.width} x ${size.height}, the grid gives it ${w} x ${h}${larger}`);
    }
    let bitmap;
    try {
        bitmap = await createImageBitmap(new Blob([bytes], { type: file.mimeType }));
    } catch (error) {
        throw new DamagedCellError(file, column, row, `does not decode (${error.message ?? error})`);
    }
    try {
        if (bitmap.width !== w || bitmap.height !== h) {
            throw new DamagedCellError(file, column, row, `decodes to ${bitmap.width} x ${bitmap.height}, the grid gives it ${w} x ${h}`);
        }
        const canvas = document.createElement("canvas");
        canvas.width = w;
        canvas.height = h;
        const c = canvas.getContext("2d");
        c.drawImage(bitmap, 0, 0);
        return c;
    } finally {
        bitmap.close();
    }
}

// The most cells a view of width x height CSS pixels shows at once. The viewer draws every level
// from the coarsest up to the finest whose pixels are at least half a screen pixel, so the finest one
// drawn shows its cells at half their size or more, the next at twice that, and so on; a level shows
// the cells across the view plus one cut at each side, and never more than its grid.
export function cellsForView(levels, width, height) {
    let most = 0;
    for (let finest = 0; finest < levels.length; ++finest) {
        let cells = 0;
        for (let k = finest, scale = 0.5; k < levels.length; ++k, scale *= 2) {
            const { columns, rows, cellSize } = levels[k];
            const shown = cellSize * scale;
            cells += Math.min(columns, Math.ceil(width / shown) + 1) * Math.min(rows, Math.ceil(height / shown) + 1);
        }
        most = Math.max(most, cells);
    }
    return most;
}

// `levels` are the LevelFile objects of levels 1..N in order, made from the description and opened
// when first needed. `onRangesIgnored(error)` is called once, for the first answer that shows the
// server ignores ranges (later cells then fail quietly); `onCellFailed(error)` for every other cell
// that cannot be shown (a DamagedCellError when its bytes came but are wrong, a NotLoadedError when
// they did not come); `onReplaced(error)` for an answer that shows the pyramid was replaced on the server.
export function createTileSource(OpenSeadragon, levels, { onRangesIgnored = () => {}, onCellFailed = () => {}, onReplaced = () => {} } = {}) {
    const top = levels.length - 1;
    const image = levels[0];
    let rangesIgnored = false;
    // The viewer takes a cell that failed for one that does not exist and never asks for it again; a
    // cell that was only not loaded exists, and is given back to the viewer at the next view.
    const notLoaded = new Set();
    // Cell key -> { promise of its bytes, size once they came }, the least recently used first.
    const kept = new Map();
    let keptBytes = 0;

    // The cells asked for in one turn of the page, by level file: the viewer asks for all the cells a
    // frame finds missing at once, and the cells of a view's row follow one another in the file, so
    // they are fetched together, one range request a run (at most maxRunBytes), not one each: the
    // browser sends only 6 requests at a time to a server, each waiting for the page to take the last.
    const waiting = new Map();

    function fetchWaiting() {
        const batches = [...waiting];
        waiting.clear();
        for (const [file, cells] of batches) {
            const failAll = (error) => cells.forEach((c) => c.reject(error));
            file.ready().then(() => {
                const byIndex = new Map();
                for (const c of cells) {
                    const index = file.cellIndex(c.x, c.y);
                    if (!byIndex.has(index)) byIndex.set(index, []);
                    byIndex.get(index).push(c);
                }
                for (const run of cellRuns(file, [...byIndex.keys()].sort((p, q) => p - q))) {
                    run.fetch().then(
                        (list) => list.forEach((bytes, i) => byIndex.get(run.indices[i]).forEach((c) => c.resolve(bytes))),
                        (error) => run.indices.forEach((i) => byIndex.get(i).forEach((c) => c.reject(error))));
                }
            }, failAll);
        }
    }

    function cellBytes(file, x, y) {
        const key = `${file.name}:${x},${y}`;
        const known = kept.get(key);
        if (known) {
            kept.delete(key);
            kept.set(key, known);
            return known.promise;
        }
        const entry = { size: 0, settled: false };
        entry.promise = new Promise((resolve, reject) => {
            if (waiting.size === 0) queueMicrotask(fetchWaiting);
            if (!waiting.has(file)) waiting.set(file, []);
            waiting.get(file).push({ x, y, resolve, reject });
        });
        kept.set(key, entry);
        entry.promise.then((bytes) => {
            if (kept.get(key) !== entry) return;
            entry.size = bytes?.length ?? 0;
            entry.settled = true;
            keptBytes += entry.size;
            for (const [k, e] of kept) {
                if (keptBytes <= keptBytesLimit) break;
                if (!e.settled) continue;  // on its way: whoever asks for it again waits for the same bytes
                kept.delete(k);
                keptBytes -= e.size;
            }
        }, () => {
            if (kept.get(key) === entry) kept.delete(key);
        });
        return entry.promise;
    }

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

        // An empty cell (a stopped run) does not exist once its level's table shows it: it is never
        // fetched and stays blank. Before that it is asked for, and found empty without a fetch.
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
            const job = { aborted: false };
            context.userData.job = job;
            if (rangesIgnored) {
                context.fail("the server ignores range requests", null);
                return;
            }
            // A cell too large to decode is not fetched either (the one cell of a pyramid of fewer
            // levels than its source allows, holding a large image whole).
            const w = file.cellWidth(x);
            const h = file.cellHeight(y);
            if (w * h > maxCellPixels) {
                onCellFailed(new DamagedCellError(file, x, y, `is ${w} x ${h}, more than the ${maxCellPixels} pixels the page decodes in one cell`));
                context.finish(damagedPicture(w, h), null, "context2d");
                return;
            }
            cellBytes(file, x, y).then(async (bytes) => {
                if (job.aborted) return;
                if (bytes === null) {
                    context.fail(`${file.name}: cell ${x}, ${y} is empty`, null);
                    return;
                }
                let picture;
                try {
                    picture = await decodeCell(file, x, y, bytes);
                } catch (error) {
                    if (job.aborted) return;
                    onCellFailed(error);
                    picture = damagedPicture(file.cellWidth(x), file.cellHeight(y));
                }
                if (!job.aborted) context.finish(picture, null, "context2d");
            }, (error) => {
                if (job.aborted) return;
                if (error instanceof RangesIgnoredError) {
                    if (!rangesIgnored) onRangesIgnored(error);
                    rangesIgnored = true;
                } else if (error instanceof PyramidReplacedError) {
                    onReplaced(error);
                } else {
                    onCellFailed(error);
                }
                context.fail(String(error.message ?? error), null);
                if (error instanceof NotLoadedError) notLoaded.add(context.tile);
            });
        }

        // The cells that were not loaded, to be asked for again by the viewer's next look at the view.
        // True when there were any.
        retryNotLoaded() {
            for (const tile of notLoaded) tile.exists = true;
            const any = notLoaded.size > 0;
            notLoaded.clear();
            return any;
        }

        // The fetch goes on: its bytes are kept for the next time the cell is needed.
        downloadTileAbort(context) {
            if (context.userData.job) context.userData.job.aborted = true;
        }
    }

    return new PyramidTileSource();
}
