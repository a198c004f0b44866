#!/usr/bin/env node
// Instructions per request: kolvi share in local mode in front of nginx serving the bench's
// small page, a warm-up, then PROF_N keep-alive requests on PROF_CONNS connections (PROF_TARGET,
// default "/"). With PROF_WRAP=callgrind, KOLVI_BIN is a wrapper that starts kolvi under
//   valgrind --tool=callgrind --instr-atstart=no
// and instrumentation is on for exactly those requests; the dump goes where the wrapper says.
// With PROF_MARKS=dir, the files dir/go and dir/stop mark the start and end of the measured
// requests (for a wrapper that attaches strace -c -f, say).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { startStandin } from '../tests/e2e/standin/standin.js';
import { pageHtml } from '../tests/e2e/sample-app/index.js';
import { spawnShare } from '../tests/e2e/lib/share.js';
import { request, cookiePair } from '../tests/e2e/lib/http.js';
import { freePort, startNginx } from './lib.js';

const N = Number(process.env.PROF_N ?? 2000);
const CONNS = Number(process.env.PROF_CONNS ?? 4);
const TARGET = process.env.PROF_TARGET ?? '/';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kolvi-prof-'));
fs.chmodSync(dir, 0o755);
const www = path.join(dir, 'www');
fs.mkdirSync(www);
fs.writeFileSync(path.join(www, 'index.html'), pageHtml('Sample app', '<p>Hello from the sample app.</p><button id="buy">Buy now</button>'));
const pattern = Buffer.alloc(64 * 1024);
for (let i = 0; i < pattern.length; i++) pattern[i] = (i * 31 + 7) & 0xff;
fs.writeFileSync(path.join(www, 'asset.bin'), pattern);
const standin = await startStandin();
const upPort = await freePort();
const upstream = await startNginx(dir, 'upstream', `sendfile on; server { listen 127.0.0.1:${upPort}; root ${www}; }`, { workers: 1, port: upPort });
const gw = spawnShare({ standin, appPort: upPort, args: ['--gateway-port', '0'] });
for (let i = 0; !gw.stdout.includes('Preview '); i++) {
  if (i > 3000 || gw.child.exitCode !== null) throw new Error(`no start line: ${gw.stderr}`);
  await new Promise((r) => setTimeout(r, 50));
}
const origin = gw.stdout.match(/Preview (\S+) is online/)[1];
gw.gatewayPort = Number(new URL(origin).port);
gw.host = new URL(origin).host;
const code = standin.issueCode(standin.lastLease.leaseId);
const opened = await request(gw.gatewayPort, `/__kolvi/open?code=${code}`, { host: gw.host });
if (opened.status !== 303) throw new Error(`open answered ${opened.status}`);
const cookie = cookiePair(opened.headers['set-cookie']);
const agent = new http.Agent({ keepAlive: true, maxSockets: CONNS });
const get = () => new Promise((resolve, reject) => {
  const req = http.get({ port: gw.gatewayPort, path: TARGET, agent, headers: { host: gw.host, cookie, accept: '*/*', 'user-agent': 'wrk' } }, (res) => {
    let n = 0;
    res.on('data', (c) => (n += c.length));
    res.on('end', () => (res.statusCode === 200 ? resolve(n) : reject(new Error(`status ${res.statusCode}`))));
  });
  req.on('error', reject);
});
const many = async (count) => {
  let left = count;
  await Promise.all(Array.from({ length: CONNS }, async () => { while (left-- > 0) await get(); }));
};
await many(300);
const pid = gw.child.pid;
if (process.env.PROF_WRAP === 'callgrind') execFileSync('callgrind_control', ['-i', 'on', String(pid)]);
if (process.env.PROF_MARKS) fs.writeFileSync(path.join(process.env.PROF_MARKS, 'go'), '');
const t0 = Date.now();
await many(N);
const ms = Date.now() - t0;
if (process.env.PROF_WRAP === 'callgrind') {
  execFileSync('callgrind_control', ['-i', 'off', String(pid)]);
  execFileSync('callgrind_control', ['-d', String(pid)]);
}
if (process.env.PROF_MARKS) fs.writeFileSync(path.join(process.env.PROF_MARKS, 'stop'), '');
await new Promise((r) => setTimeout(r, 500));
console.log(`requests ${N} in ${ms} ms; share pid ${pid}`);
gw.child.kill('SIGINT');
await gw.exited;
await upstream.stop();
await standin.close();
fs.rmSync(dir, { recursive: true, force: true });
process.exit(0);
