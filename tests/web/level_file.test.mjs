// The page's level-file module on bytes made here: the 22-byte header and the table as the layout
// fixes them, a fetch that answers ranges from an array, and servers that answer wrongly.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
    LevelFile, LevelFileError, RangesIgnoredError, cellsAlong, fetchRange, parseHeader, parseTable,
} from "../../web/viewer/level_file.js";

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
});
