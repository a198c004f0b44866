// What the web app's answers can make kolvi hold: a body far past any real record, whether its
// length is given, chunked, left to the end of the connection or lied about, is not read into
// memory, and the call fails as an answer that does not read; the commands, the gateway's
// access check and the relay's tunnel authentication alike.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { startStandin, DEFAULT_PROJECT_ID } from './standin/standin.js';
import { startSampleApp } from './sample-app/index.js';
import { kolviBin, kolviEnv, watchProcess } from './lib/run.js';
import { withShare } from './lib/share.js';
import { request } from './lib/http.js';
import { startRelay, connectPeer } from './lib/relay.js';

const MiB = 1024 * 1024;
// Far past the bound: a client that took it all would hold at least this much.
const SENT = 256 * MiB;
// Resident memory a client may gain from one such answer: the bound (16 MiB), the copy made as
// it grew, and room for the allocator; far below what was sent.
const HELD = 96 * MiB;
const PIECE = Buffer.alloc(MiB, 0x20);
// Under AddressSanitizer every process is large and freed memory stays in quarantine: there only
// what the client let through says anything.
const memoryCounts = process.env.KOLVI_FLAVOUR !== 'asan';
const INVALID = 'Error: Invalid response from kolvi\n\nCaused by:\n    the answer is larger than 16 MiB\n';

let sample;
before(async () => {
  sample = await startSampleApp();
});
after(async () => {
  await sample.close();
});

// The most resident memory the process has held so far, in bytes.
const peakRss = (pid) => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmHWM:\s+(\d+) kB/m)[1]) * 1024;

// Writes on the socket until it is done or the client has gone; false once it has gone.
function write(socket, bytes) {
  if (socket.destroyed) return Promise.resolve(false);
  return new Promise((resolve) => {
    const gone = () => resolve(false);
    socket.once('close', gone);
    const done = () => (socket.off('close', gone), resolve(!socket.destroyed));
    if (socket.write(bytes)) done();
    else socket.once('drain', done);
  });
}

// An answer of `status` whose body is a JSON array of `size` bytes (brackets around spaces),
// framed as `framing` says: 'length' (an honest Content-Length), 'chunked', or 'close' (no
// length: the end of the connection ends it). `sent.bytes` counts what the client let through.
function hugeAnswer(framing, { status = 200, size = SENT, sent = {} } = {}) {
  return {
    raw: async (socket) => {
      sent.bytes = 0;
      socket.on('error', () => {});
      const head = { length: `Content-Length: ${size}\r\n`, chunked: 'Transfer-Encoding: chunked\r\n', close: 'Connection: close\r\n' }[framing];
      const frame = (b) => (framing === 'chunked' ? Buffer.concat([Buffer.from(`${b.length.toString(16)}\r\n`), b, Buffer.from('\r\n')]) : b);
      if (!(await write(socket, `HTTP/1.1 ${status} X\r\n${head}\r\n`))) return;
      if (!(await write(socket, frame(Buffer.from('['))))) return;
      for (let left = size - 2; left > 0; left -= PIECE.length) {
        const piece = PIECE.subarray(0, Math.min(left, PIECE.length));
        if (!(await write(socket, frame(piece)))) return;
        sent.bytes += piece.length;
      }
      await write(socket, frame(Buffer.from(']')));
      if (framing === 'chunked') await write(socket, '0\r\n\r\n');
    },
  };
}

// An answer within the bound that, read as a value, would cost some thirty times its size:
// an array of 15 MiB of empty objects.
function denseAnswer(sent = {}) {
  return {
    raw: async (socket) => {
      const many = Buffer.from('{},'.repeat(MiB / 4));
      const count = 20;
      sent.bytes = 0;
      await write(socket, `HTTP/1.1 200 OK\r\nContent-Length: ${1 + count * many.length + 3}\r\n\r\n[`);
      for (let i = 0; i < count && (await write(socket, many)); i++) sent.bytes += many.length;
      await write(socket, '{}]');
    },
  };
}

// Runs kolvi to its end against `standin`: its exit, output, time and highest resident memory.
async function runMeasured(args, standin) {
  const started = Date.now();
  const run = watchProcess(spawn(kolviBin, [...args, '--app', standin.origin], {
    env: kolviEnv({ KOLVI_CLI_TOKEN: standin.deviceToken }),
    stdio: ['ignore', 'pipe', 'pipe'],
  }));
  let peak = 0;
  const poll = setInterval(() => {
    try {
      peak = Math.max(peak, peakRss(run.child.pid));
    } catch {
      // ended between two polls
    }
  }, 10);
  const { code, stdout, stderr } = await run.exited;
  clearInterval(poll);
  return { code, stdout, stderr, peak, ms: Date.now() - started };
}

test('a command reads no answer past the bound, however its length is given', async (t) => {
  const standin = await startStandin();
  try {
    const sent = {};
    const cases = [
      { name: 'a body with its length', action: 'projects', answer: hugeAnswer('length', { sent }), stderr: INVALID },
      { name: 'a chunked body', action: 'projects', answer: hugeAnswer('chunked', { sent }), stderr: INVALID },
      { name: 'a body ended by the close', action: 'projects', answer: hugeAnswer('close', { sent }), stderr: INVALID },
      { name: 'a chunked pairing', command: ['login'], action: 'begin', answer: hugeAnswer('chunked', { sent }), stderr: INVALID },
      {
        name: 'a refusal with a body past the bound', action: 'projects', answer: hugeAnswer('chunked', { status: 500, sent }),
        stderr: 'Error: The kolvi app returned 500 Internal Server Error\n',
      },
      {
        // Refused on the head: waiting for the rest would take the call's whole 8 seconds.
        name: 'a length past the bound, with little sent', action: 'projects', stderr: INVALID, within: 4000,
        answer: {
          raw: async (socket) => {
            sent.bytes = 0;
            await write(socket, 'HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\n\r\n[');
            await new Promise((resolve) => (socket.destroyed ? resolve() : socket.once('close', resolve)));
          },
        },
      },
      {
        // Taken at its word: what follows the declared length is not read.
        name: 'a length that lies low', action: 'projects', code: 0, stderr: '',
        answer: {
          raw: async (socket) => {
            const json = '{"projects":[]}';
            await write(socket, `HTTP/1.1 200 OK\r\nContent-Length: ${json.length}\r\n\r\n${json}`);
            sent.bytes = 0;
            for (let left = SENT; left > 0 && (await write(socket, PIECE)); left -= PIECE.length) sent.bytes += PIECE.length;
          },
        },
      },
      {
        name: 'a dense answer to a call that drops it', command: ['stop', '--project', DEFAULT_PROJECT_ID], action: 'stop',
        answer: denseAnswer(sent), code: 0, stdout: 'Preview stopped.\n', stderr: '',
      },
    ];
    for (const c of cases) {
      standin.on(c.action, c.answer);
      const run = await runMeasured(c.command ?? ['status'], standin);
      t.diagnostic(`${c.name}: ${Math.round(run.peak / MiB)} MiB resident at most, ${Math.round(sent.bytes / MiB)} MiB sent, ${run.ms} ms`);
      if (memoryCounts) assert.ok(run.peak < HELD, `${c.name}: ${Math.round(run.peak / MiB)} MiB resident at most`);
      assert.ok(sent.bytes < HELD, `${c.name}: ${Math.round(sent.bytes / MiB)} MiB of the answer let through`);
      assert.equal(run.stderr, c.stderr, c.name);
      assert.equal(run.stdout, c.stdout ?? '', c.name);
      assert.equal(run.code, c.code ?? 1, c.name);
      if (c.within) assert.ok(run.ms < c.within, `${c.name}: ended after ${run.ms} ms`);
      standin.on(c.action, undefined);
    }
  } finally {
    await standin.close();
  }
});

test('the gateway refuses access on an access check answered past the bound, and holds none of it', async (t) => {
  await withShare({ appPort: sample.port }, async (share, standin) => {
    const cookie = await share.openAccess();
    const page = () => request(share.gatewayPort, '/', { host: share.host, headers: { cookie, 'sec-fetch-dest': 'document' } });
    assert.equal((await page()).status, 200);
    const before = peakRss(share.child.pid);

    const sent = {};
    standin.on('preview-check', hugeAnswer('chunked', { sent }));
    const refused = await page();
    const grew = peakRss(share.child.pid) - before;
    t.diagnostic(`the share grew by ${Math.round(grew / MiB)} MiB at most; ${Math.round(sent.bytes / MiB)} MiB sent`);
    if (memoryCounts) assert.ok(grew < HELD, `the share grew by ${Math.round(grew / MiB)} MiB`);
    assert.ok(sent.bytes < HELD, `${Math.round(sent.bytes / MiB)} MiB of the answer let through`);
    assert.equal(refused.status, 403);
    assert.equal(refused.body.toString(), 'Preview access ended. Return to your kolvi invitation.');

    standin.on('preview-check', undefined);
    assert.equal((await page()).status, 200);
  });
});

test('the feedback endpoint passes on no answer that would cost many times its size to read', async (t) => {
  await withShare({ appPort: sample.port }, async (share, standin) => {
    const cookie = await share.openAccess();
    const post = () => request(share.gatewayPort, '/__kolvi/review', {
      method: 'POST', host: share.host, body: '{"action":"list"}',
      headers: { cookie, origin: new URL(share.origin).origin, 'content-type': 'application/json' },
    });
    const before = peakRss(share.child.pid);
    standin.on('preview-review', denseAnswer());
    const refused = await post();
    const grew = peakRss(share.child.pid) - before;
    t.diagnostic(`the share grew by ${Math.round(grew / MiB)} MiB at most`);
    if (memoryCounts) assert.ok(grew < HELD, `the share grew by ${Math.round(grew / MiB)} MiB`);
    assert.equal(refused.status, 502);
    assert.equal(refused.body.toString(), 'Feedback is temporarily unavailable. Try again.');

    standin.on('preview-review', undefined);
    const answered = await post();
    assert.equal(answered.status, 200);
    assert.equal(answered.body.toString(), '{"input":{"action":"list"},"ok":true}');
  });
});

test('the relay refuses a tunnel whose authentication is answered past the bound, and holds none of it', async (t) => {
  const standin = await startStandin();
  const host = 'preview.test:8080';
  const relay = await startRelay({ standin, origins: [`http://${host}`] });
  try {
    const lease = standin.addLease();
    const before = peakRss(relay.child.pid);
    const sent = {};
    standin.on('relay-auth', hugeAnswer('length', { sent }));
    const outcome = await connectPeer({ port: relay.port, host, lease }).then((peer) => (peer.close(), 'ok'), (e) => e.message);
    const grew = peakRss(relay.child.pid) - before;
    t.diagnostic(`the relay grew by ${Math.round(grew / MiB)} MiB at most; ${Math.round(sent.bytes / MiB)} MiB sent`);
    if (memoryCounts) assert.ok(grew < HELD, `the relay grew by ${Math.round(grew / MiB)} MiB`);
    assert.ok(sent.bytes < HELD, `${Math.round(sent.bytes / MiB)} MiB of the answer let through`);
    assert.equal(outcome, 'closed before ok');

    standin.on('relay-auth', undefined);
    const peer = await connectPeer({ port: relay.port, host, lease });
    peer.close();
  } finally {
    await relay.stop();
    await standin.close();
  }
});
