// The decupador page's recomputation on a large list: 300 analysed clips of
// 500 samples each.
//   - computeSegments, as on every input event of a slider, against the
//     16.7 ms of one frame at 60 Hz (median of many runs);
//   - the duplicate marking after an arriving analysis, with the block index
//     against the plain double loop over every earlier hash.
// Run: node bench/decupador/dc_bench.mjs  (VRN_BENCH_CLIPS, VRN_BENCH_SAMPLES
// change the size).
//
// The scripts run in node's own global scope, not in a DOM: under jsdom every
// global lookup (Math, Array, ...) goes through the DOM window's
// interceptors and costs about ten times what it costs in a browser, which
// would measure jsdom rather than the page.
import os from 'node:os';
import { pageScripts, readUi } from '../../tests/support/ui.mjs';

function load() {
  globalThis.window = globalThis;
  globalThis.document = { getElementById: () => null };
  for (const f of pageScripts('decupador')) (0, eval)(readUi(f));
  return { DC: globalThis.DC, S: globalThis.DC.S };
}

const CLIPS = Number(process.env.VRN_BENCH_CLIPS || 300);
const SAMPLES = Number(process.env.VRN_BENCH_SAMPLES || 500);
const FRAME_MS = 1000 / 60;

let seed = 7;
const rnd = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 2 ** 32);
const hex = (hi, lo) => (hi >>> 0).toString(16).padStart(8, '0') + (lo >>> 0).toString(16).padStart(8, '0');

// Footage-like analyses: shots of a few seconds, scores that drift, pans and
// still stretches, hashes that stay close within a shot, and one clip in ten
// a near copy of an earlier one.
function analyses() {
  const out = [];
  for (let c = 0; c < CLIPS; c++) {
    const copyOf = c > 0 && rnd() < 0.1 ? out[Math.floor(rnd() * out.length)] : null;
    const samples = [];
    let shot = 0, hi = 0, lo = 0, base = 70, mv = [0, 0, 0, 0];
    for (let i = 0; i < SAMPLES; i++) {
      if (i === 0 || rnd() < 0.01) {
        shot += i ? 1 : 0;
        hi = (rnd() * 2 ** 32) >>> 0;
        lo = (rnd() * 2 ** 32) >>> 0;
        base = 40 + rnd() * 55;
      }
      if (rnd() < 0.05) mv = rnd() < 0.5 ? [0, 0, 0, 0] : [(rnd() - 0.5) * 0.01, (rnd() - 0.5) * 0.004, 0, 0];
      if (rnd() < 0.3) lo ^= 1 << Math.floor(rnd() * 32);
      const m = Array.from({ length: 9 }, () => Math.max(0, Math.min(100, base + (rnd() - 0.5) * 30)));
      const fl = rnd() < 0.03 ? 16 : rnd() < 0.01 ? 2 : 0;
      const s = copyOf && i < copyOf.samples.length ? { ...copyOf.samples[i], f: i * 6 } : { f: i * 6, m, fl, h: hex(hi, lo), sc: shot, mv, mc: 'static' };
      samples.push(s);
    }
    out.push({ fpsNum: 30000, fpsDen: 1001, fps: 29.97, frames: SAMPLES * 6, width: 1920, height: 1080, every: 6, samples });
  }
  return out;
}

const { DC, S } = load();
// The page parses each analysis from its text: so does the bench, so the
// samples have the shapes the page's own objects have.
S.clips = analyses().map((a, i) => ({ path: `/f/c${i}.mp4`, name: `c${i}.mp4`, a: JSON.parse(JSON.stringify(a)) }));

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const time = (fn) => {
  const t = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - t) / 1e6;
};

// Duplicates: the page's indexed marking, then the plain definition over
// typed arrays (every sample against every hash of the clips above).
const indexed = [];
for (let i = 0; i < 5; i++) indexed.push(time(() => DC.markDuplicates()));
const marks = S.clips.flatMap((c) => c.a.samples.map((s) => s.dup));

function plainMarking() {
  const n = CLIPS * SAMPLES;
  const his = new Uint32Array(n), los = new Uint32Array(n);
  const pop = (x) => {
    x -= (x >>> 1) & 0x55555555;
    x = (x & 0x33333333) + ((x >>> 2) & 0x33333333);
    return (Math.imul((x + (x >>> 4)) & 0x0f0f0f0f, 0x01010101) >>> 24);
  };
  let earlier = 0, k = 0;
  const out = [];
  for (const c of S.clips) {
    for (const s of c.a.samples) {
      const hi = parseInt(s.h.slice(0, 8), 16), lo = parseInt(s.h.slice(8), 16);
      let dup = false;
      if (!(s.fl & 2)) {
        for (let j = 0; j < earlier; j++) {
          if (pop((his[j] ^ hi) >>> 0) + pop((los[j] ^ lo) >>> 0) <= 4) { dup = true; break; }
        }
      }
      out.push(dup);
      his[k] = hi;
      los[k] = lo;
      k++;
    }
    earlier = k;
  }
  return out;
}
let plainMarks;
const plainMs = time(() => (plainMarks = plainMarking()));
const same = plainMarks.every((d, i) => d === marks[i]);

// Segments, as on a slider's input events: alternate the threshold. The
// first call after the analyses arrived also works out the motion labels.
const firstMs = time(() => DC.computeSegments());
const seg = [];
for (let i = 0; i < 60; i++) {
  S.thr = 60 + (i % 20);
  seg.push(time(() => DC.computeSegments()));
}

const segMs = median(seg), idxMs = median(indexed);
console.log(`machine: ${os.cpus().length} cores, ${os.cpus()[0].model}`);
console.log(`list: ${CLIPS} clips x ${SAMPLES} samples, ${S.segs.length} segments chosen, ${marks.filter(Boolean).length} duplicate samples`);
console.log(`computeSegments: first call (motion labels of every clip) ${firstMs.toFixed(1)} ms`);
console.log(`computeSegments: median ${segMs.toFixed(2)} ms (max ${Math.max(...seg).toFixed(2)} ms) = ${(segMs / FRAME_MS).toFixed(3)} of a 16.7 ms frame`);
console.log(`markDuplicates: indexed median ${idxMs.toFixed(1)} ms, plain double loop ${plainMs.toFixed(0)} ms, ratio ${(plainMs / idxMs).toFixed(0)}x, same marks: ${same}`);
if (!same) process.exitCode = 1;
