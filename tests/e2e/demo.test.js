// scripts/demo as a newcomer runs it in a terminal: the link, then Ctrl-C, which reaches every
// process of the terminal's foreground group at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { fileURLToPath } from 'node:url';
import { cookiePair } from './lib/http.js';
import { kolviBin, kolviEnv, waitFor, watchProcess } from './lib/run.js';

const demo = fileURLToPath(new URL('./demo.js', import.meta.url));

// A forward proxy for kolvi's calls to the stand-in that holds each one for `delayMs` before
// passing it on, and passes on nothing whose caller has gone meanwhile: the web app a share
// talks to is seldom a millisecond away.
function slowProxy(delayMs) {
  const server = http.createServer((req, res) => {
    setTimeout(() => {
      if (req.socket.destroyed) return;
      const target = new URL(req.url);
      const up = http.request({ host: target.hostname, port: target.port, path: target.pathname, method: req.method, headers: req.headers }, (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
      up.on('error', () => res.destroy());
      req.pipe(up);
    }, delayMs);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function get(url, cookie) {
  return new Promise((resolve, reject) => {
    http.get(url, { headers: cookie ? { cookie } : {}, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve(res));
    }).on('error', reject);
  });
}

// Three runs one after another: each must start afresh after the last one's Ctrl-C, and the
// moment at which the signal reaches each process differs from run to run.
test('Ctrl-C at the terminal ends the demo after the share has reported its bytes and stopped the lease, run after run', { timeout: 90_000 }, async () => {
  const proxy = await slowProxy(300);
  try {
    for (let run = 1; run <= 3; run++) await ctrlC(proxy, run);
  } finally {
    proxy.close();
  }
});

async function ctrlC(proxy, round) {
  // Its own process group, as a terminal gives the command it runs.
  const child = spawn(process.execPath, [demo], {
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: kolviEnv({ KOLVI_BIN: kolviBin, HTTP_PROXY: `http://127.0.0.1:${proxy.address().port}`, http_proxy: undefined, NO_PROXY: undefined, no_proxy: undefined }),
  });
  const run = watchProcess(child);
  try {
    const link = await waitFor(() => run.stdout.match(/^ {2}(http:\/\/localhost:\d+\/__kolvi\/open\?code=\S+)$/m)?.[1], run, 'review link', 30_000);
    const opened = await get(link);
    assert.equal(opened.statusCode, 303);
    const page = await get(new URL(opened.headers.location, link), cookiePair(opened.headers['set-cookie']));
    assert.equal(page.statusCode, 200);

    process.kill(-child.pid, 'SIGINT');
    const exit = await run.exited;
    const what = `run ${round}: ${exit.stderr}`;
    assert.equal(exit.code, 0, what);
    const calls = [...exit.stderr.matchAll(/^web app: POST \/api\/cli (\S+)$/gm)].map((m) => m[1]);
    // The page's bytes went out in a last report, then the lease was stopped.
    assert.ok(calls.indexOf('heartbeat', calls.indexOf('preview-check')) > 0, what);
    assert.deepEqual(calls.slice(-2), ['heartbeat', 'stop'], what);
    assert.doesNotMatch(exit.stderr, /ended by/, what);
  } finally {
    if (child.exitCode === null && child.signalCode === null) process.kill(-child.pid, 'SIGKILL');
  }
}
