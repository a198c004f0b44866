// Test tools around `kolvi relay`: the relay process, a TCP forwarder the test can cut, and a
// scripted tunnel peer that stands where `kolvi share --tunnel` would.
//
//   const fwd = await startForwarder();                       // port known before the relay
//   const relay = await startRelay({ standin, origins: [`http://preview.localhost:${fwd.port}`] });
//   fwd.target = relay.port;
//   const peer = await connectPeer({ port: relay.port, host, lease, onFrame });
import { spawn } from 'node:child_process';
import net from 'node:net';
import WebSocket from 'ws';
import { kolviBin, kolviEnv, watchProcess, waitFor } from './run.js';

export const Kind = {
  HttpRequest: 1, Data: 2, End: 3, HttpResponse: 4, WsOpen: 5, WsOpenOk: 6,
  WsText: 7, WsBinary: 8, WsClose: 9, Abort: 10,
};

// The largest body piece either end of a tunnel sends in one Data frame.
export const DATA_PIECE = 32768;

export function encodeFrame(streamId, kind, payload = Buffer.alloc(0)) {
  const body = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  const head = Buffer.alloc(5);
  head.writeUInt32BE(streamId, 0);
  head[4] = kind;
  return Buffer.concat([head, body]);
}

export function decodeFrame(message) {
  return { streamId: message.readUInt32BE(0), kind: message[4], payload: message.subarray(5) };
}

// Runs the relay and waits for its start line: { port, child, stdout, stderr, stop() }.
// `listen` names the address to bind (a port chosen by the system by default);
// `softOpenFiles` starts it under that soft limit of open files.
export async function startRelay({ standin, origins, extraArgs = [], env = {}, listen = '127.0.0.1:0', softOpenFiles }) {
  const args = ['relay', '--listen', listen, '--app', standin.origin];
  for (const o of origins) args.push('--origins', o);
  const command = softOpenFiles === undefined
    ? [kolviBin, [...args, ...extraArgs]]
    : ['sh', ['-c', `ulimit -Sn ${Number(softOpenFiles)} && exec "$0" "$@"`, kolviBin, ...args, ...extraArgs]];
  const run = watchProcess(spawn(...command, {
    env: kolviEnv({ KOLVI_RELAY_SECRET: standin.relaySecret, ...env }),
    stdio: ['ignore', 'pipe', 'pipe'],
  }));
  const { child } = run;
  const started = await waitFor(() => /listening on 127\.0\.0\.1:(\d+)\n/.exec(run.stdout), run, 'relay start line');
  run.port = Number(started[1]);
  run.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await run.exited;
  };
  return run;
}

// Listens at once (so its port can name the relay's origin) and forwards to `target` once set;
// while `hold` is true, new connections are taken and left silent (`held` counts them).
export async function startForwarder() {
  const fwd = { target: undefined, sockets: new Set(), hold: false, held: 0 };
  fwd.server = net.createServer((client) => {
    if (fwd.hold) {
      // Taken and never answered, as by a relay host that went away mid-handshake.
      fwd.held++;
      fwd.sockets.add(client);
      client.on('close', () => fwd.sockets.delete(client));
      client.on('error', () => {});
      return;
    }
    const upstream = net.connect(fwd.target, '127.0.0.1');
    for (const s of [client, upstream]) {
      // A forwarder that batches small writes would add its own delays to every exchange.
      s.setNoDelay(true);
      fwd.sockets.add(s);
      s.on('close', () => fwd.sockets.delete(s));
      s.on('error', () => {});
    }
    client.pipe(upstream);
    upstream.pipe(client);
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
  });
  await new Promise((resolve) => fwd.server.listen(0, '127.0.0.1', resolve));
  fwd.port = fwd.server.address().port;
  // Cuts every connection through the forwarder, as a network failure would.
  fwd.cut = () => {
    for (const s of fwd.sockets) s.destroy();
  };
  // Every connection through the forwarder goes silent but stays open, as on a network that
  // drops every packet of a connection (a NAT mapping gone, a laptop moved to another network):
  // nothing arrives, nothing fails. Connections made afterwards are forwarded as before.
  fwd.freeze = () => {
    for (const s of fwd.sockets) {
      s.unpipe();
      s.pause();
      s.removeAllListeners('data');
    }
  };
  fwd.close = () => {
    fwd.cut();
    return new Promise((resolve) => fwd.server.close(() => resolve()));
  };
  return fwd;
}

// A WebSocket to the relay's tunnel endpoint. Without `auth` nothing is sent; `auth` may be a
// string (sent as is) or an object (JSON). Resolves once open: { ws, messages, closed }.
export function openTunnelSocket({ port, host }) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/__kolvi/tunnel`, { headers: { host } });
    const conn = { ws, messages: [] };
    conn.closed = new Promise((res) => ws.on('close', (code, reason) => res({ code, reason: reason.toString(), at: Date.now() })));
    ws.on('message', (data, isBinary) => conn.messages.push({ data, isBinary }));
    ws.on('open', () => resolve(conn));
    ws.on('error', reject);
  });
}

// An authenticated scripted tunnel peer. `onFrame(frame, peer)` sees every frame the relay
// sends; `peer.send(id, kind, payload)` answers. Resolves after "ok".
export async function connectPeer({ port, host, lease, onFrame = () => {} }) {
  const conn = await openTunnelSocket({ port, host });
  const peer = { ...conn, frames: [], pings: 0 };
  conn.ws.on('ping', () => peer.pings++);
  peer.send = (id, kind, payload) => conn.ws.send(encodeFrame(id, kind, payload), { binary: true });
  peer.sendJson = (id, kind, value) => peer.send(id, kind, Buffer.from(JSON.stringify(value)));
  peer.close = () => conn.ws.close();
  const ok = new Promise((resolve, reject) => {
    conn.ws.once('message', (data, isBinary) => (!isBinary && data.toString() === 'ok' ? resolve() : reject(new Error(`got ${data}`))));
    conn.ws.once('close', () => reject(new Error('closed before ok')));
  });
  conn.ws.send(JSON.stringify({ version: 1, lease_id: lease.leaseId, tunnel_secret: lease.tunnelSecret }));
  await ok;
  conn.ws.on('message', (data, isBinary) => {
    if (!isBinary) return;
    const frame = decodeFrame(data);
    peer.frames.push(frame);
    onFrame(frame, peer);
  });
  return peer;
}

// Answers every tunneled HTTP request the way `respond(request, body, stream)` says, after the
// request body has arrived whole (End) — or at once with `early: true`.
// `respond` returns { status, headers, chunks: [Buffer...], end: 'end' | 'abort' | 'none' }.
export function httpResponder(respond) {
  const streams = new Map();
  return (frame, peer) => {
    const { streamId, kind, payload } = frame;
    if (kind === Kind.HttpRequest) {
      streams.set(streamId, { head: JSON.parse(payload.toString()), chunks: [], end: null });
      return;
    }
    const s = streams.get(streamId);
    if (!s) return;
    if (kind === Kind.Data) s.chunks.push(Buffer.from(payload));
    if (kind === Kind.End || kind === Kind.Abort) {
      s.end = kind === Kind.End ? 'end' : 'abort';
      streams.delete(streamId);
      Promise.resolve(respond({ ...s.head, body: Buffer.concat(s.chunks), end: s.end, streamId }, peer)).then((answer) => {
        if (!answer) return;
        peer.sendJson(streamId, Kind.HttpResponse, { status: answer.status ?? 200, headers: answer.headers ?? [] });
        // In body pieces of at most 32 KiB, as the tunnel client sends them.
        for (const c of answer.chunks ?? []) {
          for (let at = 0; at < c.length; at += DATA_PIECE) peer.send(streamId, Kind.Data, c.subarray(at, at + DATA_PIECE));
        }
        if ((answer.end ?? 'end') === 'end') peer.send(streamId, Kind.End);
        else if (answer.end === 'abort') peer.send(streamId, Kind.Abort);
      });
    }
  };
}
