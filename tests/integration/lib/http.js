'use strict';
// One HTTP/1.1 request on its own connection; the result holds the status,
// the headers and the complete body, so when it resolves the response is
// complete.

const http = require('node:http');
const net = require('node:net');

// host is the server's address (127.0.0.1 or ::1), localAddress the client's.
function request({ port, method = 'GET', path = '/', body, headers: extra, host = '127.0.0.1', localAddress }) {
  return new Promise((resolve, reject) => {
    const headers = { ...extra };
    if (body !== undefined) {
      headers['Content-Type'] ??= 'application/x-www-form-urlencoded';
      headers['Content-Length'] = Buffer.byteLength(body);
    }
    const req = http.request(
      { host, port, method, path, headers, localAddress, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
        res.on('error', reject);
      },
    );
    // A bound for a broken server only: a response held for the stand-in's
    // minute fails through the liveness check, not through this.
    req.setTimeout(90000, () => req.destroy(new Error(`no answer to ${method} ${path}`)));
    req.on('error', reject);
    req.end(body);
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

module.exports = { request, freePort, canConnect };
