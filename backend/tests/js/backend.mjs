// The running backend of the test fixture, as its env file names it, and a client of the
// standard library for a gateway address.
import { readFileSync } from 'node:fs';
import { createClient } from '@supabase/supabase-js';
import ws from 'ws';

const envFile = process.env.VRN_BACKEND_ENV;
if (!envFile) throw new Error('VRN_BACKEND_ENV is not set (run through ctest with the backend fixture)');
export const env = Object.fromEntries(
  readFileSync(envFile, 'utf8')
    .split('\n')
    .filter((l) => l.includes('='))
    .map((l) => {
      const i = l.indexOf('=');
      let v = l.slice(i + 1);
      if (v.startsWith("'") && v.endsWith("'")) v = v.slice(1, -1);
      return [l.slice(0, i), v];
    }),
);

export const clientOf = (url) =>
  createClient(url, env.VRN_BACKEND_ANON_KEY, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: ws }, // this Node has no WebSocket of its own; realtime is not used
  });
