// Runs the editor's Resolve assembly script under Lua 5.1 against the recording
// stand-in of resolve_editor_harness.lua, on a temporary machine.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { toLua } from './lua.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const RESOLVE_SCRIPT = path.join(here, '..', '..', 'hostscripts', 'montar_davinci.lua');
const HARNESS = path.join(here, 'resolve_editor_harness.lua');
const LUA = process.env.LUA || 'lua5.1';

// Every machine goes when the test program ends, passed or not.
const machines = [];
after(() => { for (const root of machines) fs.rmSync(root, { recursive: true, force: true }); });

/** A temporary machine: APPDATA, PROGRAMDATA and HOME, and a pack folder with its files. */
export function machine() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'ed-lua-'));
  machines.push(root);
  const dirs = {
    root,
    appdata: path.join(root, 'appdata'),
    programdata: path.join(root, 'programdata'),
    home: path.join(root, 'home'),
    pack: path.join(root, 'pack'),
  };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true });
  return dirs;
}

/** Runs the script; `env` is added to (or, with null, removed from) the machine's variables. */
export function runResolve(m, scenario, env = {}, script = RESOLVE_SCRIPT) {
  const file = path.join(m.root, 'scenario.lua');
  fs.writeFileSync(file, 'return ' + toLua(scenario));
  const full = { ...process.env, APPDATA: m.appdata, PROGRAMDATA: m.programdata, HOME: m.home };
  delete full.OVE_MANIFEST;
  for (const [k, v] of Object.entries(env)) {
    if (v === null) delete full[k];
    else full[k] = v;
  }
  const r = spawnSync(LUA, [HARNESS, file, script], { env: full, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr + r.stdout);
  const lines = r.stdout.split('\n').filter(Boolean);
  return {
    lines,
    logs: lines.filter((l) => l.startsWith('[Editor] ')).map((l) => l.slice(9)),
    calls: lines.filter((l) => l.startsWith('CALL ')).map((l) => l.slice(5)),
    result: lines.filter((l) => l.startsWith('RESULT ')).map((l) => l.slice(7)),
  };
}
