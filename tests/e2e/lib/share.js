// Runs `kolvi share` against the stand-in web app and waits for its start line.
//
//   const share = await startShare({ standin, appPort, args: ['--gateway-port', '0'] });
//   share.gatewayPort; share.lease; await share.interrupt();   // SIGINT, resolves with the exit
//
//   await withShare({ appPort }, async (share, standin) => { ... });   // local, own stand-in
import { spawn } from 'node:child_process';
import { kolviBin, kolviEnv, watchProcess, waitFor } from './run.js';
import { startStandin, DEFAULT_PROJECT_ID } from '../standin/standin.js';
import { request, cookiePair } from './http.js';

// `ignoring` names signals the share is started with ignored, as nohup does (['HUP']).
export function spawnShare({ standin, appPort, args = [], env = {}, project = DEFAULT_PROJECT_ID, ignoring = [] }) {
  const argv = ['share', String(appPort), '--project', project, '--app', standin.origin, ...args];
  const [file, fileArgs] = ignoring.length
    ? ['/bin/sh', ['-c', `trap '' ${ignoring.join(' ')}; exec "$0" "$@"`, kolviBin, ...argv]]
    : [kolviBin, argv];
  return watchProcess(spawn(file, fileArgs, {
    env: kolviEnv({ KOLVI_CLI_TOKEN: standin.deviceToken, ...env }),
    stdio: ['ignore', 'pipe', 'pipe'],
  }));
}

export async function startShare(options) {
  const run = spawnShare(options);
  const line = await waitFor(() => run.stdout.split('\n').find((l) => l.startsWith('Preview ')), run, 'start line');
  const origin = line.match(/^Preview (\S+) is online/)[1];
  run.startLine = line;
  run.origin = origin;
  run.lease = options.standin.lastLease;
  run.gatewayPort = Number(new URL(origin).port) || undefined;
  run.host = new URL(origin).host;
  run.waitForStderr = (text, timeoutMs) => waitFor(() => run.stderr.includes(text), run, `"${text}" on stderr`, timeoutMs);
  run.interrupt = async () => {
    run.child.kill('SIGINT');
    return run.exited;
  };
  // Trades a fresh one-time code for the access cookie: "name=value".
  run.openAccess = async () => {
    const code = options.standin.issueCode(run.lease.leaseId);
    const res = await request(run.gatewayPort, `/__kolvi/open?code=${code}`, { host: run.host });
    if (res.status !== 303) throw new Error(`open answered ${res.status}: ${res.body}`);
    return cookiePair(res.headers['set-cookie']);
  };
  return run;
}

// A share of `appPort` on a system-chosen gateway port, against a fresh stand-in (answering with
// `handlers`), handed to `body`; whatever happens, the share is killed and the stand-in closed.
export async function withShare({ appPort, handlers, ...options }, body) {
  const standin = await startStandin({ handlers });
  let share;
  try {
    share = await startShare({ standin, appPort, args: ['--gateway-port', '0'], ...options });
    await body(share, standin);
  } finally {
    share?.child.kill('SIGKILL');
    await share?.exited;
    await standin.close();
  }
}
