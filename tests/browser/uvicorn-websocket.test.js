// A WebSocket of uvicorn (the server behind FastAPI's and Starlette's dev servers) with its
// wsproto implementation, on both roads in Chromium. wsproto's side sends its close and drops
// the connection at once; the page must see its socket closed cleanly, not broken.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { freePort } from '../e2e/lib/ports.js';
import { launchBrowser } from './harness.js';
import { roads } from './roads.js';

// Debian's uvicorn lives beside Debian's Python, which another python3 on the PATH may hide.
const PYTHON = '/usr/bin/python3';

const ASGI_APP = `
async def app(scope, receive, send):
    if scope['type'] == 'http':
        await receive()
        await send({'type': 'http.response.start', 'status': 200, 'headers': [(b'content-type', b'text/html; charset=utf-8')]})
        await send({'type': 'http.response.body', 'body': b'<!doctype html><html><head><title>uvicorn app</title></head><body><p>hi</p></body></html>'})
    elif scope['type'] == 'websocket':
        await receive()
        offered = scope.get('subprotocols') or []
        await send({'type': 'websocket.accept', 'subprotocol': offered[0] if offered else None})
        while True:
            event = await receive()
            if event['type'] == 'websocket.disconnect':
                return
            text = event.get('text')
            if text == 'bye':
                await send({'type': 'websocket.close', 'code': 4000})
                return
            await send({'type': 'websocket.send', 'text': text, 'bytes': event.get('bytes')})
`;

let dir;
let uvicorn;
let port;
let browser;
before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kolvi-uvicorn-'));
  fs.writeFileSync(path.join(dir, 'asgi_app.py'), ASGI_APP);
  port = await freePort();
  uvicorn = spawn(PYTHON, ['-m', 'uvicorn', '--app-dir', dir, '--host', '127.0.0.1', '--port', String(port),
    '--ws', 'wsproto', '--log-level', 'warning', 'asgi_app:app'], { stdio: ['ignore', 'inherit', 'inherit'] });
  const started = Date.now();
  for (;;) {
    if (uvicorn.exitCode !== null) throw new Error(`uvicorn exited with ${uvicorn.exitCode}`);
    const up = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => (s.destroy(), resolve(true)));
      s.on('error', () => resolve(false));
    });
    if (up) break;
    if (Date.now() - started > 20_000) throw new Error('uvicorn did not start within 20 s');
    await new Promise((r) => setTimeout(r, 100));
  }
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  uvicorn?.kill();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

for (const [name, open] of Object.entries(roads)) {
  test(`uvicorn's close of a WebSocket reaches the page through the ${name} as a clean close`, { timeout: 60_000 }, async () => {
    const road = await open(port);
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(road.link());
      assert.equal(await page.title(), 'uvicorn app');
      const result = await page.evaluate(() => new Promise((resolve) => {
        const ws = new WebSocket(`${location.origin.replace('http', 'ws')}/ws`, ['chat']);
        const got = [];
        ws.onopen = () => ws.send('hello');
        ws.onmessage = (e) => {
          got.push(e.data);
          ws.send('bye');
        };
        ws.onclose = (e) => resolve({ protocol: ws.protocol, got, wasClean: e.wasClean, code: e.code });
        setTimeout(() => resolve({ got, timeout: true }), 10_000);
      }));
      // The app's code does not cross the gateway: a close without one arrives as 1005.
      assert.deepEqual(result, { protocol: 'chat', got: ['hello'], wasClean: true, code: 1005 });
    } finally {
      await context.close();
      await road.close();
    }
  });
}
