// ctest-fixtures: backend
// ctest-own-display
// The sign-in overlay over the hub in the real window: it hides the page
// behind it, as the display shows it, and its illustration keeps to its
// column. The window's pixels are read from the display (xdotool and
// ImageMagick's import), hence a display of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { windowPicture } from '../harness.mjs';
import { appOnBackend } from './backend.mjs';

// The window as the display shows it, as RGB bytes (the driver's own
// screenshot hangs on this display).
function windowPixels() {
  const { width, data } = windowPicture('rgb:-', '-depth', '8');
  return { width, rgb: data };
}

test('the overlay hides the application behind it; the illustration keeps to its column', async () => {
  const app = await appOnBackend();
  try {
    await app.waitFor(() => !document.getElementById('auth').hidden && document.body.classList.contains('hub-mode') &&
      document.querySelectorAll('.hub-card:not(.far)').length > 0);
    const r = await app.exec(() => {
      const auth = document.getElementById('auth');
      const behind = [...document.querySelectorAll('.hub-card:not(.far)'), document.getElementById('account-chip')];
      const hits = behind.map((el) => {
        const b = el.getBoundingClientRect();
        return b.width > 0 && auth.contains(document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2));
      });
      const art = document.querySelector('.auth-art').getBoundingClientRect();
      const illus = document.querySelector('.auth-illus').getBoundingClientRect();
      const card = document.getElementById('auth-form').getBoundingClientRect();
      return {
        hits,
        backdrop: getComputedStyle(auth).backgroundColor,
        inColumn: illus.width > 0 && illus.left >= art.left && illus.right <= art.right && illus.top >= art.top && illus.bottom <= art.bottom,
        clearOfCard: illus.right <= card.left,
      };
    });
    assert.ok(r.hits.length >= 2 && r.hits.every(Boolean), `a point over the page does not land on the overlay: ${r.hits}`);
    const alpha = (r.backdrop.match(/[\d.]+/g) || []).map(Number)[3] ?? 1;
    assert.ok(alpha >= 0.97, `the backdrop lets the page through: ${r.backdrop}`);
    assert.deepEqual([r.inColumn, r.clearOfCard], [true, true]);

    // What the user sees: with the hub behind the overlay or nothing at all,
    // the window shows the same pixels. The first picture is taken once the
    // display holds still; the card's title goes with the hub in one step,
    // so once it is gone from the display the step is drawn.
    let over = windowPixels();
    for (let n = 0; n < 200; n++) {
      const again = windowPixels();
      if (again.rgb.equals(over.rgb)) break;
      over = again;
      await new Promise((res) => setTimeout(res, 50));
    }
    const title = await app.exec(() => {
      document.getElementById('main').style.visibility = 'hidden';
      const t = document.getElementById('auth-title');
      t.style.visibility = 'hidden';
      const b = t.getBoundingClientRect();
      return [Math.floor(b.left), Math.floor(b.top), Math.ceil(b.right), Math.ceil(b.bottom)];
    });
    const outside = (w, i) => {
      const x = (i / 3 | 0) % w, y = (i / 3 / w) | 0;
      return x < title[0] || x >= title[2] || y < title[1] || y >= title[3];
    };
    let bare;
    for (let n = 0; n < 200; n++) {
      bare = windowPixels();
      let drawn = false;
      for (let i = 0; i < bare.rgb.length && !drawn; i++) drawn = !outside(bare.width, i) && bare.rgb[i] !== over.rgb[i];
      if (drawn) break;
      bare = null;
      await new Promise((res) => setTimeout(res, 50));
    }
    assert.ok(bare, 'the window never showed the card without its title');
    assert.equal(bare.rgb.length, over.rgb.length);
    let worst = 0;
    for (let i = 0; i < over.rgb.length; i++) if (outside(over.width, i)) worst = Math.max(worst, Math.abs(over.rgb[i] - bare.rgb[i]));
    assert.ok(worst <= 4, `the page reads through the overlay (a channel moves by ${worst})`);
  } finally {
    await app.close();
  }
});
