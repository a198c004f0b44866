// Visitors that announce a large request body and never send it: once their exchange is over
// (answered, failed or timed out) the gateway and the relay let go of their connections within a
// few seconds, give the memory back, and serve everyone else meanwhile.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';
import { startStandin } from './standin/standin.js';
import { startShare } from './lib/share.js';
import { startRelay, connectPeer, Kind } from './lib/relay.js';
import { request } from './lib/http.js';

const GIB = 1024 * 1024 * 1024;

// Each stalled visitor costs this process two descriptors (its socket, and the local app's end
// of the gateway's connection); a machine with a low open-files limit gets fewer visitors.
function stalledCount() {
  const limit = Number(execFileSync('sh', ['-c', 'ulimit -n']).toString().trim()) || 1024;
  return Math.max(100, Math.min(1500, Math.floor((limit - 400) / 2)));
}

function usage(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return { rssKiB: Number(status.match(/VmRSS:\s+(\d+)/)[1]), fds: readdirSync(`/proc/${pid}/fd`).length };
}

// Opens `count` connections that each send `head` and nothing more; resolves once all are open.
// `run` collects the sockets and how long (ms) each was open until the server closed it.
async function stall(port, count, head, run = { started: Date.now(), closedAt: [], sockets: [] }) {
  await Promise.all(Array.from({ length: count }, () => new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    const opened = Date.now();
    run.sockets.push(s);
    s.on('connect', () => {
      s.write(head);
      resolve();
    });
    s.on('data', () => {});
    s.on('error', () => {});
    s.on('close', () => {
      run.closedAt.push(Date.now() - opened);
      resolve();
    });
  })));
  return run;
}

async function allClosed(run, count, withinMs) {
  const started = Date.now();
  while (run.closedAt.length < count && Date.now() - started < withinMs) await sleep(200);
  return run.closedAt.length;
}

// What the connections held is given back, up to what the allocator keeps for reuse (freed
// memory of the worker threads stays mapped). Under AddressSanitizer freed memory stays in
// quarantine, so only the release build is judged.
function assertMemoryBack(before, held, after) {
  if (process.env.KOLVI_FLAVOUR === 'asan') return;
  assert.ok(after.rssKiB <= Math.max(held.rssKiB, before.rssKiB) + 16 * 1024 && after.rssKiB < before.rssKiB + 128 * 1024,
    `memory ${before.rssKiB} -> ${held.rssKiB} -> ${after.rssKiB} KiB`);
}

// The gateway keeps up to 64 idle connections to the local app.
const POOLED = 64;

const postHead = (host, cookie, path = '/upload') =>
  `POST ${path} HTTP/1.1\r\nHost: ${host}\r\nCookie: ${cookie}\r\nContent-Type: application/octet-stream\r\nContent-Length: ${GIB}\r\n\r\n`;

test('the gateway closes stalled uploads a few seconds after its 30-second limit and gives the memory back', { timeout: 120_000 }, async (t) => {
  const standin = await startStandin();
  // The local app waits for the whole body, as most upload handlers do.
  const app = http.createServer((req, res) => {
    if (req.url === '/fine') return res.end('fine');
    req.resume();
    req.on('end', () => res.end('done'));
  });
  app.requestTimeout = 0;
  await new Promise((r) => app.listen(0, '127.0.0.1', r));
  const share = await startShare({ standin, appPort: app.address().port, args: ['--gateway-port', '0'] });
  const count = stalledCount();
  try {
    const cookie = await share.openAccess();
    const pid = share.child.pid;
    const before = usage(pid);
    // Each batch follows a request that leaves the access check confirmed for 3 s, so that the
    // stalled visitors reach the local app rather than queue for the web app's answer.
    const fine = () => request(share.gatewayPort, '/fine', { host: share.host, headers: { cookie } });
    const run = { started: Date.now(), closedAt: [], sockets: [] };
    for (let i = 0; i < count; i += 250) {
      assert.equal((await fine()).status, 200);
      await stall(share.gatewayPort, Math.min(250, count - i), postHead(share.host, cookie), run);
    }
    const opening = Date.now() - run.started;
    await sleep(5_000);
    const held = usage(pid);
    // Meanwhile another visitor is served at once.
    assert.equal((await fine()).status, 200);
    const closed = await allClosed(run, count, 50_000);
    const after = usage(pid);
    t.diagnostic(`${count} stalled uploads: ${held.fds} descriptors and ${held.rssKiB} KiB held at 5 s; ` +
      `${closed} closed, each after ${Math.min(...run.closedAt)} to ${Math.max(...run.closedAt)} ms; opened in ${opening} ms; then ${after.fds} descriptors, ${after.rssKiB} KiB ` +
      `(${before.fds} and ${before.rssKiB} KiB before)`);
    assert.equal(closed, count, `${count - closed} of ${count} connections still open after 55 s`);
    assert.ok(Math.min(...run.closedAt) >= 29_000, `closed before the limit, after ${Math.min(...run.closedAt)} ms`);
    // The limit, a short drain and a linger, with room for a loaded machine.
    assert.ok(Math.max(...run.closedAt) < 50_000, `held for ${Math.max(...run.closedAt)} ms`);
    assert.ok(after.fds <= before.fds + POOLED, `descriptors ${before.fds} -> ${after.fds}`);
    assertMemoryBack(before, held, after);
    assert.equal((await fine()).status, 200);
    for (const s of run.sockets) s.destroy();
  } finally {
    share.child.kill('SIGKILL');
    await share.exited;
    app.closeAllConnections();
    app.close();
    await standin.close();
  }
});

test('the relay closes stalled uploads once each exchange is over: answered at once, or unanswered for 30 s', { timeout: 120_000 }, async (t) => {
  const HOST = 'preview.test:8080';
  const standin = await startStandin();
  const relay = await startRelay({ standin, origins: [`http://${HOST}`] });
  const count = stalledCount();
  try {
    // A tunnel carries at most 128 streams: the visitors are spread over tunnels of 100. Each
    // peer answers /answered and /fine at once and leaves every other request unanswered.
    const answer = (frame, p) => {
      if (frame.kind !== Kind.HttpRequest) return;
      const { path } = JSON.parse(frame.payload);
      if (path !== '/answered' && path !== '/fine') return;
      p.sendJson(frame.streamId, Kind.HttpResponse, { status: path === '/fine' ? 200 : 413, headers: [] });
      p.send(frame.streamId, Kind.End);
    };
    const cookies = [];
    for (let i = 0; i <= Math.ceil(count / 100); i++) {
      const lease = standin.addLease();
      await connectPeer({ port: relay.port, host: HOST, lease, onFrame: answer });
      cookies.push(`kolvi-tunnel=${lease.leaseId}`);
    }
    const spare = cookies.pop();
    const pid = relay.child.pid;
    const before = usage(pid);
    const runs = { answered: [], unanswered: [] };
    for (let i = 0; i < count; i += 100) {
      const n = Math.min(100, count - i);
      const path = (i / 100) % 2 ? '/unanswered' : '/answered';
      runs[path.slice(1)].push(await stall(relay.port, n, postHead(HOST, cookies[i / 100], path)));
    }
    const total = (list) => list.reduce((sum, r) => sum + r.sockets.length, 0);
    const closed = (list) => list.reduce((sum, r) => sum + r.closedAt.length, 0);
    const last = (list) => Math.max(...list.flatMap((r) => r.closedAt));
    await sleep(3_000);
    const held = usage(pid);
    const fine = await request(relay.port, '/fine', { host: HOST, headers: { cookie: spare } });
    assert.equal(fine.status, 200);
    const started = Date.now();
    while (closed(runs.answered) < total(runs.answered) && Date.now() - started < 12_000) await sleep(200);
    assert.equal(closed(runs.answered), total(runs.answered), 'answered uploads still open 15 s after they were answered');
    while (closed(runs.unanswered) < total(runs.unanswered) && Date.now() - started < 45_000) await sleep(200);
    const after = usage(pid);
    t.diagnostic(`${count} stalled uploads: ${held.fds} descriptors and ${held.rssKiB} KiB held at 3 s; ` +
      `answered ones open for at most ${last(runs.answered)} ms, unanswered ones for ${last(runs.unanswered)} ms; ` +
      `then ${after.fds} descriptors, ${after.rssKiB} KiB (${before.fds} and ${before.rssKiB} KiB before)`);
    assert.equal(closed(runs.unanswered), total(runs.unanswered), 'unanswered uploads still open after 45 s');
    assert.ok(after.fds <= before.fds + 5, `descriptors ${before.fds} -> ${after.fds}`);
    assertMemoryBack(before, held, after);
    for (const r of [...runs.answered, ...runs.unanswered]) for (const s of r.sockets) s.destroy();
  } finally {
    await relay.stop();
    await standin.close();
  }
});
