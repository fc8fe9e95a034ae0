// ctest-fixtures: backend orlumen_site
// ctest-timeout: 1200
// The community in the real window against the local backend, as a player
// and then an administrator (the window signs in again and the frame loads
// again), the other players acting through the backend: sending with a
// challenge's rules, sending again, voting and its refusals, the profile
// photo, hostile names, the ranking, hiding, prizes, new challenges, editing
// and deleting entries.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { startApp, makeRoot, waitUntil } from '../harness.mjs';
import { useBackend, asStaff, backendEnv, signInApp } from '../account/backend.mjs';
import { siteUrl, openStudio, reloadStudio, inFrame, inFrameAsync, waitInFrame, frameToast, clickInFrame, answerForm,
  newUser } from './studio.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../../..');
const HOSTILE = '<img src=x onerror=__pwned=1>Bia';
const tiny = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=gray:s=16x24', '-frames:v', '1', '-f', 'image2pipe',
  '-vcodec', 'mjpeg', '-'], { maxBuffer: 1 << 20 }).stdout;
const IMAGE = 'data:image/jpeg;base64,' + tiny.toString('base64');
const oneLight = { format: 'orlumen-set', version: 1, backdrop: 'gray', fixtures: [{ id: 'principal', modifier: 'softbox6090', power: 120, on: true,
  pos: [-1, 2, 1], target: [0, 1.62, 0] }] };

let app, ana, bia, caio, others, rule, video, videoEntry;

before(async () => {
  [ana, bia, caio, ...others] = await Promise.all(['ana', 'bia', 'caio', 'dani', 'edu', 'fabi'].map((t) => newUser('comu-' + t)));
  const names = ['Ana Luz', HOSTILE, 'Caio Admin', 'Dani', 'Edu', 'Fabi'];
  await Promise.all([ana, bia, caio, ...others].map((u, i) => u.rest('POST', 'ol_profiles', { display_name: names[i] }, 'return=minimal')));
  const env = backendEnv();
  const r = spawnSync(path.join(repo, 'backend/ctl'), ['orlumen-admin', env.VRN_BACKEND_STATE_DIR, caio.email], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const now = Date.now(), tag = `${now.toString(36)}-${process.pid}`;
  const open = { starts_at: new Date(now - 3600000).toISOString(), ends_at: new Date(now + 86400000).toISOString() };
  rule = { id: `extra-${tag}-so-uma`, kind: 'extra', title: 'Uma luz só', bonus_points: 30, rules: { label: 'Só 1 luz', max_lights: 1 }, ...open };
  video = { id: `relampago-${tag}-giro`, kind: 'relampago', title: 'Giro', rules: { video: true }, ...open };
  await asStaff.post('ol_challenges', rule);
  await asStaff.post('ol_challenges', video);
  // Photos of the others (and of the hostile name) in the one-light challenge.
  for (const [u, title] of [[bia, 'Foto da Bia'], ...others.map((o, i) => [o, `Foto ${i + 1}`])]) {
    await u.rest('POST', 'ol_entries', { challenge_id: rule.id, title, image: IMAGE, set_json: oneLight, lights: 1, ev: 0.5 }, 'return=minimal');
  }
  // A video entry of Dani's, with its stored file.
  const [dani] = others;
  const file = `${dani.id}/videos/${video.id}-a1.mp4`;
  const up = await fetch(`${env.VRN_BACKEND_URL}/storage/v1/object/orlumen/${file}`, { method: 'POST',
    headers: { apikey: env.VRN_BACKEND_ANON_KEY, authorization: 'Bearer ' + dani.token, 'content-type': 'video/mp4' }, body: Buffer.from('falso mp4') });
  assert.ok(up.ok, await up.text());
  await dani.rest('POST', 'ol_entries', { challenge_id: video.id, title: 'Giro da Dani', image: IMAGE, set_json: oneLight, lights: 1, ev: null,
    video: file }, 'return=minimal');
  videoEntry = file;

  const root = makeRoot();
  useBackend(root, env);
  app = await startApp({ root, env: { VRN_TEST_ORLUMEN_SITE: siteUrl(), VRN_TEST_ORLUMEN_FAST: '1' } });
  await app.waitFor(() => typeof acct !== 'undefined' && acct !== null);
  await signIn(ana);
  await app.putSignInAway();
  await openStudio(app);
});
after(async () => { await app?.close(); });

const signIn = (u) => signInApp(app, u.email, { load: false });
async function becomes(u, name) {
  await signIn(u);
  await reloadStudio(app);
  await waitInFrame(app, (w, n) => Boolean(w.document.getElementById('me').textContent.includes(n)), { args: [name], timeout: 60000 });
}
const view = async (name) => {
  await clickInFrame(app, `.ol-tab[data-view="${name}"]`);
  await waitInFrame(app, (w, n) => !w.document.querySelector(`#view-${n} .ol-loading`) && w.document.getElementById(`view-${n}`).children.length,
    { args: [name], timeout: 60000 });
};
const entry = async (u, c) => (await asStaff.get(`ol_entries_public?select=id,title,ev,lights,votes&challenge_id=eq.${c}&user_id=eq.${u.id}`))[0];

// Opens "Enviar ao desafio" and sends to the one-light challenge.
async function send(title) {
  await clickInFrame(app, '#st-send');
  await waitInFrame(app, (w) => Boolean(w.document.getElementById('sd-challenge')), { timeout: 60000 });
  await answerForm(app, { challenge: rule.id, title });
}
// Sets the key light so that the exposure error is `ev`.
const exposeAt = (ev) => inFrame(app, (w, want) => {
  const page = w.__orlumen.studio;
  const f = page.studio.fixtures.find((x) => x.state.id === 'principal');
  const now = page.analysis().ev;
  f.state.power *= 2 ** (want - now);
  page.lampChanged(f);
  return page.analysis().ev;
}, ev);

test('a player sends with the challenge\'s rules, sends again, votes to the limit and sets a profile photo', async () => {
  assert.equal(await inFrame(app, (w) => w.document.body.dataset.mode), 'server');
  await waitInFrame(app, (w) => Boolean(w.document.getElementById('me').textContent.includes('Ana Luz')), { timeout: 60000 });
  assert.equal(await inFrame(app, (w) => w.document.querySelector('.ol-tab[data-view="admin"]').hidden), true);
  // No photo yet; then the viewfinder as it is (the photo's own rendering has the output tests).
  await inFrame(app, (w) => w.__orlumen.community.sendPhoto());
  await frameToast(app, 'Clique em Fotografar antes.');
  assert.equal(await inFrame(app, (w) => w.document.getElementById('st-send').disabled), true);
  await inFrameAsync(app, async (w) => { await w.__orlumen.studio.outputs.keepPhoto(w.__orlumen.studio.vf.domElement); });
  // The studio's picture is not looked at from here on.
  await view('challenges');

  // Two lamps on: refused, nothing sent.
  await send('Minha luz');
  await frameToast(app, 'Este desafio pede: no máximo 1 luz ligada.');
  assert.equal(await entry(ana, rule.id), undefined);
  // A flag and a lamp that is off do not count.
  await inFrame(app, (w) => {
    const page = w.__orlumen.studio;
    const f = page.studio.fixtures.find((x) => x.state.id === 'fundo');
    f.state.on = false;
    page.lampChanged(f);
    w.document.querySelector('[data-add="flag"]').click();
  });
  await exposeAt(0.3);
  await send('Minha luz');
  await frameToast(app, 'Enviada! Exposição na mosca: +15.');
  const first = await entry(ana, rule.id);
  assert.deepEqual([first.title, first.ev, first.lights], ['Minha luz', 0.3, 1]);
  // Sent again after a vote: the same entry, the vote kept.
  await bia.rest('POST', 'ol_votes', { entry_id: first.id }, 'return=minimal');
  await exposeAt(0.31);
  await send('Minha luz de novo');
  await frameToast(app, 'Enviada! Agora é com a votação.');
  const again = await entry(ana, rule.id);
  assert.deepEqual([again.id, again.title, again.ev, again.votes], [first.id, 'Minha luz de novo', 0.31, 1]);
  assert.equal(await inFrame(app, (w) => w.document.getElementById('st-challenge').textContent), 'Extra Uma luz só +30');

  // With only video challenges open there is nothing to send a photo to.
  await inFrameAsync(app, async (w, id) => {
    const api = w.__orlumen.api;
    const real = api.openChallenges.bind(api);
    api.openChallenges = async () => (await real()).filter((c) => c.id === id);
    try { await w.__orlumen.community.sendPhoto(); } finally { api.openChallenges = real; }
  }, video.id);
  await frameToast(app, 'Os desafios abertos pedem vídeo: grave pela linha do tempo da câmera.');

  // Voting: never on one's own photo; three votes, and the fourth is refused.
  await view('vote');
  await clickInFrame(app, `[data-chip="${rule.id}"]`);
  await waitInFrame(app, (w) => w.document.querySelectorAll('#view-vote .vt-tile').length === 5, { timeout: 60000 });
  const own = await inFrame(app, (w, id) => {
    const b = w.document.querySelector(`.vt-tile[data-entry="${id}"] .ol-row button`);
    return [b.textContent, b.disabled];
  }, String(first.id));
  assert.deepEqual(own, ['Sua foto', true]);
  const theirs = await Promise.all(others.map((o) => entry(o, rule.id)));
  for (const e of theirs) {
    await clickInFrame(app, `[data-vote="${e.id}"]`);
    await waitInFrame(app, (w, id) => w.document.querySelector(`[data-unvote="${id}"]`)?.textContent === 'Votado', { args: [String(e.id)], timeout: 60000 });
  }
  assert.equal((await entry(others[0], rule.id)).votes, 1);
  const hers = await entry(bia, rule.id);
  await clickInFrame(app, `[data-vote="${hers.id}"]`);
  await frameToast(app, 'você já usou os 3 votos deste desafio');
  assert.equal((await entry(bia, rule.id)).votes, 0);
  assert.equal(await inFrame(app, (w) => w.document.querySelectorAll('#view-vote [data-edit], #view-vote [data-del]').length), 0);
  await view('ranking');
  assert.equal(await inFrame(app, (w) => w.document.querySelectorAll('#view-ranking [data-hide]').length), 0);

  // The profile photo: a 20 MB file is refused; a 2 MB PNG becomes a small square JPEG.
  const png = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vrn-avatar-')), 'grande.png');
  const made = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'nullsrc=s=1500x1000,geq=r=random(1)*255:g=random(2)*255:b=random(3)*255',
    '-frames:v', '1', png]);
  assert.equal(made.status, 0, String(made.stderr));
  const size = fs.statSync(png).size;
  assert.ok(size > 1500000 && size < 15728640, String(size));
  await view('profile');
  await clickInFrame(app, '#pf-edit');
  await waitInFrame(app, (w) => Boolean(w.document.getElementById('pf-file')));
  const pick = (file) => inFrame(app, (w, f) => {
    const bytes = f.b64 ? Uint8Array.from(w.atob(f.b64), (c) => c.charCodeAt(0)) : new Uint8Array(f.size);
    const dt = new w.DataTransfer();
    dt.items.add(new w.File([bytes], f.name, { type: f.type }));
    const input = w.document.getElementById('pf-file');
    input.files = dt.files;
    input.dispatchEvent(new w.Event('change'));
    return true;
  }, file);
  await pick({ name: 'enorme.jpg', type: 'image/jpeg', size: 20 * 1024 * 1024 });
  await frameToast(app, 'foto pesada demais (máximo 15 MB)');
  await pick({ name: 'grande.png', type: 'image/png', b64: fs.readFileSync(png).toString('base64') });
  await waitInFrame(app, (w) => Boolean(w.document.querySelector('#pf-preview img')), { timeout: 60000 });
  await answerForm(app, {});
  await frameToast(app, 'Perfil salvo.');
  const [p] = await asStaff.get(`ol_profiles?select=avatar&user_id=eq.${ana.id}`);
  assert.ok(p.avatar.startsWith('data:image/jpeg;base64,') && p.avatar.length <= 60000, String(p.avatar.length));
  const jpg = path.join(path.dirname(png), 'avatar.jpg');
  fs.writeFileSync(jpg, Buffer.from(p.avatar.split(',')[1], 'base64'));
  const dims = JSON.parse(spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=width,height', '-of', 'json', jpg], { encoding: 'utf8' }).stdout);
  assert.deepEqual(dims.streams[0], { width: 160, height: 160 });
  fs.rmSync(path.dirname(png), { recursive: true, force: true });
  assert.equal(await inFrame(app, (w) => Boolean(w.document.querySelector('#me-player img.ol-badge'))), true);
});

test('the administrator: ranking, hiding, prizes, new challenges, editing and deleting', async () => {
  await becomes(caio, 'Caio Admin');
  assert.equal(await inFrame(app, (w) => w.document.querySelector('.ol-tab[data-view="admin"]').hidden), false);

  // Hostile names stay text; the week's table leaves out those without points this week.
  await view('ranking');
  const ranking = await inFrame(app, (w) => ({
    week: Array.from(w.document.querySelectorAll('.rk-week tbody tr')).map((tr) => tr.children[1].textContent.trim()),
    pwned: w.__pwned === 1 || w.document.querySelectorAll('[onerror]').length > 0,
  }));
  assert.ok(ranking.week.some((n) => n.includes(HOSTILE)), JSON.stringify(ranking.week));
  assert.ok(!ranking.week.some((n) => n.includes('Caio Admin')), JSON.stringify(ranking.week));
  assert.equal(ranking.pwned, false);
  await clickInFrame(app, `[data-hide="${bia.id}"]`);
  await answerForm(app, { reason: '  só um teste  ' });
  await frameToast(app, `${HOSTILE} fora do ranking.`);
  assert.deepEqual(await asStaff.get(`ol_hidden?select=reason&user_id=eq.${bia.id}`), [{ reason: 'só um teste' }]);

  await view('admin');
  await inFrame(app, (w) => {
    const f = w.document.getElementById('ad-challenge');
    f.elements.title.value = 'Ação';
    f.elements.rule.value = '0';
    f.requestSubmit();
  });
  await frameToast(app, 'Desafio criado.');
  const made = await asStaff.get(`ol_challenges?select=id,kind,rules,bonus_points&title=eq.${encodeURIComponent('Ação')}&order=created_at.desc&limit=1`);
  assert.match(made[0].id, /^extra-[0-9a-z]+-ac-a-o$/);
  assert.deepEqual([made[0].rules, made[0].bonus_points], [{ label: 'Só 1 luz', max_lights: 1 }, 50]);
  await view('admin');
  await inFrame(app, (w, id) => {
    const f = w.document.getElementById('ad-award');
    f.elements.user.value = id;
    f.elements.points.value = '120';
    f.elements.reason.value = 'melhor set';
    f.requestSubmit();
  }, ana.id);
  await frameToast(app, 'Prêmio registrado.');
  assert.deepEqual(await asStaff.get(`ol_awards?select=points,reason&user_id=eq.${ana.id}`), [{ points: 120, reason: 'melhor set' }]);
  await view('admin');
  await clickInFrame(app, `[data-unhide="${bia.id}"]`);
  await frameToast(app, `${HOSTILE} de volta ao ranking.`);
  assert.deepEqual(await asStaff.get(`ol_hidden?select=reason&user_id=eq.${bia.id}`), []);

  // Editing a title and deleting an entry with a video (its file goes too).
  await view('vote');
  await clickInFrame(app, `[data-chip="${rule.id}"]`);
  const edu = await entry(others[1], rule.id);
  await waitInFrame(app, (w, id) => Boolean(w.document.querySelector(`[data-edit="${id}"]`)), { args: [String(edu.id)], timeout: 60000 });
  await clickInFrame(app, `[data-edit="${edu.id}"]`);
  await answerForm(app, { title: 'Título do admin' });
  await frameToast(app, 'Envio editado.');
  assert.equal((await entry(others[1], rule.id)).title, 'Título do admin');
  await view('vote');
  await clickInFrame(app, `[data-chip="${video.id}"]`);
  const dani = await entry(others[0], video.id);
  await waitInFrame(app, (w, id) => Boolean(w.document.querySelector(`[data-del="${id}"]`)), { args: [String(dani.id)], timeout: 60000 });
  await clickInFrame(app, `[data-del="${dani.id}"]`);
  await answerForm(app, {});
  await frameToast(app, 'Envio apagado.');
  assert.equal(await entry(others[0], video.id), undefined);
  const env = backendEnv();
  const gone = async () => (await fetch(`${env.VRN_BACKEND_URL}/storage/v1/object/orlumen/${videoEntry}`, {
    headers: { apikey: env.VRN_BACKEND_ANON_KEY, authorization: 'Bearer ' + env.VRN_BACKEND_SERVICE_KEY } })).status >= 400;
  await waitUntil(gone, 'the video to leave the storage', { interval: 100 });
});
