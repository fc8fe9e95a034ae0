// ctest-fixtures: backend
// The community pages in the real window against the local backend: texts
// written by other users always appear as text, the upcoming list leaves out
// released tools, and the forms check the account first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, makeRoot } from '../harness.mjs';
import { appOnBackend, useBackend, NO_SERVER, uniqueEmail, signUpUser, signInApp, asStaff, asUser, press, domClick } from './backend.mjs';

const EVIL = '<img src=x onerror="window.__pwned=1">';

async function toastIs(app, text) {
  await app.waitFor((t) => document.getElementById('toast').textContent === t, { args: [text] });
}

// The id "datamosh" is not inserted here: published packages hang off that
// product row in the shared database.
test('upcoming products: released tools left out, bundle products in their group, names as text', async () => {
  const tag = String(process.pid) + Date.now();
  const ids = ['teste-a-' + tag, 'teste-b-' + tag, 'teste-c-' + tag, 'teste-d-' + tag];
  await asStaff.post('products', [
    { id: ids[0], name: EVIL + 'Plugin X', tagline: '<b>negrito</b>', coming_soon: true, kind: 'tool', bundle_id: null, sort: 1 },
    { id: ids[1], name: 'Novo vorIDEZE Pro', tagline: null, coming_soon: true, kind: 'tool', bundle_id: null, sort: 2 },
    { id: ids[2], name: 'Brilho', tagline: null, coming_soon: true, kind: 'tool', bundle_id: 'lumbrex', sort: 3 },
    { id: ids[3], name: 'Já saiu', tagline: null, coming_soon: false, kind: 'tool', bundle_id: null, sort: 4 },
  ]);
  const app = await appOnBackend();
  try {
    await app.waitFor(() => document.querySelectorAll('#soon-list .soon-card').length === 3);
    const seen = await app.exec(() => ({
      tools: Array.from(document.querySelectorAll('#nav-soon .product.soon .product-name')).map((n) => n.textContent),
      creative: Array.from(document.querySelectorAll('#nav-soon-creative .product.soon .product-name')).map((n) => n.textContent),
      views: Array.from(document.querySelectorAll('.rail .product.soon')).map((b) => b.getAttribute('data-view')),
      cards: Array.from(document.querySelectorAll('#soon-list .soon-card h3')).map((n) => [n.textContent, n.getAttribute('data-text')]),
      chips: Array.from(document.querySelectorAll('#soon-list .soon-card .chip')).map((n) => n.textContent),
      tags: Array.from(document.querySelectorAll('#soon-list .soon-tag')).map((n) => n.textContent),
      injected: document.querySelectorAll('#soon-list img, #rail img[src="x"], #soon-list b').length,
      pwned: window.__pwned === 1,
    }));
    assert.deepEqual(seen.tools, [EVIL + 'Plugin X']);
    assert.deepEqual(seen.creative, ['Brilho']);
    assert.deepEqual(seen.views, ['soon', 'soon']);
    assert.deepEqual(seen.cards, [[EVIL + 'Plugin X', EVIL + 'Plugin X'], ['Brilho', 'Brilho'], ['O próximo é seu?', null]]);
    assert.deepEqual(seen.chips, ['em breve · incluso no plano', 'em breve · no Lumbrex']);
    assert.equal(seen.tags[0], '<b>negrito</b>');
    assert.equal(seen.injected, 0);
    assert.equal(seen.pwned, false);

    // An "em breve" rail button opens the soon view (the home screen and the
    // sign-in card hide the rail from a signed-out user).
    await domClick(app, '#nav-soon .product.soon');
    assert.equal(await app.exec(() => document.getElementById('view-soon').classList.contains('active')), true);
  } finally {
    await app.close();
    await asStaff.del('products?id=in.(' + ids.join(',') + ')');
  }
});

test('upcoming products: a failing list keeps the fallback; a released tool is never repeated', async () => {
  const root = makeRoot();
  useBackend(root, NO_SERVER);
  const app = await startApp({ root });
  try {
    await app.execAsync(() => loadSoon());
    const seen = () => ({
      tools: Array.from(document.querySelectorAll('#nav-soon .product.soon')).map((b) => [b.querySelector('.product-name').textContent, b.getAttribute('data-view')]),
      creative: document.querySelectorAll('#nav-soon-creative .product.soon').length,
      cards: Array.from(document.querySelectorAll('#soon-list .soon-card h3')).map((n) => n.textContent),
      chips: Array.from(document.querySelectorAll('#soon-list .soon-card .chip')).map((n) => n.textContent),
    });
    assert.deepEqual(await app.exec(seen), {
      tools: [['Plugin secreto #2', 'soon']], creative: 0,
      cards: ['Plugin secreto #2', 'O próximo é seu?'], chips: ['em breve · incluso no plano'],
    });

    // "kinetto" already has its own rail button; the special product is new.
    await app.exec(() => {
      soon = [
        { id: 'kinetto', name: 'Dururo Vuv', coming_soon: true, kind: 'tool', bundle_id: 'lumbrex' },
        { id: 'teste-especial', name: 'Especial', coming_soon: true, kind: 'special', bundle_id: null },
      ];
      renderSoon();
    });
    assert.deepEqual(await app.exec(seen), {
      tools: [['Especial', 'soon']], creative: 0,
      cards: ['Especial', 'O próximo é seu?'], chips: ['em breve · especial (vendido à parte)'],
    });
    assert.equal(await app.exec(() => document.querySelectorAll('.rail .product[data-view="kinetto"]').length), 1);
  } finally {
    await app.close();
  }
});

test('suggestions: sign-in first, then the form sends and the list shows the staff reply as text', async () => {
  const email = uniqueEmail('sugere');
  await signUpUser(email);
  const app = await appOnBackend();
  try {
    await app.execAsync(() => { showView('suggest'); });
    assert.equal(await app.exec(() => document.getElementById('sg-list').textContent),
      'Entre na sua conta para mandar e acompanhar sugestões.');
    await app.exec(() => { document.getElementById('sg-text').value = 'uma ideia boa'; });
    await domClick(app, '#sg-send');
    await toastIs(app, 'Entre na sua conta para mandar sugestões.');

    await signInApp(app, email);
    await app.exec(() => showView('suggest'));
    await app.waitFor(() => document.getElementById('sg-list').textContent === 'Nada por aqui ainda. A primeira ideia é sua!');

    await press(app, '#sg-kind [data-v="bug"]');
    assert.deepEqual(await app.exec(() => [sgKind, Array.from(document.querySelectorAll('#sg-kind .on')).map((b) => b.dataset.v)]),
      ['bug', ['bug']]);
    // The counter counts what the text area holds, blanks included.
    await app.exec(() => {
      const t = document.getElementById('sg-text');
      t.value = '  travou\nno render  ';
      t.dispatchEvent(new Event('input'));
    });
    assert.equal(await app.exec(() => document.getElementById('sg-count').textContent), '20 / 4000');
    await press(app, '#sg-send');
    await toastIs(app, 'Sugestão enviada. Valeu! Você acompanha a resposta aqui mesmo.');
    await app.waitFor(() => document.querySelectorAll('#sg-list .sg-item').length === 1);
    let item = await app.exec(() => {
      const li = document.querySelector('#sg-list .sg-item');
      return {
        meta: li.querySelector('.sg-meta').textContent,
        pill: [li.querySelector('.pill').textContent, li.querySelector('.pill').className],
        msg: li.querySelector('.sg-msg').textContent,
        text: document.getElementById('sg-text').value,
        count: document.getElementById('sg-count').textContent,
      };
    });
    assert.match(item.meta, /^Bug · \d{2} de [a-zç]+\.? de \d{4}$/);
    assert.deepEqual(item.pill, ['recebida', 'pill off']);
    assert.equal(item.msg, 'travou\nno render');
    assert.equal(item.text, '');
    assert.equal(item.count, '0 / 4000');

    // The staff reads it and answers; the answer is shown as text.
    const rows = await asStaff.get('suggestions?select=id&email=eq.' + encodeURIComponent(email));
    await asStaff.patch('suggestions?id=eq.' + rows[0].id, { status: 'lida', admin_note: EVIL + 'obrigado' });
    await press(app, '#sg-refresh');
    await app.waitFor(() => !!document.querySelector('#sg-list .sg-note'));
    item = await app.exec(() => ({
      note: document.querySelector('#sg-list .sg-note').textContent,
      pill: [document.querySelector('#sg-list .pill').textContent, document.querySelector('#sg-list .pill').className],
      injected: document.querySelectorAll('#sg-list img').length,
    }));
    assert.deepEqual(item, { note: 'Equipe Ombrevale: ' + EVIL + 'obrigado', pill: ['lida pela equipe', 'pill vio'], injected: 0 });
    assert.equal(await app.exec(() => window.__pwned === 1), false);
  } finally {
    await app.close();
  }
});

test('reviews: the empty state, then average, public list as text, sign-in toast, own review with its status', async () => {
  // Only this test publishes reviews of the product, marked as its own: those
  // of an earlier run go; the other tests' reviews (pending ones) stay theirs.
  await asStaff.del('reviews?product_id=eq.zeze-rera&source=eq.teste');
  const app = await appOnBackend();
  try {
    await app.exec(() => showView('reviews'));
    await app.waitFor(() => document.querySelector('#rv-empty .review-empty'));
    // None yet: a quiet dash, and the message right under it, not below the form.
    const empty = await app.exec(() => {
      const avg = document.getElementById('rv-avg');
      const score = document.querySelector('.rv-score').getBoundingClientRect();
      const msg = document.querySelector('#rv-empty .review-empty').getBoundingClientRect();
      return {
        avg: [avg.textContent, avg.className, parseFloat(getComputedStyle(avg).fontSize) < 40],
        text: document.querySelector('#rv-empty .review-empty p').textContent,
        inScore: msg.top >= score.top && msg.bottom <= score.bottom,
        list: document.getElementById('rv-list').children.length,
      };
    });
    assert.deepEqual(empty, {
      avg: ['—', 'rv-avg none', true], text: 'Ainda não tem review publicada. Seja o primeiro!', inScore: true, list: 0,
    });
    // A name's face is its first letter or digit, never a symbol.
    const faces = await app.exec(() => ['Zé', '  ana', '<img>', '@bia', '_3po', '★★★', 'ção', ''].map(avatarLetter));
    assert.deepEqual(faces, ['Z', 'A', 'I', 'B', '3', '?', 'Ç', '?']);

    const names = [EVIL + 'Zé', 'Bia', 'Caio', 'Dora'];
    const ratings = [5, 4, 4, 4];
    for (let i = 0; i < 4; i++) {
      const token = await signUpUser(uniqueEmail('avalia'));
      const [row] = await asUser(token).post('reviews', {
        product_id: 'zeze-rera', rating: ratings[i], title: i === 0 ? '<i>título</i>' : null,
        body: 'linha um\nlinha dois ' + i, display_name: names[i], source: 'teste',
      });
      await asStaff.patch('reviews?id=eq.' + row.id, { status: 'aprovada', reply: i === 0 ? EVIL + 'valeu' : null });
    }
    // Now with four published reviews.
    await app.execAsync(() => loadReviews());
    await app.waitFor(() => document.querySelectorAll('#rv-list .review').length === 4);
    assert.equal(await app.exec(() => [document.getElementById('rv-empty').children.length, document.getElementById('rv-avg').className].join()), '0,rv-avg');
    const seen = await app.exec(() => ({
      avg: document.getElementById('rv-avg').textContent,
      lit: document.querySelectorAll('#rv-avg-stars .on').length,
      total: document.getElementById('rv-total').textContent,
      pill: document.getElementById('rv-status').hidden,
      first: (() => {
        const c = Array.from(document.querySelectorAll('#rv-list .review')).find((r) => r.querySelector('.review-reply'));
        return {
          avatar: c.querySelector('.review-avatar').textContent,
          name: c.querySelector('.review-who b').textContent,
          title: c.querySelector('.review-title').textContent,
          body: c.querySelector('.review-body').textContent,
          reply: c.querySelector('.review-reply').textContent,
          lit: c.querySelectorAll('.stars .on').length,
        };
      })(),
      injected: document.querySelectorAll('#rv-list img, #rv-list i:not(.on):not([class=""])').length,
    }));
    assert.equal(seen.avg, '4,3');
    assert.equal(seen.lit, 4);
    assert.equal(seen.total, '4 reviews');
    assert.equal(seen.pill, true, 'signed out: no status pill');
    assert.deepEqual(seen.first, {
      avatar: 'I', name: EVIL + 'Zé', title: '<i>título</i>', body: 'linha um\nlinha dois 0',
      reply: 'Equipe Ombrevale: ' + EVIL + 'valeu', lit: 5,
    });
    assert.equal(await app.exec(() => document.querySelectorAll('#rv-list img').length), 0);
    assert.equal(await app.exec(() => window.__pwned === 1), false);

    await domClick(app, '#rv-send');
    await toastIs(app, 'Entre na sua conta para publicar uma review.');

    // Signed in without a review: the name comes from the e-mail, and no star is an error.
    const email = uniqueEmail('minha');
    await signUpUser(email);
    await signInApp(app, email);
    await app.execAsync(() => loadReviews());
    assert.equal(await app.exec(() => document.getElementById('rv-name').value), email.split('@')[0].slice(0, 40));
    await app.exec(() => { document.getElementById('rv-body').value = 'funciona muito bem'; });
    await press(app, '#rv-send');
    await toastIs(app, 'Escolha de 1 a 5 estrelas.');

    await press(app, '#rv-stars [data-v="3"]');
    assert.deepEqual(await app.exec(() => [rvRating, document.querySelectorAll('#rv-stars .on').length]), [3, 3]);
    await press(app, '#rv-send');
    await toastIs(app, 'Review enviada! Ela aparece aqui depois de uma olhada rápida da equipe.');
    await app.waitFor(() => !document.getElementById('rv-status').hidden);
    const mine = await app.exec(() => ({
      pill: [document.getElementById('rv-status').textContent, document.getElementById('rv-status').className],
      send: document.getElementById('rv-send').textContent,
      total: document.getElementById('rv-total').textContent,
    }));
    assert.deepEqual(mine, { pill: ['em análise', 'pill warn'], send: 'Atualizar review', total: '4 reviews' });
  } finally {
    await app.close();
  }
});
