// The look-based effect pages in the real window with the renderer peer, for
// looks.test.mjs (the camera and timeshift pages) and blob-scanline.test.mjs:
// a window signed in, with the packages the build made and a stand-in for
// the desktop's opener, two clips, and the helpers both files use.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startFx, signIn, makeClip, buildDir, press, openFile } from './fx.mjs';

let app;

// Answers { app, clips, a (100 frames), one (a single frame), opened (the
// file the opener stand-in writes each path it is given to), bin (its
// folder, to remove when done) }.
export async function startLooks() {
  const bin = fs.mkdtempSync('/tmp/vrn-fx-bin-');
  const opened = path.join(bin, 'opened.txt');
  // "Abrir pasta" goes through the desktop's opener: a stand-in records it.
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  const pkgs = path.join(buildDir, 'peers/fx');
  app = await startFx({
    PATH: bin + ':' + process.env.PATH,
    VRN_TESSARO_PAYLOAD: path.join(pkgs, 'tessaro'),
    VRN_GLOMARA_PAYLOAD: path.join(pkgs, 'glomara'),
    VRN_STRIAMO_PAYLOAD: path.join(pkgs, 'striamo'),
  });
  const clips = path.join(app.root, 'clipes');
  fs.mkdirSync(clips);
  const a = makeClip(clips, 'a.mp4', '25', 100);
  const one = makeClip(clips, 'um.mp4', '25', 1);
  await signIn(app);
  return { app, clips, a, one, opened, bin };
}

export const text = (id) => app.exec((i) => document.getElementById(i).textContent, id);
export const runs = (verb) => app.calls().filter((c) => c.argv[0] === verb);
export const thumbs = () => runs('preview').filter((c) => c.argv.includes('240'));
export const mains = () => runs('preview').filter((c) => c.argv.includes('960'));
export const argOf = (c, opt) => c.argv[c.argv.indexOf(opt) + 1];
export const sha = (dataUrl) => crypto.createHash('sha256').update(Buffer.from(dataUrl.split(',')[1], 'base64')).digest('hex');
export { waitUntil as until } from '../harness.mjs';
export async function setFrame(q, f) {
  await app.exec((q, f) => {
    const s = document.getElementById(q + '-frame');
    s.value = String(f);
    s.dispatchEvent(new Event('input'));
  }, q, f);
}
export async function pickClip(q, file) {
  // Picked again, a clip's card reads as it did before the page has the
  // pick; the page takes a pick all at once, with a clip record of its own.
  await app.exec((q) => { window.__clipBefore = window[q + 'Page'].S.clip; }, q);
  await press(app, `#${q}-clip-pick`);
  await openFile('Escolha um vídeo', file);
  try {
    // The card of this clip (the one before also ends in "quadros" until the
    // page has the new pick), from a pick the page has taken.
    await app.waitFor((q, name) => window[q + 'Page'].S.clip !== window.__clipBefore &&
      document.getElementById(q + '-clip-name').textContent === name &&
      /quadros$/.test(document.getElementById(q + '-clip-info').textContent), { args: [q, path.basename(file)], timeout: 90000 });
  } catch (e) {
    assert.fail(`clip card: ${await text(q + '-clip-info')}`);
  }
}
