// ol_rest through the real window's page bridge against curl on the same
// address: GETs per second and median latency. Starts a backend of its own in
// a temporary folder (VRN_GATEWAY_BIN names the gateway) and the window
// (VRN_BINARY), signed in as a new user.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, makeRoot } from '../../tests/e2e/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ctl = path.resolve(here, '../../backend/ctl');
const N = Number(process.env.VRN_BENCH_CALLS || 1000);
const ROUTE = 'ol_challenges?select=id,title&order=ends_at.desc&limit=5';

const port = await new Promise((r) => { const s = net.createServer(); s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => r(p)); }); });
const state = fs.mkdtempSync(path.join(os.tmpdir(), 'vrn-studio-bench-'));
execFileSync(ctl, ['start', state, String(port)], { stdio: 'inherit' });
const env = Object.fromEntries(fs.readFileSync(path.join(state, 'env'), 'utf8').trim().split('\n').map((l) => {
  const i = l.indexOf('='); let v = l.slice(i + 1); if (v.startsWith("'")) v = v.slice(1, -1); return [l.slice(0, i), v];
}));
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
let app;
try {
  const root = makeRoot();
  fs.mkdirSync(path.join(root, 'data'), { recursive: true });
  fs.writeFileSync(path.join(root, 'data', 'backend.json'), JSON.stringify({ url: env.VRN_BACKEND_URL, anon_key: env.VRN_BACKEND_ANON_KEY }));
  app = await startApp({ root });
  const email = `bench-${Date.now()}@teste.example.com`;
  const up = await app.invoke('account_signup', { email, password: 'senha-boa-1' });
  if (!up.ok) throw new Error(JSON.stringify(up));
  await app.invoke('ol_rest', { method: 'POST', path: 'rpc/ol_ensure_week', body: {}, prefer: null });
  const page = await app.execAsync(async (n, route) => {
    const call = () => window.__VRN__.invoke('ol_rest', { method: 'GET', path: route, body: null, prefer: null });
    for (let i = 0; i < 20; i++) await call();
    const each = [];
    const t0 = performance.now();
    for (let i = 0; i < n; i += 10) {
      const s = performance.now();
      for (let j = 0; j < 10; j++) await call();
      each.push((performance.now() - s) / 10);
    }
    return { total: performance.now() - t0, each };
  }, N, ROUTE);

  // The same GETs with curl, as the launcher makes them (a new connection
  // each) and with one kept-alive connection.
  const login = await fetch(env.VRN_BACKEND_URL + '/auth/v1/token?grant_type=password', {
    method: 'POST', headers: { apikey: env.VRN_BACKEND_ANON_KEY, 'content-type': 'application/json' },
    body: JSON.stringify({ email, password: 'senha-boa-1' }),
  }).then((r) => r.json());
  const curl = (fresh) => {
    const cfg = path.join(state, 'curl.cfg');
    const url = `${env.VRN_BACKEND_URL}/rest/v1/${ROUTE}`;
    const lines = [`header = "apikey: ${env.VRN_BACKEND_ANON_KEY}"`, `header = "Authorization: Bearer ${login.access_token}"`,
      'header = "Content-Type: application/json"', 'silent', 'write-out = "%{time_total}\\n"'];
    if (fresh) lines.push('header = "Connection: close"');
    for (let i = 0; i < N; i++) lines.push(`url = "${url}"`, 'output = "/dev/null"');
    fs.writeFileSync(cfg, lines.join('\n'));
    const t0 = process.hrtime.bigint();
    const r = spawnSync('curl', ['-K', cfg], { encoding: 'utf8', maxBuffer: 1 << 26 });
    const total = Number(process.hrtime.bigint() - t0) / 1e6;
    return { total, each: r.stdout.trim().split('\n').map((s) => Number(s) * 1000) };
  };
  const fresh = curl(true);
  const kept = curl(false);
  const rate = (r) => (N / (r.total / 1000)).toFixed(0);
  console.log(`ol_rest GET through the page bridge: ${rate(page)} GETs/s, median ${median(page.each).toFixed(2)} ms (runs of 10, ${N} calls)`);
  console.log(`curl, new connection each: ${rate(fresh)} GETs/s, median ${median(fresh.each).toFixed(2)} ms`);
  console.log(`curl, one kept-alive connection: ${rate(kept)} GETs/s, median ${median(kept.each).toFixed(2)} ms`);
  console.log(`ratio (bridge / curl new connection): rate ${(Number(rate(page)) / Number(rate(fresh))).toFixed(2)}, median latency ${(median(page.each) / median(fresh.each)).toFixed(2)}`);
  console.log(`machine: ${os.cpus().length} cores`);
} finally {
  await app?.close();
  execFileSync(ctl, ['stop', state], { stdio: 'inherit' });
  fs.rmSync(state, { recursive: true, force: true });
}
