// The light studio app: the studio starts first, then the data layer, the
// player's progress and the community views.
import './styles.css';
import { initTabs, showView, toast, errorText } from './ui/frame.js';
import { connectApi } from './data/start.js';

export const app = {
  api: null,
  me: null,
  open: [],
  admin: false,
  progress: {},
};
window.__orlumen = app;

async function start() {
  initTabs();
  try {
    app.api = await connectApi(window);
  } catch (e) {
    toast(errorText(e));
    return;
  }
  document.body.dataset.mode = app.api.kind;
  try { app.me = await app.api.me(); } catch { app.me = null; }
  try { app.open = await app.api.openChallenges(); } catch (e) { toast(errorText(e)); }
  try { app.admin = await app.api.isAdmin(); } catch { app.admin = false; }
  try { app.progress = await app.api.progress(); } catch { app.progress = {}; }
  document.querySelector('.ol-tab[data-view="admin"]').hidden = !app.admin;
  document.body.dataset.ready = '1';
}

start();
export { showView };
