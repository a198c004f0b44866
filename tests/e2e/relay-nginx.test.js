// The relay behind nginx with the README's configuration: the README shows exactly the file the
// tests run, and a tunnel that carries nothing but its pings for 70 s (longer than nginx's
// default 60 s read time-out) stays up and serves the next request. The browser's side of the
// same road is tests/browser/relay-nginx.test.js.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { confPath, readmePath, startNginxRoad } from './lib/nginx.js';
import { startSampleApp } from './sample-app/index.js';

test('the README shows the nginx configuration file as it stands', () => {
  const readme = fs.readFileSync(readmePath, 'utf8');
  const section = readme.slice(readme.indexOf('\n## Running a relay\n'));
  assert.ok(section.length > 1, 'the README has a section "Running a relay"');
  const block = section.match(/```nginx\n([\s\S]*?)```/);
  assert.ok(block, 'the section shows an nginx block');
  assert.equal(block[1], fs.readFileSync(confPath, 'utf8'));
  assert.ok(section.includes('contrib/nginx/kolvi-relay.conf'), 'the section names the file');
});

test('a tunnel through nginx left idle for 70 s is still up and serves the next request', { timeout: 180_000 }, async () => {
  const app = await startSampleApp();
  let road;
  try {
    road = await startNginxRoad({ app });
    const authsBefore = road.standin.callsFor('relay-auth').length;
    await new Promise((r) => setTimeout(r, 70_000));
    const page = await road.get('/');
    assert.equal(page.status, 200);
    assert.match(page.body.toString(), /<script defer src="\/__kolvi\/widget\.js"/);
    // The same tunnel: no reconnection, no new authentication.
    assert.equal(road.share.stderr, '');
    assert.equal(road.standin.callsFor('relay-auth').length, authsBefore);
    assert.doesNotMatch(road.nginx.log(), /timed out/);
  } finally {
    await road?.close();
    await app.close();
  }
});
