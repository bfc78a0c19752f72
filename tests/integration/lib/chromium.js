'use strict';
// Headless Chromium for the browser tests: Debian's chromium, or whichever
// the machine has on PATH.

const { execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');

function findChromium() {
  if (process.env.QUILLHORN_CHROMIUM) return process.env.QUILLHORN_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch {
      // Try the next name.
    }
  }
  throw new Error('no chromium on PATH (Debian package "chromium")');
}

function launch() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // The machine may have no network: nothing may try to reach out.
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

module.exports = { launch };
