'use strict';
// Client addresses for the address restriction: admitted ones for this host
// and the private networks, refused ones from the documentation ranges for
// the rest of the world; and the addresses of a home network for the browser:
// the box's, another device's and a public site's. scripts/test-web.sh puts
// every one that is not loopback on the loopback device of the private
// network namespace the tests run in; elsewhere the tests that need them are
// skipped.

const os = require('node:os');

const admitted = ['127.0.0.1', '127.3.4.5', '10.1.2.3', '172.16.5.6', '172.31.250.1',
  '192.168.1.5', '::1', 'fd00::5', 'fc00::5'];
const refused = ['203.0.113.7', '198.51.100.7', '2001:db8::7', '2001:db8:ffff::1'];
// A browser marks no request to a plain-http LAN address with Sec-Fetch-Site,
// as it does for loopback.
const lan = { box: '192.168.1.5', device: '192.168.1.66', site: '203.0.113.7' };

const isV6 = (a) => a.includes(':');
// The server listens on both loopback addresses; a client reaches it over
// the address family of its own address.
const serverFor = (a) => (isV6(a) ? '::1' : '127.0.0.1');

function toAdd() {
  return [...new Set([...admitted, ...refused, ...Object.values(lan)])]
    .filter((a) => a !== '::1' && !a.startsWith('127.'));
}

// The reason the addresses cannot be used here, or null.
function unavailable() {
  const have = new Set(Object.values(os.networkInterfaces()).flat().map((i) => i.address));
  const missing = toAdd().filter((a) => !have.has(a));
  return missing.length === 0 ? null
    : `client addresses ${missing.join(', ')} are not on this machine (scripts/test-web.sh adds them in a network namespace of its own)`;
}

module.exports = { admitted, refused, lan, serverFor, toAdd, unavailable };
