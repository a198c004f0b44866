#!/usr/bin/env node
// Soak: mixed traffic from many clients through relay -> tunnel -> gateway -> sample app, while a
// controller cuts the tunnel, restarts the relay and the local app, and stalls the web app.
// Every answer is sorted into ok, refused (a clear refusal or a visibly broken answer) and
// silently wrong (a body that looked complete but was not, a byte mismatch, or a hang).
//
//   tests/soak/run                          # 300 s, 16 clients
//   SOAK_SECONDS=600 SOAK_CLIENTS=32 tests/soak/run
//
// Exit status: 0 when nothing was silently wrong and memory did not grow, 1 otherwise.
import { spawn } from 'node:child_process';
import { createHash, randomInt } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import WebSocket from 'ws';
import { startStandin } from '../e2e/standin/standin.js';
import { startSampleApp, patternBytes } from '../e2e/sample-app/index.js';
import { startShare } from '../e2e/lib/share.js';
import { startForwarder } from '../e2e/lib/relay.js';
import { freePort } from '../e2e/lib/ports.js';
import { cookieHeader } from '../e2e/lib/http.js';
import { kolviBin, kolviEnv } from '../e2e/lib/run.js';

const SECONDS = Math.min(Number(process.env.SOAK_SECONDS ?? 300), 600);
const CLIENTS = Number(process.env.SOAK_CLIENTS ?? 16);
const FAULT_EVERY_MS = Number(process.env.SOAK_FAULT_EVERY_MS ?? 20_000);
// Longer than any wait of the system (30 s for a head and between body frames, 120 s of
// WebSocket silence), so an answer that takes longer is a hang, not a slow answer.
const HANG_MS = 130_000;

// Sentences of the system's refusals that the faults may produce.
const REFUSALS = new Set([
  'The local app is unavailable. Try again when the developer reconnects.',
  "The developer's preview is offline. Return to kolvi or try again when reconnected.",
  'Preview tunnel disconnected.',
  'The local preview did not respond in time.',
  'Preview access ended. Return to your kolvi invitation.',
  'Could not open WebSocket through preview tunnel.',
  'Too many concurrent preview requests. Try again shortly.',
  'Too many concurrent preview connections. Try again shortly.',
]);

const log = (line) => process.stderr.write(`[${((Date.now() - t0) / 1000).toFixed(1).padStart(6)} s] ${line}\n`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sha = (buf) => createHash('sha256').update(buf).digest('hex');
const t0 = Date.now();

// ---- the pieces ----

// A relay on a fixed port, so a restarted one is found where the old one was.
async function startRelayOn(port, standin, origin) {
  const child = spawn(kolviBin, ['relay', '--listen', `127.0.0.1:${port}`, '--app', standin.origin, '--origins', origin], {
    env: kolviEnv({ KOLVI_RELAY_SECRET: standin.relaySecret }), stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (c) => (out += c));
  child.stderr.on('data', (c) => process.stderr.write(`relay: ${c}`));
  const started = Date.now();
  while (!out.includes('listening on')) {
    if (child.exitCode !== null || Date.now() - started > 20_000) throw new Error(`relay did not start: ${out}`);
    await sleep(20);
  }
  return child;
}

const stopChild = (child) => new Promise((resolve) => {
  if (child.exitCode !== null || child.signalCode !== null) return resolve();
  child.once('close', resolve);
  child.kill('SIGKILL');
});

function rssKiB(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
    return m ? Number(m[1]) : null;
  } catch {
    return null;
  }
}

// ---- one client operation, classified ----

const stats = { ok: 0, refused: 0, wrong: 0, hang: 0, byOp: {}, refusals: {}, wrongs: [] };
function count(op, outcome, detail) {
  const o = (stats.byOp[op] ??= { ok: 0, refused: 0, wrong: 0, hang: 0 });
  o[outcome]++;
  stats[outcome]++;
  if (outcome === 'refused') stats.refusals[detail] = (stats.refusals[detail] ?? 0) + 1;
  if (outcome === 'wrong' || outcome === 'hang') {
    stats.wrongs.push(`${op}: ${detail}`);
    log(`SILENTLY WRONG ${op}: ${detail}`);
  }
}

// -> { status, headers, body, complete } where complete is false when the answer was cut.
function httpCall(port, path, { method = 'GET', host, headers = {}, body } = {}) {
  return new Promise((resolve) => {
    let settled = false;
    const settle = (v) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve(v);
    };
    const timer = setTimeout(() => {
      req.destroy();
      settle({ hang: true });
    }, HANG_MS);
    const req = http.request({ host: '127.0.0.1', port, path, method, headers: { host, ...headers }, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => settle({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks), complete: res.complete }));
      res.on('error', () => settle({ status: res.statusCode, error: 'cut', complete: false }));
      res.on('aborted', () => settle({ status: res.statusCode, error: 'cut', complete: false }));
    });
    req.on('error', (e) => settle({ error: e.code ?? e.message, complete: false }));
    req.end(body);
  });
}

// Sorts an HTTP answer that was not the expected success: a refusal we know, or a visible break.
function refusalOf(res) {
  if (res.hang) return { outcome: 'hang', detail: 'no answer within the bound' };
  if (res.error) return { outcome: 'refused', detail: `connection: ${res.error}` };
  const text = res.body.toString();
  if (res.status >= 400 && REFUSALS.has(text)) return { outcome: 'refused', detail: `${res.status} ${text}` };
  return null;
}

function makeClient(publicPort, host, cookie) {
  const headers = { cookie };
  const ops = {
    async page() {
      const res = await httpCall(publicPort, '/', { host, headers: { ...headers, accept: 'text/html' } });
      const r = refusalOf(res);
      if (r) return r;
      const text = res.body.toString();
      if (res.status === 200 && text.includes('<script defer src="/__kolvi/widget.js"') && text.trimEnd().endsWith('</html>')) return { outcome: 'ok' };
      return { outcome: 'wrong', detail: `page ${res.status} ${res.body.length} bytes` };
    },
    async download() {
      const n = randomInt(1, 3_000_000);
      const chunked = Math.random() < 0.5;
      const res = await httpCall(publicPort, `/bytes/${n}${chunked ? '?chunked=1' : ''}`, { host, headers });
      const r = refusalOf(res);
      if (r) return r;
      if (res.status === 200 && res.body.equals(patternBytes(0, n))) return { outcome: 'ok' };
      return { outcome: 'wrong', detail: `download of ${n}: ${res.status} ${res.body.length} bytes` };
    },
    async upload() {
      const n = randomInt(0, 2_000_000);
      const body = patternBytes(randomInt(0, 1000), n);
      const res = await httpCall(publicPort, '/upload', { method: 'POST', host, headers: { ...headers, 'content-type': 'application/octet-stream' }, body });
      const r = refusalOf(res);
      if (r) return r;
      let answer;
      try {
        answer = JSON.parse(res.body);
      } catch {
        answer = null;
      }
      if (res.status === 200 && answer?.bytes === n && answer?.sha256 === sha(body)) return { outcome: 'ok' };
      return { outcome: 'wrong', detail: `upload of ${n}: ${res.status} ${res.body.toString().slice(0, 120)}` };
    },
    websocket() {
      return new Promise((resolve) => {
        const ws = new WebSocket(`ws://127.0.0.1:${publicPort}/ws`, { headers: { host, cookie } });
        const sent = [];
        const got = [];
        let done = false;
        const finish = (v) => {
          if (done) return;
          done = true;
          clearTimeout(timer);
          ws.terminate();
          resolve(v);
        };
        const timer = setTimeout(() => finish({ outcome: 'hang', detail: 'websocket echo not back in time' }), HANG_MS);
        ws.on('unexpected-response', (req, res) => {
          let text = '';
          res.on('data', (c) => (text += c));
          res.on('end', () => finish(REFUSALS.has(text) ? { outcome: 'refused', detail: `ws ${res.statusCode} ${text}` }
            : { outcome: 'wrong', detail: `ws refused with ${res.statusCode} ${text}` }));
        });
        ws.on('error', (e) => finish({ outcome: 'refused', detail: `ws connection: ${e.code ?? e.message}` }));
        ws.on('close', () => finish({ outcome: 'refused', detail: 'ws closed early' }));
        ws.on('open', () => {
          for (let i = 0; i < 5; i++) {
            const binary = i % 2 === 1;
            const data = binary ? patternBytes(i, randomInt(1, 200_000)) : `message ${i} ${'é'.repeat(randomInt(0, 5000))}`;
            sent.push({ binary, data });
            ws.send(data, { binary });
          }
        });
        ws.on('message', (data, isBinary) => {
          const want = sent[got.length];
          got.push(1);
          const same = want && want.binary === isBinary && (isBinary ? Buffer.from(data).equals(want.data) : data.toString() === want.data);
          if (!same) return finish({ outcome: 'wrong', detail: `ws message ${got.length} differs` });
          if (got.length === sent.length) finish({ outcome: 'ok' });
        });
      });
    },
  };
  const names = Object.keys(ops);
  return async function loop(until) {
    while (Date.now() < until) {
      const op = names[randomInt(0, names.length)];
      const { outcome, detail } = await ops[op]();
      count(op, outcome, detail);
      if (outcome !== 'ok') await sleep(100); // no busy loop while the road is down
    }
  };
}

// ---- the run ----

const standin = await startStandin();
let stalled = false;
// While stalled, the web app takes longer than the 8-second limit of every call.
standin.on('preview-check', () => (stalled ? { delayMs: 9_000, json: { ok: true } } : undefined));
const appPort = await freePort();
let sample = await startSampleApp({ port: appPort });
const fwd = await startForwarder();
const host = `localhost:${fwd.port}`;
const relayPort = await freePort();
let relay = await startRelayOn(relayPort, standin, `http://${host}`);
fwd.target = relayPort;
const share = await startShare({ standin, appPort, args: ['--tunnel', '--preview-url', `http://${host}`] });
share.child.stderr.on('data', (c) => process.stderr.write(`share: ${c}`));

// Browsers talk to the relay directly; only the tunnel goes through the forwarder we cut.
async function probe() {
  const res = await httpCall(relayPort, '/style.css', { host, headers: { cookie } });
  return res.status === 200 && res.complete;
}
let cookie = '';
for (let i = 0; i < 200 && !cookie; i++) {
  const code = standin.issueCode(share.lease.leaseId);
  const res = await httpCall(relayPort, `/__kolvi/open?code=${code}`, { host });
  if (res.status === 303) cookie = cookieHeader(res.headers['set-cookie']);
  else await sleep(100);
}
if (!cookie) throw new Error('could not open the preview');
for (let i = 0; i < 200 && !(await probe()); i++) await sleep(100);

const reconnects = [];
async function timeUntilServing(what) {
  const started = Date.now();
  while (!(await probe())) {
    if (Date.now() - started > 120_000) {
      reconnects.push({ what, ms: null });
      log(`${what}: not serving again after 120 s`);
      return;
    }
    await sleep(100);
  }
  reconnects.push({ what, ms: Date.now() - started });
  log(`${what}: serving again after ${Date.now() - started} ms`);
}

const faults = [
  ['tunnel cut', async () => {
    fwd.cut();
    await timeUntilServing('tunnel cut');
  }],
  ['relay restart', async () => {
    await stopChild(relay);
    relay = await startRelayOn(relayPort, standin, `http://${host}`);
    await timeUntilServing('relay restart');
  }],
  ['local app restart', async () => {
    await sample.close();
    await sleep(500);
    sample = await startSampleApp({ port: appPort });
    await timeUntilServing('local app restart');
  }],
  ['web app stall', async () => {
    stalled = true;
    await sleep(10_000);
    stalled = false;
    await timeUntilServing('web app stall');
  }],
];

const memory = [];
const sampleMemory = () => memory.push({ s: Math.round((Date.now() - t0) / 1000), share: rssKiB(share.child.pid), relay: rssKiB(relay.pid) });
const memoryTimer = setInterval(sampleMemory, 10_000);
sampleMemory();

const until = Date.now() + SECONDS * 1000;
log(`soak: ${SECONDS} s, ${CLIENTS} clients, a fault every ${FAULT_EVERY_MS / 1000} s`);
const clients = Array.from({ length: CLIENTS }, () => makeClient(relayPort, host, cookie)(until));
const controller = (async () => {
  let i = 0;
  while (Date.now() + FAULT_EVERY_MS < until) {
    await sleep(FAULT_EVERY_MS);
    const [name, run] = faults[i++ % faults.length];
    log(`fault: ${name}`);
    await run();
  }
})();
await Promise.all([...clients, controller]);
clearInterval(memoryTimer);
sampleMemory();

// ---- the report ----

const shareAlive = share.child.exitCode === null;
const series = memory.map((m) => m.share).filter((v) => v !== null);
// Growth: the last quarter against the second quarter (the first one is warm-up).
const q = Math.max(1, Math.floor(series.length / 4));
const avg = (a) => a.reduce((s, v) => s + v, 0) / Math.max(1, a.length);
const early = avg(series.slice(q, 2 * q));
const late = avg(series.slice(-q));
const growth = early ? (late - early) / early : 0;
const times = reconnects.filter((r) => r.ms !== null).map((r) => r.ms);

console.log('\n== soak report');
console.log(`duration            ${SECONDS} s, ${CLIENTS} clients`);
console.log(`requests made       ${stats.ok + stats.refused + stats.wrong + stats.hang}`);
console.log(`  ok                ${stats.ok}`);
console.log(`  clearly refused   ${stats.refused}`);
console.log(`  silently wrong    ${stats.wrong}`);
console.log(`  hung              ${stats.hang}`);
for (const [op, o] of Object.entries(stats.byOp)) console.log(`  ${op.padEnd(10)}        ok ${o.ok}, refused ${o.refused}, wrong ${o.wrong}, hung ${o.hang}`);
console.log('refusals seen');
for (const [text, n] of Object.entries(stats.refusals).sort((a, b) => b[1] - a[1])) console.log(`  ${String(n).padStart(6)}  ${text}`);
console.log(`faults survived     ${reconnects.filter((r) => r.ms !== null).length} of ${reconnects.length}`);
for (const r of reconnects) console.log(`  ${r.what.padEnd(18)} ${r.ms === null ? 'never' : `${r.ms} ms`}`);
if (times.length) console.log(`reconnect time      min ${Math.min(...times)} ms, max ${Math.max(...times)} ms`);
console.log('resident memory (KiB): t, share, relay');
for (const m of memory) console.log(`  ${String(m.s).padStart(5)} s  ${String(m.share).padStart(8)}  ${String(m.relay).padStart(8)}`);
console.log(`share memory growth ${(growth * 100).toFixed(1)} % (second quarter ${Math.round(early)} KiB, last quarter ${Math.round(late)} KiB)`);
console.log(`share still running ${shareAlive}`);
for (const w of stats.wrongs.slice(0, 20)) console.log(`  wrong: ${w}`);

const failed = stats.wrong > 0 || stats.hang > 0 || !shareAlive || growth > 0.25 || reconnects.some((r) => r.ms === null);
await stopChild(share.child);
await stopChild(relay);
await fwd.close();
await sample.close();
await standin.close();
process.exit(failed ? 1 : 0);
