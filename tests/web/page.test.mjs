// The viewer page in Debian's chromium, headless, on pyramids made here by tessaro-convert from a
// source written here (and level files and descriptions damaged or made up here): served by
// tessaro-serve (whose request log shows every range asked for), by a small static server that ignores
// ranges, and by one that honours them (at once, or 40 ms late as over a slow network). Only loopback
// addresses.
// Run as a program: without chromium or its driver it prints one line and exits 77 (skipped).
import assert from "node:assert/strict";
import { cpSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import {
    convert, findBrowser, hideControls, launchBrowser, levelCells, openPage, scratchFolder, screenshot, serveProgram, settle,
    showAtOneToOne, sleep, startServe, writeBmp,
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
    // Level 1 of the PNG pyramid with three cells that cannot be shown: cell 0 holds the last level's
    // 250 x 175 stream (larger than its 100 x 100), cell 1 the one cell of a 60 x 40 pyramid (smaller),
    // cell 2 its own stream cut after the image header (it does not decode).
    folders.damaged = join(scratch, "damaged");
    mkdirSync(folders.damaged);
    const small = join(scratch, "small.bmp");
    writeBmp(small, 60, 40, sourcePixel);
    convert(small, join(scratch, "small"), ["--method", "png"]);
    const png1 = levelCells(join(folders.png, "1.tsr"));
    rewriteLevel(join(folders.png, "1.tsr"), join(folders.damaged, "1.tsr"), new Map([
        [0, levelCells(join(folders.png, "3.tsr")).cells[0].bytes],
        [1, levelCells(join(scratch, "small", "1.tsr")).cells[0].bytes],
        [2, png1.cells[2].bytes.subarray(0, 33)],
    ]));
    for (const k of [2, 3]) writeFileSync(join(folders.damaged, `${k}.tsr`), readFileSync(join(folders.png, `${k}.tsr`)));
});

before(async () => {
    browserHandle = await launchBrowser(found);
});

after(async () => {
    await browserHandle?.close();
    rmSync(scratch, { recursive: true, force: true });
});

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

// The cells (not empty) that range requests on a level file brought; each request must be answered
// with 206 and begin and end on the edges of cells.
function cellsInRanges(level, requests) {
    const cells = [];
    for (const r of requests) {
        assert.equal(r.status, 206, r.range);
        const [, first, last] = /^bytes=(\d+)-(\d+)$/.exec(r.range).map(Number);
        assert.ok(level.cells.some((c) => c.begin === first) && level.cells.some((c) => c.end === last + 1), `${r.range} runs over whole cells`);
        level.cells.forEach((c, i) => {
            if (c.end > c.begin && c.begin >= first && c.end <= last + 1) cells.push(i);
        });
    }
    return cells;
}

// The level file at `from` with some cells' bytes replaced (index -> bytes), written to `to`.
function rewriteLevel(from, to, replaced) {
    const bytes = readFileSync(from);
    const { cells } = levelCells(from);
    const dataStart = bytes.readInt32LE(18);
    const parts = cells.map((c, i) => Buffer.from(replaced.get(i) ?? c.bytes));
    const out = Buffer.concat([bytes.subarray(0, dataStart), ...parts]);
    let end = dataStart;
    parts.forEach((p, i) => {
        end += p.length;
        out.writeInt32LE(end, 22 + 4 * i);
    });
    writeFileSync(to, out);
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
            damaged: await startServe(folders.damaged),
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

    test("level 1 is read only when the view needs it: its header and table in one request, then each cell once, a row's in one", async () => {
        // 1000 x 700 in 400 x 300: the home view needs level 2 and coarser only.
        const server = servers.png;
        const earlier = await server.settledCount();
        const { page } = await openPage(browserHandle.browser, server.url, { width: 400, height: 300 });
        await settle(page);
        const level = levelCells(join(folders.png, "1.tsr"));
        const asked = () => server.requests().slice(earlier).filter((r) => r.target.endsWith(".tsr"));
        const level1 = () => asked().filter((r) => r.target === "/1.tsr");
        assert.deepEqual(level1(), [], "the home view reads nothing of level 1");
        const last = statSync(join(folders.png, "3.tsr")).size;
        assert.deepEqual(asked().filter((r) => r.target === "/3.tsr").map((r) => r.range), [`bytes=0-${last - 1}`],
            "the one-cell last level is read whole, once, for the view and the navigator");

        const clip = await showAtOneToOne(page, 420, 250);
        await settle(page);
        const [table, ...fetched] = level1();
        assert.equal(table.range, `bytes=0-${22 + 4 * 70 - 1}`, "the header and the table in one request");
        const cells = cellsInRanges(level, fetched);
        assert.equal(new Set(cells).size, cells.length, `no cell fetched twice: ${cells}`);
        assert.ok(fetched.length < cells.length, `${fetched.length} requests for ${cells.length} cells: the cells of a row come together`);
        for (let y = 250; y < 250 + clip.height; y += cellSize) {
            for (let x = 420; x < 420 + clip.width; x += cellSize) {
                const index = Math.floor(y / cellSize) * 10 + Math.floor(x / cellSize);
                assert.ok(cells.includes(index), `the visible cell ${index} was fetched`);
            }
        }
        const ranges = asked().map((r) => `${r.target} ${r.range}`);
        assert.equal(new Set(ranges).size, ranges.length, `no range fetched twice: ${ranges.join(", ")}`);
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
        const [table, ...asked] = server.requests().filter((r) => r.target === "/1.tsr");
        assert.equal(table.range, `bytes=0-${22 + 4 * 70 - 1}`, "the header and the table in one request");
        for (const r of asked) assert.ok(Number(/-(\d+)$/.exec(r.range)[1]) < dataEnd, `${r.range} lies in the written cells`);
        const cells = cellsInRanges(levelCells(join(folders.stopped, "1.tsr")), asked);
        assert.deepEqual(cells.sort((a, b) => a - b), Array.from({ length: 40 }, (_, i) => i), "each written cell once");
        const count = server.requests().length;
        await sleep(2500);
        assert.equal(server.requests().length, count, "no request after the view is drawn");
        assert.match(await page.$eval("#notes", (e) => e.textContent), /1\.tsr: 30 of 70 cells empty/);
        assert.equal(await page.$eval("#message", (e) => e.hidden), true);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a cell of another size or that does not decode is drawn crossed out, and the message names the file and the cell", async () => {
        const { page, errors } = await openPage(browserHandle.browser, servers.damaged.url);
        // At 1:1, where level 1 is drawn alone (below, it is blended over level 2).
        await showAtOneToOne(page, 0, 0);
        await settle(page);
        const message = await page.$eval("#message", (e) => (e.hidden ? "" : e.textContent));
        // Which of the three comes first depends on the order they arrive in.
        assert.match(message, /^1\.tsr: cell [012] \(column [012], row 0\) .*: drawn crossed out, and 2 more damaged cells$/);
        const shot = await screenshot(page);
        // Each damaged cell is filled with the damaged colour away from its cross and word; its
        // neighbour, cell 3, shows the image.
        const spots = await onScreen(page, [[50, 20], [150, 20], [250, 20], [350, 20]]);
        for (const [i, spot] of spots.entries()) {
            const seen = pixelAt(shot, ...spot);
            if (i < 3) assert.deepEqual(seen, [104, 28, 28], `damaged cell ${i} at ${spot} shows ${seen}`);
            else assert.notDeepEqual(seen, [104, 28, 28], "cell 3 shows the image");
        }
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the reasons of the damaged cells: larger (never decoded), smaller, not decoding", async () => {
        const { page } = await openPage(browserHandle.browser, servers.damaged.url);
        await settle(page);
        const texts = await page.evaluate(async () => {
            const { LevelFile } = await import("./viewer/level_file.js");
            const { createTileSource } = await import("./viewer/tile_source.js");
            const level = new LevelFile("1.tsr", "1.tsr", { width: 1000, height: 700, cellSize: 100, method: 1 });
            const failed = [];
            const source = createTileSource(window.OpenSeadragon, [level], { onCellFailed: (e) => failed.push(e.message) });
            await Promise.all([0, 1, 2].map((x) => new Promise((resolve) => {
                source.downloadTileStart({ tile: { level: 0, x, y: 0 }, userData: {}, finish: resolve, fail: resolve });
            })));
            return failed.sort();
        });
        assert.deepEqual(texts, [
            "1.tsr: cell 0 (column 0, row 0) is 250 x 175, the grid gives it 100 x 100; not decoded",
            "1.tsr: cell 1 (column 1, row 0) is 60 x 40, the grid gives it 100 x 100",
            texts[2],
        ]);
        assert.match(texts[2], /^1\.tsr: cell 2 \(column 2, row 0\) does not decode \(/);
        await page.close();
    });
});

describe("a view of more cells than the viewer keeps by default (200)", () => {
    let server;
    before(async () => {
        // 3000 x 2000 in cells of 50 at 1280 x 800: the home view draws level 2's 600 cells over the
        // 210 of the levels below it.
        const source = join(scratch, "wide.bmp");
        writeBmp(source, 3000, 2000, (x, y) => [x & 255, y & 255, (x ^ y) & 255]);
        folders.wide = join(scratch, "wide");
        convert(source, folders.wide, ["--cell-size", "50"]);
        spawnSync(serveProgram, ["--write", folders.wide]);
        // Each range answered after 40 ms, as over a slow network: a cell then arrives long after the
        // cells around it, so a cache too small for the view lets go of cells it still draws, and
        // requests that wait for each other (through the browser's cache) take half a minute.
        server = await staticServer(folders.wide, { ranges: true, delay: 40 });
    });
    after(async () => {
        await server?.close();
    });

    test("settles: each cell fetched once, and nothing asked for once the view is drawn, before and after a zoom in", async () => {
        const { page, errors } = await openPage(browserHandle.browser, server.url, { width: 1280, height: 800 });
        const ranges = () => server.log.filter((e) => e.path.endsWith(".tsr")).map((e) => `${e.path} ${e.range}`);
        for (const step of ["home", "zoomed in"]) {
            if (step === "zoomed in") await page.evaluate(() => window.tessaroViewer.viewport.zoomBy(2));
            await settle(page);
            const drawn = ranges();
            await sleep(1500);
            const asked = ranges();
            assert.equal(asked.length, drawn.length, `${step}: ${asked.length - drawn.length} requests after the view was drawn`);
            assert.equal(new Set(asked).size, asked.length, `${step}: a range was fetched twice`);
        }
        const log = server.log.filter((e) => e.path.endsWith(".tsr") && !e.range.startsWith("bytes=0-"));
        const cells = [];
        for (const path of new Set(log.map((e) => e.path))) {
            const level = levelCells(join(folders.wide, path.slice(1)));
            const got = cellsInRanges(level, log.filter((e) => e.path === path).map((e) => ({ range: e.range, status: 206 })));
            cells.push(...got.map((i) => `${path} ${i}`));
        }
        assert.equal(new Set(cells).size, cells.length, "a cell was fetched twice");
        assert.ok(cells.length > 800, `${cells.length} cells`);
        assert.deepEqual(errors, []);
        await page.close();
    });
});

// A static server for a folder with the page written beside the level files: with `ranges` false it answers every
// request with 200 and the whole file, sent in small pieces, as a plain development server does.
async function staticServer(folder, { ranges, delay = 0 }) {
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
            const answer = () => {
                res.writeHead(206, { "Content-Type": type, "Content-Range": `bytes ${first}-${last}/${bytes.length}` });
                entry.sent = last - first + 1;
                res.end(bytes.subarray(first, last + 1));
            };
            if (delay > 0) setTimeout(answer, delay);
            else answer();
            return;
        }
        res.writeHead(200, { "Content-Type": type, "Content-Length": bytes.length });
        if (!name.endsWith(".tsr")) {
            entry.sent = bytes.length;
            res.end(bytes);
            return;
        }
        // 4 KiB every 100 ms: long enough that a download not aborted would be seen going on.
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
        }, 100);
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
        // The last level, one cell, is read first and whole; nothing else is asked for.
        const levels = server.log.filter((e) => e.path.endsWith(".tsr"));
        const size = statSync(join(folders.jpeg, "3.tsr")).size;
        assert.deepEqual(levels.map((e) => [e.path, e.range]), [["/3.tsr", `bytes=0-${size - 1}`]], "one request, for the last level");
        assert.ok(levels[0].closedEarly && levels[0].sent < size, `sent ${levels[0].sent} of ${size} bytes before the abort`);
        assert.deepEqual(errors, []);
        await page.close();
        await server.close();
    });

    test("a description of more than a pyramid can be is refused with a message, and no level file is asked for", async () => {
        const folder = join(scratch, "crafted");
        cpSync(folders.png, folder, { recursive: true });
        const description = JSON.parse(readFileSync(join(folders.png, "pyramid.json"), "utf8"));
        const level1 = description.levels[0];
        const cases = [
            ["20000 levels", { ...description, levels: Array.from({ length: 20000 }, (_, i) => ({ file: `${i + 1}.tsr` })) },
                /^pyramid\.json: 20000 levels, more than the 32 a pyramid can have$/],
            ["cells of one pixel", { ...description, levels: [{ ...level1, cellSize: 1, columns: 1000, rows: 700, fileSize: 2 ** 31 - 1 }] },
                /^pyramid\.json: level 1 has cell size 1; a pyramid's cells are 50 to 250 pixels$/],
            ["a level file elsewhere", { ...description, levels: [{ ...level1, file: "../1.tsr" }, ...description.levels.slice(1)] },
                /^pyramid\.json: level 1 is not the file 1\.tsr$/],
            ["2 MB of problems", { ...description, problems: ["x".repeat(2e6)] }, /^pyramid\.json: more than 1048576 bytes/],
        ];
        const server = await staticServer(folder, { ranges: true });
        for (const [name, crafted, message] of cases) {
            writeFileSync(join(folder, "pyramid.json"), JSON.stringify(crafted));
            const { page, errors } = await openPage(browserHandle.browser, server.url);
            assert.equal(await page.evaluate(() => document.body.dataset.state), "error", name);
            assert.match(await page.$eval("#message", (e) => e.textContent), message, name);
            assert.deepEqual(errors, [], name);
            await page.close();
        }
        assert.deepEqual(server.log.filter((e) => e.path.endsWith(".tsr")), []);
        await server.close();
    });

    test("a cell too large for the page (a truncated 16384 x 16384 JPEG of 9 KB) is refused undecoded and drawn crossed out", async () => {
        const folder = join(scratch, "huge");
        cpSync(folders.png, folder, { recursive: true });
        for (const k of [1, 2, 3]) rmSync(join(folder, `${k}.tsr`));
        // SOI, then a frame header of 16384 x 16384 and 9 KB of a scan that never ends.
        const jpeg = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xc0, 0x00, 0x11, 8, 0x40, 0x00, 0x40, 0x00, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1]),
            Buffer.from([0xff, 0xda, 0x00, 0x0c, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3f, 0]), Buffer.alloc(9000, 0x55)]);
        const header = Buffer.alloc(26);
        header.write("TSR31", 0, "latin1");
        header.writeInt32LE(16384, 5);
        header.writeInt32LE(16384, 9);
        header.writeUInt16LE(16384, 14);
        header[17] = 1;
        header.writeInt32LE(26, 18);
        header.writeInt32LE(26 + jpeg.length, 22);
        writeFileSync(join(folder, "1.tsr"), Buffer.concat([header, jpeg]));
        writeFileSync(join(folder, "pyramid.json"), JSON.stringify({ format: "tessaro-pyramid", method: "jpeg", levels: [
            { level: 1, file: "1.tsr", width: 16384, height: 16384, cellSize: 16384, columns: 1, rows: 1, fileSize: 26 + jpeg.length },
        ], problems: [] }));
        const server = await staticServer(folder, { ranges: true });
        const { page, errors } = await openPage(browserHandle.browser, server.url);
        await settle(page);
        assert.equal(await page.$eval("#message", (e) => e.textContent),
            "1.tsr: cell 0 (column 0, row 0) is 16384 x 16384, more than the 67108864 pixels the page decodes in one cell: drawn crossed out");
        const shot = await screenshot(page);
        const [spot] = await onScreen(page, [[8192, 3000]]);
        assert.deepEqual(pixelAt(shot, ...spot), [104, 28, 28]);
        assert.deepEqual(errors, []);
        await page.close();
        await server.close();
    });

    test("opened from a file, the page says it needs a web server and how to start one", async () => {
        const { page } = await openPage(browserHandle.browser, `file://${join(folders.png, "index.html")}`);
        assert.equal(await page.evaluate(() => document.body.dataset.state), "no-server");
        const message = await page.$eval("#message", (e) => (e.hidden ? "" : e.textContent));
        assert.match(message, /^This page needs a web server: it reads the pyramid one cell at a time with range requests/);
        assert.ok(message.includes(`tessaro-serve '${folders.png}'`), message);
        await page.close();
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
