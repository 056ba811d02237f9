// What the browser tests share: sources and pyramids made on the spot, tessaro-serve started on a free
// loopback port with its request log, Debian's chromium driven headless, and a PNG decoder for its
// screenshots. Only loopback addresses are ever used.
import { spawn, spawnSync } from "node:child_process";
import { accessSync, constants, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { inflateSync } from "node:zlib";

export const serveProgram = process.env.TESSARO_SERVE;
export const convertProgram = process.env.TESSARO_CONVERT;
const webFolder = process.env.TESSARO_WEB;

function onPath(name) {
    for (const dir of (process.env.PATH ?? "").split(delimiter)) {
        try {
            accessSync(join(dir, name), constants.X_OK);
            return join(dir, name);
        } catch {
            // not in this folder
        }
    }
    return null;
}

// The browser and its driver, or the one line that says why the browser tests cannot run.
export function findBrowser() {
    const chromium = onPath("chromium");
    if (!chromium) return { skip: "no browser: chromium is not on PATH (scripts/deps.sh installs Debian's chromium)" };
    let puppeteer;
    try {
        puppeteer = createRequire(join(webFolder, "package.json"))("puppeteer-core");
    } catch {
        return { skip: "no browser driver: puppeteer-core is not in web/node_modules (scripts/web_deps.sh installs it)" };
    }
    return { chromium, puppeteer };
}

export async function launchBrowser({ chromium, puppeteer }) {
    const profile = mkdtempSync(join(tmpdir(), "tessaro-chromium-"));
    const args = [
        "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`,
        // Screenshots compared pixel for pixel: no colour management, no scroll bars.
        "--force-color-profile=srgb", "--hide-scrollbars",
    ];
    // Chromium's sandbox cannot start as root; anyone else keeps it.
    if (process.getuid?.() === 0) args.push("--no-sandbox");
    const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args });
    return {
        browser,
        async close() {
            await browser.close();
            rmSync(profile, { recursive: true, force: true });
        },
    };
}

export function scratchFolder() {
    return mkdtempSync(join(tmpdir(), "tessaro-web-test-"));
}

// A 24-bit bottom-up bitmap whose pixel (x, y) is pixel(x, y) = [r, g, b].
export function writeBmp(path, width, height, pixel) {
    const stride = Math.ceil((width * 3) / 4) * 4;
    const dataSize = stride * height;
    const bytes = Buffer.alloc(54 + dataSize);
    bytes.write("BM", 0, "latin1");
    bytes.writeUInt32LE(54 + dataSize, 2);
    bytes.writeUInt32LE(54, 10);
    bytes.writeUInt32LE(40, 14);
    bytes.writeInt32LE(width, 18);
    bytes.writeInt32LE(height, 22);
    bytes.writeUInt16LE(1, 26);
    bytes.writeUInt16LE(24, 28);
    bytes.writeUInt32LE(dataSize, 34);
    for (let y = 0; y < height; ++y) {
        const row = 54 + (height - 1 - y) * stride;
        for (let x = 0; x < width; ++x) {
            const [r, g, b] = pixel(x, y);
            bytes[row + 3 * x] = b;
            bytes[row + 3 * x + 1] = g;
            bytes[row + 3 * x + 2] = r;
        }
    }
    writeFileSync(path, bytes);
}

export function convert(source, folder, args) {
    const run = spawnSync(convertProgram, ["--quiet", ...args, source, folder], { encoding: "utf8" });
    if (run.status !== 0) throw new Error(`tessaro-convert ${args.join(" ")} failed (${run.status}): ${run.stderr}`);
    return run.stdout;
}

// The cells of a level file by the layout alone: data start at 18, end offsets from 22.
export function levelCells(path) {
    const bytes = readFileSync(path);
    const dataStart = bytes.readInt32LE(18);
    const cells = [];
    let begin = dataStart;
    for (let i = 0; i < (dataStart - 22) / 4; ++i) {
        const end = bytes.readInt32LE(22 + 4 * i);
        cells.push({ begin, end, bytes: bytes.subarray(begin, end) });
        begin = end;
    }
    return { width: bytes.readInt32LE(5), height: bytes.readInt32LE(9), cellSize: bytes.readUInt16LE(14), cells };
}

// tessaro-serve on a free loopback port, with its request log in a file.
export async function startServe(folder, extraArgs = []) {
    const log = join(mkdtempSync(join(tmpdir(), "tessaro-serve-log-")), "requests.log");
    const child = spawn(serveProgram, ["--port", "0", "--bind", "127.0.0.1", "--log", log, ...extraArgs, folder], {
        stdio: ["ignore", "pipe", "pipe"],
    });
    let output = "";
    const url = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`tessaro-serve printed no address: ${output}`)), 10000);
        const look = (chunk) => {
            output += chunk;
            const match = /(http:\/\/127\.0\.0\.1:\d+\/)/.exec(output);
            if (match) {
                clearTimeout(timer);
                resolve(match[1]);
            }
        };
        child.stdout.on("data", look);
        child.stderr.on("data", (chunk) => { output += chunk; });
        child.on("exit", (status) => {
            clearTimeout(timer);
            reject(new Error(`tessaro-serve ended (${status}): ${output}`));
        });
    });
    child.removeAllListeners("exit");
    return {
        url,
        // Parsed log lines: { method, target, range, status, length }.
        requests() {
            let text = "";
            try {
                text = readFileSync(log, "utf8");
            } catch {
                return [];
            }
            return text.split("\n").filter(Boolean).map((line) => {
                const m = /^\S+ (\S+) (\S+) "([^"]*)" (\d+) (\S+)$/.exec(line);
                return m ? { method: m[1], target: m[2], range: m[3], status: Number(m[4]), length: m[5] } : { line };
            });
        },
        // The number of requests logged once the log has not grown for `quietMs`: the requests of a
        // page closed just before (still answered, or logged late) are all in it by then.
        async settledCount(quietMs = 400) {
            let count = this.requests().length;
            for (let still = 0; still < quietMs; still += 50) {
                await new Promise((resolve) => setTimeout(resolve, 50));
                const now = this.requests().length;
                if (now !== count) {
                    count = now;
                    still = -50;
                }
            }
            return count;
        },
        // Ctrl-C, as a person stops it; resolves to its exit status.
        async stop() {
            const ended = new Promise((resolve) => child.once("exit", (status) => resolve(status)));
            child.kill("SIGINT");
            return ended;
        },
    };
}

// One source, a width x height bitmap of pixel(x, y), as a JPEG and a PNG pyramid (cells of 100, quality
// 90), each under a tessaro-serve of its own, and the browser launched: { servers: { jpeg, png },
// browser, close() }. close() ends the browser and the servers and removes the scratch folder; a
// setup that fails half-way does the same for what it had started before it throws.
export async function servedPyramids(found, { width, height, pixel }) {
    const scratch = scratchFolder();
    const servers = {};
    let browserHandle;
    const close = async () => {
        await browserHandle?.close();
        for (const s of Object.values(servers)) await s.stop();
        rmSync(scratch, { recursive: true, force: true });
    };
    try {
        const source = join(scratch, "source.bmp");
        writeBmp(source, width, height, pixel);
        for (const method of ["jpeg", "png"]) {
            const folder = join(scratch, method);
            convert(source, folder, ["--cell-size", "100", "--method", method, "--quality", "90"]);
            servers[method] = await startServe(folder);
        }
        browserHandle = await launchBrowser(found);
    } catch (e) {
        await close();
        throw e;
    }
    return { servers, browser: browserHandle.browser, close };
}

// A tab of the given size on the server's own origin, its document replaced by `html`: scripts in it
// then ask the server with paths alone, as a page it served would.
export async function pageOnServer(browser, url, { width, height }, html) {
    const page = await browser.newPage();
    await page.setViewport({ width, height, deviceScaleFactor: 1 });
    await page.goto(`${url}iiif/info.json`);
    await page.setContent(html);
    return page;
}

// Opens the page and waits until it says it is ready (or has a message).
export async function openPage(browser, url, { width = 800, height = 600 } = {}) {
    const page = await browser.newPage();
    await page.setViewport({ width, height, deviceScaleFactor: 1 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(url);
    await page.waitForFunction(() => document.body.dataset.state !== "loading", { timeout: 20000 });
    return { page, errors };
}

// Waits until every cell the view needs is drawn and nothing moves.
export async function settle(page) {
    // Two frames first: the viewer updates its idea of what is loaded on the frame after a move.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await page.waitForFunction(() => {
        const viewer = window.tessaroViewer;
        const item = viewer?.world.getItemAt(0);
        return item && item.getFullyLoaded() && !viewer.isAnimating();
    }, { timeout: 20000, polling: 50 });
    // Two frames: the last cells loaded are drawn on the frame after they arrive.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// Hides the viewer's controls: the buttons and the navigator lie over the image.
export async function hideControls(page) {
    await page.evaluate(() => {
        for (const el of window.tessaroViewer.element.querySelectorAll(".openseadragon-container > :not(.openseadragon-canvas)")) {
            el.style.visibility = "hidden";
        }
    });
}

// Shows image pixel (x0, y0) at the viewer's top-left corner at 1:1, without the viewer's controls.
export async function showAtOneToOne(page, x0, y0) {
    await hideControls(page);
    return page.evaluate((x, y) => {
        const viewer = window.tessaroViewer;
        const vp = viewer.viewport;
        const w = viewer.container.clientWidth;
        const h = viewer.container.clientHeight;
        vp.zoomTo(vp.imageToViewportZoom(1), null, true);
        vp.panTo(vp.imageToViewportCoordinates(x + w / 2, y + h / 2), true);
        viewer.forceRedraw();
        const r = viewer.container.getBoundingClientRect();
        return { x: r.left, y: r.top, width: w, height: h };
    }, x0, y0);
}

// RGBA pixels of a PNG (8-bit RGB or RGBA, not interlaced), as chromium's screenshots are.
export function decodePng(png) {
    let at = 8;
    let width = 0;
    let height = 0;
    let colourType = 0;
    const data = [];
    while (at < png.length) {
        const length = png.readUInt32BE(at);
        const type = png.toString("latin1", at + 4, at + 8);
        const body = png.subarray(at + 8, at + 8 + length);
        if (type === "IHDR") {
            width = body.readUInt32BE(0);
            height = body.readUInt32BE(4);
            colourType = body[9];
            if (body[8] !== 8 || (colourType !== 2 && colourType !== 6) || body[12] !== 0) throw new Error("unexpected PNG form");
        } else if (type === "IDAT") {
            data.push(body);
        }
        at += 12 + length;
    }
    const channels = colourType === 6 ? 4 : 3;
    const raw = inflateSync(Buffer.concat(data));
    const stride = width * channels;
    const out = new Uint8Array(width * height * 4);
    let previous = new Uint8Array(stride);
    for (let y = 0; y < height; ++y) {
        const filter = raw[y * (stride + 1)];
        const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
        const row = new Uint8Array(stride);
        for (let i = 0; i < stride; ++i) {
            const a = i >= channels ? row[i - channels] : 0;
            const b = previous[i];
            const c = i >= channels ? previous[i - channels] : 0;
            let predictor = 0;
            if (filter === 1) predictor = a;
            else if (filter === 2) predictor = b;
            else if (filter === 3) predictor = (a + b) >> 1;
            else if (filter === 4) {
                const p = a + b - c;
                const pa = Math.abs(p - a);
                const pb = Math.abs(p - b);
                const pc = Math.abs(p - c);
                predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            row[i] = (line[i] + predictor) & 0xff;
        }
        for (let x = 0; x < width; ++x) {
            for (let k = 0; k < 3; ++k) out[(y * width + x) * 4 + k] = row[x * channels + k];
            out[(y * width + x) * 4 + 3] = channels === 4 ? row[x * channels + 3] : 255;
        }
        previous = row;
    }
    return { width, height, rgba: out };
}

export async function screenshot(page, clip) {
    return decodePng(Buffer.from(await page.screenshot({ type: "png", clip })));
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The resident memory of the browser and all its processes (renderers, GPU, network), in bytes, from
// /proc; 0 where there is no /proc.
export function browserMemory(handle) {
    const root = handle.browser.process()?.pid;
    if (!root) return 0;
    const parents = new Map();
    const resident = new Map();
    let names = [];
    try {
        names = readdirSync("/proc").filter((n) => /^\d+$/.test(n));
    } catch {
        return 0;
    }
    for (const name of names) {
        try {
            const status = readFileSync(`/proc/${name}/status`, "utf8");
            parents.set(Number(name), Number(/^PPid:\s+(\d+)/m.exec(status)?.[1]));
            resident.set(Number(name), 1024 * Number(/^VmRSS:\s+(\d+)/m.exec(status)?.[1] ?? 0));
        } catch {
            // ended meanwhile
        }
    }
    const inTree = (pid) => {
        for (let p = pid, hops = 0; p > 1 && hops < 64; p = parents.get(p) ?? 0, ++hops) if (p === root) return true;
        return false;
    };
    let total = 0;
    for (const [pid, bytes] of resident) if (inTree(pid)) total += bytes;
    return total;
}
