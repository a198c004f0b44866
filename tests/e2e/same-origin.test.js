// Requests that are same-origin in the browser stay same-origin for the local app, on both
// roads: the preview's own Origin reaches the app as the app's own, and the app's redirects to
// its own address come back as the preview's. The sample app refuses what its Origin/Host
// check calls cross-site, as many frameworks and dev servers do.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { startStandin } from './standin/standin.js';
import { startSampleApp } from './sample-app/index.js';
import { startShare } from './lib/share.js';
import { startRoad } from './lib/road.js';
import { request } from './lib/http.js';

const roads = {};
let standin;
let sample;
let share;
let road;

before(async () => {
  standin = await startStandin();
  sample = await startSampleApp();
  share = await startShare({ standin, appPort: sample.port, args: ['--gateway-port', '0'] });
  roads.local = {
    origin: new URL(share.origin).origin, port: share.gatewayPort, host: share.host,
    cookie: await share.openAccess(), sample,
  };
  road = await startRoad();
  roads.public = {
    origin: `http://${road.publicHost}`, port: road.relay.port, host: road.publicHost, cookie: road.cookie,
    sample: road.sample,
  };
});

after(async () => {
  await share?.interrupt();
  await sample?.close();
  await standin?.close();
  await road?.close();
});

const get = (r, path, opts = {}) =>
  request(r.port, path, { host: r.host, ...opts, headers: { cookie: r.cookie, ...opts.headers } });

// -> { opened, echoed: [texts], code } once the socket has closed or 10 s have passed.
function strictSocket(r, origin, path = '/ws/strict') {
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${r.port}${path}`, { headers: { host: r.host, cookie: r.cookie }, origin });
    const result = { opened: false, echoed: [] };
    const timer = setTimeout(() => ws.terminate(), 10_000);
    ws.on('open', () => {
      result.opened = true;
      ws.send('ping through');
    });
    ws.on('message', (data) => {
      result.echoed.push(String(data));
      ws.close(1000);
    });
    ws.on('unexpected-response', (req, res) => {
      result.status = res.statusCode;
      res.resume();
      ws.terminate();
    });
    ws.on('error', () => {});
    ws.on('close', (code) => {
      clearTimeout(timer);
      resolve({ ...result, code });
    });
  });
}

for (const name of ['local', 'public']) {
  test(`${name} road: a same-origin form post signs in and its redirect stays in the preview`, { timeout: 60_000 }, async () => {
    const r = roads[name];
    const post = (origin) => get(r, '/login', {
      method: 'POST', body: 'user=ada',
      headers: { origin, 'content-type': 'application/x-www-form-urlencoded', 'content-length': '8' },
    });
    const signedIn = await post(r.origin);
    assert.equal(signedIn.status, 302, signedIn.body.toString());
    assert.equal(signedIn.headers.location, `${r.origin}/account`);
    const session = [].concat(signedIn.headers['set-cookie']).find((c) => c.startsWith('session='));
    assert.equal(session, 'session=ada; Path=/; HttpOnly; SameSite=Lax');
    const account = await get(r, '/account', { headers: { cookie: `${r.cookie}; session=ada` } });
    assert.match(account.body.toString(), /Signed in as ada/);
    // The app saw its own origin, and only its own address as Host, by the name dev servers use.
    const seen = r.sample.requests.filter((q) => q.method === 'POST' && q.url === '/login').at(-1);
    assert.equal(seen.headers.origin, `http://localhost:${r.sample.port}`);
    assert.equal(seen.headers.host, `localhost:${r.sample.port}`);

    // Its cross-site check still works for everyone else.
    for (const foreign of ['http://evil.test', 'null', `${r.origin.replace(/:\d+$/, '')}:1`]) {
      const refused = await post(foreign);
      assert.equal(refused.status, 403, foreign);
      assert.equal(refused.body.toString(), 'origin does not match');
    }
  });

  test(`${name} road: redirects to the app's own address come back on the preview's origin`, { timeout: 60_000 }, async () => {
    const r = roads[name];
    const app = r.sample.port;
    const cases = [
      [`http://127.0.0.1:${app}/next?x=1`, `${r.origin}/next?x=1`],
      [`http://localhost:${app}/next?x=1#part`, `${r.origin}/next?x=1#part`],
      [`http://[::1]:${app}/`, `${r.origin}/`],
      ['http://example.test/next?x=1', 'http://example.test/next?x=1'],
      [`http://127.0.0.1:${app + 1 > 65535 ? app - 1 : app + 1}/next`, null],
      ['/next?x=1', '/next?x=1'],
    ];
    for (const [to, expected] of cases) {
      const res = await get(r, `/redirect?to=${encodeURIComponent(to)}`);
      assert.equal(res.status, 302, to);
      assert.equal(res.headers.location, expected ?? to, to);
    }
  });

  test(`${name} road: the app sends the reviewer back to the preview's page the form was posted from`, { timeout: 60_000 }, async () => {
    const r = roads[name];
    const back = (referer) => get(r, '/back', { method: 'POST', headers: { referer, 'content-length': '0' } });
    const app = `http://localhost:${r.sample.port}`;
    for (const [referer, seen, location] of [
      [`${r.origin}/pages/about/?tab=2`, `${app}/pages/about/?tab=2`, `${r.origin}/pages/about/?tab=2`],
      ['http://example.test/elsewhere', 'http://example.test/elsewhere', '/'],
      [`${r.origin}.evil.test/x`, `${r.origin}.evil.test/x`, '/'],
    ]) {
      const res = await back(referer);
      assert.equal(res.status, 303, referer);
      assert.equal(res.headers.location, location, referer);
      assert.equal(r.sample.requests.filter((q) => q.url === '/back').at(-1).headers.referer, seen, referer);
    }
  });

  test(`${name} road: the app's Origin-checked WebSocket opens from the preview, not from elsewhere`, { timeout: 60_000 }, async () => {
    const r = roads[name];
    const own = await strictSocket(r, r.origin);
    assert.deepEqual(own.echoed, ['ping through']);
    assert.equal(own.code, 1000);
    const foreign = await strictSocket(r, 'http://evil.test');
    // The app refuses, and so the upgrade is refused.
    assert.deepEqual(foreign.echoed, []);
    assert.equal(foreign.opened, false);
    assert.equal(foreign.status, 502);
    const upgrades = r.sample.requests.filter((q) => q.upgrade && q.url === '/ws/strict');
    assert.deepEqual(upgrades.slice(-2).map((q) => q.headers.origin), [`http://localhost:${r.sample.port}`, 'http://evil.test']);
    assert.equal(upgrades.at(-2).headers.host, `localhost:${r.sample.port}`);
  });

  test(`${name} road: a dev server's socket that lets in localhost pages only opens from the preview`, { timeout: 60_000 }, async () => {
    const r = roads[name];
    const own = await strictSocket(r, r.origin, '/ws/dev');
    assert.deepEqual(own.echoed, ['ping through']);
    assert.equal(own.code, 1000);
    const foreign = await strictSocket(r, 'http://evil.test', '/ws/dev');
    assert.deepEqual(foreign.echoed, []);
    assert.notEqual(foreign.code, 1000);
  });
}
