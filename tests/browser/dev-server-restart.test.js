// A dev server restarted while a reviewer has its page open, through the gateway and through the
// relay. Vite's page, having lost its hot-reload socket, opens test sockets ("vite-ping") until one
// opens, then reloads: it must reload once the server is back, into the app's page, and not into
// the gateway's error page while the server is still down.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createServer } from 'vite';
import { launchBrowser } from './harness.js';
import { roads } from './roads.js';
import { freePort } from '../e2e/lib/ports.js';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});


for (const [name, open] of Object.entries(roads)) {
  test(`a Vite page through the ${name} waits for its restarted server and reloads into the app`, { timeout: 120_000 }, async () => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kolvi-vite-restart-'));
    fs.writeFileSync(path.join(root, 'index.html'), '<!doctype html><html><head><title>Vite app</title></head>'
      + '<body><p>Hello</p><script type="module" src="/main.js"></script></body></html>');
    fs.writeFileSync(path.join(root, 'main.js'), 'document.body.dataset.ran = "yes";\n');
    const port = await freePort();
    const startVite = async () => {
      const vite = await createServer({
        root, configFile: false, logLevel: 'silent', clearScreen: false,
        server: { host: '127.0.0.1', port, strictPort: true },
      });
      await vite.listen();
      return vite;
    };
    let vite;
    let preview;
    try {
      vite = await startVite();
      preview = await open(port);
      const page = await (await browser.newContext()).newPage();
      const pages = [];
      page.on('response', (r) => r.request().isNavigationRequest() && pages.push(`${r.status()} ${new URL(r.url()).pathname}`));
      const vitesays = (text) => page.waitForEvent('console', { predicate: (m) => m.text().includes(text), timeout: 30_000 });
      let connected = vitesays('[vite] connected');
      await page.goto(preview.link());
      await connected;

      const lost = vitesays('[vite] server connection lost');
      await vite.close();
      vite = undefined;
      await lost;
      // Long enough for the page to poll a few times (once a second) while nothing listens.
      await new Promise((r) => setTimeout(r, 3000));
      assert.deepEqual(pages, ['303 /__kolvi/open', '200 /'], 'no reload while the server is down');

      connected = vitesays('[vite] connected');
      vite = await startVite();
      await connected;
      assert.equal(await page.title(), 'Vite app');
      await page.waitForFunction(() => document.body.dataset.ran === 'yes');
      assert.deepEqual(pages, ['303 /__kolvi/open', '200 /', '200 /']);
      assert.equal(preview.share.stderr, '');
    } finally {
      await preview?.close();
      await vite?.close();
      fs.rmSync(root, { recursive: true, force: true });
    }
  });
}
