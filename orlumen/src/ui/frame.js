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
