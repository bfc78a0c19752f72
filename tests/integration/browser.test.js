'use strict';
// The form page in headless Chromium, served by lighttpd: a person's presses
// reach the player and the stop port, and each answer is the usable page;
// a page of another site makes nothing play or stop.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { launch } = require('./lib/chromium');
const { artifactsDir, isAlive, release } = require('./lib/tree');
const { startRig, stopRig } = require('./lib/rig');
const { lighttpd } = require('./lib/servers');
const { freePort } = require('./lib/http');
const { waitFor } = require('./lib/tree');

let rig;
let browser;

before(async () => {
  rig = await startRig(lighttpd);
  browser = await launch();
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

// A page of another site (a second loopback address is another origin and
// another site to the browser) that tries what an attacker's page would: an
// image, a form posted into a frame, a fetch that needs no answer, and a
// form posted at the top level.
function foreignPages(box) {
  const action = `${box}/cgi-bin/quillhorn?play`;
  const pages = {
    '/': `<!DOCTYPE html><title>elsewhere</title>
<img src="${action}">
<iframe name="sink"></iframe>
<form id="f" method="post" action="${action}" target="sink"><input type="hidden" name="S3" value="x"></form>
<script>
document.getElementById('f').submit();
fetch(${JSON.stringify(action)}, { method: 'POST', mode: 'no-cors', body: 'STOP=Stopp',
  headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
</script>`,
    '/top': `<!DOCTYPE html><title>elsewhere</title>
<form id="f" method="post" action="${action}"><input type="hidden" name="S4" value="x"></form>
<script>document.getElementById('f').submit();</script>`,
  };
  return http.createServer((req, res) => {
    const body = pages[req.url];
    res.writeHead(body ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(body || '');
  });
}

test('a page of another site makes nothing play or stop, and the box\'s own page still works', async () => {
  const { srv, traces, stops, tree } = rig;
  const box = `http://127.0.0.1:${srv.port}`;
  const port = await freePort();
  const foreign = foreignPages(box);
  await new Promise((r) => foreign.listen(port, '127.0.0.2', r));
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    traces.clear();
    stops.clear();
    tree.clearRecords();
    const refusals = () => traces.texts().filter((t) => / refused=/.test(t));
    await page.goto(`http://127.0.0.2:${port}/`);
    await waitFor('the image, the framed form and the fetch', () => refusals().length >= 3);

    await page.goto(`http://127.0.0.2:${port}/top`);
    await page.waitForURL(`${box}/cgi-bin/quillhorn?play`);
    assert.match(await page.locator('body').innerText(), /Fehler: Anfrage von fremder Seite abgelehnt/);
    await waitFor('the top-level form', () => refusals().length >= 4);

    // Anything a request had started would have traced before the answer.
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(refusals().length, 4);
    for (const t of refusals()) assert.match(t, / refused=cross-site\n$/);
    assert.deepEqual(traces.texts().filter((t) => t.includes('play_wave_file')), [], 'the sound side ran');
    assert.deepEqual(stops.texts(), [], 'a stop was sent');
    assert.deepEqual(tree.records(), [], 'a player started');

    traces.clear();
    await page.goto(`${box}/`);
    await Promise.all([page.waitForURL(/\/cgi-bin\/quillhorn\?play$/), page.getByRole('button', { name: 'Klang 3' }).click()]);
    assert.match(await rig.soundSideDone(), / play_wave_file\(\) ret=0\n$/);
    const rec = await rig.player();
    assert.deepEqual(rec.args, [tree.waveTemplate.replace('?', '3')]);
    release(rec.pid);
  } finally {
    await context.close();
    await new Promise((r) => foreign.close(r));
  }
});
