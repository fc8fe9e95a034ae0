// The standard client library against the gateway's limits: what it makes of a refusal for
// too many failed sign-ins. The limits of the shared backend are widened for the other tests,
// so this one starts a gateway of its own on the same database, with a small limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { AuthApiError } from '@supabase/supabase-js';
import { env, clientOf } from './backend.mjs';

const freePort = () =>
  new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

// A gateway with the given settings, ended with this process however it ends.
async function gateway(sets) {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const args = ['--pdeathsig', 'KILL', env.VRN_BACKEND_GATEWAY, 'serve', '--config', env.VRN_BACKEND_GATEWAY_CONFIG,
    '--set', `port=${port}`, '--set', `public_url=${url}`];
  for (const s of sets) args.push('--set', s);
  const child = spawn('setpriv', args, { stdio: 'ignore' });
  let exited = false;
  child.on('exit', () => { exited = true; });
  for (const until = Date.now() + 60000; Date.now() < until && !exited;) {
    try {
      const r = await fetch(`${url}/auth/v1/health`, { headers: { apikey: env.VRN_BACKEND_ANON_KEY } });
      if (r.status === 200) return { url, stop: () => child.kill('SIGTERM') };
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  child.kill('SIGKILL');
  throw new Error('the gateway did not start');
}

test('auth: sign-ins past the limit of failures are refused as the rate limit the client knows', async () => {
  const gw = await gateway(['signin_failures_per_account=2']);
  try {
    const sb = clientOf(gw.url);
    const email = `js-limite-${Date.now()}-${Math.random().toString(36).slice(2, 8)}@teste.dev`;
    for (let i = 0; i < 2; ++i) {
      const wrong = await sb.auth.signInWithPassword({ email, password: `errada-${i}` });
      assert.equal(wrong.error?.status, 400);
      assert.equal(wrong.error?.code, 'invalid_credentials');
    }
    const refused = await sb.auth.signInWithPassword({ email, password: 'errada-2' });
    assert.ok(refused.error instanceof AuthApiError, `${refused.error?.name}: ${refused.error?.message}`);
    assert.equal(refused.error.status, 429);
    assert.equal(refused.error.code, 'over_request_rate_limit');
    assert.match(refused.error.message, /Tente de novo mais tarde/);
    assert.equal(refused.data.session, null);
  } finally {
    gw.stop();
  }
});
