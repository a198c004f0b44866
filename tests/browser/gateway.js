// The browser tests' preview through the real gateway: `kolvi share` (KOLVI_BIN) in
// front of the fixture pages, talking to the stand-in web app. Same shape as the
// harness's own preview server (see startStaticPreview in ./harness.js).
import { startStandin } from '../e2e/standin/standin.js';
import { startShare } from '../e2e/lib/share.js';
import { request } from '../e2e/lib/http.js';
import { startStaticPreview, makeRecorder, registerAdmission, defaultAnswer } from './harness.js';

export async function startGatewayPreview() {
  const local = await startStaticPreview({ localApp: true });
  const standin = await startStandin();
  const recorder = makeRecorder();
  let handler = defaultAnswer;
  standin.on('preview-review', async (call, app) => {
    const lease = app.leases.get(call.body.leaseId);
    if (!lease || !lease.cookies.has(call.body.cookie)) return undefined; // the stand-in refuses it
    recorder.record(call.body.input);
    let a;
    try { a = (await handler(call.body.input)) ?? { refuse: 500 }; } catch { a = { refuse: 500 }; }
    if ('json' in a) return { status: 200, json: a.json };
    if (a.refuse) return { status: a.refuse, json: a.message === undefined ? {} : { message: a.message } };
    // The gateway's own plain refusals cannot be asked for; a failing web app gives its plain 502.
    return { status: 500, body: 'x', headers: { 'content-type': 'text/plain' } };
  });
  let share;
  try {
    share = await startShare({ standin, appPort: local.port, args: ['--gateway-port', '0'] });
  } catch (e) {
    await standin.close();
    await local.close();
    throw e;
  }
  const origin = new URL(share.origin).origin;
  // The review address is the gateway's to choose: read it off an injected page.
  const page = await request(share.gatewayPort, '/', { host: share.host, headers: { cookie: await share.openAccess() } });
  const tag = /<script defer src="\/__kolvi\/widget\.js" data-review="([^"]*)"><\/script><\/body>/.exec(page.body.toString());
  if (!tag) {
    await share.interrupt();
    await standin.close();
    await local.close();
    throw new Error(`the gateway served no widget tag: ${page.status} ${page.body.toString().slice(-200)}`);
  }
  const reviewUrl = tag[1].replace(/&amp;/g, '&').replace(/&quot;/g, '"');
  registerAdmission(origin, async (context) => {
    const pair = await share.openAccess();
    const at = pair.indexOf('=');
    await context.addCookies([{ name: pair.slice(0, at), value: pair.slice(at + 1), url: origin }]);
  });
  return {
    origin,
    reviewUrl,
    sortsKeys: true,
    url: (path = '/') => origin + path,
    setPage: (path, html, options) => local.setPage(path, html, options),
    answer: (fn) => { handler = fn; },
    requests: recorder.requests,
    waitFor: recorder.waitFor,
    async close() {
      await share.interrupt();
      await standin.close();
      await local.close();
    },
  };
}
