// The data layer with a fake transport and a fake local storage: request
// shapes, error texts, schema levels, the local mode's rules, full storage
// and progress kept while the backend refuses it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { translateError } from '../../../orlumen/src/data/translate.js';
import { hostTransport } from '../../../orlumen/src/data/transport.js';
import { StudioApi, LocalStudioApi, cleanFileName, normaliseProfile, LOCAL_KEY, PROGRESS_KEY } from '../../../orlumen/src/data/api.js';
import { connectApi } from '../../../orlumen/src/data/start.js';
import { weekChallenges } from '../../../orlumen/src/data/weekly.js';

function memoryStorage(initial = {}) {
  const m = new Map(Object.entries(initial));
  return {
    full: false,
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem(k, v) { if (this.full) throw new Error('QuotaExceededError'); m.set(k, String(v)); },
    removeItem: (k) => m.delete(k),
    dump: () => Object.fromEntries(m),
  };
}

// Records every call; `answer(method, path, body, prefer)` decides the reply.
function fakeTransport(answer = () => null) {
  const calls = [];
  return {
    calls,
    session: async () => ({ server: true, user_id: 'u1', email: 'ana.luz@example.com' }),
    storage: async (op, path, blob, type) => { calls.push(['storage', op, path, type]); return op === 'sign' ? { url: 'https://x/' + path } : null; },
    call: async (method, path, body, prefer) => { calls.push([method, path, body, prefer]); return answer(method, path, body, prefer); },
  };
}

test('error texts are translated in order', () => {
  const cases = [
    ['new row violates row-level security policy for table "ol_entries"', 'sem permissão para isso'],
    ['permission denied for table ol_profiles', 'sem permissão para isso'],
    ['Permission Denied and duplicate key', 'sem permissão para isso'],
    ['duplicate key value violates unique constraint "ol_profiles_pkey"', 'isso já existe'],
    ['new row for relation "ol_profiles" violates check constraint "ol_profiles_display_name_check"', 'o nome precisa ter de 2 a 40 letras'],
    ['new row for relation "ol_entries" violates check constraint "ol_entries_title_check"', 'confira o tamanho dos campos'],
    ['JWT expired', 'entre na sua conta no Varnotto'],
    ['no_session', 'entre na sua conta no Varnotto'],
    ['faça login', 'entre na sua conta no Varnotto'],
    ['desafio fechado', 'desafio fechado'],
  ];
  for (const [text, want] of cases) assert.equal(translateError(text), want, text);
});

test('the host transport passes the commands and translates rejections', async () => {
  const seen = [];
  const t = hostTransport(async (cmd, args) => {
    seen.push([cmd, args]);
    if (args.path === 'ol_fail') throw { status: 401, code: 'no_session', message: 'faça login' };
    if (args.path === 'ol_text') throw 'sem conexão com o servidor (x)';
    return 'ok';
  });
  assert.equal(await t.call('GET', 'ol_entries'), 'ok');
  await t.storage('upload', 'u/videos/a.mp4', new Blob([new Uint8Array([0, 1, 2, 3])]), 'video/mp4');
  await t.storage('sign', 'u/videos/a.mp4');
  assert.deepEqual(seen[0], ['ol_rest', { method: 'GET', path: 'ol_entries', body: null, prefer: null }]);
  assert.deepEqual(seen[1], ['ol_storage', { op: 'upload', path: 'u/videos/a.mp4', data: 'AAECAw==', contentType: 'video/mp4' }]);
  assert.deepEqual(seen[2], ['ol_storage', { op: 'sign', path: 'u/videos/a.mp4', data: null, contentType: null }]);
  await assert.rejects(t.call('GET', 'ol_fail'), { message: 'entre na sua conta no Varnotto' });
  await assert.rejects(t.call('GET', 'ol_text'), { message: 'sem conexão com o servidor (x)' });
});

test('server mode sends the documented requests', async () => {
  const t = fakeTransport((m, p) => {
    if (p.startsWith('ol_hidden?select=user_id&limit=1')) return [];
    if (p.startsWith('ol_models?select=id&limit=1')) return [];
    if (p === 'rpc/ol_am_admin') return 'true';
    if (p.startsWith('ol_votes')) return [{ entry_id: 1 }, { entry_id: 7 }];
    if (p.startsWith('ol_entries?select=id')) return [{ id: 7 }, { id: 8 }];
    if (p.startsWith('ol_entries?on_conflict')) return [{ id: 42 }];
    return [];
  });
  const api = await new StudioApi(t, await t.session(), memoryStorage()).detect();
  assert.equal(api.hasModels, true);
  assert.equal(api.hasV3, true);
  assert.equal(await api.isAdmin(), false, 'only exactly true counts');
  assert.deepEqual(await api.myVotes('2025-S07-split'), [7]);
  assert.deepEqual(await api.submit({ challenge: 'c1', title: 'T', image: 'data:', set: { format: 'orlumen-set' }, lights: 1, ev: 0.12 }), { id: 42 });
  await api.entries({ challenge: 'a b', player: 'u2', images: false });
  await api.vote(9);
  await api.saveProgress('split', 2, 67, 0.1);
  await api.setHidden('u2', true, '');
  await api.uploadFile('videos', 'Ação final!.mp4', new Blob(['x']), 'video/mp4');
  const paths = t.calls.map((c) => c.slice(0, 2).join(' '));
  const prefer = Object.fromEntries(t.calls.filter((c) => c[0] !== 'storage').map((c) => [c[1].split('?')[0], c[3]]));
  assert.ok(paths.includes('GET ol_entries_public?select=id,challenge_id,user_id,author,title,lights,ev,created_at,votes,video&order=created_at.desc&limit=500&challenge_id=eq.a%20b&user_id=eq.u2'));
  assert.ok(paths.includes('storage upload'));
  assert.equal(prefer['ol_entries'], 'return=representation,resolution=merge-duplicates');
  assert.equal(prefer['ol_votes'], 'return=minimal');
  assert.equal(prefer['ol_progress'], 'return=minimal,resolution=merge-duplicates');
  assert.equal(prefer['ol_hidden'], 'return=minimal,resolution=merge-duplicates');
  const submitted = t.calls.find((c) => c[1].startsWith('ol_entries?on_conflict=challenge_id,user_id'));
  assert.deepEqual(Object.keys(submitted[2]), ['challenge_id', 'title', 'image', 'set_json', 'lights', 'ev', 'video']);
  assert.deepEqual(t.calls.find((c) => c[0] === 'storage'), ['storage', 'upload', 'u1/videos/Acao-final-.mp4', 'video/mp4']);
});

test('a backend without the third migration refuses what needs it', async () => {
  const t = fakeTransport((m, p) => {
    if (p.startsWith('ol_hidden')) throw new Error('relation "ol_hidden" does not exist');
    return [];
  });
  const api = await new StudioApi(t, await t.session(), memoryStorage()).detect();
  assert.equal(api.hasModels, true);
  assert.equal(api.hasV3, false);
  await assert.rejects(api.saveAvatar('data:image/jpeg;base64,AA=='), { message: 'o servidor ainda não aceita foto de perfil (falta a migração orlumen_v3)' });
  await assert.rejects(api.updateEntry(1, 'x'), { message: 'falta a migração orlumen_v3 no servidor' });
  await assert.rejects(api.setHidden('u2', true, 'x'), { message: 'falta a migração orlumen_v3 no servidor' });
  assert.deepEqual(await api.avatars(), {});
  assert.deepEqual(await api.hidden(), []);
  const me = await api.me();
  assert.equal(me.name, null);
  assert.equal(me.suggested, 'ana.luz');
});

test('progress refused by the backend is kept here and sent again once it takes it', async () => {
  let refuse = true;
  const stored = [];
  const t = fakeTransport((m, p, body) => {
    if (p.startsWith('ol_progress?on_conflict')) {
      if (refuse) throw new Error('sem conexão com o servidor (x)');
      stored.push(body);
      return null;
    }
    if (p.startsWith('ol_progress?select')) {
      if (refuse) throw new Error('sem conexão com o servidor (x)');
      return [{ mission_id: 'split', stars: 1, xp: 33, best_ev: null }];
    }
    return [];
  });
  const storage = memoryStorage();
  const api = new StudioApi(t, await t.session(), storage);
  await api.saveProgress('rembrandt', 2, 67, 0.1);
  await api.saveProgress('rembrandt', 1, 33, 0.2);  // fewer stars: the kept one stays
  await api.saveProgress('split', 3, 100, null);
  assert.deepEqual(JSON.parse(storage.getItem(PROGRESS_KEY)).u1, {
    rembrandt: { stars: 2, xp: 67, ev: 0.1 }, split: { stars: 3, xp: 100, ev: null },
  });
  assert.deepEqual(await api.progress(), { rembrandt: { stars: 2, xp: 67, ev: 0.1 }, split: { stars: 3, xp: 100, ev: null } });
  refuse = false;
  const now = await api.progress();
  assert.deepEqual(stored.map((b) => [b.mission_id, b.stars]).sort(), [['rembrandt', 2], ['split', 3]]);
  assert.equal(now.split.stars, 3);
  assert.equal(JSON.parse(storage.getItem(PROGRESS_KEY)).u1, undefined);
});

test('local players, photos and votes', async () => {
  let now = Date.UTC(2025, 1, 12, 15); // a Wednesday
  const storage = memoryStorage();
  const api = new LocalStudioApi(storage, () => now);
  await assert.rejects(api.switchPlayer(' a '), { message: 'o nome precisa ter pelo menos 2 letras' });
  await assert.rejects(api.submit({ challenge: 'x' }), { message: 'crie seu perfil antes' });
  const ana = await api.switchPlayer('Ana');
  assert.equal(await api.switchPlayer('  ana '), ana, '"Ana" and "ana" are one player');
  const [weekly] = await api.openChallenges();
  const photo = (title) => ({ challenge: weekly.id, title, image: 'data:image/jpeg;base64,AA==', set: {}, lights: 1, ev: 0.2 });
  const own = await api.submit(photo('minha'));
  const again = await api.submit(photo('minha de novo'));
  assert.equal(again.id, own.id, 'sending again keeps the id');
  await assert.rejects(api.submit({ ...photo('x'), challenge: '2020-S01-split' }), { message: 'desafio fechado' });
  const others = [];
  for (const name of ['Bia', 'Caio', 'Duda', 'Edu']) {
    await api.switchPlayer(name);
    others.push((await api.submit(photo('de ' + name))).id);
  }
  await api.switchPlayer('Ana');
  await assert.rejects(api.vote(own.id), { message: 'não dá para votar na própria foto' });
  await assert.rejects(api.vote('naoexiste'), { message: 'envio não encontrado' });
  await api.vote(others[0]);
  await api.vote(others[0]);
  await api.vote(others[1]);
  await api.vote(others[2]);
  assert.equal((await api.myVotes(weekly.id)).length, 3);
  await assert.rejects(api.vote(others[3]), { message: 'você já usou os 3 votos deste desafio' });
  const list = await api.entries({ challenge: weekly.id, images: false });
  assert.equal(list.find((e) => e.id === others[0]).votes, 1);
  assert.equal(list[0].image, undefined);
  // A week later the challenge is closed: no more votes.
  await api.unvote(others[2]);
  now += 8 * 86400000;
  await assert.rejects(api.vote(others[3]), { message: 'votação encerrada' });
  // The stored state survives a new run.
  const next = new LocalStudioApi(storage, () => now);
  assert.equal((await next.me()).name, 'Ana');
  assert.equal((await next.entries()).length, 5);
});

test('a full local storage refuses the change and keeps the prior state', async () => {
  const storage = memoryStorage();
  const api = new LocalStudioApi(storage, () => Date.UTC(2025, 1, 12, 15));
  await api.switchPlayer('Ana');
  const [weekly] = await api.openChallenges();
  storage.full = true;
  await assert.rejects(api.submit({ challenge: weekly.id, title: 'grande', image: 'data:', set: {}, lights: 1, ev: null }),
    /não deu para guardar neste computador/);
  assert.equal((await api.entries()).length, 0);
  await assert.rejects(api.saveProgress('split', 1, 33, null), /não deu para guardar/);
  assert.deepEqual(await api.progress(), {});
  storage.full = false;
  await api.saveProgress('split', 1, 33, null);
  assert.equal(JSON.parse(storage.getItem(LOCAL_KEY)).progress[api.uid].split.stars, 1);
});

test('names, profiles and file names are cleaned', () => {
  assert.equal(cleanFileName('Ação final!.mp4'), 'Acao-final-.mp4');
  assert.equal(cleanFileName('..//..'), 'arquivo');
  assert.equal(cleanFileName('-.a b'), 'a-b');
  assert.equal(cleanFileName('x'.repeat(100)).length, 80);
  const p = normaliseProfile({ name: '  ' + 'N'.repeat(50), roles: [' Gaffer ', '', 'a', 'b', 'c', 'd', 'e', 'f'], bio: 'b'.repeat(700), tips: null });
  assert.equal(p.name.length, 40);
  assert.deepEqual(p.roles, ['Gaffer', 'a', 'b', 'c', 'd', 'e']);
  assert.equal(p.bio.length, 600);
  assert.equal(p.tips, '');
  assert.equal(p.highlight, null);
});

test('start-up picks the data layer', async () => {
  const local = (extra = {}) => ({ localStorage: memoryStorage(), ...extra });
  const given = { kind: 'custom' };
  assert.equal(await connectApi(local({ ORLUMEN_API: given })), given);
  // Signed out in the launcher: local mode.
  const signedOut = local({ __VRN__: { invoke: async () => ({ server: true, user_id: '', email: '' }) } });
  signedOut.parent = signedOut;
  assert.equal((await connectApi(signedOut)).kind, 'local');
  // Signed in, but the proxy or the backend fails on the proof call: local mode.
  const failing = local({ __VRN__: { invoke: async (cmd, a) => {
    if (cmd === 'ol_session') return { server: true, user_id: 'u1', email: 'a@b' };
    throw { status: 0, code: 'network', message: 'sem conexão com o servidor (x)' };
  } } });
  failing.parent = failing;
  assert.equal((await connectApi(failing)).kind, 'local');
  // The bridge on the parent window wins over the frame's own.
  const calls = [];
  const parent = { __VRN__: { invoke: async (cmd, a) => {
    calls.push(cmd + ' ' + (a.path || ''));
    if (cmd === 'ol_session') return { server: true, user_id: 'u1', email: 'a@b' };
    if (a.path === 'rpc/ol_ensure_week') return [];
    return [];
  } } };
  const frame = local({ parent, __VRN__: { invoke: async () => { throw new Error('not this one'); } } });
  const api = await connectApi(frame);
  assert.equal(api.kind, 'server');
  assert.deepEqual(calls.slice(0, 2), ['ol_session ', 'ol_rest rpc/ol_ensure_week']);
  // A parent of another origin cannot be read: the frame's own bridge.
  const guarded = local({ __VRN__: { invoke: async () => ({ server: true, user_id: '', email: '' }) } });
  Object.defineProperty(guarded, 'parent', { get() { return { get __VRN__() { throw new Error('SecurityError'); } }; } });
  assert.equal((await connectApi(guarded)).kind, 'local');
  assert.equal(weekChallenges(new Date(2025, 1, 12)).length, 2);
});
