// The local backend of the ctest fixture, as the light studio's node tests
// use it: users, their tokens, REST and storage calls, the staff key, psql.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.VRN_SOURCE_DIR || path.resolve(here, '../../..');

export function backendEnv() {
  const file = process.env.VRN_BACKEND_ENV || path.join(sourceDir, 'build/backend-test/env');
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

const env = backendEnv();
let n = 0;
export const uniqueEmail = (tag) => `${tag}-${process.pid}-${Date.now()}-${n++}@teste.example.com`;

// The gateway ends a connection that stays idle for 10 s. A test that blocks
// its event loop longer (a synchronous ctl or psql on a loaded machine) would
// send its next request on such a connection before noticing the end, and
// fail with "fetch failed": each request gets a connection of its own.
export async function request(method, route, { token, body, prefer, headers = {}, raw } = {}) {
  const h = { apikey: env.VRN_BACKEND_ANON_KEY, authorization: 'Bearer ' + (token || env.VRN_BACKEND_ANON_KEY), connection: 'close', ...headers };
  if (body !== undefined && !raw) h['content-type'] = 'application/json';
  if (prefer) h.prefer = prefer;
  const res = await fetch(env.VRN_BACKEND_URL + route, {
    method, headers: h, body: body === undefined ? undefined : raw ? body : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try { json = text ? JSON.parse(text) : null; } catch { json = text; }
  return { status: res.status, json };
}

// A user signed up at the service: {id, email, token, rest(...), ...}.
export async function newUser(tag) {
  const email = uniqueEmail(tag);
  const r = await request('POST', '/auth/v1/signup', { body: { email, password: 'senha-boa-1' } });
  if (r.status !== 200) throw new Error('signup: ' + JSON.stringify(r.json));
  const token = r.json.access_token;
  return {
    id: r.json.user.id, email, token,
    rest: (method, p, body, prefer) => request(method, '/rest/v1/' + p, { token, body, prefer }),
  };
}

export const staff = {
  rest: (method, p, body, prefer) => request(method, '/rest/v1/' + p, { token: env.VRN_BACKEND_SERVICE_KEY, body, prefer }),
};

// The transport of the app's data layer, straight to the backend as `user`.
export function userServer(user) {
  return { url: env.VRN_BACKEND_URL, anonKey: env.VRN_BACKEND_ANON_KEY, accessToken: user.token, userId: user.id };
}

export function makeAdmin(email) {
  execFileSync(path.join(sourceDir, 'backend/ctl'), ['orlumen-admin', env.VRN_BACKEND_STATE_DIR, email], { stdio: 'pipe' });
}

// SQL as the staff's role, through the gateway's own database login.
export function sqlAsStaff(sql) {
  return execFileSync('psql', ['-X', '-q', '-At', '-v', 'ON_ERROR_STOP=1', '-c', 'SET ROLE service_role', '-c', sql], {
    env: { ...process.env, PGHOST: env.PGHOST, PGPORT: env.PGPORT, PGDATABASE: env.PGDATABASE, PGUSER: env.PGUSER,
      PGPASSWORD: env.PGPASSWORD },
    encoding: 'utf8',
  });
}

export { env };
