// ctest-fixtures: orlumen_site
// ctest-timeout: 600
// The studio page in the real window with the site stand-in: the remote
// catalogue and its failures, the meter at start-up against the exposure
// model, the gizmo keys, the library's places, the camera panel, the
// viewfinder's focus click and sample counter, and an imported model.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, makeRoot } from '../harness.mjs';
import { siteUrl, siteTree, scenario, openStudio, reloadStudio, inFrame, inFrameAsync, waitInFrame, framePoint } from './studio.mjs';
import * as X from '../../../orlumen/src/exposure.js';

let app, root;
before(async () => {
  scenario('');
  root = makeRoot();
  app = await startApp({ root, keepRoot: true, env: { VRN_TEST_ORLUMEN_SITE: siteUrl(), VRN_TEST_ORLUMEN_FAST: '1' } });
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
  await app.exec(() => { document.getElementById('auth').hidden = true; });
  await openStudio(app);
  await unlockAll();
});
// Administrators have everything unlocked: the library's every item.
const unlockAll = () => inFrame(app, (w) => { w.__orlumen.game.progress.set({ admin: true }); });
after(async () => {
  scenario('');
  await app?.close({ keepRoot: false });
});

const hasRemoteKit = () => inFrame(app, (w) => Boolean(w.document.querySelector('[data-kit="estudio_tv"]')));

test('the remote catalogue joins the lists; slow, missing or broken catalogues leave the built-in ones', async () => {
  // The catalogue gets 4 s; a first start on a loaded machine may take longer.
  if (!(await hasRemoteKit())) {
    await reloadStudio(app);
    await unlockAll();
  }
  assert.equal(await hasRemoteKit(), true);
  await waitInFrame(app, (w) => w.document.querySelectorAll('#st-model option').length > 1);
  const listed = await inFrame(app, (w) => ({
    room: Boolean(w.document.querySelector('[data-prop="apartamento"]')),
    fan: w.document.querySelector('[data-prop="studio_fan"]')?.textContent,
    place: Array.from(w.document.getElementById('st-env').options).some((o) => o.value === 'galpao_azul'),
    models: Array.from(w.document.querySelectorAll('#st-model option')).map((o) => o.textContent),
  }));
  assert.deepEqual([listed.room, listed.fan, listed.place], [true, 'Ventilador de estúdio', true]);
  assert.ok(listed.models.includes('Médico') && listed.models[0].startsWith('Busto ('), listed.models.join());
  // The page's own catalogue reading, against each failure of the site (the
  // live loop paused, as it is before the studio starts).
  await inFrame(app, (w) => { w.__orlumen.studio.busy = true; });
  for (const rule of ['catalog delay 6000', 'catalog status 404', 'catalog broken']) {
    scenario(rule + '\n');
    const got = await inFrameAsync(app, async (w) => {
      const Page = w.__orlumen.studio.constructor;
      const p = new Page({ catalogBase: w.__orlumen.studio.catalogBase });
      const t0 = Date.now();
      await p.readCatalog();
      return { loaded: Boolean(p.catalogLoaded), kit: Boolean(p.tables.kits.estudio_tv), ms: Date.now() - t0 };
    });
    assert.deepEqual([got.loaded, got.kit], [false, false], rule);
    if (rule.includes('delay')) assert.ok(got.ms >= 3900 && got.ms < 5900, JSON.stringify(got));
  }
  await inFrame(app, (w) => { w.__orlumen.studio.busy = false; });
  // A missing object stays an empty group; the studio goes on.
  scenario('props missing @metal_stool_02\n');
  await inFrame(app, (w) => w.document.querySelector('[data-prop="metal_stool_02"]').click());
  await waitInFrame(app, (w) => w.__orlumen.studio.studio.props[0].error);
  assert.equal(await inFrame(app, (w) => w.__orlumen.studio.studio.props[0].group.children.length), 0);
  scenario('');
});

test('the meter box at start-up is the exposure model\'s reading', async () => {
  const face = [0, 1.62, 0];
  const lamps = [
    X.newLightState({ id: 'principal', modifier: 'softbox6090', power: 160, pos: [-1.1, 2.05, 1.15], target: face }),
    X.newLightState({ id: 'fundo', modifier: 'reflector', power: 40, pos: [0, 0.9, -1.4], target: [0, 1.45, -2.5] }),
  ];
  const r = X.meter({ lamps, eye: face, camPos: [0, 1.62, 3.2], shutter: 1 / 125 });
  const want = {
    read: X.readingLabel(X.meteredF(r.total, 100)),
    cam: 'f/8 · ISO 100',
    ev: X.exposureBox(X.exposureError(r.total, 100, 8)),
    lines: X.meterLines(r, lamps, 100, '', 0).map((l) => l.text + l.value),
  };
  const seen = await inFrame(app, (w) => {
    const $ = (id) => w.document.getElementById(id);
    return { read: $('st-meter-read').textContent, cam: $('st-meter-cam').textContent,
      ev: { text: $('st-meter-ev').textContent, cls: $('st-meter-ev').className },
      lines: Array.from($('st-meter-lines').children).map((li) => li.textContent) };
  });
  assert.deepEqual(seen, want);
});

test('gizmo keys, library places and the camera panel', async () => {
  // "E" typed into a field does not switch the gizmo; outside a field it does.
  await inFrame(app, (w) => { const f = w.document.getElementById('st-focal'); f.focus(); });
  await app.keys('e');
  assert.equal(await inFrame(app, (w) => w.__orlumen.studio.mode), 'translate');
  await inFrame(app, (w) => { w.document.activeElement.blur(); w.document.body.focus(); });
  await app.keys('e');
  assert.equal(await inFrame(app, (w) => w.__orlumen.studio.mode), 'rotate');
  await app.keys('w');
  assert.equal(await inFrame(app, (w) => w.__orlumen.studio.mode), 'translate');

  // The fifth light from the library stands where the first did.
  const places = await inFrame(app, (w) => {
    const st = w.__orlumen.studio;
    st.studio.clearFixtures();
    for (let i = 0; i < 5; i++) w.document.querySelector('[data-add="led"]').click();
    return st.studio.fixtures.map((f) => f.state.pos);
  });
  assert.deepEqual(places[4], places[0]);
  assert.notDeepEqual(places[1], places[0]);

  // 24-105 f/4 raises f/2.8 to f/4; the 85 mm prime disables "Focal".
  const lens = await inFrame(app, (w) => {
    const d = w.document;
    const set = (id, v, ev = 'change') => { const el = d.getElementById(id); el.value = v; el.dispatchEvent(new w.Event(ev, { bubbles: true })); };
    set('st-lens', '24-70');
    set('st-fnumber', '2.8');
    const wide = w.__orlumen.studio.studio.cam.fNumber;
    set('st-lens', '24-105');
    const after = [w.__orlumen.studio.studio.cam.fNumber, d.getElementById('st-fnumber').value,
      d.querySelector('#st-fnumber option[value="2.8"]').disabled, d.getElementById('st-focal').disabled];
    set('st-lens', '85');
    return { wide, after, prime: d.getElementById('st-focal').disabled, focal: w.__orlumen.studio.studio.cam.focal };
  });
  assert.deepEqual(lens, { wide: 2.8, after: [4, '4', true, false], prime: true, focal: 85 });
});

test('the viewfinder: a 3 px drag focuses, the counter stops at 96 and starts again on a change', async () => {
  await inFrame(app, (w) => {
    const d = w.document.getElementById('st-focus-mode');
    d.value = 'point';
    d.dispatchEvent(new w.Event('change', { bubbles: true }));
    w.__orlumen.studio.studio.cam.focusPoint = [9, 9, 9];
    w.document.querySelector('.st-right').scrollTop = 0;
  });
  const p = await framePoint(app, 'st-vf');
  const where = await app.exec(() => [innerWidth, innerHeight, scrollX, scrollY]);
  assert.ok(p.x > 0 && p.y > 0 && p.x < where[0] && p.y < where[1], JSON.stringify([p, where]));
  // The sign-in card was put away before the window's first account state
  // came in; on a loaded machine that state can come later and show the card
  // again, over the viewfinder. The press waits for the state, puts the card
  // away, and goes ahead once the viewfinder is what lies under the point.
  await app.waitFor(() => typeof acct !== 'undefined' && acct !== null);
  await app.exec(() => { document.getElementById('auth').hidden = true; });
  await app.waitFor((x, y) => {
    const f = document.getElementById('orlumen-frame');
    if (document.elementFromPoint(x, y) !== f) return false;
    const r = f.getBoundingClientRect();
    const under = f.contentDocument.elementFromPoint(x - r.left, y - r.top);
    return Boolean(under && under.closest('#st-vf'));
  }, { args: [p.x, p.y], timeout: 300000, interval: 250 });
  await app.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
    { type: 'pointerMove', x: p.x, y: p.y, origin: 'viewport' }, { type: 'pointerDown', button: 0 },
    { type: 'pointerMove', x: p.x + 3, y: p.y, origin: 'viewport' }, { type: 'pointerUp', button: 0 }] }]);
  // The page takes the press when its drawing lets it, which on software
  // rendering with two busy cores can be long after the press.
  const focus = await waitInFrame(app, (w) => {
    const c = w.__orlumen.studio.studio.cam;
    return c.focusPoint[0] !== 9 && { point: c.focusPoint, focus: c.focus, toast: w.document.getElementById('ol-toast').textContent };
  }, { timeout: 300000, interval: 250 });
  assert.equal(focus.focus, 'point');
  assert.match(focus.toast, /^Foco a \d+,\d\d m$/);

  await waitInFrame(app, (w) => w.document.getElementById('st-count').textContent === '96 amostras', { timeout: 500000, interval: 250 });
  // It stays at 96 while nothing changes: frames go by, the count does not.
  const still = await inFrameAsync(app, async (w) => {
    for (let i = 0; i < 20; i++) await new Promise((r) => w.requestAnimationFrame(r));
    return [w.__orlumen.studio.tracer.samples, w.document.getElementById('st-count').textContent];
  });
  assert.deepEqual(still, [96, '96 amostras']);
  await inFrame(app, (w) => {
    const st = w.__orlumen.studio;
    const f = st.studio.fixtures[0];
    f.state.power *= 2;
    st.lampChanged(f);
  });
  await waitInFrame(app, (w) => w.__orlumen.studio.tracer.samples < 96);
});

test('an imported GLB keeps its embedded texture and is still there after a restart', async () => {
  const glb = fs.readFileSync(path.join(siteTree(), 'import', 'textured.glb'));
  const b64 = glb.toString('base64');
  await inFrameAsync(app, async (w, data) => {
    const bytes = Uint8Array.from(w.atob(data), (c) => c.charCodeAt(0));
    await w.__orlumen.studio.importModel(new w.File([bytes], 'Caixa Verde.GLB'));
  }, b64);
  const loaded = await waitInFrame(app, (w) => {
    const st = w.__orlumen.studio.studio;
    if (st.character !== 'custom:Caixa Verde') return false;
    let map = null;
    st.subject.traverse((o) => { if (o.isMesh && o.material.map) map = o.material.map; });
    return map && map.image ? { w: map.image.width, toast: w.document.getElementById('ol-toast').textContent } : false;
  });
  assert.equal(loaded.w, 64);
  assert.equal(loaded.toast, 'Caixa Verde importado. Ele fica salvo neste computador.');
  // Too large: refused before reading.
  const big = await inFrameAsync(app, async (w) => {
    const file = { name: 'enorme.glb', size: 250000000, arrayBuffer: () => { throw new Error('lido'); } };
    await w.__orlumen.studio.importModel(file);
    return w.document.getElementById('ol-toast').textContent;
  });
  assert.equal(big, 'Não deu para importar: arquivo grande demais (máximo 200 MB)');

  await app.close({ keepRoot: true });
  app = await startApp({ root, keepRoot: true, env: { VRN_TEST_ORLUMEN_SITE: siteUrl(), VRN_TEST_ORLUMEN_FAST: '1' } });
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
  await openStudio(app);
  const models = await waitInFrame(app, (w) => {
    const opts = Array.from(w.document.querySelectorAll('#st-model option')).map((o) => o.value);
    return opts.includes('custom:Caixa Verde') && opts;
  });
  assert.ok(models.includes('custom:Caixa Verde'));
});
