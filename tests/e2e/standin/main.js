#!/usr/bin/env node
// Runs the stand-in web app with its happy-path defaults until interrupted.
//   node tests/e2e/standin/main.js [--port N] [--token T] [--relay-secret S] [--preview-origin URL]
// The first line on standard output is the origin to pass as --app; calls are logged to stderr.
import { parseArgs } from 'node:util';
import { startStandin } from './standin.js';

const { values } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    token: { type: 'string' },
    'relay-secret': { type: 'string' },
    'preview-origin': { type: 'string' },
  },
});

const app = await startStandin({
  port: Number(values.port),
  deviceToken: values.token,
  relaySecret: values['relay-secret'],
  previewOrigin: values['preview-origin'],
  log: (line) => process.stderr.write(`stand-in: ${line}\n`),
});
process.stdout.write(`${app.origin}\n`);
process.stderr.write(`stand-in: device token ${app.deviceToken}, relay secret ${app.relaySecret}\n`);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, async () => {
    await app.close();
    process.exit(0);
  });
}
