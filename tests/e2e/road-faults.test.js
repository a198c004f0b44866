// Faults on the public road, with the real `kolvi relay` and `kolvi share --tunnel`: the tunnel
// connection cut on the network or gone silent, a relay that never answers a new connection, the
// relay process restarted, a reviewer or a local app that stops reading, and a tunnel full of
// WebSockets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { WebSocketServer } from 'ws';
import { patternBytes } from './sample-app/index.js';
import { startRoad, until, OFFLINE } from './lib/road.js';

const MiB = 1024 * 1024;
const DISCONNECTED = /^Preview tunnel disconnected\. Reconnecting in (\d+)s \(attempt (\d+)\)\.\.\.$/;
const RECONNECTED = 'Preview tunnel reconnected.';

function assertRefusal(res, status, sentence) {
  assert.equal(res.status, status, res.body.toString());
  assert.equal(res.body.toString(), sentence);
  assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8');
  assert.equal(res.headers['cache-control'], 'no-store');
}

const stderrLines = (share) => share.stderr.split('\n').filter(Boolean);

// Holds the relay's next tunnel authentication for a while, so that the time without a
// registered tunnel is certain to be seen; resolves once the relay has asked.
async function holdNextAuthentication(road, ms) {
  const count = road.standin.callsFor('relay-auth').length + 1;
  road.standin.once('relay-auth', { delayMs: ms, json: { ok: true } });
  return () => road.standin.waitForCall('relay-auth', { count, timeoutMs: 30_000 });
}

test('a tunnel cut on the network: the disconnect line, "offline" meanwhile, then reconnected and serving', { timeout: 180_000 }, async (t) => {
  const road = await startRoad();
  try {
    const { share, sample, fwd } = road;

    // In flight at the cut: a download the reviewer reads later, and an upload half sent.
    let download;
    const downloadDone = road.stream(`/bytes/${100 * MiB}`, { onResponse: (res) => { download = res; res.pause(); } });
    let releaseUpload;
    const uploadHeld = new Promise((r) => (releaseUpload = r));
    const uploadsBefore = sample.uploads.length;
    const uploadDone = road.stream('/upload', {
      method: 'POST',
      body: (async function* () {
        yield patternBytes(0, MiB);
        await uploadHeld;
        yield patternBytes(MiB, MiB);
      })(),
    });
    await until(() => download && sample.uploads[uploadsBefore]?.bytes === MiB, 'both transfers under way');

    const authenticating = await holdNextAuthentication(road, 2000);
    const cutAt = Date.now();
    fwd.cut();
    releaseUpload();
    await share.waitForStderr('Preview tunnel disconnected.', 30_000);
    const disconnectedAfter = Date.now() - cutAt;

    // Neither transfer may look complete on the far side.
    download.resume();
    const broken = await downloadDone;
    assert.equal(broken.complete, false, `the download looked complete after ${broken.bytes} bytes`);
    assert.ok(broken.bytes < 100 * MiB);
    const upload = await until(() => {
      const u = sample.uploads[uploadsBefore];
      return u.complete !== null && u;
    }, 'the local app to see the upload end');
    assert.equal(upload.complete, false, `the local app took a ${upload.bytes}-byte upload as whole`);
    const uploadAnswer = await uploadDone;
    assert.ok(uploadAnswer.status === undefined || uploadAnswer.status >= 500, `upload answered ${uploadAnswer.status}`);

    // While the new connection authenticates, the relay has no tunnel for the lease.
    await authenticating();
    assertRefusal(await road.get('/'), 502, OFFLINE);
    const ws = await road.websocket('/ws').catch((e) => e);
    assert.equal(ws.status, 502);
    assert.equal(ws.body, OFFLINE);

    await share.waitForStderr(RECONNECTED, 30_000);
    await until(async () => (await road.get('/about')).status === 200, 'a page after the reconnection');
    assert.deepEqual(stderrLines(share), ['Preview tunnel disconnected. Reconnecting in 1s (attempt 1)...', RECONNECTED]);

    // A second cut, without holding anything: the schedule starts again at one second.
    const secondCut = Date.now();
    fwd.cut();
    await until(async () => {
      const res = await road.get('/about').catch(() => ({ status: 0 }));
      return res.status === 200 && stderrLines(share).length === 4;
    }, 'a page after the second reconnection', { timeoutMs: 60_000 });
    const servingAfter = Date.now() - secondCut;
    assert.deepEqual(stderrLines(share).slice(2), ['Preview tunnel disconnected. Reconnecting in 1s (attempt 1)...', RECONNECTED]);
    assert.equal((await road.get(`/bytes/${MiB}`)).body.length, MiB);
    t.diagnostic(`disconnect line ${disconnectedAfter} ms after the cut; serving again ${servingAfter} ms after a cut`);
  } finally {
    await road.close();
  }
});

test('a tunnel whose network drops every packet without failing: both ends give it up and the road comes back', { timeout: 180_000 }, async (t) => {
  const road = await startRoad();
  try {
    const { share, fwd } = road;
    const ws = await road.websocket('/ws');
    const frozenAt = Date.now();
    fwd.freeze();
    await share.waitForStderr('Preview tunnel disconnected.', 90_000);
    const noticedAfter = Date.now() - frozenAt;
    await until(async () => (await road.get('/about')).status === 200, 'a page through the new connection', { timeoutMs: 60_000 });
    assert.deepEqual(stderrLines(share), ['Preview tunnel disconnected. Reconnecting in 1s (attempt 1)...', RECONNECTED]);
    // The reviewer's socket on the old connection ended; it did not hang on for good.
    const closed = await Promise.race([ws.closed, new Promise((r) => setTimeout(() => r('open'), 60_000))]);
    assert.notEqual(closed, 'open');
    const fresh = await road.websocket('/ws');
    fresh.send('again');
    await until(() => fresh.messages.length === 1, 'the echo on a new socket');
    fresh.close();
    t.diagnostic(`the share gave the silent connection up ${noticedAfter} ms after it went silent`);
  } finally {
    await road.close();
  }
});

test('a relay host that takes the tunnel\'s connection and never answers: the attempt is given up and the road comes back', { timeout: 120_000 }, async () => {
  const road = await startRoad();
  try {
    const { share, fwd } = road;
    fwd.hold = true;
    fwd.cut();
    await share.waitForStderr('Preview tunnel disconnected.', 30_000);
    await until(() => fwd.held > 0, 'the next attempt to reach the relay');
    fwd.hold = false;
    await share.waitForStderr(RECONNECTED, 60_000);
    await until(async () => (await road.get('/about')).status === 200, 'a page after the reconnection');
    assert.deepEqual(stderrLines(share), [
      'Preview tunnel disconnected. Reconnecting in 1s (attempt 1)...',
      'Preview tunnel disconnected. Reconnecting in 2s (attempt 2)...',
      RECONNECTED,
    ]);
  } finally {
    await road.close();
  }
});

test('a reviewer who stops reading a download holds up only that download, not the tunnel', { timeout: 180_000 }, async () => {
  const road = await startRoad();
  try {
    // A paused video or a fetch whose body the page never reads: the answer waits, unread.
    let paused;
    const stalled = road.stream(`/bytes/${200 * MiB}`, { onResponse: (res) => { paused = res; res.pause(); } });
    await until(() => paused, 'the download under way');
    await new Promise((r) => setTimeout(r, 3000));
    // Everyone else's requests and sockets still get through (else: 502 after 30 s).
    const page = await road.get('/about');
    assert.equal(page.status, 200, page.body.toString());
    const ws = await road.websocket('/ws');
    ws.send('still here');
    await until(() => ws.messages.length === 1, 'the echo');
    ws.close();
    // The reader that comes back finds its answer broken off, never complete.
    paused.resume();
    const broken = await stalled;
    assert.equal(broken.complete, false, `the download looked complete after ${broken.bytes} bytes`);
    assert.ok(broken.bytes < 200 * MiB);
    assert.equal((await road.get(`/bytes/${MiB}`)).body.length, MiB);
  } finally {
    await road.close();
  }
});

test('a local app that stops reading one WebSocket holds up only that socket, not the tunnel', { timeout: 120_000 }, async () => {
  // Answers pages; takes WebSockets and never reads them, as a server stuck on one socket would.
  const app = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.end('still here');
  });
  const wss = new WebSocketServer({ noServer: true });
  app.on('upgrade', (req, socket, head) => wss.handleUpgrade(req, socket, head, (ws) => ws._socket.pause()));
  await new Promise((resolve) => app.listen(0, '127.0.0.1', resolve));
  const road = await startRoad({ appPort: app.address().port });
  try {
    const ws = await road.websocket('/stuck');
    const piece = Buffer.alloc(64 * 1024, 1);
    for (let i = 0; i < 400; i++) ws.send(piece);
    await new Promise((r) => setTimeout(r, 2000));  // on their way, filling the queues behind the app
    const page = await road.get('/other');
    assert.equal(page.status, 200, page.body.toString());
    assert.equal(page.body.toString(), 'still here');
    // The stuck socket is given up: the reviewer sees it end.
    const closed = await Promise.race([ws.closed, new Promise((r) => setTimeout(() => r('open'), 30_000))]);
    assert.notEqual(closed, 'open');
  } finally {
    await road.close();
    for (const c of wss.clients) c.terminate();
    app.closeAllConnections();
    await new Promise((resolve) => app.close(resolve));
  }
});

test('a relay restarted on the same port: the tunnel comes back and the reviewer\'s cookie still works', { timeout: 180_000 }, async () => {
  const road = await startRoad();
  try {
    const { share } = road;
    let authenticating;
    await road.restartRelay(async () => {
      await share.waitForStderr('Preview tunnel disconnected.', 30_000);
      authenticating = await holdNextAuthentication(road, 2000);
    });
    await authenticating();
    assertRefusal(await road.get('/'), 502, OFFLINE);
    await share.waitForStderr(RECONNECTED, 60_000);
    await until(async () => (await road.get('/')).status === 200, 'a page from the new relay');
    const ws = await road.websocket('/ws');
    ws.send('still here');
    await until(() => ws.messages.length === 1, 'the echo');
    ws.close();

    // The back-off doubles while the relay is away and restarts with the session.
    const lines = stderrLines(share);
    assert.equal(lines.at(-1), RECONNECTED);
    const waits = lines.slice(0, -1).map((l) => {
      const m = l.match(DISCONNECTED);
      assert.ok(m, l);
      return [Number(m[1]), Number(m[2])];
    });
    assert.ok(waits.length >= 1);
    waits.forEach(([seconds, attempt], i) => assert.deepEqual([seconds, attempt], [Math.min(2 ** i, 15), i + 1]));
  } finally {
    await road.close();
  }
});

test('128 open WebSockets fill the tunnel: the next socket and request are refused until one closes', { timeout: 180_000 }, async () => {
  const road = await startRoad();
  const sockets = [];
  try {
    for (let i = 0; i < 128; i += 16) {
      const batch = [];
      for (let k = i; k < i + 16; k++) batch.push(road.websocket(`/ws?n=${k}`));
      sockets.push(...(await Promise.all(batch)));
    }
    // Every one of them reaches the local app.
    sockets.forEach((ws, i) => ws.send(`hello ${i}`));
    await until(() => sockets.every((ws) => ws.messages.length === 1), 'every echo', { timeoutMs: 60_000 });
    sockets.forEach((ws, i) => assert.equal(ws.messages[0].data.toString(), `hello ${i}`));

    const refused = await road.websocket('/ws?n=128').catch((e) => e);
    assert.equal(refused.status, 503);
    assert.equal(refused.body, 'Too many concurrent preview connections. Try again shortly.');
    assertRefusal(await road.get('/'), 503, 'Too many concurrent preview requests. Try again shortly.');

    const closing = sockets.shift();
    closing.close();
    await closing.closed;
    await until(async () => (await road.get('/')).status === 200, 'a page once a socket has closed');

    // Another socket takes the freed slot, and the tunnel is full again.
    const again = await until(() => road.websocket('/ws?n=again').catch(() => null), 'a WebSocket in the freed slot');
    sockets.push(again);
    again.send('in the freed slot');
    await until(() => again.messages.length === 1, 'the echo');
    assertRefusal(await road.get('/'), 503, 'Too many concurrent preview requests. Try again shortly.');
  } finally {
    for (const ws of sockets) ws.terminate();
    await road.close();
  }
});
