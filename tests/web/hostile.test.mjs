// The page in Debian's chromium, headless, against a server written here that answers the level files
// (and the description) as no honest server does: endless bodies, lengths of 10 GB, ranges other than
// the ones asked for, a byte now and then, connections dropped, and a pyramid replaced under the page.
// The page never holds more than it asked for, names what is wrong, and takes a server that could not
// answer for one that may yet: those cells are asked for again at the next view, never drawn as damage.
// Only loopback addresses. Run as a program: without chromium or its driver it exits 77 (skipped).
import assert from "node:assert/strict";
import { readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { browserMemory, convert, findBrowser, hideControls, launchBrowser, scratchFolder, screenshot, settle, sleep, writeBmp } from "./harness.mjs";

const found = findBrowser();
if (found.skip) {
    console.log(`SKIPPED: ${found.skip}`);
    process.exit(77);
}

// 600 x 400 in cells of 100: level 1 is 6 x 4 cells, level 2 3 x 2, level 3 one cell of 150 x 100.
// Two pyramids of the same size: the left half red and the right blue, and the other way round.
const width = 600;
const height = 400;
const red = [220, 30, 30];
const blue = [30, 30, 220];
const damagedFill = [104, 28, 28];
let scratch;
let browserHandle;
const folders = {};

before(async () => {
    scratch = scratchFolder();
    for (const [name, left, right] of [["first", red, blue], ["second", blue, red]]) {
        const source = join(scratch, `${name}.bmp`);
        writeBmp(source, width, height, (x) => (x < width / 2 ? left : right));
        folders[name] = join(scratch, name);
        // Different qualities: the two pyramids' level files differ in size as well.
        convert(source, folders[name], ["--cell-size", "100", "--method", "jpeg", "--quality", name === "first" ? "90" : "60", "--web"]);
    }
    browserHandle = await launchBrowser(found);
});

after(async () => {
    await browserHandle?.close();
    rmSync(scratch, { recursive: true, force: true });
});

// A server for the pyramid in `folder` whose answers to level files (and to the description, when
// `description` is set) come from `behaviour(req, res, bytes, range)`; the page's own files are served
// plainly. Each answer is logged with the bytes it sent. `honest` answers a range as it should.
function hostileServer() {
    const log = [];
    const state = { folder: folders.first, levels: honest, description: null };
    const server = createServer((req, res) => {
        const path = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
        const name = path === "/" ? "index.html" : path.slice(1);
        let bytes;
        try {
            if (name.includes("..")) throw new Error("outside");
            bytes = readFileSync(join(state.folder, name));
        } catch {
            res.writeHead(404).end();
            return;
        }
        const entry = { path, range: req.headers.range ?? null, sent: 0, done: false };
        log.push(entry);
        res.on("close", () => { entry.done = true; });
        const write = res.write.bind(res);
        res.write = (chunk, ...rest) => {
            entry.sent += chunk.length;
            return write(chunk, ...rest);
        };
        const range = /^bytes=(\d+)-(\d+)$/.exec(req.headers.range ?? "")?.slice(1).map(Number) ?? null;
        const etag = `"${state.folder.split("/").pop()}-${bytes.length}"`;
        if (name.endsWith(".tsr")) return state.levels(req, res, bytes, range, etag);
        if (name === "pyramid.json" && state.description) return state.description(req, res, bytes);
        const types = { html: "text/html", js: "text/javascript", css: "text/css", json: "application/json", png: "image/png", svg: "image/svg+xml" };
        res.writeHead(200, { "Content-Type": types[name.split(".").pop()] ?? "application/octet-stream", "Cache-Control": "no-store" });
        res.end(bytes);
    });
    return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
        url: `http://127.0.0.1:${server.address().port}/`,
        log,
        state,
        levelRequests: () => log.filter((e) => e.path.endsWith(".tsr")),
        // Resolves once no answer is on its way.
        async idle(timeout = 40000) {
            for (const end = Date.now() + timeout; log.some((e) => !e.done); await sleep(100)) {
                if (Date.now() > end) throw new Error("answers still on their way");
            }
        },
        close: () => new Promise((done) => { server.closeAllConnections(); server.close(done); }),
    })));
}

function honest(req, res, bytes, range, etag) {
    const [first, last] = range;
    res.writeHead(206, { "Content-Range": `bytes ${first}-${last}/${bytes.length}`, "Content-Length": last - first + 1, ETag: etag });
    res.write(bytes.subarray(first, last + 1));
    res.end();
}

// Sends 64 KiB pieces until the client goes away.
function endless(res) {
    const piece = Buffer.alloc(65536, 0x55);
    const pump = () => {
        while (!res.destroyed && res.write(piece));
        if (!res.destroyed) res.once("drain", pump);
    };
    res.on("close", () => res.removeAllListeners("drain"));
    pump();
}

// Opens the page; resolves once it is no longer loading (or after `timeout`).
async function open(url, timeout = 20000, { width: w = 600, height: h = 500 } = {}) {
    const page = await browserHandle.browser.newPage();
    await page.setViewport({ width: w, height: h, deviceScaleFactor: 1 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(url);
    await page.waitForFunction(() => document.body.dataset.state !== "loading", { timeout });
    return { page, errors };
}

const messageOf = (page) => page.$eval("#message", (e) => (e.hidden ? "" : e.textContent));

async function waitForMessage(page, pattern, timeout = 20000) {
    await page.waitForFunction((source) => {
        const box = document.getElementById("message");
        return !box.hidden && new RegExp(source).test(box.textContent);
    }, { timeout, polling: 100 }, pattern.source);
    return messageOf(page);
}

// The colours at the centres of the two halves of the image, on the screen.
async function halves(page) {
    await hideControls(page);
    const shot = await screenshot(page);
    const spots = await page.evaluate((pts) => {
        const viewer = window.tessaroViewer;
        const r = viewer.container.getBoundingClientRect();
        return pts.map(([x, y]) => {
            const p = viewer.viewport.imageToViewerElementCoordinates(new window.OpenSeadragon.Point(x, y));
            return [Math.round(r.left + p.x), Math.round(r.top + p.y)];
        });
    }, [[width / 4, height / 2], [(3 * width) / 4, height / 2]]);
    return spots.map(([x, y]) => {
        const at = (y * shot.width + x) * 4;
        return [shot.rgba[at], shot.rgba[at + 1], shot.rgba[at + 2]];
    });
}

const near = (seen, meant) => seen.every((c, k) => Math.abs(c - meant[k]) <= 30);

function anyDamagedPixel(shot) {
    for (let i = 0; i < shot.rgba.length; i += 4) {
        if (shot.rgba[i] === damagedFill[0] && shot.rgba[i + 1] === damagedFill[1] && shot.rgba[i + 2] === damagedFill[2]) return true;
    }
    return false;
}

// The most the browser's processes grow by while `during()` runs, sampled every 50 ms.
async function memoryGrowth(during) {
    const start = browserMemory(browserHandle);
    let most = start;
    const timer = setInterval(() => { most = Math.max(most, browserMemory(browserHandle)); }, 50);
    try {
        await during();
    } finally {
        clearInterval(timer);
    }
    most = Math.max(most, browserMemory(browserHandle));
    return most - start;
}

const MiB = 1024 * 1024;

describe("answers larger than asked for", () => {
    // What the browser grows by to show the pyramid from an honest server: a new page, its viewer, the
    // cells of its view.
    let honestGrowth;
    before(async () => {
        const server = await hostileServer();
        honestGrowth = await memoryGrowth(async () => {
            const { page } = await open(server.url);
            await settle(page);
            await sleep(1500);
            await page.close();
        });
        await server.close();
    });

    const cases = [
        {
            name: "a 206 with no length and an endless body",
            levels: (req, res, bytes, [first, last]) => {
                res.writeHead(206, { "Content-Range": `bytes ${first}-${last}/${bytes.length}` });
                endless(res);
            },
            message: /^\/?\d\.tsr: asked for \d+ bytes at \d+, the server sent more$/,
        },
        {
            name: "a 206 announcing 10^10 bytes",
            levels: (req, res, bytes, [first, last]) => {
                res.writeHead(206, { "Content-Range": `bytes ${first}-${last}/${bytes.length}`, "Content-Length": "10000000000" });
                endless(res);
            },
            message: /^\d\.tsr: asked for \d+ bytes at \d+, the server announced 10000000000$/,
        },
    ];
    for (const { name, levels, message } of cases) {
        test(`${name}: the download is cancelled at the bytes asked for, memory stays bounded, the message names it`, async () => {
            const server = await hostileServer();
            server.state.levels = levels;
            let page;
            let errors;
            const growth = await memoryGrowth(async () => {
                ({ page, errors } = await open(server.url));
                await waitForMessage(page, message);
                // The view's other cells meet the same server meanwhile.
                await sleep(1500);
            });
            const sent = server.levelRequests().reduce((n, e) => n + e.sent, 0);
            const figures = `the browser grew by ${(growth / MiB).toFixed(0)} MiB (${(honestGrowth / MiB).toFixed(0)} MiB for an honest server), ` +
                `${(sent / MiB).toFixed(1)} MiB sent in ${server.levelRequests().length} answers`;
            console.log(`# ${name}: ${figures}`);
            assert.ok(growth < honestGrowth + 64 * MiB, figures);
            // The page cancelled them: each endless answer ended, its connection closed by the browser.
            await server.idle(5000);
            const shot = await screenshot(page);
            assert.ok(!anyDamagedPixel(shot), "nothing is drawn as damage for an answer that was wrong");
            assert.deepEqual(errors, []);
            await page.close();
            await server.close();
        });
    }

    test("a description that never ends or announces 10^10 bytes is refused at its limit", async () => {
        const server = await hostileServer();
        for (const [name, answer] of [
            ["endless", (req, res) => { res.writeHead(200, { "Content-Type": "application/json" }); endless(res); }],
            ["10^10", (req, res) => { res.writeHead(200, { "Content-Type": "application/json", "Content-Length": "10000000000" }); endless(res); }],
        ]) {
            server.state.description = answer;
            const { page, errors } = await open(server.url);
            assert.equal(await page.evaluate(() => document.body.dataset.state), "error", name);
            assert.match(await messageOf(page), /^pyramid\.json: more than 1048576 bytes/, name);
            assert.deepEqual(errors, [], name);
            await page.close();
        }
        assert.deepEqual(server.levelRequests(), []);
        await server.close();
    });
});

describe("ranges other than the ones asked for", () => {
    const cases = [
        ["a Content-Range a byte later", ([first, last], size) => `bytes ${first + 1}-${last + 1}/${size}`, /the server sent \d+-\d+$/],
        ["a Content-Range of another form", ([first, last]) => `${first}-${last}`, /the server answered with the Content-Range "\d+-\d+"$/],
        ["a Content-Range past its own total", ([first, last]) => `bytes ${first}-${last}/${last}`, /of a file of \d+$/],
    ];
    for (const [name, contentRange, message] of cases) {
        test(`${name} is refused and named`, async () => {
            const server = await hostileServer();
            server.state.levels = (req, res, bytes, range) => {
                const [first, last] = range;
                res.writeHead(206, { "Content-Range": contentRange(range, bytes.length), "Content-Length": last - first + 1 });
                res.end(bytes.subarray(first, last + 1));
            };
            const { page, errors } = await open(server.url);
            assert.match(await waitForMessage(page, message), /^\d\.tsr: /);
            assert.deepEqual(errors, []);
            await page.close();
            await server.close();
        });
    }
});

describe("a server that cannot answer", () => {
    test("connections dropped: nothing drawn as damage, said once; the next view asks again and shows the image", async () => {
        const server = await hostileServer();
        server.state.levels = (req) => req.socket.destroy();
        const { page, errors } = await open(server.url);
        assert.match(await waitForMessage(page, /could not be reached/), /^\d\.tsr: the server could not be reached \(.*\): not loaded, asked for again at the next view$/);
        await sleep(1500);
        const shot = await screenshot(page);
        assert.ok(!anyDamagedPixel(shot), "a cell not loaded is not drawn as damage");
        // The page does not hammer a server that drops it: a few requests, not one a frame.
        const dropped = server.levelRequests().length;
        await sleep(1500);
        assert.ok(server.levelRequests().length - dropped <= 4, `${server.levelRequests().length - dropped} requests while the view held still`);
        server.state.levels = honest;
        await page.evaluate(() => window.tessaroViewer.viewport.zoomBy(1.05, null, true));
        await settle(page);
        const [left, right] = await halves(page);
        assert.ok(near(left, red) && near(right, blue), `shows ${left} and ${right}`);
        assert.equal(await messageOf(page), "", "the message goes once the cells come");
        assert.deepEqual(errors, []);
        await page.close();
        await server.close();
    });

    test("a byte every 500 ms: given up on after 30 s with a message, and asked for again at the next view", async () => {
        const server = await hostileServer();
        server.state.levels = (req, res, bytes, [first, last]) => {
            res.writeHead(206, { "Content-Range": `bytes ${first}-${last}/${bytes.length}`, "Content-Length": last - first + 1 });
            let at = first;
            const timer = setInterval(() => {
                if (res.destroyed || at > last) return clearInterval(timer);
                res.write(bytes.subarray(at, at + 1));
                ++at;
            }, 500);
            res.on("close", () => clearInterval(timer));
        };
        const begun = Date.now();
        const { page, errors } = await open(server.url, 45000);
        const message = await waitForMessage(page, /too slow/, 45000);
        const took = Date.now() - begun;
        assert.match(message, /^\d\.tsr: the server is too slow: bytes \d+-\d+ did not all come within 30 s: not loaded, asked for again at the next view$/);
        assert.ok(took >= 29000 && took < 40000, `the message came after ${took} ms`);
        server.state.levels = honest;
        // The view's cells asked for meanwhile meet the same slow server.
        await server.idle();
        const slow = server.levelRequests().length;
        await page.evaluate(() => window.tessaroViewer.viewport.zoomBy(1.05, null, true));
        await settle(page);
        assert.ok(server.levelRequests().length > slow, "the cells are asked for again");
        const [left, right] = await halves(page);
        assert.ok(near(left, red) && near(right, blue), `shows ${left} and ${right}`);
        assert.deepEqual(errors, []);
        await page.close();
        await server.close();
    });
});

describe("a pyramid replaced on the server", () => {
    test("is opened again from its new description, says so, and shows the new image", async () => {
        const server = await hostileServer();
        // Small enough that the home view shows level 2, and level 1 is first read after the change.
        const { page, errors } = await open(server.url, 20000, { width: 200, height: 170 });
        await settle(page);
        let [left, right] = await halves(page);
        assert.ok(near(left, red) && near(right, blue), `the first pyramid shows ${left} and ${right}`);
        // A new conversion into the folder: other files, of other sizes, under the same names.
        server.state.folder = folders.second;
        await page.evaluate(() => {
            const vp = window.tessaroViewer.viewport;
            vp.zoomTo(vp.imageToViewportZoom(1), null, true);
        });
        const message = await waitForMessage(page, /replaced/);
        assert.match(message, /^The pyramid was replaced on the server \(\d\.tsr: .*\), and is shown afresh\.$/);
        await page.waitForFunction(() => document.body.dataset.state === "ready", { timeout: 20000 });
        await page.evaluate(() => window.tessaroViewer.viewport.goHome(true));
        await settle(page);
        [left, right] = await halves(page);
        assert.ok(near(left, blue) && near(right, red), `the second pyramid shows ${left} and ${right}`);
        assert.deepEqual(errors, []);
        await page.close();
        await server.close();
    });

    test("a description left as it was while the files changed is named, not reopened again and again", async () => {
        const server = await hostileServer();
        const stale = readFileSync(join(folders.first, "pyramid.json"));
        server.state.folder = folders.second;
        server.state.description = (req, res) => {
            res.writeHead(200, { "Content-Type": "application/json", "Cache-Control": "no-store" });
            res.end(stale);
        };
        const { page, errors } = await open(server.url);
        assert.match(await waitForMessage(page, /does not describe/),
            /^\d\.tsr: \d+ bytes, the description says \d+: pyramid\.json does not describe the level files on the server; write it again/);
        assert.equal(await page.evaluate(() => document.body.dataset.state), "error");
        assert.equal(server.log.filter((e) => e.path === "/pyramid.json").length, 2, "read once, and once again to see whether it changed");
        assert.deepEqual(errors, []);
        await page.close();
        await server.close();
    });

    test("a server whose files change at every answer is given up on with a message", async () => {
        const server = await hostileServer();
        let n = 0;
        server.state.levels = (req, res, bytes, range) => honest(req, res, bytes, range, `"changing-${++n}"`);
        const { page, errors } = await open(server.url);
        await page.evaluate(() => window.tessaroViewer?.viewport.zoomBy(4, null, true));
        assert.match(await waitForMessage(page, /keeps changing/), /the pyramid keeps changing on the server; reload the page once it is written$/);
        assert.equal(await page.evaluate(() => document.body.dataset.state), "error");
        assert.deepEqual(errors, []);
        await page.close();
        await server.close();
    });
});
