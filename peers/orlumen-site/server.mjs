// The light studio's site stand-in: serves a generated tree on loopback with
// "Access-Control-Allow-Origin: *", as the maker's site serves the catalogue.
//   node peers/orlumen-site/server.mjs <tree> [port] [--ready-file f]
// Scenarios (VRN_PEER_SCENARIO, read at every request; the verb is the
// request's first path part after an optional "orlumen/" — "catalog" for
// catalog.json, "env", "props", "characters" — or "*"):
//   <verb> delay <ms>     answer after that long
//   <verb> status <code>  answer that status with no body
//   <verb> broken         answer the start of the file only (broken JSON)
//   <verb> missing        404 (with "@<text>" for one asset)
// Every request is logged to VRN_PEER_LOG as {"tool":"orlumen-site","argv":[method, path]}.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { parseScenario, applying } from './scenario.mjs';

const root = path.resolve(process.argv[2] || '.');
const port = Number(process.argv[3] || 0);
const readyAt = process.argv.indexOf('--ready-file');
const TYPES = { '.json': 'application/json', '.hdr': 'application/octet-stream', '.gltf': 'model/gltf+json', '.bin': 'application/octet-stream',
  '.glb': 'model/gltf-binary', '.jpg': 'image/jpeg', '.png': 'image/png', '.txt': 'text/plain; charset=utf-8' };

function rules() {
  const f = process.env.VRN_PEER_SCENARIO;
  if (!f) return [];
  try { return parseScenario(fs.readFileSync(f, 'utf8')); } catch { return []; }
}

function log(record) {
  const f = process.env.VRN_PEER_LOG;
  if (f) try { fs.appendFileSync(f, JSON.stringify(record) + '\n'); } catch { /* nothing */ }
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  let rel = decodeURIComponent(url.pathname).replace(/^\/+/, '');
  if (rel.startsWith('orlumen/')) rel = rel.slice(8);
  log({ tool: 'orlumen-site', argv: [req.method, '/' + rel] });
  const head = { 'Access-Control-Allow-Origin': '*', 'Cache-Control': 'no-cache' };
  const verb = rel === 'catalog.json' ? 'catalog' : rel.split('/')[0];
  const active = applying(rules(), verb, [rel]);
  for (const r of active.filter((x) => x.action === 'delay')) await new Promise((done) => setTimeout(done, Number(r.arg) || 0));
  const status = active.find((r) => r.action === 'status');
  if (status) { res.writeHead(Number(status.arg) || 500, head); res.end(); return; }
  if (active.some((r) => r.action === 'missing')) { res.writeHead(404, head); res.end(); return; }
  const file = path.join(root, path.normalize(rel));
  if (!file.startsWith(root + path.sep)) { res.writeHead(404, head); res.end(); return; }
  fs.readFile(file, (err, data) => {
    if (err) { res.writeHead(404, head); res.end(); return; }
    const body = active.some((r) => r.action === 'broken') ? data.subarray(0, Math.max(1, Math.floor(data.length / 2))) : data;
    res.writeHead(200, { ...head, 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    if (req.method === 'HEAD') res.end(); else res.end(body);
  });
});

server.listen(port, '127.0.0.1', () => {
  const line = `ready http://127.0.0.1:${server.address().port}`;
  process.stdout.write(line + '\n');
  if (readyAt > 0) fs.writeFileSync(process.argv[readyAt + 1], `http://127.0.0.1:${server.address().port}\n`);
});
for (const s of ['SIGTERM', 'SIGINT']) process.on(s, () => server.close(() => process.exit(0)));
