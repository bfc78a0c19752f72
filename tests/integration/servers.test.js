'use strict';
// Every button of the shipped form page, pressed over HTTP against each web
// server: the answer is the page itself, and the sound side starts the player
// on the right wave file or sends one stop datagram.

const { describe, test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { formPage, isAlive, release } = require('./lib/tree');
const { startRig, stopRig } = require('./lib/rig');
const { request } = require('./lib/http');
const { parseFormPage } = require('./lib/page');
const { servers } = require('./lib/servers');

const page = parseFormPage(fs.readFileSync(formPage, 'utf8'));

test('the form page posts "play" and has sound buttons and one stop button', () => {
  assert.equal(page.forms.length, 1);
  assert.equal(page.forms[0].method.toLowerCase(), 'post');
  assert.equal(page.forms[0].action, '/cgi-bin/quillhorn?play');
  assert.ok(page.sounds.length > 0, 'no sound buttons');
  assert.equal(page.stops.length, 1);
  assert.deepEqual(page.others, []);
  const selectors = page.sounds.map((b) => b.selector);
  assert.equal(new Set(selectors).size, selectors.length, 'two buttons play the same file');
});

for (const server of servers) {
  describe(server.name, () => {
    let rig;
    let tree;
    let srv;
    let traces;
    let stops;

    before(async () => {
      rig = await startRig(server);
      ({ tree, srv, traces, stops } = rig);
    });

    after(() => stopRig(rig));

    beforeEach(() => {
      traces.clear();
      stops.clear();
      tree.clearRecords();
    });

    test('serves the form page at / and by its name', async () => {
      for (const path of ['/', '/VxMaskeB.htm']) {
        const res = await request({ port: srv.port, path });
        assert.equal(res.status, 200, path);
        assert.match(res.headers['content-type'], /^text\/html/);
        assert.ok(res.body.equals(tree.pageBytes), `${path} is not the form page`);
      }
    });

    for (const button of page.sounds) {
      test(`button ${button.name} answers with the page and plays ${button.selector}`, async () => {
        const res = await request({ port: srv.port, method: 'POST', path: page.forms[0].action, body: button.body });
        // The response is complete here.
        assert.equal(res.status, 200, res.body.toString());
        assert.ok(res.body.equals(tree.pageBytes), 'the answer is not the form page');

        assert.match(await rig.soundSideDone(), / play_wave_file\(\) ret=0\n$/);
        const rec = await rig.player();
        try {
          assert.deepEqual(rec.args, [tree.waveTemplate.replace('?', button.selector)]);
          assert.equal(rec.uid, tree.user.uid ?? process.getuid(), 'the player ran as another user');
          assert.ok(isAlive(rec.pid), 'the stand-in ended before the response was checked');
        } finally {
          release(rec.pid);
        }
        assert.equal(tree.records().length, 1, 'more than one player started');
        assert.equal(stops.received.length, 0, 'a sound button sent a stop');
      });
    }

    test('the stop button answers with the page and sends one STOP', async () => {
      const [button] = page.stops;
      const res = await request({ port: srv.port, method: 'POST', path: page.forms[0].action, body: button.body });
      assert.equal(res.status, 200, res.body.toString());
      assert.ok(res.body.equals(tree.pageBytes), 'the answer is not the form page');

      assert.match(await rig.soundSideDone(), / play_wave_file\(\) ret=1000\n$/);
      assert.deepEqual(stops.texts(), ['STOP']);
      assert.deepEqual(tree.records(), [], 'the stop button started a player');
    });

    test('turns away a client outside the allowed addresses', async () => {
      // 127.0.0.2 stands for a machine outside the home network.
      for (const [method, path, body] of [['GET', '/'], ['POST', page.forms[0].action, page.stops[0].body]]) {
        const res = await request({ port: srv.port, method, path, body, localAddress: '127.0.0.2' });
        assert.equal(res.status, 403, `${method} ${path}`);
      }
    });
  });
}
