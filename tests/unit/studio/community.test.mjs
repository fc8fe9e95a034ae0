// The community's rules: what a challenge's rules refuse, the texts of a
// submission, the current challenge, new challenge ids, roles, rankings and
// achievements, and which images from others may be shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as C from '../../../orlumen/src/community.js';
import { EXTRA_RULES } from '../../../orlumen/src/data/weekly.js';

const lamp = (modifier, on = true) => ({ id: modifier, modifier, on });
const rule = (label) => EXTRA_RULES.find((r) => r.label === label);

test('the rules of a challenge against the set', () => {
  const cases = [
    // [rules, lamps, backdrop, failures]
    [rule('Só 1 luz'), [lamp('softbox6090'), lamp('reflector')], 'gray', ['no máximo 1 luz ligada']],
    [rule('Só 1 luz'), [lamp('softbox6090'), lamp('flag'), lamp('bounceWhite'), lamp('reflector', false)], 'gray', []],
    [{ max_lights: 2 }, [lamp('led'), lamp('led'), lamp('led')], 'gray', ['no máximo 2 luzes ligadas']],
    [rule('Três luzes ou mais'), [lamp('led'), lamp('led'), lamp('vflatWhite')], 'gray', ['pelo menos 3 luzes ligadas']],
    [rule('Fundo preto'), [lamp('led')], 'gray', ['fundo preto']],
    [rule('Fundo branco'), [lamp('led')], 'white', []],
    [{ backdrop: 'blue' }, [lamp('led')], 'gray', ['fundo blue']],
    [rule('Com snoot'), [lamp('reflector'), lamp('snoot', false)], 'gray', ['usar Snoot']],
    [rule('Só luz contínua (LED)'), [lamp('led'), lamp('softbox6090'), lamp('bounceGold')], 'gray', ['só Painel LED 30×30']],
    [{ max_lights: 1, backdrop: 'black', modifier: 'snoot' }, [lamp('led'), lamp('led')], 'white',
      ['no máximo 1 luz ligada', 'fundo preto', 'usar Snoot']],
    [{}, [], 'gray', []],
    [null, [lamp('led')], 'gray', []],
  ];
  for (const [rules, fixtures, backdrop, want] of cases) {
    assert.deepEqual(C.ruleFailures(rules, { fixtures, backdrop }), want, JSON.stringify(rules));
  }
  assert.equal(C.rulesMessage(['no máximo 1 luz ligada', 'fundo preto']), 'Este desafio pede: no máximo 1 luz ligada, fundo preto.');
});

test('what a sent photo says, by its exposure rounded as it is stored', () => {
  const cases = [[0.3, 'Enviada! Exposição na mosca: +15.'], [-0.3, 'Enviada! Exposição na mosca: +15.'], [0.304, 'Enviada! Exposição na mosca: +15.'],
    [0.31, 'Enviada! Agora é com a votação.'], [-0.306, 'Enviada! Agora é com a votação.'], [null, 'Enviada! Agora é com a votação.'],
    [-Infinity, 'Enviada! Agora é com a votação.']];
  for (const [ev, text] of cases) assert.equal(C.sentText(ev), text, String(ev));
  assert.deepEqual([0.123, -0.126, null, NaN].map(C.roundEv), [0.12, -0.13, null, null]);
  const c = { title: 'Rembrandt · Só 1 luz' };
  assert.equal(C.entryTitle('  ', c), 'Rembrandt · Só 1 luz');
  assert.equal(C.entryTitle(' Minha luz ', c), 'Minha luz');
  assert.equal(Array.from(C.entryTitle('ã'.repeat(80), c)).length, 60);
});

test('the current challenge, the shoot bar and the lists', () => {
  const open = [{ id: 'x', kind: 'extra', title: 'Extra A', bonus: 30, brief: 'b', rules: {} },
    { id: 'w', kind: 'semanal', title: 'Semana', bonus: 0, brief: 'breve', rules: {} },
    { id: 'v', kind: 'relampago', title: 'Vídeo', bonus: 10, rules: { video: true } }];
  assert.equal(C.pickCurrent(open, 'x').id, 'x');
  assert.equal(C.pickCurrent(open, 'gone').id, 'w');
  assert.equal(C.pickCurrent(open.filter((c) => c.kind !== 'semanal'), null).id, 'x');
  assert.equal(C.pickCurrent([], 'x'), null);
  assert.deepEqual(C.challengeLine(open[0]), { text: 'Extra Extra A +30', tip: 'b' });
  assert.deepEqual(C.challengeLine(open[1]), { text: 'Desafio da semana Semana', tip: 'breve' });
  assert.deepEqual(C.challengeLine(null), { text: 'Sem desafio aberto', tip: '' });
  assert.deepEqual(open.map(C.optionLabel), ['Extra: Extra A (+30)', 'Desafio da semana: Semana', 'Relâmpago: Vídeo (+10)']);
  assert.deepEqual(open.map(C.isVideoChallenge), [false, false, true]);
  assert.equal(C.kindLabel('especial'), 'especial');
  assert.equal(C.quoteless('O "melhor" set'), 'O melhor set');
});

test('new challenges: slug and id', () => {
  const cases = [['Ação', 'ac-a-o'], ['  Luz de Janela!  ', 'luz-de-janela'], ['---', ''], ['Ü', 'u'],
    ['Um título muito comprido que passa de trinta letras', 'um-ti-tulo-muito-comprido-que-'], ['Fim  ', 'fim'], ['<b>x</b>', 'b-x-b']];
  for (const [title, want] of cases) assert.equal(C.slug(title), want, title);
  assert.equal(C.challengeId('extra', 'Ação', 1700000000000), `extra-${(1700000000000).toString(36)}-ac-a-o`);
});

test('roles, rankings and achievements', () => {
  assert.deepEqual(C.rolesFrom(['Gaffer', 'Estudante'], ' Colorista, , Gaffer,Drone ,a,b,c'), ['Gaffer', 'Estudante', 'Colorista', 'Drone', 'a', 'b']);
  const rows = [{ id: 'a', points: 10, week: 0 }, { id: 'b', points: 40, week: 20 }, { id: 'c', points: 0, week: 5 }];
  assert.deepEqual(C.boardRows(rows, 'week').map((r) => r.id), ['b', 'c']);
  assert.deepEqual(C.boardRows(rows, 'points').map((r) => r.id), ['b', 'a']);
  assert.deepEqual(C.rankOf(rows, 'a'), { row: rows[0], rank: 2 });
  assert.deepEqual(C.rankOf(rows, 'z'), { row: null, rank: null });
  assert.deepEqual([100, -50, 0].map(C.signedPoints), ['+100', '-50', '+0']);
  const on = (entries, row) => C.achievements(entries, row).filter((a) => a.on).map((a) => a.id);
  assert.deepEqual(on([], null), []);
  assert.deepEqual(on([{ lights: 3, ev: 0.31 }], { votes: 1, extras: 0, podiums: 0 }), ['first', 'three', 'voted']);
  assert.deepEqual(on(Array.from({ length: 5 }, () => ({ lights: 1, ev: -0.3 })), { votes: 10, extras: 2, podiums: 1 }),
    ['first', 'exact', 'voted', 'extra', 'five', 'crowd', 'podium']);
  assert.equal(C.achievements([], null).length, 8);
});

test('images from others: image data URLs only', () => {
  const ok = 'data:image/jpeg;base64,/9j/4AAQ+/=';
  const cases = [[ok, ok], ['data:image/png;base64,iVBO', 'data:image/png;base64,iVBO'], ['https://elsewhere.example/x.jpg', null],
    ['javascript:alert(1)', null], ['data:image/svg+xml;base64,PHN2Zz4=', null], ['data:image/jpeg;base64,AA" onerror="x', null],
    [null, null], [42, null], ['data:text/html;base64,PGI+', null]];
  for (const [v, want] of cases) assert.equal(C.safeImage(v), want, String(v));
});
