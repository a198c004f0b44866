// Chromium as a reviewer on the public road: the one-time link on the relay's origin, the page
// with its widget through relay, tunnel and gateway, and a page WebSocket the same way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openReviewLink, assertRelayCookies } from './harness.js';
import { startStandin } from '../e2e/standin/standin.js';
import { startSampleApp } from '../e2e/sample-app/index.js';
import { startShare } from '../e2e/lib/share.js';
import { startRelay, startForwarder } from '../e2e/lib/relay.js';
import { request, cookieHeader } from '../e2e/lib/http.js';
import { until } from '../e2e/lib/road.js';

test('Chromium opens the review link on the relay, loads the page with its widget and talks over a WebSocket',
  { timeout: 180_000 }, async () => {
    const standin = await startStandin();
    const sample = await startSampleApp();
    // The forwarder's port names the public origin before the relay has a port of its own.
    const fwd = await startForwarder();
    const origin = `http://localhost:${fwd.port}`;
    let relay;
    let share;
    let browser;
    try {
      relay = await startRelay({ standin, origins: [origin] });
      fwd.target = relay.port;
      share = await startShare({ standin, appPort: sample.port, args: ['--tunnel', '--preview-url', origin] });
      await standin.waitForCall('relay-auth', { timeoutMs: 30_000 });
      // The tunnel is registered right after "ok": wait until a page gets through.
      const probe = standin.issueCode(share.lease.leaseId);
      const opened = await request(fwd.port, `/__kolvi/open?code=${probe}`, { host: new URL(origin).host });
      const cookie = cookieHeader(opened.headers['set-cookie']);
      await until(async () => (await request(fwd.port, '/about', { host: new URL(origin).host, headers: { cookie } })).status === 200,
        'the tunnel');

      browser = await launchBrowser();
      const context = await browser.newContext();
      const page = await context.newPage();
      const link = `${origin}/__kolvi/open?code=${standin.issueCode(share.lease.leaseId)}`;
      const { problems } = await openReviewLink(page, link, origin);
      await assertRelayCookies(context, origin, share.lease.projectId);
      assert.equal(await page.evaluate(() => document.cookie), '');

      // A page WebSocket to its own origin: text and binary echo through the whole road.
      const echoed = await page.evaluate(() => new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/ws`);
        ws.binaryType = 'arraybuffer';
        const got = [];
        ws.onopen = () => {
          ws.send('héllo through the tunnel');
          ws.send(new Uint8Array([0, 1, 2, 255]));
        };
        ws.onmessage = (e) => {
          got.push(typeof e.data === 'string' ? e.data : [...new Uint8Array(e.data)]);
          if (got.length === 2) ws.close(1000);
        };
        ws.onclose = (e) => resolve({ got, code: e.code });
        ws.onerror = () => reject(new Error('WebSocket failed'));
        setTimeout(() => reject(new Error(`no echo, got ${JSON.stringify(got)}`)), 30_000);
      }));
      assert.deepEqual(echoed.got, ['héllo through the tunnel', [0, 1, 2, 255]]);
      assert.deepEqual(problems, []);
    } finally {
      await browser?.close();
      share?.child.kill('SIGKILL');
      await share?.exited;
      await relay?.stop();
      await fwd.close();
      await sample.close();
      await standin.close();
    }
  });
