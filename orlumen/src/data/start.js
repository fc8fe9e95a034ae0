// Which data layer this run uses, chosen once at start-up.
import { hostTransport, directTransport } from './transport.js';
import { StudioApi, LocalStudioApi } from './api.js';

// The launcher's page bridge: the parent window's (the main page holding the
// frame) first, then this window's; a parent that cannot be read has none.
export function findBridge(win = globalThis) {
  let b = null;
  try {
    if (win.parent && win.parent !== win) b = win.parent.__VRN__;
  } catch { b = null; }
  if (!b || typeof b.invoke !== 'function') b = win.__VRN__;
  return b && typeof b.invoke === 'function' ? b : null;
}

export async function connectApi(win = globalThis) {
  if (win.ORLUMEN_API) return win.ORLUMEN_API;
  if (win.ORLUMEN_SERVER) {
    const t = directTransport(win.ORLUMEN_SERVER);
    const s = await t.session();
    return new StudioApi(t, s, win.localStorage).detect();
  }
  const bridge = findBridge(win);
  if (bridge) {
    try {
      const t = hostTransport((cmd, args) => bridge.invoke(cmd, args));
      const s = await t.session();
      if (s && s.server && s.user_id) {
        const api = new StudioApi(t, s, win.localStorage);
        await api.openChallenges();
        return await api.detect();
      }
    } catch { /* the backend cannot be reached: local mode for this run */ }
  }
  return new LocalStudioApi(win.localStorage);
}
