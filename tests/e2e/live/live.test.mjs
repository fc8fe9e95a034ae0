// The Zeze Rera page in the real window against the plug-in peer playing a
// running After Effects (its executable named AfterFX.exe), on a fake
// machine with one After Effects install, while another After Effects runs
// elsewhere on the machine (which the page must not count).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, makeRoot, waitUntil } from '../harness.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const buildDir = process.env.VRN_BUILD_DIR || path.join(repo, 'build');
const peerBin = path.join(buildDir, 'peers', 'zeze-rera-peer');

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
let root, app, peer, zeze, stray;

// An AfterFX.exe that is nobody's child here: the shell that starts it ends
// at once and leaves it to the system.
async function startStray() {
  const bin = path.join(root, 'elsewhere', 'AfterFX.exe');
  fs.mkdirSync(path.dirname(bin), { recursive: true });
  fs.copyFileSync('/bin/sleep', bin);
  fs.chmodSync(bin, 0o755);
  const pid = Number(execFileSync('/bin/sh', ['-c', 'env -u VRN_PROCESS_SCOPE setsid "$0" 120 </dev/null >/dev/null 2>&1 & echo $!', bin], { encoding: 'utf8' }));
  const exe = () => { try { return path.basename(fs.readlinkSync(`/proc/${pid}/exe`)); } catch { return ''; } };
  await waitUntil(() => exe() === 'AfterFX.exe', 'the stray host to start', { interval: 5 });
  return pid;
}

function startPeer(args) {
  const bin = path.join(root, 'bin', 'AfterFX.exe');
  fs.mkdirSync(path.dirname(bin), { recursive: true });
  fs.copyFileSync(peerBin, bin);
  fs.chmodSync(bin, 0o755);
  const child = spawn(bin, ['--exit-with-parent', ...args], {
    env: { ...process.env, LOCALAPPDATA: path.join(root, 'local'), XDG_RUNTIME_DIR: path.join(root, 'run') },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    child.stdout.once('data', (d) => (String(d).startsWith('ready') ? resolve(child) : reject(new Error(String(d)))));
    child.once('exit', (code) => reject(new Error('peer ended ' + code)));
  });
}

const readConfig = () => fs.readFileSync(path.join(zeze, 'config.txt'), 'utf8');
const text = (sel) => app.exec((s) => document.querySelector(s).textContent, sel);
const clickIn = (sel) => app.exec((s) => document.querySelector(s).click(), sel);

before(async () => {
  root = makeRoot();
  zeze = path.join(root, 'local', 'Ombrevale', 'ZezeRera');
  fs.mkdirSync(path.join(root, 'run'), { recursive: true, mode: 0o700 });
  stray = await startStray();
  const pf = path.join(root, 'pf');
  fs.mkdirSync(path.join(pf, 'Adobe', 'Adobe After Effects 2025', 'Support Files'), { recursive: true });
  fs.writeFileSync(path.join(pf, 'Adobe', 'Adobe After Effects 2025', 'Support Files', 'AfterFX.exe'), '');
  const comps = path.join(root, 'comps.txt');
  fs.writeFileSync(comps, [
    'ok=1', 'comps=2',
    `c0.id=7`, `c0.name=${HOSTILE}`, 'c0.width=1920', 'c0.height=1080', 'c0.fps=29.97002997002997', 'c0.frames=300',
    'c1.id=3', 'c1.name=Abertura', 'c1.width=3840', 'c1.height=2160', 'c1.fps=25', 'c1.frames=100', '',
  ].join('\n'));
  fs.mkdirSync(path.join(zeze, 'logs'), { recursive: true });
  fs.writeFileSync(path.join(zeze, 'logs', 'ofx-main.log'),
    `10:00:00.000 [t1] Falha ao abrir ${HOSTILE}\n10:00:01.000 Renderer pronto\n`);
  peer = await startPeer(['--comps', comps, '--frames', '1234567', '--davinci', '0',
    '--last-error', '<b>100% quebrou</b>', '--last-error-ms-ago', '10', '--render-ms', '30,31,29,35']);
  app = await startApp({
    root,
    env: { ProgramW6432: pf, XDG_RUNTIME_DIR: path.join(root, 'run'), VRN_REGISTRY_HIVE: path.join(root, 'no-hive.json') },
  });
  await app.waitFor(() => typeof showView === 'function');
  await app.exec(() => showView('live'));
  await app.waitFor(() => document.querySelector('#badge-state').textContent !== '—');
});

after(async () => {
  // The peer writes its status into the test's folder as long as it runs: it ends before the
  // folder goes with the window, or it makes the folder again.
  if (peer && peer.exitCode === null && peer.signalCode === null) {
    const ended = new Promise((r) => peer.once('exit', r));
    peer.kill();
    await ended;
  }
  if (stray) try { process.kill(stray, 'SIGKILL'); } catch { /* gone */ }
  await app?.close();
});

test('state, hosts and the live runtime of the running After Effects', async () => {
  assert.equal(await text('#badge-state'), 'Não instalado');
  assert.equal(await app.exec(() => document.querySelector('#badge-state').className), 'badge off');
  assert.equal(await text('#btn-install'), 'Instalar');
  assert.equal(await app.exec(() => document.querySelector('#btn-uninstall').disabled), true);
  assert.equal(await text('#nav-meta'), 'não instalado');
  assert.equal(await text('#launcher-version'), 'Varnotto v0.25.1');
  const hosts = await app.exec(() => [...document.querySelectorAll('#hosts .lv-host')].map((h) => h.textContent));
  assert.deepEqual(hosts, [
    'Adobe After Effects 2025Plug-in e painel de statusplug-in não instaladopainel não instalado',
    'DaVinci Resolvenão encontradoausente',
  ]);
  await app.waitFor(() => document.querySelector('#rt-ae').textContent === 'aberto · Zeze Rera ativo');
  assert.equal(await app.exec(() => document.querySelector('#rt-ae').className), 'ok');
  assert.equal(await text('#rt-frames'), '1.234.567');
  assert.equal(await text('#rt-workers'), 'parado');
  assert.equal(await text('#rt-error'), 'Último aviso do plug-in: <b>100% quebrou</b>');
  assert.equal(await app.exec(() => document.querySelector('#rt-error b')), null);
});

test('summary and header for each mix of install states', async () => {
  const rows = await app.exec(() => {
    const saved = state;
    const ae = (s) => ({ name: 'AE', plugin_state: s, panel_state: 'ausente' });
    const cases = [
      [[], { found: false }],
      [[], { found: true, ofx_state: 'atualizado', name: 'DaVinci Resolve Studio', version: '19.1' }],
      [[ae('atualizado'), ae('atualizado')], { found: true, ofx_state: 'atualizado' }],
      [[ae('atualizado')], { found: true, ofx_state: 'desatualizado' }],
      [[ae('ausente')], { found: true, ofx_state: 'ausente' }],
      [[ae('atualizado')], { found: true, ofx_state: 'desconhecido' }],
      [[ae('ausente')], { found: false, ofx_state: 'atualizado' }],
    ];
    const out = cases.map(([aes, resolve]) => {
      state = Object.assign({}, saved, { after_effects: aes, resolve: resolve, payload_version: '1.2.3' });
      renderHeader();
      return [summarize(state), document.querySelector('#badge-state').textContent, document.querySelector('#badge-state').className,
        document.querySelector('#btn-install').textContent, document.querySelector('#btn-uninstall').disabled,
        document.querySelector('#nav-meta').textContent, document.querySelector('#nav-dot').className];
    });
    state = saved;
    renderHeader();
    return out;
  });
  assert.deepEqual(rows, [
    ['sem-host', 'After Effects não encontrado', 'badge warn', 'Instalar', true, 'sem After Effects', 'dot warn'],
    ['atualizado', 'Instalado', 'badge', 'Reparar', false, 'instalado · v1.2.3', 'dot ok'],
    ['atualizado', 'Instalado', 'badge', 'Reparar', false, 'instalado · v1.2.3', 'dot ok'],
    ['parcial', 'Atualização disponível', 'badge warn', 'Atualizar', false, 'atualização disponível', 'dot warn'],
    ['ausente', 'Não instalado', 'badge off', 'Instalar', true, 'não instalado', 'dot '],
    ['parcial', 'Atualização disponível', 'badge warn', 'Atualizar', false, 'atualização disponível', 'dot warn'],
    ['ausente', 'Não instalado', 'badge off', 'Instalar', true, 'não instalado', 'dot '],
  ]);
});

test('install runs once at a time and gives its error in a toast', async () => {
  // Not signed in: the download is refused before any host folder is touched.
  const first = await app.exec(() => {
    runAction('install');
    const during = [document.querySelector('#btn-install').textContent, document.querySelector('#btn-install').disabled,
      document.querySelector('#btn-uninstall').disabled];
    runAction('install');  // ignored while busy
    return during;
  });
  assert.deepEqual(first, ['Instalando…', true, true]);
  await app.waitFor(() => !busy && document.querySelector('#toast').classList.contains('err'));
  assert.equal(await text('#toast'), 'faça login');
  assert.equal(await text('#btn-install'), 'Instalar');

  // Removal asks first, then the running After Effects refuses it.
  await app.exec(() => {
    window.__asked = [];
    window.confirm = (q) => { window.__asked.push(q); return true; };
    document.querySelector('#btn-uninstall').disabled = false;
    document.querySelector('#btn-uninstall').click();
  });
  await app.waitFor(() => !busy && document.querySelector('#toast').textContent.startsWith('Feche'));
  assert.equal(await text('#toast'), 'Feche After Effects antes de continuar (os plugins ficam em uso).');
  assert.deepEqual(await app.exec(() => window.__asked), ['Remover o Zeze Rera do After Effects e do DaVinci Resolve?']);
});

test('profiles and settings patches write config.txt', async () => {
  await clickIn('#lv-tabs button[data-tab="performance"]');
  assert.equal(await app.exec(() => document.querySelector('#tab-performance').hidden), false);
  assert.equal(await app.exec(() => document.querySelector('#seg-profile .on').dataset.v), 'balanced');
  await clickIn('#seg-profile button[data-v="lowram"]');
  await app.waitFor(() => document.querySelector('#toast').textContent.startsWith('Perfil aplicado.'));
  assert.equal(readConfig(),
    'background=on\ncache_max_mb=1024\ndisk_cache=on\ndisk_cache_gb=50\nmain_prefetch=off\nplayback_f16=on\n' +
    'ram_reserve_gb=8\nworker_idle_min=2\nworkers=1\n');
  await clickIn('#seg-reserve button[data-v="4"]');
  await app.waitFor(() => document.querySelector('#seg-profile .on')?.dataset.v === 'custom');
  assert.equal(await text('#profile-hint'), 'Opções ajustadas à mão.');
  assert.match(readConfig(), /ram_reserve_gb=4\n/);

  // Copies at "0" show the background switch off; switching on asks for "auto".
  fs.writeFileSync(path.join(zeze, 'config.txt'), 'workers=0\n');
  await app.exec(() => refresh());
  await app.waitFor(() => document.querySelector('#sw-background').getAttribute('aria-checked') === 'false');
  await clickIn('#sw-background');
  await app.waitFor(() => document.querySelector('#toast').textContent === 'Render em segundo plano ligado.');
  assert.match(readConfig(), /background=on\n/);
  assert.match(readConfig(), /workers=auto\n/);

  await clickIn('#btn-flush');
  await app.waitFor(() => document.querySelector('#toast').textContent === 'Pedido registrado.');
  assert.match(readConfig(), /flush=1\n/);
});

test('diagnostics: events, compositions and the speed test, outside texts as text', async () => {
  await clickIn('#lv-tabs button[data-tab="diagnostics"]');
  await app.waitFor(() => document.querySelectorAll('#events .lv-event').length >= 2);
  // The peer's own log adds After Effects lines; the Resolve ones come in order, latest first.
  const events = await app.exec(() => [...document.querySelectorAll('#events .lv-event')]
    .map((e) => [e.className, e.querySelector('.txt').textContent, e.querySelector('.src').textContent])
    .filter((e) => e[2] === 'DaVinci Resolve'));
  assert.deepEqual(events, [
    ['lv-event ok', 'Renderer pronto', 'DaVinci Resolve'],
    ['lv-event err', `Falha ao abrir ${HOSTILE}`, 'DaVinci Resolve'],
  ]);
  assert.equal(await app.exec(() => document.querySelector('#events img')), null);

  // Opening the tab with After Effects running lists the compositions.
  await app.waitFor(() => document.querySelectorAll('#bench-comp option').length === 2);
  const options = await app.exec(() => [...document.querySelectorAll('#bench-comp option')].map((o) => [o.value, o.textContent]));
  assert.deepEqual(options, [
    ['7', `${HOSTILE}  (#7) — 1920×1080, 29,97 fps, 300 frames`],
    ['3', 'Abertura  (#3) — 3840×2160, 25 fps, 100 frames'],
  ]);
  assert.equal(await app.exec(() => document.querySelector('#bench-comp img')), null);
  assert.equal(await app.exec(() => window.__pwned), null);

  await app.exec(() => { document.querySelector('#bench-comp').value = '3'; document.querySelector('#bench-count').value = '24'; });
  await clickIn('#btn-bench');
  await app.waitFor(() => !document.querySelector('#bench-result').hidden && document.querySelector('#btn-bench').textContent === 'Medir', { timeout: 20000 });
  assert.equal(await text('#bm-budget'), '40,0');
  assert.match(await text('#bm-fps'), /^\d+,\d$/);
  assert.equal(await text('#bm-p50'), '31,0');
  assert.equal(await app.exec(() => document.querySelector('#bm-p50').className), 'ok');
  assert.equal(await text('#bm-p95'), '35,0');
  assert.equal(await app.exec(() => document.querySelector('#bm-p95').className), 'warn');
  assert.equal(await text('#bm-verdict'), 'Quase tempo real: com o render em segundo plano ligado e o projeto salvo, o play fica fluido.');
  assert.equal(await text('#bm-meta'), '24 frames em 1920×1080 · medido no After Effects aberto, um frame por vez.');

  await clickIn('#btn-report');
  await app.waitFor(() => document.querySelector('#report').textContent.startsWith('Varnotto 0.25.1 — Zeze Rera '));
});

test('copies switch background render on, a hand-edited value marks no button, a composition without a rate has no budget', async () => {
  fs.writeFileSync(path.join(zeze, 'config.txt'), 'workers=0\ncache_max_mb=300\n');
  await app.exec(() => refresh());
  await app.waitFor(() => document.querySelector('#sw-background').getAttribute('aria-checked') === 'false');
  assert.equal(await app.exec(() => document.querySelectorAll('#seg-cache .on').length), 0);
  await clickIn('#seg-workers button[data-v="2"]');
  await app.waitFor(() => document.querySelector('#toast').textContent.startsWith('Salvo. Vale quando'));
  assert.equal(await app.exec(() => document.querySelector('#sw-background').getAttribute('aria-checked')), 'true');
  assert.match(readConfig(), /background=on\ncache_max_mb=300\n/);
  assert.match(readConfig(), /workers=2\n/);

  fs.writeFileSync(path.join(root, 'comps.txt'),
    ['ok=1', 'comps=1', 'c0.id=5', 'c0.name=Sem taxa', 'c0.width=640', 'c0.height=360', 'c0.frames=50', ''].join('\n'));
  await clickIn('#btn-comps');
  await app.waitFor(() => document.querySelector('#bench-comp').textContent.startsWith('Sem taxa'));
  assert.equal(await text('#bench-comp option'), 'Sem taxa  (#5) — 640×360, 0 fps, 50 frames');
  await app.exec(() => { document.querySelector('#bm-verdict').textContent = ''; });
  await clickIn('#btn-bench');
  await app.waitFor(() => document.querySelector('#bm-verdict').textContent !== '' && document.querySelector('#btn-bench').textContent === 'Medir', { timeout: 20000 });
  assert.equal(await text('#bm-budget'), '—');
  assert.deepEqual(await app.exec(() => ['#bm-fps', '#bm-p50', '#bm-p95'].map((s) => document.querySelector(s).className)),
    ['warn', '', '']);
});

test('the underline marks the highlighted tab through resizes and clicks; drop-downs and neighbouring buttons follow the theme', async () => {
  const marked = () => {
    const on = document.querySelector('#lv-tabs .tab.active');
    const glow = document.querySelector('#lv-tabs .tab-glow');
    return glow.style.opacity === '1' && glow.style.transform === `translateX(${on.offsetLeft}px)` &&
      glow.style.width === `${on.offsetWidth}px` && on.dataset.tab;
  };
  for (const [width, tab] of [[1300, 'performance'], [1120, 'diagnostics'], [800, 'overview'], [1120, 'diagnostics']]) {
    await app.setSize(width, 720);
    await app.waitFor((w) => window.innerWidth === w, { args: [width] });
    await clickIn(`#lv-tabs button[data-tab="${tab}"]`);
    assert.equal(await app.waitFor(marked), tab, `${tab} at ${width}`);
  }
  const looks = await app.exec(() => {
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    return {
      select: [cs('#bench-comp').appearance || cs('#bench-comp').webkitAppearance, cs('#bench-comp').backgroundColor],
      outlines: [cs('#btn-report').borderTopColor === cs('#btn-logs').borderTopColor,
        cs('#btn-comps').borderTopWidth === cs('#btn-report').borderTopWidth],
    };
  });
  assert.deepEqual(looks, { select: ['none', 'rgb(12, 12, 15)'], outlines: [true, true] });
});

test('the runtime poll follows After Effects closing', async () => {
  peer.kill('SIGTERM');
  await app.waitFor(() => document.querySelector('#rt-ae').textContent === 'fechado', { timeout: 10000 });
  assert.equal(await text('#rt-frames'), '—');
});

// Hue in degrees of a computed 'rgb(r, g, b)' colour.
function hue(css) {
  const [r, g, b] = css.match(/[\d.]+/g).slice(0, 3).map((v) => Number(v) / 255);
  const max = Math.max(r, g, b);
  const d = max - Math.min(r, g, b);
  if (d === 0) return NaN;
  const h = max === r ? ((g - b) / d) % 6 : max === g ? (b - r) / d + 2 : (r - g) / d + 4;
  return (h * 60 + 360) % 360;
}
const hueGap = (a, b) => { const d = Math.abs(hue(a) - hue(b)) % 360; return Math.min(d, 360 - d); };

// After Effects open without the plug-in loaded is a warning. In the Menta
// theme the accent is green, so a warning tinted by the theme read as success.
test('warnings and errors keep colours of their own in every theme, apart from success and the accent', async () => {
  const bin = path.join(root, 'bare', 'AfterFX.exe');
  fs.mkdirSync(path.dirname(bin), { recursive: true });
  fs.copyFileSync('/bin/sleep', bin);
  fs.chmodSync(bin, 0o755);
  const bare = spawn(bin, ['120'], { stdio: 'ignore' });
  try {
    await app.waitFor(() => document.querySelector('#rt-ae').textContent === 'aberto · plug-in não carregado', { timeout: 10000 });
    assert.equal(await app.exec(() => document.querySelector('#rt-ae').className), 'warn');
    for (const theme of ['rosa', 'gelo', 'acido']) {
      const c = await app.exec((t) => {
        document.querySelector(`#theme-pick [data-theme="${t}"]`).click();
        const cs = (el) => getComputedStyle(typeof el === 'string' ? document.querySelector(el) : el);
        // The header's badge and the rail's dot, as an install state paints them.
        const saved = state;
        const header = (aes, resolve) => {
          state = Object.assign({}, saved, { after_effects: aes, resolve, payload_version: '1.2.3' });
          renderHeader();
          return [cs('#badge-state').color, cs('#nav-dot').backgroundColor];
        };
        const [okBadge, okDot] = header([{ name: 'AE', plugin_state: 'atualizado', panel_state: 'ausente' }], { found: true, ofx_state: 'atualizado' });
        const [warnBadge, warnDot] = header([], { found: false });
        state = saved;
        renderHeader();
        // Values, pills and event lines of each kind on the page.
        const probe = document.createElement('div');
        probe.className = 'lv';
        probe.innerHTML = ['ok', 'warn', 'err'].map((k) => `<span class="${k}">v</span><span class="pill ${k}">p</span>` +
          `<div class="lv-event ${k}"><span class="txt">e</span></div>`).join('') + '<span style="color: var(--accent)">a</span>';
        document.getElementById('view-live').appendChild(probe);
        const kids = Array.from(probe.children);
        const of = (i) => (kids[i].classList.contains('lv-event') ? cs(kids[i].firstChild) : cs(kids[i])).color;
        const out = {
          warnValue: cs('#rt-ae').color,
          ok: [of(0), of(1), of(2), okBadge, okDot],
          warn: [of(3), of(4), of(5), warnBadge, warnDot],
          err: [of(6), of(7), of(8)],
          accent: of(9),
        };
        probe.remove();
        return out;
      }, theme);
      // Every warning rule paints the value's colour; every error rule one colour.
      for (const w of c.warn) assert.equal(w, c.warnValue, `${theme}: warning rules disagree`);
      assert.equal(new Set(c.err).size, 1, `${theme}: error rules disagree: ${c.err}`);
      const err = c.err[0];
      for (const [what, a, b] of [
        ['warning vs success', c.warnValue, c.ok[0]],
        ['warning vs success badge', c.warnValue, c.ok[3]],
        ['warning vs success dot', c.warnValue, c.ok[4]],
        ['warning vs accent', c.warnValue, c.accent],
        ['error vs success', err, c.ok[0]],
        ['error vs warning', err, c.warnValue],
      ]) assert.ok(hueGap(a, b) >= 15, `${theme}: ${what} too close (${a} / ${b})`);
    }
  } finally {
    bare.kill('SIGKILL');
    await app.exec(() => document.querySelector('#theme-pick [data-theme="rosa"]').click());
  }
});
