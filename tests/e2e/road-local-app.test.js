// What the local app sees of the public road: a reviewer who leaves an endless answer (an event
// stream, as live-reload servers keep one per page) ends that answer on the app's side too,
// however many reviewers come and go; and a request head the relay took reaches the app whole.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { startRoad, until } from './lib/road.js';

const RELAY_HEAD_LIMIT = 64 * 1024;
const TOO_MANY = 'Too many concurrent preview requests. Try again shortly.';

// GET /live?n=i: an event stream that never ends on its own (a comment every 100 ms, so that
// a connection gone below it shows); `streams` records when each one's connection closed.
// GET /long?n=i: 1 GiB of a known length, as fast as it is taken; recorded in `streams` too.
// GET /fields: how many request fields named f0, f1, ... the app got, as text.
function startApp() {
  const streams = new Map();
  const server = http.createServer({ maxHeaderSize: 1024 * 1024 }, (req, res) => {
    const url = new URL(req.url, 'http://app');
    if (url.pathname === '/live') {
      const record = { openedAt: Date.now(), closedAt: null };
      streams.set(url.searchParams.get('n'), record);
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      res.write('data: hello\n\n');
      const timer = setInterval(() => res.write(': ping\n\n'), 100);
      res.on('close', () => {
        clearInterval(timer);
        record.closedAt = Date.now();
      });
      return;
    }
    if (url.pathname === '/long') {
      const record = { openedAt: Date.now(), closedAt: null };
      streams.set(`long${url.searchParams.get('n')}`, record);
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(1024 ** 3) });
      const piece = Buffer.alloc(64 * 1024, 7);
      let sent = 0;
      const pump = () => {
        while (sent < 1024 ** 3 && !res.destroyed) {
          sent += piece.length;
          if (!res.write(piece)) return res.once('drain', pump);
        }
        res.end();
      };
      res.on('close', () => (record.closedAt = Date.now()));
      return pump();
    }
    if (url.pathname === '/fields') {
      res.writeHead(200, { 'content-type': 'text/plain' });
      const names = req.rawHeaders.filter((_, i) => i % 2 === 0);
      return res.end(String(names.filter((name) => /^f\d+$/.test(name)).length));
    }
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.end('ok');
  });
  server.maxHeadersCount = 0;
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({ port: server.address().port, streams, close: () => new Promise((r) => server.close(r)) }));
  });
}

let app;
let road;
before(async () => {
  app = await startApp();
  road = await startRoad({ appPort: app.port });
});
after(async () => {
  await road?.close();
  await app?.close();
});

// Opens `path` through the relay, waits until `bytes` of the answer have come, and leaves:
// resolves with the status and the time it left.
function visitAndLeave(path, bytes = 1) {
  return new Promise((resolve, reject) => {
    const req = http.get({
      host: '127.0.0.1', port: road.relay.port, path, agent: false,
      headers: { host: road.publicHost, cookie: road.cookie, accept: 'text/event-stream' },
    }, (res) => {
      if (res.statusCode !== 200) {
        res.resume();
        res.on('end', () => resolve({ status: res.statusCode }));
        return;
      }
      let got = 0;
      res.on('data', (chunk) => {
        got += chunk.length;
        if (got < bytes || req.destroyed) return;
        const leftAt = Date.now();
        req.destroy();
        resolve({ status: 200, leftAt });
      });
    });
    req.on('error', (e) => { if (!req.destroyed) reject(e); });
  });
}

test('reviewers who leave endless event streams end them at the local app, and the 129th still gets its stream', { timeout: 180_000 }, async (t) => {
  const total = 150;
  const batch = 15;
  let slowest = 0;
  for (let first = 0; first < total; first += batch) {
    const ns = Array.from({ length: batch }, (_, k) => first + k);
    const visits = await Promise.all(ns.map((n) => visitAndLeave(`/live?n=${n}`)));
    visits.forEach((v, k) => assert.equal(v.status, 200, `stream ${ns[k]} answered ${v.status}`));
    await until(() => ns.every((n) => app.streams.get(String(n))?.closedAt), `the app's streams ${first}..${first + batch - 1} closed`, { timeoutMs: 10_000 });
    for (const [k, n] of ns.entries()) slowest = Math.max(slowest, app.streams.get(String(n)).closedAt - visits[k].leftAt);
  }
  t.diagnostic(`slowest close at the app after its reviewer left: ${slowest} ms`);
  assert.ok(slowest < 5_000, `a stream stayed open ${slowest} ms after its reviewer left`);
  const page = await road.get('/');
  assert.equal(page.status, 200);
  assert.notEqual(page.body.toString(), TOO_MANY);
});

test('reviewers who leave long downloads midway end them at the local app', { timeout: 60_000 }, async (t) => {
  const ns = Array.from({ length: 20 }, (_, n) => n);
  const visits = await Promise.all(ns.map((n) => visitAndLeave(`/long?n=${n}`, 4 * 1024 * 1024)));
  visits.forEach((v, n) => assert.equal(v.status, 200, `download ${n} answered ${v.status}`));
  await until(() => ns.every((n) => app.streams.get(`long${n}`)?.closedAt), 'the app\'s downloads closed', { timeoutMs: 10_000 });
  const slowest = Math.max(...ns.map((n) => app.streams.get(`long${n}`).closedAt - visits[n].leftAt));
  t.diagnostic(`slowest close at the app after its reviewer left: ${slowest} ms`);
  assert.ok(slowest < 5_000, `a download stayed open ${slowest} ms after its reviewer left`);
  assert.equal((await road.get('/')).status, 200);
});

// Writes a raw request head to the relay: many short fields without a space after the colon,
// filled up to `size` bytes in all. Resolves with the answer's status and body.
function rawHead(size) {
  const start = `GET /fields HTTP/1.1\r\nhost:${road.publicHost}\r\ncookie:${road.cookie}\r\nconnection:close\r\n`;
  const fields = [];
  let length = start.length + 2;
  for (let i = 0; ; i++) {
    const line = `f${i}:v\r\n`;
    if (length + line.length + 8 > size) break;
    fields.push(line);
    length += line.length;
  }
  // One longer field brings the head to `size` exactly.
  const padding = `p:${'v'.repeat(size - length - 4)}\r\n`;
  const head = start + fields.join('') + padding + '\r\n';
  assert.equal(head.length, size);
  return new Promise((resolve, reject) => {
    const socket = net.connect(road.relay.port, '127.0.0.1', () => socket.end(head));
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', reject);
    socket.on('close', () => {
      const text = Buffer.concat(chunks).toString('latin1');
      const status = Number(text.slice(9, 12));
      const split = text.indexOf('\r\n\r\n');
      let body = text.slice(split + 4);
      if (/\r\ntransfer-encoding: *chunked/i.test(text.slice(0, split))) body = dechunk(body);
      resolve({ status, body, fields: fields.length, bytes: head.length });
    });
  });
}

function dechunk(text) {
  let out = '';
  for (;;) {
    const eol = text.indexOf('\r\n');
    const size = parseInt(text.slice(0, eol), 16);
    if (!size) return out;
    out += text.slice(eol + 2, eol + 2 + size);
    text = text.slice(eol + 2 + size + 2);
  }
}

test('a head just under the relay\'s limit, of many short fields, reaches the local app whole; one over it is refused by the relay', { timeout: 60_000 }, async () => {
  const under = await rawHead(RELAY_HEAD_LIMIT - 64);
  assert.equal(under.status, 200, `a head of ${under.bytes} bytes answered ${under.status}: ${under.body.slice(0, 200)}`);
  assert.equal(Number(under.body), under.fields, 'the fields the local app got');

  // The relay's parser may take a head somewhat past its limit, read in pieces: well past it.
  const over = await rawHead(2 * RELAY_HEAD_LIMIT);
  assert.equal(over.status, 431, `a head of ${over.bytes} bytes answered ${over.status}: ${over.body.slice(0, 100)}`);
});
