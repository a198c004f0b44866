// A sample local app for the end-to-end tests, the demo and the benchmarks: the kind of app a
// developer shares. It records every request it sees (method, url, headers) for assertions.
//
//   const app = await startSampleApp();        // 127.0.0.1, a port chosen by the system
//   app.port; app.requests; await app.close();
//
// Routes:
//   GET  /                 an HTML page (injected by the gateway)
//   GET  /about            a second HTML page
//   GET  /big.html         an HTML page over 1 MiB (passed through without injection)
//   GET  /bytes/<n>        n deterministic bytes (application/octet-stream); ?chunked=1 streams
//                          them without content-length
//   GET  /style.css        a small stylesheet
//   POST /upload           reads the body; answers {"bytes": n, "sha256": hex}; app.uploads
//                          holds one record per upload: { bytes so far, sha256, complete }
//                          (complete: null while it runs, then true at its end or false when
//                          the request broke off)
//   GET  /status/<code>    an empty answer with that status
//   GET  /headers          echoes the request headers as JSON
//   GET  /events           an event stream: ?count=n events (default 5) ?gap=ms apart (default
//                          300), each "data: {"seq":i,"sentAt":epoch ms}" padded to ?size=bytes
//   GET  /big-head         a short answer whose head carries about ?bytes=n of headers
//   WS   /ws               echoes every message (text stays text, binary stays binary); agrees
//                          to the first subprotocol offered, to the last with ?pick=last
//   WS   /ws/blob?bytes=n  sends one binary message of n pattern bytes on open, then echoes
// and, like the many frameworks that compare Origin with Host to refuse cross-site requests:
//   GET  /login            a sign-in form
//   POST /login            403 "origin does not match" unless Origin is "http://" + Host; else
//                          sets the session cookie and redirects to http://{Host}/account
//   GET  /account          "Signed in as {user}" with the session cookie, else "Not signed in"
//   GET  /redirect?to=URL  302 to that URL
//   POST /back             303 back to the page named by Referer when that is on its own Host,
//                          else to "/" (Rails' redirect_back, Django's set_language)
//   WS   /ws/strict        the echo, refused (403) unless Origin is "http://" + Host
// and, like dev servers that let in pages of localhost only (Next.js's hot-reload socket):
//   WS   /ws/dev           the echo, refused (403) when an Origin whose host name is not
//                          localhost comes with it
import http from 'node:http';
import crypto from 'node:crypto';
import { WebSocketServer } from 'ws';

export function pageHtml(title, body) {
  return `<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>${title}</title>
<link rel="stylesheet" href="/style.css"></head>
<body>
<header><h1>${title}</h1><nav><a href="/">Home</a> <a href="/about">About</a></nav></header>
<main>${body}</main>
</body>
</html>
`;
}

// Byte i of every /bytes answer; the tests compute the same to check bodies.
export function patternByte(i) {
  return (i * 31 + 7) & 0xff;
}

export function patternBytes(start, length) {
  const buf = Buffer.allocUnsafe(length);
  for (let i = 0; i < length; i++) buf[i] = patternByte(start + i);
  return buf;
}

const CHUNK = 64 * 1024;

// What an app that checks its requests for cross-site use compares: Origin against its own Host.
function isSameOrigin(req) {
  return req.headers.origin === `http://${req.headers.host}`;
}

function isLocalhostOrigin(req) {
  const origin = req.headers.origin;
  if (origin === undefined) return true;
  try {
    return new URL(origin).hostname === 'localhost';
  } catch {
    return false;
  }
}

function sendBytes(req, res, total, chunked) {
  const headers = { 'content-type': 'application/octet-stream' };
  if (!chunked) headers['content-length'] = String(total);
  res.writeHead(200, headers);
  if (req.method === 'HEAD') return res.end();
  let sent = 0;
  const pump = () => {
    while (sent < total) {
      const n = Math.min(CHUNK, total - sent);
      const more = res.write(patternBytes(sent, n));
      sent += n;
      if (!more) return res.once('drain', pump);
    }
    res.end();
  };
  pump();
}

// Events written one at a time, each stamped with the time it was written, so that a reader
// can tell how long each took to arrive.
function sendEvents(req, res, params) {
  const count = Number(params.get('count') || 5);
  const gap = Number(params.get('gap') || 300);
  const size = Number(params.get('size') || 0);
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  res.flushHeaders();
  let seq = 0;
  let timer;
  const next = () => {
    const data = JSON.stringify({ seq, sentAt: Date.now() });
    const pad = size > data.length + 9 ? `: ${'p'.repeat(size - data.length - 11)}\n` : '';
    res.write(`${pad}data: ${data}\n\n`);
    seq += 1;
    if (seq >= count) return res.end();
    timer = setTimeout(next, gap);
  };
  res.on('close', () => clearTimeout(timer));
  next();
}

export async function startSampleApp({ host = '127.0.0.1', port = 0 } = {}) {
  const requests = [];
  const uploads = [];
  const bigHtml = pageHtml('Big page', '<p>' + 'x'.repeat(1100 * 1024) + '</p>');
  const server = http.createServer((req, res) => {
    requests.push({ method: req.method, url: req.url, headers: req.headers });
    const url = new URL(req.url, 'http://sample');
    const path = url.pathname;
    if (path === '/' || path === '/index.html') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      return res.end(pageHtml('Sample app', '<p>Hello from the sample app.</p><button id="buy">Buy now</button>'));
    }
    if (path === '/about') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      return res.end(pageHtml('About', '<p>A second page.</p>'));
    }
    if (path === '/big.html') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      return res.end(bigHtml);
    }
    if (path === '/style.css') {
      res.writeHead(200, { 'content-type': 'text/css' });
      return res.end('body { font-family: sans-serif; margin: 2rem; }\n');
    }
    let m = path.match(/^\/bytes\/(\d+)$/);
    if (m) return sendBytes(req, res, Number(m[1]), url.searchParams.get('chunked') === '1');
    m = path.match(/^\/status\/(\d{3})$/);
    if (m) {
      res.writeHead(Number(m[1]));
      return res.end();
    }
    if (path === '/login' && req.method === 'GET') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      return res.end(pageHtml('Sign in', '<form method="post" action="/login"><input name="user" value="ada">'
        + '<button id="sign-in">Sign in</button></form>'));
    }
    if (path === '/login' && req.method === 'POST') {
      if (!isSameOrigin(req)) {
        res.writeHead(403, { 'content-type': 'text/plain' });
        return res.end('origin does not match');
      }
      let form = '';
      req.on('data', (c) => (form += c));
      req.on('end', () => {
        const user = new URLSearchParams(form).get('user') ?? '';
        res.writeHead(302, {
          location: `http://${req.headers.host}/account`,
          'set-cookie': `session=${encodeURIComponent(user)}; Path=/; HttpOnly; SameSite=Lax`,
        });
        res.end();
      });
      return;
    }
    if (path === '/back' && req.method === 'POST') {
      let back = '/';
      try {
        if (new URL(req.headers.referer).host === req.headers.host) back = req.headers.referer;
      } catch { /* no referer, or not a URL */ }
      req.resume();
      res.writeHead(303, { location: back, 'content-length': '0' });
      return res.end();
    }
    if (path === '/account') {
      const session = /(?:^|;\s*)session=([^;]*)/.exec(req.headers.cookie ?? '');
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      const text = session ? `Signed in as ${decodeURIComponent(session[1])}` : 'Not signed in';
      return res.end(pageHtml('Account', `<p id="who">${text}</p>`));
    }
    if (path === '/redirect') {
      res.writeHead(302, { location: url.searchParams.get('to') ?? '/' });
      return res.end();
    }
    if (path === '/headers') {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(JSON.stringify(req.headers));
    }
    if (path === '/events') return sendEvents(req, res, url.searchParams);
    if (path === '/big-head') {
      // Headers of 1000 bytes each: a head far above common defaults, below the gateway's limit.
      const total = Number(url.searchParams.get('bytes') || 250_000);
      const headers = { 'content-type': 'text/plain' };
      for (let i = 0; i * 1000 < total; i++) headers[`x-filler-${i}`] = 'v'.repeat(1000 - 16);
      res.writeHead(200, headers);
      return res.end('big head');
    }
    if (path === '/upload' && req.method === 'POST') {
      const hash = crypto.createHash('sha256');
      const upload = { bytes: 0, sha256: null, complete: null };
      uploads.push(upload);
      req.on('data', (c) => {
        upload.bytes += c.length;
        hash.update(c);
      });
      req.on('end', () => {
        upload.sha256 = hash.digest('hex');
        upload.complete = true;
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ bytes: upload.bytes, sha256: upload.sha256 }));
      });
      req.on('close', () => {
        if (upload.complete === null) upload.complete = false;
      });
      return;
    }
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('Not found\n');
  });
  const wss = new WebSocketServer({
    noServer: true,
    handleProtocols: (offered, req) => [...offered].at(new URL(req.url, 'http://sample').searchParams.get('pick') === 'last' ? -1 : 0),
  });
  server.on('upgrade', (req, socket, head) => {
    requests.push({ method: req.method, url: req.url, headers: req.headers, upgrade: true });
    if (!req.url.startsWith('/ws')) return socket.destroy();
    if ((req.url.startsWith('/ws/strict') && !isSameOrigin(req)) || (req.url.startsWith('/ws/dev') && !isLocalhostOrigin(req))) {
      return socket.end('HTTP/1.1 403 Forbidden\r\nconnection: close\r\ncontent-length: 21\r\n\r\norigin does not match');
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      const url = new URL(req.url, 'http://sample');
      if (url.pathname === '/ws/blob') ws.send(patternBytes(0, Number(url.searchParams.get('bytes'))), { binary: true });
      ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  return {
    port: server.address().port,
    requests,
    uploads,
    close: () =>
      new Promise((resolve) => {
        for (const c of wss.clients) c.terminate();
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
