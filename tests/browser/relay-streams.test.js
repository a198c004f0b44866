// Chromium on the public road with what live pages stream: an EventSource whose events must
// arrive one by one through relay, tunnel and gateway, and a 16 MiB WebSocket message.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.js';
import { startRoad } from '../e2e/lib/road.js';

let road;
let browser;
let page;
before(async () => {
  road = await startRoad();
  browser = await launchBrowser();
  page = await (await browser.newContext()).newPage();
  const opened = await page.goto(`http://${road.publicHost}/__kolvi/open?code=${road.standin.issueCode(road.share.lease.leaseId)}`);
  assert.equal(opened.status(), 200);
});
after(async () => {
  await browser?.close();
  await road?.close();
});

test('an EventSource gets each event as it is sent', { timeout: 60_000 }, async (t) => {
  // The page's clock and the sample app's are the machine's: the delay is arrival minus the
  // time stamped into the event when it was written.
  const delays = await page.evaluate(() => new Promise((resolve, reject) => {
    const source = new EventSource('/events?count=8&gap=300');
    const got = [];
    source.onmessage = (e) => {
      const { seq, sentAt } = JSON.parse(e.data);
      got.push({ seq, delay: Date.now() - sentAt });
      if (got.length === 8) {
        source.close();
        resolve(got);
      }
    };
    source.onerror = () => reject(new Error(`EventSource failed after ${got.length} events`));
    setTimeout(() => reject(new Error(`only ${got.length} events`)), 30_000);
  }));
  assert.deepEqual(delays.map((d) => d.seq), [0, 1, 2, 3, 4, 5, 6, 7]);
  const sorted = delays.map((d) => d.delay).sort((a, b) => a - b);
  // A late event on a loaded machine is tolerated; held ones would wait for later ones, 300 ms
  // apart, and the stream's end.
  assert.ok(sorted[4] <= 100, `median delay ${sorted[4]} ms: ${JSON.stringify(delays)}`);
  assert.ok(sorted[7] < 600, `an event waited for later ones: ${JSON.stringify(delays)}`);
  t.diagnostic(`EventSource delay in Chromium through the road: median ${sorted[4]} ms, max ${sorted[7]} ms`);
});

test('a 16 MiB WebSocket message echoes through the road', { timeout: 240_000 }, async () => {
  const echoed = await page.evaluate(() => new Promise((resolve, reject) => {
    const size = 16 * 1024 * 1024;
    const sent = new Uint8Array(size);
    for (let i = 0; i < size; i++) sent[i] = (i * 13 + 1) & 0xff;
    const ws = new WebSocket(`ws://${location.host}/ws`);
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => ws.send(sent);
    ws.onmessage = (e) => {
      const got = new Uint8Array(e.data);
      let same = got.length === size;
      for (let i = 0; same && i < size; i++) same = got[i] === sent[i];
      ws.close(1000);
      resolve({ length: got.length, same });
    };
    ws.onerror = () => reject(new Error('WebSocket failed'));
    setTimeout(() => reject(new Error('no echo')), 200_000);
  }));
  assert.deepEqual(echoed, { length: 16 * 1024 * 1024, same: true });
  assert.ok(!road.share.stderr.includes('Preview tunnel disconnected.'), road.share.stderr);
});
