// The README's main job: its link opens the shared sample app with the widget in Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './harness.js';

const demo = fileURLToPath(new URL('../e2e/demo.js', import.meta.url));

test('the demo link opens the sample app with the feedback widget', { timeout: 180_000 }, async () => {
  const child = spawn(process.execPath, [demo], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (c) => (out += c));
  const exited = new Promise((r) => child.on('close', r));
  const browser = await launchBrowser();
  try {
    const link = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no link in: ${out}`)), 60_000);
      const poll = setInterval(() => {
        const m = out.match(/^\s+(http:\/\/localhost:\d+\/__kolvi\/open\?code=\S+)$/m);
        if (m) {
          clearInterval(poll);
          clearTimeout(timer);
          resolve(m[1]);
        }
      }, 50);
    });
    const page = await browser.newPage();
    const problems = [];
    page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
    page.on('pageerror', (e) => problems.push(String(e)));
    await page.goto(link);
    assert.equal(new URL(page.url()).pathname, '/');
    assert.equal(await page.title(), 'Sample app');
    await page.waitForFunction(() => [...document.querySelectorAll('body *')].some((e) => e.shadowRoot), null, { timeout: 60_000 }).catch((e) => {
      throw new Error(`${e.message}; page problems: ${problems.join(' | ')}`);
    });
  } finally {
    await browser.close();
    child.kill('SIGINT');
    await exited;
  }
});
