// ctest-fixtures: backend
// ctest-own-display
// Six windows, one after another: on a loaded machine each takes a minute or more.
// ctest-timeout: 900
// The account page in the real window against the local backend: the sign-in
// overlay's modes, sign-up, sign-in, recovery and sign-out, and the chip.
// The sign-out confirmation is answered with xdotool, as a user would.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { waitUntil, windowsTitled } from '../harness.mjs';
import { appOnBackend, useBackend, NO_SERVER, uniqueEmail, signUpUser, press, startConfirmingGateway } from './backend.mjs';

const state = () => ({
  overlay: !document.getElementById('auth').hidden,
  title: document.getElementById('auth-title').textContent,
  sub: document.getElementById('auth-sub').textContent,
  submit: document.getElementById('auth-submit').textContent,
  toggle: document.getElementById('auth-toggle').textContent,
  passShown: !document.getElementById('auth-pass-wrap').hidden,
  passRequired: document.getElementById('auth-pass').required,
  passAuto: document.getElementById('auth-pass').getAttribute('autocomplete'),
  forgotShown: !document.getElementById('auth-forgot').hidden,
  message: document.getElementById('auth-error').textContent,
  messageOk: document.getElementById('auth-error').classList.contains('ok'),
  card: !document.getElementById('acc-server').hidden,
  chipName: document.getElementById('account-name').textContent,
  avatar: document.getElementById('account-avatar').textContent,
  accEmail: document.getElementById('acc-email').textContent,
  toast: document.getElementById('toast').textContent,
  mode: authMode,
});

// Clicks "Sair da conta" and answers the confirmation box with a key. The
// page waits on the box, so nothing is asked of the page until it is gone.
async function answerSignOut(app, key) {
  const before = windowsTitled('Varnotto');
  await app.exec(() => { setTimeout(() => document.getElementById('btn-logout').click(), 0); });
  const box = await waitUntil(() => windowsTitled('Varnotto').find((w) => !before.includes(w)), 'a confirmation box titled Varnotto');
  assert.equal(spawnSync('xdotool', ['windowfocus', '--sync', box]).status, 0);
  assert.equal(spawnSync('xdotool', ['key', key]).status, 0);
  await waitUntil(() => !windowsTitled('Varnotto').includes(box), 'the box to close');
}

function fill(app, email, password) {
  return app.exec((e, p) => {
    document.getElementById('auth-email').value = e;
    document.getElementById('auth-pass').value = p;
  }, email, password);
}

test('first start: the overlay covers the app in login mode; the modes switch their texts', async () => {
  const app = await appOnBackend();
  try {
    let s = await app.exec(state);
    assert.equal(s.overlay, true);
    assert.equal(s.card, false);
    assert.deepEqual([s.title, s.sub, s.submit, s.toggle], ['Entre na sua conta', 'Para baixar e ativar os plugins.', 'Entrar', 'Criar conta']);
    assert.deepEqual([s.passShown, s.passRequired, s.passAuto, s.forgotShown], [true, true, 'current-password', true]);

    // The form checks itself, in Portuguese: a submit always reaches the
    // page (no browser bubble in English), and nothing goes to the server.
    const checks = [
      ['login', '', 'senha-boa-1', 'Digite o seu e-mail.'],
      ['login', 'sem-arroba', 'senha-boa-1', 'Digite um e-mail válido, como nome@exemplo.com.'],
      ['login', 'nome@exemplo.com', '', 'Digite a sua senha.'],
      ['signup', 'nome@exemplo.com', '12345', 'A senha precisa ter pelo menos 6 caracteres.'],
      ['forgot', '   ', '', 'Digite o seu e-mail.'],
    ];
    for (const [mode, email, pass, text] of checks) {
      await app.exec((m) => setAuthMode(m), mode);
      await fill(app, email, pass);
      await press(app, '#auth-submit');
      assert.deepEqual(await app.exec(() => [document.getElementById('auth-error').textContent, authMode]), [text, mode],
        `${mode} ${email} ${pass}`);
    }
    await app.exec(() => setAuthMode('login'));
    await fill(app, '', '');
    assert.equal(await app.exec(() => document.getElementById('auth-pass-hint').hidden), true);

    await press(app, '#auth-toggle');
    s = await app.exec(state);
    assert.deepEqual([s.mode, s.title, s.sub, s.submit, s.toggle], ['signup', 'Crie sua conta', 'Grátis.', 'Criar conta', 'Já tenho conta']);
    assert.deepEqual([s.passShown, s.passAuto, s.forgotShown], [true, 'new-password', false]);
    // Sign-up says what a password needs.
    assert.deepEqual(await app.exec(() => [document.getElementById('auth-pass-hint').hidden, document.getElementById('auth-pass-hint').textContent]),
      [false, 'Pelo menos 6 caracteres.']);

    await press(app, '#auth-toggle');
    await press(app, '#auth-forgot');
    s = await app.exec(state);
    assert.deepEqual([s.mode, s.title, s.submit, s.toggle], ['forgot', 'Recuperar senha', 'Enviar link', 'Voltar para o login']);
    assert.deepEqual([s.passShown, s.passRequired, s.forgotShown], [false, false, false]);

    // Recovery answered with success: back to login with the sentence in the success colour.
    await app.exec((e) => { document.getElementById('auth-email').value = e; }, '  ' + uniqueEmail('esqueci') + ' ');
    await press(app, '#auth-submit');
    await app.waitFor(() => authMode === 'login');
    s = await app.exec(state);
    assert.equal(s.message, 'Se existir uma conta com este e-mail, o link chega em instantes.');
    assert.equal(s.messageOk, true);
    // A mode switch clears the line and its success style.
    await press(app, '#auth-toggle');
    s = await app.exec(state);
    assert.deepEqual([s.message, s.messageOk], ['', false]);

    // A failed recovery keeps the mode, with the error in the card, not in a toast.
    useBackend(app.root, NO_SERVER);
    await press(app, '#auth-toggle');
    await press(app, '#auth-forgot');
    await app.exec((e) => { document.getElementById('auth-email').value = e; }, uniqueEmail('esqueci'));
    await press(app, '#auth-submit');
    await app.waitFor(() => document.getElementById('auth-error').textContent !== '');
    s = await app.exec(state);
    assert.equal(s.mode, 'forgot');
    assert.match(s.message, /^sem conexão com o servidor \(.+\)$/);
    assert.equal(s.messageOk, false);
    assert.equal(await app.exec(() => document.getElementById('auth-submit').disabled), false);
  } finally {
    await app.close();
  }
});

test('sign-up signs in at once; sign-out asks first and brings the overlay back', async () => {
  const app = await appOnBackend();
  try {
    const email = uniqueEmail('novo');
    await press(app, '#auth-toggle');
    await fill(app, ` ${email} `, 'senha-boa-1');
    await press(app, '#auth-submit');
    await app.waitFor(() => document.getElementById('auth').hidden);
    let s = await app.exec(state);
    assert.equal(s.toast, 'Conta criada.');
    assert.equal(s.card, true);
    assert.equal(s.chipName, email);
    assert.equal(s.avatar, 'N');
    assert.equal(s.accEmail, email);
    assert.equal(await app.exec(() => document.getElementById('auth-pass').value), '');

    // The chip opens the account view.
    await press(app, '#account-chip');
    assert.equal(await app.exec(() => document.getElementById('view-account').classList.contains('active')), true);

    // The confirmation is the product's own box over the window, titled
    // "Varnotto" (the web view's stock one is titled with the page's address).
    // Escape cancels it: nothing changes.
    await answerSignOut(app, 'Escape');
    s = await app.exec(state);
    assert.equal(s.overlay, false);
    assert.equal((await app.invoke('account_state')).value.logged_in, true);

    await answerSignOut(app, 'Return');
    await app.waitFor(() => !document.getElementById('auth').hidden);
    s = await app.exec(state);
    assert.equal(s.card, false);
    assert.equal(s.mode, 'login');
    // The chip forgets the e-mail it showed.
    assert.deepEqual([s.chipName, s.avatar, s.accEmail], ['Conta', '?', '—']);
  } finally {
    await app.close();
  }
});

test('sign-in: a wrong password stays in the card; the right one closes the overlay', async () => {
  const email = uniqueEmail('entrar');
  await signUpUser(email);
  const app = await appOnBackend();
  try {
    await fill(app, email, 'errada-123');
    await press(app, '#auth-submit');
    await app.waitFor(() => document.getElementById('auth-error').textContent !== '');
    let s = await app.exec(state);
    assert.equal(s.message, 'e-mail ou senha incorretos');
    assert.equal(s.messageOk, false);
    assert.equal(s.overlay, true);
    assert.equal(s.mode, 'login');
    assert.equal(await app.exec(() => document.getElementById('auth-submit').disabled), false);

    await fill(app, email, 'senha-boa-1');
    await press(app, '#auth-submit');
    await app.waitFor(() => document.getElementById('auth').hidden);
    s = await app.exec(state);
    assert.equal(s.chipName, email);
    assert.equal(s.avatar, email[0].toUpperCase());
  } finally {
    await app.close();
  }
});

test('a signed-in account with an empty e-mail shows the neutral chip', async () => {
  const app = await appOnBackend();
  try {
    await app.exec(() => {
      acct = { server: true, logged_in: true, email: '', me: null, error: null };
      renderAccount();
    });
    const s = await app.exec(state);
    assert.deepEqual([s.chipName, s.avatar, s.accEmail, s.overlay], ['Conta', '?', '—', false]);
  } finally {
    await app.close();
  }
});

test('sign-up that must be confirmed first: back to login with the sentence in the success colour', async () => {
  const gw = await startConfirmingGateway();
  const app = await appOnBackend({ VRN_BACKEND_URL: gw.url, VRN_BACKEND_ANON_KEY: gw.anonKey });
  try {
    await press(app, '#auth-toggle');
    await fill(app, uniqueEmail('confirma'), 'senha-boa-1');
    await press(app, '#auth-submit');
    await app.waitFor(() => authMode === 'login');
    const s = await app.exec(state);
    assert.equal(s.message, 'Conta criada. Confirme pelo link que enviamos para o seu e-mail e depois entre.');
    assert.equal(s.messageOk, true);
    assert.equal(s.overlay, true);
  } finally {
    await app.close();
    await gw.stop();
  }
});

test('a failed account read while signed in toasts its error and keeps the user in', async () => {
  const email = uniqueEmail('offline');
  await signUpUser(email);
  const app = await appOnBackend();
  try {
    await fill(app, email, 'senha-boa-1');
    await press(app, '#auth-submit');
    await app.waitFor(() => document.getElementById('auth').hidden);
    // The backend goes away: the stored session is still valid for an hour.
    useBackend(app.root, NO_SERVER);
    await app.execAsync(() => loadAccount());
    const s = await app.exec(state);
    assert.match(s.toast, /^sem conexão com o servidor \(.+\)$/);
    assert.equal(await app.exec(() => document.getElementById('toast').classList.contains('err')), true);
    assert.equal(s.overlay, false);
    assert.equal(s.chipName, email);
  } finally {
    await app.close();
  }
});
