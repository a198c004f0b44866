// Chromium signs in to an app that refuses cross-site form posts and WebSockets by comparing
// Origin with Host, on both roads: the post is same-origin for the app, its redirect to its own
// address lands on the preview's origin, and the session holds.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.js';
import { startStandin } from '../e2e/standin/standin.js';
import { startSampleApp } from '../e2e/sample-app/index.js';
import { startShare } from '../e2e/lib/share.js';
import { startRoad } from '../e2e/lib/road.js';

let standin;
let sample;
let share;
let road;
let browser;
const roads = {};

before(async () => {
  standin = await startStandin();
  sample = await startSampleApp();
  share = await startShare({ standin, appPort: sample.port, args: ['--gateway-port', '0'] });
  roads.local = { origin: new URL(share.origin).origin, appPort: sample.port, code: () => standin.issueCode(share.lease.leaseId) };
  road = await startRoad();
  roads.public = { origin: `http://${road.publicHost}`, appPort: road.sample.port, code: () => road.standin.issueCode(road.share.lease.leaseId) };
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await share?.interrupt();
  await sample?.close();
  await standin?.close();
  await road?.close();
});

for (const name of ['local', 'public']) {
  test(`${name} road: Chromium signs in through a form whose redirect stays on the preview`, { timeout: 120_000 }, async () => {
    const { origin, code } = roads[name];
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const refused = [];
      page.on('response', (r) => r.status() >= 400 && !r.url().endsWith('/favicon.ico') && refused.push(`${r.status()} ${r.url()}`));
      page.on('websocket', (ws) => ws.on('socketerror', (e) => refused.push(`websocket ${e}`)));
      await page.goto(`${origin}/__kolvi/open?code=${code()}`);
      assert.equal(page.url(), `${origin}/`);

      await page.goto(`${origin}/login`);
      const [posted] = await Promise.all([
        page.waitForResponse((r) => r.request().method() === 'POST', { timeout: 30_000 }),
        page.click('#sign-in'),
      ]);
      assert.equal(posted.status(), 302, await posted.text().catch(() => ''));
      assert.equal(posted.headers().location, `${origin}/account`);
      await page.waitForURL(`${origin}/account`, { timeout: 30_000 });
      assert.equal(await page.textContent('#who'), 'Signed in as ada');
      const session = (await context.cookies(origin)).find((c) => c.name === 'session');
      assert.equal(session?.value, 'ada');

      // The page's own WebSocket passes the app's Origin check too.
      const echoed = await page.evaluate(() => new Promise((resolve) => {
        const ws = new WebSocket(`ws://${location.host}/ws/strict`);
        ws.onopen = () => ws.send('live');
        ws.onmessage = (e) => {
          ws.close(1000);
          resolve(e.data);
        };
        ws.onclose = (e) => resolve(`closed ${e.code}`);
      }));
      assert.equal(echoed, 'live');
      assert.deepEqual(refused, []);
    } finally {
      await context.close();
    }
  });
}

// Redirects to the app's own address written without a scheme, as some frameworks build them:
// Chromium reads each as that address, so each must reach it on the preview's origin instead.
for (const name of ['local', 'public']) {
  test(`${name} road: scheme-relative redirects to the app's own address stay on the preview`, { timeout: 120_000 }, async () => {
    const { origin, appPort, code } = roads[name];
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(`${origin}/__kolvi/open?code=${code()}`);
      for (const to of [`//localhost:${appPort}/login?from=a`, `///127.0.0.1:${appPort}/login?from=b`, `/\\localhost:${appPort}/login?from=c`]) {
        const from = new URL(to.replace(/^[/\\]+/, 'http://')).searchParams.get('from');
        await page.goto(`${origin}/redirect?to=${encodeURIComponent(to)}`);
        assert.equal(page.url(), `${origin}/login?from=${from}`, to);
        assert.ok(await page.locator('#sign-in').count(), to);
      }
    } finally {
      await context.close();
    }
  });
}
