// How `kolvi share` reaches its relay: over wss the relay's certificate must chain to the
// built-in roots (a certificate from a CA the test made is refused, and the relay never hears
// from the client), and the tunnel never goes through a proxy from the environment.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import tls from 'node:tls';
import WebSocket from 'ws';
import { startStandin } from './standin/standin.js';
import { startSampleApp } from './sample-app/index.js';
import { makeTestCertificates } from './standin/tls.js';
import { startShare } from './lib/share.js';
import { startRelay, startForwarder } from './lib/relay.js';
import { startTinyproxy } from './lib/tinyproxy.js';
import { request, cookieHeader } from './lib/http.js';
import { until } from './lib/road.js';

const NO_PROXY_ENV = {
  http_proxy: undefined, HTTP_PROXY: undefined, https_proxy: undefined, HTTPS_PROXY: undefined,
  all_proxy: undefined, ALL_PROXY: undefined, no_proxy: undefined, NO_PROXY: undefined,
};

// TLS in front of the real relay, with a certificate for localhost from the test's own CA.
async function startTlsFront(certs) {
  const front = { target: undefined, names: [], clientErrors: [], secured: 0, sockets: new Set() };
  front.server = tls.createServer({
    key: certs.keyPem,
    cert: certs.certPem,
    SNICallback: (name, done) => {
      front.names.push(name);
      done(null, undefined);
    },
  }, (client) => {
    front.secured++;
    const upstream = net.connect(front.target, '127.0.0.1');
    for (const s of [client, upstream]) {
      front.sockets.add(s);
      s.on('close', () => front.sockets.delete(s));
      s.on('error', () => {});
    }
    client.pipe(upstream).pipe(client);
  });
  front.server.on('tlsClientError', (error) => front.clientErrors.push(error));
  await new Promise((resolve) => front.server.listen(0, '127.0.0.1', resolve));
  front.port = front.server.address().port;
  front.close = () => {
    for (const s of front.sockets) s.destroy();
    return new Promise((resolve) => front.server.close(() => resolve()));
  };
  return front;
}

test('a wss relay whose certificate is not from a built-in root is refused at the handshake', { timeout: 90_000 }, async () => {
  const certs = makeTestCertificates();
  const standin = await startStandin();
  const sample = await startSampleApp();
  const front = await startTlsFront(certs);
  const publicHost = `localhost:${front.port}`;
  let relay;
  let share;
  try {
    relay = await startRelay({ standin, origins: [`https://${publicHost}`] });
    front.target = relay.port;

    // The road itself is sound: a client that trusts the test CA authenticates through it.
    const lease = standin.addLease();
    const answer = await new Promise((resolve, reject) => {
      const ws = new WebSocket(`wss://${publicHost}/__kolvi/tunnel`, { ca: certs.caPem });
      ws.on('open', () => ws.send(JSON.stringify({ version: 1, lease_id: lease.leaseId, tunnel_secret: lease.tunnelSecret })));
      ws.on('message', (data) => {
        resolve(data.toString());
        ws.close();
      });
      ws.on('error', reject);
    });
    assert.equal(answer, 'ok');
    const authsBefore = standin.callsFor('relay-auth').length;
    const securedBefore = front.secured;

    // Even with the CA offered through OpenSSL's environment variables.
    share = await startShare({
      standin,
      appPort: sample.port,
      args: ['--tunnel', '--preview-url', `https://${publicHost}`],
      env: { ...NO_PROXY_ENV, SSL_CERT_FILE: certs.caFile, SSL_CERT_DIR: certs.dir },
    });
    await share.waitForStderr('Preview tunnel disconnected. Reconnecting in 4s (attempt 2)...', 30_000);
    assert.deepEqual(share.stderr.split('\n').slice(0, 2), [
      'Preview tunnel disconnected. Reconnecting in 2s (attempt 1)...',
      'Preview tunnel disconnected. Reconnecting in 4s (attempt 2)...',
    ]);
    assert.ok(front.clientErrors.length >= 2, `TLS errors seen: ${front.clientErrors.length}`);
    // The client names the relay (SNI) and then ends the handshake itself, unknown CA.
    assert.ok(front.names.filter((n) => n === 'localhost').length >= 3, front.names.join());
    for (const e of front.clientErrors) assert.match(e.message, /unknown ca/i);
    assert.equal(front.secured, securedBefore);
    assert.equal(standin.callsFor('relay-auth').length, authsBefore);
  } finally {
    share?.child.kill('SIGKILL');
    await share?.exited;
    await relay?.stop();
    await front.close();
    await sample.close();
    await standin.close();
  }
});

test('the tunnel connects to the relay directly while the environment names proxies', { timeout: 90_000 }, async () => {
  const standin = await startStandin();
  const sample = await startSampleApp();
  const fwd = await startForwarder();
  const proxy = await startTinyproxy();
  const publicHost = `localhost:${fwd.port}`;
  let relay;
  let share;
  try {
    relay = await startRelay({ standin, origins: [`http://${publicHost}`], env: NO_PROXY_ENV });
    fwd.target = relay.port;
    share = await startShare({
      standin,
      appPort: sample.port,
      args: ['--tunnel', '--preview-url', `http://${publicHost}`],
      env: {
        ...NO_PROXY_ENV,
        HTTP_PROXY: proxy.url, http_proxy: proxy.url, HTTPS_PROXY: proxy.url, https_proxy: proxy.url,
        ALL_PROXY: proxy.url, all_proxy: proxy.url,
      },
    });
    await standin.waitForCall('relay-auth', { timeoutMs: 30_000 });
    const code = standin.issueCode(share.lease.leaseId);
    const opened = await request(fwd.port, `/__kolvi/open?code=${code}`, { host: publicHost });
    assert.equal(opened.status, 303);
    const cookie = cookieHeader(opened.headers['set-cookie']);
    const page = await until(async () => {
      const res = await request(fwd.port, '/', { host: publicHost, headers: { cookie } });
      return res.status === 200 && res;
    }, 'the page through the tunnel');
    assert.match(page.body.toString(), /<script defer src="\/__kolvi\/widget\.js"/);
    assert.equal(share.stderr, '');

    // The calls to the web app did use the proxy, so the environment was in force.
    const log = proxy.log();
    assert.ok(log.includes(`${standin.origin}/api/cli`), log);
    const proxied = log.split('\n').filter((line) => /Request \(file descriptor \d+\):/.test(line));
    assert.ok(proxied.length > 0, log);
    for (const line of proxied) assert.ok(line.includes(`${standin.origin}/api/cli`), `went through the proxy: ${line}`);
    for (const needle of [`localhost:${fwd.port}`, '__kolvi/tunnel', `:${relay.port}`, `:${sample.port}`]) {
      assert.ok(!log.includes(needle), `${needle} in the proxy's log:\n${log}`);
    }
  } finally {
    share?.child.kill('SIGKILL');
    await share?.exited;
    await relay?.stop();
    await fwd.close();
    await proxy.close();
    await sample.close();
    await standin.close();
  }
});
