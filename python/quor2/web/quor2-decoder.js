// QUO2 decoding in the browser: the C++ core's decode path compiled to
// WebAssembly (make wasm builds quor2-wasm.js and quor2-wasm.wasm next to
// this file). Heads are parsed once; regions are planned as byte ranges and
// decoded from the fetched payloads alone. Errors carry the core's messages.

/** A failure reported by the decoder; `message` is the core's own text. */
export class QuorError extends Error {
  constructor(message) {
    super(message);
    this.name = "QuorError";
  }
}

const FIELDS = 9; // width, height, channels, bit depth, tile size, flags, metadata size, tile count, head size

function fieldsOf(values) {
  const [width, height, channels, bitDepth, tileSize, flags, metadataSize, tileCount, headSize] = values;
  return { width, height, channels, bitDepth, tileSize, flags, metadataSize, tileCount, headSize };
}

function checkRegion(region) {
  for (const key of ["x", "y", "width", "height"]) {
    const value = region[key];
    if (!Number.isInteger(value) || value < 0 || value > 0xffffffff) {
      throw new RangeError(`region.${key} must be an integer in [0, 2^32)`);
    }
  }
}

class Decoder {
  constructor(wasm) {
    this.wasm = wasm;
    this.HEADER_BYTES = wasm._quor_header_bytes();
  }

  error() {
    return new QuorError(this.wasm.UTF8ToString(this.wasm._quor_last_error()));
  }

  // Copies `bytes` into the module's memory for the length of `use`.
  withBytes(bytes, use) {
    const pointer = this.wasm._quor_alloc(bytes.length);
    try {
      this.wasm.HEAPU8.set(bytes, pointer);
      return use(pointer);
    } finally {
      this.wasm._quor_free(pointer);
    }
  }

  withNumbers(count, use) {
    const pointer = this.wasm._quor_alloc(count * 8);
    try {
      return use(pointer);
    } finally {
      this.wasm._quor_free(pointer);
    }
  }

  numbersAt(pointer, count) {
    return Array.from(new Float64Array(this.wasm.HEAPU8.buffer, pointer, count));
  }

  /** The fixed header's fields, from at least HEADER_BYTES bytes. */
  readHeader(bytes) {
    return this.withBytes(bytes, (data) =>
      this.withNumbers(FIELDS, (out) => {
        if (!this.wasm._quor_read_header(data, bytes.length, out)) throw this.error();
        return fieldsOf(this.numbersAt(out, FIELDS));
      }),
    );
  }

  /** The head (header, metadata, index) of a container of `containerSize` bytes. */
  parseHead(headBytes, containerSize) {
    const handle = this.withBytes(headBytes, (data) => this.wasm._quor_parse_head(data, headBytes.length, containerSize));
    if (!handle) throw this.error();
    return new Head(this, handle);
  }
}

class Head {
  constructor(decoder, handle) {
    this.decoder = decoder;
    this.handle = handle;
    const wasm = decoder.wasm;
    Object.assign(this, decoder.withNumbers(FIELDS, (out) => {
      wasm._quor_head_fields(handle, out);
      return fieldsOf(decoder.numbersAt(out, FIELDS));
    }));
    const at = wasm._quor_head_metadata(handle);
    this.metadata = wasm.HEAPU8.slice(at, at + this.metadataSize);
  }

  live() {
    if (!this.handle) throw new QuorError("QUO2 head is closed");
    return this.decoder.wasm;
  }

  /** Byte ranges [{offset, length}] of the payloads `region` needs, ascending. */
  plan(region, maxGap = 0) {
    const wasm = this.live();
    checkRegion(region);
    const count = wasm._quor_plan(this.handle, region.x, region.y, region.width, region.height, maxGap);
    if (count < 0) throw this.decoder.error();
    const values = this.decoder.numbersAt(wasm._quor_plan_ranges(this.handle), 2 * count);
    const ranges = [];
    for (let i = 0; i < count; ++i) ranges.push({ offset: values[2 * i], length: values[2 * i + 1] });
    return ranges;
  }

  /**
   * Samples of `region`, interleaved, from fetched pieces [{offset, bytes}].
   * `into`, when given, is a typed array of the region's sample count and
   * type that receives them: a caller decoding many regions of one size
   * spares an allocation per call.
   */
  decode(region, pieces, into = null) {
    const wasm = this.live();
    checkRegion(region);
    const n = pieces.length;
    const pointers = [];
    const table = wasm._quor_alloc(n * 8 * 2 + n * 4);
    try {
      for (const piece of pieces) {
        const at = wasm._quor_alloc(piece.bytes.length);
        pointers.push(at);
        wasm.HEAPU8.set(piece.bytes, at);
      }
      const offsets = new Float64Array(wasm.HEAPU8.buffer, table, n);
      const sizes = new Float64Array(wasm.HEAPU8.buffer, table + n * 8, n);
      const datas = new Uint32Array(wasm.HEAPU8.buffer, table + n * 16, n);
      pieces.forEach((piece, i) => {
        offsets[i] = piece.offset;
        sizes[i] = piece.bytes.length;
        datas[i] = pointers[i];
      });
      const out = wasm._quor_decode(this.handle, region.x, region.y, region.width, region.height, n,
        table, table + n * 8, table + n * 16);
      if (!out) throw this.decoder.error();
      try {
        return this.samples(region, out, into);
      } finally {
        wasm._quor_free(out);
      }
    } finally {
      for (const at of pointers) wasm._quor_free(at);
      wasm._quor_free(table);
    }
  }

  samples(region, out, into) {
    const count = region.width * region.height * this.channels;
    const Type = this.bitDepth === 8 ? Uint8Array : Uint16Array;
    const samples = into ?? new Type(count);
    if (!(samples instanceof Type) || samples.length !== count) {
      throw new RangeError(`into must be a ${Type.name} of ${count} samples`);
    }
    // WebAssembly is little-endian, as the two-byte samples are.
    const bytes = count * Type.BYTES_PER_ELEMENT;
    new Uint8Array(samples.buffer, samples.byteOffset, bytes).set(this.decoder.wasm.HEAPU8.subarray(out, out + bytes));
    return { ...region, channels: this.channels, bitDepth: this.bitDepth, samples };
  }

  close() {
    if (this.handle) this.decoder.wasm._quor_free_head(this.handle);
    this.handle = 0;
  }
}

let loading = null;

/**
 * The decoder, instantiated once per page or worker. `options` go to the
 * Emscripten module (e.g. `wasmBinary`, where fetching it does not suit).
 */
export function loadDecoder(options = {}) {
  if (!loading) {
    loading = import(new URL("./quor2-wasm.js", import.meta.url).href)
      .then((factory) => factory.default(options))
      .then((wasm) => new Decoder(wasm));
  }
  return loading;
}
