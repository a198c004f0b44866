// A real webpack-dev-server on both roads in Chromium: its page arrives with the widget once,
// its hot-reload socket (/ws) passes the server's Host and Origin checks and carries a source
// edit into the open page without a reload; a socket opened with a foreign Origin is turned
// away by the server as it would be direct.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import webpack from 'webpack';
import WebpackDevServer from 'webpack-dev-server';
import WebSocket from 'ws';
import { launchBrowser } from './harness.js';
import { roads } from './roads.js';
import { freePort } from '../e2e/lib/ports.js';

let dir;
let server;
let port;
let browser;
const write = (name, text) => fs.writeFileSync(path.join(dir, name), text);

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kolvi-webpack-'));
  write('index.html', '<!doctype html><html><head><title>Webpack app</title></head>'
    + '<body><p id="count"></p><script src="/main.js"></script></body></html>');
  write('index.js', 'import { n } from "./count.js";\ndocument.querySelector("#count").textContent = String(n);\n'
    + 'if (import.meta.webpackHot) import.meta.webpackHot.accept();\n');
  write('count.js', 'export const n = 1;\n');
  const compiler = webpack({
    mode: 'development', context: dir, entry: './index.js', devtool: false,
    output: { path: path.join(dir, 'dist'), filename: 'main.js', publicPath: '/' },
    infrastructureLogging: { level: 'none' }, stats: 'none',
  });
  port = await freePort();
  // The page's socket goes where the page came from, as wds is set up behind any proxy: by
  // default it would name the server's own port.
  server = new WebpackDevServer({
    host: '127.0.0.1', port, hot: true, static: { directory: dir, watch: false },
    client: { logging: 'info', overlay: false, webSocketURL: 'auto://0.0.0.0:0/ws' },
  }, compiler);
  await server.start();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});


// The dev server's own socket, opened by a client other than the browser.
function devSocket(road, headers) {
  const { port, host } = road.socketAddress;
  return new WebSocket(`ws://127.0.0.1:${port}/ws`, { headers: { host, ...headers } });
}

// The first message of the dev server's socket, or how it ended.
function firstMessage(ws) {
  return new Promise((resolve) => {
    ws.on('message', (data) => { resolve(JSON.parse(String(data))); ws.close(); });
    ws.on('unexpected-response', (req, res) => resolve({ status: res.statusCode }));
    ws.on('error', (e) => resolve({ error: e.message }));
    ws.on('close', () => resolve({ closed: true }));
  });
}

for (const [name, open] of Object.entries(roads)) {
  test(`webpack-dev-server through the ${name}: widget, hot reload over /ws, a foreign Origin refused`, { timeout: 120_000 }, async () => {
    const road = await open(port);
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const problems = [];
      page.on('response', (r) => r.status() >= 400 && !r.url().endsWith('/favicon.ico') && problems.push(`${r.status()} ${r.url()}`));
      page.on('pageerror', (e) => problems.push(String(e)));
      const logs = [];
      page.on('console', (m) => logs.push(m.text()));
      const waitFor = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 30_000 })
        .catch((e) => { throw new Error(`${e.message}; problems: ${problems.join(' | ')}; console: ${logs.join(' | ')}`); });

      const connected = page.waitForEvent('console', { predicate: (m) => /Hot Module Replacement enabled/.test(m.text()), timeout: 30_000 });
      const response = await page.goto(`${road.origin}/__kolvi/open?code=${road.code()}`);
      assert.equal(response.status(), 200);
      assert.equal(page.url(), `${road.origin}/`);
      assert.equal(await page.title(), 'Webpack app');
      await connected;
      await waitFor(() => document.querySelector('#count').textContent === '1');
      await waitFor(() => document.querySelector('#kolvi-feedback')?.shadowRoot);
      assert.equal(await page.locator('script[src="/__kolvi/widget.js"]').count(), 1);

      await page.evaluate(() => { window.notReloaded = true; });
      write('count.js', `export const n = "${name}";\n`);
      await waitFor((want) => document.querySelector('#count').textContent === want, name);
      assert.equal(await page.evaluate(() => window.notReloaded), true);
      assert.deepEqual(problems, []);
      assert.ok(!logs.some((l) => /Invalid Host|Origin header|Disconnected/i.test(l)), logs.join(' | '));

      // The dev server's own check still sees a foreign Origin as foreign.
      const cookie = await road.cookie();
      const own = await firstMessage(devSocket(road, { cookie, origin: road.origin }));
      assert.notEqual(own.type, 'error', JSON.stringify(own));
      const foreign = await firstMessage(devSocket(road, { cookie, origin: 'http://evil.example' }));
      assert.deepEqual(foreign, { type: 'error', data: 'Invalid Host/Origin header' });
      assert.equal(road.share.stderr, '');
    } finally {
      await context.close();
      await road.close();
      write('count.js', 'export const n = 1;\n');
    }
  });
}
