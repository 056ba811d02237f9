// The page: reads the pyramid's description, checks it against what a pyramid can be, and shows the
// image. The description lists only the levels that belong to the pyramid and gives each one's grid,
// so nothing is found by probing for files and no level file is read before the view needs it.
import {
    DescriptionError, LevelFile, NotLoadedError, PyramidReplacedError, RangesIgnoredError, checkDescription, fetchWithDeadline, readBounded,
} from "./level_file.js";
import { createPixelDrawer } from "./pixel_drawer.js";
import { cellsForView, createTileSource, DamagedCellError } from "./tile_source.js";

const descriptionFile = "pyramid.json";
const methodNames = ["JPEG", "PNG"];

const body = document.body;
const messageBox = document.getElementById("message");
const notesBox = document.getElementById("notes");

function setState(state) {
    body.dataset.state = state;
}

// One message for the page; a later one never replaces a message about ranges.
let passingMessage = false;
function showMessage(text, { passing = false } = {}) {
    if (body.dataset.state === "ranges-ignored") return;
    messageBox.textContent = text;
    messageBox.hidden = false;
    passingMessage = passing;
}

// A message about cells not loaded goes once cells come again.
function clearPassingMessage() {
    if (!passingMessage) return;
    passingMessage = false;
    messageBox.hidden = true;
    messageBox.textContent = "";
}

function rangesMessage(error) {
    return `This server does not honour range requests: asked for a range of ${error.url}, it began ` +
        "sending the whole file, and the download was stopped. The pyramid is read a few cells at a time, " +
        "so it needs a server that answers ranges (206 Partial Content): run tessaro-serve on the " +
        "folder, or put the folder on a web server or object store that honours ranges.";
}

function onRangesIgnored(error) {
    showMessage(rangesMessage(error));
    setState("ranges-ignored");
}

function showNotes(problems) {
    if (!problems?.length) return;
    notesBox.replaceChildren(...problems.map((p) => Object.assign(document.createElement("div"), { textContent: p })));
    notesBox.hidden = false;
}

// No description of a pyramid comes near this; a larger answer is refused unread.
const maxDescriptionBytes = 1024 * 1024;

async function readDescription() {
    const tooLarge = () => new DescriptionError(`more than ${maxDescriptionBytes} bytes, more than a pyramid's description holds`);
    const bytes = await fetchWithDeadline(descriptionFile, { cache: "no-cache" }, async (response, controller) => {
        if (!response.ok) {
            controller.abort();
            throw new Error(`${descriptionFile}: the server answered ${response.status} ${response.statusText}`);
        }
        return readBounded(response, maxDescriptionBytes, () => {
            controller.abort();
            return tooLarge();
        });
    }, { what: "the description" });
    let description;
    try {
        description = JSON.parse(new TextDecoder().decode(bytes));
    } catch (error) {
        throw new DescriptionError(`not JSON (${error.message})`);
    }
    return { description, text: new TextDecoder().decode(bytes), levels: checkDescription(description) };
}

// The level files as the description gives them, none read yet.
function levelFiles(description, levels) {
    const method = methodNames.findIndex((m) => m.toLowerCase() === description.method);
    return levels.map((level) => new LevelFile(level.file, level.file, {
        width: level.width, height: level.height, cellSize: level.cellSize, fileSize: level.fileSize,
        method: method >= 0 ? method : undefined,
    }));
}

// The viewer's cache of decoded cells: those of the largest view of this size, and half as many
// again for the cells a zoom or a pan leaves behind, so that a view never lets go of a cell it shows
// (and fetches it again) while it holds still.
function cacheCellsFor(levels, element) {
    return Math.ceil(1.5 * cellsForView(levels, element.clientWidth, element.clientHeight)) + 16;
}

function showFacts(description, levels) {
    const image = levels[0];
    const count = levels.length;
    const method = methodNames.find((m) => m.toLowerCase() === description.method);
    document.getElementById("facts").textContent =
        `${image.width} × ${image.height} pixels · ${count} level${count === 1 ? "" : "s"} · ` +
        `cell ${image.cellSize} · ${method ?? "?"}`;
    if (description.name) document.getElementById("title").textContent = description.name;
}

// Shows the zoom (image pixels per screen pixel) and draws the cells smoothed below 1:1 only: from
// 1:1 on, each image pixel is a crisp square, as the point-sampled levels are made.
function followZoom(viewer) {
    const zoomLabel = document.getElementById("zoom");
    let smooth = true;
    const update = () => {
        const zoom = viewer.viewport.viewportToImageZoom(viewer.viewport.getZoom(true));
        zoomLabel.textContent = `${zoom >= 0.1 ? Math.round(zoom * 100) : (zoom * 100).toFixed(1)}%`;
        if (smooth !== zoom < 0.999) {
            smooth = !smooth;
            viewer.drawer.setImageSmoothingEnabled(smooth);
        }
    };
    viewer.addHandler("animation", update);
    viewer.addHandler("open", update);
    viewer.addHandler("resize", update);
}

// The first damaged cell's message, then how many more there are (a cell the navigator shows too
// counted once).
function damagedCellsReporter() {
    const seen = new Set();
    let first = null;
    let more = 0;
    return (error) => {
        const text = String(error.message ?? error);
        if (seen.has(text)) return;
        seen.add(text);
        if (first === null) first = text;
        else ++more;
        showMessage(more === 0 ? `${first}: drawn crossed out` :
            `${first}: drawn crossed out, and ${more} more damaged cell${more === 1 ? "" : "s"}`);
    };
}

// A cell that was not loaded names why, once for each reason; it is asked for again at the next view.
function notLoadedMessage(error) {
    return `${error.message}: not loaded, asked for again at the next view`;
}

// Reopenings of a replaced pyramid within a minute: a server whose files seem to change at every
// answer is given up on after these, and the page says so instead of reopening for ever.
const mostReopenings = 3;
let reopenings = [];
let viewerShown = null;

let descriptionRead = null;

// Reads the description and shows the pyramid; `note` is said once it is shown (a reopening), and
// `cause` is the error that made it reopen.
async function start(note = null, cause = null) {
    try {
        const { description, text, levels: described } = await readDescription();
        // The same description again, and a level file of another size than it gives: the
        // description is the one out of date, and reopening would meet the same.
        if (cause?.againstDescription && text === descriptionRead) {
            showMessage(`${cause.message}: ${descriptionFile} does not describe the level files on the server; write it again ` +
                "(tessaro-serve --write, or tessaro-convert --web) and reload the page");
            setState("error");
            return;
        }
        descriptionRead = text;
        showNotes(description.problems);
        const levels = levelFiles(description, described);
        showFacts(description, levels);
        if (note) showMessage(note);
        const replaced = (error) => reopen(error);
        // The last level (one cell for a whole pyramid) is drawn under every view: read it first and
        // alone, so that a server that ignores ranges is found with one aborted request.
        try {
            await levels.at(-1).ready();
        } catch (error) {
            if (error instanceof RangesIgnoredError) throw error;
            if (error instanceof PyramidReplacedError) {
                replaced(error);
                return;
            }
            if (error instanceof NotLoadedError) showMessage(notLoadedMessage(error), { passing: true });
            else showMessage(String(error.message ?? error));
        }
        const onDamaged = damagedCellsReporter();
        const tileSource = createTileSource(window.OpenSeadragon, levels, {
            onRangesIgnored,
            onCellFailed: (error) => {
                if (error instanceof DamagedCellError) onDamaged(error);
                else if (error instanceof NotLoadedError) showMessage(notLoadedMessage(error), { passing: true });
                else showMessage(String(error.message ?? error));
            },
            onReplaced: replaced,
        });
        const element = document.getElementById("viewer");
        const viewer = window.OpenSeadragon({
            id: "viewer",
            prefixUrl: "viewer/openseadragon/images/",
            tileSources: tileSource,
            // The navigator draws the coarsest level; for a pyramid whose last level was never written
            // (a stopped run) that would be every cell of a fine level.
            showNavigator: levels.at(-1).columns * levels.at(-1).rows === 1,
            navigatorPosition: "BOTTOM_RIGHT",
            maxZoomPixelRatio: 8,
            drawer: createPixelDrawer(window.OpenSeadragon),
            maxImageCacheCount: cacheCellsFor(levels, element),
            // The viewer asks for one new cell per frame by default: about 55 a second however fast
            // the server answers, 6.5 s for the first view at 1920 x 1080 in cells of 110. Here every
            // cell a frame finds missing is asked for at once, with no cap on the loader's jobs (they
            // are promises, not connections), so that the tile source sees them together and fetches
            // each run of them that follows one another in a level file with one request.
            maxTilesPerFrame: 1000,
            imageLoaderLimit: 0,
            tileRetryMax: 0,
        });
        viewerShown = viewer;
        window.tessaroViewer = viewer;
        followZoom(viewer);
        // A larger window shows more cells: the cache grows with it (the viewer has no setter for it).
        viewer.addHandler("resize", () => {
            const cache = viewer.tileCache;
            const want = cacheCellsFor(levels, element);
            if (cache && typeof cache._maxCacheItemCount === "number" && cache._maxCacheItemCount < want) cache._maxCacheItemCount = want;
        });
        viewer.addOnceHandler("open", () => setState("ready"));
        viewer.addHandler("tile-loaded", clearPassingMessage);
        // A new view asks again for the cells that were not loaded, at most once a second: a server
        // that drops every connection is not asked at every frame of a zoom.
        let retried = 0;
        viewer.addHandler("viewport-change", () => {
            if (Date.now() - retried < 1000) return;
            retried = Date.now();
            // The viewer looks at the view's cells again only when it moved, which it has already
            // done for this frame: it is told to look once more (it has no public call for that).
            const item = viewer.world.getItemAt(0);
            if (tileSource.retryNotLoaded() && item) item._needsUpdate = true;
        });
        viewer.addHandler("open-failed", (event) => {
            showMessage(`The viewer could not open the pyramid: ${event.message}`);
            setState("error");
        });
    } catch (error) {
        if (error instanceof RangesIgnoredError) {
            onRangesIgnored(error);
            return;
        }
        showMessage(error instanceof NotLoadedError ? `${error.message}: the pyramid is not shown; reload the page to try again` :
            String(error.message ?? error));
        setState("error");
    }
}

// The pyramid was replaced on the server: what the page holds of it is let go, and it is opened again
// from its new description, keeping the place the view showed.
let reopening = false;
function reopen(error) {
    if (reopening) return;
    reopening = true;
    const now = Date.now();
    reopenings = reopenings.filter((t) => now - t < 60000);
    if (reopenings.length >= mostReopenings) {
        showMessage(`${error.message}: the pyramid keeps changing on the server; reload the page once it is written`);
        setState("error");
        return;
    }
    reopenings.push(now);
    const old = viewerShown;
    const place = old?.viewport ? { center: old.viewport.getCenter(), zoom: old.viewport.getZoom() } : null;
    viewerShown = null;
    old?.destroy();
    document.getElementById("viewer").replaceChildren();
    setState("loading");
    start(`The pyramid was replaced on the server (${error.message}), and is shown afresh.`, error).then(() => {
        reopening = false;
        const viewer = viewerShown;
        if (viewer && place) {
            viewer.addOnceHandler("open", () => {
                viewer.viewport.zoomTo(place.zoom, null, true);
                viewer.viewport.panTo(place.center, true);
            });
        }
    });
}

if (location.protocol === "file:") {
    // index.html says so itself: a module is not even loaded from a file.
    setState("no-server");
} else if (!window.OpenSeadragon) {
    showMessage("The viewer's library (viewer/openseadragon/openseadragon.min.js) is missing beside this page.");
    setState("error");
} else {
    start();
}
