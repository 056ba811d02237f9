// One level file read over HTTP: the 22-byte header with one range request, then the table of end
// offsets with a second one; after that any cell is one more range request. All numbers little-endian.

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

// The total length from a Content-Range answer such as "bytes 0-21/34567"; null when absent or "*".
function totalFromContentRange(value) {
    const match = /^bytes (\d+)-(\d+)\/(\d+|\*)$/.exec(value ?? "");
    if (!match) return null;
    return { first: Number(match[1]), last: Number(match[2]), total: match[3] === "*" ? null : Number(match[3]) };
}

// Bytes [begin, end) of the file at `url` with one range request. A 200 answer is the whole file: its
// download is aborted at once and RangesIgnoredError raised. Resolves to { bytes, total }.
export async function fetchRange(url, begin, end, { signal, fetchFn = globalThis.fetch } = {}) {
    const controller = new AbortController();
    const onAbort = () => controller.abort(signal.reason);
    signal?.addEventListener("abort", onAbort, { once: true });
    try {
        const response = await fetchFn(url, { headers: { Range: `bytes=${begin}-${end - 1}` }, signal: controller.signal });
        if (response.status === 200) {
            controller.abort();
            throw new RangesIgnoredError(url, end - begin);
        }
        if (response.status !== 206) {
            controller.abort();
            throw new LevelFileError(`${url}: the server answered ${response.status} ${response.statusText} to bytes ${begin}-${end - 1}`);
        }
        // Content-Range may be hidden from a page served by another origin; the length is checked anyway.
        const range = totalFromContentRange(response.headers.get("Content-Range"));
        if (range && (range.first !== begin || range.last !== end - 1)) {
            controller.abort();
            throw new LevelFileError(`${url}: asked for bytes ${begin}-${end - 1}, the server sent ${range.first}-${range.last}`);
        }
        const bytes = new Uint8Array(await response.arrayBuffer());
        if (bytes.length !== end - begin) {
            throw new LevelFileError(`${url}: asked for ${end - begin} bytes at ${begin}, the server sent ${bytes.length}`);
        }
        return { bytes, total: range?.total ?? null };
    } finally {
        signal?.removeEventListener("abort", onAbort);
    }
}

export class LevelFile {
    // Reads and checks the header, then the table. `expected` is the level as the description gives
    // it ({ width, height, cellSize, method, fileSize }); a file that disagrees with it is refused.
    static async open(url, name, expected = {}, options = {}) {
        const first = await fetchRange(url, 0, headerSize, options);
        const header = parseHeader(first.bytes, name);
        const fileSize = first.total ?? expected.fileSize ?? maxFileSize;
        for (const field of ["width", "height", "cellSize", "method"]) {
            if (expected[field] !== undefined && expected[field] !== header[field]) {
                throw new LevelFileError(`${name}: ${field} ${header[field]}, the description says ${expected[field]}`);
            }
        }
        if (expected.fileSize !== undefined && first.total !== null && expected.fileSize !== first.total) {
            throw new LevelFileError(`${name}: ${first.total} bytes, the description says ${expected.fileSize}`);
        }
        if (header.dataStart > fileSize) throw new LevelFileError(`${name}: its table runs past the end of the file`);
        const table = await fetchRange(url, headerSize, header.dataStart, options);
        return new LevelFile(url, name, header, parseTable(table.bytes, header, fileSize, name), fileSize, options);
    }

    constructor(url, name, header, ends, fileSize, options = {}) {
        this.url = url;
        this.name = name;
        this.header = header;
        this.ends = ends;
        this.fileSize = fileSize;
        this.columns = cellsAlong(header.width, header.cellSize);
        this.rows = cellsAlong(header.height, header.cellSize);
        this.options_ = options;
    }

    get width() { return this.header.width; }
    get height() { return this.header.height; }
    get cellSize() { return this.header.cellSize; }
    get method() { return this.header.method; }
    get mimeType() { return this.header.method === methodPng ? "image/png" : "image/jpeg"; }

    cellWidth(column) { return cellEdgeAt(column, this.header.width, this.header.cellSize); }
    cellHeight(row) { return cellEdgeAt(row, this.header.height, this.header.cellSize); }
    contains(column, row) { return column >= 0 && row >= 0 && column < this.columns && row < this.rows; }

    // Byte range of cell (column, row): { begin, end }, end exclusive; empty for a cell a stopped run never wrote.
    cellRange(column, row) {
        const index = row * this.columns + column;
        return { begin: index === 0 ? this.header.dataStart : this.ends[index - 1], end: this.ends[index] };
    }

    cellEmpty(column, row) {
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

    // The encoded bytes of the cell with one range request; null for an empty cell (nothing is fetched).
    async fetchCell(column, row, signal) {
        const { begin, end } = this.cellRange(column, row);
        if (begin === end) return null;
        return (await fetchRange(this.url, begin, end, { ...this.options_, signal })).bytes;
    }
}
