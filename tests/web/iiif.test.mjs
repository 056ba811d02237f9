// The pyramid as an IIIF image service, read by the viewer library's own IIIF tile source in Debian's
// chromium, headless, beside the page's own view of the same pyramid: at fit and at 1:1 the two show
// the same pixels. The source is 1001 x 701, so at scale 2 the API's edge tiles are a pixel wider and
// higher than the level's cells and come encoded again. Only loopback addresses.
// Run as a program: without chromium or its driver it prints one line and exits 77 (skipped).
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
    findBrowser, hideControls, openPage, pageOnServer, screenshot, servedPyramids, settle, showAtOneToOne,
} from "./harness.mjs";

const found = findBrowser();
if (found.skip) {
    console.log(`SKIPPED: ${found.skip}`);
    process.exit(77);
}

const width = 1001;
const height = 701;
// Blocks of distinct colours with a fine pattern, so a shift or a swap of red and blue shows.
function sourcePixel(x, y) {
    const n = (((x * 73856093) ^ (y * 19349663)) >>> 4) & 15;
    const block = Math.floor(x / 250) + 5 * Math.floor(y / 240);
    return [(block * 47) % 200 + n, (block * 89) % 200 + ((n * 5) & 15), (block * 131) % 200 + ((n * 11) & 15)];
}

let served;
before(async () => {
    served = await servedPyramids(found, { width, height, pixel: sourcePixel });
});
after(async () => {
    await served?.close();
});

// A second tab of the same server: the library and the page's drawer, the library's own IIIF tile
// source on /iiif/info.json, in a box of the same size at the same place as the page's viewer.
async function openIiifViewer(url, box) {
    const page = await pageOnServer(served.browser, url, { width: 800, height: 600 }, `<!DOCTYPE html><html><head>
<script src="/viewer/openseadragon/openseadragon.min.js"></script>
<script type="module">import { createPixelDrawer } from "/viewer/pixel_drawer.js"; window.pixelDrawer = createPixelDrawer(window.OpenSeadragon);</script></head>
<body style="margin:0"><div id="iiif" style="background:#000;position:absolute;left:${box.x}px;top:${box.y}px;width:${box.width}px;height:${box.height}px"></div></body></html>`);
    // The page's own drawer, which puts every cell on whole pixels: the two views then differ only
    // by what the tile sources fetch.
    await page.waitForFunction(() => window.pixelDrawer, { timeout: 20000 });
    await page.evaluate(() => {
        window.tessaroViewer = window.OpenSeadragon({ id: "iiif", tileSources: "/iiif/info.json", showNavigationControl: false, drawer: window.pixelDrawer });
    });
    await page.waitForFunction(() => window.tessaroViewer.world.getItemCount() === 1, { timeout: 20000 });
    return page;
}

// A tab in the background gets no animation frames: each is brought to the front before it is used.
async function settleInFront(page) {
    await page.bringToFront();
    await settle(page);
}

async function shotInFront(page, box) {
    await page.bringToFront();
    return screenshot(page, box);
}

async function viewerBox(page) {
    return page.evaluate(() => {
        const r = window.tessaroViewer.container.getBoundingClientRect();
        return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
    });
}

// How far two screenshots are apart: the mean difference of a channel, and the share of channels
// more than 24 apart.
function difference(a, b) {
    assert.equal(a.rgba.length, b.rgba.length);
    let total = 0;
    let far = 0;
    let count = 0;
    for (let i = 0; i < a.rgba.length; i += 4) {
        for (let k = 0; k < 3; ++k) {
            const d = Math.abs(a.rgba[i + k] - b.rgba[i + k]);
            total += d;
            if (d > 24) ++far;
            ++count;
        }
    }
    return { mean: total / count, far: far / count };
}

// The two shots in squares of 16 x 16 screen pixels: the largest difference of a square's mean
// colour. At fit the fine pattern is scaled down, and a shift of half a pixel changes single pixels,
// not the colour of a square; a cell of the wrong place, size or colours changes whole squares.
function squaresApart(a, b) {
    let worst = 0;
    for (let sy = 0; sy + 16 <= a.height; sy += 16) {
        for (let sx = 0; sx + 16 <= a.width; sx += 16) {
            for (let k = 0; k < 3; ++k) {
                let ta = 0;
                let tb = 0;
                for (let y = sy; y < sy + 16; ++y) {
                    for (let x = sx; x < sx + 16; ++x) {
                        ta += a.rgba[(y * a.width + x) * 4 + k];
                        tb += b.rgba[(y * b.width + x) * 4 + k];
                    }
                }
                worst = Math.max(worst, Math.abs(ta - tb) / 256);
            }
        }
    }
    return worst;
}

// The shot against the source's own pixels: PNG cells keep every one; JPEG ones stay near them.
function expectSource(shot, box, x0, y0, method) {
    let worst = 0;
    let total = 0;
    let count = 0;
    for (let y = 0; y < box.height; y += 7) {
        for (let x = 0; x < box.width; x += 7) {
            if (x0 + x >= width || y0 + y >= height) continue;
            const at = (y * shot.width + x) * 4;
            const meant = sourcePixel(x0 + x, y0 + y);
            for (let k = 0; k < 3; ++k) {
                const d = Math.abs(shot.rgba[at + k] - meant[k]);
                worst = Math.max(worst, d);
                total += d;
                ++count;
            }
        }
    }
    if (method === "png") assert.equal(worst, 0, "a pixel other than the source's");
    else assert.ok(total / count < 8, `the pixels ${total / count} away from the source on average`);
}

describe("OpenSeadragon's own IIIF tile source on /iiif/info.json", () => {
    for (const method of ["jpeg", "png"]) {
        test(`${method}: the view at fit and at 1:1 is the page's own`, async () => {
            const server = served.servers[method];
            const earlier = await server.settledCount();
            const { page } = await openPage(served.browser, server.url, { width: 800, height: 600 });
            await settle(page);
            await hideControls(page);
            const box = await viewerBox(page);
            const iiif = await openIiifViewer(server.url, box);
            await settleInFront(iiif);
            await hideControls(iiif);

            const fit = [await shotInFront(page, box), await shotInFront(iiif, box)];
            const atFit = squaresApart(...fit);
            assert.ok(atFit <= 2, `at fit, squares ${atFit} apart`);

            // 1:1 at the bottom-right corner: level 1's edge cells, whole at the API's size.
            for (const [x0, y0] of [[0, 0], [width - box.width, height - box.height]]) {
                for (const p of [page, iiif]) {
                    await p.bringToFront();
                    await showAtOneToOne(p, x0, y0);
                    await settle(p);
                }
                const shots = [await shotInFront(page, box), await shotInFront(iiif, box)];
                const d = difference(...shots);
                assert.ok(d.mean < 0.5 && d.far < 0.001, `at 1:1 from (${x0}, ${y0}): ${JSON.stringify(d)}`);
                expectSource(shots[1], box, x0, y0, method);
            }

            // The tiles asked for were level 1's and level 2's (scale factors 1 and 2), every one answered.
            const tiles = server.requests().slice(earlier).filter((r) => r.target.startsWith("/iiif/") && r.target !== "/iiif/info.json");
            assert.ok(tiles.length > 0, "no tile was asked for");
            for (const t of tiles) {
                assert.ok(t.status === 200 || t.status === 304, `${t.target}: ${t.status}`);
                assert.match(t.target, new RegExp(`^/iiif/\\d+,\\d+,\\d+,\\d+/\\d+,\\d+/0/default\\.${method === "png" ? "png" : "jpg"}$`));
            }
            await iiif.close();
            await page.close();
        });
    }
});
