// The decupador view in a DOM under node: the page's own markup, stand-ins
// for the frame's bridge (events the test emits), local storage, and a 2D
// context that records what is drawn.
import { load } from './harness.mjs';
import { readUi } from '../../support/ui.mjs';

const PART = readUi('decupador/decupador.html');
const EXPORT = readUi('decupador/export.html');
const STABTEST = readUi('decupador/stabtest.html');

// Every call and property set on a canvas context, with the fill style each
// fill used.
export function recorder() {
  const ops = [];
  const state = { fillStyle: '', strokeStyle: '', lineWidth: 1, textAlign: 'start', font: '' };
  const ctx = new Proxy(state, {
    get(t, k) {
      if (k in t) return t[k];
      if (k === 'ops') return ops;
      return (...args) => ops.push({ op: k, args, fill: t.fillStyle, stroke: t.strokeStyle, width: t.lineWidth, align: t.textAlign });
    },
    set(t, k, v) {
      t[k] = v;
      return true;
    },
  });
  return ctx;
}

// Options: storage (local-storage entries, values JSON-encoded here unless
// given as { raw: text }),
// state (dc_state's answer, or an Error to fail it), sz (sz_state's answer;
// none: the command fails), analyze (dc_analyze's
// handler; default: a run that waits for finish()), width (the timeline's
// CSS width).
export function loadView({ storage = {}, state = { downloaded: '1.0.0' }, sz, analyze, width = 652 } = {}) {
  const listeners = {};
  let finishRun = null;
  const contexts = [];
  const p = load({
    scenes: null,
    body: `<span id="dc-nav-dot"></span><main id="main"><section class="view active" id="view-decupador">${PART}</section></main>` +
      `<div class="modal" id="dc-export-modal" hidden>${EXPORT}</div><div class="modal" id="dc-st-modal" hidden>${STABTEST}</div>` +
      '<div id="toast"></div>',
    before(w, handlers) {
      for (const [k, v] of Object.entries(storage)) w.localStorage.setItem(k, v && v.raw !== undefined ? v.raw : JSON.stringify(v));
      w.$ = (id) => w.document.getElementById(id);
      w.__VRN__ = {
        listen(name, fn) {
          const set = listeners[name] || (listeners[name] = new Set());
          const h = (e) => fn(e);
          set.add(h);
          return Promise.resolve(() => set.delete(h));
        },
        convertFileSrc: (path) => 'http://127.0.0.1:1/asset' + path,
      };
      // Canvases have a size only when the test gives one.
      const proto = w.HTMLCanvasElement.prototype;
      proto.getContext = function () {
        if (!this.__ctx) {
          this.__ctx = recorder();
          contexts.push(this.__ctx);
        }
        return this.__ctx;
      };
      for (const k of ['clientWidth', 'clientHeight']) {
        Object.defineProperty(proto, k, { configurable: true, get() { return (this.__size || [0, 0])[k === 'clientWidth' ? 0 : 1]; } });
      }
      handlers.dc_state = () => {
        if (state instanceof Error) throw state.message;
        return state;
      };
      if (sz) handlers.sz_state = () => sz;
      handlers.dc_analyze = analyze || (() => new Promise((resolve) => { finishRun = resolve; }));
      handlers.dc_cancel = () => null;
      handlers.dc_thumb = () => 'AAAA';
    },
  });
  const { w } = p;
  const $ = (id) => w.document.getElementById(id);
  const tl = $('dc-tl');
  tl.__size = [width, 192];
  tl.getBoundingClientRect = () => ({ left: 0, top: 0, width, height: 192, right: width, bottom: 192 });
  return {
    ...p,
    $,
    listeners,
    // Sent to every handler listening now (none: the page is not listening).
    emit(name, payload) {
      for (const h of [...(listeners[name] || [])]) h({ event: name, payload });
    },
    listening: (name) => (listeners[name] ? listeners[name].size : 0),
    finish(value = null) {
      const f = finishRun;
      finishRun = null;
      f(value);
    },
    running: () => !!finishRun,
    timeline: () => tl.getContext('2d'),
    stored: (k) => {
      const t = w.localStorage.getItem(k);
      return t == null ? undefined : JSON.parse(t);
    },
    key(key, o = {}) {
      const e = new w.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...o });
      (o.target || w.document.body).dispatchEvent(e);
      return e.defaultPrevented;
    },
    texts: (sel) => Array.from(w.document.querySelectorAll(sel)).map((e) => e.textContent),
  };
}

// Lets the page's promise chains and zero-delay timers run.
export async function settle(v, rounds = 4) {
  for (let i = 0; i < rounds; i++) await new Promise((r) => v.w.setTimeout(r, 0));
}
