// The weekly challenge generator and the local leaderboard's arithmetic.
// Runs with TZ=America/Sao_Paulo (ctest sets it), the backend's week.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { weekChallenges, isoWeek, isOpen } from '../../../orlumen/src/data/weekly.js';
import { localLeaderboard } from '../../../orlumen/src/data/points.js';

test('weeks turn on Monday at midnight and belong to the year of their Thursday', () => {
  const cases = [
    [new Date(2025, 1, 16, 23, 59, 59), '2025-S07'],
    [new Date(2025, 1, 17, 0, 0, 0), '2025-S08'],
    [new Date(2021, 0, 1, 12), '2020-S53'],
    [new Date(2027, 0, 1, 12), '2026-S53'],
    [new Date(2024, 11, 30, 12), '2025-S01'],
    [new Date(2026, 0, 4, 23, 0), '2026-S01'],
  ];
  for (const [date, key] of cases) {
    const [weekly, extra] = weekChallenges(date);
    assert.ok(weekly.id.startsWith(key + '-'), `${date} -> ${weekly.id}`);
    assert.ok(extra.id.startsWith(key + '-extra-'), extra.id);
  }
  const { year, week } = isoWeek(new Date(2025, 1, 12));
  assert.deepEqual([year, week], [2025, 7]);
  // k = 2025 * 53 + 7 = 107332: template 4, extra template 7, rule 4.
  const [w, x] = weekChallenges(new Date(2025, 1, 12));
  assert.equal(w.id, '2025-S07-rim');
  assert.equal(w.title, 'Contraluz de contorno');
  assert.equal(w.bonus, 0);
  assert.deepEqual(w.rules, {});
  assert.equal(x.id, '2025-S07-extra-colorgel');
  assert.equal(x.title, 'Fundo colorido · Só luz contínua (LED)');
  assert.equal(x.brief, 'Rosto com luz neutra e o fundo com uma cor marcante só com a luz e o papel. Regra do extra: só luz contínua (led).');
  assert.deepEqual(x.tags, ['criativo', '2 luzes', 'extra']);
  assert.deepEqual(x.rules, { label: 'Só luz contínua (LED)', only_modifier: 'led' });
  assert.equal(x.bonus, 30);
  assert.deepEqual([w.starts, w.ends], [new Date(2025, 1, 10, 0, 0, 0), new Date(2025, 1, 16, 23, 59, 59)]);
  assert.equal(isOpen(w, new Date(2025, 1, 16, 23, 59, 59)), true);
  assert.equal(isOpen(w, new Date(2025, 1, 17)), false);
});

test('the local leaderboard: points, the week, extras, podiums and awards', () => {
  const now = Date.UTC(2025, 1, 12, 15);
  const open = { id: 'open', kind: 'extra', bonus: 30, starts: new Date(now - 86400000), ends: new Date(now + 86400000) };
  const closed = { id: 'closed', kind: 'semanal', bonus: 0, starts: new Date(now - 9 * 86400000), ends: new Date(now - 2 * 86400000) };
  const e = (id, player, challenge, votes, ev, created) => ({ id, player, challenge, votes, ev, created });
  // Newest first, as the data layer lists them.
  const entries = [
    e(1, 'a', 'open', 2, 0.3, 9),
    e(2, 'b', 'closed', 3, 0.31, 8),
    e(3, 'a', 'closed', 3, null, 7),
    e(4, 'c', 'closed', 1, -0.2, 6),
    e(5, 'd', 'closed', 0, 0, 5),
    e(6, 'd', 'desconhecido', 4, null, 4),
  ];
  const rows = localLeaderboard(entries, [open, closed], { a: { name: 'Ana', roles: ['Gaffer'] } },
    [{ user: 'c', points: -40 }, { user: 'z', points: 100 }], now);
  const by = Object.fromEntries(rows.map((r) => [r.id, r]));
  // a: open 20+30+15+20 = 85 (week), closed 20+30 = 50, podium 2nd (equal votes, older) 90.
  assert.deepEqual([by.a.points, by.a.week, by.a.entries, by.a.votes, by.a.extras, by.a.podiums], [225, 85, 2, 5, 1, 1]);
  assert.equal(by.a.name, 'Ana');
  // b: 20+30 = 50, podium 1st (newest of the two with 3 votes) 150.
  assert.deepEqual([by.b.points, by.b.week, by.b.podiums], [200, 0, 1]);
  assert.equal(by.b.name, 'jogador');
  // c: 20+15+10 = 45, 3rd 50, award -40.
  assert.deepEqual([by.c.points, by.c.podiums], [55, 1]);
  // d: no votes in "closed": no podium; the unknown challenge is its own closed weekly one (1st).
  assert.deepEqual([by.d.points, by.d.podiums, by.d.extras], [35 + 60 + 150, 1, 0]);
  assert.deepEqual([by.z.points, by.z.entries], [100, 0]);
});
