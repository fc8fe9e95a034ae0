// The local backend from the test fixture, as seen by the page tests: its
// address and keys, and the staff's side (service role) for set-up.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, makeRoot, waitUntil } from '../harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

export function backendEnv() {
  // ctest gives the build folder; by hand, VRN_BACKEND_ENV or the usual build.
  const file = process.env.VRN_BACKEND_ENV
    || (process.env.VRN_BUILD_DIR && path.join(process.env.VRN_BUILD_DIR, 'backend-test', 'env'))
    || path.resolve(here, '../../../build/backend-test/env');
  if (!fs.existsSync(file)) throw new Error(`no local backend: ${file} is missing (run the ctest fixture "backend")`);
  const kv = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const eq = line.indexOf('=');
    if (eq < 0) continue;
    let v = line.slice(eq + 1);
    if (v.length >= 2 && v.startsWith("'") && v.endsWith("'")) v = v.slice(1, -1);
    kv[line.slice(0, eq)] = v;
  }
  return kv;
}

// Points a test's data folder at the local backend.
export function useBackend(root, env = backendEnv()) {
  fs.mkdirSync(path.join(root, 'data'), { recursive: true });
  fs.writeFileSync(path.join(root, 'data', 'backend.json'),
    JSON.stringify({ url: env.VRN_BACKEND_URL, anon_key: env.VRN_BACKEND_ANON_KEY }));
}

// Settings that name no server: every request fails to connect.
export const NO_SERVER = { VRN_BACKEND_URL: 'http://127.0.0.1:9', VRN_BACKEND_ANON_KEY: 'x' };

// A fresh window on the backend, once its first account state has come in.
export async function appOnBackend(env = backendEnv()) {
  const root = makeRoot();
  useBackend(root, env);
  const app = await startApp({ root });
  await app.waitFor(() => typeof acct !== 'undefined' && acct !== null);
  return app;
}

let n = 0;
export function uniqueEmail(tag) {
  return `${tag}-${process.pid}-${Date.now()}-${n++}@teste.example.com`;
}

// The gateway ends a connection that stays idle for 10 s. A test that blocks
// its event loop longer (a synchronous ctl or psql on a loaded machine) would
// send its next request on such a connection before noticing the end, and
// fail with "fetch failed": each request gets a connection of its own.
async function call(method, route, { key, token, body, prefer } = {}) {
  const env = backendEnv();
  const headers = { apikey: env.VRN_BACKEND_ANON_KEY, 'content-type': 'application/json', connection: 'close' };
  headers.authorization = 'Bearer ' + (token || (key === 'service' ? env.VRN_BACKEND_SERVICE_KEY : env.VRN_BACKEND_ANON_KEY));
  if (prefer) headers.prefer = prefer;
  const res = await fetch(env.VRN_BACKEND_URL + route, {
    method, headers, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (res.status >= 400) throw new Error(`${method} ${route}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// Signs the window in as a user who already has an account (the sign-in card
// itself is tested on its own); `load` refreshes the page's account card.
export async function signInApp(app, email, { load = true } = {}) {
  const r = await app.invoke('account_login', { email, password: 'senha-boa-1' });
  if (r.ok !== true) throw new Error('account_login: ' + JSON.stringify(r));
  if (load) await app.execAsync(() => loadAccount());
}

// A new user signed up at the service; answers its access token.
export async function signUpUser(email, password = 'senha-boa-1') {
  const r = await call('POST', '/auth/v1/signup', { body: { email, password } });
  return r.access_token;
}

export const asStaff = {
  get: (route) => call('GET', '/rest/v1/' + route, { key: 'service' }),
  post: (route, body) => call('POST', '/rest/v1/' + route, { key: 'service', body, prefer: 'return=representation' }),
  patch: (route, body) => call('PATCH', '/rest/v1/' + route, { key: 'service', body, prefer: 'return=representation' }),
  del: (route) => call('DELETE', '/rest/v1/' + route, { key: 'service' }),
};

export const asUser = (token) => ({
  post: (route, body) => call('POST', '/rest/v1/' + route, { token, body, prefer: 'return=representation' }),
});

// A real pointer click, as a user makes it: WebDriver refuses it when the
// element is hidden or covered, which is a finding.
export async function press(app, selector) {
  await app.click(selector);
}

// A click through the DOM, for a control the sign-in card covers: a signed-out
// user never reaches it by pointer, but the page's own guard behind it is
// still worth checking.
export async function domClick(app, selector) {
  const found = await app.exec((s) => {
    const el = document.querySelector(s);
    if (!el) return false;
    el.click();
    return true;
  }, selector);
  if (!found) throw new Error('no element ' + selector);
}

// A second gateway on the same database that wants e-mails confirmed before
// sign-in. Answers { url, stop }.
export async function startConfirmingGateway() {
  const env = backendEnv();
  const { spawn } = await import('node:child_process');
  const net = await import('node:net');
  const port = await new Promise((resolve) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => { const p = srv.address().port; srv.close(() => resolve(p)); });
  });
  const url = `http://127.0.0.1:${port}`;
  const child = spawn(env.VRN_BACKEND_GATEWAY, ['serve', '--config', env.VRN_BACKEND_GATEWAY_CONFIG,
    '--set', `port=${port}`, '--set', `public_url=${url}`, '--set', 'confirm_email=1'], { stdio: 'ignore' });
  await waitUntil(async () => {
    try {
      return (await fetch(url + '/auth/v1/health', { headers: { apikey: env.VRN_BACKEND_ANON_KEY, connection: 'close' } })).ok;
    } catch {
      return false;  // not listening yet
    }
  }, 'the confirming gateway', { interval: 100 });
  return {
    url,
    anonKey: env.VRN_BACKEND_ANON_KEY,
    stop: () => new Promise((r) => { child.once('exit', r); child.kill('SIGTERM'); }),
  };
}
