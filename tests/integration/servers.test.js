'use strict';
// Every button of the shipped form page, pressed over HTTP against each web
// server: the answer is the page itself, and the sound side starts the player
// on the right wave file or sends one stop datagram. No other method plays,
// and no answer may be framed. Behind each, the owner's page too: only with
// the owner's password, from the box's own page and addresses, at its URL
// alone, with uploads up to its limit.

const { describe, test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { formPage, ownerBuild, isAlive, release, waitFor } = require('./lib/tree');
const { startRig, stopRig } = require('./lib/rig');
const { request } = require('./lib/http');
const { parseFormPage } = require('./lib/page');
const { servers } = require('./lib/servers');
const { admitted, refused, serverFor, unavailable } = require('./lib/addresses');
const { startAdmind, makeSound } = require('./lib/admind');

const page = parseFormPage(fs.readFileSync(formPage, 'utf8'));
const elf = Buffer.from('\x7fELF', 'latin1');

// A program that ran has sent its first trace line before its answer, and
// what reached the sockets by then is delivered within a few turns of the
// event loop.
const settle = () => new Promise((r) => setTimeout(r, 50));

// None of these runs the program: every URL below /cgi-bin/ but the exact
// one is refused.
const neverRun = ['/cgi-bin/quillhorn/', '/cgi-bin/quillhorn/x', '/cgi-bin/', '/cgi-bin',
  '/cgi-bin/other', '/cgi-bin/quillhornx', '/cgi-bin/quillhorn.', '/cgi-bin/quillhorn;x',
  '/cgi-bin/quillhorn%2F', '/cgi-bin/quillhorn%2fx', '/cgi-bin/quillhorn%00', '/cgi-bin/quillhorn%20',
  '/cgi-bin/quillhorn%2e', '/cgi-bin/%71uillhorn/', '/cgi-bin/quillhor%6E/', '/CGI-BIN/quillhorn'];
// Spellings a server may decode to the exact URL: they may run it, but no
// URL at all returns the program file.
const sameUrl = ['/cgi-bin/quillhor%6E', '/cgi-bin/%71uillhorn', '/cgi-bin//quillhorn',
  '/cgi-bin/./quillhorn', '/x/../cgi-bin/quillhorn', '/cgi-bin%2Fquillhorn', '/cgi-bin%2fquillhorn'];

const MiB = 1024 * 1024;
const PASSWORD = 'Glocke am Tor';
const ownerSkip = (!ownerBuild ? 'QUILLHORN_OWNER_BUILD names no build of the owner\'s side'
  : process.getuid() !== 0 ? 'needs root: quillhorn-admind serves the servers\' user' : null) || false;
const basic = (password) => `Basic ${Buffer.from(`owner:${password}`).toString('base64')}`;
// Every answer of the owner's page, its refusals included, carries its
// title; no answer of a server does.
const ownerTitle = '<title>Klänge verwalten</title>';

// A multipart/form-data body with one file, as the page's form sends it.
function upload(name, data) {
  const b = 'qh7MA4YWxkTrZu0gW';
  return {
    type: `multipart/form-data; boundary=${b}`,
    body: Buffer.concat([Buffer.from(`--${b}\r\nContent-Disposition: form-data; name="file"; ` +
      `filename="${name}"\r\nContent-Type: audio/wav\r\n\r\n`), data, Buffer.from(`\r\n--${b}--\r\n`)]),
  };
}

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
      // Another program beside this one, as /usr/lib/cgi-bin on Debian may
      // hold: it sends trace lines too if a URL ever runs it.
      const other = path.join(tree.cgiDir, 'other');
      fs.copyFileSync(tree.cgi, other);
      fs.chmodSync(other, 0o755);
    });

    after(() => stopRig(rig));

    beforeEach(() => {
      traces.clear();
      stops.clear();
      tree.clearRecords();
    });

    test('serves the form page (at / too where the index is its own)', async () => {
      for (const path of server.servesIndex === false ? ['/VxMaskeB.htm'] : ['/', '/VxMaskeB.htm']) {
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

    test('the stop button answers with the page and sends one STOP, with the Origin a browser sends', async () => {
      const [button] = page.stops;
      // The server passes the Host on with its port, which the program
      // compares with the Origin's.
      const res = await request({ port: srv.port, method: 'POST', path: page.forms[0].action, body: button.body,
        headers: { Origin: `http://127.0.0.1:${srv.port}` } });
      assert.equal(res.status, 200, res.body.toString());
      assert.ok(res.body.equals(tree.pageBytes), 'the answer is not the form page');

      assert.match(await rig.soundSideDone(), / play_wave_file\(\) ret=1000\n$/);
      assert.deepEqual(stops.texts(), ['STOP']);
      assert.deepEqual(tree.records(), [], 'the stop button started a player');
    });

    test('no method but POST plays or stops: a GET or HEAD gets the page, others 405', async () => {
      const action = page.forms[0].action;
      // What an image, a frame or a link asks, with and without a body.
      const asks = [['GET'], ['GET', page.stops[0].body], ['HEAD'], ['PUT', page.sounds[0].body],
        ['DELETE'], ['OPTIONS']];
      let runs = 0;
      for (const [method, body] of asks) {
        const res = await request({ port: srv.port, method, path: action, body });
        const what = `${method} ${body ?? ''}`;
        // lighttpd refuses a GET with a body itself.
        if (method === 'GET' && body && res.status === 400) continue;
        runs += 1;
        if (method === 'GET' || method === 'HEAD') {
          assert.equal(res.status, 200, what);
          const want = method === 'GET' ? tree.pageBytes : Buffer.alloc(0);
          assert.ok(res.body.equals(want), `${what}: the answer is not the form page`);
        } else {
          assert.equal(res.status, 405, what);
          assert.equal(res.headers.allow, 'GET, HEAD, POST', what);
        }
      }
      const count = (re) => traces.texts().filter((t) => re.test(t)).length;
      await waitFor('every run to be refused', () =>
        count(/ get_env_vars\(\) ret=/) === runs && count(/ refused=method\n$/) === runs);
      await settle();
      assert.deepEqual(traces.texts().filter((t) => t.includes('play_wave_file')), [], 'the sound side ran');
      assert.deepEqual(stops.texts(), [], 'a stop was sent');
      assert.deepEqual(tree.records(), [], 'a player started');
    });

    test('forbids framing the page and every answer of the program', async () => {
      const action = page.forms[0].action;
      const asks = [['GET', '/VxMaskeB.htm', 200], ['POST', action, 200, page.stops[0].body],
        ['GET', action, 200], ['PUT', action, 405], ['GET', '/cgi-bin/quillhorn?x', 400],
        ['POST', action, 403, page.stops[0].body, { Origin: 'http://192.168.1.66' }]];
      if (server.servesIndex !== false) asks.push(['GET', '/', 200]);
      for (const [method, path, status, body, headers] of asks) {
        const res = await request({ port: srv.port, method, path, body, headers });
        assert.equal(res.status, status, `${method} ${path}`);
        assert.equal(res.headers['content-security-policy'], "frame-ancestors 'none'", `${method} ${path}`);
        assert.equal(res.headers['x-frame-options'], 'DENY', `${method} ${path}`);
      }
      await rig.soundSideDone();
    });

    test('admits this host and the private networks over IPv4 and IPv6', { skip: unavailable() || false }, async () => {
      const [button] = page.stops;
      for (const addr of admitted) {
        traces.clear();
        stops.clear();
        const res = await request({ port: srv.port, host: serverFor(addr), localAddress: addr,
          method: 'POST', path: page.forms[0].action, body: button.body });
        assert.equal(res.status, 200, `from ${addr}: ${res.body}`);
        assert.ok(res.body.equals(tree.pageBytes), `from ${addr}: the answer is not the form page`);
        await rig.soundSideDone();
        assert.deepEqual(stops.texts(), ['STOP'], `from ${addr}`);
      }
    });

    test('answers 403 to every other address, for the page and the program', { skip: unavailable() || false }, async () => {
      const action = page.forms[0].action;
      const asks = [['GET', '/VxMaskeB.htm'], ['POST', action, page.sounds[0].body],
        ['POST', action, page.stops[0].body], ['GET', action]];
      if (server.servesIndex !== false) asks.push(['GET', '/']);
      for (const addr of refused) {
        for (const [method, path, body] of asks) {
          const res = await request({ port: srv.port, host: serverFor(addr), localAddress: addr, method, path, body });
          assert.equal(res.status, 403, `${method} ${path} from ${addr}`);
        }
      }
      await settle();
      assert.deepEqual(traces.texts(), [], 'the program ran');
      assert.deepEqual(stops.texts(), [], 'a stop was sent');
      assert.deepEqual(tree.records(), [], 'a player started');
    });

    test('takes a body of 64 KiB and answers a larger one with 413 before the program starts', async () => {
      const button = page.sounds[0];
      const body = `${button.body}&x=${'x'.repeat(65536 - button.body.length - 3)}`;
      assert.equal(body.length, 65536);
      let res = await request({ port: srv.port, method: 'POST', path: page.forms[0].action, body });
      assert.equal(res.status, 200, res.body.toString());
      assert.ok(res.body.equals(tree.pageBytes), 'the answer is not the form page');
      await rig.soundSideDone();
      release((await rig.player()).pid);

      traces.clear();
      tree.clearRecords();
      res = await request({ port: srv.port, method: 'POST', path: page.forms[0].action, body: `${body}x` });
      assert.equal(res.status, 413);
      await settle();
      assert.deepEqual(traces.texts(), [], 'the program ran');
      assert.deepEqual(tree.records(), [], 'a player started');
    });

    test('only the exact URL runs the program, and no URL returns the program file', async () => {
      for (const path of [...neverRun, ...sameUrl]) {
        for (const [method, body] of [['GET'], ['POST', page.stops[0].body]]) {
          traces.clear();
          const res = await request({ port: srv.port, method, path: `${path}?play`, body });
          assert.ok(!res.body.includes(elf), `${method} ${path} returned the program file`);
          if (!neverRun.includes(path)) continue;
          assert.ok(res.status >= 300, `${method} ${path}: status ${res.status}`);
          await settle();
          assert.deepEqual(traces.texts(), [], `${method} ${path} ran the program`);
        }
      }
      await settle();
      for (const r of tree.records()) release(r.pid);
    });

    describe('the owner\'s page', { skip: ownerSkip }, () => {
      let admind;
      let wav;
      const url = '/quillhorn/';
      before(async () => {
        admind = await startAdmind(tree, PASSWORD);
        wav = makeSound(path.join(tree.root, 'Glocke.wav'));
      });
      after(() => admind?.stop());

      // One request to the page; whether the page answered, and then that
      // the answer forbids framing.
      async function owner({ password = PASSWORD, method = 'GET', path = url, form, headers, ...rest } = {}) {
        const res = await request({ port: srv.port, method, path, body: form?.body, ...rest,
          headers: { Authorization: basic(password), ...(form && { 'Content-Type': form.type }), ...headers } });
        res.text = res.body.toString();
        res.ran = res.text.includes(ownerTitle);
        if (res.ran) {
          const what = `${method} ${path}: ${res.status}`;
          assert.equal(res.headers['content-security-policy'], "frame-ancestors 'none'", what);
          assert.equal(res.headers['x-frame-options'], 'DENY', what);
        }
        return res;
      }
      const sameOrigin = () => ({ Origin: `http://127.0.0.1:${srv.port}` });

      test('asks for the password: 401 for a wrong or none, and a wrong one changes nothing', async () => {
        const before = admind.snapshot();
        // A wrong one costs a second; a body the program does not read to
        // its end must not cost the answer.
        for (const [password, method, form] of [['', 'GET'], ['falsch', 'POST', upload('Glocke.wav', Buffer.alloc(MiB))]]) {
          const res = await owner({ password, method, form, headers: sameOrigin() });
          assert.equal(res.status, 401, `${method} with "${password}"`);
          assert.ok(res.ran, res.text);
          assert.match(res.headers['www-authenticate'], /^Basic realm="quillhorn"/);
        }
        assert.deepEqual(admind.snapshot(), before);
        // The server passes the right one on to the program.
        const res = await owner();
        assert.equal(res.status, 200, res.text);
        assert.ok(res.ran, res.text);
        assert.match(res.text, /<h2>Klänge \(\d+ von 62\)<\/h2>/);
      });

      test('takes an upload with the password into the list', async () => {
        const res = await owner({ method: 'POST', form: upload('Glocke.wav', wav), headers: sameOrigin() });
        assert.equal(res.status, 200, res.text);
        const [, sel] = res.text.match(/„Glocke.wav“ ist jetzt der Klang ([0-9A-Za-z])\./) ?? [];
        assert.ok(sel, res.text);
        assert.match(admind.snapshot().list, new RegExp(`^${sel}: Glocke\\.wav$`, 'm'));
        assert.ok(fs.readFileSync(path.join(admind.sounds, 'Glocke.wav')).equals(wav), 'the file kept is not the one sent');
      });

      test('refuses a request from a foreign page', async () => {
        const before = admind.snapshot();
        for (const headers of [{ Origin: 'http://192.168.1.66' }, { 'Sec-Fetch-Site': 'cross-site' }]) {
          const res = await owner({ method: 'POST', form: upload('Fremd.wav', wav), headers });
          assert.equal(res.status, 403, JSON.stringify(headers));
          assert.match(res.text, /Anfrage von fremder Seite abgelehnt/);
        }
        assert.deepEqual(admind.snapshot(), before);
      });

      test('takes a body above 64 KiB here alone: a file above 50 MiB gets the page\'s 413, a body above 256 MiB the server\'s', async () => {
        const before = admind.snapshot();
        // The body passes the server: the page itself says why it refuses it.
        let res = await owner({ method: 'POST', form: upload('Riesig.wav', Buffer.alloc(50 * MiB + 1)), headers: sameOrigin() });
        assert.equal(res.status, 413);
        assert.match(res.text, /„Riesig.wav“ ist größer als 50 MiB/);
        assert.deepEqual(admind.snapshot(), before);
        // Declared and never sent: the answer is the server's, not the
        // program's refusal of the foreign Origin.
        res = await owner({ method: 'POST', headers: { Origin: 'http://192.168.1.66',
          'Content-Type': upload('x', Buffer.alloc(0)).type, 'Content-Length': String(256 * MiB + 1) } });
        assert.equal(res.status, 413);
        assert.ok(!res.ran, 'the page answered');
      });

      test('runs at its exact URL alone; /quillhorn leads there', async () => {
        const res = await owner({ path: '/quillhorn' });
        assert.equal(res.status, 301);
        assert.equal(new URL(res.headers.location, 'http://box').pathname, url);
        for (const p of ['/quillhorn/x', '/quillhorn/x/', '/quillhorn/quillhorn-owner', '/quillhornx',
          '/quillhornx/', '/quillhorn-owner', '/cgi-bin/quillhorn-owner', '/cgi-bin/quillhorn-owner/']) {
          const r = await owner({ path: p });
          assert.ok(r.status >= 400, `${p}: status ${r.status}`);
          assert.ok(!r.ran, `${p} ran the owner's page`);
          assert.ok(!r.body.includes(elf), `${p} returned the program file`);
        }
      });

      test('admits this host and the private networks alone', { skip: unavailable() || false }, async () => {
        for (const addr of admitted) {
          const res = await owner({ host: serverFor(addr), localAddress: addr });
          assert.equal(res.status, 200, `from ${addr}`);
          assert.ok(res.ran, `from ${addr}`);
        }
        const before = admind.snapshot();
        for (const addr of refused) {
          for (const [method, form] of [['GET'], ['POST', upload('Fern.wav', wav)]]) {
            const res = await owner({ method, form, host: serverFor(addr), localAddress: addr });
            assert.equal(res.status, 403, `${method} from ${addr}`);
            assert.ok(!res.ran, `${method} from ${addr} ran the owner's page`);
          }
        }
        assert.deepEqual(admind.snapshot(), before);
      });
    });
  });
}
