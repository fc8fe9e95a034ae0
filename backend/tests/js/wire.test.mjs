// The standard client library of this protocol against the local backend:
// sign-in, select, insert, procedure call, upload and signed links.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { env, clientOf } from './backend.mjs';

const client = () => clientOf(env.VRN_BACKEND_URL);
const newEmail = (tag) => `${tag}-${Date.now()}-${Math.random().toString(36).slice(2, 8)}@teste.dev`;

test('auth: sign-up, sign-in, wrong password, refresh and sign-out', async () => {
  const sb = client();
  const email = newEmail('js-auth');
  const up = await sb.auth.signUp({ email, password: 'segredo-js' });
  assert.equal(up.error, null);
  assert.ok(up.data.session?.access_token);

  const wrong = await sb.auth.signInWithPassword({ email, password: 'errada-js' });
  assert.equal(wrong.error?.message, 'Invalid login credentials');
  assert.equal(wrong.error?.status, 400);

  const dup = await client().auth.signUp({ email, password: 'segredo-js' });
  assert.equal(dup.error?.message, 'User already registered');

  const weak = await client().auth.signUp({ email: newEmail('js-fraca'), password: '123' });
  assert.equal(weak.error?.message, 'Password should be at least 6 characters.');

  const si = await sb.auth.signInWithPassword({ email, password: 'segredo-js' });
  assert.equal(si.error, null);
  assert.equal(si.data.user.email, email);
  const firstRefresh = si.data.session.refresh_token;

  const user = await sb.auth.getUser();
  assert.equal(user.data.user?.id, si.data.user.id);

  const ref = await sb.auth.refreshSession();
  assert.equal(ref.error, null);
  assert.notEqual(ref.data.session.refresh_token, firstRefresh);

  // Just used: still accepted for a few seconds, as a client refreshing twice at once needs.
  const reuse = await client().auth.refreshSession({ refresh_token: firstRefresh });
  assert.equal(reuse.error, null);
  assert.equal(reuse.data.user.id, si.data.user.id);
  const unknown = await client().auth.refreshSession({ refresh_token: 'nao-existe' });
  assert.equal(unknown.error?.status, 400);

  assert.equal((await sb.auth.signOut()).error, null);
});

test('rest: select, insert, upsert, check errors, counts and a procedure', async () => {
  const sb = client();
  const email = newEmail('js-rest');
  await sb.auth.signUp({ email, password: 'segredo-js' });

  const review = { product_id: 'zeze-rera', rating: 5, title: null, body: 'Muito bom pelo cliente js', display_name: 'JS' };
  const saved = await sb.from('reviews').upsert(review, { onConflict: 'user_id,product_id' }).select();
  assert.equal(saved.error, null);
  assert.equal(saved.data.length, 1);
  assert.equal(saved.data[0].status, 'pendente');

  const again = await sb
    .from('reviews')
    .upsert({ ...review, rating: 3 }, { onConflict: 'user_id,product_id' })
    .select('rating,status')
    .single();
  assert.equal(again.error, null);
  assert.deepEqual(again.data, { rating: 3, status: 'pendente' });

  const mine = await sb.from('reviews').select('rating,title,body').eq('product_id', 'zeze-rera');
  assert.equal(mine.error, null);
  assert.deepEqual(mine.data, [{ rating: 3, title: null, body: review.body }]);

  const bad = await sb.from('reviews').upsert({ ...review, rating: 9 }, { onConflict: 'user_id,product_id' });
  assert.equal(bad.error?.code, '23514');
  assert.match(bad.error?.message, /violates check constraint "reviews_rating_check"/);

  const ins = await sb.from('suggestions').insert({ kind: 'plugin', message: 'Enviada pelo supabase-js' });
  assert.equal(ins.error, null);
  const counted = await sb.from('suggestions').select('*', { count: 'exact', head: true });
  assert.equal(counted.error, null);
  assert.equal(counted.count, 1);

  const left = await sb.rpc('suggestions_left_today');
  assert.equal(left.error, null);
  assert.equal(left.data, 9);

  const missing = await sb.from('reviews').select('nada');
  assert.equal(missing.error?.code, '42703');

  const publicList = await client()
    .from('reviews_public')
    .select('id,rating,title,body,display_name,reply,created_at')
    .eq('product_id', 'zeze-rera')
    .order('created_at', { ascending: false })
    .limit(50);
  assert.equal(publicList.error, null);
  assert.ok(Array.isArray(publicList.data));
});

test('storage: upload raw and multipart, owner paths, signed links, download, remove', async () => {
  const sb = client();
  const { data } = await sb.auth.signUp({ email: newEmail('js-storage'), password: 'segredo-js' });
  const uid = data.user.id;
  const bucket = sb.storage.from('orlumen');
  const path = `${uid}/videos/js.mp4`;

  const up = await bucket.upload(path, Buffer.from('conteudo-js'), { contentType: 'video/mp4', upsert: true });
  assert.equal(up.error, null);
  assert.equal(up.data.fullPath, `orlumen/${path}`);

  const blob = await bucket.upload(`${uid}/models/m.glb`, new Blob(['glb!'], { type: 'model/gltf-binary' }), {
    upsert: true,
  });
  assert.equal(blob.error, null);

  const other = await bucket.upload('00000000-0000-0000-0000-000000000000/videos/x.mp4', Buffer.from('x'), {
    upsert: true,
  });
  assert.ok(other.error, 'writing into another user\'s folder must fail');
  assert.equal(other.error.statusCode, '403');

  const signed = await bucket.createSignedUrl(path, 60);
  assert.equal(signed.error, null);
  const res = await fetch(signed.data.signedUrl);
  assert.equal(res.status, 200);
  assert.equal(await res.text(), 'conteudo-js');

  const dl = await bucket.download(`${uid}/models/m.glb`);
  assert.equal(dl.error, null);
  assert.equal(await dl.data.text(), 'glb!');

  const removed = await bucket.remove([path, `${uid}/models/m.glb`]);
  assert.equal(removed.error, null);
  assert.equal(removed.data.length, 2);
  const gone = await bucket.createSignedUrl(path, 60);
  assert.ok(gone.error);
});
