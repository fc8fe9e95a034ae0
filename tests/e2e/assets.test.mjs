// The asset protocol: only the two folders that start-up opens, read after
// following links and "..", with byte ranges for video seeking.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import http from 'node:http';
import { spawnSync } from 'node:child_process';
import { startApp } from './harness.mjs';

let app, cache, editor, base;
const bytes = Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 7) & 255));

// Raw GET, so paths reach the server exactly as written.
function get(url, headers = {}) {
  const u = new URL(url.replace(/^(http:\/\/[^/]+)(.*)$/, '$1/'));
  const rawPath = url.slice(url.indexOf('/', 'http://'.length));
  return new Promise((resolve, reject) => {
    const req = http.request({ host: u.hostname, port: u.port, path: rawPath, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end();
  });
}
const src = (p) => app.exec((f) => window.__VRN__.convertFileSrc(f), p);

before(async () => {
  app = await startApp();
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
  cache = path.join(app.dataDir, 'Rivivuzev', 'cache');
  editor = path.join(app.dataDir, 'editor');
  fs.mkdirSync(path.join(cache, 'sub dir'), { recursive: true });
  fs.mkdirSync(editor, { recursive: true });
  fs.mkdirSync(path.join(app.dataDir, 'Rivivuzev', 'cache2'), { recursive: true });
  fs.writeFileSync(path.join(cache, 'sub dir', 'clip ção.bin'), bytes);
  fs.writeFileSync(path.join(editor, 'render.mp4'), bytes.subarray(0, 100));
  fs.writeFileSync(path.join(app.dataDir, 'secret.txt'), 'segredo');
  fs.writeFileSync(path.join(app.dataDir, 'Rivivuzev', 'cache2', 'x.bin'), 'vizinho');
  fs.symlinkSync(path.join(app.dataDir, 'secret.txt'), path.join(cache, 'link.txt'));
  fs.symlinkSync(app.dataDir, path.join(cache, 'linkdir'));
  // A PNG the page loads through the protocol (policy and scope together).
  fs.writeFileSync(path.join(cache, 'thumb.png'), Buffer.from(
    'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64'));
  const any = await src('/x');
  base = any.slice(0, any.length - '%2Fx'.length);
});
after(async () => { await app?.close(); });

test('files inside the two folders are served whole, with ranges', async () => {
  const url = await src(path.join(cache, 'sub dir', 'clip ção.bin'));
  const whole = await get(url);
  assert.equal(whole.status, 200);
  assert.equal(whole.headers['accept-ranges'], 'bytes');
  assert.deepEqual(whole.body, bytes);

  const cases = [
    ['bytes=10-19', 206, 10, 19],
    ['bytes=4000-', 206, 4000, 4095],
    ['bytes=-16', 206, 4080, 4095],
    ['bytes=4090-9999', 206, 4090, 4095],
  ];
  for (const [range, status, first, last] of cases) {
    const r = await get(url, { Range: range });
    assert.equal(r.status, status, range);
    assert.equal(r.headers['content-range'], `bytes ${first}-${last}/4096`, range);
    assert.deepEqual(r.body, bytes.subarray(first, last + 1), range);
  }
  const past = await get(url, { Range: 'bytes=5000-' });
  assert.equal(past.status, 416);
  assert.equal(past.headers['content-range'], 'bytes */4096');

  const ed = await get(await src(path.join(editor, 'render.mp4')));
  assert.equal(ed.status, 200);
  assert.equal(ed.headers['content-type'], 'video/mp4');
});

test('paths that lead outside the folders are refused', async () => {
  const enc = (p) => encodeURIComponent(p);
  const attempts = {
    dotdot: base + enc(cache + '/../../secret.txt'),
    encodedDots: base + enc(cache) + '%2F%2e%2e%2F%2E%2E%2Fsecret.txt',
    rawDots: base + enc(cache) + '/../../secret.txt',
    symlinkFile: base + enc(cache + '/link.txt'),
    symlinkDir: base + enc(cache + '/linkdir/secret.txt'),
    siblingPrefix: base + enc(path.join(app.dataDir, 'Rivivuzev', 'cache2', 'x.bin')),
    outside: base + enc('/etc/passwd'),
    relative: base + enc('secret.txt'),
    folderItself: base + enc(cache),
    nul: base + enc(cache + '/a') + '%00.bin',
  };
  const statuses = {};
  for (const [name, url] of Object.entries(attempts)) {
    const r = await get(url);
    assert.ok(r.status >= 400 && r.status < 500, `${name}: ${r.status}`);
    statuses[name] = r.status;
    assert.ok(!r.body.includes('segredo') && !r.body.includes('vizinho') && !r.body.includes('root:'), name);
  }
  // The checks themselves refuse (403) what the HTTP layer lets through.
  assert.equal(statuses.symlinkFile, 403);
  assert.equal(statuses.siblingPrefix, 403);
  assert.equal(statuses.outside, 403);
  // Without this run's secret nothing is served, not even files in scope.
  const good = await src(path.join(cache, 'sub dir', 'clip ção.bin'));
  const wrong = good.replace(/\/[0-9a-f]{32}\//, '/00000000000000000000000000000000/');
  assert.notEqual(wrong, good);
  assert.equal((await get(wrong)).status, 404);
});

test('the page loads an image through the protocol', async () => {
  const url = await src(path.join(cache, 'thumb.png'));
  const r = await app.execAsync((u) => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(img.naturalWidth);
    img.onerror = () => resolve('error');
    img.src = u;
  }), url);
  assert.equal(r, 1);
});

// A real video, to see the web view play and seek through the protocol
// (it does not from a custom scheme). Made with ffmpeg when it is there.
const ffmpeg = spawnSync('ffmpeg', ['-version']).status === 0;
test('a video from the editor folder plays and seeks', { skip: !ffmpeg && 'ffmpeg is not installed' }, async () => {
  const file = path.join(editor, 'clip.mp4');
  const made = spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=25',
    '-t', '4', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '25', file]);
  assert.equal(made.status, 0, String(made.stderr));
  const url = await src(file);
  const r = await app.execAsync((u) => new Promise((resolve) => {
    const v = document.createElement('video');
    v.muted = true;
    v.preload = 'auto';
    const fail = () => resolve({ error: v.error ? v.error.code : 'timeout' });
    // A limit, not a wait: the events end it as soon as the video has played.
    const timer = setTimeout(fail, 60000);
    v.onerror = () => { clearTimeout(timer); fail(); };
    v.onloadedmetadata = () => {
      v.onseeked = () => {
        clearTimeout(timer);
        resolve({ duration: v.duration, at: v.currentTime, width: v.videoWidth });
        v.remove();
      };
      v.currentTime = 3;
    };
    v.src = u;
    document.body.appendChild(v);
  }), url);
  assert.equal(r.error, undefined, JSON.stringify(r));
  assert.ok(Math.abs(r.duration - 4) < 0.2, JSON.stringify(r));
  assert.ok(Math.abs(r.at - 3) < 0.2, JSON.stringify(r));
  assert.equal(r.width, 160);
});
