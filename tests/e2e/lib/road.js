// The whole public road as one fixture: the stand-in web app, the sample local app, the real
// `kolvi relay`, and the real `kolvi share --tunnel` whose tunnel runs through a TCP forwarder
// the test can cut. Browsers talk to the relay's own port; the forwarder carries only the
// tunnel, so cutting it cuts nothing else.
//
//   const road = await startRoad();
//   const res = await road.get('/');                  // with the access cookies of a reviewer
//   road.fwd.cut();                                   // the tunnel connection breaks
//   await road.restartRelay();                        // a new relay process on the same port
//   await road.close();                               // in finally: every child is killed
import http from 'node:http';
import { createHash } from 'node:crypto';
import WebSocket from 'ws';
import { startStandin } from '../standin/standin.js';
import { startSampleApp, patternBytes } from '../sample-app/index.js';
import { startShare } from './share.js';
import { startRelay, startForwarder } from './relay.js';
import { request, cookieHeader } from './http.js';

export const OFFLINE = "The developer's preview is offline. Return to kolvi or try again when reconnected.";

// Polls `probe` until it returns a truthy value; throws with `what` after `timeoutMs`.
export async function until(probe, what, { timeoutMs = 30_000, everyMs = 50 } = {}) {
  const started = Date.now();
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() - started > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

// SHA-256 of the sample app's /bytes pattern, computed piece by piece.
export function patternSha256(start, length, piece = 1 << 20) {
  const hash = createHash('sha256');
  for (let at = 0; at < length; at += piece) hash.update(patternBytes(start + at, Math.min(piece, length - at)));
  return hash.digest('hex');
}

// `appPort`: a local app of the caller's own in place of the sample app.
export async function startRoad({ shareArgs = [], appPort } = {}) {
  const road = {};
  road.get = (path, opts = {}) =>
    request(road.relay.port, path, { host: road.publicHost, ...opts, headers: { cookie: road.cookie, ...opts.headers } });
  road.stream = (path, opts = {}) => streamThrough(road, path, opts);
  road.websocket = (path, protocols = []) => openWebSocket(road, path, protocols);
  // Kills the relay, runs `whileDown`, then starts a new relay process on the same port.
  road.restartRelay = async (whileDown = async () => {}) => {
    const port = road.relay.port;
    await road.relay.stop();
    await whileDown();
    road.relay = await startRelay({ standin: road.standin, origins: road.origins, listen: `127.0.0.1:${port}` });
  };
  road.close = () => closeRoad(road);
  try {
    road.standin = await startStandin();
    if (appPort === undefined) road.sample = await startSampleApp();
    road.fwd = await startForwarder();
    road.publicHost = `localhost:${road.fwd.port}`;
    road.origins = [`http://${road.publicHost}`];
    road.relay = await startRelay({ standin: road.standin, origins: road.origins });
    road.fwd.target = road.relay.port;
    road.share = await startShare({
      standin: road.standin,
      appPort: appPort ?? road.sample.port,
      args: ['--tunnel', '--preview-url', `http://${road.publicHost}`, ...shareArgs],
    });
    await road.standin.waitForCall('relay-auth', { timeoutMs: 30_000 });
    // The relay registers the tunnel right after its "ok": until then a code still opens
    // (the relay does not look at tunnels there) but pages answer "offline".
    const code = road.standin.issueCode(road.share.lease.leaseId);
    const opened = await request(road.relay.port, `/__kolvi/open?code=${code}`, { host: road.publicHost });
    if (opened.status !== 303) throw new Error(`open answered ${opened.status}: ${opened.body}`);
    road.cookie = cookieHeader(opened.headers['set-cookie']);
    await until(async () => (await road.get('/')).status === 200, 'the first page through the tunnel');
  } catch (e) {
    await closeRoad(road);
    throw e;
  }
  return road;
}

async function closeRoad(road) {
  road.share?.child.kill('SIGKILL');
  await road.share?.exited;
  await road.relay?.stop();
  await road.fwd?.close();
  await road.sample?.close();
  await road.standin?.close();
}

// A request whose body is written piece by piece from `body` (an iterable or async iterable
// of Buffers, taken only as fast as the connection takes it) and whose answer is hashed as it arrives, so
// nothing large is held. Resolves with { status, headers, bytes, sha256, complete, error }:
// `complete` is true only when the answer ended properly; `text` holds a short answer's body.
function streamThrough(road, path, { method = 'GET', headers = {}, body, onResponse } = {}) {
  return new Promise((resolve) => {
    const result = { status: undefined, headers: undefined, bytes: 0, complete: false, text: '' };
    const hash = createHash('sha256');
    let settled = false;
    const settle = (extra = {}) => {
      if (settled) return;
      settled = true;
      Object.assign(result, extra);
      if (result.complete) result.sha256 = hash.digest('hex');
      resolve(result);
    };
    const req = http.request({
      host: '127.0.0.1', port: road.relay.port, path, method, agent: false,
      headers: { host: road.publicHost, cookie: road.cookie, ...headers },
    }, (res) => {
      result.status = res.statusCode;
      result.headers = res.headers;
      onResponse?.(res);
      res.on('data', (c) => {
        result.bytes += c.length;
        hash.update(c);
        if (result.text.length < 1024) result.text += c.toString('latin1');
      });
      res.on('end', () => settle({ complete: true }));
      res.on('aborted', () => settle({ complete: false }));
      res.on('error', (e) => settle({ complete: false, error: e }));
      res.on('close', () => settle({ complete: false }));
    });
    req.on('error', (e) => settle({ complete: false, error: e }));
    if (!body) return req.end();
    (async () => {
      for await (const piece of body) {
        if (settled || req.destroyed) return;
        if (!req.write(piece)) {
          await new Promise((r) => {
            const go = () => {
              req.off('drain', go);
              req.off('close', go);
              r();
            };
            req.on('drain', go);
            req.on('close', go);
          });
        }
      }
      req.end();
    })();
  });
}

// Pieces of the sample app's byte pattern, `length` bytes in all, for streamed uploads.
export function* patternPieces(length, piece = 256 * 1024) {
  for (let at = 0; at < length; at += piece) yield patternBytes(at, Math.min(piece, length - at));
}

// A WebSocket through the relay: resolves once open, with `messages` and `closed`; rejects
// with { status, body } when the upgrade is refused.
function openWebSocket(road, path, protocols) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${road.relay.port}${path}`, protocols, {
      headers: { host: road.publicHost, cookie: road.cookie },
    });
    ws.messages = [];
    ws.closed = new Promise((r) => ws.on('close', (code) => r(code)));
    ws.on('message', (data, isBinary) => ws.messages.push({ data: Buffer.from(data), isBinary }));
    ws.on('open', () => resolve(ws));
    ws.on('unexpected-response', (req, res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => reject(Object.assign(new Error(`upgrade refused with ${res.statusCode}: ${text}`), { status: res.statusCode, body: text })));
    });
    ws.on('error', reject);
  });
}
