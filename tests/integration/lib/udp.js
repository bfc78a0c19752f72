'use strict';
// Catches the handler's datagrams on the fixed loopback ports: 9514 for the
// trace lines, 9515 for the stop command.

const dgram = require('node:dgram');

async function catchPort(port) {
  const sock = dgram.createSocket('udp4');
  const received = [];
  sock.on('message', (msg) => received.push(msg));
  await new Promise((resolve, reject) => {
    sock.once('error', (e) => reject(new Error(`cannot catch 127.0.0.1:${port}: ${e.message}`)));
    sock.bind(port, '127.0.0.1', resolve);
  });
  return {
    received,
    texts: () => received.map((m) => m.toString('latin1')),
    clear: () => received.splice(0),
    close: () => new Promise((r) => sock.close(r)),
  };
}

module.exports = { catchPort };
