// Feedback from a real Vite app on both roads: what the widget posts is what the web app gets, of
// every kind (pinned with a screenshot near the size limits, page comment, list, detail, reply),
// and a web app that refuses, is too slow or is gone is shown to the reviewer as a failure, never
// as a success.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, widget, chooseFile } from './harness.js';
import { startViteApp } from './vite-app.js';
import { roads } from './roads.js';

let vite;
let browser;
before(async () => {
  vite = await startViteApp({
    'index.html': '<!doctype html><html><head><title>Shop</title></head><body><div id="app"></div><script type="module" src="/main.js"></script></body></html>',
    // The app renders after the page loaded, and re-renders its list under the reviewer.
    'main.js': `const app = document.getElementById('app');
      app.innerHTML = '<main><h1>Plans</h1><ul id="list"></ul><button id="buy">Buy now</button></main>';
      let n = 0;
      setInterval(() => { document.getElementById('list').innerHTML = '<li>tick ' + (++n) + '</li>'; }, 100);`,
  });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await vite?.close();
});

const TICKET = '0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0';

for (const [name, open] of Object.entries(roads)) {
  test(`feedback from a Vite app through the ${name}: sent as posted, failures shown as failures`, { timeout: 180_000 }, async () => {
    const road = await open(vite.port);
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    try {
      // The web app: records each input; answers as the test sets it.
      let answer = null;
      road.standin.on('preview-review', async (call) => (answer ? answer(call.body.input) : undefined));
      const received = () => road.standin.callsFor('preview-review').map((c) => c.body.input);
      const page = await context.newPage();
      page.setDefaultTimeout(30_000);
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      const posted = [];
      page.on('request', (r) => { if (new URL(r.url()).pathname === '/__kolvi/review') posted.push(JSON.parse(r.postData())); });
      await page.goto(road.link());
      await page.locator('#buy').waitFor();
      const w = widget(page);
      await w.main.waitFor();

      // Pinned, a body of 4,000 units with characters outside the BMP, and a 5 MiB screenshot.
      const text = '\u{1F600}'.repeat(1000) + '\u00e9\u4e2d'.repeat(500) + '"\\\n'.repeat(333) + 'x';
      await w.main.click();
      await page.locator('#buy').click();
      await w.textarea.fill(text);
      await chooseFile(page, { name: 'shot.png', type: 'image/png', size: 5 * 1024 * 1024 });
      await w.fileName.filter({ hasText: 'shot.png' }).waitFor();
      await w.submit.click();
      await w.receipt.filter({ hasText: 'Feedback gesendet' }).waitFor({ timeout: 60_000 });
      // A page comment next.
      await w.main.click();
      await w.pageComment.click();
      await w.textarea.fill('  Whole page  ');
      await w.submit.click();
      await w.receipt.filter({ hasText: 'Feedback gesendet' }).waitFor();
      assert.equal(posted.length, 2);
      assert.deepEqual(received(), posted, 'the web app got exactly what was posted');
      const [pinned, whole] = received();
      assert.equal(pinned.body, text.trim());
      assert.equal(pinned.attachment.dataBase64.length, 'data:image/png;base64,'.length + Math.ceil(5 * 1024 * 1024 / 3) * 4);
      assert.equal(pinned.context.selector, '#buy');
      assert.equal(whole.body, 'Whole page');
      assert.notEqual(pinned.submission, whole.submission);

      // List, detail and a reply go the same way.
      answer = (input) => ({
        list: { json: { tickets: [{ id: TICKET, body: 'Fix it', status: 'ready', path: '/' }] } },
        detail: { json: { ticket: { body: 'Fix it', status: 'ready', context: pinned.context }, comments: [{ label: 'Dev', body: 'Done' }], attachments: [{}], canApprove: true } },
        reply: { json: { ok: true } },
      })[input.action];
      await w.tickets.click();
      await w.w('.ticket').click();
      await w.w('.conversation article').waitFor();
      await w.w('.reply-disclosure summary').click();
      await w.w('.reply-disclosure textarea').fill('Thanks');
      await w.w('.reply-disclosure button[type=submit]').click();
      await w.notice.filter({ hasText: 'Antwort gesendet.' }).waitFor();
      assert.deepEqual(received().slice(2), posted.slice(2));
      assert.deepEqual(posted.slice(2).map((p) => p.action), ['list', 'detail', 'reply', 'detail']);
      await w.close.click();

      // Failures: a refusal with its message, a web app too slow for the gateway, a web app that
      // breaks off: each shown in the form, the text kept, the next attempt the same submission.
      const failures = [
        { what: 'refusal', answer: () => ({ status: 403, json: { message: 'Preview access ended.' } }), shown: 'Preview access ended.' },
        { what: 'too slow', answer: () => ({ delayMs: 9_000, json: { ok: true } }), shown: 'Feedback ist nicht verf\u00fcgbar. Versuche es erneut oder \u00f6ffne den Verlauf.' },
        { what: 'gone', answer: () => ({ destroy: true }), shown: 'Feedback ist nicht verf\u00fcgbar. Versuche es erneut oder \u00f6ffne den Verlauf.' },
      ];
      await w.main.click();
      await page.locator('h1').click();
      await w.textarea.fill('Retry me');
      for (const f of failures) {
        answer = f.answer;
        await w.submit.click();
        await w.formError.filter({ hasText: f.shown }).waitFor({ timeout: 30_000 });
        assert.equal(await w.receipt.textContent(), '', f.what);
        assert.equal(await w.textarea.inputValue(), 'Retry me', f.what);
        await w.submit.filter({ hasText: 'Feedback senden' }).waitFor();
      }
      answer = null;
      await w.submit.click();
      await w.receipt.filter({ hasText: 'Feedback gesendet' }).waitFor();
      const retries = posted.slice(6);
      assert.equal(retries.length, 4);
      assert.equal(new Set(retries.map((r) => r.submission)).size, 1, 'one submission for every attempt');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await road.close();
    }
  });
}
