// login, status and stop with the real binary against the stand-in web app, and the device
// credential file they share.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { freePort } from './lib/ports.js';
import { runKolvi } from './lib/run.js';
import { startStandin } from './standin/standin.js';

const sha256 = (text) => createHash('sha256').update(text).digest('hex');
const PAIRING_ID = '9b2d6c1e-4f3a-4e7b-8c5d-0a1b2c3d4e5f';
const PROJECT = '67e55044-10b1-426f-9247-bb680e5fe0c8';
const SIGNED_IN = 'Signed in. Revoke this device from CLI devices in kolvi.\n';
const NO_PROXY_ENV = { http_proxy: undefined, HTTP_PROXY: undefined, https_proxy: undefined, HTTPS_PROXY: undefined, all_proxy: undefined, ALL_PROXY: undefined };

// A fresh credential directory per test, so tests can run side by side.
function configDir() {
  return mkdtempSync(path.join(tmpdir(), 'kolvi-account-'));
}

// Where kolvi keeps the credential of an app origin ("http://127.0.0.1:PORT").
function credentialFile(dir, origin) {
  return path.join(dir, `device-${sha256(origin).slice(0, 16)}.token`);
}

function kolvi(app, args, { dir = configDir(), env = {}, timeoutMs } = {}) {
  return runKolvi(['--app', app.origin, ...args], {
    env: { ...NO_PROXY_ENV, KOLVI_CONFIG_DIR: dir, ...env },
    timeoutMs,
  });
}

describe('login', () => {
  const apps = [];
  let app;
  const standin = async (options) => {
    app = await startStandin(options);
    apps.push(app);
    return app;
  };
  after(() => Promise.all(apps.map((a) => a.close())));

  test('pairs after a few polls and stores exactly the token, privately', async () => {
    const token = 'dev-tok\u00e9n-42';
    let polls = 0;
    await standin({
      handlers: {
        begin: { json: { id: PAIRING_ID.toUpperCase(), code: 'WXYZ-1234', url: 'https://kolvi.test/pair/abc' } },
        // Pending twice, in both forms a pending answer may take, then the token.
        exchange: () => ({ json: [{}, { token: null }][polls++] ?? { token } }),
      },
    });
    const dir = configDir();
    // A token in the environment is for the other commands: login sends no credential.
    const run = await kolvi(app, ['login'], { dir, env: { KOLVI_CLI_TOKEN: 'ignored' } });

    assert.equal(run.stderr, '');
    assert.equal(run.stdout, `Open https://kolvi.test/pair/abc in your browser.\nTerminal code: WXYZ-1234\n${SIGNED_IN}`);
    assert.equal(run.code, 0);

    const [begin] = app.callsFor('begin');
    const exchanges = app.callsFor('exchange');
    assert.equal(exchanges.length, 3);
    assert.match(begin.body.challenge, /^[0-9a-f]{64}$/);
    assert.equal(begin.rawBody, `{"action":"begin","challenge":"${begin.body.challenge}"}`);
    const { verifier } = exchanges[0].body;
    assert.match(verifier, /^[0-9a-f]{64}$/);
    assert.equal(sha256(verifier), begin.body.challenge);
    for (const call of [begin, ...exchanges]) {
      assert.equal(call.bearer, null);
      assert.equal(call.headers.authorization, undefined);
    }
    for (const call of exchanges) {
      assert.equal(call.rawBody, `{"action":"exchange","id":"${PAIRING_ID}","verifier":"${verifier}"}`);
    }
    // One 2-second wait before every poll (lower bounds only: a slow build may take longer).
    assert.ok(exchanges[0].at - begin.at >= 1900, `first poll after ${exchanges[0].at - begin.at} ms`);
    assert.ok(exchanges[1].at - exchanges[0].at >= 1900);

    const file = credentialFile(dir, app.origin);
    assert.deepEqual(readdirSync(dir), [path.basename(file)]);
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.deepEqual(readFileSync(file), Buffer.from(token, 'utf8'));

    // The stored credential is what status then sends (Node reads header bytes as Latin-1).
    app.deviceToken = Buffer.from(token, 'utf8').toString('latin1');
    const status = await kolvi(app, ['status'], { dir });
    assert.equal(status.code, 0, status.stderr);
    assert.equal(app.callsFor('projects')[0].bearer, app.deviceToken);
  });

  test('a refused exchange ends at once and keeps the earlier credential', async () => {
    await standin({ handlers: { exchange: { status: 403, json: { message: 'This pairing was denied' } } } });
    const dir = configDir();
    const file = credentialFile(dir, app.origin);
    writeFileSync(file, 'earlier', { mode: 0o600 });

    const run = await kolvi(app, ['login'], { dir });
    assert.equal(run.stderr, 'Error: This pairing was denied\n');
    assert.equal(run.code, 1);
    const [begin] = app.callsFor('begin');
    const lines = run.stdout.split('\n');
    assert.equal(lines.length, 3);
    assert.match(lines[0], /^Open http:\/\/127\.0\.0\.1:\d+\/pair\/[0-9a-f-]{36} in your browser\.$/);
    assert.match(lines[1], /^Terminal code: [0-9A-F]{8}$/);
    assert.equal(app.callsFor('exchange').length, 1);
    assert.ok(begin);
    assert.equal(readFileSync(file, 'utf8'), 'earlier');
    assert.deepEqual(readdirSync(dir), [path.basename(file)]);
  });

  test('a credential that cannot be stored is reported, without the success line', async () => {
    await standin();
    const dir = configDir();
    // A directory where the file belongs: the rename over it fails.
    mkdirSync(path.join(credentialFile(dir, app.origin), 'inside'), { recursive: true });
    const run = await kolvi(app, ['login'], { dir });
    assert.equal(run.code, 1);
    assert.ok(!run.stdout.includes('Signed in'));
    assert.match(run.stderr, /^Error: failed to persist temporary file: [^\n]+\n\nCaused by:\n {4}[^\n]+\n$/);
    assert.deepEqual(readdirSync(dir), [path.basename(credentialFile(dir, app.origin))]);
  });

  test('a token that could never be sent is refused and keeps the earlier credential', async () => {
    // Trailing white space is trimmed on reading, so only what is left after it counts.
    for (const token of ['dev\ntoken', 'dev\u0000token', 'dev\u007ftoken']) {
      await standin({ handlers: { exchange: { json: { token } } } });
      const dir = configDir();
      const file = credentialFile(dir, app.origin);
      writeFileSync(file, 'earlier', { mode: 0o600 });
      const run = await kolvi(app, ['login'], { dir });
      assert.equal(run.code, 1, JSON.stringify(token));
      assert.ok(!run.stdout.includes('Signed in'));
      assert.match(run.stderr, /^Error: Invalid response from kolvi\n\nCaused by:\n {4}the device credential contains a control character\n$/);
      assert.equal(readFileSync(file, 'utf8'), 'earlier');
    }
    await standin({ handlers: { exchange: { json: { token: 'dev-token\r\n' } } } });
    const dir = configDir();
    const run = await kolvi(app, ['login'], { dir });
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual(readFileSync(credentialFile(dir, app.origin)), Buffer.from('dev-token\r\n'));
  });

  test('an unusable pairing answer ends before any prompt', async () => {
    await standin({ handlers: { begin: { json: { id: PAIRING_ID, code: 'X' } } } });
    const run = await kolvi(app, ['login'], { dir: configDir() });
    assert.equal(run.code, 1);
    assert.equal(run.stdout, '');
    assert.match(run.stderr, /^Error: Invalid response from kolvi\n\nCaused by:\n {4}missing field `url`/);
    assert.equal(app.callsFor('exchange').length, 0);
  });
});

describe('status', () => {
  let app;
  before(async () => {
    app = await startStandin();
  });
  after(() => app.close());

  test('prints one line per project in the order received', async () => {
    app.on('projects', {
      json: {
        projects: [
          { id: PROJECT.toUpperCase(), name: 'Demo shop', online: true, preview_origin: 'https://demo.preview.kolvi.test' },
          { id: '00000000-0000-4000-8000-000000000001', name: 'Caf\u00e9  two', online: false, preview_origin: null },
          { id: '00000000000040008000000000000002', name: '', online: false },
        ],
      },
    });
    const run = await kolvi(app, ['status'], { env: { KOLVI_CLI_TOKEN: app.deviceToken } });
    assert.equal(run.stderr, '');
    assert.equal(
      run.stdout,
      `${PROJECT}  Demo shop  online  https://demo.preview.kolvi.test\n` +
        '00000000-0000-4000-8000-000000000001  Caf\u00e9  two  offline  \n' +
        '00000000-0000-4000-8000-000000000002    offline  \n',
    );
    assert.equal(run.code, 0);
    const call = app.callsFor('projects').at(-1);
    assert.equal(call.rawBody, '{"action":"projects"}');
    assert.equal(call.bearer, app.deviceToken);
  });

  test('an empty project list prints nothing', async () => {
    app.on('projects', { json: { projects: [] } });
    const run = await kolvi(app, ['status'], { env: { KOLVI_CLI_TOKEN: app.deviceToken } });
    assert.deepEqual([run.code, run.stdout, run.stderr], [0, '', '']);
  });

  test('reads the credential file, trimmed', async () => {
    app.on('projects', { json: { projects: [] } });
    const dir = configDir();
    writeFileSync(credentialFile(dir, app.origin), `${app.deviceToken}\n`, { mode: 0o600 });
    // The same file serves the origin written with a path.
    const run = await runKolvi(['--app', `${app.origin}/`, 'status'], { env: { ...NO_PROXY_ENV, KOLVI_CONFIG_DIR: dir } });
    assert.deepEqual([run.code, run.stderr], [0, '']);
    assert.equal(app.callsFor('projects').at(-1).bearer, app.deviceToken);
  });

  test('credential problems end the command before any call', async () => {
    const dir = configDir();
    const file = credentialFile(dir, app.origin);
    const before = app.calls.length;
    const cases = [
      { name: 'no file', setup: () => {}, stderr: /^Error: Sign in with kolvi login first\n\nCaused by:\n {4}No such file or directory\n$/ },
      {
        name: 'readable by others',
        setup: () => {
          writeFileSync(file, 'tok');
          chmodSync(file, 0o644);
        },
        stderr: /^Error: The device credential must be a private regular file\n$/,
      },
    ];
    for (const c of cases) {
      c.setup();
      const run = await kolvi(app, ['status'], { dir });
      assert.equal(run.code, 1, c.name);
      assert.equal(run.stdout, '', c.name);
      assert.match(run.stderr, c.stderr, c.name);
    }
    assert.equal(app.calls.length, before);
  });

  test('a refusal is reported with the app message alone', async () => {
    app.on('projects', undefined);
    const run = await kolvi(app, ['status'], { env: { KOLVI_CLI_TOKEN: 'wrong' } });
    assert.deepEqual([run.code, run.stdout, run.stderr], [1, '', 'Error: Invalid credential\n']);
  });
});

describe('stop', () => {
  let app;
  before(async () => {
    app = await startStandin();
  });
  after(() => app.close());
  const env = () => ({ KOLVI_CLI_TOKEN: app.deviceToken });

  test('asks the app to stop the project preview', async () => {
    const run = await kolvi(app, ['stop', '--project', `{${PROJECT.toUpperCase()}}`], { env: env() });
    assert.deepEqual([run.code, run.stdout, run.stderr], [0, 'Preview stopped.\n', '']);
    const call = app.callsFor('stop').at(-1);
    assert.equal(call.rawBody, `{"action":"stop","projectId":"${PROJECT}"}`);
    assert.equal(call.bearer, app.deviceToken);
    assert.equal(call.headers['content-type'], 'application/json');
  });

  test('any JSON success body will do, but a body that is not JSON fails', async () => {
    for (const answer of [{ json: null }, { body: '[]', headers: { 'content-type': 'text/plain' } }]) {
      app.once('stop', answer);
      const run = await kolvi(app, ['stop', '--project', PROJECT], { env: env() });
      assert.deepEqual([run.code, run.stdout], [0, 'Preview stopped.\n']);
    }
    app.once('stop', { body: 'stopped', headers: { 'content-type': 'text/plain' } });
    const run = await kolvi(app, ['stop', '--project', PROJECT], { env: env() });
    assert.equal(run.code, 1);
    assert.equal(run.stdout, '');
    assert.match(run.stderr, /^Error: Invalid response from kolvi\n\nCaused by:\n {4}\S/);
  });

  test('a refusal without a message names the status', async () => {
    app.once('stop', { status: 500, body: '<h1>oops</h1>', headers: { 'content-type': 'text/html' } });
    const run = await kolvi(app, ['stop', '--project', PROJECT], { env: env() });
    assert.deepEqual([run.code, run.stdout, run.stderr], [1, '', 'Error: The kolvi app returned 500 Internal Server Error\n']);
  });
});

test('an unreachable app is reported by every command', async () => {
  const app = { origin: `http://127.0.0.1:${await freePort()}` }; // nothing listens there
  const env = { KOLVI_CLI_TOKEN: 'tok' };
  for (const args of [['login'], ['status'], ['stop', '--project', PROJECT]]) {
    const run = await kolvi(app, args, { dir: configDir(), env });
    assert.equal(run.code, 1, args[0]);
    assert.equal(run.stdout, '', args[0]);
    assert.match(run.stderr, /^Error: Could not reach the kolvi app\n\nCaused by:\n/, args[0]);
  }
});
