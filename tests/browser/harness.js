// Test harness of the widget's browser tests: a small preview server that
// serves the fixture pages with the widget tag appended the way the gateway
// appends it, serves the widget script, and answers /__kolvi/review the way the
// gateway passes on the web app's answers. Tests script those answers and
// inspect the recorded inputs; swapping this for the real `kolvi share` in front
// of the stand-in web app only has to keep startPreview's return shape.
import http from 'node:http';
import { readFileSync, readdirSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { before, after, beforeEach } from 'node:test';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = join(here, '..', '..');
const widgetPath = process.env.KOLVI_WIDGET_JS || join(repoRoot, 'src', 'gateway', 'assets', 'widget.js');
const fixtureDir = join(here, 'fixtures');

export const REVIEW_URL = 'https://app.kolvi.test/p/4b7e2f4c-9a41-4d57-8f0e-2d9c8a1b6e30/review';
export const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const BODY_LIMIT = 7 * 1024 * 1024;

const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Playwright gives every launch a fresh, empty --user-data-dir of its own. `env` replaces the
// browser's environment (a HOME with a certificate store of its own, for instance).
export async function launchBrowser(extraArgs = [], { env } = {}) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_FLAGS, ...extraArgs],
    timeout: 30_000,
    ...(env ? { env } : {}),
  });
}

// Opens a review link as a reviewer and checks what arrives: the redirect to the origin's "/",
// the sample app's page, the widget script and the widget mounted. `problems` (failed answers
// but the sample app's missing favicon, page errors) keeps filling after the return.
export async function openReviewLink(page, link, origin) {
  const problems = [];
  page.on('response', (r) => r.status() >= 400 && !r.url().endsWith('/favicon.ico') && problems.push(`${r.status()} ${r.url()}`));
  page.on('pageerror', (e) => problems.push(String(e)));
  const widgetScript = page.waitForResponse((r) => new URL(r.url()).pathname === '/__kolvi/widget.js', { timeout: 60_000 });
  const response = await page.goto(link);
  assert.equal(response.status(), 200);
  assert.equal(page.url(), `${origin}/`);
  assert.equal(await page.title(), 'Sample app');
  const script = await widgetScript;
  assert.equal(script.status(), 200);
  assert.match(script.headers()['content-type'], /javascript/);
  await page.waitForFunction(() => [...document.querySelectorAll('body *')].some((e) => e.shadowRoot), null, { timeout: 60_000 })
    .catch((e) => {
      throw new Error(`${e.message}; page problems: ${problems.join(' | ')}`);
    });
  return { response, problems };
}

// The relay's two access cookies on an http origin, HttpOnly, for this origin only.
export async function assertRelayCookies(context, origin, projectId) {
  const cookies = await context.cookies(origin);
  assert.deepEqual(cookies.map((c) => c.name).sort(), ['kolvi-preview-' + projectId, 'kolvi-tunnel'].sort());
  assert.ok(cookies.every((c) => c.httpOnly && c.domain === new URL(origin).hostname));
}

export function widgetTag(reviewUrl = REVIEW_URL) {
  return `<script defer src="/__kolvi/widget.js" data-review="${reviewUrl}"></script>`;
}

// Appends the tag at the end of the body element, as the gateway's rewriter does.
function inject(html, tag) {
  const at = html.toLowerCase().lastIndexOf('</body>');
  return at < 0 ? html : html.slice(0, at) + tag + html.slice(at);
}

function loadFixtures() {
  const pages = new Map();
  for (const name of readdirSync(fixtureDir)) {
    if (!name.endsWith('.html')) continue;
    const html = readFileSync(join(fixtureDir, name), 'utf8');
    pages.set('/' + name, { html });
    if (name === 'index.html') pages.set('/', { html });
  }
  return pages;
}

// Strict JSON as the gateway reads it: a lone surrogate escape is refused.
function parseStrict(text) {
  const value = JSON.parse(text);
  const walk = (v) => {
    if (typeof v === 'string') { if (!v.isWellFormed()) throw new Error('lone surrogate'); }
    else if (Array.isArray(v)) v.forEach(walk);
    else if (v && typeof v === 'object') for (const [k, x] of Object.entries(v)) { walk(k); walk(x); }
  };
  walk(value);
  return value;
}

const plain = (res, status, text) => {
  res.writeHead(status, { 'content-type': 'text/plain; charset=utf-8', 'cache-control': 'no-store', 'referrer-policy': 'no-referrer' });
  res.end(text);
};
const json = (res, status, value) => {
  res.writeHead(status, { 'content-type': 'application/json', 'cache-control': 'no-store', 'x-content-type-options': 'nosniff' });
  res.end(JSON.stringify(value));
};

// Default answers of the web app; a test replaces them with preview.answer().
export function defaultAnswer(input) {
  switch (input && input.action) {
    case 'list': return { json: { tickets: [] } };
    case 'create': return { json: { id: '00000000-0000-4000-8000-000000000001' } };
    case 'reply': return { json: { ok: true } };
    default: return { refuse: 404, message: 'Not found' };
  }
}

// Inputs of review posts in arrival order, and a wait for one of them.
export function makeRecorder() {
  const requests = [];
  const waiters = [];
  return {
    requests,
    record(input) {
      requests.push(input);
      for (const w of waiters.splice(0)) if (!w.settle(input)) waiters.push(w);
    },
    waitFor(pred = () => true, timeout = 15_000) {
      const hit = requests.find(pred);
      if (hit) return Promise.resolve(hit);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no matching review request')), timeout);
        waiters.push({ settle: (input) => (pred(input) ? (clearTimeout(timer), resolve(input), true) : false) });
      });
    },
  };
}

// The widget writes keys in a fixed order; the gateway passes the input on with
// its keys sorted. Checks the keys in the order this preview delivers them.
export function assertKeys(preview, obj, expected, message) {
  assert.deepEqual(Object.keys(obj), preview.sortsKeys ? [...expected].sort() : expected, message);
}

// How a browser context gets access to a preview origin (the gateway wants its cookie).
const admissions = new Map();
export function registerAdmission(origin, admit) { admissions.set(origin, admit); }

// True in the runs through the real gateway (the *.gateway.test.js files).
export const throughGateway = process.env.KOLVI_BROWSER_PREVIEW === 'gateway';

/**
 * The preview the tests run against: this harness's own server, or, with
 * KOLVI_BROWSER_PREVIEW=gateway, the real `kolvi share` gateway in front of
 * the fixture pages and the stand-in web app (./gateway.js). Same shape either way.
 */
export async function startPreview(options = {}) {
  if (throughGateway) {
    const { startGatewayPreview } = await import('./gateway.js');
    return startGatewayPreview(options);
  }
  return startStaticPreview(options);
}

/**
 * The set-up the widget tests share: one browser and one preview (startPreview) for the whole
 * file, both closed at its end. Returns { browser, preview }, filled in once the file's tests
 * start. Before each test, `answer` is scripted afresh and the recorded requests are cleared
 * (with `clearEachTest`, cleared alone); without either, what a test scripts or records stays.
 */
export function widgetSuite({ answer, clearEachTest = false } = {}) {
  const suite = { browser: undefined, preview: undefined };
  before(async () => {
    suite.browser = await launchBrowser();
    suite.preview = await startPreview();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.preview?.close();
  });
  if (answer || clearEachTest) {
    beforeEach(() => {
      suite.preview.requests.length = 0;
      if (answer) suite.preview.answer(answer);
    });
  }
  return suite;
}

/**
 * Starts the harness's own preview server. Returns
 *   origin         the page origin (http://host:port)
 *   url(path)      an address of the preview
 *   setPage(p, h)  serves html h at path p (the tag is appended on the way out,
 *                  unless { raw: true }: a page that did not pass the gateway;
 *                  { headers } adds response headers, a policy for instance)
 *   answer(fn)     fn(input) -> answer of the web app for one review post:
 *                    { json }              2xx with that JSON
 *                    { refuse, message }   a refusal of the web app with that status
 *                    { plain, text }       a plain refusal of the gateway itself
 *                  (may return a promise, to hold an answer back)
 *   requests       inputs recorded in arrival order
 *   waitFor(pred)  resolves with the first recorded input matching pred
 *   close()
 */
export async function startStaticPreview({ hostName = '127.0.0.1', reviewUrl = REVIEW_URL, localApp = false } = {}) {
  const pages = loadFixtures();
  let handler = defaultAnswer;
  const recorder = makeRecorder();
  let origin = '';

  const server = http.createServer((req, res) => {
    const path = req.url.split('?')[0];
    if (localApp) {
      // As the developer's own app: plain pages, the gateway adds the tag.
      const page = pages.get(path);
      if (page === undefined) return plain(res, 404, 'Not found');
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', ...page.headers });
      return res.end(page.html);
    }
    if (path === '/__kolvi/review') return review(req, res);
    if (path === '/__kolvi/widget.js') {
      if (req.method !== 'GET') return plain(res, 404, 'Preview resource unavailable.');
      res.writeHead(200, { 'content-type': 'text/javascript; charset=utf-8', 'cache-control': 'no-store', 'x-content-type-options': 'nosniff' });
      return res.end(readFileSync(widgetPath));
    }
    if (path === '/favicon.ico') { res.writeHead(204); return res.end(); }
    if (path.startsWith('/__kolvi/')) return plain(res, 404, 'Preview resource unavailable.');
    const page = pages.get(path);
    if (page === undefined) return plain(res, 404, 'Not found');
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'private, no-store', ...page.headers });
    res.end(page.raw ? page.html : inject(page.html, widgetTag(reviewUrl)));
  });

  function review(req, res) {
    if (req.method !== 'POST') return plain(res, 405, 'This feedback endpoint accepts POST.');
    if (req.headers.origin !== origin) return plain(res, 403, 'Open feedback from the preview page.');
    const chunks = [];
    let size = 0;
    let tooLarge = false;
    req.on('data', (c) => { size += c.length; if (size > BODY_LIMIT) tooLarge = true; else chunks.push(c); });
    req.on('end', async () => {
      if (tooLarge) return plain(res, 413, 'This feedback is too large.');
      let input;
      try { input = parseStrict(Buffer.concat(chunks).toString('utf8')); } catch {
        return plain(res, 400, 'This feedback request is invalid.');
      }
      recorder.record(input);
      let a;
      try { a = (await handler(input)) ?? { refuse: 500 }; } catch { a = { refuse: 500 }; }
      if (res.destroyed) return;
      if (a.plain) return plain(res, a.plain, a.text || '');
      if (a.refuse) {
        if (a.refuse >= 400 && a.refuse <= 499) {
          return json(res, a.refuse, { message: a.message ?? `The kolvi app returned ${a.refuse}` });
        }
        return plain(res, 502, 'Feedback is temporarily unavailable. Try again.');
      }
      json(res, 200, a.json);
    });
  }

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://${hostName}:${server.address().port}`;

  return {
    origin,
    reviewUrl,
    sortsKeys: false,
    port: server.address().port,
    url: (path = '/') => origin + path,
    setPage: (path, html, { raw = false, headers = {} } = {}) => pages.set(path, { html, raw, headers }),
    answer: (fn) => { handler = fn; },
    requests: recorder.requests,
    waitFor: recorder.waitFor,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// A held answer: answer() returns promise, release(value) lets it through.
export function deferred() {
  let release;
  const promise = new Promise((r) => { release = r; });
  return { promise, release };
}

/** Opens a page of the preview in a fresh context; collects console errors. */
// `clock` installs Playwright's test clock; `frozen` also stops it after the load, so
// that timers (the receipt's) run only when a test moves the clock on: a loaded
// machine can otherwise let a 5.5-second receipt come and go between two checks.
export async function openPage(browser, url, { viewport = { width: 1280, height: 800 }, clock = false, frozen = false, context, expectWidget = true } = {}) {
  const ctx = context || await browser.newContext({ viewport });
  const page = await ctx.newPage();
  page.setDefaultTimeout(15_000);
  const errors = [];
  // The browser logs every scripted refusal as a failed resource; only script errors count here.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource: the server responded with a status of')) errors.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  if (clock || frozen) await page.clock.install();
  const admit = admissions.get(new URL(url).origin);
  if (admit) await admit(ctx);
  await page.goto(url);
  if (expectWidget) await page.locator('#kolvi-feedback .toolbar').waitFor();
  if (frozen) await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  return { page, errors, context: ctx };
}

/** Locators inside the widget (Playwright's CSS pierces the open shadow root). */
export function widget(page) {
  const w = (sel) => page.locator(`#kolvi-feedback ${sel}`);
  return {
    w,
    main: w('.toolbar button.primary'),
    pageComment: w('.toolbar button:nth-of-type(2)'),
    tickets: w('.toolbar button[aria-controls]'),
    panel: w('section.panel'),
    title: w('.panel-header h2'),
    notice: w('.panel .notice'),
    content: w('.panel-content'),
    lang: w('.lang-btn'),
    close: w('.panel-header .icon'),
    textarea: w('.panel-content form textarea'),
    submit: w('.panel-content form button[type=submit]'),
    formError: w('.panel-content form > p.error'),
    pickError: w('.attachment-picker p.error'),
    fileInput: w('.attachment-picker input[type=file]'),
    fileName: w('.attachment-picker .actions .muted'),
    receipt: w('p.receipt'),
    pin: w('div.pin'),
  };
}

/** Sets a file on the composer's picker through the page itself, so any name (even none) and size work. */
export async function chooseFile(page, { name, type, size }) {
  await page.evaluate(({ name, type, size }) => {
    const input = document.getElementById('kolvi-feedback').shadowRoot.querySelector('.attachment-picker input[type=file]');
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(size)], name, { type }));
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }, { name, type, size });
}

// 1x1 PNG.
export const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

export function screenshotPath(name) {
  const dir = process.env.KOLVI_SCREENSHOTS || join(repoRoot, 'build', 'browser-screenshots');
  mkdirSync(dir, { recursive: true });
  const flavour = process.env.KOLVI_FLAVOUR ? `-${process.env.KOLVI_FLAVOUR}` : '';
  return join(dir, `${name}${flavour}.png`);
}
