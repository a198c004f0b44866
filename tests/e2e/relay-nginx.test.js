// The relay behind nginx with the README's configuration: the README shows exactly the file the
// tests run, an answer cut behind the relay reaches the client cut, and a tunnel that carries
// nothing but its pings for 70 s (longer than nginx's default 60 s read time-out) stays up
// and serves the next request. The browser's side of the
// same road is tests/browser/relay-nginx.test.js.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { confPath, readmePath, startEventsApp, startNginxRoad } from './lib/nginx.js';

test('the README shows the nginx configuration file as it stands', () => {
  const readme = fs.readFileSync(readmePath, 'utf8');
  const section = readme.slice(readme.indexOf('\n## Running a relay\n'));
  assert.ok(section.length > 1, 'the README has a section "Running a relay"');
  const block = section.match(/```nginx\n([\s\S]*?)```/);
  assert.ok(block, 'the section shows an nginx block');
  assert.equal(block[1], fs.readFileSync(confPath, 'utf8'));
  assert.ok(section.includes('contrib/nginx/kolvi-relay.conf'), 'the section names the file');
});

test('through nginx: an answer that breaks off stays broken off; a tunnel idle for 70 s still serves', { timeout: 180_000 }, async (t) => {
  const app = await startEventsApp();
  let road;
  try {
    road = await startNginxRoad({ app });

    await t.test('an answer that breaks off never looks complete', async () => {
      await assert.rejects(road.get('/cut'), /aborted/);
    });

    await t.test('a tunnel left idle for 70 s is still up and serves the next request', async () => {
      const authsBefore = road.standin.callsFor('relay-auth').length;
      await new Promise((r) => setTimeout(r, 70_000));
      const page = await road.get('/');
      assert.equal(page.status, 200);
      assert.match(page.body.toString(), /<script defer src="\/__kolvi\/widget\.js"/);
      // The same tunnel: no reconnection, no new authentication.
      assert.equal(road.share.stderr, '');
      assert.equal(road.standin.callsFor('relay-auth').length, authsBefore);
      assert.doesNotMatch(road.nginx.log(), /timed out/);
    });
  } finally {
    await road?.close();
    await app.close();
  }
});
