// Where chunks and tiles sit, which tiles to ask for together, and the
// cache of decoded tiles. Rectangles are {x, y, width, height} in a level's
// pixels; a tile meets a rectangle when they share at least one pixel.

export function intersect(a, b) {
  const x = Math.max(a.x, b.x);
  const y = Math.max(a.y, b.y);
  const width = Math.min(a.x + a.width, b.x + b.width) - x;
  const height = Math.min(a.y + a.height, b.y + b.height) - y;
  return width > 0 && height > 0 ? { x, y, width, height } : null;
}

/** The chunks of `level` meeting `rect`: {cx, cy, x, y, width, height}, cut to the array's extent. */
export function* chunksMeeting(level, rect) {
  const { chunkWidth: cw, chunkHeight: ch } = level;
  const inside = intersect(rect, { x: 0, y: 0, width: level.width, height: level.height });
  if (!inside) return;
  for (let cy = Math.floor(inside.y / ch); cy * ch < inside.y + inside.height; ++cy) {
    for (let cx = Math.floor(inside.x / cw); cx * cw < inside.x + inside.width; ++cx) {
      const x = cx * cw;
      const y = cy * ch;
      yield { cx, cy, x, y, width: Math.min(cw, level.width - x), height: Math.min(ch, level.height - y) };
    }
  }
}

/** The tiles of edge `tileSize` meeting `rect` inside an image of `width` x `height`: {tx, ty, x, y, width, height}. */
export function tilesMeeting(rect, tileSize, width, height) {
  const inside = intersect(rect, { x: 0, y: 0, width, height });
  const tiles = [];
  if (!inside) return tiles;
  for (let ty = Math.floor(inside.y / tileSize); ty * tileSize < inside.y + inside.height; ++ty) {
    for (let tx = Math.floor(inside.x / tileSize); tx * tileSize < inside.x + inside.width; ++tx) {
      const x = tx * tileSize;
      const y = ty * tileSize;
      tiles.push({ tx, ty, x, y, width: Math.min(tileSize, width - x), height: Math.min(tileSize, height - y) });
    }
  }
  return tiles;
}

/**
 * Tiles grouped into rectangles of whole tiles {tx0, ty0, tx1, ty1} (ends
 * excluded) that hold exactly them: runs along each row, stacked where the
 * next row has the same run. One rectangle is one request to plan and decode.
 */
export function rectangles(tiles) {
  const rows = new Map();
  for (const { tx, ty } of tiles) {
    if (!rows.has(ty)) rows.set(ty, []);
    rows.get(ty).push(tx);
  }
  const done = [];
  let open = new Map(); // "tx0,tx1" -> rectangle ending at the previous row
  for (const ty of [...rows.keys()].sort((a, b) => a - b)) {
    const next = new Map();
    for (const [tx0, tx1] of runs(rows.get(ty))) {
      const key = `${tx0},${tx1}`;
      const above = open.get(key);
      const rect = above && above.ty1 === ty ? above : { tx0, ty0: ty, tx1, ty1: ty };
      if (rect === above) open.delete(key);
      rect.ty1 = ty + 1;
      next.set(key, rect);
    }
    done.push(...open.values());
    open = next;
  }
  return [...done, ...open.values()];
}

function runs(xs) {
  const sorted = [...new Set(xs)].sort((a, b) => a - b);
  const found = [];
  for (const x of sorted) {
    const last = found[found.length - 1];
    if (last && last[1] === x) last[1] = x + 1;
    else found.push([x, x + 1]);
  }
  return found;
}

/** The samples of `tile` out of a decoded `part` that holds it (the part's own array when they match). */
export function cut(part, tile) {
  if (part.x === tile.x && part.y === tile.y && part.width === tile.width && part.height === tile.height) return part.samples;
  const c = part.channels;
  const out = new part.samples.constructor(tile.width * tile.height * c);
  for (let row = 0; row < tile.height; ++row) {
    const from = ((tile.y - part.y + row) * part.width + (tile.x - part.x)) * c;
    out.set(part.samples.subarray(from, from + tile.width * c), row * tile.width * c);
  }
  return out;
}

/** Decoded tiles by key, least recently used dropped first once over `budget` bytes. */
export class TileCache {
  constructor(budget) {
    this.budget = budget;
    this.entries = new Map();
    this.bytes = 0;
  }

  has(key) {
    return this.entries.has(key);
  }

  get(key) {
    const tile = this.entries.get(key);
    if (tile) {
      this.entries.delete(key);
      this.entries.set(key, tile);
    }
    return tile;
  }

  set(key, tile) {
    this.delete(key);
    tile.bytes = tile.samples?.byteLength ?? 0;
    this.entries.set(key, tile);
    this.bytes += tile.bytes;
  }

  /** Counts `bytes` more for `key` (a rendering made for it). */
  grow(key, bytes) {
    const tile = this.entries.get(key);
    if (!tile) return;
    tile.bytes += bytes;
    this.bytes += bytes;
  }

  delete(key) {
    const tile = this.entries.get(key);
    if (!tile) return;
    this.bytes -= tile.bytes;
    this.entries.delete(key);
  }

  /** Drops the oldest tiles not in `keep` until within budget. */
  trim(keep) {
    for (const key of [...this.entries.keys()]) {
      if (this.bytes <= this.budget) return;
      if (!keep.has(key)) this.delete(key);
    }
  }

  clearRenderings() {
    for (const tile of this.entries.values()) {
      if (tile.canvas) {
        this.bytes -= tile.canvas.width * tile.canvas.height * 4;
        tile.bytes -= tile.canvas.width * tile.canvas.height * 4;
        tile.canvas = null;
      }
    }
  }
}
