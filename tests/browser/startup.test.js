// Start-up, its guards, the shadow-root structure and the language switch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { widgetSuite, startStaticPreview, openPage, widget, PNG } from './harness.js';

const suite = widgetSuite();

test('one host with an open shadow root, German labels by default, no console errors', { timeout: 120_000 }, async () => {
  const { page, errors, context } = await openPage(suite.browser, suite.preview.url('/'));
  try {
    const shape = await page.evaluate(() => {
      const hosts = document.querySelectorAll('#kolvi-feedback');
      const host = hosts[0];
      const root = host.shadowRoot;
      const toolbar = root.querySelector('.toolbar');
      const panel = root.querySelector('section.panel');
      return {
        hosts: hosts.length,
        lastInBody: document.body.lastElementChild === host,
        tag: host.localName,
        mode: root.mode,
        children: Array.from(root.children, (e) => `${e.localName}.${e.className}`),
        pinHidden: root.querySelector('.pin').getAttribute('aria-hidden'),
        panelId: panel.id,
        panelHidden: panel.hidden,
        receiptRole: root.querySelector('.receipt').getAttribute('role'),
        toolbar: Array.from(toolbar.children, (e) => [e.localName, e.className, e.getAttribute('type'), e.hidden, e.textContent]),
        header: Array.from(panel.querySelector('.panel-header').querySelectorAll('h2, .header-actions > *'), (e) => `${e.localName}.${e.className}`),
        controls: toolbar.querySelector('[aria-controls]').getAttribute('aria-controls'),
        mainPressed: toolbar.querySelector('.primary').getAttribute('aria-pressed'),
        expanded: toolbar.querySelector('[aria-controls]').getAttribute('aria-expanded'),
        panelLabel: panel.getAttribute('aria-label'),
        close: [root.querySelector('.icon').textContent, root.querySelector('.icon').getAttribute('aria-label')],
        lang: [root.querySelector('.lang-btn').textContent, root.querySelector('.lang-btn').title],
        notice: [root.querySelector('.notice').localName, root.querySelector('.notice').getAttribute('role')],
        hostPosition: getComputedStyle(host).position,
        hostZ: getComputedStyle(host).zIndex,
        nonButtonTypes: Array.from(root.querySelectorAll('button')).filter((b) => b.getAttribute('type') !== 'button').length,
      };
    });
    assert.deepEqual(shape, {
      hosts: 1,
      lastInBody: true,
      tag: 'div',
      mode: 'open',
      children: ['style.', 'div.pin', 'section.panel', 'p.receipt', 'div.toolbar'],
      pinHidden: 'true',
      panelId: 'kolvi-feedback-panel',
      panelHidden: true,
      receiptRole: 'status',
      toolbar: [
        ['span', 'widget-mark', null, false, ''],
        ['button', 'primary', 'button', false, 'Feedback geben'],
        ['button', '', 'button', true, 'Seite kommentieren'],
        ['button', '', 'button', false, 'Feedback-Tickets'],
      ],
      header: ['h2.', 'button.lang-btn', 'button.icon'],
      controls: 'kolvi-feedback-panel',
      mainPressed: 'false',
      expanded: 'false',
      panelLabel: 'Website-Feedback',
      close: ['\u00d7', 'Feedback schlie\u00dfen'],
      lang: ['EN', 'Sprache auf Englisch wechseln'],
      notice: ['p', 'status'],
      hostPosition: 'fixed',
      hostZ: '2147483647',
      nonButtonTypes: 0,
    });
    // The page's own styles do not reach into the widget.
    await page.addStyleTag({ content: 'button { color: rgb(255, 0, 0) !important; font-size: 40px !important; }' });
    const color = await widget(page).main.evaluate((b) => getComputedStyle(b).fontSize);
    assert.equal(color, '14px');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a second script tag gives one toolbar; a tag without data-review gives none', { timeout: 120_000 }, async () => {
  const twice = await openPage(suite.browser, suite.preview.url('/twice.html'));
  try {
    assert.equal(await twice.page.evaluate(() => document.querySelectorAll('script[src="/__kolvi/widget.js"]').length), 2);
    assert.equal(await twice.page.locator('#kolvi-feedback .toolbar').count(), 1);
    assert.equal(await twice.page.evaluate(() => document.querySelectorAll('#kolvi-feedback').length), 1);
    assert.deepEqual(twice.errors, []);
  } finally {
    await twice.context.close();
  }

  // Pages that did not pass the gateway: only the script's own guard decides.
  const untagged = await startStaticPreview();
  untagged.setPage('/untagged.html',
    '<!doctype html><html><body><p>x</p><script src="/__kolvi/widget.js"></script>' +
    '<script src="/__kolvi/widget.js" data-review=""></script></body></html>', { raw: true });
  const bare = await openPage(suite.browser, untagged.url('/untagged.html'), { expectWidget: false });
  try {
    await bare.page.waitForLoadState('load');
    assert.equal(await bare.page.evaluate(() => document.getElementById('kolvi-feedback')), null);
    assert.deepEqual(bare.errors, []);
  } finally {
    await bare.context.close();
    await untagged.close();
  }
});

test('language switch relabels, keeps the typed text and attachment, and survives a reload', { timeout: 120_000 }, async () => {
  const { page, errors, context } = await openPage(suite.browser, suite.preview.url('/'));
  try {
    const w = widget(page);
    await w.main.click();
    await page.locator('#intro').click();
    await w.textarea.fill('Bigger headline, please');
    await w.fileInput.setInputFiles({ name: 'shot.png', mimeType: 'image/png', buffer: PNG });
    await assert.doesNotReject(w.fileName.filter({ hasText: 'shot.png' }).waitFor());
    assert.equal(await w.title.textContent(), 'Neues Feedback');

    await w.lang.click();
    assert.equal(await w.title.textContent(), 'New feedback');
    assert.equal(await w.textarea.inputValue(), 'Bigger headline, please');
    assert.equal(await w.fileName.textContent(), 'shot.png');
    assert.equal(await w.submit.textContent(), 'Send feedback');
    assert.equal(await w.w('.panel-content .target span').textContent(), 'Pin placed');
    assert.equal(await w.lang.textContent(), 'DE');
    assert.equal(await w.lang.getAttribute('title'), 'Switch language to German');
    assert.equal(await w.close.getAttribute('aria-label'), 'Close feedback');
    assert.equal(await w.panel.getAttribute('aria-label'), 'Website feedback');
    assert.equal(await page.evaluate(() => localStorage.getItem('kolvi-widget-lang')), 'en');

    // Moving the pin keeps the text as well.
    await w.w('.panel-content .target button').click();
    assert.equal(await w.main.textContent(), 'Place a pin \u00b7 Esc to cancel');
    await page.locator('#products').click();
    assert.equal(await w.textarea.inputValue(), 'Bigger headline, please');

    // Closing discards the composer.
    await w.close.click();
    await w.main.click();
    await page.locator('#intro').click();
    assert.equal(await w.textarea.inputValue(), '');
    assert.equal(await w.fileName.textContent(), '');

    await page.reload();
    await w.main.waitFor();
    assert.equal(await w.main.textContent(), 'Leave feedback');
    assert.equal(await w.tickets.textContent(), 'Feedback tickets');
    await w.tickets.click();
    await w.content.getByText('No feedback yet.').waitFor();
    await w.lang.click();
    await w.content.getByText('Noch kein Feedback vorhanden.').waitFor();
    assert.equal(await w.main.textContent(), 'Feedback geben');
    assert.equal(await page.evaluate(() => localStorage.getItem('kolvi-widget-lang')), 'de');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('an unreadable local storage leaves the widget German and working', { timeout: 120_000 }, async () => {
  const context = await suite.browser.newContext();
  await context.addInitScript(() => {
    Object.defineProperty(window, 'localStorage', { get() { throw new DOMException('denied', 'SecurityError'); } });
  });
  const { page, errors } = await openPage(suite.browser, suite.preview.url('/'), { context });
  try {
    const w = widget(page);
    assert.equal(await w.main.textContent(), 'Feedback geben');
    await w.tickets.click();
    await w.lang.click();
    await w.content.getByText('No feedback yet.').waitFor();
    assert.equal(await w.main.textContent(), 'Leave feedback');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
