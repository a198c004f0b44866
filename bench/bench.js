#!/usr/bin/env node
// The side-by-side benchmark: the gateway, nginx as the same kind of proxy, and direct access to
// one static upstream; then the public road (relay + tunnel client + gateway); memory and CPU.
// Started by bench/run, which builds kolvi and installs wrk and nginx first.
//   KOLVI_BIN=build/bench/kolvi node bench/bench.js
// Settings (environment): BENCH_SECONDS (per wrk run, default 10), BENCH_THREADS (2),
// BENCH_CONNECTIONS (50), BENCH_ROUNDS (3).
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { startStandin } from '../tests/e2e/standin/standin.js';
import { startSampleApp, pageHtml } from '../tests/e2e/sample-app/index.js';
import { startShare } from '../tests/e2e/lib/share.js';
import { kolviBin, kolviEnv } from '../tests/e2e/lib/run.js';
import { request } from '../tests/e2e/lib/http.js';
import { createRequire } from 'node:module';
import { connectPeer } from '../tests/e2e/lib/relay.js';
import { freePort, waitForPort, cpuSeconds, cpuSplit, rssMiB, privateMiB, peakRss, wrk, download, upload, startNginx, slowDownloads, rssPerConnection } from './lib.js';

// The test suite's packages (bench/ has none of its own).
const WebSocket = createRequire(new URL('../tests/package.json', import.meta.url))('ws');

const SECONDS = Number(process.env.BENCH_SECONDS ?? 10);
const THREADS = Number(process.env.BENCH_THREADS ?? 2);
const CONNECTIONS = Number(process.env.BENCH_CONNECTIONS ?? 50);
// The small page's rows are measured in this many interleaved rounds and each figure is the
// median: one run moves by a third with the machine, and the ratios against nginx are the point.
const ROUNDS = Math.max(1, Number(process.env.BENCH_ROUNDS ?? 3));
const ASSET_BYTES = 64 * 1024;
const DOWNLOAD_BYTES = 1024 ** 3;
const UPLOAD_BYTES = 256 * 1024 ** 2;
// The relay refuses request bodies over 20 MiB, so the public road's uploads are smaller ones,
// sent one after another.
const SMALL_UPLOAD_BYTES = 16 * 1024 ** 2;
const SMALL_UPLOADS = 4;
const STREAMS = 100;

const cleanups = [];
const log = (line) => process.stderr.write(`bench: ${line}\n`);

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kolvi-bench-'));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.chmodSync(dir, 0o755);  // nginx workers may run as another user
  const www = path.join(dir, 'www');
  fs.mkdirSync(www);

  // The files every road serves: a small page the proxies inject into, a 64 KiB asset, the
  // 1 GiB download (a repeated pattern, written once), and the upload body.
  const page = pageHtml('Sample app', '<p>Hello from the sample app.</p><button id="buy">Buy now</button>');
  fs.writeFileSync(path.join(www, 'index.html'), page);
  const pattern = Buffer.alloc(1024 * 1024);
  for (let i = 0; i < pattern.length; i++) pattern[i] = (i * 31 + 7) & 0xff;
  fs.writeFileSync(path.join(www, 'asset.bin'), pattern.subarray(0, ASSET_BYTES));
  // What the slow downloads fetch: long enough to stream through the measurement, short enough
  // that streams whose reader has gone finish soon after.
  fs.writeFileSync(path.join(www, 'slow.bin'), Buffer.concat(Array.from({ length: 8 }, () => pattern)));
  const big = fs.openSync(path.join(www, 'big.bin'), 'w');
  for (let off = 0; off < DOWNLOAD_BYTES; off += pattern.length) fs.writeSync(big, pattern);
  fs.closeSync(big);
  const uploadFile = path.join(dir, 'upload.bin');
  const upPattern = Buffer.alloc(pattern.length);
  for (let i = 0; i < upPattern.length; i++) upPattern[i] = (i * 17 + 3) & 0xff;
  const up = fs.openSync(uploadFile, 'w');
  const uploadHash = createHash('sha256');
  for (let off = 0; off < UPLOAD_BYTES; off += upPattern.length) {
    fs.writeSync(up, upPattern);
    uploadHash.update(upPattern);
  }
  fs.closeSync(up);
  const uploadExpect = { bytes: UPLOAD_BYTES, sha256: uploadHash.digest('hex') };
  const smallUploadFile = path.join(dir, 'upload-small.bin');
  fs.writeFileSync(smallUploadFile, fs.readFileSync(uploadFile).subarray(0, SMALL_UPLOAD_BYTES));
  const smallUploadExpect = {
    bytes: SMALL_UPLOAD_BYTES,
    sha256: createHash('sha256').update(fs.readFileSync(smallUploadFile)).digest('hex'),
  };

  const standin = await startStandin();
  cleanups.push(() => standin.close());
  // The sample app takes the uploads (it answers with their size and SHA-256); nginx passes them on.
  const sample = await startSampleApp();
  cleanups.push(() => sample.close());

  // The one upstream of all three roads: nginx serving static files.
  const upPort = await freePort();
  const upstream = await startNginx(dir, 'upstream', `
  sendfile on;
  server {
    listen 127.0.0.1:${upPort};
    root ${www};
    location = /upload {
      client_max_body_size 0;
      client_body_buffer_size 1m;
      proxy_request_buffering off;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_pass http://127.0.0.1:${sample.port};
    }
    location = /ws {
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_read_timeout 600s;
      proxy_pass http://127.0.0.1:${sample.port};
    }
  }`, { workers: 2, port: upPort });
  cleanups.push(() => upstream.stop());

  // kolvi share in local mode in front of the upstream, with the access cookie of a reviewer.
  const gw = await startShare({ standin, appPort: upPort, args: ['--gateway-port', '0'] });
  cleanups.push(() => stopChild(gw.child));
  const gwCookie = await gw.openAccess();
  const gwIdle = rssMiB(gw.child.pid);
  const gwIdlePrivate = privateMiB(gw.child.pid);
  const gwRes = await request(gw.gatewayPort, '/', { host: gw.host, headers: { cookie: gwCookie } });
  const tag = gwRes.body.toString().match(/<script defer src="\/__kolvi\/widget\.js"[^>]*><\/script>/)?.[0];
  if (gwRes.status !== 200 || !tag) throw new Error(`the gateway did not inject its widget: ${gwRes.status} ${gwRes.body}`);

  // nginx as the same kind of reverse proxy: keep-alive upstream, identity bodies, the same tag.
  // One worker per processor this process may run on, as the gateway starts: nginx's "auto"
  // counts every processor of the machine, also under taskset.
  const nxPort = await freePort();
  const escaped = tag.replace(/\\/g, '\\\\').replace(/'/g, "\\'");
  const proxy = await startNginx(dir, 'proxy', `
  upstream app {
    server 127.0.0.1:${upPort};
    keepalive 64;
  }
  server {
    listen 127.0.0.1:${nxPort};
    location / {
      proxy_pass http://app;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Accept-Encoding "";
      client_max_body_size 0;
      proxy_request_buffering off;
      sub_filter '</body>' '${escaped}</body>';
      sub_filter_once on;
    }
  }`, { port: nxPort, workers: os.availableParallelism() });
  cleanups.push(() => proxy.stop());
  const nxRes = await request(nxPort, '/');
  if (!nxRes.body.toString().includes(tag)) throw new Error(`nginx did not inject the tag: ${nxRes.body}`);

  // The public road: the relay, and kolvi share --tunnel connected to it.
  const relayPort = await freePort();
  const publicHost = `localhost:${relayPort}`;
  const relay = spawn(kolviBin, ['relay', '--listen', `127.0.0.1:${relayPort}`, '--origins', `http://${publicHost}`, '--app', standin.origin], {
    env: kolviEnv({ KOLVI_RELAY_SECRET: standin.relaySecret }),
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  cleanups.push(() => stopChild(relay));
  await waitForPort(relayPort);
  const tn = await startShare({ standin, appPort: upPort, args: ['--tunnel', '--preview-url', `http://${publicHost}`] });
  cleanups.push(() => stopChild(tn.child));
  await standin.waitForCall('relay-auth', { timeoutMs: 20_000 });
  const code = standin.issueCode(tn.lease.leaseId);
  let opened;
  for (let i = 0; i < 100; i++) {
    opened = await request(relayPort, `/__kolvi/open?code=${code}`, { host: publicHost });
    if (opened.status === 303) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  if (opened.status !== 303) throw new Error(`relay open answered ${opened.status}: ${opened.body}`);
  const tnCookie = [].concat(opened.headers['set-cookie']).map((c) => c.split(';')[0]).join('; ');
  let tnRes;
  for (let i = 0; i < 100; i++) {
    tnRes = await request(relayPort, '/', { host: publicHost, headers: { cookie: tnCookie } });
    if (tnRes.status === 200) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  if (tnRes.status !== 200 || !tnRes.body.toString().includes('/__kolvi/widget.js')) {
    throw new Error(`the public road answered ${tnRes.status}: ${tnRes.body}`);
  }
  await new Promise((r) => setTimeout(r, 500));
  const tnIdle = rssMiB(tn.child.pid);
  const relayIdle = rssMiB(relay.pid);
  const tnIdlePrivate = privateMiB(tn.child.pid);
  const relayIdlePrivate = privateMiB(relay.pid);

  const roads = {
    gateway: { url: `http://127.0.0.1:${gw.gatewayPort}`, host: gw.host, cookie: gwCookie },
    nginx: { url: `http://127.0.0.1:${nxPort}` },
    direct: { url: `http://127.0.0.1:${upPort}` },
    road: { url: `http://127.0.0.1:${relayPort}`, host: publicHost, cookie: tnCookie },
  };
  const load = { threads: THREADS, connections: CONNECTIONS, seconds: SECONDS };

  // What each open stream or connection costs: RSS growth per connection while 100 are held,
  // measured first, while the allocators have not yet kept memory from earlier loads.
  log(`${STREAMS} idle authenticated tunnels on the relay`);
  const [relayPerTunnel] = await rssPerConnection([relay.pid], STREAMS, async () => {
    const peers = [];
    for (let i = 0; i < STREAMS; i++) peers.push(await connectPeer({ port: relayPort, host: publicHost, lease: standin.addLease() }));
    return { close: () => peers.forEach((p) => p.ws.terminate()) };
  });
  log(`${STREAMS} open public WebSockets through the road`);
  const [tnPerWs, relayPerWs] = await rssPerConnection([tn.child.pid, relay.pid], STREAMS, async () => {
    const sockets = [];
    for (let i = 0; i < STREAMS; i++) {
      // The streams of the slow downloads may still be winding down: a refusal is retried.
      for (let attempt = 0; ; attempt++) {
        const ws = new WebSocket(`ws://127.0.0.1:${relayPort}/ws`, { headers: { host: publicHost, cookie: tnCookie } });
        const opened = await new Promise((resolve, reject) => {
          ws.once('error', (e) => (attempt < 50 ? resolve(false) : reject(e)));
          ws.once('open', () => ws.send('hello'));
          ws.once('message', () => resolve(true));
        });
        if (opened) {
          sockets.push(ws);
          break;
        }
        await new Promise((r) => setTimeout(r, 200));
      }
    }
    return { close: () => sockets.forEach((ws) => ws.terminate()) };
  });
  log(`${STREAMS} slow downloads via the gateway and via the public road`);
  // One request first, so that the 100 find the access confirmed (3-second cache): otherwise
  // each would wait on a web-app call of its own, and those calls' memory would be counted.
  const slow = (name) => async () => {
    const port = Number(new URL(roads[name].url).port);
    await request(port, '/asset.bin', { host: roads[name].host, headers: { cookie: roads[name].cookie } });
    return slowDownloads({ port, host: roads[name].host, cookie: roads[name].cookie, target: '/slow.bin', count: STREAMS });
  };
  const [gwPerSlow] = await rssPerConnection([gw.child.pid], STREAMS, slow('gateway'));
  const [tnPerSlow, relayPerSlow] = await rssPerConnection([tn.child.pid, relay.pid], STREAMS, slow('road'));
  const perConnection = { gwPerSlow, tnPerSlow, relayPerSlow, relayPerTunnel, tnPerWs, relayPerWs };

  // The road's streams wind down before the next runs, which fail on any refusal.
  for (let i = 0; ; i++) {
    const r = await request(relayPort, '/', { host: publicHost, headers: { cookie: tnCookie } });
    if (r.status === 200) break;
    if (i > 300) throw new Error(`the public road did not recover: ${r.status}`);
    await new Promise((res) => setTimeout(res, 200));
  }

  // 1 and 2: requests per second and latency, and the CPU each proxy spent on them.
  const results = {};
  const cpu = {};
  const runs = {};
  const measure = async (name, what, pids) => {
    log(`wrk ${what} via ${name}`);
    const before = pids.map(cpuSplit);
    const checksBefore = standin.callsFor('preview-check').length;
    const r = await wrk({ ...roads[name], url: roads[name].url + (what === 'page' ? '/' : '/asset.bin'), ...load });
    // One reviewer's cookie: every check the web app saw during the run was about it.
    r.checksPerSecond = (standin.callsFor('preview-check').length - checksBefore) / SECONDS;
    const split = pids.map((p, i) => {
      const now = cpuSplit(p);
      return { user: now.user - before[i].user, system: now.system - before[i].system };
    });
    log(`  ${f(r.rps)} req/s, p50 ${r.p50Ms.toFixed(2)} ms, p99 ${r.p99Ms.toFixed(2)} ms`);
    (runs[`${name}/${what}`] ??= []).push({ r, split });
  };
  // Each figure on its own: the median run of one figure need not be the median of another.
  const median = (xs) => [...xs].sort((a, b) => a - b)[(xs.length - 1) >> 1];
  const settle = (name, what) => {
    const list = runs[`${name}/${what}`];
    const r = {};
    for (const key of Object.keys(list[0].r)) r[key] = typeof list[0].r[key] === 'number' ? median(list.map((x) => x.r[key])) : list[0].r[key];
    results[`${name}/${what}`] = r;
    if (what !== 'page' || list[0].split.length === 0) return;
    const per = (x, pick) => (pick(x) / x.r.requests) * 10_000;
    const total = (x) => x.split.reduce((a, s) => a + s.user + s.system, 0);
    cpu[name] = median(list.map((x) => per(x, total)));
    // Each process on its own as well, so that a change shows where its CPU went.
    cpu[`${name}Each`] = list[0].split.map((_, i) => median(list.map((x) => per(x, (y) => y.split[i].user + y.split[i].system))));
    cpu[`${name}System`] = median(list.map((x) => x.split.reduce((a, s) => a + s.system, 0) / total(x)));
  };
  // The web app's 50 ms confirmations are one more row of the same gateway, measured in the
  // same rounds as nginx's, so that the p99 ratio compares like with like.
  const slowWebApp = (on) => standin.on('preview-check', on ? () => ({ delayMs: 50, json: { ok: true } }) : undefined);
  roads.slowapp = roads.gateway;
  for (let round = 0; round < ROUNDS; round++) {
    if (ROUNDS > 1) log(`small page, round ${round + 1} of ${ROUNDS}`);
    await measure('gateway', 'page', [gw.child.pid]);
    slowWebApp(true);
    await measure('slowapp', 'page', [gw.child.pid]);
    slowWebApp(false);
    await measure('nginx', 'page', proxy.pids());
    await measure('direct', 'page', []);
  }
  for (const name of ['gateway', 'slowapp', 'nginx', 'direct']) settle(name, 'page');
  await measure('road', 'page', [tn.child.pid, relay.pid]);
  settle('road', 'page');
  for (const name of ['gateway', 'nginx', 'direct']) {
    await measure(name, 'asset', name === 'gateway' ? [gw.child.pid] : name === 'nginx' ? proxy.pids() : []);
    settle(name, 'asset');
  }

  // 100 concurrent streams through the tunnel (and 100 connections on the gateway alone).
  log(`${STREAMS} concurrent streams`);
  const streamLoad = { threads: THREADS, connections: STREAMS, seconds: Math.min(SECONDS, 5) };
  const gwStreams = await peakRss([gw.child.pid], () => wrk({ ...roads.gateway, url: `${roads.gateway.url}/asset.bin`, ...streamLoad }));
  const tnStreams = await peakRss([tn.child.pid, relay.pid], () => wrk({ ...roads.road, url: `${roads.road.url}/asset.bin`, ...streamLoad }));

  // Bulk transfers, one at a time. The downloads run in interleaved rounds, each figure the
  // median: one download is bound by the client's copy, whose speed moves with the machine's
  // load from minute to minute, and the ratios between roads are the point.
  const transfers = {};
  const transferRss = {};
  const transferPids = (name) => (name === 'gateway' ? [gw.child.pid] : name === 'road' ? [tn.child.pid, relay.pid] : []);
  const downloads = {};
  for (let round = 0; round < ROUNDS; round++) {
    for (const name of ['direct', 'gateway', 'nginx', 'road']) {
      log(`1 GiB download via ${name}${ROUNDS > 1 ? `, round ${round + 1} of ${ROUNDS}` : ''}`);
      const d = await peakRss(transferPids(name), () => download({ ...roads[name], url: `${roads[name].url}/big.bin`, expectBytes: DOWNLOAD_BYTES }));
      log(`  ${f(d.result.mbps)} MB/s`);
      const seen = (downloads[name] ??= { mbps: [], peaks: d.peaks.map(() => 0) });
      seen.mbps.push(d.result.mbps);
      seen.peaks = seen.peaks.map((p, i) => Math.max(p, d.peaks[i]));
    }
  }
  for (const name of ['direct', 'gateway', 'nginx', 'road']) {
    const pids = transferPids(name);
    const d = { result: { mbps: median(downloads[name].mbps) }, peaks: downloads[name].peaks };
    let u = { result: null, peaks: pids.map(() => NaN) };
    if (name !== 'road') {
      log(`256 MiB upload via ${name}`);
      u = await peakRss(pids, () => upload({ ...roads[name], url: `${roads[name].url}/upload`, file: uploadFile, expect: uploadExpect }));
    }
    log(`${SMALL_UPLOADS} x 16 MiB uploads via ${name}`);
    const small = await peakRss(pids, async () => {
      let seconds = 0;
      for (let i = 0; i < SMALL_UPLOADS; i++) {
        seconds += (await upload({ ...roads[name], url: `${roads[name].url}/upload`, file: smallUploadFile, expect: smallUploadExpect })).seconds;
      }
      return { mbps: (SMALL_UPLOADS * SMALL_UPLOAD_BYTES) / seconds / 1e6 };
    });
    transfers[name] = { download: d.result.mbps, upload: u.result?.mbps ?? NaN, smallUpload: small.result.mbps };
    transferRss[name] = { download: d.peaks, upload: u.peaks, smallUpload: small.peaks };
    log(`  down ${f(d.result.mbps)} MB/s (median), up ${f(transfers[name].upload)} MB/s, 16 MiB ups ${f(small.result.mbps)} MB/s`);
  }

  report({ results, cpu, transfers, perConnection, memory: { gwIdle, tnIdle, relayIdle, gwIdlePrivate, tnIdlePrivate, relayIdlePrivate, gwStreams: gwStreams.peaks, tnStreams: tnStreams.peaks, transferRss } });
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  return new Promise((resolve) => {
    child.once('close', resolve);
    child.kill('SIGKILL');
  });
}

const f = (x, digits = 0) => x.toLocaleString('en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits });
const pad = (s, n) => String(s).padStart(n);
const pct = (x) => `${(x * 100).toFixed(0)} %`;

function report({ results, cpu, transfers, perConnection, memory }) {
  const out = [];
  out.push('');
  out.push(`kolvi bench — wrk -t${THREADS} -c${CONNECTIONS} -d${SECONDS}s on loopback, ${os.cpus().length} CPUs, load ${os.loadavg()[0].toFixed(1)} at the end`);
  if (ROUNDS > 1) out.push(`small page: the median of ${ROUNDS} interleaved rounds of gateway, gateway with the slow web app, nginx and direct (each figure on its own); 1 GiB downloads: the median of ${ROUNDS} interleaved rounds`);
  out.push('');
  for (const [what, title] of [['page', `small HTML page (${results['direct/page'].bytes / results['direct/page'].requests | 0} B on the wire direct, injected by both proxies)`], ['asset', '64 KiB static asset']]) {
    out.push(title);
    out.push(`  ${'road'.padEnd(24)}${pad('req/s', 10)}${pad('p50 ms', 9)}${pad('p99 ms', 9)}${pad('vs nginx', 10)}${pad('vs direct', 11)}`);
    const names = what === 'page' ? ['gateway', 'slowapp', 'nginx', 'direct', 'road'] : ['gateway', 'nginx', 'direct'];
    const labels = { gateway: 'gateway (cached access)', slowapp: 'gateway, web app 50 ms', nginx: 'nginx sub_filter proxy', direct: 'direct to upstream', road: 'relay+tunnel+gateway' };
    for (const n of names) {
      const r = results[`${n}/${what}`];
      out.push(`  ${labels[n].padEnd(24)}${pad(f(r.rps), 10)}${pad(r.p50Ms.toFixed(2), 9)}${pad(r.p99Ms.toFixed(2), 9)}` +
        `${pad((r.rps / results[`nginx/${what}`].rps).toFixed(2), 10)}${pad((r.rps / results[`direct/${what}`].rps).toFixed(2), 11)}`);
    }
    out.push('');
  }
  out.push(`small page p99 vs nginx's: gateway ${(results['gateway/page'].p99Ms / results['nginx/page'].p99Ms).toFixed(2)} x, with the web app at 50 ms ${(results['slowapp/page'].p99Ms / results['nginx/page'].p99Ms).toFixed(2)} x`);
  out.push(`access checks the web app saw per second (one reviewer's cookie): ${results['gateway/page'].checksPerSecond.toFixed(2)} answering at once, ${results['slowapp/page'].checksPerSecond.toFixed(2)} at 50 ms`);
  const road = results['road/page'].rps / results['gateway/page'].rps;
  out.push(`public road small page: ${road.toFixed(2)} x the gateway alone's req/s`);
  out.push('');
  out.push('bulk transfers, MB/s (10^6 bytes/s); the relay takes request bodies up to 20 MiB, so the road uploads 4 x 16 MiB');
  out.push(`  ${'road'.padEnd(24)}${pad('1 GiB down', 12)}${pad('vs gw', 7)}${pad('vs direct', 10)}${pad('256 MiB up', 12)}${pad('vs direct', 10)}${pad('16 MiB ups', 12)}${pad('vs gw', 7)}${pad('vs direct', 10)}`);
  const ratio = (a, b) => (Number.isFinite(a) ? (a / b).toFixed(2) : '-');
  const num = (a) => (Number.isFinite(a) ? f(a) : '-');
  for (const n of ['direct', 'gateway', 'nginx', 'road']) {
    const t = transfers[n];
    out.push(`  ${({ direct: 'direct to upstream', gateway: 'gateway', nginx: 'nginx proxy', road: 'relay+tunnel+gateway' })[n].padEnd(24)}` +
      `${pad(num(t.download), 12)}${pad(ratio(t.download, transfers.gateway.download), 7)}${pad(ratio(t.download, transfers.direct.download), 10)}` +
      `${pad(num(t.upload), 12)}${pad(ratio(t.upload, transfers.direct.upload), 10)}` +
      `${pad(num(t.smallUpload), 12)}${pad(ratio(t.smallUpload, transfers.gateway.smallUpload), 7)}${pad(ratio(t.smallUpload, transfers.direct.smallUpload), 10)}`);
  }
  out.push('');
  const m = memory;
  out.push('resident memory, MiB (peak while loaded); "private" leaves out the pages of shared libraries');
  out.push(`  ${'process'.padEnd(24)}${pad('idle', 8)}${pad('private', 9)}${pad(`${STREAMS} streams`, 13)}${pad('1 GiB down', 12)}${pad('uploads', 12)}`);
  out.push(`  ${'share (local)'.padEnd(24)}${pad(m.gwIdle.toFixed(1), 8)}${pad(m.gwIdlePrivate.toFixed(1), 9)}${pad(m.gwStreams[0].toFixed(1), 13)}${pad(m.transferRss.gateway.download[0].toFixed(1), 12)}${pad(m.transferRss.gateway.upload[0].toFixed(1), 12)}`);
  out.push(`  ${'share --tunnel'.padEnd(24)}${pad(m.tnIdle.toFixed(1), 8)}${pad(m.tnIdlePrivate.toFixed(1), 9)}${pad(m.tnStreams[0].toFixed(1), 13)}${pad(m.transferRss.road.download[0].toFixed(1), 12)}${pad(m.transferRss.road.smallUpload[0].toFixed(1), 12)}`);
  out.push(`  ${'relay'.padEnd(24)}${pad(m.relayIdle.toFixed(1), 8)}${pad(m.relayIdlePrivate.toFixed(1), 9)}${pad(m.tnStreams[1].toFixed(1), 13)}${pad(m.transferRss.road.download[1].toFixed(1), 12)}${pad(m.transferRss.road.smallUpload[1].toFixed(1), 12)}`);
  out.push('');
  const p = perConnection;
  out.push(`KiB per open connection (resident growth while ${STREAMS} are held, divided by ${STREAMS})`);
  out.push(`  ${'held'.padEnd(40)}${pad('share', 8)}${pad('relay', 8)}`);
  out.push(`  ${'slow download (256 KiB/s), gateway'.padEnd(40)}${pad(p.gwPerSlow.toFixed(0), 8)}${pad('-', 8)}`);
  out.push(`  ${'slow download (256 KiB/s), public road'.padEnd(40)}${pad(p.tnPerSlow.toFixed(0), 8)}${pad(p.relayPerSlow.toFixed(0), 8)}`);
  out.push(`  ${'idle authenticated tunnel'.padEnd(40)}${pad('-', 8)}${pad(p.relayPerTunnel.toFixed(0), 8)}`);
  out.push(`  ${'open public WebSocket'.padEnd(40)}${pad(p.tnPerWs.toFixed(0), 8)}${pad(p.relayPerWs.toFixed(0), 8)}`);
  out.push(`  share with ${STREAMS} concurrent streams: +${(m.gwStreams[0] - m.gwIdle).toFixed(1)} MiB over idle (local), +${(m.tnStreams[0] - m.tnIdle).toFixed(1)} MiB (tunnel)`);
  out.push('');
  out.push('CPU seconds per 10,000 small-page requests');
  const [roadShare, roadRelay] = cpu.roadEach;
  out.push(`  gateway ${cpu.gateway.toFixed(2)}   nginx (all workers) ${cpu.nginx.toFixed(2)}   public road (share + relay) ${cpu.road.toFixed(2)}` +
    ` = share ${roadShare.toFixed(2)} + relay ${roadRelay.toFixed(2)}`);
  out.push(`  of it in the kernel: gateway ${pct(cpu.gatewaySystem)}, nginx ${pct(cpu.nginxSystem)}, public road ${pct(cpu.roadSystem)}`);
  out.push(`  public road vs the gateway alone: ${(cpu.road / cpu.gateway).toFixed(2)} x (share ${(roadShare / cpu.gateway).toFixed(2)} x, relay ${(roadRelay / cpu.gateway).toFixed(2)} x)`);
  out.push('');
  process.stdout.write(out.join('\n'));
}

async function cleanup() {
  for (const c of cleanups.reverse()) {
    try {
      await c();
    } catch {
      // keep stopping the rest
    }
  }
  cleanups.length = 0;
}

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, async () => {
    await cleanup();
    process.exit(130);
  });
}

// A hard bound on the whole run, so that a hang cannot keep servers running.
const bound = setTimeout(async () => {
  log('the run took longer than 15 minutes; stopping');
  await cleanup();
  process.exit(1);
}, 15 * 60_000);

try {
  await main();
  await cleanup();
  clearTimeout(bound);
} catch (e) {
  log(`failed: ${e.stack ?? e}`);
  await cleanup();
  process.exit(1);
}
