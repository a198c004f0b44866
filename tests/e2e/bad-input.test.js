// Hostile and broken input at every edge of the real binary: raw HTTP and WebSocket bytes from a
// browser to the gateway and the relay, JSON that no reader should take from the web app and
// the browser, and a relay that sends the tunnel client garbage. Each must end in a clear
// refusal, reach nothing behind the edge, and leave the process serving the next good request.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import http from 'node:http';
import net from 'node:net';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import WebSocket, { WebSocketServer } from 'ws';
import { startStandin, DEFAULT_PROJECT_ID } from './standin/standin.js';
import { startShare, spawnShare, withShare } from './lib/share.js';
import { runKolvi } from './lib/run.js';
import { request, cookieHeader } from './lib/http.js';
import { startRoad } from './lib/road.js';
import { Kind, startRelay, startForwarder, connectPeer, openTunnelSocket, httpResponder, encodeFrame, decodeFrame } from './lib/relay.js';

const sha = (buf) => createHash('sha256').update(buf).digest('hex');

// ---- raw sockets ----

// Writes `data` (bytes, text or a list of them) and collects the answer until the peer closes or
// stays quiet for `idleMs`. -> { text, closed, status, body }: the first answer's status and
// body (by its content-length).
function raw(port, data, { idleMs = 1500 } = {}) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunks = [];
    let timer;
    const done = (closed) => {
      clearTimeout(timer);
      socket.destroy();
      const text = Buffer.concat(chunks).toString('latin1');
      const status = Number(text.match(/^HTTP\/1\.1 (\d{3})/)?.[1]) || null;
      const headEnd = text.indexOf('\r\n\r\n');
      const length = Number(text.slice(0, headEnd).match(/\r\ncontent-length: *(\d+)/i)?.[1] ?? 0);
      const body = headEnd < 0 ? '' : text.slice(headEnd + 4, headEnd + 4 + length);
      resolve({ text, closed, status, body });
    };
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => done(false), idleMs);
    };
    socket.on('data', (c) => {
      chunks.push(c);
      arm();
    });
    socket.on('end', () => done(true));
    socket.on('error', () => done(true));
    socket.on('connect', () => {
      for (const d of [].concat(data)) socket.write(d);
      arm();
    });
  });
}

const bytes = (...parts) => Buffer.concat(parts.map((p) => (Buffer.isBuffer(p) ? p : Buffer.from(p, 'latin1'))));

// One WebSocket frame as a client writes it. `mask: false` breaks the rule that clients mask.
function wsFrame({ fin = true, rsv = 0, opcode, payload = Buffer.alloc(0), mask = true, length }) {
  const data = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  const n = length ?? data.length;
  const head = [(fin ? 0x80 : 0) | (rsv << 4) | opcode];
  let ext = Buffer.alloc(0);
  if (n < 126) head.push((mask ? 0x80 : 0) | n);
  else if (n < 65536) {
    head.push((mask ? 0x80 : 0) | 126);
    ext = Buffer.alloc(2);
    ext.writeUInt16BE(n);
  } else {
    head.push((mask ? 0x80 : 0) | 127);
    ext = Buffer.alloc(8);
    ext.writeBigUInt64BE(BigInt(n));
  }
  if (!mask) return Buffer.concat([Buffer.from(head), ext, data]);
  const key = randomBytes(4);
  const masked = Buffer.from(data.map((b, i) => b ^ key[i % 4]));
  return Buffer.concat([Buffer.from(head), ext, key, masked]);
}

// Hostile WebSocket frames a browser could send after a good handshake.
const BAD_FRAMES = [
  { what: 'an unmasked frame', frame: wsFrame({ opcode: 1, payload: 'hi', mask: false }) },
  { what: 'reserved bits without an extension', frame: wsFrame({ opcode: 1, payload: 'hi', rsv: 4 }) },
  { what: 'an unknown opcode', frame: wsFrame({ opcode: 3, payload: 'hi' }) },
  { what: 'a fragmented ping', frame: wsFrame({ opcode: 9, payload: 'hi', fin: false }) },
  { what: 'a ping over 125 bytes', frame: wsFrame({ opcode: 9, payload: Buffer.alloc(200) }) },
  { what: 'a continuation without a start', frame: wsFrame({ opcode: 0, payload: 'hi' }) },
  { what: 'text that is not UTF-8', frame: wsFrame({ opcode: 1, payload: Buffer.from([0x61, 0xc3, 0x28]) }) },
  { what: 'a close with a one-byte payload', frame: wsFrame({ opcode: 8, payload: Buffer.from([3]) }) },
  { what: 'a close with code 1005 on the wire', frame: wsFrame({ opcode: 8, payload: Buffer.from([0x03, 0xed]) }) },
  { what: 'a length of 2^63 - 1', frame: wsFrame({ opcode: 2, length: 2 ** 53 }) },
  { what: 'a new message inside a fragmented one',
    frame: Buffer.concat([wsFrame({ opcode: 1, payload: 'a', fin: false }), wsFrame({ opcode: 1, payload: 'b' })]) },
];

// Upgrades a raw socket and sends `frame`; resolves with how the server ended it and what it
// sent back, or with `open: true` when it kept the connection for 5 s.
function wsAbuse(port, { host, cookie, path = '/ws', frame }) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let got = Buffer.alloc(0);
    let upgraded = false;
    const timer = setTimeout(() => finish(true), 5000);
    function finish(open) {
      clearTimeout(timer);
      socket.destroy();
      resolve({ open, upgraded, after: got });
    }
    socket.on('data', (c) => {
      got = Buffer.concat([got, c]);
      if (!upgraded) {
        const end = got.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = got.subarray(0, end).toString();
        if (!head.startsWith('HTTP/1.1 101')) return finish(false);
        upgraded = true;
        got = got.subarray(end + 4);
        socket.write(frame);
      }
    });
    socket.on('close', () => finish(false));
    socket.on('error', () => {});
    socket.write(`GET ${path} HTTP/1.1\r\nHost: ${host}\r\nCookie: ${cookie}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n` +
      `Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\n\r\n`);
  });
}

// A browser WebSocket that must echo through the edge: the process is still serving.
function echoes(port, { host, cookie, path = '/ws' }) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}${path}`, { headers: { host, cookie } });
    const timer = setTimeout(() => (ws.terminate(), reject(new Error('no echo'))), 10_000);
    ws.on('open', () => ws.send('still here'));
    ws.on('message', (data) => {
      clearTimeout(timer);
      ws.close();
      resolve(data.toString());
    });
    ws.on('error', (e) => (clearTimeout(timer), reject(e)));
  });
}

// A local app that records what reaches it and whether each body arrived whole; /ws echoes.
async function startRecordingApp() {
  const app = { seen: [] };
  app.server = http.createServer((req, res) => {
    const rec = { method: req.method, url: req.url, headers: req.headers, bytes: 0, complete: false };
    app.seen.push(rec);
    const hash = createHash('sha256');
    req.on('data', (c) => {
      rec.bytes += c.length;
      hash.update(c);
    });
    req.on('end', () => {
      rec.complete = true;
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.end(`${req.method} ${rec.bytes} ${hash.digest('hex')}`);
    });
  });
  const wss = new WebSocketServer({ noServer: true });
  app.messages = [];
  app.server.on('upgrade', (req, socket, head) => {
    app.seen.push({ method: req.method, url: req.url, headers: req.headers, upgrade: true });
    wss.handleUpgrade(req, socket, head, (ws) => {
      // /ws-drop: the app goes away mid-socket, without a close message.
      if (req.url.startsWith('/ws-drop')) return ws.once('message', () => ws.terminate());
      ws.on('message', (data, isBinary) => {
        app.messages.push(Buffer.from(data));
        ws.send(data, { binary: isBinary });
      });
    });
  });
  await new Promise((r) => app.server.listen(0, '127.0.0.1', r));
  app.port = app.server.address().port;
  app.close = () => new Promise((r) => {
    for (const c of wss.clients) c.terminate();
    app.server.closeAllConnections();
    app.server.close(() => r());
  });
  return app;
}

const PLAIN = 'text/plain; charset=utf-8';
function assertPlainRefusal(res, status, sentence) {
  assert.equal(res.status, status, res.text ?? res.body?.toString());
  assert.equal(res.body.toString(), sentence);
  if (res.headers) {
    assert.equal(res.headers['content-type'], PLAIN);
    assert.equal(res.headers['cache-control'], 'no-store');
  } else {
    assert.match(res.text, /\r\ncontent-type: text\/plain; charset=utf-8\r\n/i);
  }
}

// Malformed heads: every one is answered with a status and the connection is closed, and no
// smuggled request behind it reaches anything.
function malformedHeads(host, cookie) {
  const h = `Host: ${host}\r\nCookie: ${cookie}\r\n`;
  const smuggled = `GET /smuggled HTTP/1.1\r\nHost: ${host}\r\nCookie: ${cookie}\r\n\r\n`;
  return [
    { what: 'headers over 64 KiB', data: `GET / HTTP/1.1\r\n${h}x-big: ${'a'.repeat(70_000)}\r\n\r\n`, status: 431 },
    { what: 'a request line over 64 KiB', data: `GET /${'a'.repeat(70_000)} HTTP/1.1\r\n${h}\r\n`, status: 431 },
    { what: '20,000 small headers', data: `GET / HTTP/1.1\r\n${h}${'x: 1\r\n'.repeat(20_000)}\r\n`, status: 431 },
    { what: 'content-length then chunked',
      data: `POST /a HTTP/1.1\r\n${h}Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n${smuggled}`, status: 400 },
    { what: 'chunked then content-length',
      data: `POST /a HTTP/1.1\r\n${h}Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n${smuggled}`, status: 400 },
    { what: 'two different content-lengths',
      data: `POST /a HTTP/1.1\r\n${h}Content-Length: 4\r\nContent-Length: 60\r\n\r\nabcd${smuggled}`, status: 400 },
    { what: 'a content-length list', data: `POST /a HTTP/1.1\r\n${h}Content-Length: 4, 60\r\n\r\nabcd${smuggled}`, status: 400 },
    { what: 'a signed content-length', data: `POST /a HTTP/1.1\r\n${h}Content-Length: +4\r\n\r\nabcd${smuggled}`, status: 400 },
    { what: 'a negative content-length', data: `POST /a HTTP/1.1\r\n${h}Content-Length: -1\r\n\r\n${smuggled}`, status: 400 },
    { what: 'a content-length past 64 bits', data: `POST /a HTTP/1.1\r\n${h}Content-Length: 99999999999999999999999\r\n\r\nabcd`, status: 400 },
    { what: 'chunked not last', data: `POST /a HTTP/1.1\r\n${h}Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n${smuggled}`, status: 400 },
    { what: 'an unknown transfer coding', data: `POST /a HTTP/1.1\r\n${h}Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n${smuggled}`, status: 400 },
    { what: 'a transfer coding without chunked', data: `POST /a HTTP/1.1\r\n${h}Transfer-Encoding: identity\r\n\r\n${smuggled}`, status: 400 },
    { what: 'a space before the colon', data: `POST /a HTTP/1.1\r\n${h}Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n${smuggled}`, status: 400 },
    { what: 'bare line feeds', data: `GET /smuggled HTTP/1.1\nHost: ${host}\nCookie: ${cookie}\n\n`, status: 400 },
    { what: 'a NUL in the target', data: `GET /a\0b HTTP/1.1\r\n${h}\r\n`, status: 400 },
    { what: 'a NUL in a header value', data: `GET /smuggled HTTP/1.1\r\n${h}x-a: a\0b\r\n\r\n`, status: 400 },
    { what: 'a bare CR in a header value', data: `GET /smuggled HTTP/1.1\r\n${h}x-a: a\rb\r\n\r\n`, status: 400 },
    { what: 'a header without a colon', data: `GET /smuggled HTTP/1.1\r\n${h}no colon here\r\n\r\n`, status: 400 },
    { what: 'a byte over 0x7F in a header name', data: bytes(`GET /smuggled HTTP/1.1\r\n${h}x-`, Buffer.from([0xff]), ': 1\r\n\r\n'), status: 400 },
    { what: 'a space in the target', data: `GET /a b HTTP/1.1\r\n${h}\r\n`, status: 400 },
    { what: 'an HTTP/2 preface', data: 'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n', status: 400 },
    { what: 'an HTTP/0.9 request', data: 'GET /smuggled\r\n\r\n', status: 400 },
    { what: 'an unknown version', data: `GET /smuggled HTTP/9.9\r\n${h}\r\n`, status: 400 },
    { what: 'text that is not HTTP', data: 'hello there\r\n\r\n', status: 400 },
    { what: 'binary noise', data: randomBytes(512), status: 400 },
  ];
}

// Connection and Proxy-Connection values that are not clean token lists. Each request also
// carries `X-Trace`, `a` and `b`: `traced` tells whether the Connection tokens that parse name
// X-Trace (a token with a space inside, or any token of a value with a byte outside visible
// text, names nothing).
const ODD_CONNECTIONS = [
  { what: 'a token with a space inside', line: 'Connection: keep-alive, X-Trace, x trace\r\n', value: 'keep-alive, X-Trace, x trace', traced: true },
  { what: 'a byte outside visible text', line: bytes('Connection: close, X-Trace', Buffer.from([0xe9]), '\r\n'), value: undefined, traced: false },
  { what: 'a separator inside a token', line: 'Connection: a;b\r\n', value: 'a;b', traced: false },
  { what: 'a Proxy-Connection with a space', line: 'Proxy-Connection: x y\r\n', proxy: 'x y', traced: false },
];
const oddConnectionRequest = (c, host, cookie) =>
  bytes(`GET /odd-connection HTTP/1.1\r\nHost: ${host}\r\n${cookie ? `Cookie: ${cookie}\r\n` : ''}`, c.line, 'X-Trace: 1\r\na: 2\r\nb: 3\r\n\r\n');
// The host check and the access check come first, as for any request; -> the answer to the
// request that passes both.
async function passesChecks(port, c, { host, cookie, unknownHost }) {
  assertPlainRefusal(await raw(port, oddConnectionRequest(c, 'elsewhere.test', cookie)), 400, unknownHost);
  assertPlainRefusal(await raw(port, oddConnectionRequest(c, host)), 403, 'Open this site through your kolvi invitation.');
  const res = await raw(port, oddConnectionRequest(c, host, cookie));
  assert.equal(res.status, 200, `${c.what}: ${res.text.slice(0, 200)}`);
  return res;
}

// Sends each malformed head on its own connection; -> the cases answered otherwise than expected.
async function answersTo(port, cases) {
  const wrong = [];
  for (const c of cases) {
    const res = await raw(port, c.data);
    if (res.status !== c.status || !res.closed) wrong.push(`${c.what}: ${res.closed ? 'closed' : 'open'} ${res.text.slice(0, 120)}`);
  }
  return wrong;
}

// ---- the gateway ----

describe('the gateway, from a browser', () => {
  let standin;
  let app;
  let share;
  let cookie;
  let host;
  let origin;
  before(async () => {
    standin = await startStandin();
    app = await startRecordingApp();
    share = await startShare({ standin, appPort: app.port, args: ['--gateway-port', '0'] });
    cookie = await share.openAccess();
    host = share.host;
    origin = share.origin.replace(/\/$/, '');
  });
  after(async () => {
    share.child.kill('SIGKILL');
    await share.exited;
    await app.close();
    await standin.close();
  });

  const get = (p, options = {}) => request(share.gatewayPort, p, { host, ...options, headers: { cookie, ...options.headers } });
  async function stillServing() {
    const res = await get('/fine');
    assert.equal(res.status, 200);
    assert.match(res.body.toString(), /^GET 0 /);
    assert.equal(share.child.exitCode, null);
  }

  test('malformed and smuggling heads are refused and closed, and nothing behind them arrives', async () => {
    const before = app.seen.length;
    assert.deepEqual(await answersTo(share.gatewayPort, malformedHeads(host, cookie)), []);
    assert.deepEqual(app.seen.slice(before).map((r) => r.url), []);
    await stillServing();
  });

  test('a broken chunked body never reaches the local app as a complete one', async () => {
    const h = `Host: ${host}\r\nCookie: ${cookie}\r\n`;
    const cases = [
      { what: 'a chunk size that is not hex', body: '3\r\nabc\r\nzz\r\nabc\r\n0\r\n\r\n' },
      { what: 'a chunk size past 64 bits', body: '3\r\nabc\r\nffffffffffffffffffff\r\nabc\r\n0\r\n\r\n' },
      { what: 'a chunk without its CRLF', body: '3\r\nabcX0\r\n\r\n' },
      { what: 'a chunk shorter than its size, then the end', body: '3\r\nabc\r\n9\r\nabc', end: true },
      { what: 'a content-length body cut short', head: 'Content-Length: 100\r\n', body: 'abc', end: true },
    ];
    for (const c of cases) {
      const before = app.seen.length;
      const head = c.head ?? 'Transfer-Encoding: chunked\r\n';
      const res = await new Promise((resolve) => {
        const s = net.connect(share.gatewayPort, '127.0.0.1');
        let text = '';
        s.on('data', (d) => (text += d.toString('latin1')));
        s.on('close', () => resolve({ text }));
        s.on('error', () => {});
        s.write(`POST /upload HTTP/1.1\r\n${h}${head}\r\n${c.body}`);
        setTimeout(() => (c.end ? s.end() : null), 300);
        setTimeout(() => s.destroy(), 8000);
      });
      await sleep(300);
      const arrived = app.seen.slice(before);
      assert.ok(arrived.every((r) => !r.complete), `${c.what}: ${JSON.stringify(arrived)}`);
      // Whatever the browser got, it was not the local app's answer to a complete upload.
      assert.doesNotMatch(res.text, /\r\n\r\nPOST \d+ /, c.what);
    }
    await stillServing();
  });

  test('bytes that are not UTF-8 in the target and in headers', async () => {
    const h = `Host: ${host}\r\nCookie: ${cookie}\r\n`;
    // The Host and the cookie must be visible text; a bad byte makes them absent.
    let res = await raw(share.gatewayPort, bytes('GET / HTTP/1.1\r\nHost: ', Buffer.from([0xff]), `${host}\r\nCookie: ${cookie}\r\n\r\n`));
    assertPlainRefusal(res, 400, 'This hostname is not assigned to the preview.');
    res = await raw(share.gatewayPort, bytes(`GET / HTTP/1.1\r\nHost: ${host}\r\nCookie: ${cookie}`, Buffer.from([0xc3, 0x28]), '\r\n\r\n'));
    assertPlainRefusal(res, 403, 'Open this site through your kolvi invitation.');
    // In the path and in another header they are the local app's to judge; either way the
    // answer is whole and the gateway goes on.
    res = await raw(share.gatewayPort, bytes('GET /caf', Buffer.from([0xc3, 0x28, 0xff]), ` HTTP/1.1\r\n${h}\r\n`));
    assert.ok(res.status === 200 || res.status === 400 || res.status === 502, res.text.slice(0, 200));
    res = await raw(share.gatewayPort, bytes(`GET /h HTTP/1.1\r\n${h}x-odd: `, Buffer.from([0xff, 0xfe]), '\r\n\r\n'));
    assert.ok(res.status === 200 || res.status === 502, res.text.slice(0, 200));
    await stillServing();
  });

  test('Connection values that do not parse get the host check, the access check and the proxy', async () => {
    for (const c of ODD_CONNECTIONS) {
      const before = app.seen.length;
      await passesChecks(share.gatewayPort, c, { host, cookie, unknownHost: 'This hostname is not assigned to the preview.' });
      const [seen] = app.seen.slice(before);
      assert.equal(seen.url, '/odd-connection');
      assert.equal(seen.headers['x-trace'], c.traced ? undefined : '1', c.what);
      assert.equal(seen.headers.a, '2', c.what);
      assert.equal(seen.headers.b, '3', c.what);
      assert.equal(seen.headers['proxy-connection'], undefined, c.what);
      // Node's own client adds a connection header of its own; nothing of the browser's passes.
      assert.ok(!/x trace|a;b|X-Trace/.test(seen.headers.connection ?? ''), `${c.what}: ${seen.headers.connection}`);
    }
    await stillServing();
  });

  test('feedback: oversized, broken and non-JSON bodies get the feedback refusals', async () => {
    const feedback = (body, headers = {}) =>
      get('/__kolvi/review', { method: 'POST', headers: { origin, 'content-type': 'application/json', ...headers }, body });
    const limit = 7 * 1024 * 1024;
    const before = standin.callsFor('preview-review').length;
    assertPlainRefusal(await feedback(Buffer.alloc(limit + 1, 0x20)), 413, 'This feedback is too large.');
    // Without a content-length the limit holds all the same.
    const chunked = await new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: share.gatewayPort, path: '/__kolvi/review', method: 'POST', agent: false,
        headers: { host, cookie, origin, 'transfer-encoding': 'chunked' } }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      });
      req.on('error', reject);
      (async () => {
        const piece = Buffer.alloc(1024 * 1024, 0x20);
        for (let i = 0; i < 8 && !req.destroyed; i++) {
          if (!req.write(piece)) await new Promise((r) => req.once('drain', r));
        }
        req.end();
      })().catch(() => {});
    });
    assertPlainRefusal(chunked, 413, 'This feedback is too large.');
    const broken = await raw(share.gatewayPort,
      `POST /__kolvi/review HTTP/1.1\r\nHost: ${host}\r\nCookie: ${cookie}\r\nOrigin: ${origin}\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\nzz\r\n`);
    assertPlainRefusal(broken, 413, 'This feedback is too large.');
    const invalid = [
      bytes('{"text":"', Buffer.from([0xff, 0xfe]), '"}'),
      '{"text":"\\ud800"}',
      '{"text":"a\u0001b"}',
      '{"a":1,}',
      `${'['.repeat(200_000)}`,
      `${'{"a":'.repeat(100_000)}1${'}'.repeat(100_000)}`,
      '{"a":1}{"b":2}',
    ];
    for (const body of invalid) assertPlainRefusal(await feedback(body), 400, 'This feedback request is invalid.');
    assert.equal(standin.callsFor('preview-review').length, before);
    // A wide but flat body of 6 MiB passes on whole, its members in byte order.
    const wide = {};
    for (let i = 0; i < 60_000; i++) wide[`k${String(i).padStart(6, '0')}`] = 'x'.repeat(90);
    const passed = await feedback(JSON.stringify(wide));
    assert.equal(passed.status, 200, passed.body.toString().slice(0, 200));
    assert.equal(Object.keys(JSON.parse(passed.body).input).length, 60_000);
    await stillServing();
  });

  test('malformed WebSocket frames end that socket only; nothing bad reaches the local app', async () => {
    for (const { what, frame } of BAD_FRAMES) {
      const res = await wsAbuse(share.gatewayPort, { host, cookie, frame });
      assert.ok(res.upgraded, `${what}: upgraded`);
      assert.equal(res.open, false, `${what}: the connection is ended`);
    }
    assert.ok(app.messages.every((m) => m.toString() !== 'b' && !m.includes(Buffer.from([0xc3, 0x28]))), 'no bad message reached the app');
    assert.equal(await echoes(share.gatewayPort, { host, cookie }), 'still here');
    await stillServing();
  });

  test('hostile upgrade requests are refused with the WebSocket sentence', async () => {
    const up = (extra) => raw(share.gatewayPort,
      `GET /ws HTTP/1.1\r\nHost: ${host}\r\nCookie: ${cookie}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n${extra}\r\n`);
    for (const extra of ['Sec-WebSocket-Version: 13\r\n', `Sec-WebSocket-Version: 1300\r\nSec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\n`]) {
      assertPlainRefusal(await up(extra), 400, 'Invalid WebSocket upgrade.');
    }
    await stillServing();
  });
});

// ---- JSON from the web app ----

const DEEP = '['.repeat(100_000) + ']'.repeat(100_000);
const BAD_UTF8 = Buffer.concat([Buffer.from('{"projects":[{"id":"11111111-2222-4333-8444-555555555555","name":"'), Buffer.from([0xc3, 0x28]), Buffer.from('","online":false}]}')]);
// Answers of the web app that no reader should take, and the cause each leaves in the report.
const UNREADABLE = [
  { what: 'deeply nested', answer: { body: `{"x":${DEEP}}` }, cause: /^recursion limit exceeded at line 1 column \d+$/ },
  { what: 'invalid UTF-8', answer: { body: BAD_UTF8 }, cause: /^invalid unicode code point at line 1 column \d+$/ },
  { what: 'a lone surrogate', answer: { body: '{"projects":[],"x":"\\udc00"}' }, cause: /surrogate|unicode/ },
  { what: 'two values', answer: { body: '{"projects":[]} {"projects":[]}' }, cause: /^(trailing characters|missing field `id`) at line 1 column \d+$/ },
  { what: 'a NUL inside a string', answer: { body: '{"projects":[],"x":"a\u0000"}' }, cause: /^control character/ },
];

describe('JSON from the web app', () => {
  let standin;
  before(async () => {
    standin = await startStandin();
  });
  after(() => standin.close());

  const kolvi = (args) => runKolvi(['--app', standin.origin, ...args], {
    env: { KOLVI_CLI_TOKEN: standin.deviceToken, KOLVI_CONFIG_DIR: mkdtempSync(path.join(tmpdir(), 'kolvi-bad-')) },
  });

  test('status, login and stop report an unreadable answer and exit 1', async () => {
    for (const c of UNREADABLE) {
      for (const [action, args] of [['projects', ['status']], ['begin', ['login']], ['stop', ['stop', '--project', DEFAULT_PROJECT_ID]]]) {
        standin.once(action, c.answer);
        const r = await kolvi(args);
        assert.equal(r.code, 1, `${action}, ${c.what}: ${r.stderr}`);
        const [first, , caused, cause] = r.stderr.split('\n');
        assert.equal(first, 'Error: Invalid response from kolvi', `${action}, ${c.what}`);
        assert.equal(caused, 'Caused by:');
        // stop takes any JSON value, so only the syntax faults count there.
        assert.match(cause.trim(), c.cause, `${action}, ${c.what}`);
      }
    }
  });

  test('a refusal whose body cannot be read falls back to the status; a huge one is printed whole', async () => {
    standin.once('projects', { status: 403, body: DEEP, headers: { 'content-type': 'application/json' } });
    let r = await kolvi(['status']);
    assert.deepEqual([r.code, r.stderr], [1, 'Error: The kolvi app returned 403 Forbidden\n']);
    const message = 'm'.repeat(1024 * 1024);
    standin.once('projects', { status: 403, json: { message } });
    r = await kolvi(['status']);
    assert.deepEqual([r.code, r.stderr], [1, `Error: ${message}\n`]);
  });

  test('a large answer, as large as kolvi reads, is read whole within the time limit', async () => {
    const projects = [];
    for (let i = 0; i < 50_000; i++) {
      projects.push({ id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`, name: `Project ${i} ${'é'.repeat(100)}`, online: i % 2 === 0 });
    }
    // Padded to exactly 16 MiB, the most of an answer kolvi takes in.
    const bare = Buffer.byteLength(JSON.stringify({ projects, padding: '' }));
    standin.once('projects', { json: { projects, padding: 'p'.repeat(16 * 1024 * 1024 - bare) } });
    const r = await kolvi(['status']);
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout.trimEnd().split('\n').length, 50_000);
  });

  test('share: an unreadable lease ends the command before anything is served', async () => {
    for (const c of UNREADABLE.slice(0, 2)) {
      standin.once('start', c.answer);
      const exit = await spawnShare({ standin, appPort: 1, args: ['--gateway-port', '0'] }).exited;
      assert.equal(exit.code, 1, exit.stderr);
      assert.match(exit.stderr, /^Error: .*\n\nCaused by:\n/);
      assert.match(exit.stderr, /Invalid response from kolvi/);
      assert.equal(exit.stdout, '');
    }
  });

  test('the gateway turns unreadable answers into its refusals and keeps serving', async () => {
    const app = await startRecordingApp();
    const share = await startShare({ standin, appPort: app.port, args: ['--gateway-port', '0'] });
    try {
      const host = share.host;
      const origin = share.origin.replace(/\/$/, '');
      for (const c of UNREADABLE.slice(0, 2)) {
        standin.once('preview-exchange', c.answer);
        const code = standin.issueCode(share.lease.leaseId);
        assertPlainRefusal(await request(share.gatewayPort, `/__kolvi/open?code=${code}`, { host }), 403,
          'This preview access expired. Return to the kolvi review link.');
      }
      const cookie = await share.openAccess();
      const get = (p, options = {}) => request(share.gatewayPort, p, { host, ...options, headers: { cookie, ...options.headers } });
      for (const c of UNREADABLE.slice(0, 2)) {
        standin.once('preview-check', c.answer);
        assertPlainRefusal(await get('/', { headers: { accept: 'text/html' } }), 403, 'Preview access ended. Return to your kolvi invitation.');
        standin.once('preview-review', c.answer);
        assertPlainRefusal(await get('/__kolvi/review', { method: 'POST', headers: { origin }, body: '{}' }), 502,
          'Feedback is temporarily unavailable. Try again.');
      }
      // A refusal with an unreadable body keeps its status, with the fallback message.
      standin.once('preview-review', { status: 409, body: DEEP });
      const refused = await get('/__kolvi/review', { method: 'POST', headers: { origin }, body: '{}' });
      assert.equal(refused.status, 409);
      assert.deepEqual(JSON.parse(refused.body), { message: 'The kolvi app returned 409 Conflict' });
      assert.equal((await get('/ok')).status, 200);
    } finally {
      share.child.kill('SIGKILL');
      await share.exited;
      await app.close();
    }
  });
});

// ---- the relay ----

const HOST = 'preview.test:8080';
describe('the relay, from browsers, tunnel peers and the web app', () => {
  let standin;
  let relay;
  before(async () => {
    standin = await startStandin();
    relay = await startRelay({ standin, origins: [`http://${HOST}`] });
  });
  after(async () => {
    await relay.stop();
    await standin.close();
  });

  async function leaseWithPeer(onFrame) {
    const lease = standin.addLease();
    const peer = await connectPeer({ port: relay.port, host: HOST, lease, onFrame });
    return { lease, peer, cookie: `kolvi-tunnel=${lease.leaseId}` };
  }
  // Answers HTTP with "METHOD bytes end|abort" once the body is over, and echoes WebSockets.
  const echoPeer = () => {
    const http = httpResponder((req) => ({ status: 200, chunks: [Buffer.from(`${req.method} ${req.body.length} ${req.end}`)] }));
    return leaseWithPeer((frame, p) => {
      const { streamId, kind, payload } = frame;
      if (kind === Kind.WsOpen) return p.sendJson(streamId, Kind.WsOpenOk, { protocol: null });
      if (kind === Kind.WsText || kind === Kind.WsBinary) return p.send(streamId, kind, payload);
      return http(frame, p);
    });
  };
  async function stillServing(cookie) {
    const res = await request(relay.port, '/fine', { host: HOST, headers: { cookie } });
    assert.equal(res.status, 200);
    assert.equal(res.body.toString(), 'GET 0 end');
    assert.equal(relay.child.exitCode, null);
  }

  test('malformed and smuggling heads are refused and closed; the tunnel sees none of them', async () => {
    const { peer, cookie } = await echoPeer();
    assert.deepEqual(await answersTo(relay.port, malformedHeads(HOST, cookie)), []);
    assert.equal(peer.frames.filter((f) => f.kind === Kind.HttpRequest).length, 0);
    await stillServing(cookie);
  });

  test('a broken request body reaches the tunnel as Abort, never as End', async () => {
    const { peer, cookie } = await echoPeer();
    const h = `Host: ${HOST}\r\nCookie: ${cookie}\r\n`;
    for (const body of ['3\r\nabc\r\nzz\r\n', '3\r\nabcX0\r\n\r\n']) {
      const before = peer.frames.length;
      await raw(relay.port, `POST /upload HTTP/1.1\r\n${h}Transfer-Encoding: chunked\r\n\r\n${body}`);
      await sleep(200);
      const kinds = peer.frames.slice(before).map((f) => f.kind);
      assert.equal(kinds[0], Kind.HttpRequest);
      assert.equal(kinds.at(-1), Kind.Abort, JSON.stringify(kinds));
      assert.ok(!kinds.includes(Kind.End));
    }
    await stillServing(cookie);
  });

  test('a target that is not UTF-8 cannot be written into the tunnel and is refused', async () => {
    const { peer, cookie } = await echoPeer();
    const res = await raw(relay.port, bytes('GET /caf', Buffer.from([0xc3, 0x28]), ` HTTP/1.1\r\nHost: ${HOST}\r\nCookie: ${cookie}\r\n\r\n`));
    assertPlainRefusal(res, 500, 'Tunnel encoding error.');
    const upgrade = await raw(relay.port, bytes('GET /ws', Buffer.from([0xff]), ` HTTP/1.1\r\nHost: ${HOST}\r\nCookie: ${cookie}\r\n` +
      `Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\n\r\n`));
    assertPlainRefusal(upgrade, 500, 'Tunnel encoding error.');
    assert.equal(peer.frames.filter((f) => f.kind === Kind.HttpRequest || f.kind === Kind.WsOpen).length, 0);
    // A header that is not visible text is left out; the request still goes through.
    const odd = await raw(relay.port, bytes(`GET /odd HTTP/1.1\r\nHost: ${HOST}\r\nCookie: ${cookie}\r\nx-odd: `, Buffer.from([0xff]), '\r\n\r\n'));
    assert.equal(odd.status, 200);
    const head = JSON.parse(peer.frames.filter((f) => f.kind === Kind.HttpRequest).at(-1).payload);
    assert.equal(head.path, '/odd');
    assert.ok(!head.headers.some(([n]) => n === 'x-odd'));
    await stillServing(cookie);
  });

  test('Connection values that do not parse get the host check, the access check and the tunnel', async () => {
    const { peer, cookie } = await echoPeer();
    for (const c of ODD_CONNECTIONS) {
      const before = peer.frames.length;
      const res = await passesChecks(relay.port, c, { host: HOST, cookie, unknownHost: 'This hostname is not configured for kolvi previews.' });
      assert.match(res.text, /GET 0 end/);  // chunked: raw() reads no body without a length
      // The tunnel carries the head as received, values that are not visible text left out.
      const head = JSON.parse(peer.frames.slice(before).find((f) => f.kind === Kind.HttpRequest).payload);
      const values = (name) => head.headers.filter(([n]) => n === name).map(([, v]) => v);
      assert.deepEqual(values('connection'), c.value === undefined ? [] : [c.value], c.what);
      assert.deepEqual(values('proxy-connection'), c.proxy === undefined ? [] : [c.proxy], c.what);
      assert.deepEqual(values('x-trace'), ['1'], c.what);
      const hop = c.proxy ? ['proxy-connection'] : c.value === undefined ? [] : ['connection'];
      assert.deepEqual(head.headers.map(([n]) => n), ['host', 'cookie', ...hop, 'x-trace', 'a', 'b'], c.what);
    }
    await stillServing(cookie);
  });

  test('malformed WebSocket frames from a browser end its bridge only', async () => {
    const { peer, cookie } = await echoPeer();
    for (const { what, frame } of BAD_FRAMES) {
      const res = await wsAbuse(relay.port, { host: HOST, cookie, frame });
      assert.ok(res.upgraded, `${what}: upgraded`);
      assert.equal(res.open, false, `${what}: the connection is ended`);
    }
    const texts = peer.frames.filter((f) => f.kind === Kind.WsText).map((f) => f.payload);
    assert.ok(texts.every((t) => t.toString() !== 'b' && !t.includes(Buffer.from([0xc3, 0x28]))), 'no bad message reached the tunnel');
    assert.equal(await echoes(relay.port, { host: HOST, cookie }), 'still here');
    await stillServing(cookie);
  });

  test('a tunnel peer breaking the WebSocket rules loses its tunnel; the relay goes on', async () => {
    for (const { what, frame } of BAD_FRAMES.slice(0, 6)) {
      const lease = standin.addLease();
      const res = await new Promise((resolve) => {
        const socket = net.connect(relay.port, '127.0.0.1');
        let got = Buffer.alloc(0);
        let upgraded = false;
        const timer = setTimeout(() => (socket.destroy(), resolve({ open: true })), 5000);
        socket.on('data', (c) => {
          got = Buffer.concat([got, c]);
          if (!upgraded && got.includes('\r\n\r\n')) {
            upgraded = got.toString().startsWith('HTTP/1.1 101');
            const auth = JSON.stringify({ version: 1, lease_id: lease.leaseId, tunnel_secret: lease.tunnelSecret });
            socket.write(wsFrame({ opcode: 1, payload: auth }));
            got = Buffer.alloc(0);
          } else if (upgraded && got.includes('ok')) {
            got = Buffer.alloc(0);
            socket.write(frame);
          }
        });
        socket.on('close', () => (clearTimeout(timer), resolve({ open: false, upgraded })));
        socket.on('error', () => {});
        socket.write(`GET /__kolvi/tunnel HTTP/1.1\r\nHost: ${HOST}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n` +
          `Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\n\r\n`);
      });
      assert.equal(res.open, false, what);
      // The tunnel leaves the registry as its connection ends; a request racing that end sees
      // the stream or the tunnel end instead.
      const racing = new Set(['The local preview did not respond in time.', 'Preview tunnel disconnected.']);
      let gone;
      for (let i = 0; i < 20; i++) {
        gone = await request(relay.port, '/', { host: HOST, headers: { cookie: `kolvi-tunnel=${lease.leaseId}` } });
        if (!racing.has(gone.body.toString())) break;
        await sleep(100);
      }
      assertPlainRefusal(gone, 502, "The developer's preview is offline. Return to kolvi or try again when reconnected.");
    }
    const { cookie } = await echoPeer();
    await stillServing(cookie);
  });

  test('frames of the wrong kind or with unreadable payloads from a tunnel peer', async () => {
    const huge = [];
    for (let i = 0; i < 20_000; i++) huge.push([`x-h${i}`, 'v']);
    // Far more than any head the tunnel client reads from its gateway could make.
    const vast = [];
    for (let i = 0; i < 120_000; i++) vast.push([`x-v${i}`, 'v']);
    const answers = {
      '/nested': (p, id) => p.send(id, Kind.HttpResponse, Buffer.from(DEEP)),
      '/vast-head': (p, id) => p.sendJson(id, Kind.HttpResponse, { status: 200, headers: vast }),
      '/not-utf8': (p, id) => p.send(id, Kind.HttpResponse, bytes('{"status":200,"headers":[["x","', Buffer.from([0xff]), '"]]}')),
      '/request-kind': (p, id) => p.sendJson(id, Kind.HttpRequest, { method: 'GET', path: '/', headers: [] }),
      '/ws-ok-kind': (p, id) => p.sendJson(id, Kind.WsOpenOk, { protocol: null }),
      '/many-headers': (p, id) => {
        p.sendJson(id, Kind.HttpResponse, { status: 200, headers: huge });
        p.send(id, Kind.Data, Buffer.from('many'));
        p.send(id, Kind.End);
      },
      '/twice': (p, id) => {
        p.sendJson(id, Kind.HttpResponse, { status: 200, headers: [] });
        p.sendJson(id, Kind.HttpResponse, { status: 500, headers: [] });
        p.send(id, Kind.Data, Buffer.from('after'));
        p.send(id, Kind.End);
      },
      '/open-after-end': (p, id) => {
        p.sendJson(id, Kind.HttpResponse, { status: 200, headers: [] });
        p.send(id, Kind.Data, Buffer.from('whole'));
        p.send(id, Kind.End);
        p.send(id, Kind.Data, Buffer.from('late'));
        p.sendJson(id, Kind.HttpResponse, { status: 200, headers: [] });
      },
    };
    const { peer, cookie } = await leaseWithPeer((frame, p) => {
      if (frame.kind !== Kind.HttpRequest) return;
      const { path: at } = JSON.parse(frame.payload);
      if (answers[at]) return answers[at](p, frame.streamId);
      p.sendJson(frame.streamId, Kind.HttpResponse, { status: 200, headers: [] });
      p.send(frame.streamId, Kind.Data, Buffer.from('fine'));
      p.send(frame.streamId, Kind.End);
    });
    const get = (p) => request(relay.port, p, { host: HOST, headers: { cookie } });
    for (const p of ['/nested', '/not-utf8', '/vast-head']) assertPlainRefusal(await get(p), 502, 'Invalid response from tunnel.');
    for (const p of ['/request-kind', '/ws-ok-kind']) assertPlainRefusal(await get(p), 502, 'The local preview did not respond in time.');
    // More headers than a browser takes; the relay still answers, whole.
    const many = await raw(relay.port, `GET /many-headers HTTP/1.1\r\nHost: ${HOST}\r\nCookie: ${cookie}\r\n\r\n`);
    assert.equal(many.status, 200);
    assert.match(many.text, /\r\nx-h19999: v\r\n/);
    assert.match(many.text, /\r\n4\r\nmany\r\n0\r\n\r\n$/);
    // A second head is neither data nor the end: the browser sees a cut body, not a short one.
    await assert.rejects(get('/twice'), { code: 'ECONNRESET' });
    assert.equal((await get('/open-after-end')).body.toString(), 'whole');
    // A browser WebSocket whose open is answered with a head or with an unreadable WsOpenOk.
    peer.ws.on('message', (data, isBinary) => {
      if (!isBinary) return;
      const f = decodeFrame(data);
      if (f.kind !== Kind.WsOpen) return;
      const at = JSON.parse(f.payload).path;
      if (at === '/ws-head') peer.sendJson(f.streamId, Kind.HttpResponse, { status: 200, headers: [] });
      if (at === '/ws-nested') peer.send(f.streamId, Kind.WsOpenOk, Buffer.from(DEEP));
    });
    const wsStatus = (p) => new Promise((resolve) => {
      const ws = new WebSocket(`ws://127.0.0.1:${relay.port}${p}`, { headers: { host: HOST, cookie } });
      ws.on('unexpected-response', (req, res) => resolve(res.statusCode));
      ws.on('open', () => (ws.close(), resolve(101)));
      ws.on('error', () => resolve('error'));
    });
    assert.equal(await wsStatus('/ws-head'), 502);
    assert.equal(await wsStatus('/ws-nested'), 101); // an unreadable WsOpenOk opens without a subprotocol
    assert.equal((await get('/after')).body.toString(), 'fine');
    assert.equal(relay.child.exitCode, null);
  });

  test('a tunnel peer cannot plant the system\'s cookies or a Domain cookie, however it spells them', async () => {
    const other = standin.addLease();
    const planted = [
      ` kolvi-tunnel=${other.leaseId}; Path=/x`,
      `\tkolvi-tunnel=${other.leaseId}; Path=/x`,
      ` \t kolvi-preview-${other.projectId}=stolen; Path=/x`,
      `KOLVI-Tunnel=${other.leaseId}; Path=/x`,
      `"kolvi-tunnel"=${other.leaseId}; Path=/x`,
      ` "__Host-kolvi-tunnel"=${other.leaseId}; Path=/x`,
      `=kolvi-tunnel=${other.leaseId}; Path=/x`,
      ` =kolvi-preview-${other.projectId}=stolen`,
      'app=1; Domain =preview.test',
      'app=1; Path=/;\tdomain\t=preview.test',
    ];
    const { cookie } = await leaseWithPeer((frame, p) => {
      if (frame.kind !== Kind.HttpRequest) return;
      const headers = [...planted.map((v) => ['set-cookie', v]), ['set-cookie', ' theme=dark; Path=/ ']];
      p.sendJson(frame.streamId, Kind.HttpResponse, { status: 200, headers });
      p.send(frame.streamId, Kind.End);
    });
    const res = await raw(relay.port, `GET /cookies HTTP/1.1\r\nHost: ${HOST}\r\nCookie: ${cookie}\r\n\r\n`);
    assert.equal(res.status, 200, res.text);
    const written = [...res.text.split('\r\n\r\n')[0].matchAll(/\r\nset-cookie:(.*)/gi)].map((m) => m[1]);
    // What passes is written as it was judged: trimmed, once.
    assert.deepEqual(written, [' theme=dark; Path=/']);
  });

  test('a browser that vanishes without a close has its stream aborted on the tunnel', async () => {
    const { peer, cookie } = await echoPeer();
    const ws = new WebSocket(`ws://127.0.0.1:${relay.port}/ws`, { headers: { host: HOST, cookie } });
    await new Promise((resolve, reject) => (ws.on('open', resolve), ws.on('error', reject)));
    const id = peer.frames.find((f) => f.kind === Kind.WsOpen).streamId;
    ws.terminate();
    for (let i = 0; i < 50 && !peer.frames.some((f) => f.streamId === id && f.kind === Kind.Abort); i++) await sleep(50);
    assert.deepEqual(peer.frames.filter((f) => f.streamId === id).map((f) => f.kind), [Kind.WsOpen, Kind.Abort]);
    await stillServing(cookie);
  });

  test('a WebSocket open the tunnel leaves unanswered is refused after 10 s and abandoned on the tunnel too', async () => {
    const opens = [];
    const answer = httpResponder((req) => ({ status: 200, chunks: [Buffer.from(`${req.method} ${req.body.length} ${req.end}`)] }));
    const { peer, cookie } = await leaseWithPeer((frame, p) => (frame.kind === Kind.WsOpen ? opens.push(frame.streamId) : answer(frame, p)));
    const started = Date.now();
    const status = await new Promise((resolve) => {
      const ws = new WebSocket(`ws://127.0.0.1:${relay.port}/ws`, { headers: { host: HOST, cookie } });
      ws.on('unexpected-response', (req, res) => resolve(res.statusCode));
      ws.on('open', () => (ws.terminate(), resolve(101)));
      ws.on('error', () => resolve('error'));
    });
    assert.equal(status, 502);
    const took = Date.now() - started;
    assert.ok(took >= 9_500 && took < 20_000, `refused after ${took} ms`);
    // Without the Abort a late opener would hold its stream for as long as its app keeps it.
    await sleep(200);
    assert.deepEqual(peer.frames.filter((f) => f.streamId === opens[0]).map((f) => f.kind), [Kind.WsOpen, Kind.Abort]);
    peer.sendJson(opens[0], Kind.WsOpenOk, { protocol: null });
    await stillServing(cookie);
  });

  test('unreadable answers to relay-auth and relay-open are refusals', async () => {
    for (const c of UNREADABLE.slice(0, 2)) {
      const lease = standin.addLease();
      standin.once('relay-auth', c.answer);
      const conn = await openTunnelSocket({ port: relay.port, host: HOST });
      conn.ws.send(JSON.stringify({ version: 1, lease_id: lease.leaseId, tunnel_secret: lease.tunnelSecret }));
      assert.equal((await conn.closed).code, 1005, c.what);
      assert.deepEqual(conn.messages, []);
      standin.once('relay-open', c.answer);
      const code = standin.issueCode(lease.leaseId);
      assertPlainRefusal(await request(relay.port, `/__kolvi/open?code=${code}`, { host: HOST }), 403,
        'This preview access expired. Return to the kolvi review link.');
    }
    // An auth text that is itself hostile is refused without asking the web app.
    const before = standin.callsFor('relay-auth').length;
    // One larger than any head is not even read whole: the WebSocket's own 1009 (too big) ends it
    // (a deep nesting of 200 KB, a long id), or 1006 when that close meets the rest of the
    // message still on its way and the connection is reset before the close is read.
    const tooBig = [1009, 1006];
    for (const [text, codes] of [[DEEP, tooBig], ['{"version":1,"lease_id":"' + 'a'.repeat(1_000_000) + '","tunnel_secret":"s"}', tooBig], ['{"lease_id":"\\ud800"}', [1005]]]) {
      const conn = await openTunnelSocket({ port: relay.port, host: HOST });
      conn.ws.send(text);
      const { code } = await conn.closed;
      assert.ok(codes.includes(code), `closed with ${code}`);
    }
    assert.equal(standin.callsFor('relay-auth').length, before);
    const { cookie } = await echoPeer();
    await stillServing(cookie);
  });
});

// ---- a relay that sends the tunnel client garbage ----

test('the tunnel client ignores garbage from its relay and still carries good requests', async () => {
  const standin = await startStandin();
  const app = await startRecordingApp();
  const frames = [];
  let relaySocket;
  const server = http.createServer();
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => wss.handleUpgrade(req, socket, head, (ws) => {
    ws.once('message', () => {
      ws.send('ok');
      relaySocket = ws;
      ws.on('message', (data, isBinary) => isBinary && frames.push(decodeFrame(data)));
    });
  }));
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const publicHost = `localhost:${server.address().port}`;
  const share = await startShare({ standin, appPort: app.port, args: ['--tunnel', '--preview-url', `http://${publicHost}`] });
  try {
    for (let i = 0; i < 200 && !relaySocket; i++) await sleep(50);
    assert.ok(relaySocket, 'the tunnel connected');
    const code = standin.issueCode(share.lease.leaseId);
    const open = (id, payload) => relaySocket.send(encodeFrame(id, Kind.HttpRequest, payload));
    const garbage = [
      Buffer.from([1, 2, 3]),
      encodeFrame(1, 0),
      encodeFrame(1, 11, Buffer.from('x')),
      encodeFrame(1, 255),
      encodeFrame(77, Kind.Data, Buffer.from('nobody')),
      encodeFrame(77, Kind.End),
      encodeFrame(78, Kind.HttpResponse, Buffer.from('{"status":200,"headers":[]}')),
      encodeFrame(79, Kind.WsText, Buffer.from([0xff])),
      encodeFrame(80, Kind.WsOpen, Buffer.from(DEEP)),
      encodeFrame(81, Kind.HttpRequest, Buffer.from(DEEP)),
      encodeFrame(82, Kind.HttpRequest, bytes('{"method":"GET","path":"/', Buffer.from([0xff]), '","headers":[]}')),
      encodeFrame(83, Kind.HttpRequest, Buffer.from(JSON.stringify({ method: 'GET', path: '/x HTTP/1.1\r\nHost: evil', headers: [] }))),
    ];
    for (const g of garbage) relaySocket.send(g);
    relaySocket.send('text is not a frame');
    await sleep(500);
    // Garbage streams are answered with Abort or not at all; a clean request after still works.
    const aborted = new Set(frames.filter((f) => f.kind === Kind.Abort).map((f) => f.streamId));
    for (const id of [80, 81, 82, 83]) assert.ok(aborted.has(id), `stream ${id} aborted`);
    open(90, Buffer.from(JSON.stringify({ method: 'GET', path: `/__kolvi/open?code=${code}`, headers: [['host', publicHost]] })));
    relaySocket.send(encodeFrame(90, Kind.End));
    for (let i = 0; i < 100 && !frames.some((f) => f.streamId === 90 && f.kind === Kind.HttpResponse); i++) await sleep(50);
    const head = frames.find((f) => f.streamId === 90 && f.kind === Kind.HttpResponse);
    assert.ok(head, 'the good request was answered');
    const answer = JSON.parse(head.payload);
    assert.equal(answer.status, 303);
    const cookie = answer.headers.find(([n]) => n === 'set-cookie')[1].split(';')[0];
    // A header value with a line break is left out; no header or request line is forged.
    const headers = [['host', publicHost], ['cookie', cookie], ['x-a', 'a\r\nx-injected: 1']];
    open(91, Buffer.from(JSON.stringify({ method: 'GET', path: '/h', headers })));
    relaySocket.send(encodeFrame(91, Kind.End));
    for (let i = 0; i < 100 && !app.seen.some((r) => r.url === '/h'); i++) await sleep(50);
    const h = app.seen.find((r) => r.url === '/h');
    assert.ok(h, 'the request with the odd header arrived');
    assert.equal(h.headers['x-a'], undefined);
    assert.ok(app.seen.every((r) => r.headers['x-injected'] === undefined && !r.url.includes('HTTP/1.1')), JSON.stringify(app.seen));
    // A body piece larger than a relay ever sends: the upload is given up, never passed on whole.
    open(92, Buffer.from(JSON.stringify({ method: 'POST', path: '/big', headers: [['host', publicHost], ['cookie', cookie]] })));
    relaySocket.send(encodeFrame(92, Kind.Data, Buffer.alloc(32768, 0x61)));
    relaySocket.send(encodeFrame(92, Kind.Data, Buffer.alloc(32769, 0x62)));
    relaySocket.send(encodeFrame(92, Kind.End));
    for (let i = 0; i < 100 && !frames.some((f) => f.streamId === 92 && f.kind === Kind.Abort); i++) await sleep(50);
    assert.ok(frames.some((f) => f.streamId === 92 && f.kind === Kind.Abort), 'the oversized upload was aborted');
    await sleep(300);
    assert.ok(!app.seen.some((r) => r.url === '/big' && r.complete), JSON.stringify(app.seen.filter((r) => r.url === '/big')));
    assert.equal(share.child.exitCode, null);
  } finally {
    share.child.kill('SIGKILL');
    await share.exited;
    for (const c of wss.clients) c.terminate();
    server.close();
    await app.close();
    await standin.close();
  }
});

test('a local app that drops a WebSocket without a close: the browser sees the end through the relay at once', async () => {
  const standin = await startStandin();
  const app = await startRecordingApp();
  const fwd = await startForwarder();
  const publicHost = `localhost:${fwd.port}`;
  const relay = await startRelay({ standin, origins: [`http://${publicHost}`] });
  fwd.target = relay.port;
  const share = await startShare({ standin, appPort: app.port, args: ['--tunnel', '--preview-url', `http://${publicHost}`] });
  try {
    let cookie;
    for (let i = 0; i < 100 && !cookie; i++) {
      const res = await request(relay.port, `/__kolvi/open?code=${standin.issueCode(share.lease.leaseId)}`, { host: publicHost });
      const pair = res.status === 303 && cookieHeader(res.headers['set-cookie']);
      if (pair && (await request(relay.port, '/', { host: publicHost, headers: { cookie: pair } })).status === 200) {
        cookie = pair;
      } else await sleep(100);
    }
    assert.ok(cookie, 'the preview opened through the tunnel');
    const ws = new WebSocket(`ws://127.0.0.1:${relay.port}/ws-drop`, { headers: { host: publicHost, cookie } });
    await new Promise((resolve, reject) => (ws.on('open', resolve), ws.on('error', reject)));
    const started = Date.now();
    const closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
    ws.send('bye');
    assert.equal(await Promise.race([closed, sleep(20_000).then(() => 'still open after 20 s')]), 1005);
    assert.ok(Date.now() - started < 10_000, `closed after ${Date.now() - started} ms`);
    assert.equal(await echoes(relay.port, { host: publicHost, cookie }), 'still here');
  } finally {
    share.child.kill('SIGKILL');
    await share.exited;
    await relay.stop();
    await fwd.close();
    await app.close();
    await standin.close();
  }
});

// Servers that close a WebSocket and drop the connection at once, without waiting for the
// answer to their close (uvicorn with wsproto, Go servers that write a close and then close the
// connection): the browser must still be told that the socket closed, not see it break.
test('a local app that closes a WebSocket and drops its connection at once: the browser gets a close on both roads', async (t) => {
  const server = http.createServer((req, res) => res.end('ok'));
  server.on('upgrade', (req, socket) => {
    const accept = createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.on('error', () => {});
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    // A moment after the upgrade, a close with code 4000, and the connection gone with it.
    setTimeout(() => {
      socket.write(Buffer.from([0x88, 0x02, 0x0f, 0xa0]));
      socket.destroy();
    }, 300);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const closeThrough = (port, headers) => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { headers });
    ws.on('close', (code) => resolve(code));
    ws.on('error', () => {});
    setTimeout(() => reject(new Error('no close within 10 s')), 10_000);
  });
  try {
    await t.test('the gateway', () => withShare({ appPort: server.address().port }, async (share) => {
      assert.equal(await closeThrough(share.gatewayPort, { host: share.host, cookie: await share.openAccess() }), 1005);
    }));
    await t.test('the relay', async () => {
      const road = await startRoad({ appPort: server.address().port });
      try {
        assert.equal(await closeThrough(road.relay.port, { host: road.publicHost, cookie: road.cookie }), 1005);
      } finally {
        await road.close();
      }
    });
  } finally {
    server.closeAllConnections();
    server.close();
  }
});

test('a local app that breaks the WebSocket rules and keeps its connection: the browser\'s socket is closed within seconds', async () => {
  // Answers the upgrade, then sends, a moment later, what its path names, and never closes.
  const unmasked = (opcode, payload) => Buffer.concat([Buffer.from([0x80 | opcode, payload.length]), payload]);
  const breaks = {
    '/not-utf8': unmasked(1, Buffer.from([0xc3, 0x28])),
    '/masked': Buffer.from([0x81, 0x82, 1, 2, 3, 4, 0x60, 0x60]),
    '/long-close': Buffer.concat([Buffer.from([0x88, 126, 0, 200]), Buffer.alloc(200)]),
  };
  const appSockets = [];
  const server = net.createServer((s) => {
    s.on('error', () => {});
    const entry = { ended: false };
    appSockets.push(entry);
    s.on('end', () => (entry.ended = true));
    s.once('data', (c) => {
      const head = c.toString('latin1');
      const key = /sec-websocket-key: *(\S+)/i.exec(head)[1];
      const accept = createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
      s.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
      const bad = breaks[head.split(' ')[1]];
      setTimeout(() => s.write(bad), 200);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  try {
    await withShare({ appPort: server.address().port }, async (share) => {
      const cookie = await share.openAccess();
      for (const path of Object.keys(breaks)) {
        const ws = new WebSocket(`ws://127.0.0.1:${share.gatewayPort}${path}`, { headers: { host: share.host, cookie } });
        ws.on('error', () => {});
        await new Promise((resolve, reject) => (ws.on('open', resolve), ws.on('unexpected-response', () => reject(new Error(path)))));
        const started = Date.now();
        const closed = new Promise((resolve) => ws.on('close', resolve));
        assert.notEqual(await Promise.race([closed, sleep(15_000).then(() => 'open')]), 'open', `${path}: still open after 15 s`);
        assert.ok(Date.now() - started < 10_000, `${path}: closed after ${Date.now() - started} ms`);
        for (let i = 0; i < 40 && !appSockets.at(-1).ended; i++) await sleep(50);
        assert.ok(appSockets.at(-1).ended, `${path}: the app's connection is closed too`);
      }
    });
  } finally {
    server.close();
  }
});

// A local app that answers each request, once its head is in, with the raw text `answerFor`
// gives for its target, then ends the connection; behind a share of its own.
async function withRawApp(answerFor, body) {
  const server = net.createServer((s) => {
    let head = '';
    s.on('error', () => {});
    s.on('data', (c) => {
      head += c.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      s.end(answerFor(head.split(' ')[1]));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  try {
    await withShare({ appPort: server.address().port }, body);
  } finally {
    server.close();
  }
}

test('a local app that sends a transfer coding nobody asked for gets the unavailable refusal, never its coded bytes as the body', async () => {
  // Answers each request with the raw answer its path names.
  const answers = {
    '/gzip-chunked': 'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n',
    '/gzip': 'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: gzip\r\n\r\nhello',
    '/chunked': 'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n',
    '/identity': 'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: identity\r\n\r\nhello',
  };
  await withRawApp((target) => answers[target] ?? 'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n', async (share) => {
    const cookie = await share.openAccess();
    const get = (p) => request(share.gatewayPort, p, { host: share.host, headers: { cookie } });
    for (const p of ['/gzip-chunked', '/gzip']) {
      assertPlainRefusal(await get(p), 502, 'The local app is unavailable. Try again when the developer reconnects.');
    }
    for (const p of ['/chunked', '/identity']) {
      const res = await get(p);
      assert.equal(res.status, 200, p);
      assert.equal(res.body.toString(), 'hello', p);
    }
  });
});

test('trailer fields after a local app\'s chunked page never join the head the browser gets', async () => {
  // A page the widget goes into, so the gateway reads it to its end, trailers included.
  const page = '<html><body><p>x</p></body></html>';
  const answer = 'HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\nTrailer: Set-Cookie, X-Late\r\n\r\n'
    + `${page.length.toString(16)}\r\n${page}\r\n0\r\n`
    + `Set-Cookie: kolvi-preview-${DEFAULT_PROJECT_ID}=planted; Path=/\r\nSet-Cookie: sid=1; Domain=example.com\r\nX-Late: 1\r\n\r\n`;
  await withRawApp(() => answer, async (share) => {
    const cookie = await share.openAccess();
    const res = await request(share.gatewayPort, '/', { host: share.host, headers: { cookie } });
    assert.equal(res.status, 200);
    assert.match(res.body.toString(), /<p>x<\/p><script defer src="\/__kolvi\/widget\.js"/);
    assert.equal(res.headers['set-cookie'], undefined);
    assert.equal(res.headers['x-late'], undefined);
    assert.equal(res.headers.trailer, undefined);
  });
});

test('a request the app began to answer before it closed is not sent to it a second time', async () => {
  // Keeps connections alive; '/half' gets the start of an answer, then the connection ends.
  const seen = [];
  const server = net.createServer((s) => {
    let pending = '';
    s.on('error', () => {});
    s.on('data', (c) => {
      pending += c.toString('latin1');
      let end;
      while ((end = pending.indexOf('\r\n\r\n')) >= 0) {
        const head = pending.slice(0, end);
        pending = pending.slice(end + 4);
        const [method, target] = head.split(' ');
        seen.push(`${method} ${target}`);
        if (target === '/half') return s.end('HTTP/1.1 200 OK\r\nContent-Le');
        s.write('HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok');
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const standin = await startStandin();
  const share = await startShare({ standin, appPort: server.address().port, args: ['--gateway-port', '0'] });
  try {
    const cookie = await share.openAccess();
    // One browser connection, so that both requests go out on the app connection the first left open.
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const send = (method, p) =>
      new Promise((resolve, reject) => {
        const req = http.request(
          { port: share.gatewayPort, host: '127.0.0.1', path: p, method, agent, headers: { host: share.host, cookie, 'content-length': '0' } },
          (res) => {
            const chunks = [];
            res.on('data', (c) => chunks.push(c));
            res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
          },
        );
        req.on('error', reject);
        req.end();
      });
    try {
      assert.equal((await send('GET', '/warm')).status, 200);
      assertPlainRefusal(await send('POST', '/half'), 502, 'The local app is unavailable. Try again when the developer reconnects.');
      assert.deepEqual(seen, ['GET /warm', 'POST /half']);
    } finally {
      agent.destroy();
    }
  } finally {
    share.child.kill('SIGKILL');
    await share.exited;
    server.close();
    await standin.close();
  }
});
