// The relay's public WebSocket bridge gives up on a browser that has sent nothing for 120 seconds,
// pongs to the relay's pings included, whatever the app sends it, and on one that has taken no
// message for 120 seconds, whatever it sends. A quiet app ends nothing (dev
// servers stay silent until a file changes), and neither does a quiet page whose browser answers
// the pings: a browser that is still there keeps its socket.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { startStandin } from './standin/standin.js';
import { Kind, startRelay, connectPeer } from './lib/relay.js';

const HOST = 'preview.test:8080';
const IDLE_MS = 120_000;
const BIG_MESSAGES = 96;

test('a bridged WebSocket ends when the browser has been idle for 120 s, not when only the app has or the page', { timeout: 240_000 }, async () => {
  const standin = await startStandin();
  let relay;
  let peer;
  const sockets = [];
  const timers = [];
  try {
    relay = await startRelay({ standin, origins: [`http://${HOST}`] });
    const lease = standin.addLease();
    const streams = new Map(); // path -> stream id
    peer = await connectPeer({
      port: relay.port, host: HOST, lease,
      onFrame: ({ streamId, kind, payload }, p) => {
        if (kind !== Kind.WsOpen) return;
        const { path } = JSON.parse(payload);
        streams.set(path, streamId);
        p.sendJson(streamId, Kind.WsOpenOk, { protocol: null });
        // More than the network and the stream's queue hold.
        if (path === '/never-reads') for (let i = 0; i < BIG_MESSAGES; i++) p.send(streamId, Kind.WsBinary, Buffer.alloc(1 << 20, i));
      },
    });
    // `answers`: whether the browser answers the relay's pings, as a browser that is still there does.
    const open = (path, answers = true) => new Promise((resolve, reject) => {
      const ws = new WebSocket(`ws://127.0.0.1:${relay.port}${path}`, { autoPong: answers, headers: { host: HOST, cookie: `kolvi-tunnel=${lease.leaseId}` } });
      ws.received = 0;
      ws.pings = 0;
      ws.on('ping', () => ws.pings++);
      ws.texts = [];
      ws.on('message', (data) => {
        ws.received++;
        ws.texts.push(data.toString());
      });
      ws.closed = new Promise((r) => ws.on('close', (code) => r({ code, at: Date.now() })));
      ws.on('open', () => {
        ws.openedAt = Date.now();
        resolve(ws);
      });
      ws.on('error', reject);
      sockets.push(ws);
    });
    const silent = await open('/silent', false);
    const browserTalks = await open('/browser-talks', false);
    const tunnelTalks = await open('/tunnel-talks', false);
    const bothTalk = await open('/both-talk');
    const quietPage = await open('/quiet-page');
    // A page that stops reading while the app sends it much, and keeps its side alive with pings.
    const neverReads = await open('/never-reads', false);
    neverReads._socket.pause();
    const every = (ms, fn) => timers.push(setInterval(fn, ms));
    every(30_000, () => {
      if (browserTalks.readyState === WebSocket.OPEN) browserTalks.send('from the browser');
      if (bothTalk.readyState === WebSocket.OPEN) bothTalk.ping(); // pings count, though they are not forwarded
      if (neverReads.readyState === WebSocket.OPEN) neverReads.ping();
      for (const path of ['/tunnel-talks', '/both-talk']) peer.send(streams.get(path), Kind.WsText, Buffer.from('from the tunnel'));
    });

    // A quiet browser ends its bridge about 120 s after the bridge began, without a close
    // message to the browser; the tunnel is told with an Abort, which frees its slot.
    for (const [name, ws] of [['silent', silent], ['tunnel talks', tunnelTalks]]) {
      const closed = await ws.closed;
      const after = closed.at - ws.openedAt;
      assert.ok(after >= IDLE_MS - 1000 && after < IDLE_MS + 20_000, `${name}: closed after ${after} ms`);
      assert.equal(closed.code, 1006, name);
    }
    assert.ok(silent.received === 0);
    assert.ok(tunnelTalks.received >= 3, `tunnel talks received ${tunnelTalks.received}`);
    const ends = (path) => peer.frames.filter((f) => f.streamId === streams.get(path) && (f.kind === Kind.WsClose || f.kind === Kind.Abort))
      .map((f) => [f.kind, f.payload.length]);
    for (const path of ['/silent', '/tunnel-talks']) {
      for (let i = 0; i < 100 && ends(path).length === 0; i++) await new Promise((r) => setTimeout(r, 50));
      assert.deepEqual(ends(path), [[Kind.Abort, 0]], path);
    }
    for (const path of ['/both-talk', '/browser-talks', '/quiet-page']) assert.deepEqual(ends(path), [], path);
    const forwarded = peer.frames.filter((f) => f.streamId === streams.get('/browser-talks') && f.kind === Kind.WsText);
    assert.ok(forwarded.length >= 3, `forwarded ${forwarded.length}`);

    // A talking browser: still open past the limit, and still carrying the app's messages,
    // whether the app talked meanwhile or not.
    while (Date.now() - bothTalk.openedAt < IDLE_MS + 30_000) await new Promise((r) => setTimeout(r, 500));
    assert.ok(quietPage.pings >= 4, `the quiet page was pinged ${quietPage.pings} times`);
    for (const [path, ws] of [['/both-talk', bothTalk], ['/browser-talks', browserTalks], ['/quiet-page', quietPage]]) {
      assert.equal(ws.readyState, WebSocket.OPEN, path);
      // The 30-second talk may land beside this message: look for this one by its text.
      peer.send(streams.get(path), Kind.WsText, Buffer.from('still here'));
      for (let i = 0; i < 100 && !ws.texts.includes('still here'); i++) await new Promise((r) => setTimeout(r, 50));
      assert.equal(ws.texts.filter((t) => t === 'still here').length, 1, `${path} received ${JSON.stringify(ws.texts)}`);
      ws.close(1000);
      await ws.closed;
    }

    // What was queued for the page that never read was let go once a message had waited 120 s
    // for it: reading again, it finds only what the network held, then the end.
    neverReads._socket.resume();
    const ended = await Promise.race([neverReads.closed, new Promise((r) => setTimeout(r, 20_000))]);
    assert.ok(ended, `the page that never read is still connected, with ${neverReads.received} messages read`);
    assert.ok(neverReads.received < 64, `the page that never read got ${neverReads.received} of ${BIG_MESSAGES} messages`);
  } finally {
    for (const t of timers) clearInterval(t);
    for (const ws of sockets) ws.terminate();
    peer?.ws.terminate();
    await relay?.stop();
    await standin.close();
  }
});
