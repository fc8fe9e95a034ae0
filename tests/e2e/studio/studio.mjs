// The light studio in the real window: the site stand-in of the ctest
// fixture, opening the frame and reaching into it.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = () => process.env.VRN_BUILD_DIR || path.resolve(here, '../../../build');
export const siteState = () => path.join(build(), 'orlumen-site-test');
export const siteUrl = () => fs.readFileSync(path.join(siteState(), 'url'), 'utf8').trim();
export const siteTree = () => path.join(build(), 'peers', 'orlumen-site', 'tree');
export function scenario(text) {
  fs.writeFileSync(path.join(siteState(), 'scenario.txt'), text);
}

// Clicks the rail entry and waits for the studio to stand.
export async function openStudio(app) {
  await app.exec(() => document.querySelector('.rail .product[data-view="orlumen"]').click());
  await app.waitFor(() => {
    const w = document.getElementById('orlumen-frame').contentWindow;
    return w && w.__orlumen && w.__orlumen.studio && w.document.body.dataset.ready === '1';
  }, { timeout: 90000 });
}

// Reloads the frame and waits for the new page to stand.
export async function reloadStudio(app) {
  await app.exec(() => {
    const f = document.getElementById('orlumen-frame');
    f.contentDocument.body.dataset.ready = '';
    f.contentWindow.location.reload();
  });
  await app.waitFor(() => {
    const w = document.getElementById('orlumen-frame').contentWindow;
    return w && w.__orlumen && w.__orlumen.studio && w.document.body.dataset.ready === '1';
  }, { timeout: 90000 });
}

// Runs fn(window of the frame, ...args) in the frame.
export const inFrame = (app, fn, ...args) => app.exec(`const w = document.getElementById('orlumen-frame').contentWindow;
  return (${fn}).apply(null, [w].concat(Array.prototype.slice.call(arguments)));`, ...args);
export const inFrameAsync = (app, fn, ...args) => app.execAsync(`function (...a) { const w = document.getElementById('orlumen-frame').contentWindow;
  return (${fn})(w, ...a); }`, ...args);
export const waitInFrame = (app, fn, opts = {}) => app.waitFor(`const w = document.getElementById('orlumen-frame').contentWindow;
  try { return (${fn}).apply(null, [w].concat(Array.prototype.slice.call(arguments))); } catch (e) { return false; }`, opts);

// A point of an element of the frame in the window's coordinates.
export const framePoint = (app, id) => inFrame(app, (w, i) => {
  const f = w.frameElement.getBoundingClientRect();
  const r = w.document.getElementById(i).getBoundingClientRect();
  return { x: Math.round(f.left + r.left + r.width / 2), y: Math.round(f.top + r.top + r.height / 2) };
}, id);
