// `kolvi relay` with scripted tunnel peers and plain HTTP and WebSocket clients as browsers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import net from 'node:net';
import { readFileSync } from 'node:fs';
import WebSocket from 'ws';
import { startStandin } from './standin/standin.js';
import { runKolvi, shutListener } from './lib/run.js';
import { request } from './lib/http.js';
import {
  Kind, startRelay, startForwarder, connectPeer, openTunnelSocket, httpResponder,
} from './lib/relay.js';

const HOST = 'preview.test:8080';
const SECURE_HOST = 'secure.preview.test';
const PLAIN_HEADERS = { 'content-type': 'text/plain; charset=utf-8', 'cache-control': 'no-store', 'referrer-policy': 'no-referrer' };

let standin;
let relay;
before(async () => {
  standin = await startStandin();
  relay = await startRelay({ standin, origins: [`http://${HOST}`, `https://${SECURE_HOST}`] });
});
after(async () => {
  await relay.stop();
  await standin.close();
});

function assertRefusal(res, status, sentence) {
  assert.equal(res.status, status, res.body.toString());
  assert.equal(res.body.toString(), sentence);
  for (const [name, value] of Object.entries(PLAIN_HEADERS)) assert.equal(res.headers[name], value, name);
}

const get = (path, options = {}) => request(relay.port, path, { host: HOST, ...options });
const tunnelCookie = (lease) => `kolvi-tunnel=${lease.leaseId}`;

// A lease with a scripted peer registered for it.
async function leaseWithPeer(onFrame) {
  const lease = standin.addLease();
  const peer = await connectPeer({ port: relay.port, host: HOST, lease, onFrame });
  return { lease, peer, cookie: tunnelCookie(lease) };
}

// A request whose body is streamed from `chunks`; resolves with status, headers, the body's
// SHA-256 and length, and whether the body ended cleanly.
function streamedRequest(path, { method = 'POST', headers = {}, chunks = [] } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: relay.port, path, method, headers: { host: HOST, ...headers }, agent: false }, (res) => {
      const hash = crypto.createHash('sha256');
      let length = 0;
      res.on('data', (c) => {
        hash.update(c);
        length += c.length;
      });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, sha256: hash.digest('hex'), length, complete: true }));
      res.on('error', () => resolve({ status: res.statusCode, headers: res.headers, length, complete: false }));
      res.on('aborted', () => resolve({ status: res.statusCode, headers: res.headers, length, complete: false }));
    });
    req.on('error', reject);
    (async () => {
      for (const c of chunks) {
        if (!req.write(c)) await new Promise((r) => req.once('drain', r));
      }
      req.end();
    })();
  });
}

function pattern(length, seed = 0) {
  const buf = Buffer.allocUnsafe(length);
  for (let i = 0; i < length; i++) buf[i] = (i * 131 + seed * 7 + (i >> 11)) & 0xff;
  return buf;
}
const sha = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

test('the relay command checks its configuration and announces the address it bound', async () => {
  const base = ['relay', '--app', standin.origin, '--listen', '127.0.0.1:0'];
  let r = await runKolvi(base, { env: { KOLVI_RELAY_SECRET: '' } });
  assert.equal(r.code, 1);
  assert.equal(r.stderr, 'Error: Provide at least one preview origin\n');
  // White space is Unicode's: no-break and ideographic spaces, line separators and the like.
  for (const blank of ['   ', '\u00a0', '\u3000', ' \u2028\t\u0085 ']) {
    for (const given of [{ env: { KOLVI_RELAY_SECRET: blank } }, { args: ['--secret', blank] }]) {
      r = await runKolvi([...base, '--origins', 'http://a.test', ...(given.args ?? [])], { env: given.env ?? {}, timeoutMs: 10_000 });
      assert.equal(r.code, 1, JSON.stringify(blank));
      assert.equal(r.stderr, 'Error: Provide KOLVI_RELAY_SECRET\n', JSON.stringify(blank));
      assert.equal(r.stdout, '');
    }
  }
  // A secret that could never go out in a header (an environment file written with CRLF line
  // ends leaves a carriage return) is refused at the start, not on every tunnel later.
  for (const secret of ['hunter2\r', 'hun\nter2', 'hunter2\u007f']) {
    r = await runKolvi([...base, '--origins', 'http://a.test'], { env: { KOLVI_RELAY_SECRET: secret }, timeoutMs: 10_000 });
    assert.deepEqual([r.code, r.stdout], [1, ''], JSON.stringify(secret));
    assert.equal(r.stderr, 'Error: Provide KOLVI_RELAY_SECRET\n\nCaused by:\n    the secret contains a control character and cannot be sent in a header\n', JSON.stringify(secret));
  }
  r = await runKolvi(['relay', '--app', standin.origin, '--listen', `127.0.0.1:${relay.port}`, '--origins', 'http://a.test'],
    { env: { KOLVI_RELAY_SECRET: 'hunter2-secret' } });
  assert.equal(r.code, 1);
  assert.match(r.stderr, /^Error: Could not bind relay listener\n\nCaused by:\n    .+\n$/);
  assert.equal(r.stdout, '');
  // The running relay named a real port, and its secret appears nowhere.
  assert.notEqual(relay.port, 0);
  assert.match(relay.stdout, /^kolvi relay listening on 127\.0\.0\.1:\d+\n$/);
  assert.ok(!relay.stdout.includes(standin.relaySecret) && !relay.stderr.includes(standin.relaySecret));
});

test('a relay whose listener can no longer accept ends with its error', async (t) => {
  const own = await startRelay({ standin, origins: [`http://${HOST}`] });
  try {
    const skip = await shutListener(own.child.pid, own.port);
    if (skip) return t.skip(skip);
    const exit = await Promise.race([own.exited, new Promise((r) => setTimeout(() => r(null), 15_000))]);
    assert.ok(exit, 'the relay went on silently without its listener');
    assert.equal(exit.code, 1);
    assert.equal(own.stderr, 'Error: Relay server ended unexpectedly\n\nCaused by:\n    Invalid argument\n');
  } finally {
    await own.stop();
  }
});

test('health answers for any host; other requests need a configured host', async () => {
  for (const host of ['unknown.test', HOST, '']) {
    const res = await get('/__kolvi/health', { host });
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'application/json');
    assert.deepEqual(JSON.parse(res.body), { ok: true });
  }
  for (const host of ['unknown.test', 'preview.test', 'preview.test:8080.', 'secure.preview.test:443', 'prévïew.test']) {
    assertRefusal(await get('/', { host }), 400, 'This hostname is not configured for kolvi previews.');
  }
  // A POST to the health path is an ordinary request: it needs a host and then a cookie.
  assertRefusal(await get('/__kolvi/health', { method: 'POST', host: 'unknown.test' }), 400, 'This hostname is not configured for kolvi previews.');
  assertRefusal(await get('/__kolvi/health', { method: 'POST', host: 'PREVIEW.TEST:8080' }), 403, 'Open this site through your kolvi invitation.');
  assertRefusal(await get('/__kolvi/tunnel'), 400, 'WebSocket upgrade required.');
});

test('a one-time code is traded for both cookies, named by the origin the Host picks', async () => {
  const lease = standin.addLease();
  const cases = [
    { host: HOST, tunnel: 'kolvi-tunnel', preview: 'kolvi-preview-', secure: '' },
    { host: 'SECURE.preview.test', tunnel: '__Host-kolvi-tunnel', preview: '__Host-kolvi-preview-', secure: '; Secure' },
  ];
  for (const c of cases) {
    const code = standin.issueCode(lease.leaseId);
    const res = await get(`/__kolvi/open?x=1&code=${code}&code=other`, { host: c.host });
    assert.equal(res.status, 303);
    const call = standin.callsFor('relay-open').at(-1);
    assert.equal(call.bearer, standin.relaySecret);
    assert.deepEqual(call.body, { action: 'relay-open', code });
    const [tunnel, preview] = res.headers['set-cookie'];
    const attributes = `; Path=/; HttpOnly; SameSite=Lax; Max-Age=28800${c.secure}`;
    assert.equal(tunnel, `${c.tunnel}=${lease.leaseId}${attributes}`);
    assert.match(preview, new RegExp(`^${c.preview}${lease.projectId}=cookie-[0-9a-f]+${attributes.replace(/[;]/g, '\\;')}$`));
    assert.equal(res.headers.location, '/');
    assert.equal(res.headers['cache-control'], 'no-store');
    assert.equal(res.headers['referrer-policy'], 'no-referrer');
    assert.equal(res.headers['clear-site-data'], '"cache", "storage"');
    assert.equal(res.body.length, 0);
  }
  assertRefusal(await get('/__kolvi/open'), 400, 'Open the preview from your kolvi review link.');
  assertRefusal(await get('/__kolvi/open?codes=1'), 400, 'Open the preview from your kolvi review link.');
  assertRefusal(await get('/__kolvi/open?code=used-or-unknown'), 403, 'This preview access expired. Return to the kolvi review link.');
  // An empty code is still asked about.
  await get('/__kolvi/open?code=');
  assert.deepEqual(standin.callsFor('relay-open').at(-1).body, { action: 'relay-open', code: '' });

  // A cookie value from the web app that would break the head loses only its own set-cookie.
  standin.once('relay-open', { json: { leaseId: lease.leaseId, projectId: lease.projectId, cookie: 'a\nb' } });
  const res = await get('/__kolvi/open?code=x');
  assert.equal(res.status, 303);
  assert.deepEqual([].concat(res.headers['set-cookie']), [`kolvi-tunnel=${lease.leaseId}; Path=/; HttpOnly; SameSite=Lax; Max-Age=28800`]);
});

test('requests without a valid cookie or without a tunnel are refused', async () => {
  const lease = standin.addLease();
  assertRefusal(await get('/'), 403, 'Open this site through your kolvi invitation.');
  assertRefusal(await get('/', { headers: { cookie: 'kolvi-tunnel= ' + lease.leaseId } }), 403, 'Open this site through your kolvi invitation.');
  assertRefusal(await get('/', { headers: { cookie: 'kolvi-tunnel=nope' } }), 403, 'Open this site through your kolvi invitation.');
  // On the https origin the cookie has the __Host- name.
  assertRefusal(await get('/', { host: SECURE_HOST, headers: { cookie: tunnelCookie(lease) } }), 403, 'Open this site through your kolvi invitation.');
  const upper = lease.leaseId.toUpperCase();
  for (const value of [lease.leaseId, upper, `{${lease.leaseId}}`, lease.leaseId.replace(/-/g, ''), `urn:uuid:${lease.leaseId}`]) {
    assertRefusal(await get('/', { headers: { cookie: `other=1; kolvi-tunnel=${value}` } }), 502,
      "The developer's preview is offline. Return to kolvi or try again when reconnected.");
  }
  const ws = new WebSocket(`ws://127.0.0.1:${relay.port}/ws`, { headers: { host: HOST, cookie: tunnelCookie(lease) } });
  const status = await new Promise((resolve) => ws.on('unexpected-response', (req, res) => resolve(res.statusCode)));
  assert.equal(status, 502);
});

test('a tunnel that does not authenticate is closed without a code, and the web app is asked only about real attempts', async () => {
  const lease = standin.addLease();
  const before = standin.callsFor('relay-auth').length;
  const silent = await openTunnelSocket({ port: relay.port, host: HOST });
  const opened = Date.now();
  const closed = await silent.closed;
  assert.equal(closed.code, 1005); // a close message without a code
  assert.ok(closed.at - opened >= 4500 && closed.at - opened < 9000, `closed after ${closed.at - opened} ms`);

  for (const first of [Buffer.from([0, 0, 0, 1, 2]), JSON.stringify({ version: 2, lease_id: lease.leaseId, tunnel_secret: lease.tunnelSecret }), 'not json']) {
    const conn = await openTunnelSocket({ port: relay.port, host: HOST });
    conn.ws.send(first);
    assert.equal((await conn.closed).code, 1005);
  }
  assert.equal(standin.callsFor('relay-auth').length, before);

  // A wrong secret is asked about and refused; a missing version counts as 1.
  const wrong = await openTunnelSocket({ port: relay.port, host: HOST });
  wrong.ws.send(JSON.stringify({ lease_id: lease.leaseId, tunnel_secret: 'wrong' }));
  assert.equal((await wrong.closed).code, 1005);
  const call = standin.callsFor('relay-auth').at(-1);
  assert.equal(call.bearer, standin.relaySecret);
  assert.deepEqual(call.body, { action: 'relay-auth', leaseId: lease.leaseId, tunnelSecret: 'wrong' });
  assert.deepEqual(wrong.messages, []);
  assertRefusal(await get('/', { headers: { cookie: tunnelCookie(lease) } }), 502,
    "The developer's preview is offline. Return to kolvi or try again when reconnected.");
});

// Upgrades to the tunnel endpoint and sends, as its first message, the head of a text message of
// `size` bytes (mask key 0) and then the bytes; resolves once the relay has closed the socket.
function pushUnauthenticated(size) {
  return new Promise((resolve) => {
    const s = net.connect(relay.port, '127.0.0.1');
    const piece = Buffer.alloc(1 << 20, 'a');
    let answer = '';
    s.on('error', () => {});
    s.on('close', resolve);
    s.on('connect', () => s.write(`GET /__kolvi/tunnel HTTP/1.1\r\nHost: ${HOST}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`));
    s.on('data', async (d) => {
      if (answer.includes('\r\n\r\n')) return;
      answer += d.toString('latin1');
      if (!answer.includes('\r\n\r\n')) return;
      const head = Buffer.alloc(14);
      head[0] = 0x81;
      head[1] = 0xff;
      head.writeBigUInt64BE(BigInt(size), 2);
      s.write(head);
      for (let sent = 0; sent < size && !s.destroyed; sent += piece.length) {
        if (!s.write(piece)) await new Promise((r) => { s.once('drain', r); s.once('close', r); });
      }
    });
  });
}

test('before the web app vouches for it, a tunnel connection cannot make the relay hold a large message', async () => {
  const COUNT = 16;
  const SIZE = 48 * 1024 * 1024;
  const rssKiB = () => Number(readFileSync(`/proc/${relay.child.pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);
  const start = rssKiB();
  let peak = start;
  const sampler = setInterval(() => { peak = Math.max(peak, rssKiB()); }, 50);
  try {
    const before = standin.callsFor('relay-auth').length;
    const started = Date.now();
    await Promise.all(Array.from({ length: COUNT }, () => pushUnauthenticated(SIZE)));
    const closedAfter = Date.now() - started;
    assert.equal(standin.callsFor('relay-auth').length, before);
    // Honest tunnels still authenticate and carry requests.
    const { cookie } = await leaseWithPeer(httpResponder(() => ({ status: 200, chunks: [Buffer.from('whole')] })));
    const ok = await streamedRequest('/whole', { method: 'GET', headers: { cookie } });
    assert.ok(ok.complete);
    clearInterval(sampler);
    // 16 such messages held at once came to about 750 MiB.
    assert.ok(peak - start < 128 * 1024, `resident memory ${start} -> ${peak} KiB while ${COUNT} connections sent ${SIZE} bytes each (closed after ${closedAfter} ms)`);
  } finally {
    clearInterval(sampler);
  }
});

test('a request travels through the tunnel with its head and streamed bodies intact both ways', async () => {
  const download = pattern(30 * 1024 * 1024 + 17, 3);
  let seen;
  const { peer, cookie } = await leaseWithPeer(httpResponder((req) => {
    seen = req;
    const chunks = [];
    for (let i = 0; i < download.length; i += 65536) chunks.push(download.subarray(i, i + 65536));
    return {
      status: 201,
      headers: [['content-type', 'application/octet-stream'], ['x-two', 'a'], ['x-two', 'b'], ['content-length', '5'],
        ['connection', 'x-hop'], ['x-hop', '1'], ['transfer-encoding', 'chunked'], ['bad name', 'v'], ['x-ctl', 'a\u0001b'],
        ['set-cookie', 'kolvi-preview-x=stolen'], ['set-cookie', '__Host-kolvi-tunnel=stolen'], ['set-cookie', 'app=1; Path=/']],
      chunks,
    };
  }));
  // The first ping follows "ok" at once.
  for (let i = 0; i < 50 && peer.pings < 1; i++) await new Promise((r) => setTimeout(r, 20));
  assert.equal(peer.pings, 1);
  const upload = pattern(5 * 1024 * 1024 + 3, 9);
  const chunks = [];
  for (let i = 0; i < upload.length; i += 100_000) chunks.push(upload.subarray(i, i + 100_000));
  const res = await streamedRequest('/upload/x?q=1&r=%20', { method: 'PUT', headers: { cookie, 'x-custom': 'yes' }, chunks });
  assert.equal(res.status, 201);
  assert.ok(res.complete);
  assert.equal(res.length, download.length);
  assert.equal(res.sha256, sha(download));
  assert.equal(res.headers['x-two'], 'a, b');
  assert.deepEqual(res.headers['set-cookie'], ['app=1; Path=/']);
  for (const name of ['x-hop', 'content-length', 'x-ctl']) assert.equal(res.headers[name], undefined, name);
  assert.equal(res.headers['transfer-encoding'], 'chunked');

  assert.equal(seen.method, 'PUT');
  assert.equal(seen.path, '/upload/x?q=1&r=%20');
  assert.equal(seen.end, 'end');
  assert.equal(sha(seen.body), sha(upload));
  const names = seen.headers.map(([n]) => n);
  for (const n of ['host', 'cookie', 'x-custom', 'transfer-encoding']) assert.ok(names.includes(n), n);
  // Every piece fits in 32 KiB.
  const pieces = peer.frames.filter((f) => f.kind === Kind.Data);
  assert.ok(pieces.every((f) => f.payload.length <= 32768 && f.payload.length > 0));

  // A GET without a body sends only End after its head.
  await get('/nothing', { headers: { cookie } });
  const last = peer.frames.slice(-2);
  assert.equal(last[0].kind, Kind.HttpRequest);
  assert.deepEqual([last[1].kind, last[1].payload.length], [Kind.End, 0]);
});

test('a body cut by Abort, by silence or by the tunnel going away never looks complete', async () => {
  const { peer, cookie } = await leaseWithPeer(httpResponder((req) =>
    req.path === '/abort' ? { status: 200, chunks: [Buffer.from('partial')], end: 'abort' }
      : req.path === '/gone' ? (setTimeout(() => peer.ws.terminate(), 300), { status: 200, chunks: [Buffer.from('x')], end: 'none' })
        : { status: 200, chunks: [Buffer.from('whole')] }));
  const whole = await streamedRequest('/whole', { method: 'GET' });
  assert.equal(whole.status, 403); // no cookie
  const ok = await streamedRequest('/whole', { method: 'GET', headers: { cookie } });
  assert.ok(ok.complete);
  const aborted = await streamedRequest('/abort', { method: 'GET', headers: { cookie } });
  assert.equal(aborted.status, 200);
  assert.equal(aborted.complete, false);
  const gone = await streamedRequest('/gone', { method: 'GET', headers: { cookie } });
  assert.equal(gone.complete, false);
});

test('an answer that comes before the upload has ended leaves no request hanging', async () => {
  const { cookie } = await leaseWithPeer((frame, p) => {
    if (frame.kind !== Kind.HttpRequest) return;
    p.sendJson(frame.streamId, Kind.HttpResponse, { status: 413, headers: [] });
    p.send(frame.streamId, Kind.Data, Buffer.from('too big'));
    p.send(frame.streamId, Kind.End);
  });
  const res = await new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: relay.port, path: '/upload', method: 'POST', headers: { host: HOST, cookie }, agent: false }, (r) => {
      const chunks = [];
      r.on('data', (c) => chunks.push(c));
      r.on('end', () => resolve({ status: r.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.write(Buffer.alloc(1000));  // and never ends
  });
  assert.deepEqual(res, { status: 413, body: 'too big' });
  // The relay still serves.
  assert.equal((await get('/__kolvi/health')).status, 200);
});

test('status outside 100..999 becomes 502 with the tunneled headers and body; bad heads are refused', async () => {
  const answers = {
    '/s0': { status: 0, headers: [['x-from', 'tunnel']], chunks: [Buffer.from('body')] },
    '/s1000': { status: 1000, headers: [['x-from', 'tunnel']], chunks: [Buffer.from('body')] },
    '/s999': { status: 999, headers: [['x-from', 'tunnel']], chunks: [Buffer.from('body')] },
  };
  const { cookie } = await leaseWithPeer((frame, peer) => {
    if (frame.kind !== Kind.HttpRequest) return;
    const path = JSON.parse(frame.payload).path;
    if (path === '/garbage') return peer.send(frame.streamId, Kind.HttpResponse, Buffer.from('{"status":"x"}'));
    if (path === '/data-first') return peer.send(frame.streamId, Kind.Data, Buffer.from('x'));
    const a = answers[path];
    peer.sendJson(frame.streamId, Kind.HttpResponse, { status: a.status, headers: a.headers });
    for (const c of a.chunks) peer.send(frame.streamId, Kind.Data, c);
    peer.send(frame.streamId, Kind.End);
  });
  for (const [path, status] of [['/s0', 502], ['/s1000', 502], ['/s999', 999]]) {
    const res = await get(path, { headers: { cookie } });
    assert.equal(res.status, status, path);
    assert.equal(res.headers['x-from'], 'tunnel');
    assert.equal(res.body.toString(), 'body');
  }
  assertRefusal(await get('/garbage', { headers: { cookie } }), 502, 'Invalid response from tunnel.');
  const started = Date.now();
  assertRefusal(await get('/data-first', { headers: { cookie } }), 502, 'The local preview did not respond in time.');
  assert.ok(Date.now() - started < 5000);
});

test('exactly 20 MiB of request body passes; one byte more aborts the stream and the browser gets an error', async () => {
  const limit = 20 * 1024 * 1024;
  const { cookie } = await leaseWithPeer(httpResponder((req) =>
    req.end === 'end' ? { status: 200, chunks: [Buffer.from(JSON.stringify({ bytes: req.body.length, sha256: sha(req.body) }))] }
      : { status: 502, chunks: [], end: 'abort' }));
  const body = pattern(limit + 1, 5);
  const exact = await request(relay.port, '/upload', { method: 'POST', host: HOST, headers: { cookie }, body: body.subarray(0, limit) });
  assert.equal(exact.status, 200);
  assert.deepEqual(JSON.parse(exact.body), { bytes: limit, sha256: sha(body.subarray(0, limit)) });
  const over = await request(relay.port, '/upload', { method: 'POST', host: HOST, headers: { cookie }, body }).catch((e) => ({ error: e }));
  assert.ok(over.error || over.status >= 500, `got ${over.status}`);
});

test('a WebSocket is bridged through the tunnel with the chosen subprotocol', async () => {
  const sockets = new Map();
  const { peer, cookie } = await leaseWithPeer((frame, p) => {
    const { streamId, kind, payload } = frame;
    if (kind === Kind.WsOpen) {
      const open = JSON.parse(payload);
      sockets.set(streamId, open);
      if (open.path === '/ws-refused') return p.send(streamId, Kind.Abort);
      const protocol = open.path === '/ws-unoffered' ? 'other' : 'chat.v2';
      return p.sendJson(streamId, Kind.WsOpenOk, { protocol });
    }
    if (kind === Kind.WsText && payload.toString() === 'bad utf8') return p.send(streamId, Kind.WsText, Buffer.from([0x61, 0xff]));
    if (kind === Kind.WsText && payload.toString() === 'close me') return p.send(streamId, Kind.Abort);
    if (kind === Kind.WsText || kind === Kind.WsBinary) p.send(streamId, kind, payload);
  });
  const connect = (path) => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${relay.port}${path}`, ['chat.v1', 'chat.v2'], { headers: { host: HOST, cookie } });
    const messages = [];
    ws.on('message', (data, isBinary) => messages.push({ data: Buffer.from(data), isBinary }));
    ws.closed = new Promise((r) => ws.on('close', (code) => r(code)));
    ws.messages = messages;
    ws.on('open', () => resolve(ws));
    ws.on('error', reject);
  });
  const ws = await connect('/ws?room=1');
  assert.equal(ws.protocol, 'chat.v2');
  const open = [...sockets.values()][0];
  assert.equal(open.path, '/ws?room=1');
  assert.ok(open.headers.some(([n, v]) => n === 'cookie' && v.includes('kolvi-tunnel=')));
  ws.send('héllo');
  ws.send(Buffer.from([0, 1, 2, 255]));
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(ws.messages.map((m) => [m.isBinary, m.data.toString('hex')]), [
    [false, Buffer.from('héllo').toString('hex')], [true, '000102ff']]);
  ws.close(4000, 'bye');
  assert.equal(await ws.closed, 4000);
  await new Promise((r) => setTimeout(r, 200));
  const closes = peer.frames.filter((f) => f.kind === Kind.WsClose);
  assert.equal(closes.length, 1);
  assert.equal(closes[0].payload.length, 0);

  // A subprotocol the browser did not offer is not named.
  const unoffered = await connect('/ws-unoffered').catch((e) => e);
  assert.ok(unoffered instanceof Error || unoffered.protocol === '');
  if (!(unoffered instanceof Error)) unoffered.close();

  // A tunnel that answers the open with anything but WsOpenOk refuses the upgrade at once.
  const refused = new WebSocket(`ws://127.0.0.1:${relay.port}/ws-refused`, { headers: { host: HOST, cookie } });
  const refusal = await new Promise((resolve) => refused.on('unexpected-response', (req, res) => {
    let body = '';
    res.on('data', (c) => (body += c));
    res.on('end', () => resolve({ status: res.statusCode, body }));
  }));
  assert.deepEqual(refusal, { status: 502, body: 'Could not open WebSocket through preview tunnel.' });

  // Invalid UTF-8 from the tunnel ends the bridge without a close message; Abort closes without a code.
  const bad = await connect('/ws');
  bad.send('bad utf8');
  assert.equal(await bad.closed, 1006);
  const aborted = await connect('/ws');
  aborted.send('close me');
  assert.equal(await aborted.closed, 1005);
});

test('a newer tunnel for the same lease replaces the older, whose end leaves it registered', async () => {
  const lease = standin.addLease();
  const cookie = tunnelCookie(lease);
  const answer = (name) => httpResponder(() => ({ status: 200, chunks: [Buffer.from(name)] }));
  const first = await connectPeer({ port: relay.port, host: HOST, lease, onFrame: answer('first') });
  assert.equal((await get('/', { headers: { cookie } })).body.toString(), 'first');
  const second = await connectPeer({ port: relay.port, host: HOST, lease, onFrame: answer('second') });
  assert.equal((await get('/', { headers: { cookie } })).body.toString(), 'second');
  first.close();
  await first.closed;
  await new Promise((r) => setTimeout(r, 200));
  assert.equal((await get('/', { headers: { cookie } })).body.toString(), 'second');
  second.close();
  await second.closed;
  await new Promise((r) => setTimeout(r, 200));
  assertRefusal(await get('/', { headers: { cookie } }), 502,
    "The developer's preview is offline. Return to kolvi or try again when reconnected.");
});

test('a tunnel cut on the network ends its waiting requests and leaves the lease offline', async () => {
  const fwd = await startForwarder();
  fwd.target = relay.port;
  try {
    const lease = standin.addLease();
    const cookie = tunnelCookie(lease);
    const held = [];
    await connectPeer({ port: fwd.port, host: HOST, lease, onFrame: (f) => f.kind === Kind.HttpRequest && held.push(f.streamId) });
    const waiting = get('/waits', { headers: { cookie } });
    while (held.length < 1) await new Promise((r) => setTimeout(r, 20));
    const started = Date.now();
    fwd.cut();
    assertRefusal(await waiting, 502, 'The local preview did not respond in time.');
    assert.ok(Date.now() - started < 5000);
    assertRefusal(await get('/', { headers: { cookie } }), 502,
      "The developer's preview is offline. Return to kolvi or try again when reconnected.");
  } finally {
    await fwd.close();
  }
});

test('garbage frames from the tunnel peer are ignored and the tunnel stays up', async () => {
  const { peer, cookie } = await leaseWithPeer(httpResponder(() => ({ status: 200, chunks: [Buffer.from('fine')] })));
  peer.ws.send(Buffer.from([1, 2, 3, 4]), { binary: true });
  peer.send(1, 11, Buffer.from('x'));
  peer.send(0, 0);
  peer.send(999, Kind.Data, Buffer.from('nobody'));
  peer.send(999, Kind.End);
  peer.ws.send('text is ignored');
  assert.equal((await get('/', { headers: { cookie } })).body.toString(), 'fine');
});

test('the 129th concurrent request of a tunnel is refused, and one more works once a stream ends', async () => {
  const held = [];
  const { peer, cookie } = await leaseWithPeer((frame, p) => {
    if (frame.kind === Kind.HttpRequest) held.push(frame.streamId);
  });
  const pending = [];
  for (let i = 0; i < 128; i++) pending.push(get(`/hold/${i}`, { headers: { cookie } }));
  while (held.length < 128) await new Promise((r) => setTimeout(r, 20));
  assertRefusal(await get('/one-more', { headers: { cookie } }), 503, 'Too many concurrent preview requests. Try again shortly.');
  const ws = new WebSocket(`ws://127.0.0.1:${relay.port}/ws`, { headers: { host: HOST, cookie } });
  assert.equal(await new Promise((resolve) => ws.on('unexpected-response', (req, res) => resolve(res.statusCode))), 503);
  for (const id of held) {
    peer.sendJson(id, Kind.HttpResponse, { status: 204, headers: [] });
    peer.send(id, Kind.End);
  }
  const answers = await Promise.all(pending);
  assert.ok(answers.every((a) => a.status === 204));
});

test('a head slower than 30 seconds gives 502', { timeout: 60_000 }, async () => {
  const { cookie } = await leaseWithPeer(() => {});
  const started = Date.now();
  assertRefusal(await get('/slow', { headers: { cookie } }), 502, 'The local preview did not respond in time.');
  const took = Date.now() - started;
  assert.ok(took >= 29_000 && took < 40_000, `took ${took} ms`);
});
