// The export's own work on a large list: 300 analysed clips with 1000 chosen
// segments, each segment pointing at its stabilized movie as after a
// stabilized export. Times building the document and handing it to the save
// command (a stand-in that answers at once) in both formats and both
// layouts, against a budget of 100 ms (median of many runs, and the ratio).
// Run: node bench/decupador/dc_export_bench.mjs  (VRN_BENCH_CLIPS,
// VRN_BENCH_SEGMENTS, VRN_BENCH_SAMPLES change the size).
//
// As in dc_bench.mjs, the scripts run in node's own global scope, not in a
// DOM, so that jsdom's global lookups are not what is measured.
import os from 'node:os';
import { pageScripts, readUi } from '../../tests/support/ui.mjs';

const CLIPS = Number(process.env.VRN_BENCH_CLIPS || 300);
const SEGMENTS = Number(process.env.VRN_BENCH_SEGMENTS || 1000);
const SAMPLES = Number(process.env.VRN_BENCH_SAMPLES || 200);
const BUDGET_MS = 100;
const RUNS = 15;

let saved = 0;
globalThis.window = globalThis;
globalThis.document = { getElementById: () => null };
globalThis.toast = () => {};
globalThis.invoke = (cmd, args) => {
  saved += args.content.length;
  return Promise.resolve('/saida/' + args.name);
};
for (const f of pageScripts('decupador')) (0, eval)(readUi(f));
const { DC } = globalThis;
const S = DC.S;

let seed = 11;
const rnd = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 2 ** 32);

// Clips of two cameras, a few shots each, pans and still stretches, some
// samples carrying the scene model's vector; segments spread over them.
const CAMS = ['A7S3_', 'FX3_', 'GH5_'];
S.clips = Array.from({ length: CLIPS }, (_, c) => {
  const samples = [];
  let shot = 0, base = 60, mv = [0, 0, 0, 0], mc = 'static';
  for (let i = 0; i < SAMPLES; i++) {
    if (i && rnd() < 0.02) {
      shot++;
      base = 40 + rnd() * 55;
    }
    if (rnd() < 0.05) [mv, mc] = rnd() < 0.5 ? [[0, 0, 0, 0], 'static'] : [[(rnd() - 0.5) * 0.01, 0, 0, 0], 'pan'];
    const m = Array.from({ length: 9 }, () => Math.max(0, Math.min(100, base + (rnd() - 0.5) * 30)));
    samples.push({ f: i * 6, m, fl: 0, h: '0123456789abcdef', sc: shot, mv, mc });
  }
  const a = {
    fpsNum: c % 7 === 0 ? 30000 : 25, fpsDen: c % 7 === 0 ? 1001 : 1, fps: c % 7 === 0 ? 29.97 : 25, frames: SAMPLES * 6,
    width: 3840, height: 2160, timecode: c % 7 === 0 ? '00:10:00;00' : '01:00:00:00', codec: 'h264', audio: 2, audioRate: 48000,
    every: 6, samples,
  };
  const name = CAMS[c % CAMS.length] + String(c).padStart(4, '0') + '.MP4';
  return { path: 'D:\\Viagem\\Dia ' + (1 + (c % 4)) + '\\' + name, root: 'D:\\Viagem\\Dia ' + (1 + (c % 4)), name, status: 'ok', a, segs: [] };
});
// The segments: about 1000, spread over every clip, in time order per clip.
S.segs = [];
for (let k = 0; k < SEGMENTS; k++) {
  const ci = Math.floor((k * CLIPS) / SEGMENTS);
  const clip = S.clips[ci];
  const per = clip.segs.length;
  const first = per * 50 + 5, last = first + 30;
  const seg = { ci, inF: first * 6, outF: (last + 1) * 6, score: 0.6 + rnd() * 0.4, first, last, move: per % 2 ? 'panL' : 'static' };
  clip.segs.push(seg);
  S.segs.push(seg);
}

const median = (xs) => {
  const s = [...xs].sort((x, y) => x - y);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
// Wall time and this process's processor time (user and system, all its
// threads), in ms: on a shared machine the wall time also counts the waits
// for a processor.
async function time(fn) {
  const t = process.hrtime.bigint(), c = process.cpuUsage();
  await fn();
  const used = process.cpuUsage(c);
  return { wall: Number(process.hrtime.bigint() - t) / 1e6, cpu: (used.user + used.system) / 1000 };
}

// Building (with every segment's stabilized movie in place) and saving.
const jobs = DC.stabJobs();
const outputs = DC.stabOutputs(jobs);
console.log(`machine: ${os.cpus().length} cores, ${os.cpus()[0].model}`);
console.log(`list: ${CLIPS} clips x ${SAMPLES} samples, ${S.segs.length} segments, ${jobs.length} stabilized movies`);
let worst = 0;
for (const layout of ['tracks', 'cuts']) {
  S.layout = layout;
  for (const fmt of ['fcp7', 'fcpxml']) {
    const runs = [];
    let size = 0;
    for (let i = 0; i < RUNS; i++) {
      runs.push(await time(async () => {
        const req = DC.saveRequest(fmt, 'Rivivuzev - Selecionados', true, 1, outputs);
        size = req.content.length;
        await DC.saveDocument(req);
      }));
    }
    const ms = median(runs.map((r) => r.wall)), cpu = median(runs.map((r) => r.cpu));
    worst = Math.max(worst, ms / BUDGET_MS);
    console.log(`${layout} ${fmt}: median ${ms.toFixed(1)} ms (first ${runs[0].wall.toFixed(1)}, ` +
      `max ${Math.max(...runs.map((r) => r.wall)).toFixed(1)}) = ${(ms / BUDGET_MS).toFixed(3)} of the ${BUDGET_MS} ms budget; ` +
      `processor ${cpu.toFixed(1)} ms; ${(size / 1024).toFixed(0)} KiB`);
  }
}
console.log(`worst ratio: ${worst.toFixed(3)}${worst > 1 ? ' (over budget)' : ''}`);
if (!saved) process.exitCode = 1;
