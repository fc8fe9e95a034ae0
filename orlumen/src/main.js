// The light studio app: the studio starts first, then the data layer, the
// player's progress and the community views.
import './styles.css';
import * as THREE from 'three';
import { WebGLPathTracer } from 'three-gpu-pathtracer';
import { initTabs, showView, toast, errorText } from './ui/frame.js';
import { connectApi, findBridge } from './data/start.js';
import { StudioPage } from './ui/studio.js';
import { Community } from './ui/community-ui.js';
import { openVideo } from './ui/mp4.js';

export const app = {
  api: null,
  me: null,
  open: [],
  admin: false,
};
window.__orlumen = app;
// The libraries, for the benchmark's bare renderer on the same scene.
app.three = THREE;
app.pathtracer = { WebGLPathTracer };
// The video writer, for the benchmark's encoding on drawn frames.
app.video = { openVideo };

// The catalogue base of this build; the launcher's test hooks may point it
// at a stand-in of the site.
async function testHooks() {
  const bridge = findBridge(window);
  if (bridge) {
    try {
      const o = await bridge.invoke('test_orlumen_site', {});
      if (o && typeof o.catalog === 'string') return o;
    } catch { /* no such hook */ }
  }
  return { catalog: __ORLUMEN_CATALOG__, fast: false };
}

async function start() {
  initTabs();
  try {
    const hooks = await testHooks();
    app.studio = await new StudioPage({ catalogBase: hooks.catalog, fast: hooks.fast }).start(document.getElementById('view-studio'));
    app.game = app.studio.game;
  } catch (e) {
    console.error(e);
    toast(errorText(e));
  }
  try {
    app.api = await connectApi(window);
  } catch (e) {
    toast(errorText(e));
    return;
  }
  if (app.studio) {
    app.studio.api = app.api;
    app.community = new Community({ app, page: app.studio, game: app.studio.game });
    app.studio.community = app.community;
    try {
      await app.community.start();
    } catch (e) {
      toast(errorText(e));
    }
    await app.studio.refreshModelList();
  } else {
    document.body.dataset.mode = app.api.kind;
  }
  document.body.dataset.ready = '1';
}

start();
export { showView };
