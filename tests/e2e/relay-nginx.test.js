// The relay behind nginx with the README's configuration: the README shows exactly the file the
// tests run, an answer cut behind the relay reaches the client cut, and a tunnel that carries
// nothing but its pings for 70 s (longer than nginx's default 60 s read time-out) stays up
// and serves the next request. The browser's side of the
// same road is tests/browser/relay-nginx.test.js.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import { TLS_ADDRESS, confPath, readmePath, startEventsApp, startNginxRoad } from './lib/nginx.js';
import { Kind, connectPeer } from './lib/relay.js';

test('the README shows the nginx configuration file as it stands', () => {
  const readme = fs.readFileSync(readmePath, 'utf8');
  const section = readme.slice(readme.indexOf('\n## Running a relay\n'));
  assert.ok(section.length > 1, 'the README has a section "Running a relay"');
  const block = section.match(/```nginx\n([\s\S]*?)```/);
  assert.ok(block, 'the section shows an nginx block');
  assert.equal(block[1], fs.readFileSync(confPath, 'utf8'));
  assert.ok(section.includes('contrib/nginx/kolvi-relay.conf'), 'the section names the file');
});

test('through nginx: answers stream and break off as the relay sends them; an idle tunnel stays up', { timeout: 180_000 }, async (t) => {
  const app = await startEventsApp();
  let road;
  try {
    road = await startNginxRoad({ app });

    await t.test('an answer that breaks off never looks complete', async () => {
      await assert.rejects(road.get('/cut'), /aborted/);
    });

    await t.test('nginx passes a streamed answer on piece by piece', async () => {
      // A scripted tunnel, in through nginx's plain listener as the tunnel client comes, answers
      // with a piece every 300 ms: each must reach the TLS client before the next is sent.
      const lease = road.standin.addLease();
      const sent = [];
      const peer = await connectPeer({
        port: road.nginx.port, host: road.publicHost, lease,
        onFrame: ({ streamId, kind }, p) => {
          if (kind !== Kind.HttpRequest) return;
          p.sendJson(streamId, Kind.HttpResponse, { status: 200, headers: [['content-type', 'text/event-stream']] });
          let seq = 0;
          const next = () => {
            sent.push(Date.now());
            p.send(streamId, Kind.Data, Buffer.from(`data: ${seq}\n\n`));
            if (++seq < 4) return setTimeout(next, 300);
            p.send(streamId, Kind.End);
          };
          next();
        },
      });
      try {
        const arrived = await new Promise((resolve, reject) => {
          const req = https.get({
            host: TLS_ADDRESS, port: road.nginx.port, servername: 'localhost', ca: road.certs.caPem, path: '/events', agent: false,
            headers: { host: road.publicHost, cookie: `kolvi-tunnel=${lease.leaseId}` },
          }, (res) => {
            const pieces = [];
            res.on('data', (c) => pieces.push({ at: Date.now(), text: c.toString() }));
            res.on('end', () => resolve(pieces));
            res.on('error', reject);
          });
          req.on('error', reject);
        });
        assert.equal(arrived.map((p) => p.text).join(''), 'data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\n');
        for (let i = 0; i + 1 < sent.length; i++) {
          const piece = arrived.find((p) => p.text.includes(`data: ${i}\n`));
          assert.ok(piece.at < sent[i + 1], `piece ${i} arrived ${piece.at - sent[i]} ms after it was sent, after piece ${i + 1}`);
        }
      } finally {
        peer.close();
      }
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
