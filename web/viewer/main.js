// The page: reads the pyramid's description, opens its level files (header, then table, each with a
// range request) and shows the image. The description lists only the levels that belong to the
// pyramid, so nothing is found by probing for files.
import { LevelFile, RangesIgnoredError } from "./level_file.js";
import { createPixelDrawer } from "./pixel_drawer.js";
import { createTileSource } from "./tile_source.js";

const descriptionFile = "pyramid.json";
const methodNames = ["JPEG", "PNG"];

const body = document.body;
const messageBox = document.getElementById("message");
const notesBox = document.getElementById("notes");

function setState(state) {
    body.dataset.state = state;
}

// One message for the page; a later one never replaces a message about ranges.
function showMessage(text) {
    if (body.dataset.state === "ranges-ignored") return;
    messageBox.textContent = text;
    messageBox.hidden = false;
}

function rangesMessage(error) {
    return `This server does not honour range requests: asked for a few bytes of ${error.url}, it began ` +
        "sending the whole file, and the download was stopped. The pyramid is read one cell at a time, " +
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

async function readDescription() {
    const response = await fetch(descriptionFile, { cache: "no-cache" });
    if (!response.ok) throw new Error(`${descriptionFile}: the server answered ${response.status} ${response.statusText}`);
    const description = await response.json();
    if (!Array.isArray(description.levels) || description.levels.length === 0) {
        throw new Error(`${descriptionFile}: the pyramid has no level`);
    }
    return description;
}

async function openLevels(description) {
    const method = methodNames.findIndex((m) => m.toLowerCase() === description.method);
    const open = (level) => LevelFile.open(level.file, level.file, {
        width: level.width, height: level.height, cellSize: level.cellSize, fileSize: level.fileSize,
        method: method >= 0 ? method : undefined,
    });
    // Level 1 first: a server that ignores ranges is then found with one aborted request.
    const first = await open(description.levels[0]);
    const rest = await Promise.all(description.levels.slice(1).map(open));
    return [first, ...rest];
}

function showFacts(description, levels) {
    const image = levels[0];
    const count = levels.length;
    document.getElementById("facts").textContent =
        `${image.width} × ${image.height} pixels · ${count} level${count === 1 ? "" : "s"} · ` +
        `cell ${image.cellSize} · ${methodNames[image.method] ?? "?"}`;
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

async function start() {
    try {
        const description = await readDescription();
        showNotes(description.problems);
        const levels = await openLevels(description);
        showFacts(description, levels);
        const tileSource = createTileSource(window.OpenSeadragon, levels, {
            onRangesIgnored,
            onCellFailed: (error) => showMessage(String(error.message ?? error)),
        });
        const viewer = window.OpenSeadragon({
            id: "viewer",
            prefixUrl: "viewer/openseadragon/images/",
            tileSources: tileSource,
            // The navigator draws the coarsest level; for a pyramid whose last level was never written
            // (a stopped run) that would be every cell of a fine level, fetched a second time.
            showNavigator: levels.at(-1).columns * levels.at(-1).rows === 1,
            navigatorPosition: "BOTTOM_RIGHT",
            maxZoomPixelRatio: 8,
            drawer: createPixelDrawer(window.OpenSeadragon),
            imageLoaderLimit: 12,
            tileRetryMax: 0,
        });
        window.tessaroViewer = viewer;
        followZoom(viewer);
        viewer.addOnceHandler("open", () => setState("ready"));
        viewer.addHandler("open-failed", (event) => {
            showMessage(`The viewer could not open the pyramid: ${event.message}`);
            setState("error");
        });
    } catch (error) {
        if (error instanceof RangesIgnoredError) {
            onRangesIgnored(error);
            return;
        }
        showMessage(String(error.message ?? error));
        setState("error");
    }
}

if (!window.OpenSeadragon) {
    showMessage("The viewer's library (viewer/openseadragon/openseadragon.min.js) is missing beside this page.");
    setState("error");
} else {
    start();
}
