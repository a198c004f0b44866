// Command-line clients nobody here wrote, on the public road: curl and raw sockets against the
// relay, with what the same client gets from the local app directly as the measure. Statuses,
// bodies and the headers an app sets must arrive as the app sent them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import WebSocket, { WebSocketServer } from 'ws';
import { startRoad } from './lib/road.js';

// A file of odd length served with ranges, an upload that reports what arrived and how it was
// framed, a redirect that sets cookies, a short text answer, and a WebSocket echo that closes
// when asked to ("close:CODE:REASON") and records how its peer closed.
const FILE = crypto.randomBytes(3 * 1024 * 1024 + 17);
function startFileApp() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://app');
    if (url.pathname === '/video.mp4') {
      const headers = { 'content-type': 'video/mp4', 'accept-ranges': 'bytes', etag: '"v1"' };
      let start = 0;
      let end = FILE.length - 1;
      const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '');
      if (range) {
        if (range[1] === '') start = FILE.length - Number(range[2]);
        else {
          start = Number(range[1]);
          if (range[2] !== '') end = Math.min(end, Number(range[2]));
        }
        headers['content-range'] = `bytes ${start}-${end}/${FILE.length}`;
      }
      headers['content-length'] = String(end - start + 1);
      res.writeHead(range ? 206 : 200, headers);
      return res.end(req.method === 'HEAD' ? undefined : FILE.subarray(start, end + 1));
    }
    if (url.pathname === '/upload') {
      const hash = crypto.createHash('sha256');
      let bytes = 0;
      req.on('data', (c) => {
        bytes += c.length;
        hash.update(c);
      });
      req.on('end', () => {
        res.writeHead(200, { 'content-type': 'application/json' });
        // How it was framed counts too: servers that read only Content-Length see no chunked body.
        const framing = { length: req.headers['content-length'] ?? null, coding: req.headers['transfer-encoding'] ?? null };
        res.end(JSON.stringify({ bytes, sha256: hash.digest('hex'), ...framing }));
      });
      return;
    }
    if (url.pathname === '/sign-in') {
      res.writeHead(302, { location: '/home?from=sign-in', 'set-cookie': ['sid=abc; Path=/; HttpOnly', 'theme=dark; Path=/; Max-Age=60'] });
      return res.end();
    }
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.end(`hello ${url.search}\n`);
  });
  const closes = [];
  const wss = new WebSocketServer({ server, maxPayload: 64 * 1024 * 1024 });
  wss.on('connection', (ws) => {
    ws.on('message', (data, isBinary) => {
      const asked = !isBinary && /^close:(\d+):(.*)$/.exec(data.toString());
      if (asked) return ws.close(Number(asked[1]), asked[2]);
      ws.send(data, { binary: isBinary });
    });
    ws.on('close', (code, reason) => closes.push({ code, reason: reason.toString() }));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    server, port: server.address().port, closes,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  })));
}

let app;
let road;
let tmp;
before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kolvi-clients-'));
  app = await startFileApp();
  road = await startRoad({ appPort: app.port });
});
after(async () => {
  await road?.close();
  await app?.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

// curl, to the app directly or (`relay`) through the road with the reviewer's cookies:
// { code, status, headers (lower-case names, arrays), body }.
function curl(args, { relay = true } = {}) {
  const out = path.join(tmp, `body-${crypto.randomUUID()}`);
  const hdr = `${out}.head`;
  const target = relay
    ? ['--connect-to', `${road.publicHost}:127.0.0.1:${road.relay.port}`, '-H', `cookie: ${road.cookie}`]
    : ['--connect-to', `${road.publicHost}:127.0.0.1:${app.port}`];
  return new Promise((resolve, reject) => {
    const child = spawn('curl', ['-sS', '--noproxy', '*', '--max-time', '60', '-o', out, '-D', hdr, ...target, ...args]);
    let stderr = '';
    child.stderr.on('data', (c) => (stderr += c));
    child.on('error', reject);
    child.on('close', (code) => {
      const head = fs.existsSync(hdr) ? fs.readFileSync(hdr, 'latin1') : '';
      // The last head counts: a 100 Continue comes before it.
      const lastHead = head.trim().split(/\r\n\r\n/).pop() ?? '';
      const [statusLine, ...lines] = lastHead.split('\r\n');
      const headers = {};
      for (const line of lines) {
        const at = line.indexOf(':');
        if (at > 0) (headers[line.slice(0, at).toLowerCase()] ??= []).push(line.slice(at + 1).trim());
      }
      resolve({ code, stderr, status: Number(statusLine?.split(' ')[1]), headers, body: fs.existsSync(out) ? fs.readFileSync(out) : Buffer.alloc(0) });
    });
  });
}

// Headers an app sets that the road must pass on as they are.
const KEPT = ['content-type', 'content-range', 'accept-ranges', 'etag', 'location', 'set-cookie'];

test('curl gets through the relay what it gets from the app: ranges, HEAD, HTTP/1.0, uploads, redirects', { timeout: 180_000 }, async (t) => {
  const upload = path.join(tmp, 'upload.bin');
  fs.writeFileSync(upload, crypto.randomBytes(5 * 1024 * 1024 + 3));
  const nearLimit = path.join(tmp, 'near-limit.bin');
  fs.writeFileSync(nearLimit, crypto.randomBytes(20 * 1024 * 1024 - 4096));
  const url = (p) => `http://${road.publicHost}${p}`;
  const cases = [
    { name: 'a whole file', args: [url('/video.mp4')] },
    { name: 'a range', args: ['-r', '1000-70999', url('/video.mp4')] },
    { name: 'a suffix range', args: ['-r', '-5000', url('/video.mp4')] },
    { name: 'an open range past the middle', args: ['-r', '2000000-', url('/video.mp4')] },
    { name: 'HEAD', args: ['-I', url('/video.mp4')], head: true },
    { name: 'HTTP/1.0', args: ['--http1.0', url('/video.mp4')] },
    { name: 'HTTP/1.0 HEAD', args: ['--http1.0', '-I', url('/video.mp4')], head: true },
    { name: 'an upload after 100-continue', args: ['-H', 'Expect: 100-continue', '--data-binary', `@${upload}`, url('/upload')] },
    { name: 'a chunked upload', args: ['-H', 'Transfer-Encoding: chunked', '--data-binary', `@${upload}`, url('/upload')] },
    { name: 'an upload just under the relay\'s limit', args: ['--data-binary', `@${nearLimit}`, url('/upload')] },
    { name: 'a chunked upload just under the relay\'s limit', args: ['-H', 'Transfer-Encoding: chunked', '--data-binary', `@${nearLimit}`, url('/upload')] },
    { name: 'an HTTP/1.0 upload', args: ['--http1.0', '--data-binary', `@${upload}`, url('/upload')] },
    { name: 'a redirect that sets cookies', args: [url('/sign-in')] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const direct = await curl(c.args, { relay: false });
      const relayed = await curl(c.args);
      assert.equal(direct.code, 0, direct.stderr);
      assert.equal(relayed.code, 0, relayed.stderr);
      assert.equal(relayed.status, direct.status);
      // With -I curl writes the head where the body would go.
      if (!c.head) {
        if (direct.body.length < 4096) assert.equal(relayed.body.toString('latin1'), direct.body.toString('latin1'));
        assert.equal(relayed.body.length, direct.body.length);
        assert.equal(sha(relayed.body), sha(direct.body));
      }
      for (const name of KEPT) assert.deepEqual(relayed.headers[name], direct.headers[name], name);
      // A HEAD answer's length is all it says about the size (curl -I, wget --spider).
      if (c.head) assert.deepEqual(relayed.headers['content-length'], direct.headers['content-length'], 'content-length');
    });
  }
});

// Writes `text` at once on one connection to the relay and reads until `done(received)` or the
// connection ends: { received, ended }.
function rawExchange(text, done, timeoutMs = 20_000) {
  return new Promise((resolve) => {
    const socket = net.connect(road.relay.port, '127.0.0.1');
    let received = Buffer.alloc(0);
    const finish = (ended) => {
      clearTimeout(timer);
      socket.destroy();
      resolve({ received: received.toString('latin1'), ended });
    };
    const timer = setTimeout(() => finish(false), timeoutMs);
    socket.on('data', (c) => {
      received = Buffer.concat([received, c]);
      if (done(received.toString('latin1'))) finish(false);
    });
    socket.on('close', () => finish(true));
    socket.on('error', () => {});
    socket.write(text);
  });
}

const head = (method, p, extra = '') =>
  `${method} ${p} HTTP/1.1\r\nhost: ${road.publicHost}\r\ncookie: ${road.cookie}\r\n${extra}\r\n`;

test('curl\'s many requests on one connection and requests written at once are answered in order', { timeout: 60_000 }, async () => {
  const urls = Array.from({ length: 40 }, (_, i) => `http://${road.publicHost}/text?n=${i}`);
  const keptAlive = await new Promise((resolve) => {
    const child = spawn('curl', ['-sS', '-v', '--noproxy', '*', '--connect-to', `${road.publicHost}:127.0.0.1:${road.relay.port}`,
      '-H', `cookie: ${road.cookie}`, ...urls]);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => (stdout += c));
    child.stderr.on('data', (c) => (stderr += c));
    child.on('close', (code) => resolve({ code, stdout, connects: (stderr.match(/Connected to/g) ?? []).length }));
  });
  assert.equal(keptAlive.code, 0);
  assert.equal(keptAlive.stdout, urls.map((_, i) => `hello ?n=${i}\n`).join(''));
  assert.equal(keptAlive.connects, 1);

  // Pipelined: a GET, a POST with its body, a HEAD and a GET, all in one write.
  const text = head('GET', '/text?a') + head('POST', '/upload', 'content-length: 5\r\n') + 'hello'
    + head('HEAD', '/video.mp4') + head('GET', '/text?b');
  // Done once the last answer's closing chunk is in: its body may come a packet before it.
  const { received } = await rawExchange(text, (r) => r.endsWith('hello ?b\n\r\n0\r\n\r\n'));
  const statuses = received.match(/HTTP\/1\.1 \d{3}/g);
  assert.deepEqual(statuses, ['HTTP/1.1 200', 'HTTP/1.1 200', 'HTTP/1.1 200', 'HTTP/1.1 200'], received);
  assert.ok(received.indexOf('hello ?a') < received.indexOf(`"sha256":"${sha(Buffer.from('hello'))}"`), received);
  assert.ok(received.endsWith('hello ?b\n\r\n0\r\n\r\n'), received);
});

// A WebSocket from the ws package through the road, to an echo at the app that closes when told.
function openSocket() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${road.relay.port}/socket`, {
      headers: { host: road.publicHost, cookie: road.cookie }, maxPayload: 64 * 1024 * 1024,
    });
    ws.messages = [];
    ws.pongs = [];
    ws.on('message', (data, isBinary) => ws.messages.push({ data: Buffer.from(data), isBinary }));
    ws.on('pong', (data) => ws.pongs.push(data.toString()));
    ws.closed = new Promise((r) => ws.on('close', (code, reason) => r({ code, reason: reason.toString() })));
    ws.on('open', () => resolve(ws));
    ws.on('error', reject);
  });
}

test('a ws client: fragmented messages arrive whole, pings are answered, closes end both sides', { timeout: 60_000 }, async () => {
  const ws = await openSocket();
  const binary = crypto.randomBytes(8 * 1024 * 1024);
  for (let i = 0; i < 16; i++) ws.send(binary.subarray(i * 512 * 1024, (i + 1) * 512 * 1024), { binary: true, fin: i === 15 });
  // A text message cut inside a two-byte character.
  const text = Buffer.from('é'.repeat(300_000));
  ws.send(text.subarray(0, 1001), { binary: false, fin: false });
  ws.send(text.subarray(1001), { fin: true });
  ws.ping('are you there');
  const started = Date.now();
  while (ws.messages.length < 2 && Date.now() - started < 30_000) await new Promise((r) => setTimeout(r, 50));
  assert.equal(ws.messages.length, 2);
  assert.equal(ws.messages[0].isBinary, true);
  assert.equal(sha(ws.messages[0].data), sha(binary));
  assert.equal(ws.messages[1].isBinary, false);
  assert.equal(sha(ws.messages[1].data), sha(text));
  assert.deepEqual(ws.pongs, ['are you there']);

  // Codes and reasons do not cross the tunnel: each side sees a close without a code.
  app.closes.length = 0;
  ws.close(4001, 'client leaves');
  assert.equal((await ws.closed).code, 4001);
  const waited = Date.now();
  while (app.closes.length === 0 && Date.now() - waited < 10_000) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(app.closes, [{ code: 1005, reason: '' }]);

  const other = await openSocket();
  other.send('close:4002:app leaves');
  assert.deepEqual(await other.closed, { code: 1005, reason: '' });
});

// Python's own WSGI server reads a request body by its Content-Length alone, as many dev servers
// of other languages do: a form the browser framed by its length must reach it framed so.
const WSGI_APP = `
import sys, json
from wsgiref.simple_server import make_server, WSGIRequestHandler
class Quiet(WSGIRequestHandler):
    def log_message(self, *args): pass
def app(environ, start):
    body = environ['wsgi.input'].read(int(environ.get('CONTENT_LENGTH') or 0))
    start('200 OK', [('Content-Type', 'application/json')])
    return [json.dumps({'length': environ.get('CONTENT_LENGTH') or None, 'received': len(body), 'start': body[:17].decode()}).encode()]
server = make_server('127.0.0.1', 0, app, handler_class=Quiet)
print(server.server_port, flush=True)
server.serve_forever()
`;

test('a form posted through the road reaches Python\'s WSGI server whole', { timeout: 60_000 }, async () => {
  const python = spawn('python3', ['-c', WSGI_APP], { stdio: ['ignore', 'pipe', 'inherit'] });
  let wsgiRoad;
  try {
    const port = await new Promise((resolve, reject) => {
      python.stdout.once('data', (c) => resolve(Number(c.toString().trim())));
      python.once('exit', (code) => reject(new Error(`python3 exited with ${code}`)));
    });
    wsgiRoad = await startRoad({ appPort: port });
    const form = 'name=Ada+Lovelace&note=' + 'x'.repeat(70_000);
    const res = await wsgiRoad.get('/sign-up', {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded', 'content-length': String(form.length) },
      body: form,
    });
    assert.equal(res.status, 200);
    assert.deepEqual(JSON.parse(res.body.toString()), { length: String(form.length), received: form.length, start: 'name=Ada+Lovelace' });
  } finally {
    await wsgiRoad?.close();
    python.kill();
  }
});
