// The page's level-file module on bytes made here: the 22-byte header and the table as the layout
// fixes them, a fetch that answers ranges from an array, and servers that answer wrongly; a cell's
// size as its JPEG or PNG header gives it; the description against what a pyramid can be.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
    DescriptionError, LevelFile, LevelFileError, NotLoadedError, PyramidReplacedError, RangesIgnoredError, cellRuns, cellsAlong, checkDescription, encodedSize, fetchRange,
    maxRunBytes, methodJpeg, methodPng, parseHeader, parseTable,
} from "../../web/viewer/level_file.js";
import { cellsForView } from "../../web/viewer/tile_source.js";

// A level file: header fields, then one end offset per cell, then the cells' bytes.
function levelBytes({ width, height, cellSize, method = 0, pixelKind = 0, decimation = 1, cells }) {
    const count = cells.length;
    const dataStart = 22 + 4 * count;
    const size = dataStart + cells.reduce((n, c) => n + c.length, 0);
    const bytes = new Uint8Array(size);
    const view = new DataView(bytes.buffer);
    bytes.set([0x54, 0x53, 0x52, 0x33, 0x31], 0);  // "TSR31"
    view.setInt32(5, width, true);
    view.setInt32(9, height, true);
    view.setUint8(13, pixelKind);
    view.setUint16(14, cellSize & 0xffff, true);
    view.setUint8(16, method);
    view.setUint8(17, decimation);
    view.setInt32(18, dataStart, true);
    let at = dataStart;
    cells.forEach((c, i) => {
        bytes.set(c, at);
        at += c.length;
        view.setInt32(22 + 4 * i, at, true);
    });
    return bytes;
}

const cell = (n, fill) => new Uint8Array(n).fill(fill);

// A fetch that answers ranges of `bytes` as a server that honours them would; it records each Range.
function rangeServer(bytes, { mode = "ranges" } = {}) {
    const asked = [];
    const aborted = [];
    const fetchFn = async (url, { headers, signal }) => {
        const range = headers.Range;
        asked.push(range);
        signal.addEventListener("abort", () => aborted.push(range));
        if (mode === "whole") {
            // The whole file, as a stream that would go on for long: only an abort ends it.
            const body = new ReadableStream({ pull: (c) => c.enqueue(cell(65536, 7)) });
            return new Response(body, { status: 200, headers: { "Content-Length": "5000000000" } });
        }
        const [, a, b] = /^bytes=(\d+)-(\d+)$/.exec(range);
        const first = Number(a);
        const last = Math.min(Number(b), bytes.length - 1);
        if (first >= bytes.length) return new Response("", { status: 416, headers: { "Content-Range": `bytes */${bytes.length}` } });
        const cut = mode === "short" ? 1 : 0;  // a body a byte short of its Content-Range
        return new Response(bytes.slice(first, last + 1 - cut), {
            status: 206,
            headers: { "Content-Range": `bytes ${first}-${last}/${bytes.length}` },
        });
    };
    return { fetchFn, asked, aborted };
}

describe("header", () => {
    test("reads the fields at their offsets: level 1 of a 1000 x 800 source in cells of 110", () => {
        // 10 x 8 = 80 cells: data start 22 + 320 = 342.
        const bytes = Uint8Array.from([0x54, 0x53, 0x52, 0x33, 0x31, 0xe8, 0x03, 0, 0, 0x20, 0x03, 0, 0, 0, 0x6e, 0,
            0, 1, 0x56, 0x01, 0, 0]);
        assert.deepEqual(parseHeader(bytes, "1.tsr"),
            { width: 1000, height: 800, pixelKind: 0, cellSize: 110, method: 0, decimation: 1, dataStart: 342 });
    });

    test("the one cell of a last level wider than 16 bits takes its larger side as its cell size", () => {
        const bytes = levelBytes({ width: 70000, height: 300, cellSize: 70000, decimation: 0, cells: [cell(1, 1)] });
        assert.equal(parseHeader(bytes.subarray(0, 22), "9.tsr").cellSize, 70000);
    });

    const good = () => levelBytes({ width: 300, height: 200, cellSize: 110, cells: Array.from({ length: 6 }, () => cell(3, 1)) });
    const damages = [
        ["short", (b) => b.subarray(0, 21), /shorter than the 22-byte header/],
        ["signature", (b) => { b[3] = 0x32; return b; }, /not a level file/],
        ["zero width", (b) => { b.fill(0, 5, 9); return b; }, /size 0 x 200/],
        ["negative height", (b) => { b[12] = 0x80; return b; }, /size 300 x -/],
        ["pixel kind", (b) => { b[13] = 1; return b; }, /unknown pixel kind 1/],
        ["cell size 0", (b) => { b.fill(0, 14, 16); return b; }, /cell size 0/],
        ["method", (b) => { b[16] = 2; return b; }, /unknown method 2/],
        ["data start", (b) => { b[18] += 4; return b; }, /data start 50, the grid of 6 cells gives 46/],
    ];
    for (const [name, harm, message] of damages) {
        test(`refuses a header with a broken ${name}`, () => {
            assert.throws(() => parseHeader(harm(good()), "1.tsr"), (e) => e instanceof LevelFileError && message.test(e.message));
        });
    }
});

describe("table and grid", () => {
    const bytes = levelBytes({ width: 1000, height: 800, cellSize: 110, cells: Array.from({ length: 80 }, (_, i) => cell(i === 0 ? 1000 : 5, i)) });
    const header = parseHeader(bytes, "1.tsr");

    test("cell 0 begins at the data start, cell 1 where cell 0 ends", async () => {
        const server = rangeServer(bytes);
        const level = await LevelFile.open("1.tsr", "1.tsr", {}, { fetchFn: server.fetchFn });
        assert.deepEqual(level.cellRange(0, 0), { begin: 342, end: 1342 });
        assert.deepEqual(level.cellRange(1, 0), { begin: 1342, end: 1347 });
        assert.deepEqual([level.columns, level.rows, level.cellWidth(9), level.cellWidth(8), level.cellHeight(7)], [10, 8, 10, 110, 30]);
        // The header first, then the table, each with one request; then one request per cell.
        assert.deepEqual(server.asked, ["bytes=0-21", "bytes=22-341"]);
        assert.deepEqual(await level.fetchCell(1, 0), cell(5, 1));
        assert.equal(server.asked.at(-1), "bytes=1342-1346");
    });

    test("empty cells of a stopped run are found and never fetched", async () => {
        const stopped = levelBytes({ width: 300, height: 200, cellSize: 110, cells: [cell(9, 1), cell(9, 2), cell(9, 3), ...Array.from({ length: 3 }, () => new Uint8Array(0))] });
        const server = rangeServer(stopped);
        const level = await LevelFile.open("2.tsr", "2.tsr", {}, { fetchFn: server.fetchFn });
        assert.equal(level.emptyCells(), 3);
        assert.equal(level.cellEmpty(2, 0), false);
        assert.equal(level.cellEmpty(0, 1), true);
        const before = server.asked.length;
        assert.equal(await level.fetchCell(1, 1), null);
        assert.equal(server.asked.length, before);
    });

    test("refuses a table that goes back or past the end of the file", () => {
        const table = () => bytes.slice(22, 342);
        const back = table();
        new DataView(back.buffer).setInt32(4 * 5, 1000, true);
        assert.throws(() => parseTable(back, header, bytes.length, "1.tsr"), /cell 5 ends at 1000, before its start/);
        const past = table();
        new DataView(past.buffer).setInt32(4 * 79, bytes.length + 1, true);
        assert.throws(() => parseTable(past, header, bytes.length, "1.tsr"), /past the end of the file/);
    });

    test("a level that disagrees with the description is refused", async () => {
        const server = rangeServer(bytes);
        await assert.rejects(LevelFile.open("1.tsr", "1.tsr", { width: 1000, cellSize: 100 }, { fetchFn: server.fetchFn }),
            /1.tsr: cellSize 110, the description says 100/);
        await assert.rejects(LevelFile.open("1.tsr", "1.tsr", { fileSize: bytes.length + 1 }, { fetchFn: server.fetchFn }),
            /bytes, the description says/);
    });

    test("grid along one axis rounds up", () => {
        assert.deepEqual([cellsAlong(1000, 110), cellsAlong(880, 110), cellsAlong(0, 110), cellsAlong(5, 0)], [10, 8, 0, 0]);
    });
});

describe("servers", () => {
    const bytes = levelBytes({ width: 300, height: 200, cellSize: 110, cells: Array.from({ length: 6 }, (_, i) => cell(10, i)) });

    test("a server that sends the whole file is named, and its download aborted at once", async () => {
        const server = rangeServer(bytes, { mode: "whole" });
        await assert.rejects(fetchRange("1.tsr", 0, 22, { fetchFn: server.fetchFn }), (e) => e instanceof RangesIgnoredError && e.url === "1.tsr");
        assert.deepEqual(server.aborted, ["bytes=0-21"]);
    });

    test("other answers than the bytes asked for are errors", async () => {
        await assert.rejects(fetchRange("1.tsr", 0, 22, { fetchFn: rangeServer(bytes, { mode: "short" }).fetchFn }), /asked for 22 bytes at 0, the server sent 21/);
        await assert.rejects(fetchRange("1.tsr", 9999, 10010, { fetchFn: rangeServer(bytes).fetchFn }), /answered 416/);
        const lying = async () => new Response(cell(22, 0), { status: 206, headers: { "Content-Range": "bytes 1-22/106" } });
        await assert.rejects(fetchRange("1.tsr", 0, 22, { fetchFn: lying }), /asked for bytes 0-21, the server sent 1-22/);
    });

    // A body that the test can watch: how much of it was pulled, and whether it was cancelled.
    function watchedBody(pull) {
        const watch = { pulled: 0, cancelled: false };
        watch.body = new ReadableStream({
            pull: async (c) => {
                const piece = await pull(watch.pulled);
                if (piece === null) return c.close();
                watch.pulled += piece.length;
                c.enqueue(piece);
            },
            cancel: () => { watch.cancelled = true; },
        }, { highWaterMark: 0 });
        return watch;
    }

    test("an endless body is cancelled past the bytes asked for, a length past them is refused unread", async () => {
        const endless = watchedBody(async () => cell(4096, 1));
        const fetchEndless = async () => new Response(endless.body, { status: 206, headers: { "Content-Range": "bytes 0-9999/20000" } });
        await assert.rejects(fetchRange("1.tsr", 0, 10000, { fetchFn: fetchEndless }), /asked for 10000 bytes at 0, the server sent more$/);
        assert.ok(endless.cancelled && endless.pulled <= 10000 + 4096, `${endless.pulled} bytes pulled`);
        const huge = watchedBody(async () => cell(4096, 1));
        const fetchHuge = async () => new Response(huge.body, { status: 206, headers: { "Content-Length": "10000000000" } });
        await assert.rejects(fetchRange("1.tsr", 0, 22, { fetchFn: fetchHuge }), /asked for 22 bytes at 0, the server announced 10000000000$/);
        assert.equal(huge.pulled, 0);
    });

    test("a whole answer past the deadline, or a connection that fails, is not loaded", async () => {
        // A byte every 20 ms: the answer is never idle, but never done within 200 ms either.
        const drip = watchedBody(async () => {
            await new Promise((resolve) => setTimeout(resolve, 20));
            return cell(1, 1);
        });
        const fetchDrip = async (url, { signal }) => {
            signal.addEventListener("abort", () => drip.body.cancel().catch(() => {}));
            return new Response(drip.body, { status: 206, headers: { "Content-Range": "bytes 0-21/100" } });
        };
        const began = Date.now();
        await assert.rejects(fetchRange("1.tsr", 0, 22, { fetchFn: fetchDrip, deadlineMs: 200 }),
            (e) => e instanceof NotLoadedError && e.message === "1.tsr: the server is too slow: bytes 0-21 did not all come within 0.2 s");
        assert.ok(Date.now() - began < 1000);
        const refused = async () => { throw new TypeError("Failed to fetch"); };
        await assert.rejects(fetchRange("1.tsr", 0, 22, { fetchFn: refused }),
            (e) => e instanceof NotLoadedError && e.message === "1.tsr: the server could not be reached (Failed to fetch)");
        // A level not loaded is asked for again when next needed; one that is broken is not.
        let fail = true;
        const server = rangeServer(bytes);
        const flaky = async (...args) => {
            if (fail) throw new TypeError("Failed to fetch");
            return server.fetchFn(...args);
        };
        const level = new LevelFile("1.tsr", "1.tsr", {}, { fetchFn: flaky });
        await assert.rejects(level.ready(), NotLoadedError);
        fail = false;
        await level.ready();
        assert.equal(level.opened, true);
    });

    test("an answer with another ETag or total than the file had is a replaced pyramid", async () => {
        let etag = '"a"';
        let total = bytes.length;
        const server = async (url, { headers }) => {
            const [, a, b] = /^bytes=(\d+)-(\d+)$/.exec(headers.Range).map(Number);
            return new Response(bytes.slice(a, b + 1), { status: 206, headers: { "Content-Range": `bytes ${a}-${b}/${total}`, ETag: etag } });
        };
        const level = await LevelFile.open("1.tsr", "1.tsr", {}, { fetchFn: server });
        assert.deepEqual(await level.fetchCell(0, 0), cell(10, 0));
        etag = '"b"';
        await assert.rejects(level.fetchCell(1, 0), (e) => e instanceof PyramidReplacedError && /its ETag went from "a" to "b"/.test(e.message));
        etag = '"a"';
        total += 1;
        await assert.rejects(level.fetchCell(1, 0), (e) => e instanceof PyramidReplacedError && /its size went from \d+ to \d+ bytes/.test(e.message));
    });
});

describe("a cell's size from its own bytes", () => {
    // A JPEG's start: SOI, an APP0 segment, then the frame header SOFn of `width` x `height`.
    const jpeg = (width, height, { sof = 0xc0, before = [] } = {}) => Uint8Array.from([
        0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 1, 1, 0, 0, 1, 0, 1, 0, 0, ...before,
        0xff, sof, 0x00, 0x11, 0x08, height >> 8, height & 0xff, width >> 8, width & 0xff, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1,
        0xff, 0xda, 0x00, 0x0c,
    ]);
    const png = (width, height) => {
        const bytes = new Uint8Array(33);
        bytes.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
        const view = new DataView(bytes.buffer);
        view.setUint32(16, width);
        view.setUint32(20, height);
        bytes.set([8, 2, 0, 0, 0], 24);
        return bytes;
    };
    const cases = [
        ["a baseline JPEG", jpeg(110, 73), methodJpeg, { width: 110, height: 73 }],
        ["a progressive JPEG (SOF2) of 16384 x 16384", jpeg(16384, 16384, { sof: 0xc2 }), methodJpeg, { width: 16384, height: 16384 }],
        ["a JPEG with a table (DHT, not a frame), fill bytes and a restart marker before its frame",
            jpeg(250, 187, { before: [0xff, 0xc4, 0x00, 0x03, 0x00, 0xff, 0xff, 0xd0] }), methodJpeg, { width: 250, height: 187 }],
        ["a JPEG whose scan comes before any frame header", Uint8Array.from([0xff, 0xd8, 0xff, 0xda, 0x00, 0x0c, 0, 0]), methodJpeg, null],
        ["a JPEG cut inside its frame header", jpeg(110, 110).subarray(0, 26), methodJpeg, null],
        ["bytes that are no JPEG", Uint8Array.from([0x89, 0x50, 0x4e, 0x47]), methodJpeg, null],
        ["a PNG", png(100, 35), methodPng, { width: 100, height: 35 }],
        ["a PNG of 2^31 x 1", png(2 ** 31, 1), methodPng, { width: 2 ** 31, height: 1 }],
        ["a PNG cut before its size", png(100, 35).subarray(0, 20), methodPng, null],
        ["a JPEG read as PNG", jpeg(110, 73), methodPng, null],
    ];
    for (const [name, bytes, method, size] of cases) {
        test(name, () => assert.deepEqual(encodedSize(bytes, method), size));
    }
});

describe("the description against the bounds of a pyramid", () => {
    // 16000 x 12000 in cells of 110: seven levels, the last one cell of 250 x 187.
    const good = () => {
        const levels = [];
        for (let k = 1; k <= 7; ++k) {
            const width = 16000 >> (k - 1);
            const height = Math.floor(12000 / 2 ** (k - 1));
            const cellSize = k === 7 ? 250 : 110;
            const columns = cellsAlong(width, cellSize);
            const rows = cellsAlong(height, cellSize);
            levels.push({ level: k, file: `${k}.tsr`, width, height, cellSize, columns, rows, fileSize: 22 + 4 * columns * rows + 1000 });
        }
        return { format: "tessaro-pyramid", width: 16000, height: 12000, cellSize: 110, method: "jpeg", levels };
    };

    test("a pyramid as the converter writes it passes", () => {
        assert.deepEqual(checkDescription(good()).map((l) => [l.file, l.columns, l.rows]),
            [["1.tsr", 146, 110], ["2.tsr", 73, 55], ["3.tsr", 37, 28], ["4.tsr", 19, 14], ["5.tsr", 10, 7], ["6.tsr", 5, 4], ["7.tsr", 1, 1]]);
    });

    const harms = [
        ["no level", (d) => { d.levels = []; }, /the pyramid has no level/],
        ["20000 levels", (d) => { d.levels = Array.from({ length: 20000 }, (_, i) => ({ ...d.levels[0], file: `${i + 1}.tsr` })); },
            /20000 levels, more than the 32 a pyramid can have/],
        ["a level 1 larger than a 2 GiB source", (d) => { d.levels[0].width = 100000; d.levels[0].height = 100000; }, /more pixels than a source of 2 GiB/],
        ["cells of 1 pixel", (d) => { d.levels = [{ ...d.levels[0], cellSize: 1, columns: 16000, rows: 12000, fileSize: 22 + 4 * 192e6 }]; },
            /cell size 1; a pyramid's cells are 50 to 250 pixels/],
        ["a file of more than 2^31 - 1 bytes", (d) => { d.levels[1].fileSize = 2 ** 31; }, /level 2 has 2147483648 bytes/],
        ["a file shorter than its table", (d) => { d.levels[0].fileSize = 22 + 4 * 146 * 110 - 1; }, /level 1 has 64261 bytes; its header and table of 16060 cells take 64262/],
        ["a grid that does not follow from the size", (d) => { d.levels[2].columns = 5000; }, /level 3 has 5000 x 28 cells, its size and cell size give 37 x 28/],
        ["a level of another size than level 1 gives", (d) => { d.levels[3].width = 2001; }, /level 4 is 2001 x 1500, level 1 gives 2000 x 1500/],
        ["a level after the one-cell level", (d) => { d.levels.push({ ...d.levels[6], level: 8, file: "8.tsr", width: 125, height: 93, cellSize: 125 }); },
            /level 7 is one cell, yet level 8 follows it/],
        ["a file name that is not the level's own", (d) => { d.levels[1].file = "../../etc/passwd"; }, /level 2 is not the file 2.tsr/],
        ["a file elsewhere", (d) => { d.levels[0].file = "http://127.0.0.1:1/1.tsr"; }, /level 1 is not the file 1.tsr/],
        ["another cell size from level 2 on", (d) => { d.levels[1] = { ...d.levels[1], cellSize: 100, columns: 80, rows: 60, fileSize: 22 + 4 * 4800 }; },
            /level 2 has cell size 100, level 1 has 110/],
        ["a size that is no number", (d) => { d.levels[0].height = "12000"; }, /level 1 has no width and height/],
    ];
    for (const [name, harm, message] of harms) {
        test(`refuses ${name}`, () => {
            const description = good();
            harm(description);
            assert.throws(() => checkDescription(description), (e) => e instanceof DescriptionError && message.test(e.message) && e.message.startsWith("pyramid.json: "));
        });
    }
});

describe("the cells a view shows", () => {
    test("the view's own cells at each level, bounded by the grid, for the worst zoom", () => {
        const levels = checkDescription({ levels: [
            { file: "1.tsr", width: 16000, height: 12000, cellSize: 110, columns: 146, rows: 110, fileSize: 1e6 },
            { file: "2.tsr", width: 8000, height: 6000, cellSize: 110, columns: 73, rows: 55, fileSize: 1e6 },
            { file: "3.tsr", width: 4000, height: 3000, cellSize: 110, columns: 37, rows: 28, fileSize: 1e6 },
        ] });
        // Finest level at half size: 1920 / 55 -> 35 + 1 across, 1080 / 55 -> 20 + 1 down; then 19 x 11, then 10 x 6.
        assert.equal(cellsForView(levels, 1920, 1080), 36 * 21 + 19 * 11 + 10 * 6);
        // A window larger than the image shows every cell of the coarse levels.
        assert.equal(cellsForView(levels.slice(2), 100000, 100000), 37 * 28);
    });
});

describe("cells fetched together", () => {
    // 4 x 3 cells of 10 bytes, but cell 5 of 600 KiB, and cells 9 and 10 empty (a stopped run).
    const sizes = [10, 10, 10, 10, 10, 600 * 1024, 10, 10, 10, 0, 0, 10];
    const bytes = levelBytes({ width: 400, height: 300, cellSize: 100, cells: sizes.map((n, i) => cell(n, i)) });

    test("a run of cells that follow one another is one request, cut at a gap; each cell gets its own bytes", async () => {
        const server = rangeServer(bytes);
        const level = await LevelFile.open("1.tsr", "1.tsr", {}, { fetchFn: server.fetchFn });
        const runs = cellRuns(level, [0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11]);
        assert.deepEqual(runs.map((r) => r.indices), [[0, 1, 2], [4, 5, 6, 7, 8, 9, 10, 11]]);
        assert.equal(maxRunBytes, 1024 * 1024);
        const before = server.asked.length;
        const got = await Promise.all(runs.map((r) => r.fetch()));
        assert.equal(server.asked.length - before, 2);
        assert.deepEqual(got.flat().map((b) => (b === null ? null : [b.length, b[0]])),
            [[10, 0], [10, 1], [10, 2], [10, 4], [600 * 1024, 5], [10, 6], [10, 7], [10, 8], null, null, [10, 11]]);
        // Only empty cells: nothing is fetched.
        assert.deepEqual(await cellRuns(level, [9, 10])[0].fetch(), [null, null]);
        assert.equal(server.asked.length - before, 2);
    });

    test("cells past 1 MiB together make a second run", async () => {
        const large = levelBytes({ width: 300, height: 100, cellSize: 100, cells: [cell(700 * 1024, 1), cell(400 * 1024, 2), cell(10, 3)] });
        const level = await LevelFile.open("1.tsr", "1.tsr", {}, { fetchFn: rangeServer(large).fetchFn });
        assert.deepEqual(cellRuns(level, [0, 1, 2]).map((r) => r.indices), [[0], [1, 2]]);
    });
});
