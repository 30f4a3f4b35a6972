// Draws the brand mark (a white glyph on a black square whose corner radius is 41/242 of its side).
// Without arguments it makes the page icon (64 x 64 PNG) and the window icon (32 x 32 raw RGBA
// pixels): run by hand when the mark changes; both outputs are committed. With pairs of arguments,
// `<side> <file.png> ...`, it writes a square PNG of each side (the build makes the installed icons so).
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

// Coverage of one point of the unit square: the rounded black square, and the glyph (a "T" whose
// stem ends in a short foot) in white on top of it.
function sample(x, y) {
  const r = 41 / 242;
  const cx = Math.min(Math.max(x, r), 1 - r);
  const cy = Math.min(Math.max(y, r), 1 - r);
  const inside = (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
  if (!inside) return null;
  const bar = y >= 0.24 && y <= 0.36 && x >= 0.22 && x <= 0.78;
  const stem = x >= 0.44 && x <= 0.56 && y >= 0.24 && y <= 0.76;
  const foot = y >= 0.68 && y <= 0.76 && x >= 0.44 && x <= 0.66;
  return bar || stem || foot ? 'white' : 'black';
}

function draw(size) {
  const pixels = Buffer.alloc(size * size * 4);
  const grid = 4;
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let alpha = 0;
      let white = 0;
      for (let sy = 0; sy < grid; sy++) {
        for (let sx = 0; sx < grid; sx++) {
          const s = sample((px + (sx + 0.5) / grid) / size, (py + (sy + 0.5) / grid) / size);
          if (s !== null) alpha++;
          if (s === 'white') white++;
        }
      }
      const o = (py * size + px) * 4;
      const level = alpha === 0 ? 0 : Math.round((255 * white) / alpha);
      pixels[o] = level;
      pixels[o + 1] = level;
      pixels[o + 2] = level;
      pixels[o + 3] = Math.round((255 * alpha) / (grid * grid));
    }
  }
  return pixels;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, tail]);
}
function png(size, pixels) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bits per channel
  header[9] = 6; // RGBA
  const rows = [];
  for (let y = 0; y < size; y++) {
    rows.push(Buffer.from([0]), pixels.subarray(y * size * 4, (y + 1) * size * 4));
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const args = process.argv.slice(2);
if (args.length === 0) {
  writeFileSync(join(here, '..', 'public', 'trezzolane-icon.png'), png(64, draw(64)));
  writeFileSync(join(here, '..', '..', 'src', 'assets', 'window_icon_32.rgba'), draw(32));
} else {
  if (args.length % 2 !== 0) throw new Error('usage: make-icon.mjs [<side> <file.png>]...');
  for (let i = 0; i < args.length; i += 2) {
    const side = Number(args[i]);
    if (!Number.isInteger(side) || side < 1) throw new Error(`not a side in pixels: ${args[i]}`);
    writeFileSync(args[i + 1], png(side, draw(side)));
  }
}
