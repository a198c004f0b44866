// The two roads to one local app, for tests that run the same checks on both: the gateway alone
// (with a stand-in of its own) and relay + tunnel + gateway.
//
//   for (const [name, open] of Object.entries(roads)) {
//     const road = await open(appPort);   // road.origin, road.link(), road.code(), road.share, road.standin
//     ...; await road.close();
//   }
import { startStandin } from '../e2e/standin/standin.js';
import { startShare } from '../e2e/lib/share.js';
import { startRoad } from '../e2e/lib/road.js';
import { before, after } from 'node:test';
import { startSampleApp } from '../e2e/sample-app/index.js';
import { launchBrowser } from './harness.js';

export const roads = {
  async gateway(appPort) {
    const standin = await startStandin();
    const share = await startShare({ standin, appPort, args: ['--gateway-port', '0'] });
    const origin = new URL(share.origin).origin;
    const code = () => standin.issueCode(share.lease.leaseId);
    return {
      origin,
      code,
      link: () => `${origin}/__kolvi/open?code=${code()}`,
      share,
      standin,
      // Where a WebSocket client other than the browser connects, and the Host it names.
      socketAddress: { port: share.gatewayPort, host: share.host },
      cookie: () => share.openAccess(),
      close: async () => {
        await share.interrupt();
        await standin.close();
      },
    };
  },
  async relay(appPort) {
    const road = await startRoad({ appPort });
    const origin = `http://${road.publicHost}`;
    const code = () => road.standin.issueCode(road.share.lease.leaseId);
    return {
      origin,
      code,
      link: () => `${origin}/__kolvi/open?code=${code()}`,
      share: road.share,
      standin: road.standin,
      socketAddress: { port: road.relay.port, host: road.publicHost },
      cookie: async () => road.cookie,
      close: () => road.close(),
    };
  },
};

// The sample app and one browser for a whole test file, both closed at its end: { app, browser },
// filled in once the file's tests start.
export function sampleAppSuite() {
  const suite = { app: undefined, browser: undefined };
  before(async () => {
    suite.app = await startSampleApp();
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.app?.close();
  });
  return suite;
}
