// A local app that answers an upload before it has read the body (a refused upload, a missing
// login): the visitor gets that answer at once, while its body is still on the way, whether the
// app then closes, stops reading, or reads on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import http from 'node:http';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';
import { withShare } from './lib/share.js';
import { request } from './lib/http.js';

const MIB = 1024 * 1024;
const BODY = 5 * MIB;
const PIECE = 64 * 1024;
// 80 pieces 200 ms apart: the whole body takes 16 s, an answer is due long before.
const PAUSE_MS = 200;
const PROMPT_MS = 5_000;

// Answers the first request head with `status` and `text`, then `after` the answer: 'reset'
// closes with the body unread (the kernel resets the connection), 'stall' stops reading and
// keeps the connection open.
function rawApp(status, text, after) {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.on('error', () => {});
    let head = '';
    const onData = (chunk) => {
      head += chunk.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      s.off('data', onData);
      s.pause();
      s.write(`HTTP/1.1 ${status} Refused\r\ncontent-type: text/plain\r\ncontent-length: ${text.length}\r\n\r\n${text}`, () => {
        if (after === 'reset') s.resetAndDestroy();
      });
    };
    s.on('data', onData);
  });
  server.closeAll = () => {
    for (const s of sockets) s.destroy();
  };
  return server;
}

// Answers at once and goes on reading the body to its end, as Node's own servers do.
function readingApp(status, text) {
  const server = http.createServer((req, res) => {
    req.resume();
    res.writeHead(status, { 'content-type': 'text/plain' });
    res.end(text);
  });
  server.requestTimeout = 0;
  server.closeAll = () => server.closeAllConnections();
  return server;
}

// Posts BODY bytes piece by piece, PAUSE_MS apart, and stops sending once the answer is in.
// -> { status, body, ms } with the time until the answer's end.
function slowUpload(port, host, cookie) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    let answered = false;
    const req = http.request({
      host: '127.0.0.1', port, path: '/upload', method: 'POST', agent: false,
      headers: { host, cookie, 'content-type': 'application/octet-stream', 'content-length': BODY },
    }, (res) => {
      answered = true;
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString(), ms: Date.now() - started });
        req.destroy();
      });
      res.on('error', reject);
    });
    req.on('error', (e) => (answered ? undefined : reject(e)));
    (async () => {
      const piece = Buffer.alloc(PIECE, 0x61);
      for (let sent = 0; sent < BODY && !answered; sent += PIECE) {
        req.write(piece);
        await sleep(PAUSE_MS);
      }
    })();
  });
}

async function withAppShare(app, fn) {
  await new Promise((r) => app.listen(0, '127.0.0.1', r));
  try {
    await withShare({ appPort: app.address().port }, async (share) => fn(share, await share.openAccess()));
  } finally {
    app.closeAll();
    app.close();
  }
}

const cases = [
  { name: '413 at once, then a close with the body unread', app: () => rawApp(413, 'Too large.\n', 'reset'), status: 413, text: 'Too large.\n' },
  { name: '413 at once, then no more reading', app: () => rawApp(413, 'Too large.\n', 'stall'), status: 413, text: 'Too large.\n' },
  { name: '401 at once, reading on', app: () => readingApp(401, 'Sign in first.\n'), status: 401, text: 'Sign in first.\n' },
];

for (const c of cases) {
  test(`an app that answers an upload early reaches the visitor at once: ${c.name}`, { timeout: 60_000 }, async (t) => {
    await withAppShare(c.app(), async (share, cookie) => {
      const answer = await slowUpload(share.gatewayPort, share.host, cookie);
      t.diagnostic(`answered in ${answer.ms} ms`);
      assert.equal(answer.status, c.status);
      assert.equal(answer.body, c.text);
      assert.ok(answer.ms < PROMPT_MS, `answered after ${answer.ms} ms`);
      // The gateway goes on serving.
      const again = await request(share.gatewayPort, '/upload', { method: 'POST', host: share.host, headers: { cookie }, body: 'x' });
      assert.equal(again.status, c.status);
    });
  });
}

test('curl uploading a file to an app that refuses it at once gets the refusal', { timeout: 60_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'kolvi-upload-'));
  const file = join(dir, 'big.bin');
  writeFileSync(file, Buffer.alloc(BODY, 0x62));
  try {
    await withAppShare(rawApp(413, 'Too large.\n', 'reset'), async (share, cookie) => {
      const started = Date.now();
      const out = await new Promise((resolve) => {
        execFile('curl', ['-sS', '--limit-rate', '256k', '-H', `Host: ${share.host}`, '-H', `Cookie: ${cookie}`,
          '--data-binary', `@${file}`, '-w', '\n%{http_code}', `http://127.0.0.1:${share.gatewayPort}/upload`],
        (error, stdout, stderr) => resolve({ code: error ? error.code : 0, stdout, stderr }));
      });
      const ms = Date.now() - started;
      assert.equal(out.stdout, 'Too large.\n\n413', `curl exited ${out.code}: ${out.stderr}`);
      assert.equal(out.code, 0, out.stderr);
      assert.ok(ms < PROMPT_MS + 2_000, `curl took ${ms} ms`);
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
