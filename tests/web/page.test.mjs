// The viewer page in Debian's chromium, headless, on pyramids made here by tessaro-convert from a
// source written here: served by tessaro-serve (whose request log shows every range asked for), by a
// small static server that ignores ranges, and by one that honours them. Only loopback addresses.
// Run as a program: without chromium or its driver it prints one line and exits 77 (skipped).
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import {
    convert, findBrowser, launchBrowser, levelCells, openPage, scratchFolder, screenshot, serveProgram, settle, showAtOneToOne,
    sleep, startServe, writeBmp,
} from "./harness.mjs";

const found = findBrowser();
if (found.skip) {
    console.log(`SKIPPED: ${found.skip}`);
    process.exit(77);
}

// 1000 x 700 in twelve blocks of distinct colours (red and blue differ in each, to catch swaps and
// flips), with a fine pattern of 16 steps that makes neighbouring pixels differ (to catch shifts).
const width = 1000;
const height = 700;
const blockColours = [
    [200, 40, 40], [40, 200, 40], [40, 40, 200], [200, 200, 40], [200, 40, 200], [40, 200, 200],
    [120, 60, 20], [20, 60, 120], [225, 225, 225], [30, 30, 30], [150, 90, 200], [90, 200, 150],
];
const blockOf = (x, y) => Math.floor(x / 250) + 4 * Math.floor((y * 3) / height);
function sourcePixel(x, y) {
    const n = (((x * 73856093) ^ (y * 19349663)) >>> 4) & 15;
    const [r, g, b] = blockColours[blockOf(x, y)];
    return [r + n, g + ((n * 5) & 15), b + ((n * 11) & 15)];
}

const cellSize = 100;  // level 1: 10 x 7 cells; level 2: 500 x 350, 5 x 4; level 3: one cell of 250 x 175
let scratch;
let browserHandle;
const folders = {};

before(() => {
    scratch = scratchFolder();
    const source = join(scratch, "source.bmp");
    writeBmp(source, width, height, sourcePixel);
    for (const [name, args] of Object.entries({
        jpeg: ["--method", "jpeg", "--quality", "90", "--web"],
        png: ["--method", "png"],
    })) {
        folders[name] = join(scratch, name);
        convert(source, folders[name], ["--cell-size", String(cellSize), ...args]);
    }
    // The png folder's page comes from tessaro-serve --write, the jpeg one's from tessaro-convert --web.
    const written = spawnSync(serveProgram, ["--write", folders.png], { encoding: "utf8" });
    assert.equal(written.status, 0, written.stderr);
    // A run stopped in level 1 after 40 of its 70 cells: the cells not encoded end where the data
    // ends, and no other level was begun.
    folders.stopped = join(scratch, "stopped");
    mkdirSync(folders.stopped);
    const level = readFileSync(join(folders.png, "1.tsr"));
    const cut = level.readInt32LE(22 + 4 * 39);
    const stopped = Buffer.from(level.subarray(0, cut));
    for (let i = 40; i < 70; ++i) stopped.writeInt32LE(cut, 22 + 4 * i);
    writeFileSync(join(folders.stopped, "1.tsr"), stopped);
});

before(async () => {
    browserHandle = await launchBrowser(found);
});

after(async () => {
    await browserHandle?.close();
    rmSync(scratch, { recursive: true, force: true });
});

// The viewer's buttons and navigator lie over the image.
async function hideControls(page) {
    await page.evaluate(() => {
        for (const el of document.querySelectorAll("#viewer .openseadragon-container > :not(.openseadragon-canvas)")) el.style.visibility = "hidden";
    });
}

// Where image pixel (x, y) is on the viewer, in page pixels.
async function onScreen(page, points) {
    return page.evaluate((pts) => {
        const viewer = window.tessaroViewer;
        const r = viewer.container.getBoundingClientRect();
        return pts.map(([x, y]) => {
            const p = viewer.viewport.imageToViewerElementCoordinates(new window.OpenSeadragon.Point(x, y));
            return [Math.round(r.left + p.x), Math.round(r.top + p.y)];
        });
    }, points);
}

function pixelAt(shot, x, y) {
    const at = (y * shot.width + x) * 4;
    return [shot.rgba[at], shot.rgba[at + 1], shot.rgba[at + 2]];
}

// The block centres show their colours (plus the pattern's mean of 7.5) within `tolerance`.
async function expectBlocksShown(page, tolerance) {
    await hideControls(page);
    const centres = [];
    for (let by = 0; by < 3; ++by) for (let bx = 0; bx < 4; ++bx) centres.push([bx * 250 + 125, Math.floor(((by + 0.5) * height) / 3)]);
    const shot = await screenshot(page);
    const spots = await onScreen(page, centres);
    centres.forEach(([x, y], i) => {
        const seen = pixelAt(shot, ...spots[i]);
        const meant = blockColours[blockOf(x, y)].map((c) => c + 7.5);
        assert.ok(seen.every((c, k) => Math.abs(c - meant[k]) <= tolerance),
            `block ${i} at image (${x}, ${y}), page (${spots[i]}): shows ${seen}, is ${meant}`);
    });
}

// RGBA pixels of encoded cells, decoded by the browser on its own, outside the page's viewer.
async function decodeInBrowser(page, cells, type) {
    const decoded = await page.evaluate(async (list, mime) => {
        const out = [];
        for (const base64 of list) {
            const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
            const bitmap = await createImageBitmap(new Blob([bytes], { type: mime }), { colorSpaceConversion: "none" });
            const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
            const context = canvas.getContext("2d");
            context.drawImage(bitmap, 0, 0);
            const rgba = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
            let binary = "";
            for (let i = 0; i < rgba.length; i += 8192) binary += String.fromCharCode(...rgba.subarray(i, i + 8192));
            out.push({ width: bitmap.width, height: bitmap.height, rgba: btoa(binary) });
        }
        return out;
    }, cells.map((c) => Buffer.from(c.bytes).toString("base64")), type);
    return decoded.map((d) => ({ ...d, rgba: Buffer.from(d.rgba, "base64") }));
}

describe("served by tessaro-serve", () => {
    let servers;
    before(async () => {
        servers = {
            jpeg: await startServe(folders.jpeg),
            png: await startServe(folders.png),
            stopped: await startServe(folders.stopped),
        };
    });
    after(async () => {
        for (const s of Object.values(servers ?? {})) assert.equal(await s.stop(), 0, "tessaro-serve ends at Ctrl-C with status 0");
    });

    test("shows the image, its facts and no message", async () => {
        const { page, errors } = await openPage(browserHandle.browser, servers.jpeg.url);
        assert.equal(await page.evaluate(() => document.body.dataset.state), "ready");
        await settle(page);
        await expectBlocksShown(page, 24);
        assert.equal(await page.$eval("#facts", (e) => e.textContent), "1000 × 700 pixels · 3 levels · cell 100 · JPEG");
        assert.equal(await page.$eval("#message", (e) => e.hidden), true);
        assert.deepEqual(errors, []);
        await page.close();
    });

    for (const method of ["png", "jpeg"]) {
        test(`at 1:1 the ${method} page shows the decoded cells pixel for pixel`, async () => {
            const { page } = await openPage(browserHandle.browser, servers[method].url);
            const [x0, y0] = [137, 61];  // inside cells, so the view crosses cell edges at odd places
            const clip = await showAtOneToOne(page, x0, y0);
            assert.ok(Number.isInteger(clip.x) && Number.isInteger(clip.y), `the viewer lies at (${clip.x}, ${clip.y})`);
            await settle(page);
            const shot = await screenshot(page, clip);

            const level = levelCells(join(folders[method], "1.tsr"));
            const columns = Math.ceil(level.width / level.cellSize);
            const needed = [];
            for (let r = Math.floor(y0 / cellSize); r <= Math.floor((y0 + clip.height - 1) / cellSize); ++r) {
                for (let c = Math.floor(x0 / cellSize); c <= Math.floor((x0 + clip.width - 1) / cellSize); ++c) needed.push({ c, r });
            }
            const decoded = await decodeInBrowser(page, needed.map(({ c, r }) => level.cells[r * columns + c]), `image/${method}`);
            const cellAt = new Map(needed.map(({ c, r }, i) => [`${c},${r}`, decoded[i]]));

            let wrong = 0;
            let first = "";
            for (let y = 0; y < clip.height; ++y) {
                for (let x = 0; x < clip.width; ++x) {
                    const ix = x0 + x;
                    const iy = y0 + y;
                    const cell = cellAt.get(`${Math.floor(ix / cellSize)},${Math.floor(iy / cellSize)}`);
                    const at = ((iy % cellSize) * cell.width + (ix % cellSize)) * 4;
                    const meant = [cell.rgba[at], cell.rgba[at + 1], cell.rgba[at + 2]];
                    // PNG cells are lossless: their decoded pixels are the source's own.
                    if (method === "png") assert.deepEqual(meant, sourcePixel(ix, iy), `PNG cell pixel (${ix}, ${iy})`);
                    const seen = pixelAt(shot, x, y);
                    if (seen.some((v, k) => v !== meant[k]) && wrong++ === 0) first = `image (${ix}, ${iy}) shows ${seen}, is ${meant}`;
                }
            }
            assert.equal(wrong, 0, `${wrong} of ${clip.width * clip.height} pixels differ; the first: ${first}`);
            await page.close();
        });
    }

    test("zooming in fetches the finer level's cells, one range request each", async () => {
        // 1000 x 700 in 400 x 300: the home view needs level 2 only.
        const server = servers.png;
        const earlier = server.requests().length;
        const { page } = await openPage(browserHandle.browser, server.url, { width: 400, height: 300 });
        await settle(page);
        const level = levelCells(join(folders.png, "1.tsr"));
        const level1 = () => server.requests().slice(earlier).filter((r) => r.target === "/1.tsr");
        assert.deepEqual(level1().map((r) => r.range), ["bytes=0-21", "bytes=22-301"], "the home view reads level 1's header and table only");

        const before = level1().length;
        const clip = await showAtOneToOne(page, 420, 250);
        await settle(page);
        const fetched = level1().slice(before);
        const cellOfRange = new Map(level.cells.map((c, i) => [`bytes=${c.begin}-${c.end - 1}`, i]));
        for (const r of fetched) {
            // 304: a cell the browser kept from an earlier page of this run, revalidated by its ETag.
            assert.ok(r.status === 206 || r.status === 304, `${r.range}: ${r.status}`);
            assert.ok(cellOfRange.has(r.range), `${r.range} is the range of one cell`);
        }
        const cells = fetched.map((r) => cellOfRange.get(r.range));
        assert.equal(new Set(cells).size, cells.length, "no cell fetched twice");
        for (let y = 250; y < 250 + clip.height; y += cellSize) {
            for (let x = 420; x < 420 + clip.width; x += cellSize) {
                const index = Math.floor(y / cellSize) * 10 + Math.floor(x / cellSize);
                assert.ok(cells.includes(index), `the visible cell ${index} was fetched`);
            }
        }
        await page.close();
    });

    test("a stopped level shows its empty cells blank, asks for none of them, and does not loop", async () => {
        const server = servers.stopped;
        const { page, errors } = await openPage(browserHandle.browser, server.url);
        assert.equal(await page.evaluate(() => document.body.dataset.state), "ready");
        await settle(page);
        await hideControls(page);
        const shot = await screenshot(page);
        // Row 3 (y 300..399) was written, row 4 on (y 400..) was not: the viewer's black shows there.
        const points = [[150, 350], [650, 350], [150, 450], [650, 550], [950, 650]];
        const spots = await onScreen(page, points);
        const written = points.map((p, i) => ({ p, seen: pixelAt(shot, ...spots[i]) }));
        for (const { p, seen } of written) {
            if (p[1] < 400) assert.ok(seen.some((v) => v > 60), `written cell at ${p} shows ${seen}`);
            else assert.deepEqual(seen, [0, 0, 0], `empty cell at ${p}`);
        }
        const dataEnd = readFileSync(join(folders.stopped, "1.tsr")).length;
        const asked = server.requests().filter((r) => r.target === "/1.tsr");
        for (const r of asked) {
            assert.equal(r.status, 206);
            assert.ok(Number(/-(\d+)$/.exec(r.range)[1]) < dataEnd, `${r.range} lies in the written cells`);
        }
        assert.equal(asked.length, 2 + 40, "the header, the table, and each written cell once");
        const count = server.requests().length;
        await sleep(2500);
        assert.equal(server.requests().length, count, "no request after the view is drawn");
        assert.match(await page.$eval("#notes", (e) => e.textContent), /1\.tsr: 30 of 70 cells empty/);
        assert.equal(await page.$eval("#message", (e) => e.hidden), true);
        assert.deepEqual(errors, []);
        await page.close();
    });
});

// A static server for a folder with the page written beside the level files: with `ranges` false it answers every
// request with 200 and the whole file, sent in small pieces, as a plain development server does.
async function staticServer(folder, { ranges }) {
    const log = [];
    const server = createServer((req, res) => {
        const path = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
        const name = path === "/" ? "index.html" : path.slice(1);
        if (!/^[\w.-]+(\/[\w.-]+)*$/.test(name) || name.includes("..")) {
            res.writeHead(404).end();
            return;
        }
        let bytes;
        try {
            bytes = readFileSync(join(folder, name));
        } catch {
            res.writeHead(404).end();
            return;
        }
        const entry = { path, range: req.headers.range ?? null, size: bytes.length, sent: 0, closedEarly: false };
        log.push(entry);
        const types = { html: "text/html", js: "text/javascript", css: "text/css", json: "application/json", png: "image/png" };
        const type = types[name.split(".").pop()] ?? "application/octet-stream";
        const match = /^bytes=(\d+)-(\d+)$/.exec(req.headers.range ?? "");
        if (ranges && match) {
            const first = Number(match[1]);
            const last = Math.min(Number(match[2]), bytes.length - 1);
            res.writeHead(206, { "Content-Type": type, "Content-Range": `bytes ${first}-${last}/${bytes.length}` });
            entry.sent = last - first + 1;
            res.end(bytes.subarray(first, last + 1));
            return;
        }
        res.writeHead(200, { "Content-Type": type, "Content-Length": bytes.length });
        if (!name.endsWith(".tsr")) {
            entry.sent = bytes.length;
            res.end(bytes);
            return;
        }
        // 4 KiB every 10 ms: long enough that a download not aborted would be seen going on.
        res.on("close", () => { entry.closedEarly = entry.sent < bytes.length; });
        const timer = setInterval(() => {
            if (res.destroyed) return clearInterval(timer);
            const piece = bytes.subarray(entry.sent, entry.sent + 4096);
            entry.sent += piece.length;
            if (entry.sent >= bytes.length) {
                clearInterval(timer);
                res.end(piece);
            } else {
                res.write(piece);
            }
        }, 10);
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return {
        url: `http://127.0.0.1:${server.address().port}/`,
        log,
        close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
    };
}

describe("the written page on a static server", () => {
    test("a server that ignores ranges gets one clear message, and the download is aborted", async () => {
        const server = await staticServer(folders.jpeg, { ranges: false });
        const { page, errors } = await openPage(browserHandle.browser, server.url);
        assert.equal(await page.evaluate(() => document.body.dataset.state), "ranges-ignored");
        assert.match(await page.$eval("#message", (e) => e.textContent), /does not honour range requests/);
        await sleep(1500);
        const levels = server.log.filter((e) => e.path.endsWith(".tsr"));
        assert.deepEqual(levels.map((e) => [e.path, e.range]), [["/1.tsr", "bytes=0-21"]], "one request, for level 1's header");
        const size = statSync(join(folders.jpeg, "1.tsr")).size;
        assert.ok(levels[0].closedEarly && levels[0].sent < size / 2, `sent ${levels[0].sent} of ${size} bytes before the abort`);
        assert.deepEqual(errors, []);
        await page.close();
        await server.close();
    });

    test("a static server that honours ranges shows the image", async () => {
        const server = await staticServer(folders.png, { ranges: true });
        const { page } = await openPage(browserHandle.browser, server.url);
        assert.equal(await page.evaluate(() => document.body.dataset.state), "ready");
        await settle(page);
        await expectBlocksShown(page, 24);
        assert.ok(server.log.filter((e) => e.path.endsWith(".tsr")).every((e) => e.range !== null));
        await page.close();
        await server.close();
    });
});
