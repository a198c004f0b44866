// Chromium as a reviewer on the public road behind nginx, with the README's configuration and
// TLS from a CA the browser trusts: the one-time link sets both cookies and loads the page with
// its widget, a page WebSocket echoes, an event stream arrives event by event and a 20 MiB
// upload arrives whole. The idle tunnel is in tests/e2e/relay-nginx.test.js.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openReviewLink, assertRelayCookies } from './harness.js';
import { TLS_ADDRESS, nssHomeTrusting, startEventsApp, startNginxRoad } from '../e2e/lib/nginx.js';

test('Chromium reaches the preview through nginx over TLS: link, page, WebSocket, event stream, upload',
  { timeout: 240_000 }, async (t) => {
    const app = await startEventsApp();
    let road;
    let browser;
    try {
      road = await startNginxRoad({ app });
      // `localhost` goes to nginx's TLS address; the tunnel client resolves it to the plain one.
      browser = await launchBrowser([`--host-resolver-rules=MAP localhost ${TLS_ADDRESS}`], {
        env: { ...process.env, HOME: nssHomeTrusting(road.certs.caFile) },
      });
      const context = await browser.newContext();
      const page = await context.newPage();
      let problems = [];

      await t.test('the one-time link sets both cookies and loads the page with its widget', async () => {
        const link = `${road.origin}/__kolvi/open?code=${road.standin.issueCode(road.share.lease.leaseId)}`;
        const opened = await openReviewLink(page, link, road.origin);
        problems = opened.problems;
        // Over TLS, with nginx's certificate from the test CA.
        assert.equal((await opened.response.securityDetails())?.issuer, 'kolvi test CA');
        await assertRelayCookies(context, road.origin, road.share.lease.projectId);
        assert.equal(await page.evaluate(() => document.cookie), '');
      });

      await t.test('a page WebSocket echoes text, binary and a 1 MiB message', async () => {
        const echoed = await page.evaluate(() => new Promise((resolve, reject) => {
          const ws = new WebSocket(`wss://${location.host}/ws`);
          ws.binaryType = 'arraybuffer';
          const big = new Uint8Array(1 << 20).map((_, i) => (i * 31 + 7) & 0xff);
          const got = [];
          ws.onopen = () => {
            ws.send('héllo through nginx');
            ws.send(new Uint8Array([0, 1, 2, 255]));
            ws.send(big);
          };
          ws.onmessage = (e) => {
            if (typeof e.data === 'string') got.push(e.data);
            else if (e.data.byteLength > 4) got.push(new Uint8Array(e.data).every((b, i) => b === big[i]) ? `${e.data.byteLength} bytes intact` : 'big message changed');
            else got.push([...new Uint8Array(e.data)]);
            if (got.length === 3) ws.close(1000);
          };
          ws.onclose = (e) => resolve({ got, code: e.code });
          ws.onerror = () => reject(new Error('WebSocket failed'));
          setTimeout(() => reject(new Error(`no echo, got ${JSON.stringify(got)}`)), 30_000);
        }));
        assert.deepEqual(echoed.got, ['héllo through nginx', [0, 1, 2, 255], `${1 << 20} bytes intact`]);
      });

      await t.test('an event stream arrives event by event', async () => {
        const events = await page.evaluate(() => new Promise((resolve, reject) => {
          const source = new EventSource('/events?count=5&gap=400');
          const got = [];
          source.onmessage = (e) => {
            got.push({ ...JSON.parse(e.data), at: Date.now() });
            if (got.length === 5) {
              source.close();
              resolve(got);
            }
          };
          source.onerror = () => {
            source.close();
            reject(new Error(`event stream failed after ${JSON.stringify(got)}`));
          };
        }));
        assert.deepEqual(events.map((e) => e.seq), [0, 1, 2, 3, 4]);
        // Nothing held them: held events would wait for the later ones, 400 ms apart. On a loaded
        // machine one event may be late, so the median carries the 100 ms bound.
        const delays = events.map((e) => e.at - e.sentAt).sort((a, b) => a - b);
        assert.ok(delays[2] <= 100, `median delay ${delays[2]} ms: ${delays.join(', ')}`);
        assert.ok(delays[4] < 800, `an event waited for later ones: ${delays.join(', ')}`);
      });

      await t.test('a 20 MiB upload arrives whole', async () => {
        const result = await page.evaluate(async () => {
          const data = new Uint8Array(20 * 1024 * 1024);
          for (let i = 0; i < data.length; i++) data[i] = (i * 131 + 17) & 0xff;
          const digest = await crypto.subtle.digest('SHA-256', data);
          const sha256 = [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
          const res = await fetch('/upload', { method: 'POST', body: data, headers: { 'content-type': 'application/octet-stream' } });
          return { status: res.status, answer: await res.text(), sha256 };
        });
        assert.equal(result.status, 200, result.answer);
        assert.deepEqual(JSON.parse(result.answer), { bytes: 20 * 1024 * 1024, sha256: result.sha256 });
        assert.equal(app.sample.uploads.at(-1).complete, true);
      });

      assert.deepEqual(problems, []);
      assert.doesNotMatch(road.nginx.log(), /\[(error|crit|alert|emerg)\]/);
    } finally {
      await browser?.close();
      await road?.close();
      await app.close();
    }
  });
