'use strict';
// A small PNG reader for the tests: non-interlaced files of every colour type
// (grey, grey+alpha, RGB, RGBA, palette) at the bit depths PNG allows, with
// the five row filters, decoded to 8-bit RGBA. It checks the signature, every
// chunk CRC, the chunk order and that nothing follows IEND, so a damaged or
// truncated file fails loudly instead of decoding to something plausible.

const zlib = require('zlib');

const SIGNATURE = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (let i = 0; i < buf.length; i++) c = CRC_TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// Channels per colour type and the bit depths each allows.
const COLOUR_TYPES = {
  0: { channels: 1, depths: [1, 2, 4, 8, 16] },
  2: { channels: 3, depths: [8, 16] },
  3: { channels: 1, depths: [1, 2, 4, 8] },
  4: { channels: 2, depths: [8, 16] },
  6: { channels: 4, depths: [8, 16] },
};

function readChunks(file) {
  if (file.length < 8 || !file.subarray(0, 8).equals(SIGNATURE)) {
    throw new Error('not a PNG file: bad signature');
  }
  const chunks = [];
  let pos = 8;
  for (;;) {
    if (pos + 12 > file.length) throw new Error('truncated PNG: chunk header past the end');
    const len = file.readUInt32BE(pos);
    const type = file.toString('latin1', pos + 4, pos + 8);
    if (pos + 12 + len > file.length) throw new Error(`truncated PNG: chunk ${type} past the end`);
    const data = file.subarray(pos + 8, pos + 8 + len);
    const crc = file.readUInt32BE(pos + 8 + len);
    if (crc32(file.subarray(pos + 4, pos + 8 + len)) !== crc) throw new Error(`bad CRC in chunk ${type}`);
    chunks.push({ type, data });
    pos += 12 + len;
    if (type === 'IEND') break;
  }
  if (pos !== file.length) throw new Error(`${file.length - pos} bytes after IEND`);
  return chunks;
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

// Undoes the row filters in place-independent fashion; returns the raw rows.
function unfilter(data, height, rowBytes, bpp) {
  const out = Buffer.alloc(height * rowBytes);
  let pos = 0;
  for (let y = 0; y < height; y++) {
    if (pos >= data.length) throw new Error('image data too short');
    const filter = data[pos++];
    const row = y * rowBytes;
    const prev = row - rowBytes;
    for (let x = 0; x < rowBytes; x++) {
      if (pos >= data.length) throw new Error('image data too short');
      const raw = data[pos++];
      const a = x >= bpp ? out[row + x - bpp] : 0;
      const b = y > 0 ? out[prev + x] : 0;
      const c = x >= bpp && y > 0 ? out[prev + x - bpp] : 0;
      let v;
      switch (filter) {
        case 0: v = raw; break;
        case 1: v = raw + a; break;
        case 2: v = raw + b; break;
        case 3: v = raw + ((a + b) >> 1); break;
        case 4: v = raw + paeth(a, b, c); break;
        default: throw new Error(`unknown filter type ${filter} in row ${y}`);
      }
      out[row + x] = v & 0xff;
    }
  }
  if (pos !== data.length) throw new Error(`${data.length - pos} bytes of image data left over`);
  return out;
}

// Reads sample number `index` of `depth` bits from a row.
function sample(rows, rowStart, index, depth) {
  if (depth === 8) return rows[rowStart + index];
  if (depth === 16) return rows[rowStart + index * 2]; // the high byte
  const bitPos = index * depth;
  const byte = rows[rowStart + (bitPos >> 3)];
  const shift = 8 - depth - (bitPos & 7);
  return (byte >> shift) & ((1 << depth) - 1);
}

function sample16(rows, rowStart, index) {
  return rows.readUInt16BE(rowStart + index * 2);
}

// Decodes a PNG file (Buffer) to { width, height, colourType, bitDepth,
// chunkTypes, rgba } with rgba holding width * height * 4 bytes.
function decodePng(file) {
  const chunks = readChunks(file);
  if (chunks[0].type !== 'IHDR' || chunks[0].data.length !== 13) throw new Error('first chunk is not a valid IHDR');
  const ihdr = chunks[0].data;
  const width = ihdr.readUInt32BE(0);
  const height = ihdr.readUInt32BE(4);
  const bitDepth = ihdr[8];
  const colourType = ihdr[9];
  const [compression, filterMethod, interlace] = [ihdr[10], ihdr[11], ihdr[12]];
  const ct = COLOUR_TYPES[colourType];
  if (!ct) throw new Error(`unknown colour type ${colourType}`);
  if (!ct.depths.includes(bitDepth)) throw new Error(`bit depth ${bitDepth} not allowed for colour type ${colourType}`);
  if (compression !== 0 || filterMethod !== 0) throw new Error('unknown compression or filter method');
  if (interlace !== 0) throw new Error('interlaced PNG: this reader handles only non-interlaced files');
  if (width === 0 || height === 0) throw new Error('zero image size');

  let palette = null;
  let trns = null;
  const idat = [];
  for (const ch of chunks.slice(1)) {
    if (ch.type === 'IHDR') throw new Error('second IHDR');
    if (ch.type === 'PLTE') palette = ch.data;
    else if (ch.type === 'tRNS') trns = ch.data;
    else if (ch.type === 'IDAT') idat.push(ch.data);
  }
  if (colourType === 3 && !palette) throw new Error('palette image without PLTE');
  if (idat.length === 0) throw new Error('no IDAT');

  const bitsPerPixel = ct.channels * bitDepth;
  const rowBytes = Math.ceil((width * bitsPerPixel) / 8);
  const bpp = Math.max(1, bitsPerPixel >> 3);
  const rows = unfilter(zlib.inflateSync(Buffer.concat(idat)), height, rowBytes, bpp);

  const rgba = Buffer.alloc(width * height * 4);
  const maxv = (1 << Math.min(bitDepth, 8)) - 1;
  const scale = (v) => (bitDepth >= 8 ? v : Math.round((v * 255) / maxv));
  for (let y = 0; y < height; y++) {
    const rs = y * rowBytes;
    for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 4;
      let r;
      let g;
      let b;
      let a = 255;
      if (colourType === 0) {
        const v = sample(rows, rs, x, bitDepth);
        r = g = b = scale(v);
        if (trns && trns.length >= 2) {
          const key = trns.readUInt16BE(0);
          const full = bitDepth === 16 ? sample16(rows, rs, x) : v;
          if (full === key) a = 0;
        }
      } else if (colourType === 2) {
        r = sample(rows, rs, x * 3, bitDepth);
        g = sample(rows, rs, x * 3 + 1, bitDepth);
        b = sample(rows, rs, x * 3 + 2, bitDepth);
        if (trns && trns.length >= 6) {
          const full = bitDepth === 16
            ? [sample16(rows, rs, x * 3), sample16(rows, rs, x * 3 + 1), sample16(rows, rs, x * 3 + 2)]
            : [r, g, b];
          if (full[0] === trns.readUInt16BE(0) && full[1] === trns.readUInt16BE(2) && full[2] === trns.readUInt16BE(4)) a = 0;
        }
      } else if (colourType === 3) {
        const idx = sample(rows, rs, x, bitDepth);
        if (idx * 3 + 2 >= palette.length) throw new Error(`palette index ${idx} out of range`);
        r = palette[idx * 3];
        g = palette[idx * 3 + 1];
        b = palette[idx * 3 + 2];
        if (trns && idx < trns.length) a = trns[idx];
      } else if (colourType === 4) {
        r = g = b = sample(rows, rs, x * 2, bitDepth);
        a = sample(rows, rs, x * 2 + 1, bitDepth);
      } else {
        r = sample(rows, rs, x * 4, bitDepth);
        g = sample(rows, rs, x * 4 + 1, bitDepth);
        b = sample(rows, rs, x * 4 + 2, bitDepth);
        a = sample(rows, rs, x * 4 + 3, bitDepth);
      }
      rgba[o] = r;
      rgba[o + 1] = g;
      rgba[o + 2] = b;
      rgba[o + 3] = a;
    }
  }
  return { width, height, bitDepth, colourType, interlace, chunkTypes: chunks.map((c) => c.type), rgba };
}

// Builds a PNG from raw (already packed) rows, one filter type per row.
// Used only to check the reader itself on forms the add-on may not produce.
function encodePng({ width, height, colourType, bitDepth, rows, filters, palette, trns }) {
  const ct = COLOUR_TYPES[colourType];
  const bitsPerPixel = ct.channels * bitDepth;
  const rowBytes = Math.ceil((width * bitsPerPixel) / 8);
  const bpp = Math.max(1, bitsPerPixel >> 3);
  const filtered = Buffer.alloc(height * (rowBytes + 1));
  for (let y = 0; y < height; y++) {
    const f = filters[y % filters.length];
    filtered[y * (rowBytes + 1)] = f;
    for (let x = 0; x < rowBytes; x++) {
      const cur = rows[y * rowBytes + x];
      const a = x >= bpp ? rows[y * rowBytes + x - bpp] : 0;
      const b = y > 0 ? rows[(y - 1) * rowBytes + x] : 0;
      const c = x >= bpp && y > 0 ? rows[(y - 1) * rowBytes + x - bpp] : 0;
      const pred = [0, a, b, (a + b) >> 1, paeth(a, b, c)][f];
      filtered[y * (rowBytes + 1) + 1 + x] = (cur - pred) & 0xff;
    }
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = bitDepth;
  ihdr[9] = colourType;
  const parts = [SIGNATURE, chunk('IHDR', ihdr)];
  if (palette) parts.push(chunk('PLTE', palette));
  if (trns) parts.push(chunk('tRNS', trns));
  const z = zlib.deflateSync(filtered);
  // Split the data over two IDAT chunks: readers must join them.
  const half = z.length >> 1;
  parts.push(chunk('IDAT', z.subarray(0, half)), chunk('IDAT', z.subarray(half)), chunk('IEND', Buffer.alloc(0)));
  return Buffer.concat(parts);
}

module.exports = { decodePng, encodePng, crc32 };
