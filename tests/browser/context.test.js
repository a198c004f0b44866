// The page context captured for a pin, and its placement again on a later visit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { widgetSuite, openPage, widget, assertKeys } from './harness.js';

const suite = widgetSuite({ answer: () => ({ json: { id: 'x' } }) });

const START = ['path', 'viewportWidth', 'viewportHeight', 'browser'];
const ELEMENT = ['selector', 'role', 'tag', 'text', 'x', 'y', 'width', 'height'];

// Pins the point that `aim` clicks and returns the context the widget sent.
async function pinAndSend(page, aim, note) {
  const w = widget(page);
  await w.main.click();
  await aim();
  const point = await page.evaluate(() => window.lastClick);
  await w.textarea.fill(note);
  await w.submit.click();
  const sent = await suite.preview.waitFor((r) => r.action === 'create' && r.body === note);
  await w.receipt.waitFor();
  return { ctx: sent.context, point };
}

async function recordClicks(page) {
  await page.evaluate(() => window.addEventListener('click', (e) => { window.lastClick = [e.clientX, e.clientY, scrollY]; }, true));
}

test('context capture: element descriptions, private parts left out, keyboard placement', { timeout: 300_000 }, async () => {
  const { page, context, errors } = await openPage(suite.browser, suite.preview.url('/'), { frozen: true });
  try {
    await recordClicks(page);
    const click = (sel, position) => () => page.locator(sel).click(position ? { position } : {});
    const heroButtons = 'html > body > main > section:nth-of-type(2) > ul > li:nth-of-type(2) > button';
    const cases = [
      { name: 'icon inside a button describes the button', aim: click('#save-icon'), box: '#save',
        keys: [...START, 'nearbyHeading', 'pin', ...ELEMENT],
        want: { nearbyHeading: 'Spring collection', selector: '#save', role: 'button', tag: 'button', text: 'Save *' } },
      { name: 'aria-label wins over the inner text; same-tag siblings numbered', aim: click('#cart-icon'), box: '#hero > button:nth-of-type(2)',
        keys: [...START, 'nearbyHeading', 'pin', ...ELEMENT],
        want: { selector: '#hero > button:nth-of-type(2)', role: 'button', text: 'Open cart' } },
      { name: 'an image by its alt', aim: click('#logo'), box: '#logo',
        keys: [...START, 'nearbyHeading', 'pin', ...ELEMENT],
        want: { selector: '#logo', role: 'img', tag: 'img', text: 'Northwind logo' } },
      { name: 'second of two equal buttons: a path up to the root', aim: click(heroButtons), box: heroButtons,
        keys: [...START, 'nearbyHeading', 'pin', ...ELEMENT],
        want: { nearbyHeading: 'Products', selector: heroButtons, role: 'button', tag: 'button', text: 'Add to bag' } },
      { name: 'summary counts as a button', aim: click('#more'), box: '#more',
        keys: [...START, 'nearbyHeading', 'pin', ...ELEMENT], want: { role: 'button', tag: 'summary', text: 'More details' } },
      { name: 'heading', aim: click('#products'), box: '#products',
        keys: [...START, 'nearbyHeading', 'pin', ...ELEMENT], want: { selector: '#products', role: 'heading', tag: 'h2', nearbyHeading: 'Products' } },
      { name: 'a button holding an input has no text', aim: click('#qty-btn', { x: 6, y: 6 }), box: '#qty-btn',
        keys: [...START, 'nearbyHeading', 'pin', ...ELEMENT.filter((k) => k !== 'text')], want: { selector: '#qty-btn' } },
      { name: 'long label cut on a code-point boundary', aim: click('#long'), box: '#long',
        keys: [...START, 'nearbyHeading', 'pin', ...ELEMENT], want: { selector: '#long', text: 'a'.repeat(249) } },
      { name: 'plain text: pin and heading only', aim: click('#intro'),
        keys: [...START, 'nearbyHeading', 'pin'], want: { nearbyHeading: 'Spring collection' } },
      { name: 'text field', aim: click('#email'), keys: [...START, 'pin'] },
      { name: 'select', aim: click('#size'), keys: [...START, 'pin'] },
      { name: 'inside data-kolvi-private', aim: click('#account-btn'), keys: [...START, 'pin'] },
      { name: 'inside aria-hidden', aim: click('#hidden-btn'), keys: [...START, 'pin'] },
    ];
    for (const [i, c] of cases.entries()) {
      const { ctx, point } = await pinAndSend(page, c.aim, `case ${i}`);
      assertKeys(suite.preview, ctx, c.keys, c.name);
      assert.deepEqual(Object.keys(ctx).filter((k) => c.want && k in c.want).reduce((o, k) => ({ ...o, [k]: ctx[k] }), {}), c.want ?? {}, c.name);
      assert.deepEqual([ctx.pin.viewportX, ctx.pin.viewportY], point.slice(0, 2).map(Math.round), c.name);
      if (c.box) {
        const b = await page.locator(c.box).evaluate((e) => e.getBoundingClientRect().toJSON());
        assert.deepEqual([ctx.x, ctx.y, ctx.width, ctx.height], [b.x, b.y, b.width, b.height].map(Math.round), c.name);
        assert.deepEqual(Object.keys(ctx.pin.elementOffset), ['x', 'y'], c.name);
        assert.ok(Math.abs(ctx.pin.elementOffset.x - (point[0] - b.x) / b.width) < 1e-6, c.name);
      } else {
        assert.equal('elementOffset' in ctx.pin, false, c.name);
      }
      // Nothing typed into or shown in private parts leaves the page.
      assert.doesNotMatch(JSON.stringify(ctx), /reviewer@example|Account 4711|Hidden promo/, c.name);
    }

    // Keyboard: Enter on a focused link while aiming pins its centre and does not follow it.
    const w = widget(page);
    await w.main.click();
    await page.locator('#shop-link').focus();
    await page.keyboard.press('Enter');
    await w.textarea.fill('by keyboard');
    await w.submit.click();
    const kb = (await suite.preview.waitFor((r) => r.body === 'by keyboard')).context;
    const lb = await page.locator('#shop-link').evaluate((e) => e.getBoundingClientRect().toJSON());
    assert.deepEqual([kb.selector, kb.role, kb.tag, kb.text], ['#shop-link', 'link', 'a', 'Shop now']);
    assert.deepEqual([kb.pin.viewportX, kb.pin.viewportY], [Math.round(lb.x + lb.width / 2), Math.round(lb.y + lb.height / 2)]);
    assert.deepEqual(kb.pin.elementOffset, { x: 0.5, y: 0.5 });
    assert.equal(new URL(page.url()).pathname, '/');

    // A scrolled page: page coordinates add the scroll offset.
    await page.locator('#footer-text').scrollIntoViewIfNeeded();
    const { ctx: far, point: [, y, scrollY] } = await pinAndSend(page, click('#footer-text'), 'far down');
    assert.ok(scrollY > 500);
    assert.equal(far.pin.pageY, Math.round(y + scrollY));
    assert.equal(far.nearbyHeading, 'Spring collection');
    assert.equal(await page.evaluate(() => window.pageClicks), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

const V1 = `<!doctype html><html><head><meta charset="utf-8"><style>body{margin:0;padding:20px;font:16px sans-serif}</style></head><body><main>
<section><h2>Basket</h2><ul><li><button type="button">Remove</button></li><li><button type="button">Checkout now</button></li></ul>
<button type="button" id="save">Save basket</button></section>
<div style="height:1800px"></div><p id="far">Far down the page</p></main></body></html>`;
// The same page later: the checkout button moved elsewhere (its path is broken), the save button was renamed.
const MOVED = `<!doctype html><html><head><meta charset="utf-8"><style>body{margin:0;padding:20px;font:16px sans-serif}</style></head><body><main>
<div style="height:900px"></div><section><h2>Basket</h2><p>Total: 12</p><div><span>Ready?</span> <button type="button" style="margin-left:300px">Checkout now</button></div>
<button type="button" id="save">Keep basket</button></section>
<div style="height:1800px"></div></main></body></html>`;
const GONE = `<!doctype html><html><head><meta charset="utf-8"><style>body{margin:0;padding:20px;font:16px sans-serif}</style></head><body><main>
<section><h2>Basket</h2><p>Your basket is empty.</p></section><div style="height:3000px"></div></main></body></html>`;
const TWICE = MOVED.replace('</section>', '<button type="button">Checkout now</button></section>');
// MOVED as an app renders it once its data has arrived (when the test calls render()), after the
// widget has placed the ticket.
const movedMain = MOVED.slice(MOVED.indexOf('<main>') + 6, MOVED.indexOf('</main>'));
const LATE = MOVED.replace(movedMain, '').replace('</main>',
  `</main><script>window.render = () => { document.querySelector('main').innerHTML = ${JSON.stringify(movedMain)}; };</script>`);

test('placement again on another visit: moved, renamed, vanished, ambiguous, other window size', { timeout: 300_000 }, async () => {
  suite.preview.setPage('/app.html', V1);
  const first = await openPage(suite.browser, suite.preview.url('/app.html'), { frozen: true });
  const stored = {};
  try {
    await recordClicks(first.page);
    const click = (loc) => () => loc.click();
    stored.checkout = (await pinAndSend(first.page, click(first.page.getByRole('button', { name: 'Checkout now' })), 'checkout')).ctx;
    stored.save = (await pinAndSend(first.page, click(first.page.locator('#save')), 'save')).ctx;
    await first.page.locator('#far').scrollIntoViewIfNeeded();
    stored.far = (await pinAndSend(first.page, click(first.page.locator('#far')), 'far')).ctx;
    const w = widget(first.page);
    await w.main.click();
    await w.pageComment.click();
    await w.textarea.fill('page');
    await w.submit.click();
    stored.page = (await suite.preview.waitFor((r) => r.body === 'page')).context;
  } finally {
    await first.context.close();
  }
  assert.equal(stored.checkout.selector, 'html > body > main > section > ul > li:nth-of-type(2) > button');
  assert.equal(stored.far.selector, undefined);

  const id = '7d1c3a52-2f6e-4a8b-9c1d-5e6f7a8b9c0d';
  const notes = {
    missing: 'Das Element wurde nicht mehr gefunden. Urspr\u00fcngliche Pin-Position wird angezeigt.',
    original: 'Urspr\u00fcngliche Pin-Position wird angezeigt.',
    notPlaced: 'Der urspr\u00fcngliche Pin konnte in dieser Ansicht nicht platziert werden.',
  };
  const cases = [
    { name: 'moved element found by text and role', html: MOVED, ctx: stored.checkout, at: { role: 'Checkout now' }, note: '' },
    { name: 'renamed element found by its id', html: MOVED, ctx: stored.save, at: { css: '#save' }, note: '' },
    { name: 'element the app renders late: found when it appears', html: LATE, ctx: stored.checkout, at: { role: 'Checkout now' }, note: '', late: true },
    { name: 'vanished element: the stored position', html: GONE, ctx: stored.checkout, original: true, note: notes.missing },
    { name: 'two equal candidates: the stored position', html: TWICE, ctx: stored.checkout, original: true, note: notes.missing },
    { name: 'plain point: the stored position', html: GONE, ctx: stored.far, original: true, note: notes.original },
    { name: 'vanished on a narrower window: not placed', html: GONE, ctx: stored.checkout, width: 1279, note: notes.notPlaced },
    { name: 'page comment: no pin, no note', html: GONE, ctx: stored.page, note: '' },
  ];
  for (const c of cases) {
    suite.preview.setPage('/app.html', c.html);
    suite.preview.answer((input) => (input.action === 'detail'
      ? { json: { ticket: { body: 'Fix it', status: 'open', context: c.ctx }, comments: [], attachments: [], canApprove: false } }
      : { json: {} }));
    const { page, context, errors } = await openPage(suite.browser, suite.preview.url(`/app.html#kolvi-ticket=${id}`),
      { viewport: { width: c.width ?? 1280, height: 800 } });
    try {
      const w = widget(page);
      await w.w('.panel-content .summary').waitFor();
      if (c.late) {
        assert.equal(await w.notice.textContent(), notes.missing, c.name);
        await page.evaluate(() => window.render());
        await page.waitForFunction(() => document.getElementById('kolvi-feedback').shadowRoot.querySelector('.pin').dataset.state === 'placed');
      }
      assert.equal(new URL(page.url()).hash, '', c.name);
      assert.equal(await w.title.textContent(), 'Feedback-Ticket', c.name);
      assert.equal(await w.notice.textContent(), c.note, c.name);
      const pin = await page.evaluate(() => {
        const p = document.getElementById('kolvi-feedback').shadowRoot.querySelector('.pin');
        return { hidden: p.hidden, state: p.dataset.state, x: parseFloat(p.style.left), y: parseFloat(p.style.top) };
      });
      if (c.at) {
        const loc = c.at.role ? page.getByRole('button', { name: c.at.role }) : page.locator(c.at.css);
        const b = await loc.evaluate((e) => e.getBoundingClientRect().toJSON());
        const off = c.ctx.pin.elementOffset;
        assert.equal(pin.hidden, false, c.name);
        assert.equal(pin.state, 'placed', c.name);
        assert.ok(Math.abs(pin.x - (b.x + b.width * off.x)) < 0.5 && Math.abs(pin.y - (b.y + b.height * off.y)) < 0.5,
          `${c.name}: ${JSON.stringify([pin, b])}`);
        assert.ok(b.y >= 0 && b.bottom <= 800, `${c.name}: scrolled into view`);
      } else if (c.original) {
        const scroll = await page.evaluate(() => [scrollX, scrollY]);
        assert.equal(pin.hidden, false, c.name);
        assert.equal(pin.state, 'original', c.name);
        assert.deepEqual([pin.x, pin.y], [c.ctx.pin.pageX - scroll[0], c.ctx.pin.pageY - scroll[1]], c.name);
      } else {
        assert.equal(pin.hidden, true, c.name);
      }
      assert.deepEqual(errors, [], c.name);
    } finally {
      await context.close();
    }
  }
});

// An app built of web components keeps its markup in open shadow roots, where the document sees
// every click as one on the component's host.
const COMPONENT = (label, order = ['buy', 'card']) => `<!doctype html><body><div data-kolvi-private><my-card id="secret"></my-card></div>
  <my-app></my-app><script>
  const parts = { buy: '<button id="buy" style="margin: 100px">${label}</button>', card: '<input id="card" value="4111 1111">' };
  class Card extends HTMLElement { constructor() { super(); this.attachShadow({ mode: 'open' }).innerHTML = '<button>Card 4111</button>'; } }
  class App extends HTMLElement { constructor() { super();
    this.attachShadow({ mode: 'open' }).innerHTML = '<main style="display: block; height: 900px"><section><h2>Plans</h2>'
      + ${JSON.stringify(order)}.map((k) => parts[k]).join('') + '<button class="plain">Details</button></section></main>'; } }
  customElements.define('my-card', Card);
  customElements.define('my-app', App);
</script></body>`;

test('web components: pins inside open shadow roots describe their element and are found again', { timeout: 300_000 }, async () => {
  suite.preview.setPage('/wc.html', COMPONENT('Buy now'));
  const inApp = (page, sel) => page.locator('my-app').locator(sel);
  const stored = {};
  const first = await openPage(suite.browser, suite.preview.url('/wc.html'), { frozen: true });
  try {
    const { page } = first;
    await recordClicks(page);
    stored.click = (await pinAndSend(page, () => inApp(page, '#buy').click(), 'click')).ctx;
    assertKeys(suite.preview, stored.click, [...START, 'nearbyHeading', 'pin', ...ELEMENT]);
    assert.deepEqual([stored.click.selector, stored.click.role, stored.click.text, stored.click.nearbyHeading],
      ['#buy', 'button', 'Buy now', 'Plans']);
    stored.plain = (await pinAndSend(page, () => inApp(page, '.plain').click(), 'plain')).ctx;
    assert.equal(stored.plain.selector, 'main > section > button:nth-of-type(2)');
    // Enter on a focused button inside the component pins the button's centre, not the app's.
    const w = widget(page);
    await w.main.click();
    await inApp(page, '#buy').focus();
    await page.keyboard.press('Enter');
    await w.textarea.fill('key');
    await w.submit.click();
    const key = (await suite.preview.waitFor((r) => r.body === 'key')).context;
    await w.receipt.waitFor();
    const box = await inApp(page, '#buy').evaluate((e) => e.getBoundingClientRect().toJSON());
    assert.deepEqual([key.pin.viewportX, key.pin.viewportY, key.selector],
      [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2), '#buy']);
    // Private stays private across the root: a field inside it, and a component inside a private part.
    for (const [note, aim] of [['field', () => inApp(page, '#card').click()], ['private host', () => page.locator('my-card button').click()]]) {
      const ctx = (await pinAndSend(page, aim, note)).ctx;
      assertKeys(suite.preview, ctx, [...START, 'pin'], note);
    }
    assert.deepEqual(first.errors, []);
  } finally {
    await first.context.close();
  }

  // Found again in the shadow root: by its id after a relabel, by text and role once its path broke.
  const id = '9e2d4b61-3a7f-4c8d-8e1f-6a7b8c9d0e1f';
  const cases = [
    { name: 'by id', html: COMPONENT('Buy today'), ctx: stored.click, at: '#buy' },
    { name: 'by text', html: COMPONENT('Buy now', ['card', 'buy']), ctx: stored.plain, at: '.plain' },
  ];
  for (const c of cases) {
    suite.preview.setPage('/wc.html', c.html);
    suite.preview.answer((input) => (input.action === 'detail'
      ? { json: { ticket: { body: 'Fix it', status: 'open', context: c.ctx }, comments: [], attachments: [], canApprove: false } }
      : { json: {} }));
    const { page, context, errors } = await openPage(suite.browser, suite.preview.url(`/wc.html#kolvi-ticket=${id}`));
    try {
      const w = widget(page);
      await w.w('.panel-content .summary').waitFor();
      assert.equal(await w.notice.textContent(), '', c.name);
      const pin = await w.pin.evaluate((p) => ({ hidden: p.hidden, state: p.dataset.state, x: parseFloat(p.style.left), y: parseFloat(p.style.top) }));
      const b = await inApp(page, c.at).evaluate((e) => e.getBoundingClientRect().toJSON());
      const off = c.ctx.pin.elementOffset;
      assert.deepEqual([pin.hidden, pin.state], [false, 'placed'], c.name);
      assert.ok(Math.abs(pin.x - (b.x + b.width * off.x)) < 0.5 && Math.abs(pin.y - (b.y + b.height * off.y)) < 0.5,
        `${c.name}: ${JSON.stringify([pin, b])}`);
      assert.deepEqual(errors, [], c.name);
    } finally {
      await context.close();
    }
  }
});

test('a ticket\'s pin follows its element when the page moves it without scrolling', { timeout: 120_000 }, async () => {
  suite.preview.setPage('/moving.html', '<!doctype html><body><div id="top"></div><main><h1>Plans</h1><button id="buy">Buy now</button></main></body>');
  const ctx = { path: '/moving.html', viewportWidth: 1280, viewportHeight: 800, browser: 'x',
    pin: { viewportX: 40, viewportY: 90, pageX: 40, pageY: 90, elementOffset: { x: 0.25, y: 0.5 } },
    selector: '#buy', role: 'button', tag: 'button', text: 'Buy now', x: 8, y: 80, width: 70, height: 20 };
  suite.preview.answer((input) => (input.action === 'detail'
    ? { json: { ticket: { body: 'Fix it', status: 'open', context: ctx }, comments: [], attachments: [], canApprove: false } }
    : { json: {} }));
  const { page, context, errors } = await openPage(suite.browser, suite.preview.url('/moving.html#kolvi-ticket=3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f'));
  try {
    const w = widget(page);
    await w.w('.panel-content .summary').waitFor();
    const onButton = () => page.waitForFunction(() => {
      const b = document.getElementById('buy').getBoundingClientRect();
      const p = document.getElementById('kolvi-feedback').shadowRoot.querySelector('.pin');
      return !p.hidden && Math.abs(parseFloat(p.style.left) - (b.left + b.width / 4)) < 0.5 &&
        Math.abs(parseFloat(p.style.top) - (b.top + b.height / 2)) < 0.5;
    }, null, { timeout: 5_000 });
    await onButton();
    // A banner loads above it, then the button slides sideways by a transition.
    await page.evaluate(() => { document.getElementById('top').style.height = '150px'; });
    await onButton();
    await page.evaluate(() => {
      const b = document.getElementById('buy');
      b.style.transition = 'transform 200ms';
      b.style.transform = 'translateX(300px)';
    });
    await page.waitForTimeout(300);
    await onButton();
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
