// The page in Debian's chromium, headless, driven through puppeteer-core over loopback: for each
// pyramid and window size, a fresh browser profile opens the page served by tessaro-serve and times
// the first sharp view (every cell of the level the view needs drawn, from the start of navigation),
// then a zoom in by 2 about the centre (from the zoom's start, its animation included, to the sharp
// view at the new zoom). It counts the range requests on the level files against the distinct cells
// they bring (a header and table counted as one), says how many cells came more than once, and checks
// that no request follows once the view is sharp.
// Usage: node bench/page_bench.mjs FOLDER:WIDTHxHEIGHT ...   (TESSARO_SERVE, TESSARO_WEB as for the tests)
import { join } from "node:path";

import { findBrowser, launchBrowser, levelCells, sleep, startServe } from "../tests/web/harness.mjs";

const runs = process.argv.slice(2).map((word) => {
    const m = /^(.+):(\d+)x(\d+)$/.exec(word);
    if (!m) throw new Error(`not FOLDER:WIDTHxHEIGHT: ${word}`);
    return { folder: m[1], width: Number(m[2]), height: Number(m[3]) };
});
const found = findBrowser();
if (found.skip) {
    console.log(found.skip);
    process.exit(2);
}
const quiet = Number(process.env.BENCH_QUIET_MS ?? 2000);

// In the page: resolves to performance.now() at the first frame from the next one on where the view
// is sharp and still; null when it is not within `limit` ms.
function sharpAt(page, timeout) {
    return page.evaluate((limit) => new Promise((resolve) => {
        const until = performance.now() + limit;
        const look = () => {
            const viewer = window.tessaroViewer;
            const item = viewer?.world.getItemAt(0);
            if (item && item.getFullyLoaded() && !viewer.isAnimating() && !window.tessaroBenchMoving) resolve(performance.now());
            else if (performance.now() > until) resolve(null);
            else requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
    }), timeout);
}

function levelRequests(server, from) {
    return server.requests().slice(from).filter((r) => /\.tsr$/.test(r.target ?? ""));
}

// The cells of each level file by the layout alone, for telling which cells a range brought.
function cellMap(folder) {
    const files = new Map();
    return (target) => {
        if (!files.has(target)) files.set(target, levelCells(join(folder, target.slice(1))).cells);
        return files.get(target);
    };
}

// Requests, the distinct cells they brought (a header and table as one), and cells brought twice or more.
function tally(requests, cellsOf) {
    const seen = new Map();
    for (const r of requests) {
        const m = /^bytes=(\d+)-(\d+)$/.exec(r.range);
        if (!m) continue;
        const [first, last] = [Number(m[1]), Number(m[2])];
        const keys = [];
        if (first === 0) keys.push(`${r.target} table`);
        cellsOf(r.target).forEach((c, i) => {
            if (c.end > c.begin && c.begin >= first && c.end - 1 <= last) keys.push(`${r.target} ${i}`);
        });
        for (const k of keys) seen.set(k, (seen.get(k) ?? 0) + 1);
    }
    const twice = [...seen.values()].filter((n) => n > 1).length;
    return { requests: requests.length, cells: seen.size, twice, ratio: seen.size ? requests.length / seen.size : 0 };
}

const fmt = (ms) => (Number.isFinite(ms) ? `${(ms / 1000).toFixed(2)} s` : "never (60 s)");

const handle = await launchBrowser(found);
let failed = false;
try {
    for (const run of runs) {
        const server = await startServe(run.folder);
        const cellsOf = cellMap(run.folder);
        try {
            const context = await handle.browser.createBrowserContext();
            const page = await context.newPage();
            await page.setViewport({ width: run.width, height: run.height, deviceScaleFactor: 1 });
            await page.goto(server.url);
            const first = (await sharpAt(page, 60000)) ?? Infinity;
            const firstTally = tally(levelRequests(server, 0), cellsOf);
            await sleep(quiet);
            const afterFirst = levelRequests(server, 0).length;

            // A zoom in by 2 about the centre, animated as a click on the zoom button is.
            const zoomStart = await page.evaluate(() => {
                window.tessaroBenchMoving = true;
                const viewer = window.tessaroViewer;
                viewer.addOnceHandler("animation-finish", () => { window.tessaroBenchMoving = false; });
                viewer.viewport.zoomBy(2);
                viewer.viewport.applyConstraints();
                return performance.now();
            });
            const zoomed = (await sharpAt(page, 60000)) ?? Infinity;
            await sleep(quiet);
            const all = levelRequests(server, 0);
            const total = tally(all, cellsOf);
            const zoomTally = tally(all.slice(afterFirst), cellsOf);
            const late = levelRequests(server, 0).length - all.length;
            const stillAfterFirst = afterFirst - firstTally.requests;
            const stateNow = await page.evaluate(() => document.body.dataset.state);
            console.log(`${run.folder} at ${run.width} x ${run.height}: ` +
                `first sharp view ${fmt(first)} (${firstTally.requests} requests for ${firstTally.cells} cells); ` +
                `after a zoom in by 2 ${fmt(zoomed - zoomStart)} (${zoomTally.requests} more for ${zoomTally.cells}); ` +
                `in all ${total.requests} requests for ${total.cells} distinct cells (${total.ratio.toFixed(2)} a cell), ` +
                `${total.twice} cells fetched twice; ` +
                `${stillAfterFirst + late} requests in the ${quiet / 1000} s after a sharp view; page state ${stateNow}`);
            if (first > 3000 || zoomed - zoomStart > 3000 || total.ratio > 1.2 || stillAfterFirst + late > 0) failed = true;
            await context.close();
        } finally {
            await server.stop();
        }
    }
} finally {
    await handle.close();
}
console.log(failed ? "page bench: a target was missed (3 s to a sharp view, 1.2 requests a cell, quiet once sharp)" : "page bench: every target met");
process.exit(failed ? 1 : 0);
