// The front end's files as the page gets them, for node tests and benches:
// the area scripts come in the order app.js lists them, so a test runs the
// same code in the same order as the window.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const UI = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui');

export const readUi = (rel) => readFileSync(join(UI, rel), 'utf8');

// The shared number texts every page writes with; they need no page bridge,
// so a test can load them beside any page's files.
export const NUMBERS = 'shared/numbers.js';

// The scripts of one area ("decupador", "effects", ...) in load order, after
// the shared number texts.
export function pageScripts(area) {
  const list = [...readUi('app.js').matchAll(/^\/\/#include ([a-z0-9_-]+)\/([a-z0-9_-]+\.js)$/gm)];
  return [NUMBERS, ...list.filter((m) => m[1] === area).map((m) => `${m[1]}/${m[2]}`)];
}
