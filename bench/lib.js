// Tools of the benchmark driver: ports, processes, nginx, wrk, curl, /proc readings.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

// A loopback port that was free a moment ago, for servers that cannot report the port they bound.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function waitForPort(port, timeoutMs = 10_000) {
  const started = Date.now();
  for (;;) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => {
        c.destroy();
        resolve(true);
      });
      c.on('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() - started > timeoutMs) throw new Error(`nothing listens on 127.0.0.1:${port}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Runs a program to its end without blocking the event loop (the stand-in web app and the
// sample app live in this process and must keep answering): { code, stdout, stderr }.
export function run(cmd, args, { timeoutMs = 120_000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => (stdout += c));
    child.stderr.on('data', (c) => (stderr += c));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', reject);
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr });
    });
  });
}

// CPU seconds (user + system) a process has used so far, all of its threads together.
const TICKS = 100;
export function cpuSeconds(pid) {
  const { user, system } = cpuSplit(pid);
  return user + system;
}

// User and kernel time apart: a proxy bound by system calls and wake-ups shows it in the second.
export function cpuSplit(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { user: Number(fields[11]) / TICKS, system: Number(fields[12]) / TICKS };
}

export function childPids(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

export function rssMiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/^VmRSS:\s+(\d+) kB/m)[1]) / 1024;
}

// What the process alone holds: resident pages not shared with any other process (RSS also
// counts the shared libraries' pages).
export function privateMiB(pid) {
  const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const kb = (name) => Number(rollup.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
  return (kb('Private_Clean') + kb('Private_Dirty')) / 1024;
}

// Samples the resident size of `pids` every 20 ms while `work` runs: the peak of each.
export async function peakRss(pids, work) {
  const peaks = pids.map((p) => rssMiB(p));
  const timer = setInterval(() => {
    pids.forEach((p, i) => {
      try {
        peaks[i] = Math.max(peaks[i], rssMiB(p));
      } catch {
        // the process ended; the failure shows elsewhere
      }
    });
  }, 20);
  try {
    const result = await work();
    return { result, peaks };
  } finally {
    clearInterval(timer);
  }
}

// One wrk run with the reporting script: { rps, p50Ms, p99Ms, requests, ... }. Any socket or
// status error fails the bench, since fast refusals would look like a fast proxy.
export async function wrk({ url, host, cookie, threads, connections, seconds }) {
  const script = path.join(path.dirname(new URL(import.meta.url).pathname), 'report.lua');
  const args = ['-t', String(threads), '-c', String(connections), '-d', `${seconds}s`, '--timeout', '10s', '-s', script];
  if (host) args.push('-H', `Host: ${host}`);
  if (cookie) args.push('-H', `Cookie: ${cookie}`);
  args.push(url);
  const res = await run('wrk', args, { timeoutMs: (seconds + 30) * 1000 });
  const line = res.stdout.split('\n').find((l) => l.startsWith('RESULT '));
  if (res.code !== 0 || !line) throw new Error(`wrk failed (${res.code}): ${res.stdout}${res.stderr}`);
  const r = JSON.parse(line.slice('RESULT '.length));
  if (r.socket_errors || r.status_errors || !r.requests) {
    throw new Error(`wrk against ${url}: ${r.requests} requests, ${r.socket_errors} socket errors, ${r.status_errors} bad statuses`);
  }
  return { ...r, rps: r.requests / (r.duration_us / 1e6), p50Ms: r.p50_us / 1000, p99Ms: r.p99_us / 1000 };
}

// A download with curl to /dev/null: MB/s (10^6 bytes per second) after checking status and size.
export async function download({ url, host, cookie, expectBytes }) {
  const args = ['-sS', '-o', '/dev/null', '-w', '%{http_code} %{size_download} %{time_total}', '--max-time', '120'];
  if (host) args.push('-H', `Host: ${host}`);
  if (cookie) args.push('-H', `Cookie: ${cookie}`);
  args.push(url);
  const res = await run('curl', args, { timeoutMs: 130_000 });
  const [status, size, seconds] = res.stdout.trim().split(' ').map(Number);
  if (status !== 200 || size !== expectBytes) {
    throw new Error(`download ${url}: status ${status}, ${size} of ${expectBytes} bytes ${res.stderr}`);
  }
  return { mbps: size / seconds / 1e6, seconds };
}

// A streamed upload of `file` (content-length known, no 100-continue round trip); the app
// answers with the byte count and SHA-256 of what it got, which must match.
export async function upload({ url, host, cookie, file, expect }) {
  const args = ['-sS', '-X', 'POST', '-T', file, '-H', 'Expect:', '-H', 'Content-Type: application/octet-stream',
    '-w', '\n%{http_code} %{size_upload} %{time_total}', '--max-time', '120'];
  if (host) args.push('-H', `Host: ${host}`);
  if (cookie) args.push('-H', `Cookie: ${cookie}`);
  args.push(url);
  const res = await run('curl', args, { timeoutMs: 130_000 });
  const lines = res.stdout.trim().split('\n');
  const [status, size, seconds] = lines.pop().split(' ').map(Number);
  let answer = null;
  try {
    answer = JSON.parse(lines.join('\n'));
  } catch {
    // reported below
  }
  if (status !== 200 || !answer || answer.bytes !== expect.bytes || answer.sha256 !== expect.sha256) {
    throw new Error(`upload ${url}: status ${status}, answer ${lines.join('\n')} ${res.stderr}`);
  }
  return { mbps: size / seconds / 1e6, seconds };
}

// nginx in the foreground under a prefix of its own (temp paths, pid and logs stay there).
export async function startNginx(dir, name, httpBlock, { workers = 'auto', port }) {
  const conf = path.join(dir, `${name}.conf`);
  fs.writeFileSync(
    conf,
    `daemon off;
master_process on;
worker_processes ${workers};
pid ${dir}/${name}.pid;
error_log ${dir}/${name}.err warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path ${dir}/${name}-body;
  proxy_temp_path ${dir}/${name}-proxy;
  fastcgi_temp_path ${dir}/${name}-fastcgi;
  uwsgi_temp_path ${dir}/${name}-uwsgi;
  scgi_temp_path ${dir}/${name}-scgi;
  include /etc/nginx/mime.types;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  tcp_nodelay on;
${httpBlock}
}
`,
  );
  const child = spawn('nginx', ['-p', dir, '-c', conf, '-e', path.join(dir, `${name}.err`)], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (c) => (stderr += c));
  const exited = new Promise((resolve) => child.on('close', resolve));
  try {
    await waitForPort(port);
  } catch (e) {
    child.kill('SIGKILL');
    throw new Error(`nginx ${name} did not start: ${stderr} ${fs.existsSync(path.join(dir, `${name}.err`)) ? fs.readFileSync(path.join(dir, `${name}.err`), 'utf8') : ''}`);
  }
  return {
    pid: child.pid,
    // The master and its workers: the CPU of a request is spent in the workers.
    pids: () => [child.pid, ...childPids(child.pid)],
    stop: async () => {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

// `count` downloads of `target`, each read at about `kibPerSecond`: the proxy holds every one
// open, streaming, with whatever it keeps per stream. Resolves once every answer has begun:
// { close() }.
export async function slowDownloads({ port, host, cookie, target, count, kibPerSecond = 256 }) {
  const sockets = [];
  const started = [];
  const timers = [];
  for (let i = 0; i < count; i++) {
    const socket = net.connect(port, '127.0.0.1');
    sockets.push(socket);
    started.push(new Promise((resolve, reject) => {
      socket.once('error', reject);
      socket.once('data', (chunk) => {
        if (!chunk.toString('latin1').startsWith('HTTP/1.1 200')) reject(new Error(`slow download: ${chunk.toString('latin1', 0, 400)}`));
        resolve();
      });
    }));
    // Reads in 100 ms slices: paused once a slice's share has arrived.
    let got = 0;
    socket.on('data', (chunk) => {
      got += chunk.length;
      if (got >= kibPerSecond * 102) socket.pause();
    });
    timers.push(setInterval(() => {
      got = 0;
      socket.resume();
    }, 100));
    socket.on('error', () => {});
    socket.write(`GET ${target} HTTP/1.1\r\nHost: ${host ?? `127.0.0.1:${port}`}\r\n${cookie ? `Cookie: ${cookie}\r\n` : ''}\r\n`);
  }
  await Promise.all(started);
  return {
    close: () => {
      timers.forEach(clearInterval);
      sockets.forEach((s) => s.destroy());
    },
  };
}

// Growth of each process's resident size per connection while `open()` holds `count` of them:
// KiB per connection, measured after the processes have settled.
export async function rssPerConnection(pids, count, open) {
  const before = pids.map(rssMiB);
  const held = await open();
  await new Promise((r) => setTimeout(r, 1500));
  const during = pids.map(rssMiB);
  await held.close();
  await new Promise((r) => setTimeout(r, 500));
  return during.map((mib, i) => ((mib - before[i]) * 1024) / count);
}
