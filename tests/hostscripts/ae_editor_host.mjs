// A stand-in for the After Effects members the editor's assembly script uses, run in a
// node `vm` context trimmed to ECMAScript 3. Every object offers only those members: a
// read or write of any other one throws, so a misspelt or missing host call fails.
import vm from 'node:vm';
import fs from 'node:fs';
import path from 'node:path';
import * as acorn from 'acorn';
import { parseEs3, trimToEs3 } from './ae_host.mjs';

// The script line that called into the host, as ExtendScript puts it on its errors.
function scriptLine(scriptPath) {
  for (const l of new Error().stack.split('\n')) {
    const m = l.includes(scriptPath) && l.match(/:(\d+):\d+\)?$/);
    if (m) return Number(m[1]);
  }
  return undefined;
}

/** Members not listed in `also` and not on the object are refused, for reading and writing. */
function strict(obj, kind, also = []) {
  return new Proxy(obj, {
    get(t, k, r) {
      if (typeof k === 'symbol' || k in t || also.includes(k)) return Reflect.get(t, k, r);
      throw new TypeError(`${kind} has no member ${k}`);
    },
    set(t, k, v, r) {
      if (!(k in t)) throw new TypeError(`${kind} has no member ${k} to set`);
      return Reflect.set(t, k, v, r);
    },
  });
}

// Arrays made in the ES3 context have lost their iterator and map: read them as array-likes.
const plain = (v) => (Array.isArray(v) ? Array.from({ length: v.length }, (_, i) => plain(v[i])) : v);

class Property {
  constructor(name, value, log) { this._name = name; this._log = log; this.value = value; this.keys = []; }
  setValue(v) { this._log.push(`${this._name} ${JSON.stringify(plain(v))}`); this.value = plain(v); }
}

class TextDocument {
  constructor(text, ranges) {
    this.text = text;
    this.fontSize = 36;
    this.applyFill = false;
    this.fillColor = [0, 0, 0];
    this.applyStroke = false;
    this.strokeColor = [0, 0, 0];
    this.strokeWidth = 0;
    this.justification = 0;
    this._ranges = [];
    if (ranges) {
      // After Effects 24.3 and later.
      this.characterRange = function characterRange(start, end) {
        if (!(start >= 0 && end <= this.text.length && start < end)) throw new RangeError(`characterRange(${start}, ${end}) de "${this.text}"`);
        const doc = this;
        return strict({
          set fillColor(c) { doc._ranges.push([start, end, plain(c)]); },
          get fillColor() { return null; },
        }, 'CharacterRange');
      };
    }
  }
  copy() {
    const d = new TextDocument(this.text, false);
    Object.assign(d, this);
    d.fillColor = plain(this.fillColor);
    d.strokeColor = plain(this.strokeColor);
    d._ranges = this._ranges.map((r) => r.slice());
    return d;
  }
  /** What a test compares: the plain fields and the highlighted words. */
  get summary() {
    return {
      text: this.text, fontSize: this.fontSize, applyFill: this.applyFill, fillColor: this.fillColor,
      applyStroke: this.applyStroke, strokeColor: this.strokeColor, strokeWidth: this.strokeWidth,
      justification: this.justification,
      ranges: this._ranges.map(([a, b, c]) => [this.text.slice(a, b), c]),
    };
  }
}

class SourceText {
  constructor(doc, log) { this._doc = doc; this._log = log; this.keys = []; }
  get value() { return strict(this._doc.copy(), 'TextDocument', ['characterRange']); }
  setValue(doc) { this._doc = unwrap(doc).copy(); this._log.push('setValue ' + this._doc.text); }
  setValueAtTime(t, doc) { this.keys.push({ t, doc: unwrap(doc).copy().summary }); }
}

const RAW = Symbol('raw');
function unwrap(p) { return p && p[RAW] ? p[RAW] : p; }

class Layer {
  constructor(comp, source, props) {
    this._comp = comp;
    this.source = source;
    this.name = props.name;
    this.startTime = 0;
    this.inPoint = 0;
    this.outPoint = comp.duration;
    this.hasAudio = props.hasAudio;
    this.audioEnabled = props.hasAudio;
    this.comment = '';
    this.transform = strict({
      scale: strict(new Property('scale', [100, 100], comp._log), 'Property'),
      position: strict(new Property('position', [comp.width / 2, comp.height / 2], comp._log), 'Property'),
    }, 'Transform');
    this._text = null;
  }
  moveToBeginning() {
    const list = this._comp._layers;
    list.splice(list.indexOf(this._self), 1);
    list.unshift(this._self);
    this._comp._log.push('moveToBeginning ' + this.name);
  }
  property(name) {
    if (this._text && name === 'Source Text') return this._text;
    throw new TypeError('property ' + name);
  }
}

class Comp {
  constructor(project, name, width, height, pixelAspect, duration, frameRate) {
    Object.assign(this, { name, width, height, pixelAspect, duration, frameRate });
    this._project = project;
    this._log = project.log;
    this._layers = [];
    this.parentFolder = null;
    this.opened = false;
    const comp = this;
    this.layers = strict({
      add(item) {
        const it = unwrap(item);
        if (!(it instanceof Footage)) throw new TypeError('layers.add de algo que não é item');
        return comp._push(new Layer(comp, it, { name: it.name, hasAudio: it.hasAudio }));
      },
      addText(text) {
        const layer = new Layer(comp, null, { name: String(text), hasAudio: false });
        layer._text = strict(new SourceText(new TextDocument(String(text), project.characterRange), comp._log), 'SourceText');
        return comp._push(layer);
      },
    }, 'LayerCollection');
  }
  _push(layer) {
    const p = strict(layer, 'Layer');
    layer._self = p;
    layer[RAW] = layer;
    this._layers.unshift(p);
    return p;
  }
  openInViewer() { this.opened = true; this._log.push('openInViewer ' + this.name); }
}

class Folder { constructor(name) { this.name = name; this.parentFolder = null; } }

class Footage {
  constructor(file) {
    this.name = path.basename(file);
    this.file = file;
    const audioOnly = /\.(wav|mp3|m4a|aac|flac|ogg)$/i.test(file);
    this.hasVideo = !audioOnly;
    this.hasAudio = audioOnly || !/-mudo\./.test(file);
    this.parentFolder = null;
  }
}

/**
 * Runs the assembly script once. `env` answers $.getenv; `dialog` is the path the open
 * dialog gives (null: cancelled); `characterRange` false plays an After Effects before 24.3;
 * `test` false leaves OVE_TEST undefined, so the report goes to an alert. `failImport`
 * makes importing files whose name contains it throw, as After Effects does for a bad file.
 */
export function runAssembly(scriptPath, { env = {}, dialog = null, characterRange = true, test = true, failImport = null } = {}) {
  const text = fs.readFileSync(scriptPath, 'utf8');
  parseEs3(text);
  const log = [];
  const alerts = [];
  const undo = [];
  const dialogs = [];
  const items = [];
  const project = { log, characterRange, comps: [], folders: [] };

  class File {
    constructor(p) { this.fsName = String(p); this.encoding = 'BINARY'; this._open = false; this._text = null; }
    open(mode) {
      if (mode !== 'r') throw new Error('open ' + mode);
      try { this._text = fs.readFileSync(this.fsName, this.encoding === 'UTF-8' ? 'utf8' : 'latin1'); } catch { return false; }
      this._open = true;
      return true;
    }
    read() { if (!this._open) throw new Error('read de arquivo fechado'); return this._text; }
    close() { this._open = false; return true; }
    static openDialog(prompt, filter) {
      dialogs.push([prompt, filter]);
      return dialog === null ? null : strict(new File(dialog), 'File');
    }
  }
  const FileStrict = new Proxy(File, { construct: (T, args) => strict(Reflect.construct(T, args), 'File') });
  class ImportOptions { constructor(file) { this.file = file; } }

  const app = strict({
    project: strict({
      items: strict({
        addFolder(name) { const f = new Folder(name); project.folders.push(f); log.push('addFolder ' + name); return strict(f, 'FolderItem'); },
        addComp(name, w, h, pa, dur, fps) {
          const c = new Comp(project, name, w, h, pa, dur, fps);
          project.comps.push(c);
          log.push(`addComp ${name} ${w}x${h} ${pa} ${dur} ${fps}`);
          return strict(c, 'CompItem');
        },
      }, 'ItemCollection'),
      importFile(opts) {
        const file = opts.file.fsName;
        if (!fs.existsSync(file) || (failImport && file.includes(failImport))) {
          throw Object.assign(new Error('Não foi possível importar ' + file), { line: scriptLine(scriptPath) });
        }
        const f = new Footage(file);
        items.push(f);
        log.push('import ' + file);
        return strict(f, 'FootageItem');
      },
    }, 'Project'),
    beginUndoGroup(name) { undo.push('begin ' + name); },
    endUndoGroup() { undo.push('end'); },
  }, 'Application');

  const host = {
    app,
    $: strict({ getenv: (k) => (Object.prototype.hasOwnProperty.call(env, k) ? env[k] : null) }, 'Dollar'),
    File: FileStrict,
    ImportOptions,
    ParagraphJustification: strict({ CENTER_JUSTIFY: 7415 }, 'ParagraphJustification'),
    alert: (msg, title) => { alerts.push(title === undefined ? [msg] : [msg, title]); },
  };
  if (test) host.OVE_TEST = {};
  const context = vm.createContext({ ...host });
  trimToEs3(context, Object.keys(host));
  vm.runInContext(text, context, { filename: scriptPath });

  const folderOf = (x) => (x.parentFolder ? unwrap(x.parentFolder).name : null);
  return {
    alerts, undo, dialogs, log,
    report: test ? host.OVE_TEST.report : undefined,
    items: items.map((f) => ({ name: f.name, folder: folderOf(f) })),
    folders: project.folders.map((f) => f.name),
    comps: project.comps.map((c) => ({
      name: c.name, width: c.width, height: c.height, pixelAspect: c.pixelAspect, duration: c.duration,
      frameRate: c.frameRate, folder: folderOf(c), opened: c.opened,
      layers: c._layers.map((p) => {
        const l = unwrap(p);
        const out = {
          name: l.name, startTime: l.startTime, inPoint: l.inPoint, outPoint: l.outPoint, audioEnabled: l.audioEnabled,
          scale: l.transform.scale.value, position: l.transform.position.value, comment: l.comment,
        };
        if (l._text) { out.doc = unwrap(l._text)._doc.summary; out.keys = unwrap(l._text).keys; }
        return out;
      }),
    })),
  };
}

/** One function declared in the script, compiled alone in an ES3 context (for the JSON reader). */
export function scriptFunction(scriptPath, name) {
  const text = fs.readFileSync(scriptPath, 'utf8');
  let found = null;
  (function walk(node) {
    if (!node || typeof node !== 'object' || found) return;
    if (node.type === 'FunctionDeclaration' && node.id.name === name) { found = node; return; }
    for (const v of Object.values(node)) {
      if (Array.isArray(v)) v.forEach(walk);
      else if (v && typeof v.type === 'string') walk(v);
    }
  })(acorn.parse(text, { ecmaVersion: 3 }));
  if (!found) throw new Error('no function ' + name);
  const context = vm.createContext({});
  trimToEs3(context, []);
  return vm.runInContext(`(function () { ${text.slice(found.start, found.end)}\n return ${name}; })()`, context);
}
