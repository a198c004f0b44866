#!/usr/bin/env node
// A fixed workload through the public road (relay + tunnel + gateway) or the gateway alone, for
// profiling: small pages over 8 kept-alive connections (CONC), downloads of a MIB-MiB file
// (curl with CURL=1), or N slow downloads held open (slow), printing each process's growth of
// resident memory. With WRAP the kolvi processes run under it, %TAG naming each (relay,
// share, gateway); under callgrind the counters are zeroed after the warm-up and dumped after
// the workload. STRACE=1 counts each process's system calls over the workload; PERF=1 counts
// them on perf's tracepoints instead, which, unlike strace, does not slow each call down (and
// so does not change which reads find their bytes waiting), printed per page.
//   KOLVI_BIN=build/release/kolvi node bench/profile.js road page 1000
//   KOLVI_BIN=build/release/kolvi node bench/profile.js road slow 100
//   WRAP="valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.%TAG.%p" node bench/profile.js road download 1
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { spawn, execFileSync } from 'node:child_process';
const W = new URL('..', import.meta.url).pathname.replace(/\/$/, '');
const { startStandin, DEFAULT_PROJECT_ID } = await import(`${W}/tests/e2e/standin/standin.js`);
const { pageHtml } = await import(`${W}/tests/e2e/sample-app/index.js`);
const { kolviBin, kolviEnv } = await import(`${W}/tests/e2e/lib/run.js`);
const { request, cookiePair } = await import(`${W}/tests/e2e/lib/http.js`);
const { freePort, waitForPort, startNginx, cpuSplit, run, rssMiB, slowDownloads } = await import(`${W}/bench/lib.js`);

const [mode = 'road', what = 'page', countArg = '2000'] = process.argv.slice(2);
const N = Number(countArg);
const WRAP = (process.env.WRAP ?? '').split(' ').filter(Boolean);
const callgrind = WRAP.some((w) => w.includes('callgrind'));
const cleanups = [];

function spawnK(args, env, tag) {
  const cmd = WRAP.length ? WRAP[0] : kolviBin;
  const all = WRAP.length ? [...WRAP.slice(1).map((a) => a.replace('%TAG', tag)), kolviBin, ...args] : args;
  const child = spawn(cmd, all, { env: kolviEnv(env), stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, stdout: '', stderr: '' };
  child.stdout.on('data', (c) => (run.stdout += c));
  child.stderr.on('data', (c) => (run.stderr += c));
  cleanups.push(() => new Promise((r) => { if (child.exitCode !== null) return r(); child.on('close', r); child.kill('SIGINT'); setTimeout(() => child.kill('SIGKILL'), 20000); }));
  return run;
}
async function until(pred, what, ms = 120000) {
  const t = Date.now();
  for (;;) { const v = await pred(); if (v) return v; if (Date.now() - t > ms) throw new Error(`timeout: ${what}`); await new Promise((r) => setTimeout(r, 100)); }
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kolvi-prof-'));
  // Its file is MIB MiB: left behind, a few runs fill the disk. Removed last, after the servers.
  cleanups.unshift(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.chmodSync(dir, 0o755);
  const www = path.join(dir, 'www');
  fs.mkdirSync(www);
  fs.writeFileSync(path.join(www, 'index.html'), pageHtml('Sample app', '<p>Hello from the sample app.</p><button id="buy">Buy now</button>'));
  const pattern = Buffer.alloc(1024 * 1024);
  for (let i = 0; i < pattern.length; i++) pattern[i] = (i * 31 + 7) & 0xff;
  const MIB = Number(process.env.MIB ?? 64);
  fs.writeFileSync(path.join(www, 'big.bin'), Buffer.concat(Array.from({ length: MIB }, () => pattern)));
  const standin = await startStandin();
  cleanups.push(() => standin.close());
  const upPort = await freePort();
  const upstream = await startNginx(dir, 'upstream', `sendfile on; server { listen 127.0.0.1:${upPort}; root ${www}; }`, { workers: 1, port: upPort });
  cleanups.push(() => upstream.stop());

  let port, host, cookie, pids = [];
  if (mode === 'road') {
    const relayPort = await freePort();
    host = `localhost:${relayPort}`;
    const relay = spawnK(['relay', '--listen', `127.0.0.1:${relayPort}`, '--origins', `http://${host}`, '--app', standin.origin], { KOLVI_RELAY_SECRET: standin.relaySecret }, 'relay');
    await waitForPort(relayPort, 120000);
    const share = spawnK(['share', String(upPort), '--project', DEFAULT_PROJECT_ID, '--app', standin.origin, '--tunnel', '--preview-url', `http://${host}`], { KOLVI_CLI_TOKEN: standin.deviceToken }, 'share');
    await until(() => share.stdout.includes('Preview '), 'share start');
    await standin.waitForCall('relay-auth', { timeoutMs: 120000 });
    const lease = standin.lastLease;
    const opened = await until(async () => { const r = await request(relayPort, `/__kolvi/open?code=${standin.issueCode(lease.leaseId)}`, { host }); return r.status === 303 && r; }, 'open');
    cookie = [].concat(opened.headers['set-cookie']).map((c) => c.split(';')[0]).join('; ');
    port = relayPort;
    pids = [['share', share.child.pid], ['relay', relay.child.pid]];
  } else {
    const share = spawnK(['share', String(upPort), '--project', DEFAULT_PROJECT_ID, '--app', standin.origin, '--gateway-port', '0'], { KOLVI_CLI_TOKEN: standin.deviceToken }, 'gateway');
    const line = await until(() => { if (share.child.exitCode !== null) throw new Error(share.stderr.slice(-3000)); return share.stdout.split('\n').find((l) => l.startsWith('Preview ')); }, 'share start');
    const origin = line.match(/^Preview (\S+) is online/)[1];
    port = Number(new URL(origin).port);
    host = new URL(origin).host;
    const res = await request(port, `/__kolvi/open?code=${standin.issueCode(standin.lastLease.leaseId)}`, { host });
    cookie = cookiePair(res.headers['set-cookie']);
    pids = [['gateway', share.child.pid]];
  }
  await until(async () => (await request(port, '/', { host, headers: { cookie } })).status === 200, 'first page');
  const agent = new http.Agent({ keepAlive: true, maxSockets: Number(process.env.CONC ?? 8) });
  const one = (p) => new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: p, agent, headers: { host, cookie } }, (res) => {
      let n = 0; res.on('data', (c) => (n += c.length)); res.on('end', () => (res.statusCode === 200 ? resolve(n) : reject(new Error(`status ${res.statusCode}`))));
    });
    req.on('error', reject); req.end();
  });
  const pages = async (count) => { let next = 0; const c = Number(process.env.CONC ?? 8); await Promise.all(Array.from({ length: c }, async () => { while (next++ < count) await one('/'); })); };
  await pages(200);
  if (callgrind) for (const [, pid] of pids) execFileSync('callgrind_control', ['-z', String(pid)]);
  const tracers = process.env.STRACE ? pids.map(([tag, p]) => spawn('strace', ['-c', '-f', '-o', path.join(os.tmpdir(), `kolvi-strace.${tag}`), '-p', String(p)], { stdio: 'ignore' })) : [];
  const perfEvents = ['raw_syscalls:sys_enter', ...['recvfrom', 'recvmsg', 'sendmsg', 'sendto', 'writev', 'readv', 'epoll_wait', 'epoll_ctl', 'futex'].map((c) => `syscalls:sys_enter_${c}`)];
  const perfOut = (tag) => path.join(os.tmpdir(), `kolvi-perf.${tag}`);
  if (process.env.PERF) tracers.push(...pids.map(([tag, p]) => spawn('perf', ['stat', '-x', ',', '-e', perfEvents.join(','), '-o', perfOut(tag), '-p', String(p)], { stdio: 'ignore' })));
  if (tracers.length) await new Promise((r) => setTimeout(r, 1000));
  if (what === 'slow') {
    // N slow downloads held open: each process's resident growth per download over time, to
    // tell what the queues come to hold from how fast they fill.
    const idle = pids.map(([, p]) => rssMiB(p));
    const held = await slowDownloads({ port, host, cookie, target: '/big.bin', count: N });
    for (const at of [1.5, 4, 8]) {
      await new Promise((r) => setTimeout(r, at === 1.5 ? 1500 : at === 4 ? 2500 : 4000));
      process.stderr.write(`slow x${N} at ${at} s: ${pids.map(([t, p], i) => `${t} ${(((rssMiB(p) - idle[i]) * 1024) / N).toFixed(0)} KiB`).join(', ')} per download\n`);
    }
    await held.close();
    console.log(JSON.stringify({ pids }));
    agent.destroy();
    return;
  }
  const before = pids.map(([, p]) => cpuSplit(p));
  const t0 = process.hrtime.bigint();
  if (what === 'page') await pages(N);
  else {
    for (let i = 0; i < N; i++) { const n = process.env.CURL ? Number((await run('curl', ['-sS', '-o', '/dev/null', '-w', '%{size_download}', '-H', `Host: ${host}`, '-H', `Cookie: ${cookie}`, `http://127.0.0.1:${port}/big.bin`])).stdout) : await one('/big.bin'); if (n !== MIB * 1024 * 1024) throw new Error(`download ${n}`); }
  }
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = pids.map(([, p], i) => { const a = cpuSplit(p); return (a.user - before[i].user) + (a.system - before[i].system); });
  if (callgrind) for (const [tag, pid] of pids) execFileSync('callgrind_control', ['-d', tag, String(pid)]);
  for (const t of tracers) { const done = new Promise((r) => t.on('close', r)); t.kill('SIGINT'); await done; }
  process.stderr.write(`${mode} ${what} x${N} in ${secs.toFixed(2)} s; cpu ${pids.map(([t], i) => `${t} ${cpu[i].toFixed(2)} s`).join(', ')}` +
    (what === 'page' ? `; per 10k: ${pids.map(([t], i) => `${t} ${(cpu[i] / N * 10000).toFixed(2)}`).join(' ')}; rps ${(N / secs).toFixed(0)}` : `; MB/s ${(N * MIB * 1048576 / secs / 1e6).toFixed(0)}`) + '\n');
  if (process.env.PERF && what === 'page') {
    for (const [tag] of pids) {
      const counts = fs.readFileSync(perfOut(tag), 'utf8').split('\n').map((l) => l.split(',')).filter((f) => f.length > 2 && /^\d+$/.test(f[0]));
      process.stderr.write(`${tag} calls per page: ${counts.map((f) => `${f[2].replace(/^(raw_)?syscalls:sys_enter_?/, '') || 'all'} ${(Number(f[0]) / N).toFixed(2)}`).join(', ')}\n`);
    }
  }
  console.log(JSON.stringify({ pids }));
  agent.destroy();
}
try { await main(); } catch (e) { console.error(e); process.exitCode = 1; }
for (const c of cleanups.reverse()) await c();
process.exit();
