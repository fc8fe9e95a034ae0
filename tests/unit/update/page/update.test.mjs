// The rail's update chip: checks, confirmation, install progress and failure.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { page } from './harness.mjs';

const OFFER = { version: '0.26.0', current: '0.25.1', notes: 'Mais rápido' };

function withUpdate(check, extra = {}) {
  const p = page(extra);
  p.handle('launcher_update_check', check);
  p.load('update/update.js');
  return p;
}

test('an automatic check shows the chip and never toasts', async () => {
  let answer = () => OFFER;
  const p = withUpdate(() => answer());
  const chip = p.$('launcher-update');
  assert.equal(p.$('launcher-update-text').textContent, 'Atualizar o Varnotto');
  await p.advance(1499);
  assert.equal(p.calls.length, 0, 'the first check waits 1.5 s');
  await p.advance(1);
  assert.equal(chip.hidden, false);
  assert.equal(p.$('launcher-update-text').textContent, 'Atualizar para v0.26.0');
  assert.equal(chip.title, 'Novidades: Mais rápido');
  assert.deepEqual(p.eval('lnUpdate'), OFFER);

  // A failing automatic check leaves what an earlier one showed.
  answer = () => { throw 'não consegui verificar atualizações: sem rede'; };
  await p.advance(6 * 3600 * 1000);
  assert.equal(chip.hidden, false);
  assert.deepEqual(p.eval('lnUpdate'), OFFER);
  assert.deepEqual(p.toasts, []);

  // Without notes the tooltip names the running version; a later "no offer" hides the chip.
  answer = () => ({ ...OFFER, notes: '' });
  await p.advance(6 * 3600 * 1000);
  assert.equal(chip.title, 'Versão nova do Varnotto (você tem a 0.25.1)');
  answer = () => null;
  await p.advance(6 * 3600 * 1000);
  assert.equal(chip.hidden, true);
  assert.equal(p.eval('lnUpdate'), null);
  assert.equal(p.calls.filter((c) => c.cmd === 'launcher_update_check').length, 4);
});

test('automatic checks skip a hidden page', async () => {
  const p = withUpdate(() => null);
  await p.advance(1500);
  Object.defineProperty(p.document, 'hidden', { value: true, configurable: true });
  await p.advance(6 * 3600 * 1000);
  assert.equal(p.calls.length, 1);
});

test('manual checks toast their outcome and never open the pop-up', async () => {
  let answer = () => null;
  const p = withUpdate(() => answer());
  p.window.updCheck = () => { throw new Error('the pop-up must not open on a manual check'); };
  p.click('btn-check-update');
  await p.settle();
  assert.deepEqual(p.toasts, [{ msg: 'O Varnotto já está na versão mais nova.', err: false }]);

  answer = () => OFFER;
  p.$('launcher-version').dispatchEvent(new p.window.MouseEvent('dblclick', { bubbles: true }));
  await p.settle();
  assert.equal(p.$('launcher-update').hidden, false);
  assert.equal(p.toasts.length, 1);

  answer = () => { throw 'esta compilação do Varnotto não tem a chave pública de atualização'; };
  p.click('btn-check-update');
  await p.settle();
  assert.deepEqual(p.toasts[1], { msg: 'esta compilação do Varnotto não tem a chave pública de atualização', err: true });
  assert.equal(p.$('launcher-update').hidden, false, 'a failed check changes nothing');
});

test('an automatic check with an offer opens the update pop-up when it exists', async () => {
  const p = withUpdate(() => OFFER);
  let opened = 0;
  p.window.eval('var updCheck = function () { window.__opened = (window.__opened || 0) + 1; };');
  await p.advance(1500);
  opened = p.window.__opened;
  assert.equal(opened, 1);
});

test('install asks first, shows progress and restores the chip on failure', async () => {
  let finish;
  const p = withUpdate(() => ({ ...OFFER, notes: 'Linha <b>um</b>' }));
  p.handle('launcher_update_install', () => new Promise((_, reject) => { finish = reject; }));
  await p.advance(1500);
  const chip = p.$('launcher-update');
  const label = p.$('launcher-update-text');

  p.answerConfirm(false);
  p.click('launcher-update');
  await p.settle();
  assert.equal(p.confirms[0],
    'Atualizar o Varnotto para a versão 0.26.0?\n\nNovidades: Linha <b>um</b>\n\n' +
    'O Varnotto fecha e abre de novo sozinho. Renders do Vorideze em andamento são cancelados.');
  assert.equal(p.calls.some((c) => c.cmd === 'launcher_update_install'), false);

  p.answerConfirm(true);
  p.click('launcher-update');
  await p.settle();
  assert.equal(chip.disabled, true);
  assert.ok(chip.classList.contains('busy'));
  assert.equal(label.textContent, 'Baixando…');

  await p.emit('launcher-update-progress', [512, 2048]);
  assert.equal(label.textContent, 'Baixando… 25%');
  await p.emit('launcher-update-progress', [1023, 2048]);
  assert.equal(label.textContent, 'Baixando… 50%');
  await p.emit('launcher-update-progress', [4096, 0]);
  assert.equal(label.textContent, 'Baixando…');
  // A check while the download runs does not take the progress away.
  await p.advance(6 * 3600 * 1000);
  assert.equal(label.textContent, 'Baixando…');
  await p.emit('launcher-update-progress', ['instalando', 0]);
  assert.equal(label.textContent, 'Instalando…');

  finish('a atualização falhou: a assinatura não confere com o arquivo baixado');
  await p.settle();
  assert.deepEqual(p.toasts.at(-1), { msg: 'a atualização falhou: a assinatura não confere com o arquivo baixado', err: true });
  assert.equal(chip.disabled, false);
  assert.equal(chip.classList.contains('busy'), false);
  assert.equal(label.textContent, 'Atualizar para v0.26.0');
  assert.equal(chip.querySelector('b'), null, 'notes never become markup');
});

test('link buttons, the logs button and the bug button', async () => {
  const p = withUpdate(() => null);
  p.handle('open_link', ({ which }) => { if (which === 'tutoriais') throw 'não consegui abrir o navegador'; return null; });
  p.handle('open_logs', () => { throw 'pasta de logs não encontrada'; });
  p.click('link-tut-inner');  // a click inside the button counts
  await p.settle();
  assert.deepEqual(p.calls.find((c) => c.cmd === 'open_link').args, { which: 'tutoriais' });
  assert.deepEqual(p.toasts[0], { msg: 'não consegui abrir o navegador', err: true });

  // Link buttons added after the script ran work too.
  const late = p.document.createElement('a');
  late.setAttribute('data-link', 'instagram');
  late.id = 'late';
  p.document.body.appendChild(late);
  p.click('late');
  await p.settle();
  assert.deepEqual(p.calls.filter((c) => c.cmd === 'open_link').at(-1).args, { which: 'instagram' });

  p.click('btn-open-logs-acc');
  await p.settle();
  assert.deepEqual(p.toasts.at(-1), { msg: 'pasta de logs não encontrada', err: true });

  let chosen = null;
  p.document.querySelector('#sg-kind [data-v="bug"]').addEventListener('click', () => { chosen = 'bug'; });
  p.click('btn-report-bug');
  assert.deepEqual(p.views, ['suggest']);
  assert.equal(chosen, 'bug');
  assert.match(p.$('sg-text').placeholder, /^O que você fez, o que esperava/);
  assert.equal(p.document.activeElement, p.$('sg-text'));
});
