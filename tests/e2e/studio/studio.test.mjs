// ctest-timeout: 900
// The studio page in the real window with the site stand-in: the remote
// catalogue and its failures, the meter at start-up against the exposure
// model, the gizmo keys, the library's places, the camera panel, the
// viewfinder's focus click and sample counter, and an imported model.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, makeRoot } from '../harness.mjs';
import { ownSite, siteTree, openStudio, reloadStudio, inFrame, inFrameAsync, waitInFrame, framePoint, frameToast, clickInFrame, watchPointer, waitAfterPress } from './studio.mjs';
import * as X from '../../../orlumen/src/exposure.js';

let app, root, site;
const scenario = (text) => site.scenario(text);
before(async () => {
  root = makeRoot();
  site = await ownSite(root);
  app = await startApp({ root, keepRoot: true, env: { VRN_TEST_ORLUMEN_SITE: site.url, VRN_TEST_ORLUMEN_FAST: '1' } });
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
  await app.putSignInAway();
  await openStudio(app);
  await unlockAll();
});
// Administrators have everything unlocked: the library's every item.
const unlockAll = () => inFrame(app, (w) => { w.__orlumen.game.progress.set({ admin: true }); });
after(async () => {
  await app?.close({ keepRoot: false });
  await site?.stop();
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
    broken: Boolean(w.document.querySelector('[data-kit="kit_quebrado"]')),
    models: Array.from(w.document.querySelectorAll('#st-model option')).map((o) => o.textContent),
  }));
  assert.deepEqual([listed.room, listed.fan, listed.place, listed.broken], [true, 'Ventilador de estúdio', true, false]);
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
  // The press goes once the viewfinder is what lies under the point (the
  // studio's panels settle as its first frames draw).
  await app.waitFor((x, y) => {
    const f = document.getElementById('orlumen-frame');
    if (document.elementFromPoint(x, y) !== f) return false;
    const r = f.getBoundingClientRect();
    const under = f.contentDocument.elementFromPoint(x - r.left, y - r.top);
    return Boolean(under && under.closest('#st-vf'));
  }, { args: [p.x, p.y], timeout: 300000, interval: 250 });
  await watchPointer(app);
  await inFrame(app, (w) => {
    const page = w.__orlumen.studio, focusAt = page.focusAt;
    page.focusAt = function (e) {
      const before = String(this.studio.cam.focusPoint);
      focusAt.call(this, e);
      w.parent.__pointerSeen.push(`focus at ${e.clientX},${e.clientY}: ${before} -> ${this.studio.cam.focusPoint}`);
    };
  });
  await app.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
    { type: 'pointerMove', x: p.x, y: p.y, origin: 'viewport' }, { type: 'pointerDown', button: 0 },
    { type: 'pointerMove', x: p.x + 3, y: p.y, origin: 'viewport' }, { type: 'pointerUp', button: 0 }] }]);
  // The page takes the press when its drawing lets it, which on software
  // rendering with two busy cores can be long after the press.
  const focus = await waitAfterPress(app, (w) => {
    const c = w.__orlumen.studio.studio.cam;
    return c.focusPoint[0] !== 9 && { point: c.focusPoint, focus: c.focus, toast: w.document.getElementById('ol-toast').textContent };
  }, { timeout: 300000, interval: 250 });
  await inFrame(app, (w) => { delete w.__orlumen.studio.focusAt; });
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

test('the lamp inspector: one control per row, every slider with its value', async () => {
  const rows = await inFrame(app, (w) => {
    const page = w.__orlumen.studio;
    page.select(page.studio.fixtures.find((f) => !f.isTool && f.mod.grid) || page.studio.addFixture({ modifier: 'softbox6090' }));
    const el = w.document.getElementById('st-inspector');
    const labels = Array.from(el.querySelectorAll('label')).map((l) => {
      const r = l.getBoundingClientRect();
      const range = l.querySelector('input[type=range]');
      return { text: l.firstChild.textContent.trim(), top: r.top, bottom: r.bottom, value: range ? (l.querySelector('output')?.textContent || '') : null };
    });
    return labels;
  });
  assert.deepEqual(rows.map((r) => r.text), ['Modificador', 'Potência', 'Temperatura', 'Gelatina', 'Grid', 'Altura', 'Mira']);
  for (let i = 1; i < rows.length; i++) assert.ok(rows[i].top >= rows[i - 1].bottom - 0.5, `${rows[i].text} beside ${rows[i - 1].text}`);
  for (const r of rows.filter((x) => x.value !== null)) assert.notEqual(r.value, '', `${r.text} without its value`);
  assert.match(rows.find((r) => r.text === 'Altura').value, /^\d,\d\d m$/);
  await inFrame(app, (w) => w.__orlumen.studio.select(null));
});

test('a place that arrives after the closed studio was chosen again is not shown', async () => {
  scenario('env delay 3000\n');
  try {
    const seen = await inFrameAsync(app, async (w) => {
      const page = w.__orlumen.studio, st = page.studio;
      const env = w.document.getElementById('st-env');
      const choose = (v) => { env.value = v; env.dispatchEvent(new w.Event('change', { bubbles: true })); };
      choose('spiaggia_di_mondello');
      choose('studio');
      await st.panoramas.get('spiaggia_di_mondello');
      for (let i = 0; i < 3; i++) await new Promise((r) => w.requestAnimationFrame(r));
      return { env: st.env, list: env.value, lux: st.envLux, walls: st.walls.visible, background: st.scene.background?.isColor === true,
        lines: Array.from(w.document.querySelectorAll('#st-meter-lines li')).map((li) => li.textContent),
        toast: w.document.getElementById('ol-toast').textContent };
    });
    assert.deepEqual([seen.env, seen.list, seen.lux, seen.walls, seen.background], ['studio', 'studio', 0, true, true]);
    assert.ok(!seen.lines.some((l) => l.startsWith('ambiente')), seen.lines.join(' | '));
    assert.notEqual(seen.toast, 'Não consegui carregar o ambiente (sem internet?).');
  } finally {
    scenario('');
  }
});

test('a camera key dragged past another stays selected: "Excluir" deletes it', async () => {
  await inFrame(app, (w) => {
    const page = w.__orlumen.studio;
    page.studio.anim = { duration: 6, ease: 'suave', keys: [] };
    for (const t of [0, 1, 2]) {
      page.outputs.playhead = t;
      w.document.getElementById('tl-add').click();
    }
    w.document.querySelector('.st-centre').scrollIntoView();
  });
  // The points are taken, and the press goes, once the first key is what lies
  // under its own centre: the panels scroll and settle as the keys are added,
  // which on a loaded machine takes a while after the scroll was asked for.
  const at = await app.waitFor(() => {
    const fe = document.getElementById('orlumen-frame');
    const w = fe.contentWindow;
    const f = fe.getBoundingClientRect();
    const track = w.document.getElementById('tl-track').getBoundingClientRect();
    const key = Array.from(w.document.querySelectorAll('.tl-key')).find((b) => b.title === '0,0 s');
    if (!key) return false;
    const first = key.getBoundingClientRect();
    const x = Math.round(f.left + first.left + first.width / 2), y = Math.round(f.top + first.top + first.height / 2);
    if (document.elementFromPoint(x, y) !== fe || !key.contains(w.document.elementFromPoint(x - f.left, y - f.top))) return false;
    return { from: { x, y }, to: { x: Math.round(f.left + track.left + track.width * 0.25), y } };
  }, { timeout: 300000, interval: 250 });
  await watchPointer(app);
  await app.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
    { type: 'pointerMove', x: at.from.x, y: at.from.y, origin: 'viewport' }, { type: 'pointerDown', button: 0 },
    { type: 'pointerMove', x: at.to.x, y: at.to.y, origin: 'viewport', duration: 100 }, { type: 'pointerUp', button: 0 }] }]);
  const dragged = await waitAfterPress(app, (w) => {
    const keys = w.__orlumen.studio.studio.anim.keys.map((k) => k.t);
    return keys.includes(1.5) && { keys, on: w.document.querySelector('.tl-key.on')?.title };
  }, { timeout: 300000, interval: 250 });
  assert.deepEqual(dragged, { keys: [1, 1.5, 2], on: '1,5 s' });
  await clickInFrame(app, '#tl-delete');
  const left = await inFrame(app, (w) => ({ keys: w.__orlumen.studio.studio.anim.keys.map((k) => k.t),
    update: w.document.getElementById('tl-update').disabled, del: w.document.getElementById('tl-delete').disabled }));
  assert.deepEqual(left, { keys: [1, 2], update: true, del: true });
  // A set applied meanwhile replaces the keys: nothing stays selected.
  const after = await inFrame(app, (w) => {
    const page = w.__orlumen.studio;
    w.document.querySelectorAll('.tl-key')[0].dispatchEvent(new w.PointerEvent('pointerdown', { bubbles: true }));
    w.dispatchEvent(new w.PointerEvent('pointerup'));
    page.applySet({ format: 'orlumen-set', version: 1, fixtures: [], anim: { duration: 6, ease: 'suave', keys: [{ t: 1, pos: [0, 1.6, 3], target: [0, 1.6, 0], focal: 85 }] } });
    return w.document.getElementById('tl-delete').disabled;
  });
  assert.equal(after, true);
});

// Under Xvfb the window also gets moves from the screen's own pointer, which
// rests elsewhere with no button held; a press in between must not take them
// as its drag.
test('a move with no button held is not a drag: the viewfinder click still focuses, a camera key stays put', async () => {
  const seen = await inFrame(app, (w) => {
    const page = w.__orlumen.studio, cam = page.studio.cam;
    const ev = (el, type, x, y, buttons) => el.dispatchEvent(new w.PointerEvent(type, { bubbles: true, pointerId: 1, pointerType: 'mouse', isPrimary: true, button: 0, buttons, clientX: x, clientY: y }));
    const d = w.document.getElementById('st-focus-mode');
    d.value = 'point';
    d.dispatchEvent(new w.Event('change', { bubbles: true }));
    cam.focusPoint = [9, 9, 9];
    const vf = w.document.getElementById('st-vf'), r = vf.getBoundingClientRect();
    const cx = r.left + r.width / 2, cy = r.top + r.height / 2;
    const target = String(cam.target);
    ev(vf, 'pointerdown', cx, cy, 1);
    ev(vf, 'pointermove', cx - 200, cy + 100, 0);
    ev(vf, 'pointerup', cx + 3, cy, 0);
    const focused = cam.focusPoint[0] !== 9, turned = String(cam.target) !== target;

    page.studio.anim = { duration: 6, ease: 'suave', keys: [] };
    for (const t of [0, 1, 2]) {
      page.outputs.playhead = t;
      w.document.getElementById('tl-add').click();
    }
    const track = w.document.getElementById('tl-track').getBoundingClientRect();
    const key = Array.from(w.document.querySelectorAll('.tl-key')).find((b) => b.title === '1,0 s');
    const kr = key.getBoundingClientRect();
    ev(key, 'pointerdown', kr.left + kr.width / 2, kr.top, 1);
    ev(w, 'pointermove', track.right - 1, kr.top, 0);
    const hovered = page.studio.anim.keys.map((k) => k.t);
    ev(w, 'pointermove', track.left + track.width * 0.25, kr.top, 1);
    ev(w, 'pointerup', track.left + track.width * 0.25, kr.top, 0);
    return { focused, turned, hovered, dragged: page.studio.anim.keys.map((k) => k.t) };
  });
  assert.deepEqual(seen, { focused: true, turned: false, hovered: [0, 1, 2], dragged: [0, 1.5, 2] });
});

test('a scheme\'s lamp moved by the gizmo keeps its aim', async () => {
  const moved = await inFrame(app, (w) => {
    const page = w.__orlumen.studio, st = page.studio;
    w.document.querySelector('[data-scheme="rembrandt"]').click();
    const f = st.fixtures.find((x) => x.state.id === 'principal');
    const target = [...f.state.target];
    page.setMode('translate');
    page.select(f);
    page.anchor.position.x += 1;
    page.onGizmo();
    const face = st.aimPoint('face');
    const head = f.head.getWorldDirection(new f.head.position.constructor());
    const to = [target[0] - f.state.pos[0], target[1] - f.state.pos[1], target[2] - f.state.pos[2]];
    const n = Math.hypot(...to);
    return { target, now: f.state.target, face, pos: f.state.pos, aim: head.toArray().map((v, i) => Math.abs(v - to[i] / n) < 1e-6) };
  });
  assert.deepEqual(moved.target, moved.face);
  assert.deepEqual(moved.now, moved.target);
  assert.deepEqual(moved.pos, [-0.25, 2.25, 1.2]);
  assert.deepEqual(moved.aim, [true, true, true]);
});

test('a set whose model cannot be shown says so', async () => {
  const open = (set, name) => inFrameAsync(app, async (w, s, n) => {
    await w.__orlumen.studio.openSceneFile(new w.File([JSON.stringify(s)], n));
  }, set, name);
  const set = (character) => ({ format: 'orlumen-set', version: 1, fixtures: [], character });
  await open(set('custom:Nao Existe'), 'importado.orlumen');
  await frameToast(app, 'modelo importado não está neste computador');
  assert.equal(await inFrame(app, (w) => w.__orlumen.studio.studio.character), 'bust');
  scenario('characters missing\n');
  try {
    await open(set('doctor'), 'medico.orlumen');
    await frameToast(app, 'Não consegui carregar o modelo (sem internet?).');
    assert.equal(await inFrame(app, (w) => w.__orlumen.studio.studio.character), 'bust');
  } finally {
    scenario('');
  }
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
  app = await startApp({ root, keepRoot: true, env: { VRN_TEST_ORLUMEN_SITE: site.url, VRN_TEST_ORLUMEN_FAST: '1' } });
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
  await openStudio(app);
  const models = await waitInFrame(app, (w) => {
    const opts = Array.from(w.document.querySelectorAll('#st-model option')).map((o) => o.value);
    return opts.includes('custom:Caixa Verde') && opts;
  });
  assert.ok(models.includes('custom:Caixa Verde'));
});
