// Runs page scripts of ui/ in a DOM with stand-ins for the frame's helpers
// (invoke, $, toast, pill, showView), the bridge's events and a clock that
// the test moves by hand.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { JSDOM } from 'jsdom';

const UI = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', '..', 'ui');
const read = (rel) => readFileSync(join(UI, rel), 'utf8');

// The frame's markup that these scripts touch; the parts come from their areas.
const FRAME = `
<aside class="rail">
  <nav data-group="scripts"><button class="product nav-mini" data-view="scripts" id="rail-scripts">Scripts úteis</button></nav>
  <button class="rail-link" data-link="tutoriais" id="link-tut"><span id="link-tut-inner">Tutoriais</span></button>
  <button class="rail-link" id="btn-report-bug">Bug</button>
  <div class="rail-foot">
    <span id="launcher-version">Varnotto v0.25.1</span>
    <button class="launcher-update" id="launcher-update" type="button" hidden></button>
  </div>
</aside>
<main>
  <section class="view" id="view-account">
    <button id="btn-check-update">Procurar atualização agora</button>
    <button id="btn-open-logs-acc">Abrir pasta de logs</button>
  </section>
  <section class="view" id="view-suggest">
    <div id="sg-kind"><button data-v="ideia" class="on">Ideia</button><button data-v="bug">Bug</button></div>
    <textarea id="sg-text"></textarea>
  </section>
  <button id="btn-install">Instalar</button>
  <button id="dm-btn-install">Instalar</button>
  <button id="dc-btn-download">Baixar</button>
  <section class="view" id="view-scripts">${read('scripts/scripts.html')}</section>
</main>
<div id="toast"></div>
${read('update/notices.html')}
`;

export function page({ scripts, storage = {}, acct = null } = {}) {
  const dom = new JSDOM(`<!doctype html><html><body>${FRAME}</body></html>`, {
    url: 'http://app.test/',
    runScripts: 'dangerously',
    pretendToBeVisual: true,
  });
  const w = dom.window;
  for (const [k, v] of Object.entries(storage)) w.localStorage.setItem(k, v);

  // A clock that only moves when the test says so.
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  w.setTimeout = (fn, ms = 0) => {
    const id = nextId++;
    timers.set(id, { fn, at: now + ms });
    return id;
  };
  w.setInterval = (fn, ms) => {
    const id = nextId++;
    timers.set(id, { fn, at: now + ms, every: ms });
    return id;
  };
  w.clearTimeout = w.clearInterval = (id) => timers.delete(id);
  w.requestAnimationFrame = (fn) => w.setTimeout(fn, 16);

  const calls = [];
  const handlers = {};
  const toasts = [];
  const views = [];
  const listeners = {};
  const confirms = [];
  let confirmAnswer = true;

  w.invoke = (cmd, args) => {
    calls.push({ cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
    const h = handlers[cmd];
    if (!h) return Promise.reject('comando desconhecido: ' + cmd);
    return new Promise((resolve, reject) => {
      try {
        const r = h(args);
        if (r && typeof r.then === 'function') r.then(resolve, reject);
        else resolve(r);
      } catch (e) {
        reject(e);
      }
    });
  };
  w.$ = (id) => w.document.getElementById(id);
  w.toast = (msg, isErr = false) => toasts.push({ msg: String(msg), err: !!isErr });
  w.pill = (text, kind) => {
    const s = w.document.createElement('span');
    s.className = 'pill ' + kind;
    s.textContent = text;
    return s;
  };
  w.showView = (name) => views.push(name);
  w.acct = acct;
  w.confirm = (q) => {
    confirms.push(q);
    return confirmAnswer;
  };
  w.__VRN__ = {
    listen: (event, h) => {
      (listeners[event] ||= []).push(h);
      return Promise.resolve(() => {});
    },
  };

  const settle = async () => {
    for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
  };

  const api = {
    window: w,
    document: w.document,
    $: (id) => w.document.getElementById(id),
    calls,
    toasts,
    views,
    confirms,
    handle(cmd, fn) {
      handlers[cmd] = fn;
    },
    answerConfirm(v) {
      confirmAnswer = v;
    },
    // Runs a script of ui/ as the page would, sharing one global scope.
    load(rel) {
      const s = w.document.createElement('script');
      s.textContent = read(rel);
      w.document.body.appendChild(s);
    },
    async emit(event, payload) {
      for (const h of listeners[event] || []) h({ event, payload });
      await settle();
    },
    // Moves the clock, running due timers in order, and lets promises settle.
    async advance(ms) {
      const end = now + ms;
      await settle();
      for (;;) {
        let due = null;
        for (const [id, t] of timers) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
        if (!due) break;
        const [id, t] = due;
        now = t.at;
        if (t.every) t.at += t.every;
        else timers.delete(id);
        t.fn();
        await settle();
      }
      now = end;
      await settle();
    },
    settle,
    click(id) {
      api.$(id).dispatchEvent(new w.MouseEvent('click', { bubbles: true }));
    },
    shown(id) {
      const el = api.$(id);
      return !el.hidden && el.classList.contains('show');
    },
    eval(expr) {
      return w.eval(expr);
    },
  };
  for (const s of scripts || []) api.load(s);
  return api;
}
