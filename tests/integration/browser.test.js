'use strict';
// The form page in headless Chromium, served by each web server at the box's
// LAN address: a person's presses reach the player and the stop port, and
// each answer is the usable page; pages of another device and of a public
// site make nothing play or stop, whatever they try.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { launch } = require('./lib/chromium');
const { artifactsDir, isAlive, release, waitFor } = require('./lib/tree');
const { startRig, stopRig } = require('./lib/rig');
const { servers } = require('./lib/servers');
const { lan, unavailable } = require('./lib/addresses');

// Without the LAN addresses the box is reached on loopback, and the foreign
// pages are skipped: to a browser, loopback is no LAN.
const noLan = unavailable();
const program = '/cgi-bin/quillhorn?play';

let browser;

before(async () => {
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
});

// What a foreign page tries against the box: each page is loaded on its own,
// and holds as many requests to the program as `runs` says.
function foreignPages(box) {
  const action = `${box}${program}`;
  const frame = 'style="position:fixed;top:0;left:0;width:100%;height:100%;border:0;opacity:0.01"';
  const pages = {
    // The box's page laid invisibly over a page of the attacker's own.
    '/frame': { runs: 0, html: `<p>Gewinnspiel: hier klicken!</p><iframe ${frame} src="${box}/VxMaskeB.htm"></iframe>` },
    '/sub': {
      runs: 5,
      html: `<img src="${action}"><script src="${action}"></script><iframe src="${action}"></iframe>
<iframe name="sink"></iframe>
<form id="f" method="post" action="${action}" target="sink"><input type="hidden" name="S3" value="x"></form>
<script>
document.getElementById('f').submit();
fetch(${JSON.stringify(action)}, { method: 'POST', mode: 'no-cors', body: 'STOP=Stopp',
  headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
</script>`,
    },
    '/post': {
      runs: 1,
      html: `<form id="f" method="post" action="${action}"><input type="hidden" name="S4" value="x"></form>
<script>document.getElementById('f').submit();</script>`,
    },
    '/location': { runs: 1, html: `<script>location = ${JSON.stringify(action)};</script>` },
    '/refresh': { runs: 1, html: `<meta http-equiv="refresh" content="0; url=${action}">` },
  };
  const server = http.createServer((req, res) => {
    const p = pages[req.url];
    res.writeHead(p ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(p ? `<!DOCTYPE html><title>elsewhere</title>${p.html}` : '');
  });
  return { pages, server };
}

// Every request of the context to the program, and whether it has ended.
function trackProgram(context, action) {
  const open = new Set();
  let issued = 0;
  context.on('request', (r) => {
    if (r.url() !== action) return;
    issued += 1;
    open.add(r);
  });
  for (const ev of ['requestfinished', 'requestfailed']) context.on(ev, (r) => open.delete(r));
  return { issued: () => issued, settled: () => open.size === 0 };
}

for (const server of servers) {
  describe(server.name, () => {
    let rig;
    let box;

    before(async () => {
      rig = await startRig(server, noLan ? undefined : lan.box);
      box = noLan ? `http://127.0.0.1:${rig.srv.port}` : `http://${lan.box}`;
    });

    after(() => stopRig(rig));

    test('a phone plays a sound and stops it from the page', async () => {
      const context = await browser.newContext({
        viewport: { width: 390, height: 600 }, isMobile: true, hasTouch: true, deviceScaleFactor: 1,
      });
      const page = await context.newPage();
      const { traces, stops, tree } = rig;
      const shots = server === servers[0];
      try {
        await page.goto(`${box}/VxMaskeB.htm`);
        assert.equal(await page.title(), 'Lautsprecher');
        if (shots) {
          fs.mkdirSync(artifactsDir, { recursive: true });
          await page.screenshot({ path: path.join(artifactsDir, 'page.png'), fullPage: true });
        }

        traces.clear();
        await Promise.all([page.waitForURL(`${box}${program}`), page.getByRole('button', { name: 'Klang 3' }).click()]);
        assert.match(await rig.soundSideDone(), / play_wave_file\(\) ret=0\n$/);
        const rec = await rig.player();
        assert.deepEqual(rec.args, [tree.waveTemplate.replace('?', '3')]);
        assert.ok(isAlive(rec.pid), 'the player was not left running');

        // The handler's answer names no character set: the page must declare
        // its own, or the German text turns into mojibake.
        assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');
        assert.match(await page.locator('body').innerText(), /Wählen Sie einen Klang/);
        if (shots) await page.screenshot({ path: path.join(artifactsDir, 'page-after-press.png'), fullPage: true });

        traces.clear();
        await Promise.all([page.waitForURL(`${box}${program}`), page.getByRole('button', { name: 'Stopp' }).click()]);
        assert.match(await rig.soundSideDone(), / play_wave_file\(\) ret=1000\n$/);
        assert.deepEqual(stops.texts(), ['STOP']);
        assert.equal(tree.records().length, 1, 'the stop button started a player');
        release(rec.pid);
      } finally {
        await context.close();
      }
    });

    // Another device of the network and a public site, each a page of its
    // own address. A request the browser sends to the box carries no
    // Sec-Fetch-Site there, and a GET no Origin.
    for (const [where, addr] of [['another device', lan.device], ['a public site', lan.site]]) {
      test(`no page of ${where} makes anything play or stop`, { skip: noLan || false }, async () => {
        const { traces, stops, tree } = rig;
        const { pages, server: foreign } = foreignPages(box);
        await new Promise((r) => foreign.listen(0, addr, r));
        const origin = `http://${addr}:${foreign.address().port}`;
        const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
        const page = await context.newPage();
        try {
          traces.clear();
          stops.clear();
          tree.clearRecords();
          // Where the box's page has the button the framed click aims at.
          await page.goto(`${box}/VxMaskeB.htm`);
          const target = await page.getByRole('button', { name: 'Klang 4' }).boundingBox();

          const requests = trackProgram(context, `${box}${program}`);
          let runs = 0;
          for (const [url, { runs: n }] of Object.entries(pages)) {
            // A page that navigates away at once may never reach its load
            // event; the frame must have loaded before the click.
            await page.goto(`${origin}${url}`, { waitUntil: url === '/frame' ? 'load' : 'commit' });
            if (url === '/frame') {
              const framed = page.frames().find((f) => f !== page.mainFrame());
              assert.equal(await framed.getByRole('button', { name: 'Klang 4' }).count(), 0,
                `the box's page shows in a frame of ${where}`);
              await page.mouse.click(target.x + target.width / 2, target.y + target.height / 2);
            }
            runs += n;
            await waitFor(`the requests of ${url} to the program`, () => requests.issued() >= runs && requests.settled());
          }
          assert.equal(requests.issued(), runs, 'requests to the program that no page made');

          // Each run of the program traces its start, and a refusal before it
          // answers or the sound side's result after it.
          const count = (re) => traces.texts().filter((t) => re.test(t)).length;
          await waitFor('every run of the program to end', () =>
            count(/ refused=/) + count(/ play_wave_file\(\) ret=/) >= count(/ get_env_vars\(\) ret=/));
          assert.deepEqual(traces.texts().filter((t) => t.includes('play_wave_file')), [], 'the sound side ran');
          assert.deepEqual(stops.texts(), [], 'a stop was sent');
          assert.deepEqual(tree.records(), [], 'a player started');
          const reasons = traces.texts().filter((t) => / refused=/.test(t)).map((t) => t.replace(/^.* refused=|\n$/g, ''));
          if (addr === lan.device) {
            // All of it reaches the box: only the program stands in the way.
            assert.deepEqual(reasons.sort(), [...Array(5).fill('method'), ...Array(3).fill('other-origin')]);
          } else {
            // The browser holds back what a public page asks of a private
            // address, but not a page's own navigation: the form, location=
            // and the refresh reach the box.
            assert.ok(reasons.length >= 3, `only ${reasons.length} requests of ${where} reached the box`);
            for (const r of reasons) assert.match(r, /^(method|other-origin)$/);
          }
        } finally {
          await context.close();
          await new Promise((r) => foreign.close(r));
        }
      });
    }
  });
}
