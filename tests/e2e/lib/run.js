// Runs the kolvi binary under test and collects what it wrote.
import { execFile, spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

export const kolviBin = process.env.KOLVI_BIN ?? path.join(root, 'build/release/kolvi');

// The test process's environment without any KOLVI_ variable (the developer's shell must not
// leak into a test), plus `extra`. A value of undefined in `extra` removes that variable.
export function kolviEnv(extra = {}) {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (!name.startsWith('KOLVI_')) env[name] = value;
  }
  for (const [name, value] of Object.entries(extra)) {
    if (value === undefined) delete env[name];
    else env[name] = value;
  }
  return env;
}

// Runs kolvi to its end: { code, signal, stdout, stderr }. `argv0` changes the name it is
// started under; `timeoutMs` kills a run that hangs (the result then has signal 'SIGKILL').
export function runKolvi(args, { env = {}, argv0, input, timeoutMs = 60_000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(kolviBin, args, {
      env: kolviEnv(env),
      argv0,
      stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'],
    });
    const out = [];
    const err = [];
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.on('data', (chunk) => err.push(chunk));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({
        code,
        signal,
        stdout: Buffer.concat(out).toString('utf8'),
        stderr: Buffer.concat(err).toString('utf8'),
      });
    });
    if (input !== undefined) child.stdin.end(input);
  });
}

// Shuts down, from outside, the socket that process `pid` listens on at `port` (the
// shut-listener tool built beside the binary): the process keeps its descriptor, but the socket
// accepts nothing any more. -> undefined when done, or the reason it cannot be done here.
export function shutListener(pid, port) {
  const tool = path.join(path.dirname(kolviBin), 'shut-listener');
  return new Promise((resolve, reject) => {
    execFile(tool, [String(pid), String(port)], (error, stdout, stderr) => {
      if (!error) return resolve(undefined);
      if (error.code === 'ENOENT') return resolve(`no ${tool}`);
      if (error.code === 2) return resolve(`this system does not let a test reach into a process: ${stderr.trim()}`);
      reject(new Error(`shut-listener failed: ${stderr}`));
    });
  });
}

// Keeps what a background process writes: { child, stdout, stderr } (both growing), and
// `exited`, which resolves with { code, signal, stdout, stderr } once it has ended.
export function watchProcess(child) {
  const run = { child, stdout: '', stderr: '' };
  child.stdout.on('data', (c) => (run.stdout += c));
  child.stderr.on('data', (c) => (run.stderr += c));
  run.exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal, stdout: run.stdout, stderr: run.stderr })));
  return run;
}

// Resolves with the first truthy value of `predicate()`, polled every 20 ms; fails, with what
// the process of `run` (from watchProcess) wrote, once it has ended or after `timeoutMs`.
export function waitFor(predicate, run, what, timeoutMs = 20_000) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const poll = () => {
      const value = predicate();
      if (value) return resolve(value);
      if (run.child.exitCode !== null || Date.now() - started > timeoutMs) {
        return reject(new Error(`no ${what}; stdout: ${run.stdout}; stderr: ${run.stderr}`));
      }
      setTimeout(poll, 20);
    };
    poll();
  });
}
