// ctest-timeout: 900
// The light studio as a plain page in Chromium (no launcher bridge, local
// mode): saving downloads the file and says so; players take turns with
// "Trocar de jogador", send photos and vote; the trail's missions are
// played to a level-up.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { serveApp, openBrowser } from './chromium.mjs';

let site, browser, page;
before(async () => {
  site = await serveApp({ backend: 'http://127.0.0.1:9' });
  browser = await openBrowser();
  page = await browser.newPage({ viewport: { width: 1100, height: 720 }, acceptDownloads: true });
  await page.goto(site.url);
  // The studio starts first; software rendering on a loaded machine takes a while.
  await page.waitForFunction(() => document.body.dataset.ready === '1', null, { timeout: 400000 });
  // The live view rests (as while a photo renders): software rendering would
  // hold the page's thread, and these tests read the page, not the picture.
  await page.evaluate(() => { window.__orlumen.studio.busy = true; });
});
after(async () => {
  await browser?.close();
  await site?.close();
});

// Presses and typing go through the page: a page busy drawing on software
// rendering would keep a real pointer waiting for the element to settle.
const tap = (selector) => page.$eval(selector, (el) => el.click());
const type = (selector, value) => page.$eval(selector, (el, v) => { el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })); }, value);
const toastIs = (text) => page.waitForFunction((t) => document.getElementById('ol-toast').textContent === t, text, { timeout: 60000 });
const popup = () => page.evaluate(() => {
  const all = document.querySelectorAll('.ol-popup');
  const p = all[all.length - 1];
  return p ? { title: p.querySelector('h3').textContent, text: p.querySelector('.ol-dialog-body').innerText.replace(/\s+/g, ' ').trim(),
    buttons: Array.from(p.querySelectorAll('.ol-modal-actions button')).map((b) => b.textContent) } : null;
});
const press = (label) => page.evaluate((l) => {
  const all = document.querySelectorAll('.ol-popup');
  Array.from(all[all.length - 1].querySelectorAll('.ol-modal-actions button')).find((b) => b.textContent === l).click();
}, label);
async function player(name) {
  await tap('#me-switch');
  await type('#ol-modal-body [name="name"]', name);
  await tap('#ol-modal-ok');
}
const exposeAt = (ev) => page.evaluate((want) => {
  const p = window.__orlumen.studio;
  const f = p.studio.fixtures.find((x) => !x.isTool && x.state.on);
  f.state.power *= 2 ** (want - p.analysis().ev);
  p.lampChanged(f);
  p.drawMeter();
  return p.analysis().ev;
}, ev);

test('without the launcher a save is a download that is reported saved', async () => {
  assert.equal(await page.evaluate(() => document.body.dataset.mode), 'local');
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 400000 }), tap('#st-sheet')]);
  assert.match(download.suggestedFilename(), /^orlumen-ficha-\d{4}-\d\d-\d\d-\d\dh\d\d\.png$/);
  await toastIs('Ficha salva.');
  const png = fs.readFileSync(await download.path());
  assert.equal(png.toString('latin1', 12, 16), 'IHDR');
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [2400, 1500]);
});

test('local players take turns: profile, photo, vote and ranking', async () => {
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#me button')).map((b) => b.textContent)),
    ['Criar perfil', 'Trocar de jogador']);
  await player('Ana');
  await page.waitForFunction(() => document.querySelector('#me .ol-player-name')?.textContent === 'Ana');
  assert.match(await page.textContent('#ol-level'), /Nv 1\s+0 XP/);
  // A photo from the viewfinder as it is now, sent to the week's challenge.
  await page.evaluate(async () => {
    const p = window.__orlumen.studio;
    await p.outputs.keepPhoto(p.vf.domElement);
  });
  await tap('#st-send');
  await page.waitForSelector('#sd-challenge');
  const week = await page.evaluate(() => window.__orlumen.open.find((c) => c.kind === 'semanal'));
  assert.equal(await page.inputValue('#sd-challenge'), week.id);
  assert.equal(await page.inputValue('#sd-title'), week.title);
  await exposeAt(0.1);
  await type('#sd-title', 'Primeira da Ana');
  await tap('#ol-modal-ok');
  await toastIs('Enviada! Exposição na mosca: +15.');

  await player('Bia');
  await page.waitForFunction(() => document.querySelector('#me .ol-player-name')?.textContent === 'Bia');
  await tap('.ol-tab[data-view="vote"]');
  await tap(`[data-chip="${week.id}"]`);
  await page.waitForSelector('[data-vote]');
  await tap('[data-vote]');
  await page.waitForSelector('[data-unvote]');
  await tap('.ol-tab[data-view="ranking"]');
  await page.waitForSelector('.rk-week tbody tr');
  const rows = await page.evaluate(() => Array.from(document.querySelectorAll('.rk-week tbody tr')).map((tr) =>
    Array.from(tr.children).map((td) => td.textContent.trim())));
  assert.deepEqual(rows, [['1', 'A Ana', 'Nv 1', '45', '1', '1']]);
  assert.equal(await page.textContent('.rk-prizes'), 'Prêmios e bônusNo modo local não há prêmios (eles vêm do servidor Ombrevale).');
  // The same name in other letters is the same player.
  await player('ana');
  await page.waitForFunction(() => /Ana\s+45 pts · #1/.test(document.getElementById('me-player')?.textContent || ''));
});

test('the trail: a mission card, goals, "Conferir", the result and a level-up', async () => {
  await tap('.ol-tab[data-view="trail"]');
  await page.waitForSelector('.tr-node.current');
  assert.equal(await page.getAttribute('.tr-node.current', 'data-mission'), 'primeira-luz');
  await tap('[data-mission="abertura"]');
  await toastIs('Complete a missão anterior para abrir esta.');
  await tap('[data-mission="travelling"]');
  await toastIs('Complete a missão anterior (e chegue no nível que libera a câmera animada).');
  await tap('[data-mission="primeira-luz"]');
  const card = await popup();
  assert.equal(card.title, 'Primeira luz');
  assert.deepEqual(card.buttons, ['Fechar', 'Começar no estúdio']);
  assert.match(card.text, /Objetivos 1 luz ligada Exposição certa \(±0,7 EV\) ★ passar · ★★ capricho · ★★★ Exposição em ±0,1 EV · até 50 XP$/);
  await press('Começar no estúdio');
  await toastIs('Missão: Primeira luz. Monte a luz e clique em Conferir.');
  assert.equal(await page.evaluate(() => window.__orlumen.studio.studio.fixtures.length), 0);
  await tap('#ms-check');
  await toastIs('Ainda falta: 1 luz ligada; exposição certa (±0,7 ev).');

  const play = async (setUp) => {
    await page.evaluate(setUp);
    await exposeAt(0);
    await page.waitForSelector('#ms-check.ready');
    await tap('#ms-check');
    await page.waitForSelector('.ol-popup');
  };
  await play(() => document.querySelector('[data-add="softbox6090"]').click());
  assert.deepEqual(await popup(), { title: 'Missão concluída', text: 'Primeira luz ★★★ +50 XP', buttons: ['Ficar no estúdio', 'Próxima: Fotômetro na mão'] });
  await press('Próxima: Fotômetro na mão');
  await toastIs('Missão: Fotômetro na mão. Monte a luz e clique em Conferir.');
  assert.deepEqual(await page.evaluate(() => [window.__orlumen.studio.studio.cam.fNumber, window.__orlumen.studio.studio.cam.iso]), [11, 100]);
  await play(() => document.querySelector('[data-add="softbox6090"]').click());
  await press('Próxima: Luz suave');
  // Soft, and closer than 1.1 m to the face: the third mission reaches 150 XP.
  await play(() => {
    const p = window.__orlumen.studio;
    document.querySelector('[data-add="softbox6090"]').click();
    const f = p.studio.fixtures[0];
    f.state.pos = [-0.6, 1.9, 0.7];
    p.lampChanged(f);
  });
  assert.deepEqual(await popup(), { title: 'Subiu de nível', text: 'Nível 2 · Assistente Liberado agora: Beauty dish 55 Stripbox 30×140 '
    + 'Sombrinha prata 105 Rebatedor prata 100 Fundo Azul petróleo Fundo Terracota Poltrona anos 60 Poltrona moderna Tripé de câmera '
    + 'Caixa de ferramentas Case de equipamento', buttons: ['Bora'] });
  await press('Bora');
  await page.waitForFunction(() => document.querySelector('.ol-popup h3')?.textContent === 'Missão concluída');
  assert.equal((await popup()).text, 'Luz suave ★★★ +50 XP');
  await press('Ficar no estúdio');
  assert.equal(await page.isHidden('#st-mission'), true);
  assert.match(await page.textContent('#ol-level'), /Nv 2\s+195 XP/);
  assert.equal(await page.getAttribute('#ol-level', 'title'), 'Assistente · faltam 255 XP para o nível 3');
  // The new level's items lose their locks.
  assert.deepEqual(await page.evaluate(() => ['beauty55', 'snoot'].map((k) => document.querySelector(`[data-add="${k}"]`).className)),
    ['ol-chip lamp', 'ol-chip lamp locked']);
  // Kept on this computer for the player.
  const kept = await page.evaluate(() => JSON.parse(localStorage.getItem('orlumen.v1')).progress);
  assert.deepEqual(Object.values(kept)[0], { 'primeira-luz': { stars: 3, xp: 50, ev: 0 }, abertura: { stars: 3, xp: 50, ev: 0 },
    suave: { stars: 3, xp: 50, ev: 0 } });
});
