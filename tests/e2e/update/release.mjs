// A release server on loopback for the self-update page tests: a manifest,
// release files signed by Debian's minisign, and a key pair made per run.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

export function makeKeys() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vrn-e2e-keys-'));
  execFileSync('minisign', ['-G', '-W', '-f', '-p', path.join(dir, 'k.pub'), '-s', path.join(dir, 'k.key')], { stdio: 'ignore' });
  const pub = fs.readFileSync(path.join(dir, 'k.pub'));
  return {
    dir,
    // The form the build settings keep: base64 of the whole key file.
    setting: pub.toString('base64'),
    sign(bytes) {
      const f = path.join(dir, 'release-' + Date.now() + '-' + Math.random().toString(16).slice(2));
      fs.writeFileSync(f, bytes);
      execFileSync('minisign', ['-S', '-s', path.join(dir, 'k.key'), '-m', f, '-x', f + '.minisig', '-t', 'Varnotto release'], { stdio: 'ignore' });
      return fs.readFileSync(f + '.minisig', 'utf8');
    },
    remove() {
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A release program that leaves a mark when it is started, padded so that
// the download arrives in many chunks.
export function releaseProgram(marker) {
  let s = `#!/bin/sh\necho started > '${marker}'\nexit 0\n`;
  while (s.length < 400 * 1024) s += '# preenchimento do instalador de teste ..........................\n';
  return Buffer.from(s);
}

export async function startServer() {
  const routes = new Map();
  const server = http.createServer((req, res) => {
    const r = routes.get(req.url.split('?')[0]);
    if (!r) {
      res.writeHead(404).end('not found');
      return;
    }
    const body = r.body == null ? '' : r.body;
    res.writeHead(r.status, { 'content-length': Buffer.byteLength(body), ...(r.headers || {}) });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    url: (p) => base + p,
    route(p, status, body, headers) {
      routes.set(p, { status, body, headers });
    },
    // Publishes a release: the manifest names the file and its signature.
    publish({ version, notes, file, signature }) {
      this.route('/rel/Varnotto.AppImage', 200, file);
      const platforms = {};
      platforms[`linux-${process.arch === 'x64' ? 'x86_64' : process.arch === 'arm64' ? 'aarch64' : process.arch}`] = {
        url: base + '/rel/Varnotto.AppImage',
        signature: Buffer.from(signature).toString('base64'),
      };
      this.route('/updates/latest.json', 200, JSON.stringify({ version, notes, pub_date: '2026-12-01T12:00:00Z', platforms }),
        { 'content-type': 'application/json' });
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
