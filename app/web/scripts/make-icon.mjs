// Draws the application icon, src/assets/app-icon.png: the open dome on a near-black rounded
// square, 128 x 128 pixels, 8-bit RGBA. Run once by hand after changing the drawing:
//   node scripts/make-icon.mjs
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const SIZE = 128;
const SAMPLES = 4; // per axis, for smooth edges

// The rounded square of an application icon: 104 x 104 with 23 px corners, centred.
function inBody(x, y) {
  const lo = 12;
  const hi = 116;
  const r = 23;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  const cx = Math.min(Math.max(x, lo + r), hi - r);
  const cy = Math.min(Math.max(y, lo + r), hi - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
}

// The drawing on the 16-unit grid of the page's dome icon, placed in the middle of the body.
const SCALE = 4.4;
const OFFSET_X = 64 - 8 * SCALE;
const OFFSET_Y = 72 - 7 * SCALE;
const TILT = (24 * Math.PI) / 180;

function inDome(u, v) {
  const inHalfDisc = v <= 9.4 && (u - 8) ** 2 + (v - 9.4) ** 2 <= 6.4 ** 2;
  const inKnob = (u - 8) ** 2 + (v - 2.1) ** 2 <= 1.15 ** 2;
  return inHalfDisc || inKnob;
}

function shapeAt(x, y) {
  const u = (x - OFFSET_X) / SCALE;
  const v = (y - OFFSET_Y) / SCALE;
  // The platter: a bar with round ends beneath the dome.
  const pu = Math.min(Math.max(u, 0.8 + 0.95), 15.2 - 0.95);
  if ((u - pu) ** 2 + (v - 11.55) ** 2 <= 0.95 ** 2) return 'platter';
  // The lid, tipped open about its lower left end: undo the tilt, then the lift.
  const du = u - 1.6;
  const dv = v - 8.2;
  const ru = 1.6 + du * Math.cos(TILT) - dv * Math.sin(TILT);
  const rv = 8.2 + du * Math.sin(TILT) + dv * Math.cos(TILT) + 1.2;
  if (inDome(ru, rv)) return 'lid';
  return null;
}

const COLOURS = {
  body: [0x15, 0x19, 0x1d],
  lid: [0x4f, 0xa9, 0xa5],
  platter: [0xe9, 0xed, 0xf0],
};

const pixels = Buffer.alloc(SIZE * SIZE * 4);
for (let py = 0; py < SIZE; py++) {
  for (let px = 0; px < SIZE; px++) {
    let r = 0;
    let g = 0;
    let b = 0;
    let a = 0;
    for (let sy = 0; sy < SAMPLES; sy++) {
      for (let sx = 0; sx < SAMPLES; sx++) {
        const x = px + (sx + 0.5) / SAMPLES;
        const y = py + (sy + 0.5) / SAMPLES;
        if (!inBody(x, y)) continue;
        // A faint light from the top keeps the square from looking flat.
        const shade = 1 + 0.35 * (1 - y / SIZE);
        const c = COLOURS[shapeAt(x, y) ?? 'body'].map((ch, i) => (shapeAt(x, y) ? ch : Math.min(255, ch * shade + i)));
        r += c[0];
        g += c[1];
        b += c[2];
        a += 1;
      }
    }
    const n = SAMPLES * SAMPLES;
    const at = (py * SIZE + px) * 4;
    if (a > 0) {
      pixels[at] = Math.round(r / a);
      pixels[at + 1] = Math.round(g / a);
      pixels[at + 2] = Math.round(b / a);
    }
    pixels[at + 3] = Math.round((a / n) * 255);
  }
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

const header = Buffer.alloc(13);
header.writeUInt32BE(SIZE, 0);
header.writeUInt32BE(SIZE, 4);
header[8] = 8; // bits per channel
header[9] = 6; // RGBA
const rows = Buffer.alloc(SIZE * (SIZE * 4 + 1));
for (let y = 0; y < SIZE; y++) {
  rows[y * (SIZE * 4 + 1)] = 0; // no filter
  pixels.copy(rows, y * (SIZE * 4 + 1) + 1, y * SIZE * 4, (y + 1) * SIZE * 4);
}
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', header),
  chunk('IDAT', deflateSync(rows, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
writeFileSync(new URL('../src/assets/app-icon.png', import.meta.url), png);
console.log(`app-icon.png: ${png.length} bytes`);
