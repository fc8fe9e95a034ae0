// A stand-in for the After Effects object model that the organiser touches, and a
// node `vm` context trimmed to what an ECMAScript 3 engine offers.
import vm from 'node:vm';
import fs from 'node:fs';
import * as acorn from 'acorn';

// Built-ins that ECMAScript 3 defines; everything else is removed from the context.
const ES3 = {
  global: ['NaN', 'Infinity', 'undefined', 'eval', 'parseInt', 'parseFloat', 'isNaN', 'isFinite',
    'decodeURI', 'decodeURIComponent', 'encodeURI', 'encodeURIComponent', 'escape', 'unescape',
    'Object', 'Function', 'Array', 'String', 'Boolean', 'Number', 'Date', 'RegExp', 'Math',
    'Error', 'EvalError', 'RangeError', 'ReferenceError', 'SyntaxError', 'TypeError', 'URIError'],
  Object: ['length', 'name', 'prototype'],
  'Object.prototype': ['constructor', 'toString', 'toLocaleString', 'valueOf', 'hasOwnProperty',
    'isPrototypeOf', 'propertyIsEnumerable', '__proto__'],
  'Function.prototype': ['constructor', 'toString', 'apply', 'call', 'length', 'name'],
  Array: ['length', 'name', 'prototype'],
  'Array.prototype': ['constructor', 'toString', 'toLocaleString', 'concat', 'join', 'pop', 'push',
    'reverse', 'shift', 'slice', 'sort', 'splice', 'unshift', 'length'],
  String: ['length', 'name', 'prototype', 'fromCharCode'],
  'String.prototype': ['constructor', 'toString', 'valueOf', 'charAt', 'charCodeAt', 'concat',
    'indexOf', 'lastIndexOf', 'localeCompare', 'match', 'replace', 'search', 'slice', 'split',
    'substring', 'substr', 'toLowerCase', 'toLocaleLowerCase', 'toUpperCase', 'toLocaleUpperCase', 'length'],
  Number: ['length', 'name', 'prototype', 'MAX_VALUE', 'MIN_VALUE', 'NaN', 'NEGATIVE_INFINITY', 'POSITIVE_INFINITY'],
  'Number.prototype': ['constructor', 'toString', 'toLocaleString', 'valueOf', 'toFixed', 'toExponential', 'toPrecision'],
  Date: ['length', 'name', 'prototype', 'parse', 'UTC'],
  Math: ['E', 'LN10', 'LN2', 'LOG10E', 'LOG2E', 'PI', 'SQRT1_2', 'SQRT2', 'abs', 'acos', 'asin', 'atan',
    'atan2', 'ceil', 'cos', 'exp', 'floor', 'log', 'max', 'min', 'pow', 'random', 'round', 'sin', 'sqrt', 'tan'],
};
const DATE_PROTO_DROP = ['toISOString', 'toJSON'];

export function trimToEs3(context, hostNames) {
  vm.runInContext(`(function (keep, hostNames, dateDrop) {
    // Take what the pruning needs before it is pruned itself.
    var g = globalThis, names = Object.getOwnPropertyNames, symbols = Object.getOwnPropertySymbols;
    function inList(list, k) {
      for (var i = 0; i < list.length; i++) if (list[i] === k) return true;
      return false;
    }
    function prune(obj, allowed) {
      var own = names(obj), syms = symbols(obj), i;
      for (i = 0; i < own.length; i++) if (!inList(allowed, own[i])) delete obj[own[i]];
      for (i = 0; i < syms.length; i++) delete obj[syms[i]];
    }
    var targets = [
      ['Object.prototype', Object.prototype], ['Function.prototype', Function.prototype],
      ['Array', Array], ['Array.prototype', Array.prototype], ['String', String],
      ['String.prototype', String.prototype], ['Number', Number], ['Number.prototype', Number.prototype],
      ['Date', Date], ['Math', Math], ['Object', Object],
    ];
    for (var i = 0; i < targets.length; i++) prune(targets[i][1], keep[targets[i][0]]);
    for (i = 0; i < dateDrop.length; i++) delete Date.prototype[dateDrop[i]];
    var globals = names(g);
    for (i = 0; i < globals.length; i++) {
      if (!inList(keep.global, globals[i]) && !inList(hostNames, globals[i])) delete g[globals[i]];
    }
  })`, context)(ES3, hostNames, DATE_PROTO_DROP);
}

/** Parses the text as ECMAScript 3; throws a SyntaxError with the position when it is not. */
export function parseEs3(text) {
  return acorn.parse(text, { ecmaVersion: 3, allowReserved: 'never', sourceType: 'script', locations: true });
}

// ---- the object model of the organiser ----------------------------------------------------

let nextId = 1;

export class FileSource { constructor(isStill = false) { this.isStill = isStill; } }
export class SolidSource { constructor() { this.isStill = true; } }
export class PlaceholderSource { constructor() { this.isStill = false; } }

export class Layer {
  constructor(props = {}) {
    this.name = props.name || 'camada';
    this._label = props.label ?? 0;
    this.locked = !!props.locked;
    this.nullLayer = !!props.nullLayer;
    this.adjustmentLayer = !!props.adjustmentLayer;
    this.log = null;
  }
  get label() { return this._label; }
  set label(v) {
    if (this.locked) throw Object.assign(new Error('camada travada: ' + this.name), { line: 7 });
    this.log?.push(`layer ${this.name} ${v}`);
    this._label = v;
  }
}
export class AVLayer extends Layer {
  constructor(source, props = {}) { super(props); this.source = source || null; }
}
export class TextLayer extends AVLayer {}
export class ShapeLayer extends AVLayer {}
export class CameraLayer extends Layer {}
export class LightLayer extends Layer {}

export class Item {
  constructor(project, name) {
    this.id = nextId++;
    this.project = project;
    this._name = name;
    this._label = 0;
    this._parent = null;
  }
  get name() { return this._name; }
  set name(v) { this.project.log.push(`rename ${this._name} -> ${v}`); this._name = v; }
  get label() { return this._label; }
  set label(v) { this.project.log.push(`label ${this._name} ${v}`); this._label = v; }
  get parentFolder() { return this._parent; }
  set parentFolder(f) {
    if (!(f instanceof FolderItem)) throw new Error('not a folder');
    this.project.log.push(`move ${this._name} -> ${f._name}`);
    this._parent._children.splice(this._parent._children.indexOf(this), 1);
    f._children.push(this);
    this._parent = f;
  }
  get usedIn() {
    const users = this.project._all.filter((c) => c instanceof CompItem && c._layers.some((l) => l.source === this));
    return this.project.ctxArray(users);
  }
  remove() {
    this.project.log.push(`remove ${this._name}`);
    this._parent._children.splice(this._parent._children.indexOf(this), 1);
    this.project._all.splice(this.project._all.indexOf(this), 1);
  }
}
export class FolderItem extends Item {
  constructor(project, name) { super(project, name); this._children = []; }
  get numItems() { return this._children.length; }
  item(i) { return this._children[i - 1]; }
}
export class CompItem extends Item {
  constructor(project, name) { super(project, name); this._layers = []; }
  get numLayers() { return this._layers.length; }
  layer(i) { return this._layers[i - 1]; }
  addLayer(layer) { layer.log = this.project.log; this._layers.push(layer); return layer; }
}
export class FootageItem extends Item {
  constructor(project, name, { source, file, hasVideo = true, hasAudio = false, missing = false } = {}) {
    super(project, name);
    this.mainSource = source || new FileSource(false);
    this.file = file === undefined ? { name: encodeURI(name) } : file;
    this.hasVideo = hasVideo;
    this.hasAudio = hasAudio;
    this.footageMissing = missing;
  }
}

export class Project {
  constructor(ctxArray, fileName = null) {
    this.ctxArray = ctxArray;
    this.log = [];
    this._all = [];
    this.rootFolder = new FolderItem(this, 'Root');
    this.file = fileName === null ? null : { name: fileName };
    const project = this;
    this.items = { addFolder(name) { project.log.push(`addFolder ${name}`); return project._add(new FolderItem(project, name), null); } };
  }
  get numItems() { return this._all.length; }
  item(i) { return this._all[i - 1]; }
  _add(item, parent) {
    const p = parent || this.rootFolder;
    item._parent = p;
    p._children.push(item);
    this._all.push(item);
    return item;
  }
  folder(name, parent) { return this._add(new FolderItem(this, name), parent); }
  comp(name, parent) { return this._add(new CompItem(this, name), parent); }
  footage(name, opts, parent) { return this._add(new FootageItem(this, name, opts), parent); }
  /** Where each item lies and its label, for assertions. */
  where(item) { return item._parent === this.rootFolder ? '' : item._parent._name; }
}

// ScriptUI for the panel: a palette records its controls.
class Control {
  constructor(type, text) { this.type = type; this.text = text; this.graphics = { PenType: { SOLID_COLOR: 0 }, newPen: () => ({}) }; }
}
export class Panel {}
export class Window {
  constructor(type, title, bounds, props) {
    Window.created.push(this);
    this.type = type; this.title = title; this.props = props; this.children = []; this.shown = false;
    this.layout = { layout() {}, resize() {} };
  }
  add(type, bounds, text) { const c = new Control(type, text); this.children.push(c); return c; }
  center() {}
  show() { this.shown = true; }
}
Window.created = [];

/**
 * Runs the script in a fresh ES3 context. `test` true defines OVE_TEST so the script only
 * hands over its routines. Returns the context's globals and the recorders.
 */
export function load(scriptPath, { test = true, settings = {} } = {}) {
  const text = fs.readFileSync(scriptPath, 'utf8');
  parseEs3(text);
  const alerts = [];
  const undo = [];
  const stored = { ...settings };
  const app = {
    project: null,
    beginUndoGroup(name) { undo.push('begin ' + name); },
    endUndoGroup() { undo.push('end'); },
    settings: {
      haveSetting: (s, k) => Object.prototype.hasOwnProperty.call(stored, s + '/' + k),
      getSetting: (s, k) => stored[s + '/' + k],
      saveSetting: (s, k, v) => { stored[s + '/' + k] = v; },
    },
  };
  const host = {
    app, alert: (msg, title) => { alerts.push(title === undefined ? [msg] : [msg, title]); },
    CompItem, FootageItem, FolderItem, SolidSource, PlaceholderSource, FileSource,
    AVLayer, TextLayer, ShapeLayer, CameraLayer, LightLayer, Panel, Window,
  };
  if (test) host.OVE_TEST = {};
  const context = vm.createContext({ ...host });
  const ctxArray = vm.runInContext('(function () { var a = []; for (var i = 0; i < arguments.length; i++) a.push(arguments[i]); return a; })', context);
  trimToEs3(context, Object.keys(host));
  vm.runInContext(text, context, { filename: scriptPath });
  return {
    context, app, alerts, undo, stored,
    hook: host.OVE_TEST,
    /** Globals the script left behind (a panel shares its engine with every other script). */
    leaked: () => Object.keys(context).filter((k) => !Object.prototype.hasOwnProperty.call(host, k)),
    newProject: (fileName = null) => { app.project = new Project((list) => ctxArray.apply(null, list), fileName); return app.project; },
    /** Calls into the context with an options record built there, as the panel would. */
    organize(opts) {
      const o = vm.runInContext('({})', context);
      for (const [k, v] of Object.entries(opts)) o[k] = v;
      return host.OVE_TEST.organize(o);
    },
  };
}
