// A built app served as static files by serve-handler (the server behind `serve` and Parcel's
// dev server), on both roads in Chromium. It names every file it sends inline with its file
// name; the page must still get the widget, while a page it is told to send as a download
// reaches the browser as the app wrote it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import handler from 'serve-handler';
import { launchBrowser } from './harness.js';
import { roads } from './roads.js';

const REPORT = '<!doctype html><html><head><title>Report</title></head><body><p>saved as is</p></body></html>';

let dir;
let server;
let browser;
before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kolvi-static-'));
  fs.writeFileSync(path.join(dir, 'index.html'), '<!doctype html><html><head><title>Static app</title>'
    + '<script type="module" src="/app.js"></script></head><body><p id="greeting">Hello</p></body></html>');
  fs.writeFileSync(path.join(dir, 'app.js'), 'document.querySelector("#greeting").dataset.ran = "yes";\n');
  fs.writeFileSync(path.join(dir, 'report.html'), REPORT);
  const config = {
    public: dir,
    headers: [{ source: 'report.html', headers: [{ key: 'Content-Disposition', value: 'attachment; filename="report.html"' }] }],
  };
  server = http.createServer((req, res) => handler(req, res, config));
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  server?.closeAllConnections();
  await new Promise((r) => (server ? server.close(r) : r()));
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

for (const [name, open] of Object.entries(roads)) {
  test(`a page that serve-handler sends inline gets the widget through the ${name}`, { timeout: 60_000 }, async () => {
    const road = await open(server.address().port);
    const context = await browser.newContext({ acceptDownloads: true });
    try {
      const page = await context.newPage();
      const response = await page.goto(road.link());
      assert.equal(response.status(), 200);
      assert.match((await response.allHeaders())['content-disposition'], /^inline; filename="index.html"$/);
      assert.equal(await page.title(), 'Static app');
      await page.waitForFunction(() => document.querySelector('#greeting').dataset.ran === 'yes');
      assert.equal(await page.locator('script[src="/__kolvi/widget.js"]').count(), 1);
      await page.waitForFunction(() => [...document.querySelectorAll('body *')].some((e) => e.shadowRoot), null, { timeout: 20_000 });

      const report = await page.evaluate(async () => {
        const r = await fetch('/report.html');
        return { disposition: r.headers.get('content-disposition'), body: await r.text() };
      });
      assert.deepEqual(report, { disposition: 'attachment; filename="report.html"', body: REPORT });
    } finally {
      await context.close();
      await road.close();
    }
  });
}
