// Visitors that stall: those that announce a large request body and never send it, and those
// that never read what they are answered. Once their exchange is over (answered, failed or timed
// out), or an answer has waited 30 s for them to take it, the gateway and the relay let go of
// their connections, give the memory back, and serve everyone else meanwhile.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';
import { startStandin } from './standin/standin.js';
import { startShare } from './lib/share.js';
import { startRelay, connectPeer, Kind } from './lib/relay.js';
import { request } from './lib/http.js';
import { startRoad } from './lib/road.js';
import { startSampleApp } from './sample-app/index.js';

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
// Feedback of an admissible length that never comes; the gateway answers it itself.
const feedbackHead = (host, origin, cookie) =>
  `POST /__kolvi/review HTTP/1.1\r\nHost: ${host}\r\nOrigin: ${origin}\r\nCookie: ${cookie}\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{"a":`;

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
    // Feedback that stops coming is ended by the same limit, with its own refusal.
    const feedback = feedbackHead(share.host, new URL(share.origin).origin, cookie);
    await stall(share.gatewayPort, 20, feedback, run);
    const answered = new Promise((resolve) => {
      let text = '';
      const s = net.connect(share.gatewayPort, '127.0.0.1', () => s.write(feedback));
      s.on('data', (d) => (text += d));
      s.on('error', () => {});
      s.on('close', () => resolve(text));
    });
    const opening = Date.now() - run.started;
    await sleep(5_000);
    const held = usage(pid);
    // Meanwhile another visitor is served at once.
    assert.equal((await fine()).status, 200);
    const closed = await allClosed(run, count + 20, 50_000);
    const after = usage(pid);
    t.diagnostic(`${count} stalled uploads: ${held.fds} descriptors and ${held.rssKiB} KiB held at 5 s; ` +
      `${closed} closed, each after ${Math.min(...run.closedAt)} to ${Math.max(...run.closedAt)} ms; opened in ${opening} ms; then ${after.fds} descriptors, ${after.rssKiB} KiB ` +
      `(${before.fds} and ${before.rssKiB} KiB before)`);
    assert.equal(closed, count + 20, `${count + 20 - closed} of ${count + 20} connections still open after 55 s`);
    const refusal = await answered;
    assert.match(refusal, /^HTTP\/1\.1 413 /);
    assert.match(refusal, /\r\nconnection: close\r\n/i);
    assert.ok(refusal.endsWith('\r\n\r\nThis feedback is too large.'), refusal);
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

// Connections that send `bytes` of pipelined copies of `head` and never read an answer.
function neverRead(port, count, head, bytes) {
  const data = Buffer.from(head.repeat(Math.ceil(bytes / head.length)));
  return Array.from({ length: count }, () => {
    const s = net.connect(port, '127.0.0.1');
    s.pause();
    s.on('error', () => {});
    s.on('connect', () => s.write(data));
    return s;
  });
}

// The process's open sockets (its worker threads open other descriptors as they first need them).
function socketInodes(pid) {
  return readdirSync(`/proc/${pid}/fd`).flatMap((fd) => {
    try {
      const m = readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/);
      return m ? [m[1]] : [];
    } catch {
      return [];
    }
  });
}

// The process's sockets; with `ports`, only its TCP connections with one of them at either end:
// the web app client's kept-alive connection comes and goes on its own.
function sockets(pid, ports) {
  const inodes = socketInodes(pid);
  if (!ports) return inodes.length;
  const mine = new Set(inodes);
  let count = 0;
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of readFileSync(table, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || !mine.has(f[9]) || f[3] === '0A') continue;  // 0A: listening
      const port = (addr) => parseInt(addr.split(':').pop(), 16);
      if (ports.includes(port(f[1])) || ports.includes(port(f[2]))) count++;
    }
  }
  return count;
}

// Milliseconds until the process holds at most `most` sockets, or null after `withinMs`.
async function socketsDown(pid, most, withinMs, ports) {
  const started = Date.now();
  while (Date.now() - started < withinMs) {
    if (sockets(pid, ports) <= most) return Date.now() - started;
    await sleep(250);
  }
  return null;
}

test('visitors that pipeline requests and never read the answers are let go once an answer has waited 30 s, on both servers', { timeout: 120_000 }, async (t) => {
  const standin = await startStandin();
  const sample = await startSampleApp();
  const HOST = 'preview.test:8080';
  const relay = await startRelay({ standin, origins: [`http://${HOST}`] });
  const share = await startShare({ standin, appPort: sample.port, args: ['--gateway-port', '0'] });
  const COUNT = 20;
  try {
    const cookie = await share.openAccess();
    // Every request is refused for want of a cookie: answers small and many, with the connection
    // kept, until the server's writes wait for a reader that never comes.
    const servers = [
      { name: 'relay', pid: relay.child.pid, port: relay.port, host: HOST, fine: () => request(relay.port, '/__kolvi/health') },
      { name: 'gateway', pid: share.child.pid, port: share.gatewayPort, host: share.host, fine: () => request(share.gatewayPort, '/', { host: share.host, headers: { cookie } }) },
    ];
    await Promise.all(servers.map(async (server) => {
      const before = { ...usage(server.pid), sockets: sockets(server.pid) };
      const clients = neverRead(server.port, COUNT, `GET /page HTTP/1.1\r\nHost: ${server.host}\r\n\r\n`, 4 * 1024 * 1024);
      const opened = Date.now();
      await sleep(5_000);
      const held = { ...usage(server.pid), sockets: sockets(server.pid) };
      assert.ok(held.sockets >= before.sockets + COUNT, `${server.name}: only ${held.sockets - before.sockets} connections held`);
      // Meanwhile everyone else is served.
      assert.equal((await server.fine()).status, 200);
      const down = await socketsDown(server.pid, before.sockets + 2, 60_000);
      const after = { ...usage(server.pid), sockets: sockets(server.pid) };
      t.diagnostic(`${server.name}: ${COUNT} clients that never read; ${held.sockets} sockets and ${held.rssKiB} KiB held at 5 s; ` +
        `let go ${down === null ? 'never' : `after ${Date.now() - opened} ms`}; then ${after.sockets} sockets, ${after.rssKiB} KiB ` +
        `(${before.sockets} and ${before.rssKiB} KiB before)`);
      assert.notEqual(down, null, `${server.name}: sockets ${before.sockets} -> ${held.sockets} -> ${after.sockets} after 65 s`);
      assert.ok(Date.now() - opened >= 30_000, `${server.name}: let go before an answer had waited 30 s`);
      for (const s of clients) s.destroy();
    }));
  } finally {
    share.child.kill('SIGKILL');
    await share.exited;
    await relay.stop();
    await sample.close();
    await standin.close();
  }
});

test('downloads that pass the gateway socket to socket are let go once the browser has taken nothing for 30 s', { timeout: 120_000 }, async (t) => {
  const standin = await startStandin();
  const sample = await startSampleApp();
  const share = await startShare({ standin, appPort: sample.port, args: ['--gateway-port', '0'] });
  const COUNT = 10;
  try {
    const cookie = await share.openAccess();
    const pid = share.child.pid;
    const ports = [share.gatewayPort, sample.port];
    const before = sockets(pid, ports);
    const head = `GET /bytes/${GIB} HTTP/1.1\r\nHost: ${share.host}\r\nCookie: ${cookie}\r\nConnection: close\r\n\r\n`;
    const clients = neverRead(share.gatewayPort, COUNT, head, head.length);
    const opened = Date.now();
    // Each holds its own socket and the gateway's connection to the app: on a loaded machine the
    // last of them may take a few seconds to be opened.
    let held = sockets(pid, ports);
    while (held < before + 2 * COUNT && Date.now() - opened < 15_000) {
      await sleep(250);
      held = sockets(pid, ports);
    }
    assert.ok(held >= before + 2 * COUNT, `only ${held - before} sockets held`);
    assert.equal((await request(share.gatewayPort, '/about', { host: share.host, headers: { cookie } })).status, 200);
    const down = await socketsDown(pid, before + 2, 60_000, ports);
    t.diagnostic(`${COUNT} downloads never read: ${held} sockets at 5 s; let go ${down === null ? 'never' : `after ${Date.now() - opened} ms`}`);
    assert.notEqual(down, null, `sockets ${before} -> ${held} -> ${sockets(pid, ports)} after 65 s`);
    assert.ok(Date.now() - opened >= 30_000, 'let go before the browser had taken nothing for 30 s');
    for (const s of clients) s.destroy();
  } finally {
    share.child.kill('SIGKILL');
    await share.exited;
    await sample.close();
    await standin.close();
  }
});

test('reviewers who never read their downloads: the relay lets them go and the tunnel serves on', { timeout: 120_000 }, async (t) => {
  const road = await startRoad();
  const COUNT = 10;
  try {
    const pid = road.relay.child.pid;
    const before = { ...usage(pid), sockets: sockets(pid) };
    const head = `GET /bytes/${GIB} HTTP/1.1\r\nHost: ${road.publicHost}\r\nCookie: ${road.cookie}\r\nConnection: close\r\n\r\n`;
    const clients = neverRead(road.relay.port, COUNT, head, head.length);
    const opened = Date.now();
    await sleep(15_000);
    const held = { ...usage(pid), sockets: sockets(pid) };
    // The tunnel gave up their streams after 10 s; everyone else is served.
    const page = await road.get('/about');
    assert.equal(page.status, 200, page.body.toString());
    // Each held 64 frames of up to 32 KiB queued behind a write that never ended.
    const down = await socketsDown(pid, before.sockets + 2, 60_000);
    const after = { ...usage(pid), sockets: sockets(pid) };
    t.diagnostic(`${COUNT} downloads never read: ${held.sockets} sockets and ${held.rssKiB} KiB held at 15 s; ` +
      `let go ${down === null ? 'never' : `after ${Date.now() - opened} ms`}; then ${after.sockets} sockets, ${after.rssKiB} KiB ` +
      `(${before.sockets} and ${before.rssKiB} KiB before)`);
    assert.notEqual(down, null, `sockets ${before.sockets} -> ${held.sockets} -> ${after.sockets} after 75 s`);
    assert.equal((await road.get('/about')).status, 200);
    for (const s of clients) s.destroy();
  } finally {
    await road.close();
  }
});
