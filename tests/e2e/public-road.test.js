// The whole public road: a reviewer's client asks the relay, the relay carries the request
// through the reverse tunnel of `kolvi share --tunnel` to the gateway, which serves the sample
// app. Everything here runs the real binaries.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { patternBytes } from './sample-app/index.js';
import { startRoad, until, patternSha256, patternPieces } from './lib/road.js';

const MiB = 1024 * 1024;
const UPLOAD_LIMIT = 20 * MiB;

let road;
let tmp;
before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kolvi-road-'));
  road = await startRoad();
});
after(async () => {
  await road?.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

const mbPerSecond = (bytes, ms) => (bytes / MiB / (ms / 1000)).toFixed(1);

// Runs curl against the relay with the preview's public host name (and no proxy), hashing
// what it writes to stdout as it comes: { code, bytes, sha256, text, stderr }.
function curl(args) {
  return new Promise((resolve, reject) => {
    const child = spawn('curl', ['-sS', '--noproxy', '*', '--max-time', '200',
      '--connect-to', `${road.publicHost}:127.0.0.1:${road.relay.port}`, ...args]);
    const hash = createHash('sha256');
    let bytes = 0;
    let text = '';
    let stderr = '';
    child.stdout.on('data', (c) => {
      hash.update(c);
      bytes += c.length;
      if (text.length < 65536) text += c.toString('utf8');
    });
    child.stderr.on('data', (c) => (stderr += c));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, bytes, sha256: hash.digest('hex'), text, stderr }));
  });
}

test('curl with a cookie jar opens the preview by its code, gets pages with the widget and 100 MiB byte for byte', { timeout: 240_000 }, async (t) => {
  const jar = path.join(tmp, 'cookies.txt');
  const code = road.standin.issueCode(road.share.lease.leaseId);
  // -L follows the 303 to "/" with the two cookies it has just stored.
  const opened = await curl(['-L', '-c', jar, '-b', jar, '-w', '%{stderr}%{http_code} %{num_redirects}',
    `http://${road.publicHost}/__kolvi/open?code=${code}`]);
  assert.equal(opened.code, 0, opened.stderr);
  assert.equal(opened.stderr, '200 1');
  assert.match(opened.text, /<script defer src="\/__kolvi\/widget\.js"/);
  const stored = fs.readFileSync(jar, 'utf8');
  assert.match(stored, /\tkolvi-tunnel\t[0-9a-f-]{36}\n/);
  assert.match(stored, /\tkolvi-preview-[0-9a-f-]{36}\t/);

  const length = 100 * MiB;
  const expected = patternSha256(0, length);
  const started = Date.now();
  const res = await curl(['-b', jar, '-w', '%{stderr}%{http_code}', `http://${road.publicHost}/bytes/${length}`]);
  const ms = Date.now() - started;
  assert.equal(res.code, 0, res.stderr);
  assert.equal(res.stderr, '200');
  assert.equal(res.bytes, length);
  assert.equal(res.sha256, expected);
  t.diagnostic(`100 MiB download by curl through relay and tunnel: ${ms} ms, ${mbPerSecond(length, ms)} MiB/s`);

  // Without the jar the relay does not let curl in.
  const stranger = await curl(['-w', '%{stderr}%{http_code}', `http://${road.publicHost}/`]);
  assert.equal(stranger.stderr, '403');
  assert.equal(stranger.text, 'Open this site through your kolvi invitation.');
});

test('an upload of exactly the relay limit reaches the local app whole', { timeout: 240_000 }, async (t) => {
  const before = road.sample.uploads.length;
  const started = Date.now();
  const res = await road.stream('/upload', {
    method: 'POST', headers: { 'content-type': 'application/octet-stream' }, body: patternPieces(UPLOAD_LIMIT),
  });
  const ms = Date.now() - started;
  assert.equal(res.status, 200, res.text);
  assert.ok(res.complete);
  const expected = patternSha256(0, UPLOAD_LIMIT);
  assert.deepEqual(JSON.parse(res.text), { bytes: UPLOAD_LIMIT, sha256: expected });
  assert.deepEqual(road.sample.uploads.slice(before), [{ bytes: UPLOAD_LIMIT, sha256: expected, complete: true }]);
  t.diagnostic(`20 MiB upload through relay and tunnel: ${ms} ms, ${mbPerSecond(UPLOAD_LIMIT, ms)} MiB/s`);
});

test('one byte over the limit is refused, and the local app never sees that body whole', { timeout: 240_000 }, async () => {
  const before = road.sample.uploads.length;
  const res = await road.stream('/upload', {
    method: 'POST', headers: { 'content-type': 'application/octet-stream' }, body: patternPieces(UPLOAD_LIMIT + 1),
  });
  // The reviewer is told why, never the app's success, nor a time-out that did not happen.
  assert.equal(res.status, 413, res.error?.message ?? res.text);
  assert.equal(res.text, 'The upload is larger than the preview accepts (20 MiB).');
  // The gateway's request to the local app breaks off: no complete (short) body.
  const upload = await until(() => {
    const u = road.sample.uploads[before];
    return u && u.complete !== null && u;
  }, 'the local app to see the upload end');
  assert.equal(upload.complete, false, `the local app took ${upload.bytes} bytes as a whole body`);
  assert.ok(upload.bytes <= UPLOAD_LIMIT);
  assert.equal(road.sample.uploads.length, before + 1);
  // The road still serves.
  assert.equal((await road.get('/about')).status, 200);
});

test('a WebSocket echoes text and binary through relay, tunnel and gateway with the chosen subprotocol', { timeout: 60_000 }, async () => {
  const ws = await road.websocket('/ws?room=1', ['chat.v2', 'chat.v1']);
  try {
    assert.equal(ws.protocol, 'chat.v2');
    const big = patternBytes(3, 3 * MiB);
    const sent = [
      { data: Buffer.from('héllo, wörld'), isBinary: false },
      { data: Buffer.from([0, 1, 2, 0xfe, 0xff]), isBinary: true },
      { data: Buffer.alloc(0), isBinary: false },
      { data: big, isBinary: true },
      { data: Buffer.from('after the big one'), isBinary: false },
    ];
    for (const m of sent) ws.send(m.data, { binary: m.isBinary });
    await until(() => ws.messages.length >= sent.length, 'the echoes', { timeoutMs: 30_000 });
    assert.deepEqual(
      ws.messages.map((m) => [m.isBinary, createHash('sha256').update(m.data).digest('hex')]),
      sent.map((m) => [m.isBinary, createHash('sha256').update(m.data).digest('hex')]));
    // The local app saw the offer as the client wrote it.
    const opened = road.sample.requests.filter((r) => r.upgrade && r.url === '/ws?room=1').at(-1);
    assert.equal(opened.headers['sec-websocket-protocol'], 'chat.v2,chat.v1');
  } finally {
    ws.close();
  }
  await ws.closed;

  // The browser is told the subprotocol the app chose, which need not be the first offered.
  const last = await road.websocket('/ws?pick=last', ['chat.v2', 'chat.v1']);
  assert.equal(last.protocol, 'chat.v1');
  last.close();
  await last.closed;

  // Without an offer the socket opens with no subprotocol.
  const plain = await road.websocket('/ws');
  assert.equal(plain.protocol, '');
  plain.send('x');
  await until(() => plain.messages.length === 1, 'the echo');
  plain.close();
  await plain.closed;
});
