// The app's frame: tabs and views, the toast and the modal form every view
// and the studio use.
import { esc } from '../util/format.js';
const $ = (id) => document.getElementById(id);
const renderers = {};
let current = 'studio';
let toastTimer = null;

export function toast(text) {
  const el = $('ol-toast');
  if (!el) return;
  el.textContent = String(text ?? '');
  el.classList.add('on');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('on'), 2600);
}

export function errorText(e) {
  return e && typeof e === 'object' && 'message' in e ? e.message : String(e);
}

export function registerView(name, render) {
  renderers[name] = render;
}

export function currentView() {
  return current;
}

export async function showView(name, ...args) {
  current = name;
  for (const b of document.querySelectorAll('.ol-tab')) b.classList.toggle('on', b.dataset.view === name);
  for (const v of document.querySelectorAll('.ol-view')) v.classList.toggle('on', v.id === 'view-' + name);
  if (name === 'studio') {
    window.dispatchEvent(new Event('resize'));
    return;
  }
  const el = $('view-' + name);
  const render = renderers[name];
  if (!el || !render) return;
  el.innerHTML = '<div class="ol-loading">Carregando…</div>';
  try {
    await render(el, ...args);
  } catch (e) {
    toast(errorText(e));
  }
}

export function initTabs() {
  for (const b of document.querySelectorAll('.ol-tab')) b.addEventListener('click', () => showView(b.dataset.view));
}

// A small form in a dialog. `body` is HTML (built with esc for outside
// texts); answers an object of the named fields' values (check boxes as
// booleans, multi-selects as arrays), or null when cancelled.
export function form({ title, body, ok = 'OK', validate } = {}) {
  const modal = $('ol-modal');
  const formEl = $('ol-modal-form');
  $('ol-modal-title').textContent = title || '';
  $('ol-modal-body').innerHTML = body || '';
  $('ol-modal-ok').textContent = ok;
  modal.hidden = false;
  const first = formEl.querySelector('#ol-modal-body input:not([type=hidden]):not([type=checkbox]):not([type=radio]):not([type=file]), #ol-modal-body select, #ol-modal-body textarea');
  if (first) {
    first.focus();
    if (typeof first.select === 'function') try { first.select(); } catch { /* not selectable */ }
  }
  return new Promise((resolve) => {
    const done = (value) => {
      modal.hidden = true;
      formEl.removeEventListener('submit', onSubmit);
      $('ol-modal-cancel').removeEventListener('click', onCancel);
      document.removeEventListener('keydown', onKey, true);
      $('ol-modal-body').innerHTML = '';
      resolve(value);
    };
    const onSubmit = (ev) => {
      ev.preventDefault();
      const values = {};
      for (const el of formEl.querySelectorAll('[name]')) {
        if (el.type === 'checkbox') {
          if (el.dataset.group) (values[el.dataset.group] ||= []), el.checked && values[el.dataset.group].push(el.value);
          else values[el.name] = el.checked;
        } else if (el.type === 'radio') {
          if (el.checked) values[el.name] = el.value;
        } else if (el.type === 'file') {
          values[el.name] = el.files && el.files[0] ? el.files[0] : null;
        } else {
          values[el.name] = el.value;
        }
      }
      if (validate) {
        const problem = validate(values);
        if (problem) { toast(problem); return; }
      }
      done(values);
    };
    const onCancel = () => done(null);
    const onKey = (ev) => { if (ev.key === 'Escape') { ev.preventDefault(); done(null); } };
    formEl.addEventListener('submit', onSubmit);
    $('ol-modal-cancel').addEventListener('click', onCancel);
    document.addEventListener('keydown', onKey, true);
  });
}

// A question with one confirm button: true or false.
export async function confirmBox(title, text, ok) {
  const r = await form({ title, body: `<p class="ol-note">${esc(text)}</p>`, ok });
  return r !== null;
}

// A dialog of its own over everything (results, level-ups, cards): `html` is
// built with esc for outside texts; the answer is the value of the button
// pressed, or null for Escape. Dialogs wait for the one before them.
let dialogs = Promise.resolve();
export function dialog({ title, html = '', buttons = [{ label: 'OK', value: true, primary: true }], className = '' }) {
  const shown = dialogs.then(() => new Promise((resolve) => {
    const el = document.createElement('div');
    el.className = 'ol-modal ol-popup';
    el.innerHTML = `<div class="ol-dialog ${className}" role="dialog"><h3></h3><div class="ol-dialog-body">${html}</div>
      <div class="ol-modal-actions"></div></div>`;
    el.querySelector('h3').textContent = title || '';
    const row = el.querySelector('.ol-modal-actions');
    const done = (value) => {
      document.removeEventListener('keydown', onKey, true);
      el.remove();
      resolve(value);
    };
    const onKey = (ev) => { if (ev.key === 'Escape') { ev.preventDefault(); done(null); } };
    for (const b of buttons) {
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'ol-btn' + (b.primary ? ' primary' : '');
      btn.textContent = b.label;
      btn.addEventListener('click', () => done(b.value));
      row.appendChild(btn);
    }
    document.addEventListener('keydown', onKey, true);
    document.body.appendChild(el);
  }));
  dialogs = shown.catch(() => {});
  return shown;
}
