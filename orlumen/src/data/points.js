// Challenge points and the leaderboard computed from entries (local mode; the
// backend's ol_leaderboard does the same arithmetic).
import { isOpen } from './weekly.js';

export const POINTS = { participate: 20, exact: 15, vote: 10, podium: [150, 90, 50] };

export const onTheMark = (ev) => ev !== null && ev !== undefined && Number.isFinite(ev) && Math.abs(ev) <= 0.3;

// entries: newest first, each {id, challenge, player, ev, votes}; challenges:
// [{id, kind, bonus, starts, ends}]; profiles: {id: {name, roles, avatar}};
// awards: [{user, points}]. Answers the rows unsorted.
export function localLeaderboard(entries, challenges, profiles, awards, now = Date.now()) {
  const byId = new Map(challenges.map((c) => [c.id, c]));
  const rows = new Map();
  const row = (id) => {
    let r = rows.get(id);
    if (!r) {
      const p = profiles[id] || {};
      r = { id, name: p.name || 'jogador', roles: p.roles || [], points: 0, week: 0, entries: 0, votes: 0,
        podiums: 0, extras: 0, avatar: p.avatar || null };
      rows.set(id, r);
    }
    return r;
  };
  const closed = new Map();
  for (const e of entries) {
    const c = byId.get(e.challenge) || { id: e.challenge, kind: 'semanal', bonus: 0, starts: null, ends: null };
    const votes = e.votes || 0;
    const pts = POINTS.participate + (c.bonus || 0) + (onTheMark(e.ev) ? POINTS.exact : 0) + POINTS.vote * votes;
    const r = row(e.player);
    r.entries += 1;
    r.votes += votes;
    r.points += pts;
    if (c.kind !== 'semanal') r.extras += 1;
    if (isOpen(c, now)) r.week += pts;
    else {
      if (!closed.has(c.id)) closed.set(c.id, []);
      closed.get(c.id).push(e);
    }
  }
  for (const list of closed.values()) {
    const ranked = list.map((e, i) => [e, i]).filter(([e]) => (e.votes || 0) > 0)
      .sort((a, b) => (b[0].votes - a[0].votes) || (a[1] - b[1]));
    ranked.slice(0, 3).forEach(([e], i) => {
      const r = row(e.player);
      r.points += POINTS.podium[i];
      r.podiums += 1;
    });
  }
  for (const a of awards) row(a.user).points += a.points || 0;
  return [...rows.values()];
}
