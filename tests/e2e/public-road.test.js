// The whole public road: a browser asks the relay, the relay carries the request through the
// reverse tunnel of `kolvi share --tunnel` to the gateway, which serves the sample app.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { startStandin } from './standin/standin.js';
import { startSampleApp, patternBytes } from './sample-app/index.js';
import { startShare } from './lib/share.js';
import { startRelay, startForwarder } from './lib/relay.js';
import { request } from './lib/http.js';

test('a page, a download and an upload travel relay -> tunnel -> gateway byte for byte', { timeout: 120_000 }, async () => {
  const standin = await startStandin();
  const sample = await startSampleApp();
  // The forwarder's port names the public origin before the relay has a port of its own.
  const fwd = await startForwarder();
  const publicHost = `localhost:${fwd.port}`;
  const relay = await startRelay({ standin, origins: [`http://${publicHost}`] });
  fwd.target = relay.port;
  let share;
  try {
    share = await startShare({ standin, appPort: sample.port, args: ['--tunnel', '--preview-url', `http://${publicHost}`] });
    assert.match(share.startLine, /via reverse tunnel\)/);
    await standin.waitForCall('relay-auth', { timeoutMs: 20_000 });
    // The tunnel is registered once the relay has said "ok"; give it a moment.
    let res;
    const code = standin.issueCode(share.lease.leaseId);
    for (let i = 0; i < 50; i++) {
      res = await request(fwd.port, `/__kolvi/open?code=${code}`, { host: publicHost });
      if (res.status === 303) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(res.status, 303, res.body.toString());
    const cookie = [].concat(res.headers['set-cookie']).map((c) => c.split(';')[0]).join('; ');
    const get = (path, opts = {}) => request(fwd.port, path, { host: publicHost, ...opts, headers: { cookie, ...opts.headers } });

    let page;
    for (let i = 0; i < 50; i++) {
      page = await get('/');
      if (page.status === 200) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(page.status, 200, page.body.toString());
    assert.match(page.body.toString(), /<script defer src="\/__kolvi\/widget\.js"/);

    const download = await get('/bytes/5000000');
    assert.equal(download.status, 200);
    assert.ok(download.body.equals(patternBytes(0, 5_000_000)));

    const upload = patternBytes(7, 3_000_000);
    const echo = await get('/upload', { method: 'POST', body: upload, headers: { 'content-type': 'application/octet-stream' } });
    assert.equal(echo.status, 200, echo.body.toString());
    assert.deepEqual(JSON.parse(echo.body), { bytes: upload.length, sha256: createHash('sha256').update(upload).digest('hex') });
  } finally {
    share?.child.kill('SIGKILL');
    await relay.stop();
    fwd.server.close();
    for (const s of fwd.sockets) s.destroy();
    await sample.close();
    await standin.close();
  }
});
