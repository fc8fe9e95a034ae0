// The light studio as a plain web page in Debian's Chromium (no launcher
// bridge): the built app served on loopback under the launcher's policy.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

export function appDir() {
  const build = process.env.VRN_BUILD_DIR || path.resolve(here, '../../../build');
  return path.join(build, 'orlumen', 'dist');
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2',
  '.png': 'image/png', '.jpg': 'image/jpeg', '.glb': 'model/gltf-binary', '.txt': 'text/plain; charset=utf-8' };

// Serves the app under /orlumen/ with the launcher's policy for the given
// site and backend origins.
export async function serveApp({ site = 'https://ombrevale.com.br', backend } = {}) {
  const root = appDir();
  const csp = `default-src 'self'; connect-src 'self' ${site} ${backend} blob:; img-src 'self' data: blob: ${site}; ` +
    `media-src 'self' blob: ${backend}; style-src 'self' 'unsafe-inline'; script-src 'self'`;
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    let rel = decodeURIComponent(url.pathname);
    if (!rel.startsWith('/orlumen/')) { res.writeHead(404); res.end(); return; }
    rel = path.normalize(rel.slice('/orlumen/'.length));
    if (rel.startsWith('..')) { res.writeHead(404); res.end(); return; }
    const file = path.join(root, rel);
    fs.readFile(file, (err, data) => {
      if (err) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'content-security-policy': csp });
      res.end(data);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/orlumen/index.html`, close: () => new Promise((r) => server.close(r)) };
}

// Its pages wait as long as the window's tests do: Playwright's 30 s for a
// page load or an action is less than the studio's first load takes on a
// loaded machine's software rendering.
export async function openBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.VRN_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'],
  });
  const newPage = browser.newPage.bind(browser);
  browser.newPage = async (options) => {
    const page = await newPage(options);
    page.setDefaultTimeout(300000);
    return page;
  };
  return browser;
}
