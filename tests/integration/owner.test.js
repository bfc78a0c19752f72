'use strict';
// The owner's box on loopback, in headless Chromium at a phone's size:
// lighttpd with the package's snippet runs the handler and the owner's page,
// quillhorn-admind keeps the sounds, quillhorn-playd plays them into ALSA's
// file plugin. The box answers on a private LAN address of the loopback
// device (a browser treats 127.0.0.1 as a secure origin), a foreign page on
// another one.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { launch } = require('./lib/chromium');
const { repo, artifactsDir, waitFor } = require('./lib/tree');
const { freePort, canConnect } = require('./lib/http');
const { unavailable } = require('./lib/addresses');

const build = process.env.QUILLHORN_OWNER_BUILD;
const bin = (rel) => path.join(build || '', rel);
const BOX = '192.168.1.5';
const ELSEWHERE = '10.1.2.3';
const PASSWORD = 'Glocke am Tor';
const skip = (!build ? 'QUILLHORN_OWNER_BUILD names no build of the owner\'s side'
  : process.getuid() !== 0 ? 'needs root: the servers run as nobody'
    : unavailable()) || false;

const procs = [];
let t; // the tree
let browser;
let box;

function start(name, cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'], ...opts });
  const p = { name, child, log: '', exited: false };
  child.stderr.on('data', (d) => { p.log += d; });
  child.on('exit', () => { p.exited = true; });
  procs.push(p);
  return p;
}

function nobody() {
  const id = (flag) => Number(execFileSync('id', [flag, 'nobody']).toString().trim());
  return { uid: id('-u'), gid: id('-g') };
}

function makeSound(file, format, seconds, hz) {
  execFileSync(bin('admind/qh_make_sound'), [file, format, String(seconds), String(hz)]);
  return file;
}

// The samples of the streams the card took, one buffer per playback.
function streams() {
  return fs.readdirSync(t.streams).filter((n) => n.endsWith('.raw')).sort()
    .map((n) => fs.readFileSync(path.join(t.streams, n)));
}

function rms(buf) {
  let sum = 0;
  const n = buf.length >> 1;
  for (let i = 0; i < n; i++) sum += buf.readInt16LE(2 * i) ** 2;
  return Math.sqrt(sum / n);
}

const listFile = () => fs.readFileSync(path.join(t.state, 'sounds.list'), 'utf8');

before(async () => {
  if (skip) return;
  const user = nobody();
  const root = fs.mkdtempSync('/tmp/qo');
  fs.chmodSync(root, 0o755);
  t = {
    root,
    sounds: path.join(root, 'sounds'),
    state: path.join(root, 'state'),
    docs: path.join(root, 'docs'),
    streams: path.join(root, 'streams'),
    run: path.join(root, 'run'),
    files: path.join(root, 'files'),
  };
  for (const d of [t.sounds, t.state, t.docs, t.streams, t.run, t.files]) fs.mkdirSync(d, { mode: 0o755 });
  for (const d of [t.streams, t.run]) fs.chownSync(d, user.uid, user.gid);
  for (const n of fs.readdirSync(bin('playd/sounds'))) fs.copyFileSync(path.join(bin('playd/sounds'), n), path.join(t.sounds, n));
  fs.mkdirSync(path.join(t.docs, 'cgi-bin'));
  fs.symlinkSync(path.join(t.state, 'VxMaskeB.htm'), path.join(t.docs, 'VxMaskeB.htm'));
  fs.copyFileSync(bin('cgi/quillhorn'), path.join(t.docs, 'cgi-bin', 'quillhorn'));
  // The handler's player path holds at most 23 characters.
  t.player = path.join(root, 'p');
  fs.copyFileSync(bin('playd/quillhorn-play'), t.player);
  fs.chmodSync(t.player, 0o755);
  // What runs as nobody comes from the open tree: the checkout may lie in a
  // directory only root may enter.
  const own = (from, name) => {
    const to = path.join(root, name);
    fs.copyFileSync(from, to);
    fs.chmodSync(to, 0o755);
    return to;
  };
  const playd = own(bin('playd/quillhorn-playd'), 'quillhorn-playd');
  const ownerProgram = own(bin('owner/quillhorn-owner'), 'quillhorn-owner');

  // The card: ALSA's file plugin piping each playback, at a card's pace, into
  // a file of its own.
  const asound = path.join(root, 'asound.conf');
  const sink = own(path.join(repo, 'tests', 'playd', 'sink.py'), 'sink.py');
  fs.writeFileSync(asound, `pcm.!default {\n  type file\n  slave.pcm { type null }\n  file "|exec python3 ${sink} ${t.streams} 1"\n  format "raw"\n}\n`);
  const playSock = path.join(t.run, 'play.sock');
  const control = path.join(t.run, 'control.sock');
  const adminSock = path.join(root, 'admin.sock');
  start('quillhorn-playd', playd, ['--config=/dev/null', `--sounds=${t.sounds}`,
    `--socket=${playSock}`, `--control=${control}`, `--gain-file=${t.run}/gain`, '--keep-open=0'],
  { ...user, env: { ...process.env, ALSA_CONFIG_PATH: asound } });
  await waitFor('the playback daemon\'s control socket', () => fs.existsSync(control));
  t.passwd = path.join(root, 'owner.passwd');
  t.admind = start('quillhorn-admind', bin('admind/quillhorn-admind'), [`--sounds=${t.sounds}`,
    `--state=${t.state}`, `--template=${path.join(repo, 'deploy', 'htdocs', 'VxMaskeB.htm')}`,
    `--password-file=${t.passwd}`, `--control=${control}`, `--socket=${adminSock}`, '--client-group=nogroup']);
  await waitFor('quillhorn-admind\'s socket', () => fs.existsSync(adminSock));
  // What the socket unit does: the web server's group may connect.
  fs.chownSync(adminSock, 0, user.gid);

  const snippet = fs.readFileSync(path.join(repo, 'packaging', '50-quillhorn.conf.in'), 'utf8')
    .replace('@QUILLHORN_LIGHTTPD_ROOT@', t.docs)
    .replace('@QUILLHORN_OWNER_PROGRAM@', ownerProgram)
    .replace('"@QUILLHORN_PLAYER@",', `"${t.player}",\n\t\t"QUILLHORN_PLAYD_SOCKET" => "${playSock}",`)
    .replace('@QUILLHORN_WAVE_FILE@', `${t.sounds}/conte?.wav`)
    .replace('@QUILLHORN_ADMIN_SOCKET@', adminSock);
  assert.ok(snippet.includes(adminSock) && snippet.includes(playSock), 'the snippet changed shape');
  const port = await freePort();
  t.errorLog = path.join(t.run, 'error.log');
  const conf = path.join(root, 'lighttpd.conf');
  fs.writeFileSync(conf, [
    `server.document-root = "${t.run}"`,
    `server.port = ${port}`,
    `server.upload-dirs = ( "${t.run}" )`,
    `server.errorlog = "${t.errorLog}"`,
    'mimetype.assign = ( ".htm" => "text/html" )',
    'server.modules = ( )',
    snippet,
  ].join('\n'));
  t.lighttpd = start('lighttpd', 'lighttpd', ['-D', '-f', conf], user);
  box = `http://${BOX}:${port}`;
  for (let i = 0; !(await canConnect(port)); i++) {
    if (i === 200) throw new Error(`lighttpd did not listen: ${procs.map((p) => p.log).join('')}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  for (const p of procs.reverse()) {
    if (!p.exited) {
      p.child.kill('SIGTERM');
      await waitFor(`${p.name} to end`, () => p.exited, 10000);
    }
  }
  if (t) fs.rmSync(t.root, { recursive: true, force: true });
});

const phone = (extra = {}) => browser.newContext({
  viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 1, ...extra,
});

async function playerButtons(page) {
  await page.goto(`${box}/VxMaskeB.htm`);
  return page.locator('form[action="/cgi-bin/quillhorn?play"] ul button').allInnerTexts();
}

// The player page follows a change within 2 s.
async function expectButtons(page, want) {
  const end = Date.now() + 2000;
  let got;
  for (;;) {
    got = await playerButtons(page);
    if (JSON.stringify(got) === JSON.stringify(want)) return;
    if (Date.now() > end) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(got, want, 'the player page\'s buttons within 2 s');
}

// Presses a button of the player page; the samples the card took.
async function press(page, label) {
  const before = streams().length;
  await page.goto(`${box}/VxMaskeB.htm`);
  await Promise.all([page.waitForURL(/\/cgi-bin\/quillhorn\?play$/), page.getByRole('button', { name: label, exact: true }).click()]);
  await waitFor(`the samples of "${label}" at the card`, () => streams().length > before, 20000);
  return streams()[before];
}

const samples = [1, 2, 3, 4, 5, 6, 0].map((i) => `Klang ${i}`);

test('the owner manages sounds, labels and volume from a phone', { skip }, async () => {
  const dir = t.files;
  const flac = makeSound(path.join(dir, 'Türklingel.flac'), 'flac', 0.4, 440);
  const mp3 = makeSound(path.join(dir, 'Gong 2.mp3'), 'mp3', 0.4, 660);
  const wav = fs.readFileSync(makeSound(path.join(dir, 'same.wav'), 'wav', 0.4, 440)).subarray(44);

  // Until a password is set the page says how, and changes nothing.
  let context = await phone();
  let page = await context.newPage();
  await page.goto(`${box}/quillhorn/`);
  assert.match(await page.locator('body').innerText(), /quillhorn-passwd/);
  await context.close();
  execFileSync(bin('admind/quillhorn-passwd'), [`--file=${t.passwd}`, '--group=root'], { input: `${PASSWORD}\n` });

  context = await phone({ httpCredentials: { username: 'owner', password: PASSWORD } });
  page = await context.newPage();
  const player = await context.newPage();
  page.on('dialog', (d) => d.accept());
  try {
    await page.goto(`${box}/quillhorn/`);
    await page.locator('input[type=file]').setInputFiles([flac, mp3]);
    await Promise.all([page.waitForURL(`${box}/quillhorn/`), page.getByRole('button', { name: 'Hochladen' }).click()]);
    const text = await page.locator('body').innerText();
    assert.match(text, /„Türklingel.flac“ ist jetzt der Klang 7\./);
    assert.match(text, /„Gong 2.mp3“ ist jetzt der Klang 8\./);
    await expectButtons(player, [...samples, 'Türklingel', 'Gong 2']);
    fs.mkdirSync(artifactsDir, { recursive: true });
    await player.screenshot({ path: path.join(artifactsDir, 'player-page.png'), fullPage: true });
    await page.goto(`${box}/quillhorn/`);
    await page.screenshot({ path: path.join(artifactsDir, 'owner-page.png'), fullPage: true });

    // Its button plays it: the card takes the FLAC's own samples.
    assert.ok((await press(player, 'Türklingel')).equals(wav), 'the card did not get the FLAC\'s samples');
    assert.ok((await press(player, 'Gong 2')).length > 0);

    const row = (label) => page.locator('li', { has: page.locator('strong', { hasText: label }) });
    await page.goto(`${box}/quillhorn/`);
    await row('Gong 2').locator('input[name=label]').fill('Gong <groß>');
    await Promise.all([page.waitForURL(`${box}/quillhorn/`), row('Gong 2').getByRole('button', { name: 'Umbenennen' }).click()]);
    await expectButtons(player, [...samples, 'Türklingel', 'Gong <groß>']);
    await Promise.all([page.waitForURL(`${box}/quillhorn/`), page.getByRole('button', { name: 'Gong <groß> nach oben' }).click()]);
    await expectButtons(player, [...samples, 'Gong <groß>', 'Türklingel']);

    // The volume: the card's samples scale by the gain.
    await page.locator('#gain').fill('-6');
    await Promise.all([page.waitForURL(`${box}/quillhorn/`), page.getByRole('button', { name: 'Lautstärke setzen' }).click()]);
    assert.match(await page.locator('body').innerText(), /Die Lautstärke ist jetzt -6\.0 dB/);
    const quiet = await press(player, 'Türklingel');
    const ratio = rms(quiet) / rms(wav);
    assert.ok(Math.abs(ratio - 10 ** (-6 / 20)) < 0.01, `the samples scaled by ${ratio}, not by -6 dB`);

    // What plays now, and how long it has left; "Stopp" ends it.
    const long = makeSound(path.join(dir, 'Lang.wav'), 'wav', 20, 330);
    await page.goto(`${box}/quillhorn/`);
    await page.locator('input[type=file]').setInputFiles([long]);
    await Promise.all([page.waitForURL(`${box}/quillhorn/`), page.getByRole('button', { name: 'Hochladen' }).click()]);
    // With scripts, play and stop stay on the page, which then reloads.
    const reloaded = () => page.waitForEvent('load');
    await Promise.all([reloaded(), page.getByRole('button', { name: 'Lang abspielen' }).click()]);
    // Looked at from a page of its own: the reload the script makes after a
    // press would abort a navigation of the owner's page that it meets.
    const watch = await context.newPage();
    let now = '';
    for (let i = 0; i < 50 && !/Es spielt „Lang“/.test(now); i++) {
      await new Promise((r) => setTimeout(r, 200));
      await watch.goto(`${box}/quillhorn/`);
      now = await watch.locator('#now').innerText();
    }
    assert.match(now, /^Es spielt „Lang“, noch 0:(1\d|20) von 0:20\.$/);
    await Promise.all([reloaded(), page.getByRole('button', { name: 'Stopp' }).click()]);
    for (let i = 0; i < 50 && !/Es spielt nichts/.test(now); i++) {
      await new Promise((r) => setTimeout(r, 200));
      await watch.goto(`${box}/quillhorn/`);
      now = await watch.locator('#now').innerText();
    }
    assert.equal(now, 'Es spielt nichts.');

    // Delete: its button goes.
    await Promise.all([page.waitForURL(`${box}/quillhorn/`), page.getByRole('button', { name: 'Lang löschen' }).click()]);
    await Promise.all([page.waitForURL(`${box}/quillhorn/`), page.getByRole('button', { name: 'Türklingel löschen' }).click()]);
    await expectButtons(player, [...samples, 'Gong <groß>']);
    assert.ok(!fs.existsSync(path.join(t.sounds, 'Türklingel.flac')));

    // A file that is no sound, and one that is too big: each says so and
    // leaves the sounds as they were.
    const list = listFile();
    const names = fs.readdirSync(t.sounds).sort();
    fs.writeFileSync(path.join(dir, 'riesig.wav'), Buffer.alloc(50 * 1024 * 1024 + 1));
    const cases = [
      { name: 'notes.mp3', buffer: Buffer.from('a text, renamed\n'.repeat(64)), status: 415, message: /„notes.mp3“ ist kein Klang/ },
      { file: path.join(dir, 'riesig.wav'), status: 413, message: /„riesig.wav“ ist größer als 50 MiB/ },
    ];
    for (const c of cases) {
      await page.goto(`${box}/quillhorn/`);
      await page.locator('input[type=file]').setInputFiles([c.file || { name: c.name, mimeType: 'audio/mpeg', buffer: c.buffer }]);
      const [res] = await Promise.all([page.waitForResponse(`${box}/quillhorn/`), page.getByRole('button', { name: 'Hochladen' }).click()]);
      assert.equal(res.status(), c.status, c.name || c.file);
      assert.match(await page.locator('body').innerText(), c.message);
      assert.equal(listFile(), list);
      assert.deepEqual(fs.readdirSync(t.sounds).sort(), names);
    }
  } finally {
    await context.close();
  }
});

test('a wrong password gets 401 and a foreign page changes nothing', { skip }, async () => {
  const list = listFile();
  const gainFile = path.join(t.run, 'gain');
  const gainNow = () => (fs.existsSync(gainFile) ? fs.readFileSync(gainFile, 'utf8') : 'none');
  const gain = gainNow();
  const wrong = await phone({ httpCredentials: { username: 'owner', password: 'falsch' } });
  for (const [method, data] of [['GET', undefined], ['POST', 'action=delete&sel=1']]) {
    const res = await wrong.request.fetch(`${box}/quillhorn/`, {
      method, data, headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: box },
    });
    assert.equal(res.status(), 401, method);
  }
  await wrong.close();

  // The owner's own browser, signed in, visits a page of another site that
  // tries a delete, the volume and an upload, framed and at the top.
  const target = `${box}/quillhorn/`;
  const pages = {
    '/': `<!DOCTYPE html><title>elsewhere</title>
<iframe name="sink"></iframe><iframe id="framed" src="${target}"></iframe>
<form id="d" method="post" action="${target}" target="sink"><input name="action" value="delete"><input name="sel" value="1"></form>
<script>
document.getElementById('d').submit();
const fd = new FormData();
fd.append('file', new Blob(['RIFF']), 'x.wav');
fetch(${JSON.stringify(target)}, { method: 'POST', mode: 'no-cors', credentials: 'include', body: fd });
</script>`,
    '/top': `<!DOCTYPE html><title>elsewhere</title>
<form id="g" method="post" action="${target}"><input name="action" value="gain"><input name="gain" value="12"></form>
<script>document.getElementById('g').submit();</script>`,
  };
  const foreign = http.createServer((req, res) => {
    res.writeHead(pages[req.url] ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(pages[req.url] || '');
  });
  const port = await freePort();
  await new Promise((r) => foreign.listen(port, ELSEWHERE, r));
  const context = await phone({ httpCredentials: { username: 'owner', password: PASSWORD } });
  const page = await context.newPage();
  try {
    // The owner's page says why on its standard error, which lighttpd passes on.
    const refusals = () => (t.lighttpd.log.match(/refused a foreign request/g) || []).length;
    const seen = refusals();
    await page.goto(`${box}/quillhorn/`); // signed in
    await page.goto(`http://${ELSEWHERE}:${port}/`);
    await waitFor('the framed delete and the upload refused', () => refusals() >= seen + 2)
      .catch((e) => { throw new Error(`${e.message}: ${t.lighttpd.log}`); });
    await page.goto(`http://${ELSEWHERE}:${port}/top`);
    await page.waitForURL(target);
    assert.match(await page.locator('body').innerText(), /Anfrage von fremder Seite abgelehnt/);
    assert.equal(refusals(), seen + 3);
    const res = await context.request.get(target);
    assert.equal(res.headers()['x-frame-options'], 'DENY');
    assert.match(res.headers()['content-security-policy'], /frame-ancestors 'none'/);
    assert.equal(listFile(), list);
    assert.equal(gainNow(), gain);
  } finally {
    await context.close();
    await new Promise((r) => foreign.close(r));
  }
});
