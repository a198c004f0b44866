// Large WebSocket messages from a page in Chromium, on both roads, to a `ws` server (what most
// Node dev servers and socket.io run on): text and binary, sent by the page and echoed, and sent
// by the app, each checked byte for byte. A message that passes on one road passes on the other.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { roads, sampleAppSuite } from './roads.js';

const MiB = 1024 * 1024;
const SIZES = [2 * MiB + 1, 20 * MiB];

const suite = sampleAppSuite();

for (const [name, open] of Object.entries(roads)) {
  test(`WebSocket messages of ${SIZES.join(' and ')} bytes, text and binary, both ways through the ${name}`, { timeout: 240_000 }, async () => {
    const road = await open(suite.app.port);
    const context = await suite.browser.newContext();
    try {
      const page = await context.newPage();
      assert.equal((await page.goto(road.link())).status(), 200);
      const results = await page.evaluate(async (sizes) => {
        // Byte i of what the sample app's /ws/blob sends.
        const pattern = (n) => {
          const b = new Uint8Array(n);
          for (let i = 0; i < n; i++) b[i] = (i * 31 + 7) & 0xff;
          return b;
        };
        const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
        const socket = (path) => new Promise((resolve, reject) => {
          const ws = new WebSocket(`ws://${location.host}${path}`);
          ws.binaryType = 'arraybuffer';
          ws.onopen = () => resolve(ws);
          ws.onerror = () => reject(new Error(`${path} did not open`));
        });
        const nextMessage = (ws) => new Promise((resolve) => {
          ws.onmessage = (e) => resolve(e.data);
          ws.onclose = (e) => resolve({ closed: e.code });
        });
        const out = [];
        for (const size of sizes) {
          const bytes = pattern(size);
          // One letter per byte: the text's UTF-8 is as long as the binary message.
          const text = Array.from({ length: 26 }, (_, i) => String.fromCharCode(97 + i)).join('').repeat(Math.ceil(size / 26)).slice(0, size);
          for (const [kind, message] of [['binary', bytes], ['text', text]]) {
            const ws = await socket('/ws');
            const echo = nextMessage(ws);
            ws.send(message);
            const got = await echo;
            const ok = kind === 'binary' ? got instanceof ArrayBuffer && same(new Uint8Array(got), bytes) : got === text;
            out.push(`${kind} ${size} from the page: ${ok ? 'echoed' : JSON.stringify(got.closed ?? got.length ?? got.byteLength)}`);
            ws.close();
          }
          const blob = await socket(`/ws/blob?bytes=${size}`);
          const got = await nextMessage(blob);
          const ok = got instanceof ArrayBuffer && same(new Uint8Array(got), pattern(size));
          out.push(`binary ${size} from the app: ${ok ? 'arrived' : JSON.stringify(got.closed ?? got.byteLength)}`);
          blob.close();
        }
        return out;
      }, SIZES);
      assert.deepEqual(results, SIZES.flatMap((size) => [
        `binary ${size} from the page: echoed`,
        `text ${size} from the page: echoed`,
        `binary ${size} from the app: arrived`,
      ]));
      assert.ok(!road.share.stderr.includes('Preview tunnel disconnected.'), road.share.stderr);
    } finally {
      await context.close();
      await road.close();
    }
  });
}
