// WebSocket opening requests as browsers other than Chromium write them, on both roads: Firefox
// lists keep-alive beside Upgrade in its Connection header and sends TE, Safari offers only
// permessage-deflate. Each must open the app's socket, with the app's origin check passing,
// and carry a message both ways.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import net from 'node:net';
import { startStandin } from './standin/standin.js';
import { startSampleApp } from './sample-app/index.js';
import { startShare } from './lib/share.js';
import { startRoad } from './lib/road.js';

const BROWSERS = {
  firefox: (host, origin, cookie) => [
    `Host: ${host}`,
    'User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0',
    'Accept: */*',
    'Accept-Language: en-US,en;q=0.5',
    'Accept-Encoding: gzip, deflate, br, zstd',
    'Sec-WebSocket-Version: 13',
    `Origin: ${origin}`,
    'Sec-WebSocket-Protocol: chat',
    'Sec-WebSocket-Extensions: permessage-deflate',
    `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}`,
    'Connection: keep-alive, Upgrade',
    `Cookie: ${cookie}`,
    'Sec-Fetch-Dest: empty',
    'Sec-Fetch-Mode: websocket',
    'Sec-Fetch-Site: same-origin',
    'Pragma: no-cache',
    'Cache-Control: no-cache',
    'TE: trailers',
    'Upgrade: websocket',
  ],
  safari: (host, origin, cookie) => [
    `Host: ${host}`,
    `Origin: ${origin}`,
    'Pragma: no-cache',
    'Cache-Control: no-cache',
    `Cookie: ${cookie}`,
    'User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15',
    'Upgrade: websocket',
    'Sec-WebSocket-Protocol: chat',
    'Sec-WebSocket-Extensions: permessage-deflate',
    'Connection: Upgrade',
    `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}`,
    'Sec-WebSocket-Version: 13',
  ],
};

// One masked text frame, as a browser sends it.
function textFrame(text) {
  const payload = Buffer.from(text);
  const mask = randomBytes(4);
  const masked = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
  return Buffer.concat([Buffer.from([0x81, 0x80 | payload.length]), mask, masked]);
}

// Sends the opening request, then one message; resolves with the answer's head and the first
// frame that comes back (unmasked, short).
function openAndEcho(port, lines, message) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(`GET /ws/strict HTTP/1.1\r\n${lines.join('\r\n')}\r\n\r\n`));
    let got = Buffer.alloc(0);
    let head;
    const timer = setTimeout(() => (socket.destroy(), reject(new Error(`no answer: ${head ?? got.toString('latin1')}`))), 15_000);
    socket.on('data', (chunk) => {
      got = Buffer.concat([got, chunk]);
      if (head === undefined) {
        const end = got.indexOf('\r\n\r\n');
        if (end < 0) return;
        head = got.subarray(0, end).toString('latin1');
        got = got.subarray(end + 4);
        if (!head.startsWith('HTTP/1.1 101')) {
          clearTimeout(timer);
          socket.destroy();
          return resolve({ head });
        }
        socket.write(textFrame(message));
      }
      if (got.length >= 2 && got.length >= 2 + (got[1] & 0x7f)) {
        clearTimeout(timer);
        socket.destroy();
        resolve({ head, opcode: got[0] & 0x0f, text: got.subarray(2, 2 + (got[1] & 0x7f)).toString() });
      }
    });
    socket.on('error', (e) => (clearTimeout(timer), reject(e)));
  });
}

let app;
before(async () => {
  app = await startSampleApp();
});
after(async () => {
  await app?.close();
});

const roads = {
  async gateway() {
    const standin = await startStandin();
    const share = await startShare({ standin, appPort: app.port, args: ['--gateway-port', '0'] });
    return {
      port: share.gatewayPort, host: share.host, origin: share.origin.replace(/\/$/, ''), cookie: await share.openAccess(),
      close: async () => (await share.interrupt(), await standin.close()),
    };
  },
  async relay() {
    const road = await startRoad({ appPort: app.port });
    return { port: road.relay.port, host: road.publicHost, origin: `http://${road.publicHost}`, cookie: road.cookie, close: () => road.close() };
  },
};

for (const [name, open] of Object.entries(roads)) {
  test(`Firefox's and Safari's WebSocket openings through the ${name}`, { timeout: 90_000 }, async () => {
    const road = await open();
    try {
      for (const [browser, lines] of Object.entries(BROWSERS)) {
        const answer = await openAndEcho(road.port, lines(road.host, road.origin, road.cookie), `hello from ${browser}`);
        assert.match(answer.head, /^HTTP\/1\.1 101 /, `${browser}: ${answer.head}`);
        assert.match(answer.head, /\r\nsec-websocket-protocol: chat(\r\n|$)/i, browser);
        assert.doesNotMatch(answer.head, /sec-websocket-extensions/i, browser);
        assert.deepEqual({ opcode: answer.opcode, text: answer.text }, { opcode: 1, text: `hello from ${browser}` }, browser);
      }
    } finally {
      await road.close();
    }
  });
}
