// A real dev server behind the public road: esbuild's serve mode tells open pages about every
// rebuild over the event stream /esbuild. Chromium, as a reviewer through relay, tunnel and
// gateway, must hear of a rebuild while the stream is still open, not when it ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as esbuild from 'esbuild';
import { launchBrowser } from './harness.js';
import { startRoad, until } from '../e2e/lib/road.js';

test('Chromium hears of an esbuild rebuild through the tunnel while the event stream is open', { timeout: 120_000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kolvi-esbuild-'));
  fs.writeFileSync(path.join(dir, 'index.html'),
    '<!doctype html><html><head><title>Live</title></head><body><p>live</p><script src="/out/app.js"></script></body></html>\n');
  fs.writeFileSync(path.join(dir, 'app.js'), 'console.log(1);\n');
  const ctx = await esbuild.context({
    entryPoints: [path.join(dir, 'app.js')], bundle: true, outdir: path.join(dir, 'out'), logLevel: 'silent',
  });
  let road;
  let browser;
  try {
    await ctx.watch();
    const served = await ctx.serve({ host: '127.0.0.1', port: 0, servedir: dir });
    road = await startRoad({ appPort: served.port });
    const origin = `http://${road.publicHost}`;

    browser = await launchBrowser();
    const page = await (await browser.newContext()).newPage();
    const response = await page.goto(`${origin}/__kolvi/open?code=${road.standin.issueCode(road.share.lease.leaseId)}`);
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), 'Live');

    await page.evaluate(() => new Promise((resolve, reject) => {
      window.changes = [];
      const source = new EventSource('/esbuild');
      source.addEventListener('change', (e) => window.changes.push({ at: Date.now(), data: JSON.parse(e.data) }));
      source.onopen = () => resolve();
      source.onerror = () => reject(new Error('the event stream failed'));
    }));
    const changedAt = Date.now();
    fs.writeFileSync(path.join(dir, 'app.js'), 'console.log(2);\n');
    const changes = await until(async () => {
      const got = await page.evaluate(() => window.changes);
      return got.length > 0 && got;
    }, 'the change event in the page', { timeoutMs: 15_000 });
    assert.deepEqual(changes[0].data.updated, ['/out/app.js']);
    t.diagnostic(`esbuild change event reached Chromium ${changes[0].at - changedAt} ms after the file was written`);
  } finally {
    await browser?.close();
    await road?.close();
    await ctx.dispose();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
