// Start-up and IPC figures of the real window, under Xvfb:
//   - cold start: from launching the program to the home screen's first
//     drawn frame (fresh data folders each time, so nothing is cached);
//   - round trip page -> core -> page for a trivial command, median of many.
// Run: node bench/shell/shell_bench.mjs  (VRN_BINARY names the program;
// under xvfb-run when there is no display). Needs a build with test hooks.
import { startApp } from '../../tests/e2e/harness.mjs';

const starts = Number(process.env.VRN_BENCH_STARTS || 5);
const calls = Number(process.env.VRN_BENCH_CALLS || 2000);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const cold = [], toPage = [], inPage = [];
for (let i = 0; i < starts; i++) {
  const app = await startApp();
  try {
    const t = await app.waitFor(() => {
      const m = performance.getEntriesByName('vrn-hub-painted')[0];
      return m ? [performance.timeOrigin, m.startTime] : 0;
    }, { timeout: 30000, interval: 10 });
    cold.push(t[0] + t[1] - app.spawnedAt);
    toPage.push(t[0] - app.spawnedAt);
    inPage.push(t[1]);
  } finally {
    await app.close();
  }
}

const app = await startApp();
let rt;
try {
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
  rt = await app.execAsync(async (n) => {
    // The page's clock is coarse (about 1 ms), so calls are timed in runs
    // of 20 and each run gives one per-call figure.
    const run = async (cmd, args) => {
      const t = [];
      for (let i = 0; i < 50; i++) await window.__VRN__.invoke(cmd, args).catch(() => {});
      for (let i = 0; i < n; i += 20) {
        const t0 = performance.now();
        for (let j = 0; j < 20; j++) await window.__VRN__.invoke(cmd, args).catch(() => {});
        t.push((performance.now() - t0) / 20);
      }
      t.sort((a, b) => a - b);
      return { median: t[Math.floor(t.length / 2)], p90: t[Math.floor(t.length * 0.9)] };
    };
    return {
      open_link: await run('open_link', { which: 'nenhum' }),
      test_echo_sync: await run('test_echo_sync', { value: 1 }),
      test_echo_pool: await run('test_echo', { value: 1 }),
    };
  }, calls);
} finally {
  await app.close();
}

const fmt = (x) => x.toFixed(3);
console.log(`cold start to hub first paint: median ${median(cold).toFixed(0)} ms over ${cold.length} starts (each: ${cold.map((c) => c.toFixed(0)).join(', ')} ms)`);
console.log(`  of which launch to page navigation start: median ${median(toPage).toFixed(0)} ms; page start to hub paint: median ${median(inPage).toFixed(0)} ms`);
for (const [name, r] of Object.entries(rt)) {
  console.log(`round trip ${name}: median ${fmt(r.median)} ms, p90 ${fmt(r.p90)} ms over ${calls} calls (runs of 20)`);
}
