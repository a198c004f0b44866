// Loopback ports for peers that must be told their port before they start (tinyproxy, a relay
// restarted where the old one was), and for an address with nothing behind it.
import net from 'node:net';

// A port on 127.0.0.1 that nothing listens on now: bound, then released.
export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}
