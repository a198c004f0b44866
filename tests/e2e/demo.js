#!/usr/bin/env node
// The demo: the stand-in web app, the sample local app and `kolvi share` in local mode in front
// of it, then the review link a person opens. Runs until Ctrl-C, then exits with the share's status.
//   node tests/e2e/demo.js
import { spawn } from 'node:child_process';
import { startStandin, DEFAULT_PROJECT_ID } from './standin/standin.js';
import { startSampleApp } from './sample-app/index.js';
import { kolviBin, kolviEnv } from './lib/run.js';

const standin = await startStandin({ log: (line) => process.stderr.write(`web app: ${line}\n`) });
const sample = await startSampleApp();

// In a process group of its own, so that Ctrl-C at the terminal reaches only this script, which
// passes each signal on once: kolvi ends itself on the first, and a second one while it is still
// reporting and stopping the lease ends it at once, as it does in a terminal of its own. Had the
// share seen the terminal's Ctrl-C as well as ours, ours would be that second one every time.
const share = spawn(
  kolviBin,
  ['share', String(sample.port), '--project', DEFAULT_PROJECT_ID, '--app', standin.origin, '--gateway-port', '0'],
  { env: kolviEnv({ KOLVI_CLI_TOKEN: standin.deviceToken }), stdio: ['ignore', 'pipe', 'inherit'], detached: true },
);
const running = () => share.exitCode === null && share.signalCode === null;
// Never leave the share behind this script, however it ends.
process.on('exit', () => running() && share.kill('SIGINT'));
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => running() && share.kill(signal));

share.on('close', async (code, signal) => {
  if (signal) process.stderr.write(`kolvi share was ended by ${signal}\n`);
  await sample.close();
  await standin.close();
  process.exit(code ?? 1);
});

let buffered = '';
share.stdout.on('data', (chunk) => {
  process.stdout.write(chunk);
  buffered += chunk;
  const match = buffered.match(/^Preview (\S+) is online/m);
  if (!match || buffered.includes('\n__link__')) return;
  buffered += '\n__link__';
  const origin = match[1];
  const code = standin.issueCode(standin.lastLease.leaseId);
  process.stdout.write(`\nSample app on 127.0.0.1:${sample.port}, stand-in web app at ${standin.origin}.\n`);
  process.stdout.write(`Open this link (valid once) to review the app with the feedback widget:\n\n`);
  process.stdout.write(`  ${new URL(`/__kolvi/open?code=${code}`, origin).href}\n\n`);
  process.stdout.write(`Press Ctrl-C to stop sharing.\n`);
});
