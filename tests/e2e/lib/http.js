// Plain HTTP requests for the end-to-end tests, with the Host header under the test's control
// (fetch would pick its own) and the body as bytes.
import http from 'node:http';
import https from 'node:https';

// -> { status, headers, body: Buffer }. `host` defaults to 127.0.0.1:port. With `tls`
// ({ address, servername, ca }) the request goes over TLS to that address.
export function request(port, path, { method = 'GET', host, headers = {}, body, tls } = {}) {
  return new Promise((resolve, reject) => {
    const target = tls ? { host: tls.address, servername: tls.servername, ca: tls.ca } : { host: '127.0.0.1' };
    const req = (tls ? https : http).request(
      { ...target, port, path, method, headers: { host: host ?? `127.0.0.1:${port}`, ...headers }, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
        res.on('error', reject);
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

// The "name=value" part of a set-cookie header.
export function cookiePair(setCookie) {
  const first = Array.isArray(setCookie) ? setCookie[0] : setCookie;
  return first.split(';')[0];
}

// The Cookie header a browser sends back for these set-cookie headers: every "name=value", joined.
export function cookieHeader(setCookie) {
  return [].concat(setCookie).map((c) => c.split(';')[0]).join('; ');
}
