// Bodies and messages that move as they are produced, and large ones, on the whole public road:
// event streams and slow uploads must cross relay, tunnel and gateway piece by piece; the
// largest WebSocket message either side accepts and the largest head the gateway takes must
// pass without bringing the tunnel down.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import WebSocket from 'ws';
import { patternBytes } from './sample-app/index.js';
import { startRoad, until } from './lib/road.js';
import { startShare } from './lib/share.js';

const MiB = 1024 * 1024;
// The largest message the relay takes from a browser (as large as the gateway takes from a
// browser on the local road), and the largest the gateway takes from the local app.
const PUBLIC_MESSAGE_LIMIT = 64 * MiB;
const LOCAL_MESSAGE_LIMIT = 64 * MiB;
const DISCONNECTED = 'Preview tunnel disconnected.';

let road;
before(async () => {
  road = await startRoad();
});
after(async () => {
  await road?.close();
});

// Reads an event stream from the relay with a plain HTTP client. Resolves with the events, each
// with its delay (arrival minus the time the sample app wrote it; one clock, one process), and
// whether the stream ended properly.
function readEvents(path) {
  return new Promise((resolve, reject) => {
    const events = [];
    let pending = '';
    const req = http.get({
      host: '127.0.0.1', port: road.relay.port, path, agent: false,
      headers: { host: road.publicHost, cookie: road.cookie, accept: 'text/event-stream' },
    }, (res) => {
      if (res.statusCode !== 200) reject(new Error(`event stream answered ${res.statusCode}`));
      res.setEncoding('utf8');
      res.on('data', (text) => {
        const now = Date.now();
        pending += text;
        let end;
        while ((end = pending.indexOf('\n\n')) >= 0) {
          const block = pending.slice(0, end);
          pending = pending.slice(end + 2);
          const data = block.split('\n').find((l) => l.startsWith('data: '));
          if (!data) continue;
          const event = JSON.parse(data.slice(6));
          events.push({ ...event, delay: now - event.sentAt });
        }
      });
      res.on('end', () => resolve({ events, complete: true }));
      res.on('aborted', () => resolve({ events, complete: false }));
      res.on('error', () => resolve({ events, complete: false }));
    });
    req.on('error', reject);
  });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Event by event: on a loaded machine an event may be late, so the median carries the 100 ms
// bound; held events would wait for later ones, `gap` apart, and the stream's end.
function assertEventByEvent(events, gap, what) {
  const delays = events.map((e) => e.delay);
  assert.ok(median(delays) <= 100, `${what}: median delay ${median(delays)} ms, delays ${delays.join(', ')}`);
  assert.ok(Math.max(...delays) < 2 * gap, `${what}: an event waited for later ones: delays ${delays.join(', ')}`);
}

test('an event stream crosses the public road event by event', { timeout: 60_000 }, async (t) => {
  for (const size of [0, 5000]) {
    const { events, complete } = await readEvents(`/events?count=8&gap=300&size=${size}`);
    assert.ok(complete);
    assert.deepEqual(events.map((e) => e.seq), [0, 1, 2, 3, 4, 5, 6, 7]);
    assertEventByEvent(events, 300, `events of ${size || 'a few'} bytes`);
    t.diagnostic(`event delay through the road (${size || 'small'} events): median ${median(events.map((e) => e.delay))} ms, ` +
      `max ${Math.max(...events.map((e) => e.delay))} ms`);
  }
  assert.ok(!road.share.stderr.includes(DISCONNECTED), road.share.stderr);
});

test('a stream that outlives the 30-second limit delivers what came before it, then breaks off', { timeout: 90_000 }, async () => {
  const { events, complete } = await readEvents('/events?count=40&gap=1000');
  // Cut, not ended: the reviewer must not take the stream for a finished one.
  assert.equal(complete, false);
  assert.ok(events.length >= 25 && events.length <= 32, `got ${events.length} events`);
  assert.deepEqual(events.map((e) => e.seq), events.map((_, i) => i));
  assertEventByEvent(events, 1000, 'one event a second');
  // The road still serves.
  assert.equal((await road.get('/about')).status, 200);
});

test('a slowly streamed upload reaches the local app as it is sent', { timeout: 60_000 }, async () => {
  const before = road.sample.uploads.length;
  const pieces = 6;
  const piece = Buffer.alloc(1000, 'u');
  const done = road.stream('/upload', {
    method: 'POST', headers: { 'content-type': 'application/octet-stream' },
    body: (async function* () {
      for (let i = 0; i < pieces; i++) {
        yield piece;
        // Each piece reaches the app before the next is written.
        await until(() => road.sample.uploads[before]?.bytes === (i + 1) * piece.length,
          `piece ${i + 1} at the local app`, { timeoutMs: 2_000, everyMs: 5 });
        await new Promise((r) => setTimeout(r, 300));
      }
    })(),
  });
  const res = await done;
  assert.equal(res.status, 200, res.text);
  assert.equal(JSON.parse(res.text).bytes, pieces * piece.length);
  assert.deepEqual(road.sample.uploads[before].complete, true);
});

const sha = (data) => createHash('sha256').update(data).digest('hex');

test('the largest WebSocket messages either side accepts pass through the tunnel and bring nothing down', { timeout: 300_000 }, async (t) => {
  // From the browser: exactly the relay's limit, echoed by the local app.
  const ws = await road.websocket('/ws');
  try {
    const big = patternBytes(5, PUBLIC_MESSAGE_LIMIT);
    let started = Date.now();
    ws.send(big, { binary: true });
    await until(() => ws.messages.length === 1, 'the 64 MiB echo', { timeoutMs: 200_000 });
    t.diagnostic(`64 MiB message echoed through the road in ${Date.now() - started} ms`);
    assert.equal(ws.messages[0].data.length, big.length);
    assert.equal(sha(ws.messages[0].data), sha(big));
    const text = 'é'.repeat(PUBLIC_MESSAGE_LIMIT / 2);
    ws.send(text);
    await until(() => ws.messages.length === 2, 'the 64 MiB text echo', { timeoutMs: 200_000 });
    assert.equal(ws.messages[1].isBinary, false);
    assert.ok(ws.messages[1].data.toString('utf8') === text, 'the text came back changed');
    ws.messages.length = 0;
  } finally {
    ws.close();
  }
  await ws.closed;

  // From the local app: exactly the gateway's limit, then the socket still echoes.
  const blob = await road.websocket(`/ws/blob?bytes=${LOCAL_MESSAGE_LIMIT}`);
  // The relay ends a socket whose browser stays silent for two minutes; a slow machine may
  // take that long to carry 64 MiB, so the browser pings meanwhile.
  const keepAlive = setInterval(() => blob.ping(), 5_000);
  try {
    const started = Date.now();
    await until(() => blob.messages.length === 1, 'the 64 MiB message', { timeoutMs: 200_000 });
    t.diagnostic(`64 MiB message from the local app through the road in ${Date.now() - started} ms`);
    assert.equal(blob.messages[0].data.length, LOCAL_MESSAGE_LIMIT);
    assert.equal(sha(blob.messages[0].data), sha(patternBytes(0, LOCAL_MESSAGE_LIMIT)));
    blob.messages.length = 0;
    blob.send('still here');
    await until(() => blob.messages.length === 1, 'an echo after the big message', { timeoutMs: 60_000 });
  } finally {
    clearInterval(keepAlive);
    blob.close();
  }
  await blob.closed;

  // One byte over the relay's limit closes only that socket.
  const over = await road.websocket('/ws');
  over.send(Buffer.alloc(PUBLIC_MESSAGE_LIMIT + 1), { binary: true });
  // 1009, or 1006 when the relay's close meets the rest of the upload still on its way.
  assert.ok([1006, 1009].includes(await over.closed));
  assert.equal((await road.get('/about')).status, 200);

  assert.ok(!road.share.stderr.includes(DISCONNECTED), road.share.stderr);
});

// Resident memory of a process, KiB: now, and the peak since `resetPeak`.
const statusKiB = (pid, key) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${key}:\\s+(\\d+)`))[1]);
function resetPeak(pid) {
  try {
    writeFileSync(`/proc/${pid}/clear_refs`, '5');
    return true;
  } catch {
    return false;
  }
}

// A WebSocket that keeps only the SHA-256 of each message it gets.
function hashingSocket(port, headers) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { headers, maxPayload: 2 * PUBLIC_MESSAGE_LIMIT });
    ws.hashes = [];
    ws.on('message', (data) => ws.hashes.push(sha(data)));
    ws.on('open', () => resolve(ws));
    ws.on('error', reject);
  });
}

// How to reach the echo app, whose resident memory to watch, and how much it may grow.
const largeMessageRoads = {
  'the gateway alone': async () => {
    const local = await startShare({ standin: road.standin, appPort: road.sample.port, args: ['--gateway-port', '0'] });
    const cookie = await local.openAccess();
    return {
      port: local.gatewayPort,
      headers: { host: local.host, cookie },
      // Holding each whole message in a buffer that kept its room, the gateway came to about
      // 0.8 GiB here; it holds a piece of each now.
      pids: { share: local.child.pid },
      boundKiB: 64 * 1024,
      close: async () => {
        local.child.kill('SIGKILL');
        await local.exited;
      },
    };
  },
};

for (const [name, reach] of Object.entries(largeMessageRoads)) {
  test(`many large WebSocket messages at once arrive whole through ${name}, which holds a bounded room for them`, { timeout: 240_000 }, async (t) => {
    // Under AddressSanitizer the load is lighter: its figures are not checked, and it carries
    // so many bytes too slowly for the relay's two-minute idle limit.
    const asan = process.env.KOLVI_FLAVOUR === 'asan';
    const SOCKETS = asan ? 4 : 12;
    const EACH = asan ? 1 : 2;
    const SIZE = (asan ? 16 : 32) * MiB;
    const message = patternBytes(11, SIZE);
    const want = sha(message);
    const { port, headers, pids, boundKiB, close } = await reach();
    const sockets = [];
    try {
      for (let i = 0; i < SOCKETS; i++) sockets.push(await hashingSocket(port, headers));
      const base = {};
      const peak = {};
      let peaksReset = true;
      for (const [key, pid] of Object.entries(pids)) {
        base[key] = statusKiB(pid, 'VmRSS');
        peak[key] = base[key];
        peaksReset = resetPeak(pid) && peaksReset;
      }
      const sample = () => {
        for (const [key, pid] of Object.entries(pids)) peak[key] = Math.max(peak[key], statusKiB(pid, 'VmRSS'));
      };
      const sampler = setInterval(sample, 20);
      const started = Date.now();
      try {
        for (const ws of sockets) for (let i = 0; i < EACH; i++) ws.send(message, { binary: true });
        await until(() => sockets.every((ws) => ws.hashes.length >= EACH), `${SOCKETS * EACH} echoes of ${SIZE} bytes`, { timeoutMs: 200_000 });
      } finally {
        clearInterval(sampler);
      }
      sample();
      if (peaksReset) for (const [key, pid] of Object.entries(pids)) peak[key] = Math.max(peak[key], statusKiB(pid, 'VmHWM'));
      t.diagnostic(`${SOCKETS * EACH} messages of ${SIZE} bytes echoed in ${Date.now() - started} ms; resident peak ` +
        Object.keys(pids).map((p) => `${p} ${base[p]} -> ${peak[p]} KiB`).join(', '));
      for (const ws of sockets) assert.deepEqual(ws.hashes, Array(EACH).fill(want));
      // AddressSanitizer keeps freed memory in quarantine: the figures say nothing there.
      if (!asan) {
        for (const p of Object.keys(pids)) assert.ok(peak[p] - base[p] < boundKiB, `${p}: resident ${base[p]} -> ${peak[p]} KiB`);
      }
    } finally {
      for (const ws of sockets) ws.close();
      await close();
    }
    assert.ok(!road.share.stderr.includes(DISCONNECTED), road.share.stderr);
  });
}

test('an answer with a head near the gateway\'s limit passes through the tunnel as it passes locally', { timeout: 60_000 }, async () => {
  const get = (port, host, cookie) => new Promise((resolve, reject) => {
    http.get({
      host: '127.0.0.1', port, path: '/big-head?bytes=255000', agent: false, maxHeaderSize: 1024 * 1024,
      headers: { host, cookie },
    }, (res) => {
      let body = '';
      res.on('data', (c) => (body += c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    }).on('error', reject);
  });
  // The same app shared without a tunnel, for the answer the gateway gives locally.
  const direct = await startShare({ standin: road.standin, appPort: road.sample.port, args: ['--gateway-port', '0'] });
  let local;
  try {
    local = await get(direct.gatewayPort, direct.host, await direct.openAccess());
  } finally {
    await direct.interrupt();
  }
  assert.equal(local.status, 200, local.body);
  const tunneled = await get(road.relay.port, road.publicHost, road.cookie);
  assert.equal(tunneled.status, 200, tunneled.body);
  assert.equal(tunneled.body, 'big head');
  const fillers = (h) => Object.keys(h).filter((k) => k.startsWith('x-filler-')).length;
  assert.equal(fillers(tunneled.headers), 255);
  assert.equal(fillers(tunneled.headers), fillers(local.headers));
});
