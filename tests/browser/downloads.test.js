// Downloads in Chromium on both roads: an attachment whose file name is not ASCII, written in
// its `content-disposition` as UTF-8 the way many servers write it, downloads under that name
// with its bytes unchanged (an HTML attachment gets no widget), as it does straight from the app.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import { launchBrowser } from './harness.js';
import { roads } from './roads.js';

const REPORT = '<!doctype html><html><head><title>Report</title></head><body><p>Quarterly report</p></body></html>';
const NAME = 'Bericht für Zürich.html';

let server;
let browser;
before(async () => {
  server = http.createServer((req, res) => {
    if (req.url === '/report') {
      res.writeHead(200, {
        'content-type': 'text/html; charset=utf-8',
        'content-length': Buffer.byteLength(REPORT),
        // Node writes header text as Latin-1: these are the name's UTF-8 bytes on the wire.
        'content-disposition': Buffer.from(`attachment; filename="${NAME}"`, 'utf8').toString('latin1'),
      });
      return res.end(REPORT);
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><html><head><title>Files</title></head><body><a id="report" href="/report">Report</a></body></html>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  server?.closeAllConnections();
  await new Promise((r) => (server ? server.close(r) : r()));
});

const direct = async (port) => ({ link: () => `http://127.0.0.1:${port}/`, close: async () => {} });

for (const [name, open] of Object.entries({ 'app itself': direct, ...roads })) {
  test(`an attachment named in UTF-8 downloads under its name from the ${name}`, { timeout: 60_000 }, async () => {
    const road = await open(server.address().port);
    const context = await browser.newContext({ acceptDownloads: true });
    try {
      const page = await context.newPage();
      assert.equal((await page.goto(road.link())).status(), 200);
      const [download] = await Promise.all([
        page.waitForEvent('download', { timeout: 20_000 }),
        page.click('#report'),
      ]);
      assert.equal(download.suggestedFilename(), NAME);
      assert.equal(await download.failure(), null);
      assert.equal(fs.readFileSync(await download.path(), 'utf8'), REPORT);
    } finally {
      await context.close();
      await road.close();
    }
  });
}
