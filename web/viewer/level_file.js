// One level file read over HTTP: the 22-byte header and the table of end offsets (with one range
// request when the description gives the grid, else one each); after that any cell is one more range
// request. All numbers little-endian. Also the checks of what the page is handed before it uses it:
// the description against the bounds of a pyramid, and each cell's size read from its own bytes.

export const headerSize = 22;
export const methodJpeg = 0;
export const methodPng = 1;
// Table entries are signed 32-bit: no byte of a level lies past this offset.
export const maxFileSize = 2147483647;

const signature = "TSR31";

// The level file breaks a rule of the layout, or the server answered something other than the bytes asked for.
export class LevelFileError extends Error {
    constructor(message) {
        super(message);
        this.name = "LevelFileError";
    }
}

// The server answered a range request with 200 and the whole file: it does not honour ranges, and
// nothing of the pyramid can be read from it without downloading every level whole.
export class RangesIgnoredError extends Error {
    constructor(url, asked) {
        super(`${url}: the server sent the whole file when asked for ${asked} bytes`);
        this.name = "RangesIgnoredError";
        this.url = url;
    }
}

// Columns or rows of the grid: the size divided by the cell size, rounded up; 0 for a cell size of 0.
export function cellsAlong(size, cellSize) {
    return cellSize > 0 && size > 0 ? Math.floor((size + cellSize - 1) / cellSize) : 0;
}

// The edge of the cell at `index` along one axis: the cell size, or what is left of the image at the last.
export function cellEdgeAt(index, size, cellSize) {
    const last = cellsAlong(size, cellSize) - 1;
    return index === last ? size - last * cellSize : cellSize;
}

// The header's fields; raises LevelFileError naming `name` and the first broken rule.
export function parseHeader(bytes, name) {
    if (bytes.length < headerSize) throw new LevelFileError(`${name}: shorter than the ${headerSize}-byte header`);
    for (let i = 0; i < signature.length; ++i) {
        if (bytes[i] !== signature.charCodeAt(i)) throw new LevelFileError(`${name}: not a level file (no "${signature}" at its start)`);
    }
    const view = new DataView(bytes.buffer, bytes.byteOffset, headerSize);
    const header = {
        width: view.getInt32(5, true),
        height: view.getInt32(9, true),
        pixelKind: view.getUint8(13),
        cellSize: view.getUint16(14, true),
        method: view.getUint8(16),
        decimation: view.getUint8(17),
        dataStart: view.getInt32(18, true),
    };
    if (header.width <= 0 || header.height <= 0) throw new LevelFileError(`${name}: size ${header.width} x ${header.height}`);
    if (header.pixelKind !== 0 && header.pixelKind !== 2) throw new LevelFileError(`${name}: unknown pixel kind ${header.pixelKind}`);
    if (header.cellSize === 0) throw new LevelFileError(`${name}: cell size 0`);
    if (header.method !== methodJpeg && header.method !== methodPng) throw new LevelFileError(`${name}: unknown method ${header.method}`);
    // The one cell of a last level larger than the 16-bit field: the field holds the low 16 bits of
    // the larger side, and the table has one entry.
    const larger = Math.max(header.width, header.height);
    if (larger > 65535 && header.cellSize === (larger & 0xffff) && header.dataStart === headerSize + 4) header.cellSize = larger;
    const cells = cellsAlong(header.width, header.cellSize) * cellsAlong(header.height, header.cellSize);
    if (header.dataStart !== headerSize + 4 * cells) {
        throw new LevelFileError(`${name}: data start ${header.dataStart}, the grid of ${cells} cells gives ${headerSize + 4 * cells}`);
    }
    return header;
}

// The table's end offsets; raises LevelFileError when an entry goes back or past the end of the file.
export function parseTable(bytes, header, fileSize, name) {
    const count = (header.dataStart - headerSize) / 4;
    if (bytes.length !== 4 * count) throw new LevelFileError(`${name}: a table of ${bytes.length} bytes for ${count} cells`);
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
    const ends = new Int32Array(count);
    let previous = header.dataStart;
    for (let i = 0; i < count; ++i) {
        const end = view.getInt32(4 * i, true);
        if (end < previous) throw new LevelFileError(`${name}: cell ${i} ends at ${end}, before its start ${previous}`);
        if (end > fileSize) throw new LevelFileError(`${name}: cell ${i} ends at ${end}, past the end of the file (${fileSize} bytes)`);
        ends[i] = end;
        previous = end;
    }
    return ends;
}

// The level was not read, through no fault of its own: the server could not be reached, or did not
// send the whole answer within the deadline. It is asked for again at the next view, never taken for
// damage.
export class NotLoadedError extends Error {
    constructor(message) {
        super(message);
        this.name = "NotLoadedError";
    }
}

// A level file answered with another ETag or total size than it had: the pyramid was replaced on the
// server (a new conversion into its folder), and what the page holds of it no longer fits its cells.
// `againstDescription`: the file's size differs from the description's, which may as well be a
// description not written again after the files changed.
export class PyramidReplacedError extends Error {
    constructor(message, { againstDescription = false } = {}) {
        super(message);
        this.name = "PyramidReplacedError";
        this.againstDescription = againstDescription;
    }
}

// The longest a whole answer may take, from the request to its last byte: a server that sends a byte
// now and then (never idle long enough for the browser to give up) is given up on after this.
export const answerDeadlineMs = 30000;

// The first and last bytes and the total of a Content-Range answer such as "bytes 0-21/34567" (total
// null for "*"); undefined when there is none, null when it is there but not of this form.
function parseContentRange(value) {
    if (value === null || value === undefined) return undefined;
    const match = /^bytes (\d+)-(\d+)\/(\d+|\*)$/.exec(value.trim());
    if (!match) return null;
    return { first: Number(match[1]), last: Number(match[2]), total: match[3] === "*" ? null : Number(match[3]) };
}

// The body of `response`, read piece by piece and never more than `limit` bytes of it held: past the
// limit the download is cancelled and `tooLong()` raised; an announced length past it is refused unread.
// Resolves to the bytes, of any length up to the limit.
export async function readBounded(response, limit, tooLong) {
    const encoded = response.headers.get("Content-Encoding");
    const announced = response.headers.get("Content-Length");
    // A compressed answer announces its compressed length; only a plain one says how much comes.
    if (announced !== null && (!encoded || encoded === "identity") && Number(announced) > limit) {
        response.body?.cancel().catch(() => {});
        throw tooLong(Number(announced));
    }
    const reader = response.body?.getReader();
    let bytes = new Uint8Array(Math.min(limit, 65536));
    let size = 0;
    if (!reader) return bytes.subarray(0, 0);
    for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        if (size + value.length > limit) {
            reader.cancel().catch(() => {});
            throw tooLong(null);
        }
        if (size + value.length > bytes.length) {
            const grown = new Uint8Array(Math.min(limit, Math.max(2 * bytes.length, size + value.length)));
            grown.set(bytes.subarray(0, size));
            bytes = grown;
        }
        bytes.set(value, size);
        size += value.length;
    }
    return bytes.length === size ? bytes : bytes.subarray(0, size);
}

// `fetchFn(url, init)` whose whole answer, read by `read(response)`, must come within `deadlineMs`:
// past it the request is aborted and NotLoadedError raised, as it is when the server cannot be
// reached or the connection breaks. An abort through `signal` passes through as itself.
export async function fetchWithDeadline(url, init, read, { signal, fetchFn = globalThis.fetch, deadlineMs = answerDeadlineMs, what } = {}) {
    const controller = new AbortController();
    const onAbort = () => controller.abort(signal.reason);
    if (signal?.aborted) throw signal.reason;
    signal?.addEventListener("abort", onAbort, { once: true });
    let late = false;
    const timer = setTimeout(() => {
        late = true;
        controller.abort();
    }, deadlineMs);
    try {
        const response = await fetchFn(url, { ...init, signal: controller.signal });
        return await read(response, controller);
    } catch (error) {
        if (late) {
            throw new NotLoadedError(`${url}: the server is too slow: ${what} did not all come within ${deadlineMs / 1000} s`);
        }
        if (signal?.aborted) throw error;
        // fetch raises TypeError for a failed connection, and a body's read does for one broken mid-way.
        if (error instanceof TypeError) throw new NotLoadedError(`${url}: the server could not be reached (${error.message})`);
        throw error;
    } finally {
        clearTimeout(timer);
        signal?.removeEventListener("abort", onAbort);
    }
}

// Bytes [begin, end) of the file at `url` with one range request. A 200 answer is the whole file: its
// download is aborted at once and RangesIgnoredError raised. Never more than the bytes asked for are
// read or held, whatever the server sends; the answer must be a 206 whose Content-Range (when the
// page may see it) names exactly those bytes. Resolves to { bytes, total, etag }.
export async function fetchRange(url, begin, end, options = {}) {
    const asked = `bytes ${begin}-${end - 1}`;
    const length = end - begin;
    // Past the browser's HTTP cache: it keeps one entry per URL, and a request for a range of a
    // level file waits while another range of the same file is on its way into that entry, so every
    // cell of a level would be fetched one after another (23 a second from a server 40 ms away).
    // A cell is fetched once per page anyway: the tile source keeps the bytes of those it fetched.
    const init = { headers: { Range: `bytes=${begin}-${end - 1}` }, cache: "no-store" };
    return fetchWithDeadline(url, init, async (response, controller) => {
        if (response.status === 200) {
            controller.abort();
            throw new RangesIgnoredError(url, length);
        }
        if (response.status !== 206) {
            controller.abort();
            throw new LevelFileError(`${url}: the server answered ${response.status} ${response.statusText} to bytes ${begin}-${end - 1}`);
        }
        // Content-Range may be hidden from a page served by another origin; the length is checked anyway.
        const range = parseContentRange(response.headers.get("Content-Range"));
        if (range === null) {
            controller.abort();
            throw new LevelFileError(`${url}: asked for ${asked}, the server answered with the Content-Range "${response.headers.get("Content-Range")}"`);
        }
        if (range && (range.first !== begin || range.last !== end - 1)) {
            controller.abort();
            throw new LevelFileError(`${url}: asked for bytes ${begin}-${end - 1}, the server sent ${range.first}-${range.last}`);
        }
        if (range && range.total !== null && range.total <= range.last) {
            controller.abort();
            throw new LevelFileError(`${url}: the server sent bytes ${range.first}-${range.last} of a file of ${range.total}`);
        }
        const bytes = await readBounded(response, length, (announced) => {
            controller.abort();
            return new LevelFileError(announced === null ?
                `${url}: asked for ${length} bytes at ${begin}, the server sent more` :
                `${url}: asked for ${length} bytes at ${begin}, the server announced ${announced}`);
        });
        if (bytes.length !== length) {
            throw new LevelFileError(`${url}: asked for ${length} bytes at ${begin}, the server sent ${bytes.length}`);
        }
        return { bytes, total: range?.total ?? null, etag: response.headers.get("ETag") };
    }, { ...options, what: asked });
}


// The most pixels the page decodes in one cell (256 MiB of RGBA); only the one cell of a pyramid
// made with fewer levels than its source allows, which holds a large image whole, comes near it.
export const maxCellPixels = 2 ** 26;

// The size a cell's stream gives itself, read from its own bytes before anything decodes it: the
// JPEG frame header (SOF) or the PNG image header (IHDR). { width, height }, or null when the bytes
// are no stream of the kind or end before the size.
export function encodedSize(bytes, method) {
    if (method === methodPng) {
        const png = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
        if (bytes.length < 24 || png.some((b, i) => bytes[i] !== b)) return null;
        if (String.fromCharCode(...bytes.subarray(12, 16)) !== "IHDR") return null;
        const view = new DataView(bytes.buffer, bytes.byteOffset + 16, 8);
        return { width: view.getUint32(0), height: view.getUint32(4) };
    }
    if (bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) return null;
    let at = 2;
    while (at + 4 <= bytes.length) {
        if (bytes[at] !== 0xff) return null;
        const marker = bytes[at + 1];
        if (marker === 0xff) {  // fill byte before a marker
            ++at;
            continue;
        }
        if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {  // markers without a length
            at += 2;
            continue;
        }
        if (marker === 0xd9 || marker === 0xda) return null;  // the end or the scan before any frame header
        const length = (bytes[at + 2] << 8) | bytes[at + 3];
        if (length < 2) return null;
        // SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC): precision, height, width.
        if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
            if (length < 7 || at + 9 > bytes.length) return null;
            return { width: (bytes[at + 7] << 8) | bytes[at + 8], height: (bytes[at + 5] << 8) | bytes[at + 6] };
        }
        at += 2 + length;
    }
    return null;
}

// pyramid.json describes something no pyramid can be.
export class DescriptionError extends Error {
    constructor(message) {
        super(`pyramid.json: ${message}`);
        this.name = "DescriptionError";
    }
}

// The bounds of a pyramid the converter can write: level 1 of a source of at most 2 GiB (at most
// 2^31 pixels, an 8-bit source), levels cut into cells of 50 to 250 pixels, each next level half the
// one before (truncated) until the one that is a single cell, and no file past a signed 32-bit offset.
export const minCellSize = 50;
export const maxCellSize = 250;
export const maxImagePixels = 2 ** 31;
export const maxLevels = 32;

// The levels of a description checked against what a pyramid can be, each as { file, width, height,
// cellSize, columns, rows, fileSize }; raises DescriptionError for the first rule it breaks. A file
// name is only ever a level's own ("3.tsr"), so the page never fetches anything else.
export function checkDescription(description) {
    const levels = description?.levels;
    if (!Array.isArray(levels) || levels.length === 0) throw new DescriptionError("the pyramid has no level");
    if (levels.length > maxLevels) throw new DescriptionError(`${levels.length} levels, more than the ${maxLevels} a pyramid can have`);
    const whole = (v) => Number.isSafeInteger(v);
    const first = levels[0];
    if (!whole(first?.width) || !whole(first?.height) || first.width < 1 || first.height < 1) {
        throw new DescriptionError("level 1 has no width and height of at least 1 pixel");
    }
    if (first.width * first.height > maxImagePixels) {
        throw new DescriptionError(`level 1 is ${first.width} x ${first.height}, more pixels than a source of 2 GiB can hold`);
    }
    return levels.map((level, i) => {
        const k = i + 1;
        const named = `level ${k}`;
        if (level?.file !== `${k}.tsr`) throw new DescriptionError(`${named} is not the file ${k}.tsr`);
        const width = Math.floor(first.width / 2 ** i);
        const height = Math.floor(first.height / 2 ** i);
        if (level.width !== width || level.height !== height) {
            throw new DescriptionError(`${named} is ${level.width} x ${level.height}, level 1 gives ${width} x ${height}`);
        }
        const { cellSize } = level;
        if (!whole(cellSize) || cellSize < 1) throw new DescriptionError(`${named} has cell size ${cellSize}`);
        const columns = cellsAlong(width, cellSize);
        const rows = cellsAlong(height, cellSize);
        if (level.columns !== columns || level.rows !== rows) {
            throw new DescriptionError(`${named} has ${level.columns} x ${level.rows} cells, its size and cell size give ${columns} x ${rows}`);
        }
        const cells = columns * rows;
        if (cells > 1 && (cellSize < minCellSize || cellSize > maxCellSize)) {
            throw new DescriptionError(`${named} has cell size ${cellSize}; a pyramid's cells are ${minCellSize} to ${maxCellSize} pixels`);
        }
        if (cells > 1 && k > 1 && cellSize !== first.cellSize) {
            throw new DescriptionError(`${named} has cell size ${cellSize}, level 1 has ${first.cellSize}`);
        }
        if (cells === 1 && k < levels.length) throw new DescriptionError(`${named} is one cell, yet level ${k + 1} follows it`);
        const { fileSize } = level;
        if (!whole(fileSize) || fileSize < headerSize + 4 * cells || fileSize > maxFileSize) {
            throw new DescriptionError(`${named} has ${fileSize} bytes; its header and table of ${cells} cells take ${headerSize + 4 * cells}, ` +
                `and no level file exceeds ${maxFileSize}`);
        }
        return { file: level.file, width, height, cellSize, columns, rows, fileSize };
    });
}

// One level file read over HTTP. Made from the level as the description gives it, it reads nothing
// until the view first needs the level: then its header and table come with one range request (the
// one-cell last level of at most maxRunBytes comes whole, its cell with it), and its cells after that.
export class LevelFile {
    // Reads and checks the header and the table at once. `expected` is the level as the description
    // gives it ({ width, height, cellSize, method, fileSize }); a file that disagrees with it is refused.
    static async open(url, name, expected = {}, options = {}) {
        const level = new LevelFile(url, name, expected, options);
        await level.ready();
        return level;
    }

    constructor(url, name, expected = {}, options = {}) {
        this.url = url;
        this.name = name;
        this.expected_ = expected;
        this.options_ = options;
        this.header = null;
        this.ends = null;
        this.fileSize = expected.fileSize ?? null;
        this.wholeFile_ = null;
        this.opening_ = null;
        this.identity_ = null;
        this.known_ = expected.width !== undefined && expected.height !== undefined && expected.cellSize !== undefined;
        if (this.known_) this.setGrid_(expected);
    }

    setGrid_({ width, height, cellSize, method }) {
        this.geometry_ = { width, height, cellSize, method };
        this.columns = cellsAlong(width, cellSize);
        this.rows = cellsAlong(height, cellSize);
    }

    // True once the header and the table have been read and checked.
    get opened() { return this.ends !== null; }

    // Reads the header and the table the first time it is called; the same promise after that.
    ready() {
        // A level that cannot be read stays so for the page's life: it is not asked for again. One
        // that was not loaded (no connection, a server too slow) is asked for again next time.
        if (!this.opening_) {
            this.opening_ = this.read_();
            this.opening_.catch((error) => {
                if (error instanceof NotLoadedError) this.opening_ = null;
            });
        }
        return this.opening_;
    }

    // Bytes [begin, end) of the file, checked to come from the same file as every answer before: the
    // first answer's ETag and total size stand for the file, and another one means it was replaced.
    async fetch_(begin, end, signal) {
        const got = await fetchRange(this.url, begin, end, { ...this.options_, signal });
        const seen = this.identity_;
        if (!seen) {
            this.identity_ = { etag: got.etag, total: got.total };
        } else if ((seen.etag !== null && got.etag !== null && seen.etag !== got.etag) ||
            (seen.total !== null && got.total !== null && seen.total !== got.total)) {
            const change = seen.total !== got.total ? `its size went from ${seen.total} to ${got.total} bytes` : `its ETag went from ${seen.etag} to ${got.etag}`;
            throw new PyramidReplacedError(`${this.name}: the file changed on the server (${change})`);
        }
        return got;
    }

    async read_() {
        const expected = this.expected_;
        let header;
        let table;
        let total;
        if (this.known_) {
            // The grid is known, so the table's size is too: the header and the table in one request,
            // or the whole file for the one-cell last level.
            const dataStart = headerSize + 4 * this.columns * this.rows;
            const whole = this.columns * this.rows === 1 && expected.fileSize !== undefined && expected.fileSize <= maxRunBytes;
            const got = await this.fetch_(0, whole ? expected.fileSize : dataStart);
            header = parseHeader(got.bytes.subarray(0, headerSize), this.name);
            total = got.total;
            table = got.bytes.subarray(headerSize, dataStart);
            if (whole) this.wholeFile_ = got.bytes;
        } else {
            const first = await this.fetch_(0, headerSize);
            header = parseHeader(first.bytes, this.name);
            total = first.total;
        }
        for (const field of ["width", "height", "cellSize", "method"]) {
            if (expected[field] !== undefined && expected[field] !== header[field]) {
                throw new LevelFileError(`${this.name}: ${field} ${header[field]}, the description says ${expected[field]}`);
            }
        }
        // The same size, cell size and so grid as the description: the table read is the level's whole table.
        if (table && header.dataStart !== headerSize + table.length) {
            throw new LevelFileError(`${this.name}: data start ${header.dataStart}, the description's grid gives ${headerSize + table.length}`);
        }
        // The description was read before: a file of another size was most likely written after it.
        if (expected.fileSize !== undefined && total !== null && expected.fileSize !== total) {
            throw new PyramidReplacedError(`${this.name}: ${total} bytes, the description says ${expected.fileSize}`, { againstDescription: true });
        }
        const fileSize = total ?? expected.fileSize ?? maxFileSize;
        if (header.dataStart > fileSize) throw new LevelFileError(`${this.name}: its table runs past the end of the file`);
        if (!table) table = (await this.fetch_(headerSize, header.dataStart)).bytes;
        const ends = parseTable(table, header, fileSize, this.name);
        this.header = header;
        this.fileSize = fileSize;
        this.setGrid_(header);
        this.ends = ends;
    }

    get width() { return this.geometry_.width; }
    get height() { return this.geometry_.height; }
    get cellSize() { return this.geometry_.cellSize; }
    get method() { return this.header?.method ?? this.geometry_.method; }
    get mimeType() { return this.method === methodPng ? "image/png" : "image/jpeg"; }

    cellWidth(column) { return cellEdgeAt(column, this.width, this.cellSize); }
    cellHeight(row) { return cellEdgeAt(row, this.height, this.cellSize); }
    contains(column, row) { return column >= 0 && row >= 0 && column < this.columns && row < this.rows; }
    cellIndex(column, row) { return row * this.columns + column; }

    // Byte range of cell (column, row): { begin, end }, end exclusive; empty for a cell a stopped run
    // never wrote. Only once the level is opened.
    cellRange(column, row) {
        const index = this.cellIndex(column, row);
        return { begin: index === 0 ? this.header.dataStart : this.ends[index - 1], end: this.ends[index] };
    }

    // False while the table is not read: the cell may still be there.
    cellEmpty(column, row) {
        if (!this.opened) return false;
        const { begin, end } = this.cellRange(column, row);
        return begin === end;
    }

    emptyCells() {
        let count = 0;
        let previous = this.header.dataStart;
        for (const end of this.ends) {
            if (end === previous) ++count;
            previous = end;
        }
        return count;
    }

    // The encoded bytes of the cell, with one range request once the level is opened (opening it first
    // when it is not); null for an empty cell (nothing is fetched).
    async fetchCell(column, row, signal) {
        await this.ready();
        const { begin, end } = this.cellRange(column, row);
        if (begin === end) return null;
        if (this.wholeFile_) return this.wholeFile_.subarray(begin, end);
        return (await this.fetch_(begin, end, signal)).bytes;
    }
}

// Cells stored one after another (by index) are read with one range request, up to this many bytes.
export const maxRunBytes = 1024 * 1024;

// The cells at `indices` (ascending, the level opened) in runs: each run a set of cells that follow
// one another in the file, read with one range request of at most maxRunBytes (a single cell larger
// than that is a run of its own). Resolves to [{ indices, fetch }], fetch() giving each cell's bytes.
export function cellRuns(level, indices) {
    const runs = [];
    let run = null;
    for (const index of indices) {
        const begin = index === 0 ? level.header.dataStart : level.ends[index - 1];
        const end = level.ends[index];
        if (run && run.last === index - 1 && end - run.begin <= maxRunBytes) {
            run.indices.push(index);
            run.last = index;
            run.end = end;
        } else {
            run = { indices: [index], begin, end, last: index };
            runs.push(run);
        }
    }
    return runs.map(({ indices: cells, begin, end }) => ({
        indices: cells,
        async fetch() {
            if (begin === end) return cells.map(() => null);
            const bytes = level.wholeFile_ ? level.wholeFile_.subarray(begin, end) : (await level.fetch_(begin, end)).bytes;
            return cells.map((i) => {
                const from = (i === 0 ? level.header.dataStart : level.ends[i - 1]) - begin;
                const to = level.ends[i] - begin;
                // A copy: a cell's bytes are kept (by the tile source) without the rest of its run.
                return from === to ? null : bytes.slice(from, to);
            });
        },
    }));
}
