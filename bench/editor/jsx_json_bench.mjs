// The After Effects assembly script's own JSON reader, compiled alone in an ES3
// context, on a large montagem.json against node's JSON.parse of the same text.
// A reader that builds strings character by character shows up as a time per
// megabyte that grows with the size.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { scriptFunction } from '../../tests/hostscripts/ae_editor_host.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const parse = scriptFunction(path.join(here, '..', '..', 'hostscripts', 'montar_after.jsx'), 'parseJson');

// A pack of about `mb` megabytes: many clips and captions whose words carry
// accents, quotes and escapes.
function packText(mb) {
  const words = ['ação', 'câmera', 'é', '"já"', 'olá\\mundo', 'fim', 'vídeo', 'coração', 'tab\there', 'emoji😀'];
  const pack = { name: 'Edição grande', fps: [30000, 1001], duration: 0, sources: [], clips: [], wav: '/x/mix.wav', captionStyle: 'forte', captions: [] };
  for (let i = 0; i < 8; i++) pack.sources.push({ path: `/media/câmera ${i}/clipe_${i}.mov`, video: true, width: 3840, height: 2160, lut: `/luts/c${i}.cube` });
  let size = 0, t = 0;
  while (size < mb * 1e6) {
    const clip = { source: t % 8, at: t * 1.5, in: (t * 7.25) % 300, out: (t * 7.25) % 300 + 1.5, zoom: t % 5 === 0 ? 1.2 : 0 };
    const cap = { t0: t * 1.5, t1: t * 1.5 + 1.4, words: [] };
    for (let w = 0; w < 6; w++) cap.words.push([words[(t + w) % words.length], t * 1.5 + w * 0.2]);
    pack.clips.push(clip);
    pack.captions.push(cap);
    size += JSON.stringify(clip).length + JSON.stringify(cap).length + 2;
    t++;
  }
  pack.duration = t * 1.5;
  return JSON.stringify(pack);
}

function median(fn, runs) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    fn();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(runs / 2)];
}

console.log('size     JSX reader   JSON.parse   ratio   JSX ms/MB');
for (const mb of [1, 5]) {
  const text = packText(mb);
  const ours = parse(text);
  if (JSON.stringify(ours) !== JSON.stringify(JSON.parse(text))) throw new Error('the readers disagree');
  const a = median(() => parse(text), 7);
  const b = median(() => JSON.parse(text), 7);
  const real = text.length / 1e6;
  console.log(`${real.toFixed(1).padStart(4)} MB ${a.toFixed(1).padStart(9)} ms ${b.toFixed(1).padStart(9)} ms ${(a / b).toFixed(1).padStart(6)}x ${(a / real).toFixed(1).padStart(9)}`);
}
