// The page in Debian's chromium, headless, driven through puppeteer-core over loopback: for each
// pyramid and window size, a fresh browser profile opens the page served by tessaro-serve and times
// the first sharp view (every cell of the level the view needs drawn, from the start of navigation),
// then a zoom in by 2 about the centre (from the zoom's start, its animation included, to the sharp
// view at the new zoom). It counts the range requests on the level files against the distinct ranges
// (cells, headers and tables) and checks that no request follows once the view is sharp.
// Usage: node bench/page_bench.mjs FOLDER:WIDTHxHEIGHT ...   (TESSARO_SERVE, TESSARO_WEB as for the tests)
import { findBrowser, launchBrowser, sleep, startServe } from "../tests/web/harness.mjs";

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

function tally(requests) {
    const distinct = new Set(requests.map((r) => `${r.target} ${r.range}`)).size;
    return { requests: requests.length, distinct, ratio: distinct ? requests.length / distinct : 0 };
}

const fmt = (ms) => (Number.isFinite(ms) ? `${(ms / 1000).toFixed(2)} s` : "never (60 s)");

const handle = await launchBrowser(found);
let failed = false;
try {
    for (const run of runs) {
        const server = await startServe(run.folder);
        try {
            const context = await handle.browser.createBrowserContext();
            const page = await context.newPage();
            await page.setViewport({ width: run.width, height: run.height, deviceScaleFactor: 1 });
            await page.goto(server.url);
            const first = (await sharpAt(page, 60000)) ?? Infinity;
            const firstTally = tally(levelRequests(server, 0));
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
            const total = tally(all);
            const zoomTally = tally(all.slice(afterFirst));
            const late = levelRequests(server, 0).length - all.length;
            const stillAfterFirst = afterFirst - firstTally.requests;
            const stateNow = await page.evaluate(() => document.body.dataset.state);
            console.log(`${run.folder} at ${run.width} x ${run.height}: ` +
                `first sharp view ${fmt(first)} (${firstTally.requests} requests for ${firstTally.distinct} ranges); ` +
                `after a zoom in by 2 ${fmt(zoomed - zoomStart)} (${zoomTally.requests} more for ${zoomTally.distinct}); ` +
                `in all ${total.requests} requests for ${total.distinct} distinct ranges (${total.ratio.toFixed(2)} x); ` +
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
console.log(failed ? "page bench: a target was missed (3 s to a sharp view, 1.2 requests per range, quiet once sharp)" : "page bench: every target met");
process.exit(failed ? 1 : 0);
