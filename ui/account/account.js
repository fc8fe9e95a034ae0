// The account: sign-in overlay, account chip and account card, plus the
// page-wide account state `acct` that the other pages read.

var acct = null;
var authMode = 'login';

var AUTH_MODES = {
  login: {
    title: 'Entre na sua conta', sub: 'Para baixar e ativar os plugins.', submit: 'Entrar',
    toggle: 'Criar conta', pass: true, autocomplete: 'current-password', forgot: true
  },
  signup: {
    title: 'Crie sua conta', sub: 'Grátis.', submit: 'Criar conta',
    toggle: 'Já tenho conta', pass: true, autocomplete: 'new-password', forgot: false
  },
  forgot: {
    title: 'Recuperar senha', sub: 'Enviamos um link para criar uma senha nova.', submit: 'Enviar link',
    toggle: 'Voltar para o login', pass: false, autocomplete: 'current-password', forgot: false
  }
};

function errText(e) {
  if (e && typeof e === 'object' && 'message' in e) return String(e.message);
  return String(e);
}

function authMessage(text, ok) {
  var el = $('auth-error');
  el.textContent = text || '';
  el.classList.toggle('ok', !!ok);
}

function setAuthMode(mode) {
  var m = AUTH_MODES[mode] || AUTH_MODES.login;
  authMode = AUTH_MODES[mode] ? mode : 'login';
  $('auth-title').textContent = m.title;
  $('auth-sub').textContent = m.sub;
  $('auth-submit').textContent = m.submit;
  $('auth-toggle').textContent = m.toggle;
  var pass = $('auth-pass');
  $('auth-pass-wrap').hidden = !m.pass;
  pass.required = m.pass;
  pass.disabled = !m.pass;
  pass.setAttribute('autocomplete', m.autocomplete);
  $('auth-forgot').hidden = !m.forgot;
  $('auth-pass-hint').hidden = authMode !== 'signup';
  authMessage('', false);
}

// The form checks itself, in Portuguese: the web view's own bubbles would
// speak English. The first problem found is the answer; none gives ''.
function authFieldsProblem() {
  var email = $('auth-email');
  if (!email.value.trim()) return 'Digite o seu e-mail.';
  if (email.validity.typeMismatch) return 'Digite um e-mail válido, como nome@exemplo.com.';
  if (!AUTH_MODES[authMode].pass) return '';
  var pass = $('auth-pass').value;
  if (!pass) return 'Digite a sua senha.';
  if (pass.length < 6) return 'A senha precisa ter pelo menos 6 caracteres.';
  return '';
}

function renderAccount() {
  var overlay = $('auth');
  var card = $('acc-server');
  if (!acct) {
    overlay.hidden = true;
    card.hidden = true;
    return;
  }
  if (!acct.logged_in) {
    overlay.hidden = false;
    card.hidden = true;
    // Signed out: the chip forgets the account it showed.
    $('account-name').textContent = 'Conta';
    $('account-avatar').textContent = '?';
    $('acc-email').textContent = '—';
    return;
  }
  overlay.hidden = true;
  card.hidden = false;
  var email = acct.email || '';
  $('account-name').textContent = email || 'Conta';
  $('account-avatar').textContent = email ? email.charAt(0).toUpperCase() : '?';
  $('acc-email').textContent = email || '—';
}

async function loadAccount() {
  try {
    acct = await invoke('account_state');
  } catch (e) {
    acct = null;
    toast('Não foi possível ler a conta: ' + errText(e), true);
  }
  renderAccount();
  if (acct && acct.error && acct.logged_in) toast(acct.error, true);
  if (typeof updCheck === 'function') setTimeout(updCheck, 800);
}

(function () {
  var form = $('auth-form');

  form.addEventListener('submit', async function (e) {
    e.preventDefault();
    var problem = authFieldsProblem();
    if (problem) {
      authMessage(problem, false);
      return;
    }
    var email = $('auth-email').value.trim();
    var password = $('auth-pass').value;
    var submit = $('auth-submit');
    authMessage('', false);
    submit.disabled = true;
    try {
      if (authMode === 'login') {
        await invoke('account_login', { email: email, password: password });
        $('auth-pass').value = '';
        await loadAccount();
        if (typeof refresh === 'function') refresh();
      } else if (authMode === 'signup') {
        var sentence = await invoke('account_signup', { email: email, password: password });
        $('auth-pass').value = '';
        await loadAccount();
        if (acct && !acct.logged_in) {
          setAuthMode('login');
          authMessage(sentence, true);
        } else {
          toast(sentence);
        }
      } else {
        await invoke('account_recover', { email: email });
        setAuthMode('login');
        authMessage('Se existir uma conta com este e-mail, o link chega em instantes.', true);
      }
    } catch (err) {
      authMessage(errText(err), false);
    } finally {
      submit.disabled = false;
    }
  });

  $('auth-toggle').addEventListener('click', function () {
    setAuthMode(authMode === 'login' ? 'signup' : 'login');
  });
  $('auth-forgot').addEventListener('click', function () { setAuthMode('forgot'); });

  $('btn-logout').addEventListener('click', async function () {
    if (!window.confirm('Sair da conta?')) return;
    try {
      await invoke('account_logout');
    } catch (err) {
      toast(errText(err), true);
    }
    setAuthMode('login');
    await loadAccount();
  });

  $('account-chip').addEventListener('click', function () {
    if (typeof showView === 'function') showView('account');
  });

  // Before the first signed-in state the chip shows a neutral face.
  $('account-name').textContent = 'Conta';
  $('account-avatar').textContent = '?';

  setAuthMode('login');
  loadAccount();
  // A tick that falls while the window is hidden is skipped, not deferred.
  setInterval(function () {
    if (document.visibilityState === 'visible') loadAccount();
  }, 6 * 3600 * 1000);
})();
