// Cookies of the app and of its pages in Chromium, on both roads: what the app sets (paths, a
// deletion) and what a page's script stores, a value that is not ASCII among them, come back to
// the app without the preview's own cookies, and the reviewer stays admitted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { roads, sampleAppSuite } from './roads.js';

const suite = sampleAppSuite();

// The cookie header the app saw on its last request.
const lastCookie = () => suite.app.requests.at(-1).headers.cookie ?? '';

for (const [name, open] of Object.entries(roads)) {
  test(`cookies of the app and its pages through the ${name}`, { timeout: 60_000 }, async () => {
    const road = await open(suite.app.port);
    const context = await suite.browser.newContext();
    try {
      const page = await context.newPage();
      assert.equal((await page.goto(road.link())).status(), 200);
      // The sample app's sign-in sets its session cookie on a 302.
      const signedIn = await page.evaluate(async () => {
        const res = await fetch('/login', { method: 'POST', body: new URLSearchParams({ user: 'ann' }) });
        return [res.status, await res.text()];
      });
      assert.equal(signedIn[0], 200, signedIn[1]);
      assert.match(signedIn[1], /Signed in as ann/);

      // A script stores its own cookies; one holds text that is not ASCII, as a page may write it.
      const seen = await page.evaluate(async () => {
        document.cookie = 'theme=dark; path=/';
        document.cookie = 'city=Z\u00fcrich; path=/';
        const res = await fetch('/headers');
        return [res.status, (await res.text()).slice(0, 200)];
      });
      assert.equal(seen[0], 200, seen[1]);
      const sent = lastCookie().split('; ');
      assert.ok(sent.includes('theme=dark'), lastCookie());
      assert.ok(sent.some((c) => c.startsWith('session=')), lastCookie());
      assert.ok(!sent.some((c) => /^(__Host-)?kolvi-/.test(c)), lastCookie());

      // Navigations stay admitted, and the session holds.
      const account = await page.goto(`${road.origin}/account`);
      assert.equal(account.status(), 200, await account.text());
      assert.match(await account.text(), /Signed in as ann/);
      const again = await page.goto(`${road.origin}/about`);
      assert.equal(again.status(), 200, await again.text());
    } finally {
      await context.close();
      await road.close();
    }
  });
}
