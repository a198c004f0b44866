// A real Vite dev server over a few files written to a fresh temporary folder, for the browser
// tests of hot reload; the folder goes when the server closes.
//
//   const app = await startViteApp({ 'index.html': '...', 'main.js': '...' }, { host: '::1' });
//   app.port; app.write('style.css', '...'); app.read('index.html'); app.server.httpServer;
//   await app.close();
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createServer } from 'vite';

export async function startViteApp(files, { host = '127.0.0.1' } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kolvi-vite-'));
  const write = (name, text) => fs.writeFileSync(path.join(root, name), text);
  const remove = () => fs.rmSync(root, { recursive: true, force: true });
  let server;
  try {
    for (const [name, text] of Object.entries(files)) write(name, text);
    server = await createServer({
      root, configFile: false, logLevel: 'silent', clearScreen: false,
      server: { host, port: 0, strictPort: true },
    });
    await server.listen();
  } catch (e) {
    await server?.close();
    remove();
    throw e;
  }
  return {
    server,
    port: server.httpServer.address().port,
    write,
    read: (name) => fs.readFileSync(path.join(root, name), 'utf8'),
    async close() {
      await server.close();
      remove();
    },
  };
}
