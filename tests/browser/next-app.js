// A real Next.js dev server (`next dev`, Turbopack) over a few files written to a fresh folder
// under tests/, where Turbopack finds the tests' node_modules; the folder goes when it closes.
//
//   const app = await startNextApp({ 'app/page.js': '...', 'next.config.mjs': '...' });
//   app.port; app.write('app/page.js', '...'); app.output(); await app.close();
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { freePort } from '../e2e/lib/ports.js';

const testsDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const nextBin = path.join(testsDir, 'node_modules', 'next', 'dist', 'bin', 'next');

export async function startNextApp(files) {
  const root = fs.mkdtempSync(path.join(testsDir, '.next-app-'));
  const write = (name, text) => {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  };
  const remove = () => fs.rmSync(root, { recursive: true, force: true });
  for (const [name, text] of Object.entries(files)) write(name, text);
  const port = await freePort();
  // Its own process group: `next dev` runs the server in a child process of its own.
  const child = spawn(process.execPath, [nextBin, 'dev', '--hostname', '127.0.0.1', '--port', String(port)], {
    cwd: root, detached: true, stdio: ['ignore', 'pipe', 'pipe'],
    // When a page first connects, next dev asks the package registry for its latest version:
    // a registry address where nothing listens keeps the tests off the network.
    env: { ...process.env, NEXT_TELEMETRY_DISABLED: '1', NODE_ENV: 'development', npm_config_registry: 'http://127.0.0.1:1/' },
  });
  let output = '';
  child.stdout.on('data', (c) => (output += c));
  child.stderr.on('data', (c) => (output += c));
  const exited = new Promise((resolve) => child.on('close', resolve));
  const close = async () => {
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
    await exited;
    remove();
  };
  try {
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`next dev did not start: ${output}`)), 60_000);
      const check = () => {
        if (/Ready in/.test(output)) { clearTimeout(timer); resolve(); }
      };
      child.stdout.on('data', check);
      exited.then(() => { clearTimeout(timer); reject(new Error(`next dev ended: ${output}`)); });
    });
  } catch (e) {
    await close();
    throw e;
  }
  return { port, root, write, output: () => output, close };
}
