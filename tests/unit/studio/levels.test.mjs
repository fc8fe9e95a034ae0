// Levels, unlocks, the missions' set analysis, stars and XP.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { levelOf, xpFor, DIFFICULTIES, MISSIONS, MISSION, analyseSet, evaluate, Progress, itemName, mergeUnlocks, UNLOCKS, resultLine, missingText,
  levelTip, trailOffset, currentMission, missionSet, cardNote } from '../../../orlumen/src/levels.js';
import { newLightState } from '../../../orlumen/src/exposure.js';

test('levels from XP, negative XP counting as none', () => {
  const cases = [[-50, 1, 'Estagiário de luz', 0, 150], [0, 1, 'Estagiário de luz', 0, 150], [149, 1, 'Estagiário de luz', 149, 150],
    [150, 2, 'Assistente', 0, 300], [6749, 9, 'Mestre da luz', 1349, 1350], [6750, 10, 'Lenda do set', 0, 0], [99999, 10, 'Lenda do set', 93249, 0]];
  for (const [xp, level, title, into, need] of cases) {
    const l = levelOf(xp);
    assert.deepEqual([l.level, l.title, l.into, l.need], [level, title, into, need], String(xp));
  }
  assert.equal(levelOf(6750).share, 1);
  const table = Object.keys(DIFFICULTIES).map((d) => [1, 2, 3].map((s) => xpFor(d, s)));
  assert.deepEqual(table, [[17, 33, 50], [33, 67, 100], [50, 100, 150], [83, 167, 250]]);
});

test('recording: the best stars only, XP by difference, null exposure kept null', async () => {
  const p = new Progress();
  const stored = [];
  p.set({ store: (...a) => stored.push(a) });
  const r = MISSION.rembrandt;
  const runs = [[2, 0.123, { gained: 67, before: 1, after: 1, best: 2 }, '+67 XP Para 3 estrelas: Ângulo entre 38° e 52° e ±0,15 EV.'],
    [2, 0, { gained: 0, before: 1, after: 1, best: 2 }, 'Seu recorde nesta missão é 2★. Para 3 estrelas: Ângulo entre 38° e 52° e ±0,15 EV.'],
    [3, 0.05, { gained: 33, before: 1, after: 1, best: 3 }, '+33 XP'],
    [1, 0.05, { gained: 0, before: 1, after: 1, best: 3 }, 'Seu recorde nesta missão é 3★. Para 3 estrelas: Ângulo entre 38° e 52° e ±0,15 EV.']];
  for (const [stars, ev, want, line] of runs) {
    const got = p.record(r, stars, ev);
    assert.deepEqual(got, want, `${stars}★`);
    assert.equal(resultLine(r, stars, got), line);
  }
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(stored, [['rembrandt', 2, 67, 0.12], ['rembrandt', 3, 100, 0.05]]);
  assert.equal(p.missions.rembrandt.ev, 0.05);
  p.record(MISSION.split, 1, null);
  assert.equal(p.missions.split.ev, null);
  assert.equal(p.xp, 100 + 33);
  // A level-up on the way: 150 XP passes the first threshold.
  const q = new Progress();
  q.set({ points: 140 });
  assert.deepEqual(q.record(MISSION['primeira-luz'], 1, 0.5), { gained: 17, before: 1, after: 2, best: 1 });
  // A store that fails keeps the stars in the running state.
  q.set({ store: () => Promise.reject(new Error('fora do ar')) });
  q.record(MISSION.abertura, 3, 0);
  assert.equal(q.missions.abertura.stars, 3);
});

test('texts of the chip, the trail and the mission dialogs', () => {
  assert.deepEqual([149, 150, 6750].map((xp) => levelTip(levelOf(xp))),
    ['Estagiário de luz · faltam 1 XP para o nível 2', 'Assistente · faltam 300 XP para o nível 3', 'Lenda do set · nível máximo']);
  assert.deepEqual(Array.from({ length: 10 }, (_, i) => trailOffset(i)), [0, 64, 96, 64, 0, -64, -96, -64, 0, 64]);
  assert.equal(missingText([{ text: '1 luz ligada', ok: false }, { text: 'Exposição certa (±0,7 EV)', ok: false }, { text: 'Fundo preto', ok: true }]),
    'Ainda falta: 1 luz ligada; exposição certa (±0,7 ev).');
  assert.equal(cardNote(MISSION.rembrandt), '★ passar · ★★ capricho · ★★★ Ângulo entre 38° e 52° e ±0,15 EV · até 100 XP');
  assert.equal(resultLine({ ...MISSION.rembrandt, threeText: '' }, 1, { gained: 33, best: 1 }), '+33 XP Para 3 estrelas: capriche mais.');
  const p = new Progress();
  assert.equal(currentMission(p).id, 'primeira-luz');
  p.set({ missions: { 'primeira-luz': { stars: 1, xp: 17 } } });
  assert.equal(currentMission(p).id, 'abertura');
  // A mission starts from the set without lamps and props, the camera reset.
  const set = { format: 'orlumen-set', backdrop: 'white', fixtures: [{ id: 'a' }], props: [{ id: 'b' }], env: 'hotel_room', envRot: 40, envTilt: 5,
    envEv: 1, subjectPos: [1, 0, 2], subjectRot: 30, camera: { lens: '85', sensor: 'aps', fNumber: 2, iso: 1600, focal: 50, pos: [9, 9, 9] } };
  const cafe = missionSet(set, MISSION['cafe-flash']);
  assert.deepEqual([cafe.fixtures, cafe.props, cafe.backdrop, cafe.env, cafe.envRot, cafe.envTilt, cafe.envEv, cafe.subjectPos, cafe.subjectRot],
    [[], [], 'none', 'comfy_cafe', 0, 0, 0, [0, 0, 0], 0]);
  assert.deepEqual(cafe.camera, { lens: '85', sensor: 'aps', fNumber: 4, iso: 400, shutter: 1 / 60, wb: 5500, tint: 0, focal: 85,
    pos: [0, 1.62, 3.2], target: [0, 1.6, 0] });
  assert.deepEqual([missionSet(set, MISSION.split).backdrop, missionSet(set, MISSION.split).env, missionSet(set, MISSION.split).camera.fNumber],
    ['black', 'studio', 8]);
  assert.equal(set.fixtures.length, 1);
});

test('unlocks, schemes and what is open', () => {
  const p = new Progress();
  assert.equal(p.lockText('modifier', 'softbox6090'), null);
  assert.equal(p.lockText('modifier', 'snoot'), 'Bloqueado: libera no nível 3. Ganhe XP na Trilha e nos desafios.');
  assert.equal(p.lockText('scheme', 'rembrandt'), 'Esquema bloqueado: complete a missão "Rembrandt" na Trilha.');
  assert.equal(p.lockText('scheme', 'noir'), null);
  assert.equal(p.unlocked('character', 'custom:Meu'), true);
  // Every mission up to clamshell done: travelling still needs level 6.
  const done = {};
  for (const m of MISSIONS.slice(0, 21)) done[m.id] = { stars: 1, xp: 0 };
  p.set({ missions: done });
  assert.equal(p.isOpen(MISSION.clamshell), true);
  assert.equal(p.isOpen(MISSION.travelling), false);
  p.set({ points: 2250 });
  assert.equal(p.isOpen(MISSION.travelling), true);
  const fresh = new Progress();
  assert.equal(fresh.isOpen(MISSION['primeira-luz']), true);
  assert.equal(fresh.isOpen(MISSION.abertura), false);
  fresh.set({ admin: true });
  assert.ok(MISSIONS.every((m) => fresh.isOpen(m)));
  assert.equal(fresh.lockText('modifier', 'para180'), null);
  assert.deepEqual(new Progress().unlocksAt(7), [['feature', 'video']]);
  assert.equal(itemName('gel', 'cto'), 'Gelatina CTO (laranja, esquenta)');
  assert.equal(itemName('env', 'fireplace'), 'Ambiente Sala com lareira (noite)');
  const u = mergeUnlocks(UNLOCKS(), { character: { athlete: 2, bad: 99 }, weird: { x: 1 } });
  assert.equal(u.character.athlete, 2);
  assert.equal(u.character.bad, undefined);
  assert.equal(MISSIONS.length, 22);
});

// A set around the model at the origin, eyes at 1.62 m; H given per lamp.
function analysis(lamps, extra = {}) {
  const states = lamps.map(([id, modifier, pos, target, more]) => newLightState({ id, modifier, pos, target: target || [0, 1.62, 0], ...more }));
  const H = Object.fromEntries(lamps.map(([id, , , , more]) => [id, more?.H ?? 0]));
  const total = extra.total ?? Object.values(H).reduce((a, b) => a + b, 0);
  return analyseSet({ lamps: states, H, subject: { pos: [0, 0, 0], rot: 0, eye: [0, 1.62, 0] }, backdrop: extra.backdrop || 'gray',
    env: extra.env || 'studio', cam: { iso: 100, fNumber: 8, ...(extra.cam || {}) }, anim: extra.anim || { duration: 6, ease: 'suave', keys: [] },
    total, ambient: extra.ambient || 0 });
}
const exact = 256 * 64 / 100; // H that reads exactly f/8 at ISO 100

test('set analysis: the key, the fill, lamps behind, ratios and the ambient', () => {
  const a = analysis([
    ['atras', 'reflector', [0, 1.7, -2], undefined, { H: 500 }],
    ['fundo', 'reflector', [1, 1.7, 1], [0, 1.45, -2.5], { H: 400 }],
    ['principal', 'softbox6090', [-1, 2, 1], undefined, { H: 4 }],
    ['preench', 'umbrellaWhite', [1.5, 1.6, 1], undefined, { H: 1 }],
  ]);
  assert.equal(Math.round(a.lights.find((l) => l.id === 'atras').az), 180);
  assert.equal(a.lights.find((l) => l.id === 'fundo').atBack, true);
  assert.equal(a.key.id, 'principal');
  assert.equal(a.fill.id, 'preench');
  assert.equal(a.ratio, 2);
  const set4 = analysis([['k', 'softbox6090', [-1, 2, 1], undefined, { H: 4 * exact / 5 }], ['f', 'softbox6090', [1, 1.8, 1], undefined, { H: exact / 5 }]]);
  assert.equal(evaluate(MISSION['razao-4'], set4).pass, true);
  assert.equal(evaluate(MISSION['razao-2'], set4).pass, false);
  // Split: no exposure goal, so any power passes once the angle is right.
  for (const H of [0.001, 5, 50000]) {
    const s = analysis([['k', 'softbox6090', [-1.6, 1.65, 0], undefined, { H }]], { backdrop: 'black' });
    assert.ok(evaluate(MISSION.split, s).stars >= 1, String(H));
  }
  // A key with no light makes the ambient's stops infinite: the goal fails, "—".
  const dark = analysis([['k', 'reflector', [-1, 2, 1], undefined, { H: 0 }]], { env: 'comfy_cafe', ambient: 3, total: 3 });
  const cafe = evaluate(MISSION['cafe-flash'], dark);
  const g = cafe.goals[2];
  assert.deepEqual([g.ok, g.now], [false, '—']);
  // Goal texts with decimal commas; exposure "now".
  const one = analysis([['k', 'softbox6090', [-1, 2, 1], undefined, { H: exact * 2 }]]);
  const first = evaluate(MISSION['primeira-luz'], one);
  assert.deepEqual(first.goals.map((x) => [x.text, x.ok, x.now]), [['1 luz ligada', true, '1'], ['Exposição certa (±0,7 EV)', false, '+1,0 EV']]);
  assert.equal(evaluate(MISSION['primeira-luz'], analysis([])).goals[1].now, 'sem luz');
});
