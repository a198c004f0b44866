// A stand-in for the kolvi web app's CLI endpoint, for end-to-end tests and the demo.
//
//   import { startStandin } from './standin/standin.js';
//   const app = await startStandin();                 // happy-path defaults, 127.0.0.1, port 0
//   run kolvi with --app app.origin and KOLVI_CLI_TOKEN=app.deviceToken
//   app.calls                                         // every request, in arrival order
//   app.sockets.size, app.peakSockets                 // connections open now, and at most
//   app.callsFor('heartbeat')                         // those of one action
//   await app.waitForCall('stop')                     // resolves with the call (rejects after 15 s)
//   await app.close();
//
// Scripting: per action, a fixed answer or a function returning one (or undefined to fall
// back to the default behaviour). Answers:
//   { status: 200, json: {...} }          JSON body (content type application/json)
//   { status: 500, body: '<h1>x</h1>', headers: { 'content-type': 'text/html' } }
//   { delayMs: 9000, json: {} }           nothing at all is sent for 9 s
//   { stallMs: 9000, json: {} }           status and headers at once, the body 9 s later
//   { destroy: true }                     the connection is reset without an answer
//   { raw: async (socket) => {...} }      the test writes the whole answer on the connection
//                                         itself (lying lengths, endless bodies); it is then closed
//
//   const app = await startStandin({ handlers: { start: { status: 402, json: { message: 'Pay' } } } });
//   app.on('heartbeat', (call) => ({ json: { ok: true } }));   // replace a handler
//   app.once('heartbeat', { status: 410, json: { message: 'Lease ended' } });  // next call only
//
// A call record: { action, body (parsed JSON or null), rawBody, headers (lower-case names),
// bearer (text after "Bearer ", or null without an Authorization header), method, path, at }.
//
// Defaults, with the credentials checked (401 {"message":"Invalid credential"} otherwise):
//   begin            no credential; a new pairing { id, code, url }
//   exchange         no credential; { token: null } for the first `pendingPolls` polls of a
//                    pairing (default 0), then { token: deviceToken }; unknown id is 404
//   projects         device token; { projects }
//   start            device token; a lease { leaseId, origin, tunnelSecret } whose origin is the
//                    request's `origin`, else `previewOrigin`; unknown project is 404
//   heartbeat, stop  device token; { ok: true } (stop ends the lease)
//   preview-exchange device token; a code from app.issueCode(leaseId) gives { cookie }, once
//   preview-check    device token; { ok: true } for a cookie given out for that lease
//   preview-review   device token; { ok: true, input } after the cookie check
//   relay-auth       relay secret; { ok: true } when tunnelSecret belongs to leaseId
//   relay-open       relay secret; a code from app.issueCode(leaseId) gives { leaseId, projectId, cookie }
//   relay-check      relay secret; like preview-check
import http from 'node:http';
import https from 'node:https';
import { randomUUID, randomBytes } from 'node:crypto';

const DEVICE_ACTIONS = new Set([
  'projects', 'start', 'heartbeat', 'stop', 'preview-exchange', 'preview-check', 'preview-review',
]);
const RELAY_ACTIONS = new Set(['relay-auth', 'relay-open', 'relay-check']);

export const DEFAULT_PROJECT_ID = '11111111-2222-4333-8444-555555555555';

/**
 * Starts the stand-in. Options (all optional):
 *   deviceToken   bearer credential of the device actions (default "test-device-token")
 *   relaySecret   bearer credential of the relay actions (default "test-relay-secret")
 *   projects      the account's projects (default one offline project DEFAULT_PROJECT_ID)
 *   previewOrigin lease origin when `start` carries none (default "https://preview.kolvi.test/")
 *   pendingPolls  exchange polls answered without a token before the token (default 0)
 *   handlers      { action: answer | (call, app) => answer | undefined }
 *   tls           { key, cert } to serve https
 *   host, port    where to listen (default 127.0.0.1, 0)
 *   log           a function called with one line per call (main.js logs to stderr)
 */
export async function startStandin(options = {}) {
  const app = new Standin(options);
  await app.listen(options.host ?? '127.0.0.1', options.port ?? 0);
  return app;
}

class Standin {
  constructor(options) {
    this.deviceToken = options.deviceToken ?? 'test-device-token';
    this.relaySecret = options.relaySecret ?? 'test-relay-secret';
    this.projects = options.projects ?? [
      { id: DEFAULT_PROJECT_ID, name: 'Demo shop', online: false, preview_origin: null },
    ];
    this.previewOrigin = options.previewOrigin ?? 'https://preview.kolvi.test/';
    this.pendingPolls = options.pendingPolls ?? 0;
    this.log = options.log ?? null;
    this.calls = [];
    this.pairings = new Map(); // id -> { challenge, polls }
    this.leases = new Map(); // leaseId -> { projectId, origin, tunnelSecret, active, cookies:Set }
    this.codes = new Map(); // code -> leaseId (one-time)
    this.handlers = new Map(Object.entries(options.handlers ?? {}));
    this.onceHandlers = new Map(); // action -> [answer...]
    this.waiters = [];
    this.sockets = new Set(); // connections the client has not ended
    this.peakSockets = 0; // the most connections open at once
    this.everySocket = new Set(); // ended or not, until closed: close() destroys them
    this.timers = new Set();
    const handler = (req, res) => this.#handle(req, res);
    this.server = options.tls ? https.createServer(options.tls, handler) : http.createServer(handler);
    this.scheme = options.tls ? 'https' : 'http';
    this.server.on('connection', (socket) => {
      this.sockets.add(socket);
      this.everySocket.add(socket);
      this.peakSockets = Math.max(this.peakSockets, this.sockets.size);
      // A connection the client has ended no longer counts, though the server may still be
      // answering on it: a call curl gave up on (its time-out ran out under load) is closed on
      // curl's side before its successor opens.
      const gone = () => this.sockets.delete(socket);
      socket.on('end', gone);
      socket.on('close', () => (gone(), this.everySocket.delete(socket)));
    });
  }

  listen(host, port) {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, host, () => {
        this.server.off('error', reject);
        const { port: bound } = this.server.address();
        this.port = bound;
        this.origin = `${this.scheme}://${host.includes(':') ? `[${host}]` : host}:${bound}`;
        resolve();
      });
    });
  }

  /** Replaces the handler of an action (an answer, or a function of (call, app)). */
  on(action, handler) {
    this.handlers.set(action, handler);
    return this;
  }

  /** Answers only the next call of an action; queued answers are used in order. */
  once(action, handler) {
    if (!this.onceHandlers.has(action)) this.onceHandlers.set(action, []);
    this.onceHandlers.get(action).push(handler);
    return this;
  }

  callsFor(action) {
    return this.calls.filter((c) => c.action === action);
  }

  /** Resolves with the `count`-th call of the action (1-based), waiting for it if needed. */
  waitForCall(action, { count = 1, timeoutMs = 15000 } = {}) {
    const found = () => this.callsFor(action)[count - 1];
    if (found()) return Promise.resolve(found());
    return new Promise((resolve, reject) => {
      const waiter = { check: () => found() && (clearTimeout(timer), resolve(found()), true) };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`stand-in: no ${action} call #${count} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiters.push(waiter);
    });
  }

  /** A lease as `start` would make it, for tests that skip `share`. */
  addLease({ leaseId = randomUUID(), projectId = DEFAULT_PROJECT_ID, origin = this.previewOrigin,
    tunnelSecret = `tunnel-${randomBytes(8).toString('hex')}` } = {}) {
    const lease = { leaseId, projectId, origin, tunnelSecret, active: true, cookies: new Set() };
    this.leases.set(leaseId, lease);
    return lease;
  }

  /** A one-time code for preview-exchange or relay-open of the lease. */
  issueCode(leaseId) {
    const code = `code-${randomBytes(6).toString('hex')}`;
    this.codes.set(code, leaseId);
    return code;
  }

  /** The lease made by the latest `start`, or undefined. */
  get lastLease() {
    return [...this.leases.values()].at(-1);
  }

  async close() {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    for (const s of this.everySocket) s.destroy();
    await new Promise((resolve) => this.server.close(() => resolve()));
  }

  #sleep(ms) {
    return new Promise((resolve) => {
      const t = setTimeout(() => (this.timers.delete(t), resolve()), ms);
      this.timers.add(t);
    });
  }

  async #handle(req, res) {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const rawBody = Buffer.concat(chunks).toString('utf8');
    let body = null;
    try {
      body = JSON.parse(rawBody);
    } catch {
      body = null;
    }
    const auth = req.headers.authorization;
    const call = {
      action: body && typeof body.action === 'string' ? body.action : null,
      body,
      rawBody,
      headers: { ...req.headers },
      rawHeaders: req.rawHeaders,
      bearer: auth === undefined ? null : auth.startsWith('Bearer ') ? auth.slice(7) : auth,
      method: req.method,
      path: req.url,
      at: Date.now(),
    };
    this.calls.push(call);
    this.log?.(`${req.method} ${req.url} ${call.action ?? '-'}`);
    this.waiters = this.waiters.filter((w) => !w.check());

    let answer;
    try {
      answer = await this.#answer(call);
    } catch (e) {
      answer = { status: 500, json: { message: `stand-in handler failed: ${e.message}` } };
    }
    await this.#send(req, res, answer);
  }

  async #answer(call) {
    if (call.method !== 'POST' || call.path !== '/api/cli') {
      return { status: 404, json: { message: 'Not found' } };
    }
    const queued = this.onceHandlers.get(call.action);
    let handler = queued?.length ? queued.shift() : this.handlers.get(call.action);
    if (handler !== undefined) {
      const answer = typeof handler === 'function' ? await handler(call, this) : handler;
      if (answer !== undefined) return answer;
    }
    return this.#default(call);
  }

  async #send(req, res, answer) {
    const { status = 200, json, body, headers = {}, delayMs = 0, stallMs = 0, destroy = false, raw } = answer;
    if (delayMs) await this.#sleep(delayMs);
    if (destroy) {
      req.socket.destroy();
      return;
    }
    if (raw) {
      try {
        await raw(req.socket);
      } finally {
        req.socket.destroy();
      }
      return;
    }
    let payload = '';
    const head = { ...headers };
    if (json !== undefined) {
      payload = JSON.stringify(json);
      if (!Object.keys(head).some((k) => k.toLowerCase() === 'content-type')) {
        head['content-type'] = 'application/json';
      }
    } else if (body !== undefined) {
      payload = body;
    }
    head['content-length'] = Buffer.byteLength(payload);
    if (res.destroyed) return;
    res.writeHead(status, head);
    if (stallMs) {
      res.flushHeaders();
      await this.#sleep(stallMs);
      if (res.destroyed) return;
    }
    res.end(payload);
  }

  #refuse(status, message) {
    return { status, json: { message } };
  }

  #default(call) {
    const { action, body } = call;
    if (DEVICE_ACTIONS.has(action) && call.bearer !== this.deviceToken) {
      return this.#refuse(401, 'Invalid credential');
    }
    if (RELAY_ACTIONS.has(action) && call.bearer !== this.relaySecret) {
      return this.#refuse(401, 'Invalid credential');
    }
    const lease = body && typeof body.leaseId === 'string' ? this.leases.get(body.leaseId.toLowerCase()) : undefined;
    switch (action) {
      case 'begin': {
        const id = randomUUID();
        this.pairings.set(id, { challenge: body.challenge, polls: 0 });
        const code = randomBytes(4).toString('hex').toUpperCase();
        return { json: { id, code, url: `${this.origin}/pair/${id}` } };
      }
      case 'exchange': {
        const pairing = this.pairings.get(String(body.id).toLowerCase());
        if (!pairing) return this.#refuse(404, 'Unknown pairing');
        pairing.polls += 1;
        return { json: { token: pairing.polls > this.pendingPolls ? this.deviceToken : null } };
      }
      case 'projects':
        return { json: { projects: this.projects } };
      case 'start': {
        const projectId = String(body.projectId).toLowerCase();
        if (!this.projects.some((p) => p.id === projectId)) return this.#refuse(404, 'Project not found');
        const created = this.addLease({ projectId, origin: body.origin ?? this.previewOrigin });
        return { json: { leaseId: created.leaseId, origin: created.origin, tunnelSecret: created.tunnelSecret } };
      }
      case 'heartbeat':
        if (!lease || !lease.active) return this.#refuse(410, 'Lease ended');
        return { json: { ok: true } };
      case 'stop':
        if (lease) lease.active = false;
        return { json: { ok: true } };
      case 'preview-exchange':
      case 'relay-open': {
        const leaseId = this.codes.get(body.code);
        if (!leaseId || (action === 'preview-exchange' && leaseId !== lease?.leaseId)) {
          return this.#refuse(401, 'Invalid or used code');
        }
        this.codes.delete(body.code);
        const owner = this.leases.get(leaseId);
        const cookie = `cookie-${randomBytes(12).toString('hex')}`;
        owner.cookies.add(cookie);
        return action === 'relay-open'
          ? { json: { leaseId, projectId: owner.projectId, cookie } }
          : { json: { cookie } };
      }
      case 'preview-check':
      case 'relay-check':
        if (!lease || !lease.active || !lease.cookies.has(body.cookie)) return this.#refuse(401, 'Access ended');
        return { json: { ok: true } };
      case 'preview-review':
        if (!lease || !lease.cookies.has(body.cookie)) return this.#refuse(401, 'Access ended');
        return { json: { ok: true, input: body.input } };
      case 'relay-auth':
        if (!lease || !lease.active || lease.tunnelSecret !== body.tunnelSecret) {
          return this.#refuse(401, 'Invalid tunnel secret');
        }
        return { json: { ok: true } };
      default:
        return this.#refuse(400, `Unknown action ${JSON.stringify(action)}`);
    }
  }
}
