// A real dev server behind the gateway: Vite's dev server with its hot-reload WebSocket, which
// checks Host and a token, in Chromium through `kolvi share`. A stylesheet changed on disk
// reaches the open page over that socket without a reload. Vite listens where its default host
// "localhost" resolves first, which is [::1] alone on most desktops: the gateway reaches it there too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.js';
import { startViteApp } from './vite-app.js';
import { startStandin } from '../e2e/standin/standin.js';
import { startShare } from '../e2e/lib/share.js';

for (const host of ['127.0.0.1', '::1']) test(`Vite's hot reload on ${host} connects through the gateway and updates the page`, { timeout: 120_000 }, async () => {
  let vite;
  let standin;
  let share;
  let browser;
  try {
    vite = await startViteApp({
      'index.html': '<!doctype html><html><head><title>Vite app</title></head>'
        + '<body><p id="greeting">Hello</p><script type="module" src="/main.js"></script></body></html>',
      'main.js': 'import "./style.css";\n',
      'style.css': '#greeting { color: rgb(1, 2, 3); }\n',
    }, { host });
    standin = await startStandin();
    share = await startShare({ standin, appPort: vite.port, args: ['--gateway-port', '0'] });
    const origin = new URL(share.origin).origin;

    browser = await launchBrowser();
    const page = await browser.newPage();
    const problems = [];
    page.on('response', (r) => r.status() >= 400 && !r.url().endsWith('/favicon.ico') && problems.push(`${r.status()} ${r.url()}`));
    page.on('console', (m) => m.text().startsWith('[vite]') && /fail|error|lost/i.test(m.text()) && problems.push(m.text()));
    const connected = page.waitForEvent('console', { predicate: (m) => m.text().includes('[vite] connected'), timeout: 60_000 });
    await page.goto(`${origin}/__kolvi/open?code=${standin.issueCode(share.lease.leaseId)}`);
    assert.equal(page.url(), `${origin}/`);
    assert.equal(await page.title(), 'Vite app');
    await connected;
    const color = () => page.$eval('#greeting', (e) => getComputedStyle(e).color);
    await page.waitForFunction(() => getComputedStyle(document.querySelector('#greeting')).color === 'rgb(1, 2, 3)');

    // The widget's tag survives in the document; the update arrives without a reload.
    await page.evaluate(() => { window.notReloaded = true; });
    vite.write('style.css', '#greeting { color: rgb(4, 5, 6); }\n');
    await page.waitForFunction(() => getComputedStyle(document.querySelector('#greeting')).color === 'rgb(4, 5, 6)', null, { timeout: 30_000 })
      .catch((e) => { throw new Error(`${e.message}; problems: ${problems.join(' | ')}`); });
    assert.equal(await color(), 'rgb(4, 5, 6)');
    assert.equal(await page.evaluate(() => window.notReloaded), true);
    assert.equal(await page.locator('script[src="/__kolvi/widget.js"]').count(), 1);
    assert.deepEqual(problems, []);
  } finally {
    await browser?.close();
    await share?.interrupt();
    await standin?.close();
    await vite?.close();
  }
});
