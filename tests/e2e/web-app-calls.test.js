// How the gateway and the relay call the web app under load: concurrent access checks of one
// cookie share one call, steady traffic is admitted while its confirmation is renewed in the
// background, and floods of made-up cookies or wrong tunnel secrets leave memory, descriptors
// and web-app connections bounded while honest visitors are served.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import WebSocket from 'ws';
import { startStandin } from './standin/standin.js';
import { startSampleApp } from './sample-app/index.js';
import { withShare } from './lib/share.js';
import { request } from './lib/http.js';
import { startRelay, connectPeer } from './lib/relay.js';

// The most connections the web app's HTTP client keeps open (busy and idle together).
const WEB_APP_CONNECTIONS = 16;
const FLOOD = 1000;
const MiB = 1024 * 1024;
const ENDED = 'Preview access ended. Return to your kolvi invitation.';

let sample;
before(async () => {
  sample = await startSampleApp();
});
after(async () => {
  await sample.close();
});

const rss = (pid) => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m)[1]) * 1024;
const fds = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;

// A subresource request (not a navigation): the kind the check cache may answer.
function fetchScript(share, cookie, path = '/style.css') {
  const started = Date.now();
  return request(share.gatewayPort, path, { host: share.host, headers: { cookie, 'sec-fetch-dest': 'script', accept: '*/*' } })
    .then((res) => ({ ...res, ms: Date.now() - started }));
}

// Waits until `ok()` holds, up to `ms`; returns whether it did.
async function eventually(ok, ms) {
  const end = Date.now() + ms;
  for (;;) {
    if (ok()) return true;
    if (Date.now() > end) return false;
    await sleep(100);
  }
}

test('concurrent checks of one cookie share one web-app call, for a confirmation and a refusal alike', async () => {
  await withShare({ appPort: sample.port }, async (share, standin) => {
    const cookie = await share.openAccess();
    standin.on('preview-check', () => ({ delayMs: 500, json: { ok: true } }));
    const answers = await Promise.all(Array.from({ length: 20 }, (_, i) => fetchScript(share, cookie, `/style.css?${i}`)));
    assert.deepEqual(answers.map((a) => a.status), Array(20).fill(200));
    assert.equal(standin.callsFor('preview-check').length, 1);

    // A refused shared call refuses every waiter with the sentence and leaves nothing behind:
    // the next request asks again.
    const stranger = `${cookie.split('=')[0]}=made-up`;
    standin.on('preview-check', () => ({ delayMs: 500, status: 401, json: { message: 'Access ended' } }));
    const refused = await Promise.all(Array.from({ length: 20 }, () => fetchScript(share, stranger)));
    for (const r of refused) {
      assert.equal(r.status, 403);
      assert.equal(r.body.toString(), ENDED);
    }
    assert.equal(standin.callsFor('preview-check').length, 2);
    standin.on('preview-check', undefined);
    assert.equal((await fetchScript(share, stranger)).status, 403);
    assert.equal(standin.callsFor('preview-check').length, 3);
  });
});

test('steady traffic is never held up by renewals, navigations still ask, and a refusal ends access within 3 s', async () => {
  await withShare({ appPort: sample.port }, async (share, standin) => {
    const cookie = await share.openAccess();
    const slow = 400;
    standin.on('preview-check', () => ({ delayMs: slow, json: { ok: true } }));
    const first = await fetchScript(share, cookie);
    assert.equal(first.status, 200);
    assert.ok(first.ms >= slow, `the first request asks the web app (${first.ms} ms)`);

    // Two requests at a time, every 100 ms, across two confirmation lifetimes.
    const checksBefore = standin.callsFor('preview-check').length;
    const started = Date.now();
    const slowest = [];
    while (Date.now() - started < 7000) {
      const pair = await Promise.all([fetchScript(share, cookie), fetchScript(share, cookie, '/style.css?b')]);
      for (const r of pair) assert.equal(r.status, 200);
      slowest.push(Math.max(...pair.map((r) => r.ms)));
      await sleep(100);
    }
    const seconds = (Date.now() - started) / 1000;
    assert.ok(Math.max(...slowest) < slow - 100, `no request waited for the web app: slowest ${Math.max(...slowest)} ms`);
    const renewals = standin.callsFor('preview-check').length - checksBefore;
    assert.ok(renewals >= 2 && renewals <= Math.ceil(seconds), `${renewals} checks in ${seconds} s`);

    // A navigation asks, and waits for the answer.
    const nav = Date.now();
    const page = await request(share.gatewayPort, '/', { host: share.host, headers: { cookie, 'sec-fetch-dest': 'document' } });
    assert.equal(page.status, 200);
    assert.ok(Date.now() - nav >= slow);

    // Once the web app refuses, no request is admitted on a confirmation asked for more than
    // 3 s ago.
    standin.on('preview-check', { status: 401, json: { message: 'Access ended' } });
    const refusedFrom = Date.now();
    let firstRefusal;
    while (Date.now() - refusedFrom < 5000) {
      const r = await fetchScript(share, cookie);
      if (r.status === 403) {
        firstRefusal = Date.now();
        break;
      }
      assert.equal(r.status, 200);
      await sleep(50);
    }
    assert.ok(firstRefusal, 'refused within 5 s');
    assert.ok(firstRefusal - refusedFrom <= 3300, `refused ${firstRefusal - refusedFrom} ms after the web app stopped confirming`);
    assert.equal((await fetchScript(share, cookie)).status, 403);
  });
});

// FLOOD requests at once over fresh connections; resolves with their statuses.
function flood(count, send) {
  return Promise.all(Array.from({ length: count }, (_, i) => send(i).catch((e) => e.code ?? 'error')));
}

async function settled(pid, base) {
  // Under AddressSanitizer freed memory stays in quarantine: only descriptors say anything there.
  const memoryCounts = process.env.KOLVI_FLAVOUR !== 'asan';
  return eventually(() => (!memoryCounts || rss(pid) <= base.rss + 16 * MiB) && fds(pid) <= base.fds + WEB_APP_CONNECTIONS, 15_000);
}

test('a flood of made-up cookies leaves the gateway bounded and honest visitors served', async () => {
  await withShare({ appPort: sample.port }, async (share, standin) => {
    const cookie = await share.openAccess();
    const pid = share.child.pid;
    // Warm up the serving loop and the client first, so the baseline is a working gateway's.
    await flood(50, (i) => fetchScript(share, `${cookie.split('=')[0]}=warm-${i}`).then((r) => r.status));
    await sleep(500);
    const base = { rss: rss(pid), fds: fds(pid) };
    standin.peakSockets = standin.sockets.size;

    const name = cookie.split('=')[0];
    let honest = 0;
    let stop = false;
    const visitor = (async () => {
      while (!stop) {
        const r = await request(share.gatewayPort, '/', { host: share.host, headers: { cookie, 'sec-fetch-dest': 'document' } });
        assert.equal(r.status, 200, 'an honest visitor is served during the flood');
        honest++;
      }
    })();
    const statuses = await flood(FLOOD, (i) => fetchScript(share, `${name}=made-up-${i}`).then((r) => r.status));
    stop = true;
    await visitor;
    assert.deepEqual([...new Set(statuses)], [403]);
    assert.ok(honest >= 1);
    assert.ok(standin.peakSockets <= WEB_APP_CONNECTIONS, `${standin.peakSockets} connections to the web app`);
    const ok = await settled(pid, base);
    assert.ok(ok, `rss ${(rss(pid) - base.rss) / MiB} MiB over the start, ${fds(pid) - base.fds} more descriptors`);
    assert.ok(standin.sockets.size <= WEB_APP_CONNECTIONS);
    assert.equal((await fetchScript(share, cookie)).status, 200);
  });
});

test('a flood of wrong tunnel secrets leaves the relay bounded and honest tunnels admitted', async () => {
  const standin = await startStandin();
  const host = 'preview.test:8080';
  const relay = await startRelay({ standin, origins: [`http://${host}`] });
  try {
    const pid = relay.child.pid;
    const lease = standin.addLease();
    const attempt = (secret) => new Promise((resolve) => {
      const ws = new WebSocket(`ws://127.0.0.1:${relay.port}/__kolvi/tunnel`, { headers: { host } });
      let answer = null;
      ws.on('open', () => ws.send(JSON.stringify({ version: 1, lease_id: lease.leaseId, tunnel_secret: secret })));
      ws.on('message', (data) => (answer = data.toString()));
      ws.on('close', () => resolve(answer ?? 'closed'));
      ws.on('error', () => resolve('error'));
    });
    await flood(50, (i) => attempt(`warm-${i}`));
    await sleep(500);
    const base = { rss: rss(pid), fds: fds(pid) };
    standin.peakSockets = standin.sockets.size;

    const honest = connectPeer({ port: relay.port, host, lease });
    const outcomes = await flood(FLOOD, (i) => attempt(`wrong-${i}`));
    const peer = await honest;
    assert.deepEqual([...new Set(outcomes)], ['closed']);
    assert.equal(standin.callsFor('relay-auth').length, 50 + FLOOD + 1);
    assert.ok(standin.peakSockets <= WEB_APP_CONNECTIONS, `${standin.peakSockets} connections to the web app`);
    peer.close();
    const ok = await settled(pid, base);
    assert.ok(ok, `rss ${(rss(pid) - base.rss) / MiB} MiB over the start, ${fds(pid) - base.fds} more descriptors`);
  } finally {
    await relay.stop();
    await standin.close();
  }
});
