// A real Next.js dev server on both roads in Chromium: the page hydrates with the widget in it
// once, a source edit reaches the open page over its hot-reload socket without a reload,
// a page streamed in pieces arrives whole, redirects (the config's, and a route's absolute one
// to the app's own address) land on the preview's origin, a client navigation and a route's event
// stream arrive piece by piece, and a server action passes Next's Origin-against-Host check as it
// does direct.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.js';
import { startNextApp } from './next-app.js';
import { roads } from './roads.js';

const files = {
  'next.config.mjs': 'export default { turbopack: { root: process.cwd() + "/.." }, agentRules: false, '
    + 'async redirects() { return [{ source: "/old", destination: "/", permanent: false }]; } };\n',
  'app/layout.js': 'export const metadata = { title: "Next app" };\n'
    + 'export default function Layout({ children }) { return <html><body>{children}</body></html>; }\n',
  'app/greeting.js': 'export const greeting = "Hello";\n',
  'app/page.js': 'import Link from "next/link";\nimport { greeting } from "./greeting";\nimport Counter from "./counter";\n'
    + 'export default function Page() { return <main><h1 id="title">{greeting}</h1><Counter />'
    + '<Link id="to-stream" href="/stream">stream</Link></main>; }\n',
  'app/big.js': 'export const big = "small";\n',
  'app/counter.js': '"use client";\nimport { useState } from "react";\nimport { greet } from "./actions";\nimport { big } from "./big";\n'
    + 'export default function Counter() {\n'
    + '  const [n, setN] = useState(0);\n  const [said, setSaid] = useState("");\n'
    + '  return <p><button id="count" onClick={() => setN(n + 1)}>{n}</button>'
    + '<button id="greet" onClick={async () => setSaid(await greet("reviewer"))}>greet</button>'
    + '<span id="said">{said}</span><span id="big">{big.length + ":" + big.slice(-12)}</span></p>;\n}\n',
  'app/actions.js': '"use server";\nexport async function greet(name) { return "Hi " + name; }\n',
  'app/stream/page.js': 'import { Suspense } from "react";\n'
    + 'async function Late() { await new Promise((r) => setTimeout(r, 1500)); return <p id="late">late part</p>; }\n'
    + 'export default function Page() { return <main><p id="early">early part</p>'
    + '<Suspense fallback={<p id="wait">waiting</p>}><Late /></Suspense></main>; }\n',
  'app/away/route.js': 'export function GET(request) { return Response.redirect(new URL("/stream", request.url), 307); }\n',
  'app/events/route.js': 'export const dynamic = "force-dynamic";\n'
    + 'export function GET() {\n  const text = new TextEncoder();\n  let timer;\n'
    + '  return new Response(new ReadableStream({\n'
    + '    start(c) {\n      let seq = 0;\n'
    + '      const send = () => { c.enqueue(text.encode(`data: ${JSON.stringify({ seq, sentAt: Date.now() })}\\n\\n`)); if (++seq === 6) { clearInterval(timer); c.close(); } };\n'
    + '      send();\n      timer = setInterval(send, 300);\n    },\n    cancel() { clearInterval(timer); },\n'
    + '  }), { headers: { "content-type": "text/event-stream", "cache-control": "no-cache" } });\n}\n',
};

let next;
let browser;
before(async () => {
  next = await startNextApp(files);
  // The first request of each page compiles it: done direct, so neither road waits for it.
  await Promise.all(['/', '/stream', '/away', '/events'].map((path) =>
    fetch(`http://127.0.0.1:${next.port}${path}`, { redirect: 'manual' }).then((r) => r.arrayBuffer())));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await next?.close();
});


for (const [name, open] of Object.entries(roads)) {
  test(`Next.js dev through the ${name}: widget, hot reload, streams, redirects, server action`, { timeout: 120_000 }, async () => {
    const road = await open(next.port);
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const problems = [];
      page.on('response', (r) => r.status() >= 400 && !r.url().endsWith('/favicon.ico') && problems.push(`${r.status()} ${r.url()}`));
      page.on('pageerror', (e) => problems.push(String(e)));
      const sockets = [];
      page.on('websocket', (ws) => sockets.push(new URL(ws.url()).pathname));
      const waitFor = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 30_000 })
        .catch((e) => { throw new Error(`${e.message}; problems: ${problems.join(' | ')}; next: ${next.output().slice(-2000)}`); });

      const response = await page.goto(`${road.origin}/__kolvi/open?code=${road.code()}`);
      assert.equal(response.status(), 200);
      assert.equal(page.url(), `${road.origin}/`);
      assert.equal(await page.title(), 'Next app');
      // Hydrated: the client component answers clicks; the widget is there once.
      await page.click('#count');
      await waitFor(() => document.querySelector('#count').textContent === '1');
      await waitFor(() => document.querySelector('#kolvi-feedback')?.shadowRoot);
      assert.equal(await page.locator('script[src="/__kolvi/widget.js"]').count(), 1);

      // The server action's POST carries the page's Origin, which Next compares with Host.
      await page.click('#greet');
      await waitFor(() => document.querySelector('#said').textContent === 'Hi reviewer');

      // A source edit comes over the hot-reload socket: the page keeps its state.
      await page.evaluate(() => { window.notReloaded = true; });
      next.write('app/greeting.js', `export const greeting = "Hello from the ${name}";\n`);
      await waitFor((want) => document.querySelector('#title').textContent === want, `Hello from the ${name}`);
      assert.equal(await page.evaluate(() => window.notReloaded), true);
      assert.equal(await page.locator('#count').textContent(), '1');
      assert.ok(sockets.some((p) => /^\/_next\/(webpack-)?hmr$/.test(p)), sockets.join(' '));

      // An edit of a client module travels as code in one socket message: a large one, whole.
      const big = Array.from({ length: 120_000 }, (_, i) => `${name}${i.toString(36)}`).join('.');
      next.write('app/big.js', `export const big = ${JSON.stringify(big)};\n`);
      await waitFor((want) => document.querySelector('#big').textContent === want, `${big.length}:${big.slice(-12)}`);
      assert.equal(await page.evaluate(() => window.notReloaded), true);

      // A client navigation streams the page's payload: the fallback shows before the late part.
      await page.click('#to-stream');
      await waitFor(() => document.querySelector('#wait') && !document.querySelector('#late'));
      await waitFor(() => document.querySelector('#late')?.textContent === 'late part');
      // React replaced the page's content, and left the widget where it was.
      assert.equal(await page.evaluate(() => document.querySelectorAll('#kolvi-feedback').length), 1);

      // A route's event stream: each event arrives when it is sent.
      const delays = await page.evaluate(() => new Promise((resolve, reject) => {
        const source = new EventSource('/events');
        const got = [];
        source.onmessage = (e) => {
          got.push(Date.now() - JSON.parse(e.data).sentAt);
          if (got.length === 6) { source.close(); resolve(got); }
        };
        source.onerror = () => reject(new Error(`the event stream failed after ${got.length} events`));
      }));
      delays.sort((a, b) => a - b);
      // A held event would wait for the next, 300 ms later, or for the stream's end.
      assert.ok(delays[3] <= 100 && delays[5] < 600, `event delays ${delays.join(' ')} ms`);

      // Redirects: the config's relative one, and a route's absolute one to the app's own address.
      const old = await page.goto(`${road.origin}/old`);
      assert.equal(old.request().redirectedFrom()?.url(), `${road.origin}/old`);
      assert.equal(page.url(), `${road.origin}/`);
      await page.goto(`${road.origin}/away`);
      assert.equal(page.url(), `${road.origin}/stream`);

      // The streamed page: its late part and the widget, once.
      await waitFor(() => document.querySelector('#late')?.textContent === 'late part');
      assert.equal(await page.locator('#wait').isVisible(), false);
      assert.equal(await page.locator('script[src="/__kolvi/widget.js"]').count(), 1);

      assert.deepEqual(problems, []);
      assert.doesNotMatch(next.output(), /Blocked cross-origin|Invalid Server Actions|x-forwarded-host/i);
      assert.equal(road.share.stderr, '');
    } finally {
      await context.close();
      await road.close();
      next.write('app/greeting.js', 'export const greeting = "Hello";\n');
      next.write('app/big.js', 'export const big = "small";\n');
    }
  });
}
