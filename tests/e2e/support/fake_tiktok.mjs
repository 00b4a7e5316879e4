// Stands in for TikTok's gift-list endpoint and image CDN during the browser tests, so that the
// service's catalog has gifts and pictures without leaving the machine. HTTPS with the
// certificate run.sh makes at start (for the CDN host name and 127.0.0.1); the service reaches
// the CDN name through FRAGTIDE_CONNECT_TO. Prints the port it listens on, then serves until
// killed.
//
//   node fake_tiktok.mjs <cert.pem> <key.pem>
import { readFileSync } from "node:fs";
import https from "node:https";
import zlib from "node:zlib";

export const CDN_HOST = "p16-webcast.tiktokcdn.com";

// id, TikTok's name, diamonds, type (1: can be sent in streaks), picture colour
export const GIFTS = [
  ["5655", "Rose", 1, 1, [230, 57, 70]],
  ["5269", "TikTok", 1, 1, [34, 211, 238]],
  ["5487", "Finger Heart", 5, 1, [244, 114, 182]],
  ["6064", "GG", 1, 1, [52, 211, 153]],
  ["5879", "Doughnut", 30, 1, [251, 191, 36]],
  ["5827", "Ice Cream Cone", 1, 1, [253, 230, 138]],
  ["5658", "Perfume", 20, 1, [139, 92, 246]],
  ["7934", "Heart Me", 1, 1, [251, 113, 133]],
  ["6267", "Corgi", 299, 0, [217, 119, 6]],
  ["5585", "Confetti", 100, 0, [96, 165, 250]],
  ["6369", "Lion", 29999, 0, [202, 138, 4]],
  ["7312", "Galaxy", 1000, 0, [67, 56, 202]],
];

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(body));
  return Buffer.concat([length, body, crc]);
}

// A small PNG: a filled circle of the colour on a transparent square.
export function picture([r, g, b], size = 64) {
  const rows = [];
  const c = (size - 1) / 2;
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 4);
    for (let x = 0; x < size; x++) {
      const inside = (x - c) ** 2 + (y - c) ** 2 <= (size * 0.42) ** 2;
      row.set(inside ? [r, g, b, 255] : [0, 0, 0, 0], 1 + x * 4);
    }
    rows.push(row);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

function giftList() {
  const gifts = GIFTS.map(([id, name, diamonds, type]) => ({
    id: Number(id),
    name,
    diamond_count: diamonds,
    type,
    image: { url_list: [`https://${CDN_HOST}/img/${id}.png`] },
  }));
  return JSON.stringify({ data: { gifts } });
}

const pictures = new Map(GIFTS.map(([id, , , , colour]) => [`/img/${id}.png`, picture(colour)]));

function serve(request, response) {
  const path = new URL(request.url, "https://localhost").pathname;
  if (path === "/webcast/gift/list/") {
    response.writeHead(200, { "Content-Type": "application/json" });
    return response.end(giftList());
  }
  const png = pictures.get(path);
  if (png) {
    response.writeHead(200, { "Content-Type": "image/png", "Content-Length": png.length });
    return response.end(png);
  }
  response.writeHead(404, { "Content-Type": "text/plain" });
  response.end("not found");
}

if (process.argv[1] && import.meta.url.endsWith(process.argv[1].split("/").pop())) {
  const [cert, key] = process.argv.slice(2);
  const server = https.createServer({ cert: readFileSync(cert), key: readFileSync(key) }, serve);
  server.listen(0, "127.0.0.1", () => console.log(server.address().port));
}
