// `kolvi share` in local mode: the start request, the gateway, the heartbeat's usage reports and
// the ordered ending.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startStandin, DEFAULT_PROJECT_ID } from './standin/standin.js';
import { startSampleApp, patternBytes } from './sample-app/index.js';
import { startShare, spawnShare, withShare } from './lib/share.js';
import { request } from './lib/http.js';
import { shutListener } from './lib/run.js';

let sample;
before(async () => {
  sample = await startSampleApp();
});
after(async () => {
  await sample.close();
});

// A share of the sample app (see withShare in lib/share.js).
const withLocalShare = (options, body) => withShare({ appPort: sample.port, ...options }, body);

// A request through the share's gateway with its access cookie.
const fromGateway = (share, cookie, path) => request(share.gatewayPort, path, { host: share.host, headers: { cookie } });

// Lets the heartbeat call that just arrived finish, so that what the test counts is settled.
const settle = () => new Promise((r) => setTimeout(r, 1000));

function reportedBytes(standin) {
  return standin.callsFor('heartbeat').reduce((sum, c) => sum + (c.body.bytesTransferred ?? 0), 0);
}

test('the heartbeats report exactly the bytes the gateway served, numbered only when they carry bytes', async () => {
  await withLocalShare({}, async (share, standin) => {
    // The system-chosen port is the one announced to the web app, not 0.
    assert.match(share.origin, /^http:\/\/localhost:\d+\/$/);
    assert.notEqual(share.gatewayPort, 0);
    assert.equal(standin.callsFor('start')[0].body.origin, share.origin);
    assert.match(share.startLine, new RegExp(`^Preview ${share.origin} is online \\(local port ${sample.port} via local gateway\\)\\. Send the client invitation from the project dashboard\\.$`));

    const first = await standin.waitForCall('heartbeat');
    assert.deepEqual(first.body, { action: 'heartbeat', leaseId: share.lease.leaseId });

    const cookie = await share.openAccess();
    const get = (path) => fromGateway(share, cookie, path);
    let served = 0;
    const page = await get('/');
    assert.equal(page.status, 200);
    assert.match(page.body.toString(), /<script defer src="\/__kolvi\/widget\.js" data-review="[^"]+"><\/script><\/body>/);
    served += page.body.length;
    const big = await get('/big.html');
    assert.ok(!big.body.toString().includes('/__kolvi/widget.js'));
    served += big.body.length;
    const download = await get('/bytes/3000000');
    assert.ok(download.body.equals(patternBytes(0, 3_000_000)));
    served += download.body.length;

    // Wait for a report after the traffic, then for a quiet one.
    await standin.waitForCall('heartbeat', { count: 3, timeoutMs: 20_000 });
    const reports = standin.callsFor('heartbeat').map((c) => c.body);
    assert.equal(reportedBytes(standin), served);
    const numbered = reports.filter((r) => r.bytesTransferred !== undefined);
    assert.deepEqual(numbered.map((r) => r.usageSeq), numbered.map((_, i) => i + 1));
    for (const r of reports) assert.equal('usageSeq' in r, 'bytesTransferred' in r);

    await settle();
    const exit = await share.interrupt();
    assert.equal(exit.code, 0, exit.stderr);
    const stops = standin.callsFor('stop');
    assert.equal(stops.length, 1);
    assert.deepEqual(stops[0].body, { action: 'stop', leaseId: share.lease.leaseId });
  });
});

test('a failed heartbeat is retried with its bytes under the next sequence number', async () => {
  let heartbeats = 0;
  const heartbeat = () => (++heartbeats === 2 ? { status: 500, json: { message: 'busy' } } : undefined);
  await withLocalShare({ handlers: { heartbeat } }, async (share, standin) => {
    await standin.waitForCall('heartbeat');
    const cookie = await share.openAccess();
    const res = await fromGateway(share, cookie, '/bytes/1000');
    assert.equal(res.body.length, 1000);
    await share.waitForStderr('Could not refresh the preview lease. Retrying.\n', 20_000);
    await standin.waitForCall('heartbeat', { count: 3, timeoutMs: 20_000 });
    const [, failed, retried] = standin.callsFor('heartbeat').map((c) => c.body);
    assert.equal(failed.bytesTransferred, 1000);
    assert.equal(failed.usageSeq, 1);
    assert.equal(retried.bytesTransferred, 1000);
    assert.equal(retried.usageSeq, 2);
  });
});

// A termination request (process managers such as concurrently, docker or systemd, `kill`) and a
// closed terminal end the share as Ctrl-C does.
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) test(`${signal} reports the bytes served since the last heartbeat, once, before the stop`, async () => {
  await withLocalShare({}, async (share, standin) => {
    await standin.waitForCall('heartbeat');
    const cookie = await share.openAccess();
    const res = await fromGateway(share, cookie, '/bytes/5000');
    assert.equal(res.body.length, 5000);
    await settle();
    share.child.kill(signal);
    const exit = await share.exited;
    assert.equal(exit.code, 0, exit.stderr);
    assert.equal(reportedBytes(standin), 5000);
    const actions = standin.calls.map((c) => c.action).filter((a) => a === 'heartbeat' || a === 'stop');
    assert.equal(actions.at(-1), 'stop');
    assert.equal(actions.at(-2), 'heartbeat');
    assert.equal(standin.callsFor('heartbeat').at(-1).body.usageSeq, 1);
  });
});

test('a share started with hang-ups ignored (nohup) keeps running through one', async () => {
  await withLocalShare({ ignoring: ['HUP'] }, async (share, standin) => {
    await standin.waitForCall('heartbeat');
    await settle();
    share.child.kill('SIGHUP');
    await settle();
    const cookie = await share.openAccess();
    const res = await fromGateway(share, cookie, '/bytes/100');
    assert.equal(res.status, 200);
    assert.equal(standin.callsFor('stop').length, 0);
    const exit = await share.interrupt();
    assert.equal(exit.code, 0, exit.stderr);
  });
});

test('a second Ctrl-C while the last report hangs ends the share at once', async () => {
  await withLocalShare({}, async (share, standin) => {
    await standin.waitForCall('heartbeat');
    const cookie = await share.openAccess();
    await fromGateway(share, cookie, '/bytes/5000');
    await settle();
    standin.on('heartbeat', { delayMs: 20_000, json: { ok: true } });
    share.child.kill('SIGINT');
    await standin.waitForCall('heartbeat', { count: 2 });
    const asked = Date.now();
    share.child.kill('SIGINT');
    const exit = await share.exited;
    assert.ok(Date.now() - asked < 3000, `ended ${Date.now() - asked} ms after the second Ctrl-C`);
    assert.equal(exit.signal, 'SIGINT');
  });
});

test('a second Ctrl-C while a heartbeat call hangs ends the share at once', async () => {
  await withLocalShare({}, async (share, standin) => {
    await standin.waitForCall('heartbeat');
    standin.on('heartbeat', { delayMs: 20_000, json: { ok: true } });
    standin.on('stop', { delayMs: 20_000, json: { ok: true } });
    await standin.waitForCall('heartbeat', { count: 2, timeoutMs: 20_000 });
    share.child.kill('SIGINT');
    await new Promise((r) => setTimeout(r, 500));
    const asked = Date.now();
    share.child.kill('SIGINT');
    const exit = await share.exited;
    assert.ok(Date.now() - asked < 3000, `ended ${Date.now() - asked} ms after the second Ctrl-C`);
    assert.equal(exit.signal, 'SIGINT');
  });
});

test('Ctrl-C during a heartbeat call that fails still sends its bytes in the last report', async () => {
  let heartbeats = 0;
  const heartbeat = () => (++heartbeats === 2 ? { delayMs: 1500, status: 500, json: { message: 'busy' } } : undefined);
  await withLocalShare({ handlers: { heartbeat } }, async (share, standin) => {
    await standin.waitForCall('heartbeat');
    const cookie = await share.openAccess();
    assert.equal((await fromGateway(share, cookie, '/bytes/4000')).body.length, 4000);
    await standin.waitForCall('heartbeat', { count: 2, timeoutMs: 20_000 });
    const exit = await share.interrupt();
    assert.equal(exit.code, 0, exit.stderr);
    // Nothing is retried once the share ends, so no retry is announced.
    assert.equal(exit.stderr, '');
    const reports = standin.callsFor('heartbeat').map((c) => c.body);
    assert.equal(reports.length, 3);
    assert.deepEqual([reports[1].bytesTransferred, reports[2].bytesTransferred], [4000, 4000]);
    assert.deepEqual([reports[1].usageSeq, reports[2].usageSeq], [1, 2]);
    assert.equal(standin.calls.at(-1).action, 'stop');
  });
});

test('Ctrl-C while the lease is being started stops the lease the web app granted', async () => {
  const start = async () => {
    await new Promise((r) => setTimeout(r, 1500));
    return undefined; // the stand-in's own lease
  };
  const standin = await startStandin({ handlers: { start } });
  try {
    const run = spawnShare({ standin, appPort: sample.port, args: ['--gateway-port', '0'] });
    await standin.waitForCall('start');
    run.child.kill('SIGINT');
    const exit = await run.exited;
    assert.equal(exit.signal, null, 'the process was ended by the signal');
    assert.equal(exit.code, 0, exit.stderr);
    assert.equal(exit.stdout, '');
    assert.equal(exit.stderr, '');
    assert.deepEqual(standin.calls.map((c) => c.action), ['start', 'stop']);
    assert.deepEqual(standin.callsFor('stop')[0].body, { action: 'stop', leaseId: standin.lastLease.leaseId });
  } finally {
    await standin.close();
  }
});

test('heartbeats missed while the share was stopped are passed over, not sent in a burst', { timeout: 60_000 }, async () => {
  await withLocalShare({}, async (share, standin) => {
    await standin.waitForCall('heartbeat');
    await new Promise((r) => setTimeout(r, 500));
    // Stopped (Ctrl-Z) across the ticks due at 6 and 12 s and resumed at 13.5 s: one report goes
    // out at once, and the next is due on the grid at 18 s.
    share.child.kill('SIGSTOP');
    await new Promise((r) => setTimeout(r, 13_000));
    const before = standin.callsFor('heartbeat').length;
    share.child.kill('SIGCONT');
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal(standin.callsFor('heartbeat').length - before, 1);
    const exit = await share.interrupt();
    assert.equal(exit.code, 0, exit.stderr);
  });
});

test('Ctrl-C during a slow heartbeat call still ends in the last report and the stop', async () => {
  let heartbeats = 0;
  const heartbeat = () => (++heartbeats === 2 ? { delayMs: 1500, json: {} } : undefined);
  await withLocalShare({ handlers: { heartbeat } }, async (share, standin) => {
    await standin.waitForCall('heartbeat');
    const cookie = await share.openAccess();
    const res = await fromGateway(share, cookie, '/bytes/4000');
    assert.equal(res.body.length, 4000);
    await standin.waitForCall('heartbeat', { count: 2, timeoutMs: 20_000 });
    await new Promise((r) => setTimeout(r, 300));
    const more = await fromGateway(share, cookie, '/bytes/700');
    assert.equal(more.body.length, 700);
    const exit = await share.interrupt();
    assert.equal(exit.signal, null, 'the process was ended by the signal');
    assert.equal(exit.code, 0, exit.stderr);
    assert.equal(reportedBytes(standin), 4700);
    const actions = standin.calls.map((c) => c.action).filter((a) => a === 'heartbeat' || a === 'stop');
    assert.deepEqual(actions.slice(-3), ['heartbeat', 'heartbeat', 'stop']);
  });
});

test('a refusal that ends the lease prints its message, stops the lease and exits 0', async () => {
  const cases = [
    { answer: { status: 402, json: { message: 'Your plan has no preview minutes left.' } }, line: 'Your plan has no preview minutes left.' },
    { answer: { status: 401, body: '' }, line: 'The kolvi app returned 401 Unauthorized' },
    // The web app's words reach the terminal as text: no escape sequence of theirs runs there.
    { answer: { status: 410, json: { message: '\x1b]0;pwned\x07\x1b[2JLease ended.\r' } }, line: '\\x1b]0;pwned\\x07\\x1b[2JLease ended.\\x0d' },
  ];
  await Promise.all(
    cases.map(async ({ answer, line }) => {
      const standin = await startStandin({ handlers: { heartbeat: answer } });
      const run = spawnShare({ standin, appPort: sample.port, args: ['--gateway-port', '0'] });
      const exit = await run.exited;
      try {
        assert.equal(exit.code, 0, exit.stderr);
        assert.equal(exit.stderr, `${line}\n`);
        assert.match(exit.stdout, /^Preview .* is online/);
        const stops = standin.callsFor('stop');
        assert.deepEqual(stops.map((c) => c.body), [{ action: 'stop', leaseId: standin.lastLease.leaseId }]);
      } finally {
        await standin.close();
      }
    }),
  );
});

test('a failing stop at the end changes nothing in the output', async () => {
  await withLocalShare({ handlers: { stop: { status: 500, body: 'no' } } }, async (share, standin) => {
    await standin.waitForCall('heartbeat');
    await settle();
    const exit = await share.interrupt();
    assert.equal(exit.code, 0);
    assert.equal(exit.stderr, '');
    assert.equal(exit.stdout, `${share.startLine}\n`);
  });
});

test('nothing reaches the web app when the gateway cannot listen, the ports are equal or the app port is 0', async () => {
  const taken = net.createServer();
  await new Promise((r) => taken.listen(0, '127.0.0.1', r));
  const takenPort = taken.address().port;
  const standin = await startStandin();
  try {
    const busy = await spawnShare({ standin, appPort: sample.port, args: ['--gateway-port', String(takenPort)] }).exited;
    assert.equal(busy.code, 1);
    assert.equal(busy.stderr, 'Error: Could not bind the local preview gateway\n\nCaused by:\n    Address already in use\n');

    const same = await spawnShare({ standin, appPort: 4100 }).exited;
    assert.equal(same.code, 1);
    assert.equal(same.stderr, 'Error: Choose a different gateway port from the local app port\n');
    // No app listens on port 0, in either mode: such a share could only ever refuse reviewers.
    for (const args of [['--gateway-port', '0'], ['--tunnel']]) {
      const zero = await spawnShare({ standin, appPort: 0, args }).exited;
      assert.deepEqual([zero.code, zero.stdout, zero.stderr], [1, '', 'Error: The local app port must not be 0\n'], args.join(' '));
    }
    assert.equal(standin.callsFor('start').length, 0);
  } finally {
    taken.close();
    await standin.close();
  }
});

test('the mode follows --tunnel, the app origin and the preview URL', async () => {
  const standin = await startStandin();
  try {
    // http preview URL on a loopback app: local mode, and its text is the lease origin asked for.
    const local = await startShare({
      standin, appPort: sample.port,
      args: ['--gateway-port', '0', '--preview-url', 'HTTP://Preview.Example:8080'],
    });
    assert.match(local.startLine, /via local gateway\)/);
    assert.equal(standin.callsFor('start').at(-1).body.origin, 'http://preview.example:8080/');
    local.child.kill('SIGKILL');

    // https preview URL, or --tunnel: tunnel mode, which binds a system-chosen port even when
    // the local app's port is the default gateway port.
    for (const args of [['--preview-url', 'https://p.example'], ['--tunnel']]) {
      const run = await startShare({ standin, appPort: 4100, args });
      run.child.kill('SIGKILL');
      assert.match(run.startLine, /via reverse tunnel\)/);
    }
    const starts = standin.callsFor('start').slice(-2).map((c) => c.body);
    assert.equal(starts[0].origin, 'https://p.example/');
    assert.equal('origin' in starts[1], false);
    assert.equal(starts[1].projectId, DEFAULT_PROJECT_ID);
  } finally {
    await standin.close();
  }
});

test('a tunnel-mode lease without a tunnel secret ends the share after the start line, without a stop', async () => {
  const standin = await startStandin();
  standin.on('start', (call) => {
    const lease = standin.addLease({ origin: 'https://preview.kolvi.test/' });
    return { json: { leaseId: lease.leaseId, origin: lease.origin } };
  });
  try {
    const exit = await spawnShare({ standin, appPort: sample.port, args: ['--tunnel'] }).exited;
    assert.equal(exit.code, 1);
    assert.match(exit.stdout, /^Preview https:\/\/preview\.kolvi\.test\/ is online .* via reverse tunnel\)/);
    assert.equal(exit.stderr, 'Error: App did not return a tunnel secret\n');
    assert.equal(standin.callsFor('stop').length, 0);
  } finally {
    await standin.close();
  }
});

test('a gateway that can no longer accept ends the share with its error, after a stop', async (t) => {
  await withLocalShare({}, async (share, standin) => {
    await standin.waitForCall('heartbeat');
    const skip = await shutListener(share.child.pid, share.gatewayPort);
    if (skip) return t.skip(skip);
    const exit = await Promise.race([share.exited, new Promise((r) => setTimeout(() => r(null), 15_000))]);
    assert.ok(exit, `the share went on without its gateway; stderr: ${share.stderr}`);
    assert.equal(exit.code, 1);
    assert.equal(exit.stderr, 'Error: Preview gateway ended unexpectedly\n\nCaused by:\n    Invalid argument\n');
    assert.equal(exit.stdout, `${share.startLine}\n`);
    assert.deepEqual(standin.callsFor('stop').map((c) => c.body), [{ action: 'stop', leaseId: share.lease.leaseId }]);
    // The stop is the last call: no heartbeat follows it.
    assert.equal(standin.calls.at(-1).action, 'stop');
  });
});
