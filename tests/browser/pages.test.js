// The widget on pages that fight it: policies that forbid inline styles or allow scripts by
// nonce, styles of the page that make html or body the box of fixed elements, zoom them or turn
// the text direction, and apps that empty or replace the body after the widget started.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startPreview, openPage, widget, throughGateway } from './harness.js';

let browser;
let preview;
before(async () => {
  browser = await launchBrowser();
  preview = await startPreview();
});
after(async () => {
  await browser?.close();
  await preview?.close();
});

const VIEWPORT = { width: 1280, height: 800 };

// Where the toolbar is drawn and whether a click there reaches it; one host only.
async function toolbarState(page) {
  return page.evaluate(() => {
    const hosts = document.querySelectorAll('#kolvi-feedback');
    const host = [...hosts].find((h) => h.shadowRoot);
    if (!host || !host.isConnected) return { hosts: hosts.length, connected: false };
    const r = host.shadowRoot.querySelector('.toolbar').getBoundingClientRect();
    const main = host.shadowRoot.querySelector('.toolbar .primary');
    const mark = host.shadowRoot.querySelector('.toolbar .widget-mark');
    return {
      hosts: [...hosts].filter((h) => h.shadowRoot).length,
      connected: true,
      inBody: host.parentNode === document.body,
      right: Math.round(innerWidth - r.right),
      bottom: Math.round(innerHeight - r.bottom),
      onTop: document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === host,
      mainHeight: Math.round(main.getBoundingClientRect().height),
      leftToRight: getComputedStyle(main).direction === 'ltr' && mark.getBoundingClientRect().x < r.left + 20,
    };
  });
}

const placed = { hosts: 1, connected: true, inBody: true, right: 14, bottom: 14, onTop: true, mainHeight: 44, leftToRight: true };

test('styled and in the viewport on pages whose policy or styles get in its way', { timeout: 180_000 }, async () => {
  const tall = '<div style="height: 6000px">long page</div>';
  const cases = [
    { what: 'policy without inline styles (header)', headers: { 'content-security-policy': "default-src 'self'" }, html: `<!doctype html><body><h1>CSP</h1>${tall}</body>` },
    { what: 'policy without inline styles (meta)', html: `<!doctype html><head><meta http-equiv="Content-Security-Policy" content="style-src 'self'"></head><body><h1>CSP</h1>${tall}</body>` },
    { what: 'transformed body', html: `<!doctype html><style>body { transform: translateZ(0) }</style><body>${tall}</body>` },
    { what: 'filtered html', html: `<!doctype html><style>html { filter: grayscale(1) }</style><body>${tall}</body>` },
    { what: 'zoomed html', html: `<!doctype html><style>html { zoom: 1.5 }</style><body>${tall}</body>` },
    { what: 'zoomed body', html: `<!doctype html><style>body { zoom: 0.8 }</style><body>${tall}</body>` },
    { what: 'right-to-left page', html: `<!doctype html><html dir="rtl" lang="ar"><body><p>\u0645\u0631\u062d\u0628\u0627</p>${tall}</body></html>` },
    { what: 'contained body with its own stack', html: `<!doctype html><style>body { contain: paint; position: relative; z-index: 1 } .top { position: fixed; inset: 0; z-index: 2147483647 }</style><body>${tall}<div class="top"></div></body>` },
  ];
  for (const c of cases) {
    const path = '/hostile-' + cases.indexOf(c) + '.html';
    preview.setPage(path, c.html, { headers: c.headers });
    const { page, context } = await openPage(browser, preview.url(path), { viewport: VIEWPORT });
    try {
      assert.deepEqual(await toolbarState(page), placed, c.what);
      // The pin sits where the reviewer clicked.
      const w = widget(page);
      await w.main.click();
      await page.mouse.click(300, 200);
      await w.textarea.waitFor();
      const pin = await w.pin.evaluate((p) => { const r = p.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; });
      assert.deepEqual(pin, [300, 200], c.what);
    } finally {
      await context.close();
    }
  }
});

test('an app that empties or replaces the body keeps the widget and what the reviewer typed', { timeout: 180_000 }, async () => {
  preview.setPage('/app.html', '<!doctype html><html><head><title>app</title></head><body><main><h1>Server page</h1></main></body></html>');
  const rerenders = {
    'body emptied': () => { document.body.innerHTML = '<main><h1>Client page</h1></main>'; },
    'body replaced': () => {
      const b = document.createElement('body');
      b.innerHTML = '<main><h1>Client page</h1></main>';
      document.documentElement.replaceChild(b, document.body);
    },
    'document element replaced': () => {
      document.removeChild(document.documentElement);
      const html = document.createElement('html');
      html.append(document.createElement('head'), document.createElement('body'));
      document.append(html);
      document.body.innerHTML = '<main><h1>Client page</h1></main>';
    },
  };
  for (const [what, rerender] of Object.entries(rerenders)) {
    const { page, errors, context } = await openPage(browser, preview.url('/app.html'), { viewport: VIEWPORT });
    try {
      const w = widget(page);
      await w.main.click();
      await page.mouse.click(200, 40);
      await w.textarea.fill('kept across the render');
      await page.evaluate(rerender);
      await page.waitForFunction(() => document.getElementById('kolvi-feedback')?.isConnected);
      assert.deepEqual(await toolbarState(page), { ...placed, mainHeight: 0 }, what); // the composer is open
      assert.equal(await w.textarea.inputValue(), 'kept across the render', what);
      assert.equal(await page.locator('h1').textContent(), 'Client page', what);
      await w.close.click();
      assert.deepEqual(await toolbarState(page), placed, what);
      assert.deepEqual(errors, [], what);
    } finally {
      await context.close();
    }
  }
});

// What the gateway writes into the page: the nonce of the page's policy on the tag, and the tag
// at the end of a page that leaves out the optional end tags of body and html.
test('the gateway\'s tag runs on nonce pages (header or meta) and pages without </body>', { timeout: 120_000, skip: !throughGateway && 'the gateway writes the tag' }, async () => {
  const policy = "script-src 'nonce-r4nd0m+/=' 'strict-dynamic'; object-src 'none'; base-uri 'none'";
  const cases = [
    { what: 'nonce', path: '/nonce.html', headers: { 'content-security-policy': policy },
      html: '<!doctype html><body><h1>Nonce</h1><script nonce="r4nd0m+/=">window.own = 1</script></body>' },
    { what: 'nonce of a meta policy', path: '/meta-nonce.html',
      html: `<!doctype html><head><meta http-equiv="Content-Security-Policy" content="${policy}"></head><body><h1>Nonce</h1><script nonce="r4nd0m+/=">window.own = 1</script></body>` },
    { what: 'no end tags', path: '/open.html', html: '<!doctype html><title>open</title><body><h1>Open</h1><p>text<script>window.own = 1</script>\n' },
  ];
  for (const c of cases) {
    preview.setPage(c.path, c.html, { headers: c.headers });
    const { page, errors, context } = await openPage(browser, preview.url(c.path), { viewport: VIEWPORT });
    try {
      assert.deepEqual(await toolbarState(page), placed, c.what);
      assert.equal(await page.evaluate(() => window.own), 1, c.what);
      assert.deepEqual(errors, [], c.what);
    } finally {
      await context.close();
    }
  }
});

// Real React, bundled for the browser by esbuild: an app rendered straight into document.body,
// which React empties once its first render commits (after the widget started), and a whole
// server-rendered document hydrated with the widget's tag and host inside its body.
test('React: an app rendered on body keeps the widget; a hydrated document is not disturbed', { timeout: 180_000 }, async () => {
  const { build } = await import('esbuild');
  const React = await import('react');
  const { renderToString } = await import('react-dom/server');
  const bundle = async (source) => (await build({
    stdin: { contents: source, resolveDir: import.meta.dirname, loader: 'js' },
    bundle: true, write: false, format: 'iife', minify: true, logLevel: 'silent',
    define: { 'process.env.NODE_ENV': '"production"' },
  })).outputFiles[0].text;
  const script = { headers: { 'content-type': 'text/javascript; charset=utf-8' }, raw: true };
  // The app's components, for the browser bundles and for the server render.
  const components = `
    function Counter() {
      const [n, setN] = useState(0);
      return e('main', null, e('h1', null, 'React app'), e('button', { id: 'inc', onClick: () => setN(n + 1) }, 'n=' + n));
    }
    function Doc() {
      return e('html', null, e('head', null, e('title', null, 'React app'), e('script', { src: '/hydrate.js', defer: true })),
        e('body', null, e(Counter)));
    }`;
  const imports = "import { createElement as e, useState } from 'react'; import { createRoot, hydrateRoot } from 'react-dom/client';";
  preview.setPage('/app.js', await bundle(`${imports}${components}; createRoot(document.body).render(e(Counter));`), script);
  preview.setPage('/hydrate.js', await bundle(`${imports}${components};
    hydrateRoot(document, e(Doc), { onRecoverableError: (err) => console.error('recoverable: ' + err.message) });`), script);
  preview.setPage('/on-body.html', '<!doctype html><html><head><title>React app</title><script defer src="/app.js"></script></head><body><p>Loading</p></body></html>');
  const Doc = new Function('e', 'useState', `${components}; return Doc;`)(React.createElement, React.useState);
  preview.setPage('/ssr.html', '<!doctype html>' + renderToString(React.createElement(Doc)));

  for (const path of ['/on-body.html', '/ssr.html']) {
    const { page, errors, context } = await openPage(browser, preview.url(path), { viewport: VIEWPORT });
    try {
      await page.locator('#inc').click();
      await page.locator('#inc', { hasText: 'n=1' }).waitFor();
      assert.deepEqual(await toolbarState(page), placed, path);
      assert.deepEqual(errors, [], path);
    } finally {
      await context.close();
    }
  }
});

// Outside the shadow root every event of the widget seems to come from its host, a plain div: a
// page's keyboard shortcuts (which skip typing in text fields), its outside-press handlers and its
// focus trap would all take the composer's events for the page's own.
test('a page with shortcuts, an outside-press handler and a focus trap leaves the composer alone', { timeout: 120_000 }, async () => {
  preview.setPage('/trap.html', `<!doctype html><body><main><h1>App</h1><div id="menu">Menu</div>
    <div id="dialog" tabindex="-1"><button id="ok">OK</button></div></main><script>
    window.seen = { keys: [], outside: 0, pulled: 0 };
    document.addEventListener('keydown', (e) => {
      if (['INPUT', 'TEXTAREA', 'SELECT'].includes(e.target.tagName)) return;
      window.seen.keys.push(e.key);
      if (e.key === '/') document.getElementById('ok').focus();
    });
    document.addEventListener('pointerdown', (e) => { if (!document.getElementById('menu').contains(e.target)) window.seen.outside++; });
    document.addEventListener('focusin', (e) => {
      const d = document.getElementById('dialog');
      if (!d.contains(e.target)) { window.seen.pulled++; d.focus(); }
    });
  </script></body>`);
  const { page, errors, context } = await openPage(browser, preview.url('/trap.html'), { viewport: VIEWPORT });
  try {
    const w = widget(page);
    await w.main.click();
    await page.locator('#menu').click();
    await w.textarea.waitFor();
    await page.keyboard.type('a/j?k');
    assert.equal(await w.textarea.inputValue(), 'a/j?k');
    assert.deepEqual(await page.evaluate(() => window.seen), { keys: [], outside: 0, pulled: 0 });
    // Escape inside the widget still closes the panel; on the page, keys reach it as before.
    await page.keyboard.press('Escape');
    await w.panel.waitFor({ state: 'hidden' });
    await page.locator('h1').click();
    await page.keyboard.press('j');
    assert.deepEqual(await page.evaluate(() => window.seen.keys), ['j']);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// A single-page app moves between paths with pushState: a pin belongs to the path it was made on.
test('client-side routing: the pin shows only on the path it belongs to', { timeout: 120_000 }, async () => {
  preview.setPage('/spa.html', '<!doctype html><body><main><h1>Shop</h1><p>Products</p></main></body>');
  const id = '5a0e6a8c-3f41-4c2b-9d7e-8f9a0b1c2d3e';
  const stored = { path: '/spa.html', viewportWidth: 1280, viewportHeight: 800, browser: 'x',
    pin: { viewportX: 300, viewportY: 200, pageX: 300, pageY: 200 } };
  preview.answer((input) => (input.action === 'detail'
    ? { json: { ticket: { body: 'Fix it', status: 'open', context: stored }, comments: [], attachments: [], canApprove: false } }
    : { json: { tickets: [] } }));
  const { page, errors, context } = await openPage(browser, preview.url(`/spa.html#kolvi-ticket=${id}`), { viewport: VIEWPORT });
  try {
    const w = widget(page);
    const pinHidden = (hidden) => page.waitForFunction(
      (h) => document.getElementById('kolvi-feedback').shadowRoot.querySelector('.pin').hidden === h, hidden);
    await w.w('.panel-content .summary').waitFor();
    await pinHidden(false);
    await page.evaluate(() => { history.pushState({}, '', '/spa/cart'); document.querySelector('h1').textContent = 'Cart'; });
    await pinHidden(true);
    await page.goBack();
    await pinHidden(false);
    // A pin being composed, likewise.
    await w.main.click();
    await page.mouse.click(400, 300);
    await w.textarea.fill('kept');
    await page.evaluate(() => history.pushState({}, '', '/spa/cart'));
    await pinHidden(true);
    assert.equal(await w.textarea.inputValue(), 'kept');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// The page's own top layer: a dialog or popover shown after the widget would cover it, and a modal
// dialog makes everything outside itself inert, so the reviewer could not comment on it.
test('over the page\'s modal dialogs and popovers the widget stays on top and usable', { timeout: 180_000 }, async () => {
  const page0 = (opener) => `<!doctype html><body><main><h1>Shop</h1></main>
    <dialog id="d"><p>We use cookies</p><button id="accept">Accept all</button></dialog>
    <div id="p" popover="manual" style="inset: 0; width: 100vw; height: 100vh; margin: 0; border: 0; background: rgba(0,0,0,.3)">
      <button id="menu-item">Menu item</button></div>
    <script>${opener}</script></body>`;
  const cases = [
    { what: 'modal dialog opened later', html: page0("setTimeout(() => document.getElementById('d').showModal(), 200)"), target: '#accept', modal: true },
    { what: 'modal dialog open before the widget', html: page0("document.getElementById('d').showModal()"), target: '#accept', modal: true },
    { what: 'popover over the whole page', html: page0("setTimeout(() => document.getElementById('p').showPopover(), 200)"), target: '#menu-item' },
  ];
  for (const c of cases) {
    const path = '/layer-' + cases.indexOf(c) + '.html';
    preview.setPage(path, c.html);
    const { page, errors, context } = await openPage(browser, preview.url(path), { viewport: VIEWPORT });
    try {
      await page.locator(c.target).waitFor();
      await page.waitForTimeout(300); // the page's layer has come up
      const state = await toolbarState(page);
      assert.deepEqual({ ...state, inBody: true }, placed, c.what);
      const w = widget(page);
      await w.main.click();
      await page.locator(c.target).click();
      await w.textarea.fill('on the layer');
      await w.submit.click();
      const sent = await preview.waitFor((r) => r.body === 'on the layer' && r.context.pin);
      assert.equal(sent.context.text, await page.locator(c.target).textContent(), c.what);
      await w.receipt.waitFor();
      preview.requests.length = 0;
      // Typing goes on while the page opens a details element and shows a popover of its own.
      await w.main.click();
      await page.mouse.click(640, 120);
      await w.textarea.fill('typing');
      await page.evaluate(() => {
        const d = document.createElement('details');
        document.body.append(d);
        d.open = true;
        const toast = Object.assign(document.createElement('div'), { popover: 'manual', textContent: 'Saved' });
        document.body.append(toast);
        setTimeout(() => toast.showPopover(), 50);
      });
      await page.waitForTimeout(300);
      await page.keyboard.type(' on');
      assert.equal(await w.textarea.inputValue(), 'typing on', c.what);
      // Escape is the widget's while it aims or shows its panel, not a close of the page's dialog.
      await page.keyboard.press('Escape');
      await w.panel.waitFor({ state: 'hidden' });
      await w.main.click();
      await page.keyboard.press('Escape');
      assert.equal(await w.main.getAttribute('aria-pressed'), 'false', c.what);
      if (c.modal) assert.equal(await page.evaluate(() => document.getElementById('d').open), true, c.what);
      if (c.modal) {
        // Closed, or taken out of the page while open: the widget is home in the body again.
        await page.evaluate(() => document.getElementById('d').close());
        await page.waitForFunction(() => document.getElementById('kolvi-feedback').parentNode === document.body);
        await page.evaluate(() => document.getElementById('d').showModal());
        await page.waitForFunction(() => document.getElementById('kolvi-feedback').parentNode.id === 'd');
        await page.evaluate(() => document.getElementById('d').remove());
        await page.waitForFunction(() => document.getElementById('kolvi-feedback')?.parentNode === document.body);
        assert.deepEqual(await toolbarState(page), placed, c.what);
      }
      assert.deepEqual(errors, [], c.what);
    } finally {
      await context.close();
    }
  }
});

// The widget's host is a popover, and a popover has a backdrop: a page that styles every
// ::backdrop (for its own dialogs) must not find its whole page covered by the widget's. The
// backdrop lets clicks through, so what shows is the computed style.
test('a page\'s own ::backdrop rule leaves the page visible', { timeout: 120_000 }, async () => {
  preview.setPage('/backdrop.html', `<!doctype html><style>::backdrop { background: rgb(255, 0, 0); }</style>
    <body style="margin: 0; background: rgb(255, 255, 255)"><button id="own" style="margin: 100px">Own button</button>
    <script>window.clicks = 0; document.getElementById('own').addEventListener('click', () => window.clicks++);</script></body>`);
  const { page, errors, context } = await openPage(browser, preview.url('/backdrop.html'), { viewport: VIEWPORT });
  try {
    assert.deepEqual(await toolbarState(page), placed);
    await page.mouse.click(140, 110);
    assert.equal(await page.evaluate(() => window.clicks), 1);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('kolvi-feedback'), '::backdrop').display), 'none');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
