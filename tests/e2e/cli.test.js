// The command line as a user meets it: streams, texts and exit statuses of the real binary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { runKolvi } from './lib/run.js';

// No stored credential: a command line the parser accepts then ends in the command's own error
// report (exit 1) before any network or port is touched. Relay cases leave out --origins (or
// give a blank secret) for the same reason.
const home = mkdtempSync(path.join(tmpdir(), 'kolvi-cli-'));
const noCredential = { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };

const project = '67e55044-10b1-426f-9247-bb680e5fe0c8';
const more = "\n\nFor more information, try '--help'.\n";
const topHelpStart = 'Share a local app for client review\n\nUsage: kolvi [OPTIONS] <COMMAND>\n\nCommands:\n';
const missingSubcommand =
  "error: 'kolvi' requires a subcommand but one was not provided\n" +
  '  [subcommands: login, status, share, stop, relay, help]\n\n' +
  'Usage: kolvi [OPTIONS] <COMMAND>' +
  more;
// The error report of a failed command: "Error: ", the message, then any causes.
const failed = /^Error: \S[^\n]*\n(\nCaused by:\n( {4}[^\n]*\n)+)?$/;

// Each case: args, env, then the exit status and what each stream must hold. A string must be
// the whole stream; a RegExp must match it.
const cases = [
  { name: 'nothing at all: top-level help on stderr', args: [], code: 2, stdout: '', stderr: new RegExp(`^${escape(topHelpStart)}`) },
  { name: 'nothing but KOLVI_APP_ORIGIN: missing subcommand', args: [], env: { KOLVI_APP_ORIGIN: 'http://localhost:3000' }, code: 2, stdout: '', stderr: missingSubcommand },
  { name: 'only --app: missing subcommand', args: ['--app', 'http://localhost:3000'], code: 2, stdout: '', stderr: missingSubcommand },
  { name: '--version', args: ['--version'], code: 0, stdout: 'kolvi 0.1.1\n', stderr: '' },
  { name: '-V', args: ['-V'], code: 0, stdout: 'kolvi 0.1.1\n', stderr: '' },
  { name: '--help on stdout', args: ['--help'], code: 0, stdout: new RegExp(`^${escape(topHelpStart)}`), stderr: '' },
  {
    name: 'status --version is refused',
    args: ['status', '--version'],
    code: 2,
    stdout: '',
    stderr: "error: unexpected argument '--version' found\n\nUsage: kolvi status [OPTIONS]" + more,
  },
  { name: 'port 0 passes the parser', args: ['share', '0', '--project', project], code: 1, stdout: '', stderr: failed },
  {
    name: 'port 70000 is out of range',
    args: ['share', '70000', '--project', project],
    code: 2,
    stdout: '',
    stderr: "error: invalid value '70000' for '<PORT>': 70000 is not in 0..=65535" + more,
  },
  {
    name: 'a port that is not a number',
    args: ['share', 'http', '--project', project],
    code: 2,
    stdout: '',
    stderr: "error: invalid value 'http' for '<PORT>': invalid digit found in string" + more,
  },
  ...[
    project,
    project.replaceAll('-', ''),
    `{${project}}`,
    `urn:uuid:${project}`,
    project.toUpperCase(),
    project.toUpperCase().replaceAll('-', ''),
    `{${project.toUpperCase()}}`,
    `URN:UUID:${project.toUpperCase()}`,
  ].map((form) => ({ name: `project as ${form}`, args: ['stop', '--project', form], code: 1, stdout: '', stderr: failed })),
  {
    name: 'a project that is not a UUID',
    args: ['stop', '--project', 'my-project'],
    code: 2,
    stdout: '',
    stderr: /^error: invalid value 'my-project' for '--project <PROJECT>': .+\n\nFor more information, try '--help'\.\n$/,
  },
  {
    name: 'missing --project',
    args: ['share', '3000'],
    code: 2,
    stdout: '',
    stderr: 'error: the following required arguments were not provided:\n  --project <PROJECT>\n\nUsage: kolvi share --project <PROJECT> <PORT>' + more,
  },
  // --app: the command line wins over the environment, which wins over the default.
  { name: 'default app origin', args: ['status'], code: 1, stdout: '', stderr: failed },
  {
    name: 'app from the environment is used',
    args: ['status'],
    env: { KOLVI_APP_ORIGIN: 'no-scheme.test' },
    code: 2,
    stdout: '',
    stderr: "error: invalid value 'no-scheme.test' for '--app <APP>': relative URL without a base" + more,
  },
  { name: 'app from the command line beats the environment', args: ['status', '--app', 'http://localhost:3000'], env: { KOLVI_APP_ORIGIN: 'no-scheme.test' }, code: 1, stdout: '', stderr: failed },
  { name: 'app before the subcommand beats the environment', args: ['--app', 'http://localhost:3000', 'status'], env: { KOLVI_APP_ORIGIN: 'no-scheme.test' }, code: 1, stdout: '', stderr: failed },
  {
    name: 'app from the command line is the one checked',
    args: ['status', '--app', 'cli.test'],
    env: { KOLVI_APP_ORIGIN: 'http://localhost:3000' },
    code: 2,
    stdout: '',
    stderr: "error: invalid value 'cli.test' for '--app <APP>': relative URL without a base" + more,
  },
  // --origins: given ones replace the environment entirely, each value split at commas.
  {
    name: 'origins from the command line ignore KOLVI_PREVIEW_ORIGINS',
    args: ['relay', '--secret', '   ', '--origins', 'https://a.test,https://b.test', '--origins', 'https://c.test'],
    env: { KOLVI_PREVIEW_ORIGINS: 'not a url' },
    code: 1,
    stdout: '',
    stderr: failed,
  },
  {
    name: 'origins from the environment are split at commas',
    args: ['relay', '--secret', 's'],
    env: { KOLVI_PREVIEW_ORIGINS: 'https://a.test,b.test' },
    code: 2,
    stdout: '',
    stderr: "error: invalid value 'b.test' for '--origins <ORIGINS>': relative URL without a base" + more,
  },
  { name: 'secret from the environment', args: ['relay'], env: { KOLVI_RELAY_SECRET: 'from-env' }, code: 1, stdout: '', stderr: failed },
  {
    name: 'secret missing',
    args: ['relay'],
    code: 2,
    stdout: '',
    stderr: 'error: the following required arguments were not provided:\n  --secret <SECRET>\n\nUsage: kolvi relay --secret <SECRET>' + more,
  },
  {
    name: 'listen with a host name',
    args: ['relay', '--secret', 's', '--listen', 'localhost:4100'],
    code: 2,
    stdout: '',
    stderr: "error: invalid value 'localhost:4100' for '--listen <LISTEN>': invalid socket address syntax" + more,
  },
  { name: 'listen on IPv6', args: ['relay', '--secret', 's', '--listen', '[::1]:0'], code: 1, stdout: '', stderr: failed },
  {
    name: 'unknown subcommand',
    args: ['stauts'],
    code: 2,
    stdout: '',
    stderr: "error: unrecognized subcommand 'stauts'\n\n  tip: a similar subcommand exists: 'status'\n\nUsage: kolvi [OPTIONS] <COMMAND>" + more,
  },
  {
    name: 'usage names the program as started',
    args: ['share', '1'],
    argv0: 'kv',
    code: 2,
    stdout: '',
    stderr: /\nUsage: kv share --project <PROJECT> <PORT>\n/,
  },
];

function escape(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function check(actual, expected, what) {
  if (expected instanceof RegExp) assert.match(actual, expected, what);
  else assert.equal(actual, expected, what);
}

for (const c of cases) {
  test(`kolvi ${c.name}`, async () => {
    const r = await runKolvi(c.args, { env: { ...noCredential, ...c.env }, argv0: c.argv0 });
    check(r.stderr, c.stderr, 'stderr');
    check(r.stdout, c.stdout, 'stdout');
    assert.equal(r.code, c.code, 'exit status');
  });
}

test('relay --help shows the environment but never the secret', async () => {
  const r = await runKolvi(['relay', '--help'], {
    env: {
      KOLVI_RELAY_SECRET: 'hunter2-secret',
      KOLVI_RELAY_LISTEN: '0.0.0.0:8080',
      KOLVI_APP_ORIGIN: 'http://localhost:3000',
    },
  });
  assert.equal(r.code, 0);
  assert.equal(r.stderr, '');
  assert.doesNotMatch(r.stdout, /hunter2/);
  assert.match(r.stdout, /--secret <SECRET> +\[env: KOLVI_RELAY_SECRET\]\n/);
  assert.match(r.stdout, /--listen <LISTEN> +\[env: KOLVI_RELAY_LISTEN=0\.0\.0\.0:8080\] \[default: 127\.0\.0\.1:4100\]\n/);
  assert.match(r.stdout, /--app <APP> +\[env: KOLVI_APP_ORIGIN=http:\/\/localhost:3000\] \[default: https:\/\/kolvi\.app\]\n/);
});

test('help subcommand and --help give the same text', async () => {
  const [viaFlag, viaCommand] = await Promise.all([runKolvi(['share', '--help']), runKolvi(['help', 'share'])]);
  assert.equal(viaFlag.code, 0);
  assert.equal(viaCommand.code, 0);
  assert.equal(viaFlag.stdout, viaCommand.stdout);
  assert.match(viaFlag.stdout, /^Share one explicitly selected local port\n\nUsage: kolvi share \[OPTIONS\] --project <PROJECT> <PORT>\n/);
});
