// Runs the footage tool's scripts (ui/decupador/) as the page does (classic
// scripts in one DOM, in app.js's order), with stand-ins for the frame's invoke and toast, and builds
// hand-made analyses for the cases that need exact numbers.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { JSDOM, VirtualConsole } from 'jsdom';
import { pageScripts, readUi } from '../../support/ui.mjs';

export const HERE = dirname(fileURLToPath(import.meta.url));
export const SCENES = 'decupador/scenes.js';

// scenes: undefined loads the committed ui/decupador/scenes.js, null loads no
// scene model, an object is put in place of it. `before(w, handlers)` runs
// before the scripts (to answer the commands a page calls as it starts).
export function load({ scenes, body = '', before } = {}) {
  // A script that throws must fail the test, not vanish into the DOM's console.
  const errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('jsdomError', (e) => errors.push(e));
  const dom = new JSDOM(`<!doctype html><html><body>${body}</body></html>`, {
    runScripts: 'dangerously', virtualConsole, url: 'http://localhost/', pretendToBeVisual: true,
  });
  const w = dom.window;
  const calls = [];
  const toasts = [];
  const handlers = {};
  w.invoke = (cmd, args = {}) => {
    calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
    const h = handlers[cmd];
    if (!h) return Promise.reject('comando desconhecido: ' + cmd);
    return new Promise((resolve, reject) => {
      try {
        Promise.resolve(h(args)).then(resolve, reject);
      } catch (e) {
        reject(e);
      }
    });
  };
  w.toast = (msg, err = false) => toasts.push({ msg: String(msg), err: !!err });
  const run = (code) => {
    const s = w.document.createElement('script');
    s.textContent = code;
    w.document.body.appendChild(s);
  };
  if (before) before(w, handlers);
  for (const file of pageScripts('decupador')) {
    if (file !== SCENES) run(readUi(file));
    else if (scenes === undefined) run(readUi(file));
    else if (scenes) w.DC_SCENES = scenes;
  }
  if (errors.length) throw errors[0].detail || errors[0];
  return {
    w,
    DC: w.DC,
    S: w.DC.S,
    calls,
    toasts,
    errors,
    handle(cmd, fn) {
      handlers[cmd] = fn;
    },
  };
}

// Values of the page's realm as plain data of this one (deepStrictEqual
// compares prototypes, and the page's arrays are not this realm's).
export const plain = (x) => JSON.parse(JSON.stringify(x));

// A sample with neutral measures unless told otherwise.
export function sample(f, o = {}) {
  return {
    f,
    m: o.m || [80, 80, 80, 80, 80, 45, 20, 20, 80],
    fl: o.fl || 0,
    h: o.h || '0123456789abcdef',
    sc: o.sc || 0,
    mv: o.mv || [0, 0, 0, 0],
    mc: o.mc || 'static',
  };
}

// A clip entry with a hand-made analysis: `n` samples every `every` frames
// unless `samples` are given.
export function clip(name, o = {}) {
  const every = o.every ?? 6;
  const n = o.n ?? 10;
  const samples = o.samples || Array.from({ length: n }, (_, i) => sample(i * every, o.sample ? o.sample(i) : {}));
  const a = {
    fpsNum: 25,
    fpsDen: 1,
    fps: 25,
    frames: o.frames ?? Math.max(1, samples.length * every),
    width: 1920,
    height: 1080,
    timecode: '00:00:00:00',
    codec: 'h264',
    audio: 2,
    audioRate: 48000,
    every,
    samples,
    ...o.a,
  };
  for (const k of Object.keys(a)) if (a[k] === undefined) delete a[k];
  return { path: o.path || '/footage/' + name, root: null, name, status: 'ok', a };
}

// Puts clips into the page's realm (so the page's own arrays hold them).
export function setClips(p, clips) {
  p.S.clips = p.w.JSON.parse(JSON.stringify(clips));
  return p.S.clips;
}

// xmllint's verdict on a document: null when well-formed, else its message.
export function xmllint(text) {
  const r = spawnSync('xmllint', ['--noout', '-'], { input: text, encoding: 'utf8' });
  if (r.error) throw r.error;
  return r.status === 0 ? null : r.stderr || 'xmllint exit ' + r.status;
}

export function xmlDoc(p, text) {
  return new p.w.DOMParser().parseFromString(text, 'application/xml');
}

// Runs a program to its end; fails the test, with its output, unless it exits with 0.
export function mustRun(argv, env = {}) {
  const r = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8', env: { ...process.env, ...env }, maxBuffer: 1 << 28 });
  assert.equal(r.status, 0, argv.join(' ') + '\n' + r.stdout + r.stderr);
  return r.stdout;
}

// A page whose list holds clips analysed by the analyser ({ clip, text }),
// imported with their folder `root`, and no segments yet.
export function analysedPage(clips, root) {
  const p = load({ scenes: null });
  p.S.clips = p.w.Array.from(clips.map((c) => {
    const r = p.DC.parseAnalysis(c.text);
    assert.equal(r.error, undefined);
    return { path: c.clip, root, name: basename(c.clip), status: 'ok', a: r.a };
  }));
  p.S.segs = p.w.Array.from([]);
  return p;
}
