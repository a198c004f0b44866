// Quiet WebSockets on the public road in Chromium. Vite's page pings its hot-reload socket every
// 30 seconds while the server sends nothing until a file changes; past two quiet minutes the
// socket must still be open (Vite reloads the page when it drops, and the reviewer loses what
// they were doing) and must still carry the next update. Beside it the app's own socket, on
// which only the server speaks, now and then, and the page never does, must stay open as well.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { WebSocketServer } from 'ws';
import { launchBrowser } from './harness.js';
import { startViteApp } from './vite-app.js';
import { startRoad } from '../e2e/lib/road.js';

test('Vite\'s page through the relay outlives two quiet minutes without a reload', { timeout: 240_000 }, async () => {
  let vite;
  let road;
  let browser;
  let pushes;
  try {
    vite = await startViteApp({
      'index.html': '<!doctype html><html><head><title>Vite app</title></head>'
        + '<body><p id="greeting">Hello</p><script type="module" src="/main.js"></script></body></html>',
      'main.js': 'import "./style.css";\n',
      'style.css': '#greeting { color: rgb(1, 2, 3); }\n',
    });
    // The app's push socket: a message every 30 s, nothing expected back.
    pushes = new WebSocketServer({ noServer: true });
    vite.server.httpServer.on('upgrade', (req, socket, head) => {
      if (req.url !== '/push') return;
      pushes.handleUpgrade(req, socket, head, (ws) => {
        const timer = setInterval(() => ws.send('news'), 30_000);
        ws.on('close', () => clearInterval(timer));
      });
    });
    road = await startRoad({ appPort: vite.port });
    browser = await launchBrowser();
    const page = await (await browser.newContext()).newPage();
    const vitesLines = [];
    page.on('console', (m) => m.text().startsWith('[vite]') && vitesLines.push(m.text()));
    const connected = page.waitForEvent('console', { predicate: (m) => m.text().includes('[vite] connected'), timeout: 60_000 });
    await page.goto(`http://${road.publicHost}/__kolvi/open?code=${road.standin.issueCode(road.share.lease.leaseId)}`);
    await connected;
    await page.waitForFunction(() => getComputedStyle(document.querySelector('#greeting')).color === 'rgb(1, 2, 3)');
    await page.evaluate(() => new Promise((resolve, reject) => {
      window.notReloaded = true;
      window.news = 0;
      const push = new WebSocket(`ws://${location.host}/push`);
      push.onmessage = () => window.news++;
      push.onclose = () => { window.pushClosed = true; };
      push.onopen = resolve;
      push.onerror = reject;
      window.push = push;
    }));

    await new Promise((r) => setTimeout(r, 135_000));
    assert.deepEqual(vitesLines.filter((l) => !l.includes('connecting') && !l.includes('connected')), []);
    assert.equal(await page.evaluate(() => window.notReloaded), true);
    assert.deepEqual(await page.evaluate(() => [window.push.readyState, window.pushClosed ?? false]), [1, false]);
    assert.ok(await page.evaluate(() => window.news) >= 3);

    vite.write('style.css', '#greeting { color: rgb(4, 5, 6); }\n');
    await page.waitForFunction(() => getComputedStyle(document.querySelector('#greeting')).color === 'rgb(4, 5, 6)', null, { timeout: 30_000 });
    assert.equal(await page.evaluate(() => window.notReloaded), true);
  } finally {
    await browser?.close();
    pushes?.close();
    await road?.close();
    await vite?.close();
  }
});
