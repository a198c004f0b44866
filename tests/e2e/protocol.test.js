// Calls to the web app as the real binary makes them: the request on the wire, how answers are
// sorted into the three failures, the 8-second limit, proxies (through Debian's tinyproxy) and
// the built-in root certificates.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { runKolvi } from './lib/run.js';
import { startStandin, DEFAULT_PROJECT_ID } from './standin/standin.js';
import { makeTestCertificates } from './standin/tls.js';
import { startTinyproxy } from './lib/tinyproxy.js';

const NO_PROXY_ENV = {
  http_proxy: undefined, HTTP_PROXY: undefined, https_proxy: undefined, HTTPS_PROXY: undefined,
  all_proxy: undefined, ALL_PROXY: undefined, no_proxy: undefined, NO_PROXY: undefined,
};

// `kolvi stop --project ...` with the stand-in's device token: one call, answer not used.
function stop(app, env = {}) {
  return runKolvi(['--app', app.origin, 'stop', '--project', DEFAULT_PROJECT_ID], {
    env: {
      ...NO_PROXY_ENV,
      KOLVI_CONFIG_DIR: mkdtempSync(path.join(tmpdir(), 'kolvi-protocol-')),
      KOLVI_CLI_TOKEN: app.deviceToken,
      ...env,
    },
  });
}

const failure = (message, ...causes) =>
  `Error: ${message}\n` + (causes.length ? `\nCaused by:\n${causes.map((c) => `    ${c}\n`).join('')}` : '');

describe('answers of the web app', () => {
  let app;
  before(async () => {
    app = await startStandin();
  });
  after(() => app.close());

  test('the request: POST /api/cli, JSON body, bearer credential, nothing of our own', async () => {
    const r = await stop(app);
    assert.equal(r.stdout, 'Preview stopped.\n');
    const call = app.calls.at(-1);
    assert.equal(call.method, 'POST');
    assert.equal(call.path, '/api/cli');
    assert.equal(call.rawBody, `{"action":"stop","projectId":"${DEFAULT_PROJECT_ID}"}`);
    assert.equal(call.headers['content-type'], 'application/json');
    assert.equal(call.headers.authorization, `Bearer ${app.deviceToken}`);
    assert.equal(call.headers.accept, '*/*');
    assert.equal(call.headers['user-agent'], undefined);
    assert.equal(call.headers.expect, undefined);
  });

  const cases = [
    { name: '200 with an empty body', answer: { status: 200, body: '' },
      stderr: failure('Invalid response from kolvi', 'EOF while parsing a value at line 1 column 0') },
    { name: '204', answer: { status: 204 },
      stderr: failure('Invalid response from kolvi', 'EOF while parsing a value at line 1 column 0') },
    { name: 'JSON sent as text/plain', answer: { body: '{"ok":true}', headers: { 'content-type': 'text/plain' } },
      stdout: 'Preview stopped.\n' },
    { name: '404 with a message', answer: { status: 404, json: { message: 'No such project', code: 7 } },
      stderr: failure('No such project') },
    { name: '500 with HTML', answer: { status: 500, body: '<h1>Oops</h1>', headers: { 'content-type': 'text/html' } },
      stderr: failure('The kolvi app returned 500 Internal Server Error') },
    { name: '599', answer: { status: 599 }, stderr: failure('The kolvi app returned 599 <unknown status code>') },
    { name: '302 is not followed', answer: { status: 302, headers: { location: '/api/cli?again' } },
      stderr: failure('The kolvi app returned 302 Found') },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      app.once('stop', c.answer);
      const before = app.calls.length;
      const r = await stop(app);
      assert.equal(app.calls.length, before + 1, 'exactly one request');
      if (c.stdout) {
        assert.deepEqual([r.code, r.stdout, r.stderr], [0, c.stdout, '']);
      } else {
        assert.deepEqual([r.code, r.stdout, r.stderr], [1, '', c.stderr]);
      }
    });
  }

  test('a credential with a line feed fails before anything is sent, and is not shown', async () => {
    const before = app.calls.length;
    const r = await stop(app, { KOLVI_CLI_TOKEN: 'abc\ndef' });
    assert.equal(r.code, 1);
    assert.match(r.stderr, /^Error: Could not reach the kolvi app\n\nCaused by:\n/);
    assert.doesNotMatch(r.stderr, /abc|def/);
    assert.equal(app.calls.length, before);
  });
});

test('the 8-second limit: a late answer and a stalled body', async () => {
  const app = await startStandin({
    handlers: {
      stop: (call) => (call.bearer === 'late' ? { delayMs: 9000, json: {} } : { stallMs: 9000, json: { ok: true } }),
    },
  });
  try {
    const started = Date.now();
    const [late, stalled] = await Promise.all([
      stop(app, { KOLVI_CLI_TOKEN: 'late' }),
      stop(app, { KOLVI_CLI_TOKEN: 'stalled' }),
    ]);
    const elapsed = Date.now() - started;
    assert.match(late.stderr, /^Error: Could not reach the kolvi app\n\nCaused by:\n {4}Timeout was reached/);
    assert.match(stalled.stderr, /^Error: Invalid response from kolvi\n\nCaused by:\n {4}Timeout was reached/);
    assert.equal(late.code, 1);
    assert.equal(stalled.code, 1);
    assert.ok(elapsed >= 7900, `gave up after ${elapsed} ms`);
  } finally {
    await app.close();
  }
});

// ---- proxies, with a real one ----

describe('proxies from the environment', () => {
  let app;
  let proxy;
  let tls;
  let secure;
  before(async () => {
    app = await startStandin();
    proxy = await startTinyproxy();
    tls = makeTestCertificates();
    secure = await startStandin({ tls: { key: tls.keyPem, cert: tls.certPem } });
  });
  after(async () => {
    await app.close();
    await secure.close();
    await proxy.close();
  });

  const target = () => `POST ${app.origin}/api/cli HTTP/1.1`;

  for (const name of ['HTTP_PROXY', 'http_proxy']) {
    test(`${name} carries calls to an http origin`, async () => {
      const r = await stop(app, { [name]: proxy.url });
      assert.equal(r.stdout, 'Preview stopped.\n', r.stderr);
      assert.ok(proxy.log().includes(target()), proxy.log());
      assert.match(app.calls.at(-1).headers.via ?? '', /tinyproxy/);
    });
  }

  test('NO_PROXY exempts the app host', async () => {
    const before = proxy.log().split(target()).length;
    const r = await stop(app, { HTTP_PROXY: proxy.url, NO_PROXY: '127.0.0.1' });
    assert.equal(r.stdout, 'Preview stopped.\n', r.stderr);
    assert.equal(proxy.log().split(target()).length, before);
    assert.equal(app.calls.at(-1).headers.via, undefined);
  });

  test('HTTPS_PROXY tunnels an https origin, whose certificate is still checked', async () => {
    const r = await stop(secure, { HTTPS_PROXY: proxy.url });
    assert.ok(proxy.log().includes(`CONNECT 127.0.0.1:${secure.port} HTTP/1.1`), proxy.log());
    assert.equal(r.code, 1);
    assert.match(r.stderr, /^Error: Could not reach the kolvi app\n\nCaused by:\n {4}SSL peer certificate or SSH remote key was not OK: SSL certificate problem: unable to get local issuer certificate\n$/);
  });

  test('a certificate from an unknown CA is refused, whatever the environment offers', async () => {
    const r = await stop(secure, { SSL_CERT_FILE: tls.caFile, CURL_CA_BUNDLE: tls.caFile, SSL_CERT_DIR: tls.dir });
    assert.equal(r.code, 1);
    assert.match(r.stderr, /^Error: Could not reach the kolvi app\n\nCaused by:\n {4}SSL peer certificate or SSH remote key was not OK: SSL certificate problem: unable to get local issuer certificate\n$/);
    assert.equal(secure.calls.length, 0);
  });
});
