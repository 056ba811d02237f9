// The pyramid in Leaflet-IIIF (pinned in web/package.json), in Debian's chromium, headless: from
// /iiif/info.json alone it shows the whole image at fit and a corner of it at full size, JPEG and PNG
// pyramids alike (the library asks for default.jpg whatever the tiles are), every request answered
// below 400, and at full size the pixels are the source's. Only loopback addresses.
// Run as a program: without chromium, its driver or the library it prints one line and exits 77.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { findBrowser, pageOnServer, screenshot, servedPyramids, sleep } from "./harness.mjs";

const found = findBrowser();
const modules = join(process.env.TESSARO_WEB ?? "web", "node_modules");
const library = ["leaflet/dist/leaflet.js", "leaflet/dist/leaflet.css", "leaflet-iiif/leaflet-iiif.js"].map((f) => join(modules, f));
if (found.skip || !library.every((f) => existsSync(f))) {
    console.log(`SKIPPED: ${found.skip ?? "Leaflet-IIIF is not installed (scripts/web_deps.sh --test)"}`);
    process.exit(77);
}

const width = 1001;
const height = 701;
// Blocks of distinct colours, so a tile of the wrong place or colours shows.
function sourcePixel(x, y) {
    const block = Math.floor(x / 250) + 5 * Math.floor(y / 240);
    return [(block * 47) % 200 + 20, (block * 89) % 200 + 20, (block * 131) % 200 + 20];
}

let served;
before(async () => {
    served = await servedPyramids(found, { width, height, pixel: sourcePixel });
});
after(async () => {
    await served?.close();
});

const box = { x: 0, y: 0, width: 640, height: 480 };

// Leaflet's layer has loaded every tile of the view (its "load" event): two frames more for the last
// ones to be drawn.
async function loaded(page) {
    await page.waitForFunction(() => window.loaded > 0, { timeout: 20000 });
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await sleep(100);
}

async function openLeaflet(url) {
    const page = await pageOnServer(served.browser, url, box, `<!DOCTYPE html><html><head></head><body style="margin:0">
<div id="map" style="width:${box.width}px;height:${box.height}px;background:#000"></div></body></html>`);
    await page.addStyleTag({ path: library[1] });
    await page.addScriptTag({ path: library[0] });
    await page.addScriptTag({ path: library[2] });
    await page.evaluate(() => {
        window.map = L.map("map", { center: [0, 0], crs: L.CRS.Simple, zoom: 0, zoomControl: false, attributionControl: false, fadeAnimation: false, zoomAnimation: false });
        window.layer = L.tileLayer.iiif("/iiif/info.json", { fitBounds: true }).addTo(window.map);
        window.loaded = 0;
        window.layer.on("load", () => ++window.loaded);
    });
    await loaded(page);
    return page;
}

// The share of the shot's pixels that are not the map's black background.
function covered(shot) {
    let lit = 0;
    for (let i = 0; i < shot.rgba.length; i += 4) if (shot.rgba[i] + shot.rgba[i + 1] + shot.rgba[i + 2] > 30) ++lit;
    return lit / (shot.rgba.length / 4);
}

describe("Leaflet-IIIF on /iiif/info.json", () => {
    for (const method of ["jpeg", "png"]) {
        test(`${method}: the whole image at fit and the source's pixels at full size`, async () => {
            const server = served.servers[method];
            const earlier = await server.settledCount();
            const page = await openLeaflet(server.url);
            const fit = await screenshot(page, box);
            // At fit the image's shape (1001 x 701) covers most of the box.
            assert.ok(covered(fit) > 0.5, `only ${covered(fit)} of the box shows the image`);

            // Full size, the top-left corner of the image at the box's top-left.
            await page.evaluate(() => {
                const zoom = window.layer.maxNativeZoom;
                window.loaded = 0;
                window.map.setView(window.map.unproject([320, 240], zoom), zoom, { animate: false });
            });
            await loaded(page);
            const full = await screenshot(page, box);
            let total = 0;
            let count = 0;
            for (let y = 3; y < box.height; y += 11) {
                for (let x = 3; x < box.width; x += 11) {
                    const meant = sourcePixel(x, y);
                    const at = (y * full.width + x) * 4;
                    for (let k = 0; k < 3; ++k) total += Math.abs(full.rgba[at + k] - meant[k]);
                    count += 3;
                }
            }
            assert.ok(total / count < 6, `the pixels ${total / count} away from the source on average`);

            const asked = server.requests().slice(earlier).filter((r) => r.target.startsWith("/iiif/"));
            assert.ok(asked.some((r) => r.target.endsWith("default.jpg")), "no tile was asked for");
            for (const r of asked) assert.ok(r.status < 400, `${r.target}: ${r.status}`);
            await page.close();
        });
    }
});
