// A relay holding many tunnels at once, started the way services often are: with a soft limit of
// 1,024 open files. It must raise that limit itself and go on answering everyone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { startStandin } from './standin/standin.js';
import { request } from './lib/http.js';
import { Kind, startRelay, connectPeer, httpResponder } from './lib/relay.js';

const HOST = 'preview.test:8080';
const TUNNELS = 2000;

// Node raises its own soft limit to the hard one at start; this is what the test may use.
function openFilesLimit() {
  const line = readFileSync('/proc/self/limits', 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  return Number(line.split(/\s+/)[3]);
}

// Resolves with the value of `promise`, or rejects after `ms` saying what did not come.
function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what} within ${ms} ms`)), ms)));
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

test(`a relay started under a soft limit of 1,024 open files holds ${TUNNELS} tunnels and serves through them`, async (t) => {
  // Each tunnel takes a descriptor here and one in the relay, whose hard limit is the same.
  const hard = Number(execFileSync('sh', ['-c', 'ulimit -Hn']).toString().trim());
  if (!(hard >= TUNNELS + 1000) || openFilesLimit() < TUNNELS + 1000) {
    return t.skip(`the hard open-files limit (${hard}) leaves no room for ${TUNNELS} tunnels`);
  }
  const standin = await startStandin();
  const relay = await startRelay({ standin, origins: [`http://${HOST}`], softOpenFiles: 1024 });
  const peers = [];
  try {
    const limits = readFileSync(`/proc/${relay.child.pid}/limits`, 'utf8');
    assert.match(limits, new RegExp(`^Max open files +${hard} +${hard} `, 'm'), 'the relay raised its soft limit to the hard one');

    // The last tunnel answers requests; the others only hold their place.
    const answering = httpResponder((req) => ({ status: 200, chunks: [Buffer.from(`through ${req.path}`)] }));
    const leases = Array.from({ length: TUNNELS }, () => standin.addLease());
    let next = 0;
    let answeringPeer;
    const connectSome = async () => {
      while (next < leases.length) {
        const i = next++;
        const last = i === leases.length - 1;
        const peer = await connectPeer({ port: relay.port, host: HOST, lease: leases[i], onFrame: last ? answering : () => {} });
        peers.push(peer);
        if (last) answeringPeer = peer;
      }
    };
    await within(120_000, `${TUNNELS} tunnels authenticated`, Promise.all(Array.from({ length: 64 }, connectSome)));
    assert.equal(standin.callsFor('relay-auth').length, TUNNELS);

    const health = await within(10_000, 'a health answer', request(relay.port, '/__kolvi/health', { host: HOST }));
    assert.equal(health.status, 200);
    assert.deepEqual(JSON.parse(health.body), { ok: true });

    const cookie = `kolvi-tunnel=${leases.at(-1).leaseId}`;
    const res = await within(10_000, 'an answer through a tunnel', request(relay.port, '/page?x=1', { host: HOST, headers: { cookie } }));
    assert.equal(res.status, 200);
    assert.equal(res.body.toString(), 'through /page?x=1');
    // Every tunnel is still held: none of them was closed to make room.
    assert.equal(peers.filter((p) => p.ws.readyState !== p.ws.OPEN).length, 0);
    // Peers finish connecting in any order: the answering one is the last lease's, not the last to connect.
    assert.ok(answeringPeer.frames.some((f) => f.kind === Kind.HttpRequest));
  } finally {
    for (const p of peers) p.ws.terminate();
    await relay.stop();
    await standin.close();
  }
});
