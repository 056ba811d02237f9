// The pyramid in Mirador (pinned in web/package.json), in Debian's chromium, headless, from
// /iiif/manifest.json alone: the window opens the manifest's canvas, asks the image service for its
// tiles and thumbnail, draws the image, and every request is answered below 400, for a JPEG and a PNG
// pyramid. Only loopback addresses.
// Run as a program: without chromium, its driver or Mirador it prints one line and exits 77.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { findBrowser, pageOnServer, screenshot, servedPyramids, sleep } from "./harness.mjs";

const found = findBrowser();
const mirador = join(process.env.TESSARO_WEB ?? "web", "node_modules", "mirador", "dist", "mirador.min.js");
if (found.skip || !existsSync(mirador)) {
    console.log(`SKIPPED: ${found.skip ?? "Mirador is not installed (scripts/web_deps.sh --test)"}`);
    process.exit(77);
}

const width = 1001;
const height = 701;
function sourcePixel(x, y) {
    const block = Math.floor(x / 250) + 5 * Math.floor(y / 240);
    return [(block * 47) % 200 + 40, (block * 89) % 200 + 40, (block * 131) % 200 + 40];
}

let served;
before(async () => {
    served = await servedPyramids(found, { width, height, pixel: sourcePixel });
});
after(async () => {
    await served?.close();
});

// The share of the canvas's pixels that show something other than its dark background.
function lit(shot) {
    let n = 0;
    for (let i = 0; i < shot.rgba.length; i += 4) if (shot.rgba[i] + shot.rgba[i + 1] + shot.rgba[i + 2] > 90) ++n;
    return n / (shot.rgba.length / 4);
}

describe("Mirador on /iiif/manifest.json", () => {
    for (const method of ["jpeg", "png"]) {
        test(`${method}: the canvas is drawn from the image service, every request answered`, async () => {
            const server = served.servers[method];
            const earlier = await server.settledCount();
            const page = await pageOnServer(served.browser, server.url, { width: 1000, height: 700 }, `<!DOCTYPE html><html><head><meta charset="utf-8"></head><body style="margin:0">
<div id="mirador" style="position:absolute;inset:0"></div></body></html>`);
            await page.addScriptTag({ path: mirador });
            const manifest = `${server.url}iiif/manifest.json`;
            await page.evaluate((manifestId) => {
                window.Mirador.viewer({ id: "mirador", windows: [{ manifestId, thumbnailNavigationPosition: "far-bottom" }], workspaceControlPanel: { enabled: false } });
            }, manifest);
            // The viewer's canvas, once its tiles have come.
            await page.waitForSelector(".openseadragon-canvas canvas", { timeout: 30000 });
            const tileAsked = () => server.requests().slice(earlier).some((r) => /^\/iiif\/\d+,\d+,\d+,\d+\//.test(r.target) || /^\/iiif\/full\/\d+,/.test(r.target));
            for (let i = 0; i < 100 && !tileAsked(); ++i) await sleep(100);
            assert.ok(tileAsked(), "no tile was asked for");
            await sleep(1500);
            const box = await page.evaluate(() => {
                const r = document.querySelector(".openseadragon-canvas").getBoundingClientRect();
                return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
            });
            const shot = await screenshot(page, box);
            assert.ok(lit(shot) > 0.2, `only ${lit(shot)} of the viewer's canvas shows the image`);

            const asked = server.requests().slice(earlier).filter((r) => r.target.startsWith("/iiif/"));
            assert.ok(asked.some((r) => r.target === "/iiif/manifest.json"), "the manifest was not asked for");
            for (const r of asked) assert.ok(r.status < 400, `${r.target}: ${r.status}`);
            await page.close();
        });
    }
});
