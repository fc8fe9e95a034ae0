// ctest-fixtures: backend
// The studio's schema on the local backend with players and an administrator:
// who may change what, the voting and sending rules, the hidden list, files
// removed with their rows, the week's challenges and the ranking's arithmetic
// against the page's own.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { newUser, staff, makeAdmin, sqlAsStaff, request, env } from './backend.mjs';
import { weekChallenges } from '../../../orlumen/src/data/weekly.js';
import { localLeaderboard } from '../../../orlumen/src/data/points.js';
import { mapChallenge, mapEntry } from '../../../orlumen/src/data/api.js';

const IMG = 'data:image/jpeg;base64,/9j/AA==';
const lamp = (modifier, on = true) => ({ id: 'l' + Math.random(), modifier, on });
const set = (fixtures, backdrop = 'gray') => ({ format: 'orlumen-set', version: 1, backdrop, fixtures });

let ana, bia, caio, chefe, weekly;
const uniq = () => Date.now().toString(36) + Math.random().toString(36).slice(2, 6);

before(async () => {
  [ana, bia, caio, chefe] = await Promise.all(['ana', 'bia', 'caio', 'chefe'].map(newUser));
  makeAdmin(chefe.email);
  const open = await ana.rest('POST', 'rpc/ol_ensure_week', {});
  assert.equal(open.status, 200, JSON.stringify(open.json));
  weekly = open.json.find((c) => c.kind === 'semanal');
  for (const u of [ana, bia, caio]) {
    const r = await u.rest('POST', 'ol_profiles', { display_name: u.email.split('-')[0] }, 'return=minimal');
    assert.equal(r.status, 201, JSON.stringify(r.json));
  }
});

async function send(user, challenge, fixtures, extra = {}) {
  return user.rest('POST', 'ol_entries?on_conflict=challenge_id,user_id',
    { challenge_id: challenge, title: 'foto', image: IMG, set_json: set(fixtures, extra.backdrop), lights: 9, ev: 0.1, ...extra.row },
    'return=representation,resolution=merge-duplicates');
}

test('the week is made once however many ask at once, as the page makes it', async () => {
  const answers = await Promise.all(Array.from({ length: 8 }, () => bia.rest('POST', 'rpc/ol_ensure_week', {})));
  for (const a of answers) assert.equal(a.status, 200);
  const ids = weekChallenges(new Date()).map((c) => c.id);
  const rows = await staff.rest('GET', `ol_challenges?select=id&id=in.(${ids.join(',')})`);
  assert.equal(rows.json.length, 2);
  // Fixed moments, compared field by field with the page's generator.
  for (const at of ['2025-02-16T23:59:59-03:00', '2025-02-17T00:00:00-03:00', '2027-01-01T12:00:00-03:00',
    '2021-01-01T00:30:00-03:00', '2025-12-29T10:00:00-03:00']) {
    const server = sqlAsStaff(`SELECT row_to_json(w) FROM orlumen_private.week_challenges('${at}') w`)
      .trim().split('\n').map((l) => mapChallenge(JSON.parse(l)));
    const page = weekChallenges(new Date(at));
    assert.deepEqual(server, page, at);
  }
});

test('nobody changes another player\'s rows; administrators only what they may', async () => {
  const hers = await bia.rest('PATCH', `ol_profiles?user_id=eq.${ana.id}`, { display_name: 'Invasora' }, 'return=representation');
  assert.deepEqual(hers.json, []);
  const forged = await bia.rest('POST', 'ol_profiles', { user_id: ana.id, display_name: 'Forjada' }, 'return=minimal');
  assert.ok(forged.status >= 400, 'no user_id column for users');
  await ana.rest('PATCH', `ol_profiles?user_id=eq.${ana.id}`, { avatar: IMG }, 'return=minimal');
  const byAdmin = await chefe.rest('PATCH', `ol_profiles?user_id=eq.${ana.id}`, { display_name: 'Outro' }, 'return=minimal');
  assert.equal(byAdmin.status, 403);
  const cleared = await chefe.rest('PATCH', `ol_profiles?user_id=eq.${ana.id}`, { avatar: null }, 'return=minimal');
  assert.equal(cleared.status, 204);
  const now = await staff.rest('GET', `ol_profiles?select=display_name,avatar&user_id=eq.${ana.id}`);
  assert.deepEqual(now.json, [{ display_name: 'ana', avatar: null }]);
  const bad = await ana.rest('PATCH', `ol_profiles?user_id=eq.${ana.id}`, { avatar: 'data:image/png;base64,AA==' }, 'return=minimal');
  assert.equal(bad.status, 400);

  const sent = await send(ana, weekly.id, [lamp('softbox6090')]);
  assert.equal(sent.status, 201, JSON.stringify(sent.json));
  const id = sent.json[0].id;
  assert.equal((await bia.rest('PATCH', `ol_entries?id=eq.${id}`, { title: 'minha' }, 'return=representation')).json.length, 0);
  assert.equal((await bia.rest('DELETE', `ol_entries?id=eq.${id}`, undefined, 'return=representation')).json.length, 0);
  assert.equal((await chefe.rest('PATCH', `ol_entries?id=eq.${id}`, { image: IMG + 'A' }, 'return=minimal')).status, 403);
  assert.equal((await chefe.rest('PATCH', `ol_entries?id=eq.${id}`, { title: 'Editado' }, 'return=minimal')).status, 204);
  const row = await staff.rest('GET', `ol_entries?select=title,user_id&id=eq.${id}`);
  assert.deepEqual(row.json, [{ title: 'Editado', user_id: ana.id }]);
  // Non-administrators cannot make challenges, awards or hide anybody.
  assert.equal((await bia.rest('POST', 'ol_awards', { user_id: bia.id, points: 500, reason: 'eu mesma' }, 'return=minimal')).status, 403);
  assert.equal((await bia.rest('POST', 'rpc/ol_am_admin', {})).json, false);
  assert.equal((await chefe.rest('POST', 'rpc/ol_am_admin', {})).json, true);
});

test('votes: the rules, one\'s own only, and a repeated vote changes nothing', async () => {
  const voters = await Promise.all(['v1', 'v2', 'v3', 'v4'].map(newUser));
  const ids = [];
  for (const v of voters) {
    const r = await send(v, weekly.id, [lamp('reflector')]);
    assert.equal(r.status, 201, JSON.stringify(r.json));
    ids.push(r.json[0].id);
  }
  const caioOwn = (await send(caio, weekly.id, [lamp('reflector')])).json[0].id;
  const vote = (u, id) => u.rest('POST', 'ol_votes', { entry_id: id }, 'return=minimal');
  assert.match((await vote(caio, caioOwn)).json.message, /não dá para votar na própria foto/);
  assert.match((await vote(caio, 999999999)).json.message, /envio não encontrado/);
  assert.equal((await vote(caio, ids[0])).status, 201);
  assert.equal((await vote(caio, ids[0])).status, 201);
  await Promise.all([vote(caio, ids[1]), vote(caio, ids[2])]);
  assert.match((await vote(caio, ids[3])).json.message, /você já usou os 3 votos deste desafio/);
  const mine = await caio.rest('GET', 'ol_votes?select=entry_id');
  assert.deepEqual(mine.json.map((v) => v.entry_id).sort(), ids.slice(0, 3).sort());
  assert.deepEqual((await voters[0].rest('GET', 'ol_votes?select=entry_id,user_id')).json, []);
  const counted = await bia.rest('GET', `ol_entries_public?select=id,votes,author&id=eq.${ids[0]}`);
  assert.deepEqual(counted.json, [{ id: ids[0], votes: 1, author: 'jogador' }]);
  assert.equal((await caio.rest('DELETE', `ol_votes?entry_id=eq.${ids[0]}`)).status, 204);
  assert.equal((await vote(caio, ids[3])).status, 201);

  // A closed challenge takes neither photos nor votes.
  const past = 'fechado-' + uniq();
  const made = await chefe.rest('POST', 'ol_challenges', { id: past, kind: 'extra', title: 'Passado',
    starts_at: '2020-01-01T00:00:00Z', ends_at: '2020-01-08T00:00:00Z' }, 'return=minimal');
  assert.equal(made.status, 201, JSON.stringify(made.json));
  assert.match((await send(bia, past, [lamp('reflector')])).json.message, /desafio fechado/);
  const old = await staff.rest('POST', 'ol_entries', { challenge_id: past, user_id: ana.id, title: 'antiga', image: IMG,
    set_json: set([]), lights: 0 }, 'return=representation');
  assert.match((await vote(bia, old.json[0].id)).json.message, /votação encerrada/);
});

test('a challenge\'s rules are checked on the set, and the lamps are counted from it', async () => {
  const only1 = 'extra-' + uniq();
  const now = Date.now();
  await chefe.rest('POST', 'ol_challenges', { id: only1, kind: 'extra', title: 'Só uma', rules: { label: 'Só 1 luz', max_lights: 1 },
    starts_at: new Date(now - 3600e3).toISOString(), ends_at: new Date(now + 3600e3).toISOString() }, 'return=minimal');
  const two = await send(bia, only1, [lamp('softbox6090'), lamp('led')]);
  assert.equal(two.status, 400);
  assert.equal(two.json.message, 'Este desafio pede: no máximo 1 luz ligada.');
  const ok = await send(bia, only1, [lamp('softbox6090'), lamp('led', false), lamp('flag'), lamp('bounceWhite')]);
  assert.equal(ok.status, 201, JSON.stringify(ok.json));
  assert.equal(ok.json[0].lights, 1);
  const many = 'extra-' + uniq();
  await chefe.rest('POST', 'ol_challenges', { id: many, kind: 'relampago', title: 'Regras',
    rules: { min_lights: 3, backdrop: 'black', modifier: 'snoot', only_modifier: 'led' },
    starts_at: new Date(now - 3600e3).toISOString(), ends_at: new Date(now + 3600e3).toISOString() }, 'return=minimal');
  const r = await send(bia, many, [lamp('reflector')]);
  assert.equal(r.json.message, 'Este desafio pede: pelo menos 3 luzes ligadas, fundo preto, usar Snoot, só Painel LED 30×30.');
});

test('hidden players: everybody may ask, only administrators see and change', async () => {
  const probe = await bia.rest('GET', 'ol_hidden?select=user_id&limit=1');
  assert.deepEqual([probe.status, probe.json], [200, []]);
  assert.equal((await bia.rest('POST', 'ol_hidden', { user_id: caio.id }, 'return=minimal')).status, 403);
  const hid = await chefe.rest('POST', 'ol_hidden?on_conflict=user_id', { user_id: caio.id, reason: 'teste' },
    'return=minimal,resolution=merge-duplicates');
  assert.equal(hid.status, 201, JSON.stringify(hid.json));
  assert.deepEqual((await chefe.rest('GET', `ol_hidden?select=user_id,reason&user_id=eq.${caio.id}`)).json, [{ user_id: caio.id, reason: 'teste' }]);
  assert.deepEqual((await bia.rest('GET', `ol_hidden?select=user_id&user_id=eq.${caio.id}`)).json, []);
  assert.deepEqual((await bia.rest('GET', `ol_leaderboard?select=user_id&user_id=eq.${caio.id}`)).json, []);
  await chefe.rest('DELETE', `ol_hidden?user_id=eq.${caio.id}`);
  assert.equal((await bia.rest('GET', `ol_leaderboard?select=user_id&user_id=eq.${caio.id}`)).json.length, 1);
});

test('deleting a photo or a model deletes its stored file', async () => {
  const u = await newUser('video');
  const store = (p, bytes) => request('POST', '/storage/v1/object/orlumen/' + p,
    { token: u.token, body: bytes, raw: true, headers: { 'content-type': 'video/mp4', 'x-upsert': 'true' } });
  const video = `${u.id}/videos/${weekly.id}-x.mp4`;
  assert.equal((await store(video, 'VIDEO')).status, 200);
  const sent = await send(u, weekly.id, [lamp('led')], { row: { video } });
  assert.equal(sent.status, 201, JSON.stringify(sent.json));
  const file = path.join(env.VRN_BACKEND_STATE_DIR, 'storage', 'orlumen', video);
  assert.ok(fs.existsSync(file));
  // Somebody else's folder is not a video path of one's own.
  assert.equal((await send(bia, weekly.id, [lamp('led')], { row: { video } })).status, 400);
  assert.equal((await chefe.rest('DELETE', `ol_entries?id=eq.${sent.json[0].id}`)).status, 204);
  const sign = await request('POST', '/storage/v1/object/sign/orlumen/' + video, { token: u.token, body: { expiresIn: 60 } });
  assert.equal(sign.status, 404);
  assert.equal(fs.existsSync(file), false);

  const model = `${u.id}/models/m.glb`;
  assert.equal((await store(model, 'glTF')).status, 200);
  const row = await u.rest('POST', 'ol_models', { name: 'Cabeça', path: model, ext: 'glb', size: 4 }, 'return=representation');
  assert.equal(row.status, 201, JSON.stringify(row.json));
  assert.equal((await bia.rest('DELETE', `ol_models?id=eq.${row.json[0].id}`, undefined, 'return=representation')).json.length, 0);
  assert.equal((await u.rest('DELETE', `ol_models?id=eq.${row.json[0].id}`)).status, 204);
  assert.equal(fs.existsSync(path.join(env.VRN_BACKEND_STATE_DIR, 'storage', 'orlumen', model)), false);
});

test('progress: own rows, stars never drop', async () => {
  const save = (u, stars, xp) => u.rest('POST', 'ol_progress?on_conflict=user_id,mission_id',
    { mission_id: 'rembrandt', stars, xp, best_ev: 0.1 }, 'return=minimal,resolution=merge-duplicates');
  assert.equal((await save(bia, 2, 67)).status, 201);
  assert.equal((await save(bia, 1, 33)).status, 201);
  const rows = await caio.rest('GET', `ol_progress?select=mission_id,stars,xp&user_id=eq.${bia.id}`);
  assert.deepEqual(rows.json, [{ mission_id: 'rembrandt', stars: 2, xp: 67 }]);
  assert.equal((await caio.rest('PATCH', `ol_progress?user_id=eq.${bia.id}`, { stars: 1 }, 'return=representation')).json.length, 0);
});

test('the ranking equals the page\'s local ranking on the same data', async () => {
  const players = await Promise.all(['p1', 'p2', 'p3', 'p4'].map(newUser));
  const voters = await Promise.all(['w1', 'w2', 'w3'].map(newUser));
  const all = [...players, ...voters];
  await players[0].rest('POST', 'ol_profiles', { display_name: 'Primeira', roles: ['Gaffer'] }, 'return=minimal');
  const closed = 'podio-' + uniq();
  await staff.rest('POST', 'ol_challenges', { id: closed, kind: 'semanal', title: 'Pódio', starts_at: '2024-01-01T00:00:00Z',
    ends_at: '2024-01-07T00:00:00Z' }, 'return=minimal');
  const put = async (u, challenge, ev, minutes) => (await staff.rest('POST', 'ol_entries', { challenge_id: challenge,
    user_id: u.id, title: 't', image: IMG, set_json: set([]), lights: 1, ev,
    created_at: new Date(Date.parse('2024-01-03T00:00:00Z') + minutes * 60e3).toISOString() }, 'return=representation')).json[0].id;
  const e1 = await put(players[0], closed, 0.2, 1);
  const e2 = await put(players[1], closed, null, 2);   // newer, same votes: first
  const e3 = await put(players[2], closed, -1, 3);
  await put(players[3], closed, 0, 4);               // no votes: no podium
  for (const [entry, n] of [[e1, 3], [e2, 3], [e3, 1]])
    for (const v of voters.slice(0, n)) await staff.rest('POST', 'ol_votes', { entry_id: entry, user_id: v.id }, 'return=minimal');
  const live = await send(players[0], weekly.id, [lamp('reflector')]);
  assert.equal(live.status, 201);
  await staff.rest('POST', 'ol_votes', { entry_id: live.json[0].id, user_id: voters[0].id }, 'return=minimal');
  await staff.rest('POST', 'ol_awards', { user_id: players[3].id, points: -50, reason: 'multa' }, 'return=minimal');
  await staff.rest('POST', 'ol_awards', { user_id: voters[2].id, points: 120, reason: 'prêmio', challenge_id: closed }, 'return=minimal');
  await staff.rest('POST', 'ol_progress', { user_id: players[2].id, mission_id: 'split', stars: 3, xp: 100 }, 'return=minimal');

  const ids = all.map((u) => u.id).join(',');
  const server = (await bia.rest('GET', `ol_leaderboard?select=*&user_id=in.(${ids})`)).json;
  const entries = (await bia.rest('GET', `ol_entries_public?select=id,challenge_id,user_id,author,title,lights,ev,created_at,votes&order=created_at.desc&user_id=in.(${ids})`)).json.map(mapEntry);
  const challenges = (await bia.rest('GET', 'ol_challenges?select=*&order=ends_at.desc&limit=300')).json.map(mapChallenge);
  const profiles = Object.fromEntries((await bia.rest('GET', `ol_profiles?select=user_id,display_name,roles&user_id=in.(${ids})`)).json
    .map((p) => [p.user_id, { name: p.display_name, roles: p.roles }]));
  const awards = (await bia.rest('GET', `ol_awards?select=user_id,points&user_id=in.(${ids})`)).json.map((a) => ({ user: a.user_id, points: a.points }));
  const local = localLeaderboard(entries, challenges, profiles, awards);
  const pick = (r) => [r.name, r.points, r.week, r.entries, r.votes, r.podiums, r.extras];
  const serverBy = Object.fromEntries(server.map((r) => [r.user_id, r]));
  for (const r of local) assert.deepEqual(pick(serverBy[r.id]), pick(r), r.id);
  assert.deepEqual(pick(serverBy[players[1].id]).slice(1, 2), [20 + 30 + 150]);
  assert.deepEqual(pick(serverBy[players[0].id]).slice(0, 2), ['Primeira', 20 + 15 + 30 + 90 + (20 + 0 + 15 + 10)]);
  assert.equal(serverBy[players[2].id].mission_xp, 100);
  assert.equal(serverBy[players[3].id].points, 20 + 15 - 50);
  assert.equal(serverBy[voters[2].id].points, 120);
  assert.equal(serverBy[voters[2].id].name, 'jogador');
  assert.equal(serverBy[voters[0].id], undefined, 'a vote alone makes no row');
});
