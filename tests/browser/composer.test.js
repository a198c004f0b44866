// Aiming, the composer, attachments and sending with its submission id.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  widgetSuite, launchBrowser, startStaticPreview, openPage, widget, chooseFile, deferred, assertKeys, throughGateway, PNG, UUID_V4,
} from './harness.js';

const suite = widgetSuite({ answer: (input) => ({ json: input.action === 'list' ? { tickets: [] } : { id: 'x' } }) });

const creates = () => suite.preview.requests.filter((r) => r.action === 'create');

test('pin and send: the page never sees the aiming press or click; create carries submission, context and attachment', { timeout: 120_000 }, async () => {
  const { page, errors, context } = await openPage(suite.browser, suite.preview.url('/'), { clock: true });
  try {
    const w = widget(page);
    await w.main.click();
    assert.equal(await w.main.getAttribute('aria-pressed'), 'true');
    assert.equal(await w.main.textContent(), 'Pin setzen \u00b7 Esc zum Abbrechen');
    assert.equal(await w.pageComment.isVisible(), true);
    assert.equal(await w.main.evaluate((b) => b.getRootNode().activeElement === b), true);

    // Aiming at a link neither follows it nor reaches the page's click handler.
    // The aiming click as the widget sees it (a window listener runs before the document's).
    await page.evaluate(() => window.addEventListener('click', (e) => { window.lastClick = [e.clientX, e.clientY]; }, true));
    // Nor its press: menus and tabs open on pointerdown or mousedown.
    await page.evaluate(() => {
      window.pagePresses = [];
      for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup']) {
        document.querySelector('main').addEventListener(type, () => window.pagePresses.push(type));
      }
    });
    const box = await page.locator('#save').boundingBox();
    await page.mouse.move(box.x + 5, box.y + 5);
    await page.clock.runFor(50);
    assert.equal(await w.pin.getAttribute('data-state'), 'aim');
    await page.locator('#save').click({ position: { x: 5, y: 5 } });
    const [cx, cy] = await page.evaluate(() => window.lastClick);
    assert.equal(await page.evaluate(() => window.pageClicks), 0);
    assert.deepEqual(await page.evaluate(() => window.pagePresses), []);
    assert.equal(await w.title.textContent(), 'Neues Feedback');
    assert.equal(await w.textarea.evaluate((t) => t.getRootNode().activeElement === t), true);
    assert.equal(await w.main.isVisible(), false);
    assert.equal(await w.pin.getAttribute('data-state'), 'placed');
    assert.equal(await w.w('.panel-content .target span').textContent(), 'Pin platziert');
    assert.equal(await w.w('.panel-content .target button').textContent(), 'Pin verschieben');
    assert.deepEqual(await w.textarea.evaluate((t) => [t.required, t.maxLength, t.rows]), [true, 4000, 3]);
    assert.equal(await w.fileInput.getAttribute('accept'), 'image/png,image/jpeg,image/webp');

    await w.textarea.fill('  Make the button green  ');
    await w.fileInput.setInputFiles({ name: 'shot.png', mimeType: 'image/png', buffer: PNG });
    await w.fileName.filter({ hasText: 'shot.png' }).waitFor();
    // From here on time moves only when the test says so.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await w.submit.click();
    const sent = await suite.preview.waitFor((r) => r.action === 'create');

    assertKeys(suite.preview, sent, ['action', 'submission', 'context', 'body', 'attachment']);
    assert.match(sent.submission, UUID_V4);
    assert.equal(sent.body, 'Make the button green');
    assert.deepEqual(sent.attachment, {
      filename: 'shot.png', contentType: 'image/png', dataBase64: 'data:image/png;base64,' + PNG.toString('base64'),
    });
    const c = sent.context;
    assertKeys(suite.preview, c, ['path', 'viewportWidth', 'viewportHeight', 'browser', 'nearbyHeading', 'pin',
      'selector', 'role', 'tag', 'text', 'x', 'y', 'width', 'height']);
    const ua = await page.evaluate(() => navigator.userAgent);
    assert.deepEqual(
      { path: c.path, vw: c.viewportWidth, vh: c.viewportHeight, browser: c.browser, h: c.nearbyHeading, sel: c.selector, role: c.role, tag: c.tag, text: c.text },
      { path: '/', vw: 1280, vh: 800, browser: ua, h: 'Spring collection', sel: '#save', role: 'button', tag: 'button', text: 'Save *' });
    assert.deepEqual([c.x, c.y, c.width, c.height], [Math.round(box.x), Math.round(box.y), Math.round(box.width), Math.round(box.height)]);
    assertKeys(suite.preview, c.pin, ['viewportX', 'viewportY', 'pageX', 'pageY', 'elementOffset']);
    assert.deepEqual([c.pin.viewportX, c.pin.viewportY], [Math.round(cx), Math.round(cy)]);
    assert.deepEqual([c.pin.pageX, c.pin.pageY], [c.pin.viewportX, c.pin.viewportY]);
    assert.ok(Math.abs(c.pin.elementOffset.x - (cx - box.x) / box.width) < 1e-6, `offset x ${c.pin.elementOffset.x}`);
    assert.ok(Math.abs(c.pin.elementOffset.y - (cy - box.y) / box.height) < 1e-6, `offset y ${c.pin.elementOffset.y}`);

    // Receipt: shown, gone after 5,500 ms; the panel closed and the focus back on the main button.
    await w.receipt.filter({ hasText: 'Feedback gesendet' }).waitFor();
    assert.equal(await w.panel.isVisible(), false);
    assert.equal(await w.pin.isVisible(), false);
    assert.equal(await w.main.evaluate((b) => b.getRootNode().activeElement === b), true);
    await page.clock.runFor(5_400);
    assert.equal(await w.receipt.textContent(), 'Feedback gesendet');
    await page.clock.runFor(150);
    assert.equal(await w.receipt.textContent(), '');

    // The next comment is a page comment with a new submission id.
    await w.main.click();
    await w.pageComment.click();
    assert.equal(await w.w('.panel-content .target span').textContent(), 'Seitenkommentar');
    assert.equal(await w.w('.panel-content .target button').textContent(), 'Pin setzen');
    assert.equal(await w.pin.isVisible(), false);
    await w.textarea.fill('Whole page feels slow');
    await w.submit.click();
    await w.receipt.filter({ hasText: 'Feedback gesendet' }).waitFor();
    const second = creates()[1];
    assert.notEqual(second.submission, sent.submission);
    assert.match(second.submission, UUID_V4);
    assertKeys(suite.preview, second, ['action', 'submission', 'context', 'body']);
    assertKeys(suite.preview, second.context, ['path', 'viewportWidth', 'viewportHeight', 'browser']);
    assert.equal(await page.evaluate(() => window.pageClicks), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('aiming: Escape and the main button end it, the composer comes back with its text', { timeout: 120_000 }, async () => {
  const { page, context } = await openPage(suite.browser, suite.preview.url('/'), { frozen: true });
  try {
    const w = widget(page);
    await w.main.click();
    await page.keyboard.press('Escape');
    assert.equal(await w.main.getAttribute('aria-pressed'), 'false');
    assert.equal(await w.panel.isVisible(), false);

    await w.main.click();
    await page.locator('#intro').click();
    await w.textarea.fill('keep me');
    await w.w('.panel-content .target button').click();
    assert.equal(await w.panel.isVisible(), false);
    await w.main.click(); // ends aiming: the composer returns
    assert.equal(await w.textarea.inputValue(), 'keep me');
    await page.keyboard.press('Escape');
    assert.equal(await w.panel.isVisible(), false);
    assert.equal(await w.tickets.evaluate((b) => b.getRootNode().activeElement === b), true);

    // Only spaces: nothing is sent.
    await w.main.click();
    await w.pageComment.click();
    await w.textarea.fill('    ');
    await w.submit.click();
    await page.waitForTimeout(300);
    assert.equal(creates().length, 0);
    assert.equal(await w.panel.isVisible(), true);
  } finally {
    await context.close();
  }
});

test('failure and retry: messages shown, the same submission is retried, the next comment gets a new one', { timeout: 120_000 }, async () => {
  const { page, context } = await openPage(suite.browser, suite.preview.url('/'), { frozen: true });
  try {
    const w = widget(page);
    const answers = [
      { refuse: 422, message: 'Comment too vague.' },
      { plain: 403, text: 'Open this site through your kolvi invitation.' },
      { refuse: 500 },
      { json: null },
    ];
    suite.preview.answer(() => answers.shift() ?? { json: { id: 'ok' } });
    await w.main.click();
    await w.pageComment.click();
    await w.textarea.fill('Logo too small');

    const expected = [
      'Comment too vague.',
      'Feedback ist nicht verf\u00fcgbar. Versuche es erneut oder \u00f6ffne den Verlauf.',
      'Feedback ist nicht verf\u00fcgbar. Versuche es erneut oder \u00f6ffne den Verlauf.',
      'Feedback ist nicht verf\u00fcgbar. Versuche es erneut oder \u00f6ffne den Verlauf.',
    ];
    for (const [i, message] of expected.entries()) {
      await w.submit.click();
      await w.formError.filter({ hasText: message }).waitFor();
      assert.equal(await w.formError.getAttribute('role'), 'alert');
      assert.equal(creates().length, i + 1);
      assert.equal(await w.submit.isDisabled(), false);
      assert.equal(await w.submit.textContent(), 'Feedback senden');
      assert.equal(await w.textarea.evaluate((t) => t.readOnly), false);
      assert.equal(await w.textarea.inputValue(), 'Logo too small');
    }
    await w.submit.click();
    await w.receipt.filter({ hasText: 'Feedback gesendet' }).waitFor();
    const ids = creates().map((r) => r.submission);
    assert.equal(new Set(ids).size, 1);

    await w.main.click();
    await w.pageComment.click();
    await w.textarea.fill('Another');
    await w.submit.click();
    await w.receipt.filter({ hasText: 'Feedback gesendet' }).waitFor();
    assert.notEqual(creates().at(-1).submission, ids[0]);
  } finally {
    await context.close();
  }
});

test('a send in flight cannot be sent again from the re-rendered composer', { timeout: 120_000 }, async () => {
  const { page, context } = await openPage(suite.browser, suite.preview.url('/'), { frozen: true });
  try {
    const w = widget(page);
    const hold = deferred();
    suite.preview.answer(() => hold.promise);
    await w.main.click();
    await w.pageComment.click();
    await w.textarea.fill('Once only');
    await w.submit.click();
    await suite.preview.waitFor((r) => r.action === 'create');
    assert.equal(await w.submit.textContent(), 'Wird gesendet\u2026');
    assert.equal(await w.submit.isDisabled(), true);
    assert.equal(await w.w('.panel-content .target button').isDisabled(), true);

    await w.lang.click(); // renders the composer again while the send is under way
    assert.equal(await w.submit.textContent(), 'Sending\u2026');
    assert.equal(await w.submit.isDisabled(), true);
    assert.equal(await w.textarea.evaluate((t) => t.readOnly), true);
    assert.equal(await w.w('.panel-content .target button').isDisabled(), true);
    await w.w('.panel-content form').evaluate((f) => f.requestSubmit());
    await page.waitForTimeout(300);
    assert.equal(creates().length, 1);

    hold.release({ json: { id: 'ok' } });
    await w.receipt.filter({ hasText: 'Feedback sent' }).waitFor();
    assert.equal(await w.panel.isVisible(), false);
    assert.equal(creates().length, 1);
  } finally {
    await context.close();
  }
});

test('attachment rules', { timeout: 300_000 }, async () => {
  const { page, context } = await openPage(suite.browser, suite.preview.url('/'), { frozen: true });
  try {
    const w = widget(page);
    const MiB5 = 5 * 1024 * 1024;
    const refused = 'Bild zu gro\u00df (max. 5 MB) oder ung\u00fcltiges Format (PNG/JPG/WebP).';
    const cases = [
      { file: { name: 'big.png', type: 'image/png', size: MiB5 }, accepted: 'big.png' },
      { file: { name: 'photo.jpg', type: 'image/jpeg', size: 10 }, accepted: 'photo.jpg' },
      { file: { name: 'shot.webp', type: 'image/webp', size: 10 }, accepted: 'shot.webp' },
      { file: { name: '', type: 'image/png', size: 10 }, accepted: 'screenshot.png' },
      { file: { name: 'huge.png', type: 'image/png', size: MiB5 + 1 } },
      { file: { name: 'anim.gif', type: 'image/gif', size: 10 } },
      { file: { name: 'empty.png', type: 'image/png', size: 0 } },
      { file: { name: 'notes.txt', type: 'text/plain', size: 10 } },
    ];
    await w.main.click();
    await w.pageComment.click();
    const remove = w.w('.attachment-picker .actions button');
    for (const { file, accepted } of cases) {
      await chooseFile(page, file);
      if (accepted) {
        await w.fileName.filter({ hasText: accepted }).waitFor();
        assert.equal(await w.pickError.textContent(), '', file.name);
        assert.equal(await remove.isVisible(), true);
      } else {
        await w.pickError.filter({ hasText: refused }).waitFor();
        assert.equal(await w.fileName.textContent(), '', file.name);
        assert.equal(await remove.isVisible(), false);
        assert.equal(await w.fileInput.evaluate((i) => i.files.length), 0);
      }
    }

    // A 5 MiB screenshot goes out whole; a removed one is not sent.
    await chooseFile(page, cases[0].file);
    await w.fileName.filter({ hasText: 'big.png' }).waitFor();
    await w.textarea.fill('With a big screenshot');
    // Seven megabytes of JSON keep the page busy for a while on a loaded machine.
    await w.submit.click({ noWaitAfter: true, timeout: 60_000 });
    const big = await suite.preview.waitFor((r) => r.action === 'create', 60_000);
    assert.equal(big.attachment.contentType, 'image/png');
    const prefix = 'data:image/png;base64,';
    assert.ok(big.attachment.dataBase64.startsWith(prefix));
    assert.equal(Buffer.from(big.attachment.dataBase64.slice(prefix.length), 'base64').length, MiB5);
    await w.receipt.waitFor({ timeout: 60_000 });

    await w.main.click();
    await w.pageComment.click();
    await chooseFile(page, { name: '', type: 'image/png', size: 3 });
    await w.fileName.filter({ hasText: 'screenshot.png' }).waitFor();
    await remove.click();
    assert.equal(await w.fileName.textContent(), '');
    await w.textarea.fill('No screenshot after all');
    await w.submit.click();
    const plain = await suite.preview.waitFor((r) => r.action === 'create' && r.body === 'No screenshot after all');
    assert.equal('attachment' in plain, false);
  } finally {
    await context.close();
  }
});

// The gateway only answers its own host name, so this runs on the harness's server alone.
test('on plain http outside loopback (no crypto.randomUUID) feedback still gets a version-4 id', { timeout: 120_000, skip: throughGateway }, async () => {
  const insecure = await startStaticPreview({ hostName: 'preview.kolvi.test' });
  const b = await launchBrowser(['--host-resolver-rules=MAP preview.kolvi.test 127.0.0.1', '--disable-features=HttpsUpgrades']);
  try {
    const { page } = await openPage(b, insecure.url('/'), { frozen: true });
    assert.deepEqual(await page.evaluate(() => [isSecureContext, typeof crypto.randomUUID]), [false, 'undefined']);
    const w = widget(page);
    const ids = [];
    for (const text of ['first', 'second']) {
      await w.main.click();
      await w.pageComment.click();
      await w.textarea.fill(text);
      await w.submit.click();
      ids.push((await insecure.waitFor((r) => r.action === 'create' && r.body === text)).submission);
      await w.receipt.waitFor();
    }
    for (const id of ids) assert.match(id, UUID_V4);
    assert.notEqual(ids[0], ids[1]);
  } finally {
    await b.close();
    await insecure.close();
  }
});
