'use strict';
// The form page in headless Chromium, served by lighttpd: a person's presses
// reach the player and the stop port, and each answer is the usable page.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');
const { artifactsDir, isAlive, release } = require('./lib/tree');
const { startRig, stopRig } = require('./lib/rig');
const { lighttpd } = require('./lib/servers');

// Debian's chromium, or whichever the machine has on PATH.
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

let rig;
let browser;

before(async () => {
  rig = await startRig(lighttpd);
  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // The machine may have no network: nothing may try to reach out.
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  await stopRig(rig);
});

test('a phone plays a sound and stops it from the page', async () => {
  const context = await browser.newContext({
    viewport: { width: 390, height: 600 }, isMobile: true, hasTouch: true, deviceScaleFactor: 1,
  });
  const page = await context.newPage();
  const { srv, traces, stops, tree } = rig;
  try {
    await page.goto(`http://127.0.0.1:${srv.port}/`);
    assert.equal(await page.title(), 'Lautsprecher');
    fs.mkdirSync(artifactsDir, { recursive: true });
    await page.screenshot({ path: path.join(artifactsDir, 'page.png'), fullPage: true });

    traces.clear();
    await Promise.all([page.waitForURL(/\/cgi-bin\/quillhorn\?play$/), page.getByRole('button', { name: 'Klang 3' }).click()]);
    assert.match(await rig.soundSideDone(), / play_wave_file\(\) ret=0\n$/);
    const rec = await rig.player();
    assert.deepEqual(rec.args, [tree.waveTemplate.replace('?', '3')]);
    assert.ok(isAlive(rec.pid), 'the player was not left running');

    // The handler's answer names no character set: the page must declare
    // its own, or the German text turns into mojibake.
    assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');
    assert.match(await page.locator('body').innerText(), /Wählen Sie einen Klang/);
    await page.screenshot({ path: path.join(artifactsDir, 'page-after-press.png'), fullPage: true });

    traces.clear();
    await Promise.all([page.waitForURL(/\/cgi-bin\/quillhorn\?play$/), page.getByRole('button', { name: 'Stopp' }).click()]);
    assert.match(await rig.soundSideDone(), / play_wave_file\(\) ret=1000\n$/);
    assert.deepEqual(stops.texts(), ['STOP']);
    assert.equal(tree.records().length, 1, 'the stop button started a player');
    release(rec.pid);
  } finally {
    await context.close();
  }
});
