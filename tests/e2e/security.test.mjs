// What the page may not do: inline scripts, foreign loads, foreign
// navigations and new windows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './harness.mjs';

let app;
before(async () => {
  app = await startApp();
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
});
after(async () => { await app?.close(); });

test('every embedded page carries the policy; an inline script does not run', async () => {
  const r = await app.execAsync(async () => {
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(s);
    const a = document.createElement('a');
    a.setAttribute('onclick', 'window.__attrRan = true');
    a.click();
    const res = await fetch('index.html');
    const file = await fetch('app.js');
    await new Promise((r) => setTimeout(r, 50));
    return {
      inline: window.__inlineRan === true,
      attr: window.__attrRan === true,
      violations,
      csp: res.headers.get('content-security-policy'),
      cspScript: file.headers.get('content-security-policy'),
      external: typeof showView === 'function',
    };
  });
  assert.equal(r.inline, false);
  assert.equal(r.attr, false);
  assert.ok(r.violations.some((v) => v.startsWith('script-src')), JSON.stringify(r.violations));
  assert.ok(r.external, 'script files of the front end run');
  assert.match(r.csp, /^default-src 'self'; connect-src 'self' ipc: http:\/\/ipc\.localhost \S+ \S+ blob:; img-src 'self' data: blob: asset: http:\/\/127\.0\.0\.1:\d+ \S+; media-src 'self' blob: asset: http:\/\/127\.0\.0\.1:\d+ \S+; style-src 'self' 'unsafe-inline'; script-src 'self'$/);
  assert.equal(r.cspScript, r.csp);
});

test('an image from an origin outside the policy is refused', async () => {
  const r = await app.execAsync(() => new Promise((resolve) => {
    const img = new Image();
    const seen = [];
    document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective + ' ' + e.blockedURI));
    img.onload = () => resolve({ loaded: true, seen });
    img.onerror = () => setTimeout(() => resolve({ loaded: false, seen }), 20);
    img.src = 'http://127.0.0.1:9/x.png';
  }));
  assert.equal(r.loaded, false);
  assert.ok(r.seen.some((s) => s.startsWith('img-src')), JSON.stringify(r.seen));
});

test('foreign navigations and new windows are refused', async () => {
  await app.exec(() => { window.__marker = 1; location.href = 'https://example.invalid/'; });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await app.url(), 'vrn://app/index.html');
  assert.equal(await app.exec(() => window.__marker), 1, 'the page was not replaced');
  const opened = await app.exec(() => window.open('vrn://app/index.html') === null);
  assert.equal(opened, true);
  const frame = await app.execAsync(() => new Promise((resolve) => {
    const f = document.createElement('iframe');
    f.src = 'https://example.invalid/';
    document.body.appendChild(f);
    setTimeout(() => {
      let href;
      try { href = f.contentWindow.location.href; } catch (e) { href = 'cross-origin'; }
      f.remove();
      resolve(href);
    }, 300);
  }));
  assert.notEqual(frame, 'cross-origin');
  assert.ok(!String(frame).startsWith('https://'), frame);
});

test('missing embedded paths answer 404 and part files are not served', async () => {
  const r = await app.execAsync(async () => {
    const codes = {};
    // Paths that do not decode name no file (they are not the page).
    for (const p of ['nao-existe.js', 'live/live.html', 'frame/hub.js', 'index.html', '%61pp.js', '%zz', 'app%zz.js', '%00']) {
      try { codes[p] = (await fetch(p)).status; } catch (e) { codes[p] = 'error'; }
    }
    return codes;
  });
  assert.deepEqual(r, {
    'nao-existe.js': 404, 'live/live.html': 404, 'frame/hub.js': 404, 'index.html': 200,
    '%61pp.js': 200, '%zz': 404, 'app%zz.js': 404, '%00': 404,
  });
});
