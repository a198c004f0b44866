// Real dev servers on the public road in Chromium, through relay, tunnel and gateway: Vite's
// hot reload (its `vite-hmr` socket with the token check) for a stylesheet, a module and
// index.html, and across page reloads; socket.io's long polling and its upgrade to a WebSocket.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { Server as SocketIoServer } from 'socket.io';
import { launchBrowser } from './harness.js';
import { startViteApp } from './vite-app.js';
import { startRoad } from '../e2e/lib/road.js';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A page of the road's app after the review link, with what went wrong on it collected.
async function openPage(road) {
  const page = await (await browser.newContext()).newPage();
  const problems = [];
  page.on('response', (r) => r.status() >= 400 && !r.url().endsWith('/favicon.ico') && problems.push(`${r.status()} ${r.url()}`));
  page.on('pageerror', (e) => problems.push(String(e)));
  const response = await page.goto(`http://${road.publicHost}/__kolvi/open?code=${road.standin.issueCode(road.share.lease.leaseId)}`);
  assert.equal(response.status(), 200);
  return { page, problems };
}

test('Vite\'s hot reload through the relay: a stylesheet, a module, index.html, and after reloads', { timeout: 120_000 }, async () => {
  let vite;
  let road;
  try {
    vite = await startViteApp({
      'index.html': '<!doctype html><html><head><title>Vite app</title></head>'
        + '<body><p id="greeting">Hello</p><p id="count"></p><script type="module" src="/main.js"></script></body></html>',
      'main.js': 'import "./style.css";\nimport { n } from "./count.js";\n'
        + 'document.querySelector("#count").textContent = String(n);\nif (import.meta.hot) import.meta.hot.accept();\n',
      'count.js': 'export const n = 1;\n',
      'style.css': '#greeting { color: rgb(1, 2, 3); }\n',
    });
    const write = vite.write;
    road = await startRoad({ appPort: vite.port });
    const { page, problems } = await openPage(road);
    const hmr = [];
    page.on('websocket', (ws) => hmr.push(ws.url()));
    const waitFor = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 30_000 })
      .catch((e) => { throw new Error(`${e.message}; problems: ${problems.join(' | ')}`); });
    const color = (c) => waitFor((want) => getComputedStyle(document.querySelector('#greeting')).color === want, c);
    const count = (n) => waitFor((want) => document.querySelector('#count').textContent === want, n);
    const connected = () => page.waitForEvent('console', { predicate: (m) => m.text().includes('[vite] connected'), timeout: 30_000 });

    let ready = connected();
    await page.reload();
    await ready;
    await color('rgb(1, 2, 3)');
    await count('1');
    assert.equal(page.url(), `http://${road.publicHost}/`);

    // Module and stylesheet updates come over the socket, without a reload.
    await page.evaluate(() => { window.notReloaded = true; });
    write('style.css', '#greeting { color: rgb(4, 5, 6); }\n');
    await color('rgb(4, 5, 6)');
    write('count.js', 'export const n = 2;\n');
    await count('2');
    assert.equal(await page.evaluate(() => window.notReloaded), true);

    // A change to index.html reloads the page, which connects again.
    ready = connected();
    write('index.html', vite.read('index.html').replace('Vite app', 'Vite app, again'));
    await waitFor(() => document.title === 'Vite app, again');
    await ready;
    assert.equal(await page.evaluate(() => window.notReloaded), undefined);
    assert.equal(await page.locator('script[src="/__kolvi/widget.js"]').count(), 1);

    // Reloads drop the open socket each time; the socket of the last page still hears updates.
    for (let i = 0; i < 3; i++) {
      ready = connected();
      await page.reload();
      await ready;
    }
    write('style.css', '#greeting { color: rgb(7, 8, 9); }\n');
    await color('rgb(7, 8, 9)');
    assert.ok(hmr.length >= 5 && hmr.every((u) => /^ws:\/\/[^/]+\/\?token=/.test(u)), hmr.join(' '));
    assert.deepEqual(problems, []);
    assert.equal(road.share.stderr, '');
  } finally {
    await road?.close();
    await vite?.close();
  }
});

test('socket.io through the relay: long polling, its upgrade to a WebSocket, and a WebSocket from the start', { timeout: 120_000 }, async () => {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><html><head><title>Chat</title><script src="/socket.io/socket.io.js"></script></head><body><p>chat</p></body></html>');
  });
  const io = new SocketIoServer(server, { maxHttpBufferSize: 4 * 1024 * 1024 });
  const transports = [];
  io.on('connection', (socket) => {
    transports.push(socket.conn.transport.name);
    socket.conn.on('upgrade', (t) => transports.push(`upgraded to ${t.name}`));
    socket.on('echo', (data, ack) => ack(data));
    socket.on('push', (n) => {
      for (let i = 0; i < n; i++) socket.emit('tick', i);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  let road;
  try {
    road = await startRoad({ appPort: server.address().port });
    const { page, problems } = await openPage(road);
    for (const offered of [['polling'], ['polling', 'websocket'], ['websocket']]) {
      const seen = await page.evaluate((offered) => new Promise((resolve, reject) => {
        const socket = io({ transports: offered, reconnection: false });
        socket.on('connect_error', (e) => reject(new Error(`connect_error: ${e.message}`)));
        socket.on('disconnect', (why) => reject(new Error(`disconnected: ${why}`)));
        socket.on('connect', async () => {
          try {
            const first = socket.io.engine.transport.name;
            const big = 'x'.repeat(1024 * 1024);
            const echoed = await socket.timeout(30_000).emitWithAck('echo', { big, n: 42 });
            let ticks = 0;
            await new Promise((done) => {
              socket.on('tick', (i) => { ticks += 1; if (i === 499) done(); });
              socket.emit('push', 500);
            });
            const last = socket.io.engine.transport.name;
            socket.off('disconnect');
            socket.close();
            resolve({ first, last, echoed: echoed.big === big && echoed.n === 42, ticks });
          } catch (e) {
            reject(e);
          }
        });
      }), offered);
      // With both offered, the upgrade may finish before the connect event: which transport
      // carries that event is socket.io's race. The server's list below shows it began polling.
      const first = offered.length === 1 ? offered[0] : seen.first;
      assert.deepEqual(seen, { first, last: offered.at(-1), echoed: true, ticks: 500 }, offered.join());
    }
    assert.deepEqual(transports, ['polling', 'polling', 'upgraded to websocket', 'websocket']);
    assert.deepEqual(problems, []);
  } finally {
    await road?.close();
    io.close();
    server.closeAllConnections();
  }
});
