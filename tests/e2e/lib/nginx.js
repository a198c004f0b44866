// The relay behind nginx, as the README's recipe runs it: Debian's nginx with the repository's
// contrib/nginx/kolvi-relay.conf (listen ports, certificate paths and the relay's address
// filled in), TLS from a CA the test makes, the real relay behind it, and `kolvi share --tunnel`
// connected through nginx.
//
// The tunnel client trusts only its built-in roots, so it cannot speak TLS to a test CA's
// certificate: it comes in through the same server block listening without TLS. The browser's
// host and the tunnel's must be the same text (the gateway checks the Host of every request
// against the preview URL), so both listeners use the same port, on two loopback addresses:
//   127.0.0.1:PORT  plain HTTP, where `localhost` resolves for the tunnel client
//   127.0.0.2:PORT  TLS, where browsers and Node clients are sent for `localhost`
// With a plain tunnel the preview URL is http, so the relay's origin is http as well (its
// cookie names must be the gateway's); the browser side still goes over TLS.
//
//   const road = await startNginxRoad({ app });     // app: { port } of the local app
//   await road.get('/');                            // over TLS, with the reviewer's cookies
//   await road.close();
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStandin } from '../standin/standin.js';
import { makeTestCertificates } from '../standin/tls.js';
import { startSampleApp } from '../sample-app/index.js';
import { startShare } from './share.js';
import { startRelay } from './relay.js';
import { until } from './road.js';
import { request, cookieHeader } from './http.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const confPath = path.join(root, 'contrib/nginx/kolvi-relay.conf');
export const readmePath = path.join(root, 'README.md');

export const TLS_ADDRESS = '127.0.0.2';
export const PLAIN_ADDRESS = '127.0.0.1';

// Replaces each `from` of the file by its `to`, every one of them required to be there, so
// that the test notices when the file and the test drift apart.
function substitute(text, pairs) {
  for (const [from, to] of pairs) {
    if (!text.includes(from)) throw new Error(`${confPath} no longer holds "${from}"`);
    text = text.split(from).join(to);
  }
  return text;
}

// The repository's configuration with this test's ports and paths.
export function renderRelayConf({ port, redirectPort, relayPort, certFile, keyFile }) {
  return substitute(fs.readFileSync(confPath, 'utf8'), [
    ['listen 80;\n', `listen ${PLAIN_ADDRESS}:${redirectPort};\n`],
    ['    listen [::]:80;\n', ''],
    ['listen 443 ssl;\n', `listen ${TLS_ADDRESS}:${port} ssl;\n    listen ${PLAIN_ADDRESS}:${port};\n`],
    ['    listen [::]:443 ssl;\n', ''],
    ['server_name preview.example.com;', 'server_name localhost;'],
    ['/etc/letsencrypt/live/preview.example.com/fullchain.pem', certFile],
    ['/etc/letsencrypt/live/preview.example.com/privkey.pem', keyFile],
    ['server 127.0.0.1:4100;', `server 127.0.0.1:${relayPort};`],
  ]);
}

function listenOnce(port, host) {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(port, host, () => resolve(server));
  });
}

// A port that is free on both loopback addresses, and another free one: found by binding, then
// released for nginx (which retries on a lost race are left to the caller).
async function freePorts() {
  for (;;) {
    const a = await listenOnce(0, PLAIN_ADDRESS);
    const port = a.address().port;
    const b = await listenOnce(port, TLS_ADDRESS).catch(() => null);
    const c = await listenOnce(0, PLAIN_ADDRESS);
    const redirectPort = c.address().port;
    for (const s of [a, b, c]) s?.close();
    if (b) return { port, redirectPort };
  }
}

function waitForPort(port, host, child) {
  return until(() => new Promise((resolve, reject) => {
    if (child.exitCode !== null) return reject(new Error('nginx ended'));
    const s = net.connect(port, host, () => {
      s.destroy();
      resolve(true);
    });
    s.on('error', () => resolve(false));
  }), `nginx on ${host}:${port}`, { timeoutMs: 10_000 });
}

// nginx in the foreground under a prefix of its own, with the main settings of Debian's
// nginx.conf and the relay's configuration file included in its http block.
export async function startNginx({ relayPort, certs }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kolvi-nginx-'));
  fs.chmodSync(dir, 0o755); // nginx workers may run as another user
  for (let attempt = 1; ; attempt++) {
    const { port, redirectPort } = await freePorts();
    fs.writeFileSync(path.join(dir, 'kolvi-relay.conf'),
      renderRelayConf({ port, redirectPort, relayPort, certFile: certs.certFile, keyFile: certs.keyFile }));
    const conf = path.join(dir, 'nginx.conf');
    fs.writeFileSync(conf, `daemon off;
master_process on;
worker_processes 2;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 1024; }
http {
  access_log ${dir}/access.log;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  gzip on;
  include ${dir}/kolvi-relay.conf;
}
`);
    const child = spawn('nginx', ['-p', dir, '-c', conf, '-e', path.join(dir, 'error.log')], { stdio: ['ignore', 'ignore', 'pipe'] });
    const run = { child, dir, port, redirectPort, stderr: '' };
    child.stderr.on('data', (c) => (run.stderr += c));
    run.exited = new Promise((resolve) => child.on('close', resolve));
    run.log = () => {
      const file = path.join(dir, 'error.log');
      return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    };
    run.stop = async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await run.exited;
    };
    try {
      await waitForPort(port, TLS_ADDRESS, child);
      await waitForPort(port, PLAIN_ADDRESS, child);
      return run;
    } catch (e) {
      await run.stop();
      // Another process may have taken a port between the probe and nginx's bind.
      if (attempt < 3 && /Address already in use/.test(run.stderr + run.log())) continue;
      throw new Error(`nginx did not start: ${run.stderr} ${run.log()}`);
    }
  }
}

// A request over TLS to nginx as a browser would send it: to the TLS address, the name
// `localhost` (SNI, certificate check, Host with the port), with the reviewer's cookies.
export function tlsRequest(road, pathname, opts = {}) {
  return request(road.nginx.port, pathname, {
    ...opts,
    host: road.publicHost,
    headers: { ...(road.cookie ? { cookie: road.cookie } : {}), ...opts.headers },
    tls: { address: TLS_ADDRESS, servername: 'localhost', ca: road.certs.caPem },
  });
}

// The test CA and a certificate for localhost, with the paths nginx reads.
function certificates() {
  const certs = makeTestCertificates();
  certs.certFile = path.join(certs.dir, 'server.pem');
  certs.keyFile = path.join(certs.dir, 'server.key');
  fs.chmodSync(certs.dir, 0o755);
  return certs;
}

// Chromium's own certificate store (an NSS database under the profile's home) holding the
// test CA as a trusted authority: the browser checks nginx's certificate as it would any other.
export function nssHomeTrusting(caFile) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kolvi-home-'));
  const db = path.join(home, '.pki', 'nssdb');
  fs.mkdirSync(db, { recursive: true });
  execFileSync('certutil', ['-d', `sql:${db}`, '-N', '--empty-password'], { stdio: 'ignore' });
  execFileSync('certutil', ['-d', `sql:${db}`, '-A', '-t', 'C,,', '-n', 'kolvi test CA', '-i', caFile], { stdio: 'ignore' });
  return home;
}

// The whole road behind nginx, in front of the local app at `app.port`. `road.cookie` holds a
// reviewer's access cookies, traded over TLS through nginx.
export async function startNginxRoad({ app }) {
  const road = { certs: certificates() };
  road.get = (pathname, opts) => tlsRequest(road, pathname, opts);
  road.close = async () => {
    road.share?.child.kill('SIGKILL');
    await road.share?.exited;
    await road.nginx?.stop();
    await road.relay?.stop();
    await road.standin?.close();
  };
  try {
    road.standin = await startStandin();
    // The relay's origin names nginx's port and nginx's configuration names the relay's: the
    // relay's port is chosen first and the relay started once nginx runs.
    const probe = await listenOnce(0, PLAIN_ADDRESS);
    const relayPort = probe.address().port;
    probe.close();
    road.nginx = await startNginx({ relayPort, certs: road.certs });
    road.publicHost = `localhost:${road.nginx.port}`;
    road.origin = `https://${road.publicHost}`;
    road.relay = await startRelay({ standin: road.standin, origins: [`http://${road.publicHost}`], listen: `127.0.0.1:${relayPort}` });
    road.share = await startShare({
      standin: road.standin,
      appPort: app.port,
      args: ['--tunnel', '--preview-url', `http://${road.publicHost}`],
    });
    await road.standin.waitForCall('relay-auth', { timeoutMs: 30_000 });
    const code = road.standin.issueCode(road.share.lease.leaseId);
    const opened = await road.get(`/__kolvi/open?code=${code}`);
    if (opened.status !== 303) throw new Error(`open answered ${opened.status}: ${opened.body}`);
    road.cookie = cookieHeader(opened.headers['set-cookie']);
    // The relay registers the tunnel right after its "ok": wait until a page gets through.
    await until(async () => (await road.get('/')).status === 200, 'the first page through nginx and the tunnel');
  } catch (e) {
    const detail = `nginx log: ${road.nginx?.log() ?? ''}; share stderr: ${road.share?.stderr ?? ''}`;
    await road.close();
    throw new Error(`${e.message}; ${detail}`);
  }
  return road;
}

// The sample app with two routes in front: GET /events?count=n&gap=ms writes n events,
// `gap` ms apart, each stamped with the time it was written, and GET /cut breaks off its
// answer; everything else, upgrades included, goes on to the sample app.
export async function startEventsApp() {
  const sample = await startSampleApp();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://app');
    if (url.pathname === '/events') {
      const count = Number(url.searchParams.get('count') ?? 5);
      const gap = Number(url.searchParams.get('gap') ?? 400);
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      res.flushHeaders();
      let seq = 0;
      const next = () => {
        res.write(`data: ${JSON.stringify({ seq, sentAt: Date.now() })}\n\n`);
        if (++seq === count) return res.end();
        timer = setTimeout(next, gap);
      };
      let timer = setTimeout(next, 0);
      res.on('close', () => clearTimeout(timer));
      return;
    }
    if (url.pathname === '/cut') {
      // An answer that breaks off: 64 KiB of a chunked body, then the connection goes.
      res.writeHead(200, { 'content-type': 'application/octet-stream' });
      res.write(Buffer.alloc(64 * 1024, 1), () => setTimeout(() => req.socket.destroy(), 100));
      return;
    }
    const upstream = http.request({ host: '127.0.0.1', port: sample.port, method: req.method, path: req.url, headers: req.headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  server.on('upgrade', (req, socket, head) => {
    const upstream = net.connect(sample.port, '127.0.0.1', () => {
      upstream.write(`${req.method} ${req.url} HTTP/1.1\r\n`);
      for (let i = 0; i < req.rawHeaders.length; i += 2) upstream.write(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}\r\n`);
      upstream.write('\r\n');
      upstream.write(head);
      socket.pipe(upstream).pipe(socket);
    });
    for (const s of [socket, upstream]) s.on('error', () => { socket.destroy(); upstream.destroy(); });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    sample,
    close: async () => {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
      await sample.close();
    },
  };
}
