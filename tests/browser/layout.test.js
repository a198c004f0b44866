// Layout rules at a wide and a narrow viewport; each run leaves a screenshot of both.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { widgetSuite, openPage, widget, screenshotPath } from './harness.js';

const suite = widgetSuite({
  answer: (input) => ({
    json: input.action === 'list'
      ? { tickets: [{ id: '0a1b2c3d-0000-4000-8000-00000000000a', body: 'Header overlaps the menu', status: 'ready', path: '/layout.html' }] }
      : { id: 'x' },
  }),
});

function measure(page) {
  return page.evaluate(() => {
    const root = document.getElementById('kolvi-feedback').shadowRoot;
    for (const a of root.getAnimations()) a.finish(); // measure where things come to rest
    const box = (sel) => {
      const e = root.querySelector(sel);
      if (!e || e.hidden) return null;
      const r = e.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
    };
    const panel = root.querySelector('.panel');
    const cs = getComputedStyle(panel);
    return {
      vw: document.documentElement.clientWidth,
      vh: innerHeight,
      toolbar: box('.toolbar'),
      panel: box('.panel'),
      pin: box('.pin'),
      receipt: box('.receipt'),
      side: panel.dataset.side ?? null,
      vertical: panel.dataset.vertical ?? null,
      pinSpace: panel.style.getPropertyValue('--pin-space'),
      panelRadius: cs.borderTopLeftRadius,
      panelMaxHeight: cs.maxHeight,
      pinState: root.querySelector('.pin').dataset.state,
      pinStyle: [root.querySelector('.pin').style.left, root.querySelector('.pin').style.top],
      minButton: Math.min(...Array.from(root.querySelectorAll('button:not([hidden]), a'))
        .filter((b) => b.offsetParent !== null).map((b) => b.getBoundingClientRect().height)),
      textareaFont: root.querySelector('textarea') ? getComputedStyle(root.querySelector('textarea')).fontSize : null,
      markDisplay: getComputedStyle(root.querySelector('.widget-mark')).display,
      hostZ: getComputedStyle(root.host).zIndex,
    };
  });
}

const near = (a, b, what) => assert.ok(Math.abs(a - b) <= 1, `${what}: ${a} vs ${b}`);

async function pinAt(page, sel) {
  const w = widget(page);
  await w.main.click();
  await page.locator(sel).click();
  await w.textarea.waitFor();
  const b = await page.locator(sel).boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

test('wide viewport: toolbar, panel beside the pin, receipt, focus ring', { timeout: 120_000 }, async () => {
  const { page, context, errors } = await openPage(suite.browser, suite.preview.url('/layout.html'), { viewport: { width: 1280, height: 800 }, frozen: true });
  try {
    const w = widget(page);
    let m = await measure(page);
    near(m.vw - m.toolbar.right, 14, 'toolbar right edge');
    near(m.vh - m.toolbar.bottom, 14, 'toolbar bottom edge');
    assert.ok(m.minButton >= 44, `buttons at least 44px: ${m.minButton}`);
    assert.equal(m.panel, null);

    const p = await pinAt(page, '#tl');
    m = await measure(page);
    near(m.panel.width, 380, 'panel width');
    near(m.vw - m.panel.right, 14, 'panel right edge');
    near(m.vh - m.panel.bottom, 14 + 66, 'panel bottom');
    assert.equal(m.panelRadius, '16px');
    assert.ok(m.panel.height <= Math.min(0.67 * 800, 600) + 1);
    assert.deepEqual([m.side, m.vertical, m.pinState], ['right', 'below', 'placed']);
    near(parseFloat(m.pinSpace), 800 - p.y - 83, '--pin-space below');
    near(m.pin.width, 18, 'pin size');
    near((m.pin.left + m.pin.right) / 2, p.x, 'pin centre x');
    near((m.pin.top + m.pin.bottom) / 2, p.y, 'pin centre y');
    assert.ok(m.minButton >= 44, `panel buttons at least 44px: ${m.minButton}`);
    await w.textarea.fill('The jackets headline should be bigger and the button should say "Shop now".');
    await page.screenshot({ path: screenshotPath('widget-wide'), animations: 'disabled' });

    // A pin near the right edge puts the panel on the left.
    await w.w('.panel-content .target button').click();
    assert.equal((await measure(page)).pinState, 'aim');
    await page.locator('#tr').click();
    m = await measure(page);
    assert.equal(m.side, 'left');
    near(m.panel.left, 14, 'panel on the left edge');

    // Receipt: a pill 64px above the bottom edge line.
    await w.submit.click();
    await w.receipt.waitFor();
    m = await measure(page);
    near(m.vh - m.receipt.bottom, 14 + 64, 'receipt bottom');
    near(m.vw - m.receipt.right, 14, 'receipt right');
    assert.equal(await w.receipt.evaluate((r) => getComputedStyle(r).pointerEvents), 'none');

    // Keyboard focus shows a 2px accent ring 3px off the element.
    await w.main.focus();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    const ring = await w.main.evaluate((b) => {
      const s = getComputedStyle(b);
      return [b.matches(':focus-visible'), s.outlineStyle, s.outlineWidth, s.outlineOffset, s.outlineColor];
    });
    assert.deepEqual(ring, [true, 'solid', '2px', '3px', 'rgb(228, 255, 56)']);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('narrow viewport: 8px edges, panel above a low pin at the top edge, 16px text', { timeout: 120_000 }, async () => {
  const { page, context, errors } = await openPage(suite.browser, suite.preview.url('/layout.html'), { viewport: { width: 375, height: 667 } });
  try {
    const w = widget(page);
    let m = await measure(page);
    near(m.vw - m.toolbar.right, 8, 'toolbar right edge');
    near(m.vh - m.toolbar.bottom, 8, 'toolbar bottom edge');
    assert.ok(m.toolbar.width <= m.vw - 16 + 0.5, 'toolbar within the edges');
    assert.notEqual(m.markDisplay, 'none');
    await w.main.click();
    assert.equal((await measure(page)).markDisplay, 'none', 'mark hidden while a toolbar button is pressed');
    await w.main.click();

    const p = await pinAt(page, '#bl');
    m = await measure(page);
    near(m.panel.width, 375 - 16, 'panel width');
    assert.deepEqual([m.vertical, m.side], ['above', 'right']);
    near(m.panel.top, 8, 'panel at the top edge');
    near(parseFloat(m.pinSpace), p.y - 18, '--pin-space above');
    assert.ok(m.panel.height <= Math.min(0.52 * 667, Math.max(120, p.y - 18)) + 1, `panel height ${m.panel.height}`);
    assert.ok(m.panel.bottom <= p.y, 'the panel leaves the pin visible');
    assert.equal(m.textareaFont, '16px');
    await w.textarea.fill('Newsletter button is hard to tap on my phone.');
    await page.screenshot({ path: screenshotPath('widget-narrow'), animations: 'disabled' });

    // A pin high on the page: the panel stays at the bottom.
    await w.w('.panel-content .target button').click();
    await page.locator('#tl').click();
    m = await measure(page);
    assert.equal(m.vertical, 'below');
    near(m.vh - m.panel.bottom, 8 + 66, 'panel bottom');

    // The list on a narrow screen (the first press closes the composer).
    await w.tickets.click();
    assert.equal(await w.panel.isVisible(), false);
    await w.tickets.click();
    await w.w('.ticket-list').waitFor();
    await page.screenshot({ path: screenshotPath('widget-narrow-list'), animations: 'disabled' });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('reduced motion: no animation runs', { timeout: 120_000 }, async () => {
  const context = await suite.browser.newContext({ reducedMotion: 'reduce' });
  const { page } = await openPage(suite.browser, suite.preview.url('/layout.html'), { context });
  try {
    await widget(page).tickets.click();
    const names = await page.evaluate(() => {
      const root = document.getElementById('kolvi-feedback').shadowRoot;
      return [getComputedStyle(root.querySelector('.panel')).animationName, getComputedStyle(root.querySelector('.receipt')).animationName];
    });
    assert.deepEqual(names, ['none', 'none']);
  } finally {
    await context.close();
  }
});
