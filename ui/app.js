// The page's scripts, in the order they run: the build joins each file in
// place of its line (classic scripts sharing one global scope, as separate
// script tags would). A file may use what the files above it define when it
// runs; names a file only calls later, from events, may come from below.

// Helpers and the frame's visual pieces, used by every page.
//#include shared/helpers.js
//#include shared/numbers.js
//#include frame/wordmarks.js
//#include frame/idle.js
//#include frame/tab-glow.js
//#include frame/toast.js

// The live link's page.
//#include live/live.js

// What the effect pages share, and the template of the four look pages.
//#include effects/clip-card.js
//#include effects/effects.js
//#include effects/looks.js

// The account state (`acct`) that the pages below read.
//#include account/account.js

// The view switcher, then the community pages it loads.
//#include frame/views.js
//#include community/community.js

//#include effects/datamosh.js
//#include update/update.js
//#include editor/editor.js

// The footage tool: its scene vectors, the logic without the DOM (what the
// node tests load), then the view, whose files meet through DC.page.
//#include decupador/scenes.js
//#include decupador/record.js
//#include decupador/scores.js
//#include decupador/labels.js
//#include decupador/segments.js
//#include decupador/settings.js
//#include decupador/edit-list.js
//#include decupador/fcp7.js
//#include decupador/fcpxml.js
//#include decupador/saving.js
//#include decupador/stabilize.js
//#include decupador/viewing.js
//#include decupador/timeline-geometry.js
//#include decupador/page.js
//#include decupador/runs.js
//#include decupador/clips.js
//#include decupador/timeline.js
//#include decupador/viewer.js
//#include decupador/settings-panel.js
//#include decupador/dialogs.js
//#include decupador/export-dialog.js
//#include decupador/stabtest-dialog.js
//#include decupador/wiring.js

//#include stabilizer/stabilizer.js

// The look pages, each a configuration of the template; the timeshift page
// takes the keyframe timeline only when it is defined before it.
//#include effects/camera.js
//#include effects/keyline.js
//#include effects/timeshift.js
//#include effects/blob.js
//#include effects/scanline.js

//#include update/notices.js

//#include frame/themes.js
//#include effects/panel-tabs.js
//#include frame/drawer.js
//#include studio/frame.js
//#include scripts/scripts.js

// Last, once the rail is complete: the home screen replaces showView with
// one that knows the home mode.
//#include frame/hub.js
