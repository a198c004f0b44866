// An event stream as Hono ships it (streamSSE on its Node server), on both roads in Chromium:
// each event must reach the page when it is written, not when the stream ends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Hono } from 'hono';
import { streamSSE } from 'hono/streaming';
import { serve } from '@hono/node-server';
import { launchBrowser } from './harness.js';
import { roads } from './roads.js';

const EVENTS = 8;
const GAP_MS = 300;

let server;
let browser;
before(async () => {
  const app = new Hono();
  app.get('/', (c) => c.html('<!doctype html><html><head><title>Hono app</title></head><body><p>events</p></body></html>'));
  app.get('/events', (c) => streamSSE(c, async (stream) => {
    for (let seq = 0; seq < EVENTS; seq++) {
      await stream.writeSSE({ event: 'tick', id: String(seq), data: JSON.stringify({ seq, sentAt: Date.now() }) });
      await stream.sleep(GAP_MS);
    }
  }));
  server = await new Promise((resolve) => {
    const s = serve({ fetch: app.fetch, hostname: '127.0.0.1', port: 0 }, () => resolve(s));
  });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  server?.closeAllConnections?.();
  await new Promise((r) => (server ? server.close(r) : r()));
});


for (const [name, open] of Object.entries(roads)) {
  test(`Hono's event stream through the ${name} arrives event by event`, { timeout: 60_000 }, async (t) => {
    const road = await open(server.address().port);
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const response = await page.goto(`${road.origin}/__kolvi/open?code=${road.code()}`);
      assert.equal(response.status(), 200);
      assert.equal(await page.title(), 'Hono app');
      assert.equal(await page.locator('script[src="/__kolvi/widget.js"]').count(), 1);
      const got = await page.evaluate((count) => new Promise((resolve, reject) => {
        const source = new EventSource('/events');
        const seen = [];
        source.addEventListener('tick', (e) => {
          const { seq, sentAt } = JSON.parse(e.data);
          seen.push({ seq, id: e.lastEventId, delay: Date.now() - sentAt });
          if (seen.length === count) {
            source.close();
            resolve(seen);
          }
        });
        source.onerror = () => reject(new Error(`EventSource failed after ${seen.length} events`));
        setTimeout(() => reject(new Error(`only ${seen.length} events`)), 30_000);
      }), EVENTS);
      assert.deepEqual(got.map((e) => [e.seq, e.id]), [...Array(EVENTS).keys()].map((i) => [i, String(i)]));
      const delays = got.map((e) => e.delay).sort((a, b) => a - b);
      // A held event would wait for the next one, GAP_MS later, or for the stream's end.
      assert.ok(delays[EVENTS / 2] <= 100, `median delay ${delays[EVENTS / 2]} ms: ${JSON.stringify(got)}`);
      assert.ok(delays[EVENTS - 1] < 2 * GAP_MS, `an event waited for later ones: ${JSON.stringify(got)}`);
      t.diagnostic(`Hono event delay through the ${name}: median ${delays[EVENTS / 2]} ms, max ${delays[EVENTS - 1]} ms`);
    } finally {
      await context.close();
      await road.close();
    }
  });
}
