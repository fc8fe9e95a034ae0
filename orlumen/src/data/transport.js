// The two ways to reach the backend: the launcher's proxy commands (the page
// never sees tokens or keys), or, when the embedding page gives a server,
// straight requests from the page.
import { studioError } from './translate.js';

// Base64 of a blob's bytes (what the launcher's storage command takes).
export async function blobBase64(blob) {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let s = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) s += String.fromCharCode.apply(null, bytes.subarray(i, i + step));
  return btoa(s);
}

export function hostTransport(invoke) {
  const call = async (cmd, args) => {
    try {
      return await invoke(cmd, args);
    } catch (e) {
      const msg = e && typeof e === 'object' && 'message' in e ? e.message : e;
      throw studioError(msg);
    }
  };
  return {
    session: () => call('ol_session', {}),
    async storage(op, path, blob, contentType) {
      const data = blob ? await blobBase64(blob) : null;
      return call('ol_storage', { op, path, data, contentType: contentType ?? null });
    },
    call: (method, path, body, prefer) =>
      call('ol_rest', { method, path, body: body === undefined ? null : body, prefer: prefer ?? null }),
  };
}

async function readJson(res) {
  const text = await res.text();
  if (!text) return null;
  try { return JSON.parse(text); } catch { return null; }
}

// server: {url, anonKey, accessToken, userId}
export function directTransport(server, fetchFn = (...a) => fetch(...a)) {
  const base = String(server.url || '').replace(/\/$/, '');
  const auth = { apikey: server.anonKey, Authorization: 'Bearer ' + server.accessToken };
  const storePath = (p) => String(p).split('/').map(encodeURIComponent).join('/');
  return {
    session: async () => ({ server: true, user_id: server.userId, email: '' }),
    async storage(op, path, blob, contentType) {
      let res;
      if (op === 'upload') {
        res = await fetchFn(`${base}/storage/v1/object/orlumen/${storePath(path)}`, {
          method: 'POST',
          headers: { ...auth, 'Content-Type': contentType || 'application/octet-stream', 'x-upsert': 'true' },
          body: blob || new Blob([]),
        });
      } else if (op === 'sign') {
        res = await fetchFn(`${base}/storage/v1/object/sign/orlumen/${storePath(path)}`, {
          method: 'POST', headers: { ...auth, 'Content-Type': 'application/json' }, body: JSON.stringify({ expiresIn: 3600 }),
        });
      } else if (op === 'remove') {
        res = await fetchFn(`${base}/storage/v1/object/orlumen/${storePath(path)}`, { method: 'DELETE', headers: auth });
      } else {
        throw studioError(op);
      }
      const json = await readJson(res);
      if (!res.ok) throw studioError((json && (json.message || json.error)) || `o servidor respondeu ${res.status}`);
      if (op === 'sign') {
        const p = json && (typeof json.signedURL === 'string' ? json.signedURL : json.signedUrl);
        if (typeof p !== 'string' || !p) throw studioError('resposta inesperada do servidor');
        return { url: base + '/storage/v1' + p };
      }
      return json;
    },
    async call(method, path, body, prefer) {
      const headers = { ...auth, 'Content-Type': 'application/json' };
      if (prefer) headers.Prefer = prefer;
      const res = await fetchFn(`${base}/rest/v1/${path}`, {
        method, headers, body: body === undefined || body === null ? undefined : JSON.stringify(body),
      });
      const json = await readJson(res);
      if (!res.ok) throw studioError((json && json.message) || `o servidor respondeu ${res.status}`);
      return json;
    },
  };
}
