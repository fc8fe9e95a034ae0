// Update and news notices: one pop-up at a time over a glass backdrop.

// Each tool package, where its page is, and how its downloaded version is read.
const UPD_PLUGINS = [
  { id: 'zeze-rera', name: 'Zeze Rera', view: 'live', button: 'btn-install', cmd: 'get_state', key: 'payload_version' },
  { id: 'datamosh', name: 'Vorideze', view: 'datamosh', button: 'dm-btn-install', cmd: 'dm_state', key: 'downloaded' },
  { id: 'kinetto', name: 'Dururo Vuv', view: 'kinetto', button: 'kn-btn-install', cmd: 'kn_state', key: 'downloaded' },
  { id: 'tessaro', name: 'Zevodorod', view: 'tessaro', button: 'ts-btn-install', cmd: 'ts_state', key: 'downloaded' },
  { id: 'glomara', name: 'Dari', view: 'glomara', button: 'gm-btn-install', cmd: 'gm_state', key: 'downloaded' },
  { id: 'striamo', name: 'Vodiduze', view: 'striamo', button: 'cr-btn-install', cmd: 'cr_state', key: 'downloaded' },
  { id: 'decupador', name: 'Rivivuzev', view: 'decupador', button: 'dc-btn-download', cmd: 'dc_state', key: 'downloaded' },
  { id: 'stabilizer', name: 'Zarazeradu', view: 'stabilizer', button: 'sz-btn-download', cmd: 'sz_state', key: 'downloaded' },
];

// What changed in each launcher version, shown once after an update to it.
const NEWS = {
  '0.25.1': [
    'Scripts úteis: o Vudazeduraz instala com um clique no After Effects e no DaVinci Resolve e arruma o projeto inteiro por tipo e cor.',
    'O Varnotto agora se atualiza sozinho: baixa a versão nova, confere a assinatura e abre de novo já atualizado.',
  ],
};

// Updates put off with "Agora não": "<id>@<version>", until the next start.
const updSnoozed = new Set();

let updHideTimer = 0;
let newsHideTimer = 0;

function updNewer(a, b) {
  const parts = (v) => String(v == null ? '' : v).split('.').map((p) => {
    const n = Number(p);
    return Number.isFinite(n) ? n : 0;
  });
  const x = parts(a);
  const y = parts(b);
  const len = Math.max(x.length, y.length);
  for (let i = 0; i < len; i++) {
    const p = i < x.length ? x[i] : 0;
    const q = i < y.length ? y[i] : 0;
    if (p !== q) return p > q;
  }
  return false;
}

function updShown(id) {
  const el = $(id);
  return !!el && !el.hidden;
}

function updModalShow(el) {
  el.hidden = false;
  requestAnimationFrame(() => el.classList.add('show'));
}

async function updCollect() {
  const me = typeof acct !== 'undefined' && acct ? acct.me : null;
  const products = me && Array.isArray(me.products) ? me.products : [];
  const items = [];
  for (const row of UPD_PLUGINS) {
    const product = products.find((p) => p && p.id === row.id);
    if (!product || !product.latest_version) continue;
    let local;
    try {
      const state = await invoke(row.cmd, {});
      local = state ? state[row.key] : '';
    } catch (e) {
      continue;
    }
    local = local == null ? '' : String(local);
    if (local !== '' && updNewer(product.latest_version, local)) {
      items.push({ id: row.id, name: row.name, view: row.view, button: row.button, from: local, to: String(product.latest_version) });
    }
  }
  const offer = typeof lnUpdate !== 'undefined' ? lnUpdate : null;
  if (offer) {
    items.unshift({ id: 'varnotto', name: 'Varnotto', from: offer.current, to: offer.version, notes: offer.notes || '', app: true });
  }
  return items.filter((it) => !updSnoozed.has(it.id + '@' + it.to));
}

function updRow(item) {
  const li = document.createElement('li');
  li.className = 'upd-row';
  const text = document.createElement('div');
  text.className = 'upd-row-text';
  const name = document.createElement('b');
  name.textContent = item.name;
  const versions = document.createElement('span');
  versions.className = 'upd-row-versions';
  versions.textContent = item.from + ' → ' + item.to;
  text.append(name, ' ', versions);
  if (item.notes) {
    // Release notes come unsigned from the manifest: text only, never markup.
    const notes = document.createElement('span');
    notes.className = 'upd-row-notes';
    notes.textContent = ' · ' + item.notes;
    text.append(notes);
  }
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'btn small primary';
  btn.textContent = 'Atualizar';
  btn.addEventListener('click', () => {
    // Taken up: a check while its download runs still reads the old version
    // and must not offer it again over the page it is downloading in.
    updSnoozed.add(item.id + '@' + item.to);
    updClose();
    if (item.app) {
      const chip = $('launcher-update');
      if (chip) chip.click();
      return;
    }
    showView(item.view);
    setTimeout(() => {
      const target = $(item.button);
      if (target && !target.disabled) target.click();
    }, 350);
  });
  li.append(text, btn);
  return li;
}

// One check at a time: the account, the launcher's check and the timers all ask
// for one, and a second check that read the versions before the pop-up was
// answered would open it again over the page the user just went to.
let updRunning = null;
// Moves on every close, so a check that was reading versions while the user
// answered the pop-up drops what it read.
let updCloses = 0;

function updCheck() {
  if (!updRunning) updRunning = updCheckOnce().finally(() => { updRunning = null; });
  return updRunning;
}

async function updCheckOnce() {
  if (updShown('upd-modal') || updShown('news-modal')) return;
  const closes = updCloses;
  const items = await updCollect();
  if (!items.length || closes !== updCloses || updShown('upd-modal') || updShown('news-modal')) return;
  const modal = $('upd-modal');
  const list = $('upd-list');
  if (!modal || !list) return;
  list.replaceChildren(...items.map(updRow));
  $('upd-title').textContent =
    items.length === 1 ? items[0].name + ' ' + items[0].to + ' disponível' : items.length + ' atualizações disponíveis';
  modal.dataset.keys = items.map((it) => it.id + '@' + it.to).join(',');
  clearTimeout(updHideTimer);
  updModalShow(modal);
}

function updClose() {
  const modal = $('upd-modal');
  if (!modal) return;
  updCloses++;
  modal.classList.remove('show');
  clearTimeout(updHideTimer);
  updHideTimer = setTimeout(() => { modal.hidden = true; }, 260);
}

function updLater() {
  const modal = $('upd-modal');
  const keys = modal && modal.dataset.keys ? modal.dataset.keys.split(',') : [];
  for (const k of keys) if (k) updSnoozed.add(k);
  updClose();
}

async function newsCheck() {
  let version;
  try {
    version = (await invoke('get_state', {})).launcher_version;
  } catch (e) {
    return;
  }
  if (typeof version !== 'string' || !version) return;
  let seen;
  try {
    seen = localStorage.getItem('vrn-seen-version');
    localStorage.setItem('vrn-seen-version', version);
  } catch (e) {
    return;
  }
  if (!seen || seen === version || !Object.prototype.hasOwnProperty.call(NEWS, version)) return;
  const modal = $('news-modal');
  const list = $('news-list');
  if (!modal || !list) return;
  $('news-title').textContent = 'O que mudou na ' + version;
  list.replaceChildren(...NEWS[version].map((p) => {
    const li = document.createElement('li');
    li.textContent = p;
    return li;
  }));
  clearTimeout(newsHideTimer);
  updModalShow(modal);
}

function newsClose() {
  const modal = $('news-modal');
  if (!modal) return;
  modal.classList.remove('show');
  clearTimeout(newsHideTimer);
  newsHideTimer = setTimeout(() => {
    modal.hidden = true;
    updCheck();
  }, 260);
}

(() => {
  const upd = $('upd-modal');
  const news = $('news-modal');
  const later = $('upd-later');
  const ok = $('news-ok');
  if (later) later.addEventListener('click', updLater);
  if (ok) ok.addEventListener('click', newsClose);
  // A click on the backdrop itself, outside the card.
  if (upd) upd.addEventListener('click', (e) => { if (e.target === upd) updLater(); });
  if (news) news.addEventListener('click', (e) => { if (e.target === news) newsClose(); });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    if (updShown('news-modal') && news.classList.contains('show')) newsClose();
    else if (updShown('upd-modal') && upd.classList.contains('show')) updLater();
  });

  setTimeout(newsCheck, 900);
  setTimeout(updCheck, 1500);
  setInterval(() => {
    if (!document.hidden) updCheck();
  }, 6 * 60 * 60 * 1000);
})();
