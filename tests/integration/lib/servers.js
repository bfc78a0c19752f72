'use strict';
// Starts lighttpd, Apache 2.4 (mod_cgid) and nginx with fcgiwrap for real, in
// the foreground, as the tree's unprivileged user, on a free port of
// 127.0.0.1 and [::1], and given a LAN address also on port 80 of it, as a
// box in a home network is reached. Each runs the shipped configuration from
// deploy/ (or the package's lighttpd snippet) with only its paths, ports and
// player settings replaced by the tree's; Apache and the snippet run inside
// Debian's own main configuration, as on a real box.

const fs = require('node:fs');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { repo, deployDir, waitFor } = require('./tree');
const { freePort, canConnect } = require('./http');

// Replaces every occurrence of each key; a key that is missing means the
// shipped file changed shape, which must fail loudly rather than test
// something else.
function render(text, replacements, file) {
  let out = text;
  for (const [from, to] of replacements) {
    if (from instanceof RegExp) {
      if (!from.test(out)) throw new Error(`${file} no longer matches ${from}`);
      out = out.replace(from, () => to);
      continue;
    }
    if (!out.includes(from)) throw new Error(`${file} no longer contains ${JSON.stringify(from)}`);
    out = out.split(from).join(to);
  }
  return out;
}

function readDeploy(rel, replacements) {
  return render(fs.readFileSync(path.join(deployDir, rel), 'utf8'), replacements, `deploy/${rel}`);
}

function settings(tree) {
  return [
    ['/home/quorble/bin/odeum', tree.player],
    ['/home/quorble/Wave/conte?.wav', tree.waveTemplate],
    ['/run/quillhorn/admin.sock', tree.adminSocket],
  ];
}

function startProcess(tree, name, cmd, args, env = {}) {
  const child = spawn(cmd, args, {
    cwd: tree.root,
    env: { ...process.env, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
    uid: tree.user.uid,
    gid: tree.user.gid,
  });
  const proc = { name, child, stderr: '', exited: false };
  child.stderr.on('data', (d) => { proc.stderr += d; });
  child.on('exit', () => { proc.exited = true; });
  child.on('error', (e) => { proc.exited = true; proc.stderr += String(e); });
  return proc;
}

async function stopProcess(proc) {
  if (proc.exited) return;
  proc.child.kill('SIGTERM');
  try {
    await waitFor(`${proc.name} to stop`, () => proc.exited, 10000);
  } catch {
    proc.child.kill('SIGKILL');
  }
}

function logs(tree) {
  return fs.readdirSync(tree.log)
    .map((f) => `--- ${f}\n${fs.readFileSync(path.join(tree.log, f), 'utf8')}`)
    .join('\n');
}

async function stopAll(procs) {
  for (const p of [...procs].reverse()) await stopProcess(p);
}

// A server that does not come up is stopped together with its helpers, so
// that nothing outlives the failed test.
async function listening(tree, port, procs) {
  const end = Date.now() + 20000;
  try {
    while (!(await canConnect(port))) {
      const dead = procs.find((p) => p.exited);
      if (dead) throw new Error(`${dead.name} ended at start:\n${dead.stderr}\n${logs(tree)}`);
      if (Date.now() > end) throw new Error(`nothing listens on port ${port}:\n${logs(tree)}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  } catch (e) {
    await stopAll(procs);
    throw e;
  }
  return { port, stop: () => stopAll(procs) };
}

// The lighttpd lines for the LAN address, if any.
const lighttpdLan = (lan) => (lan ? `\n$SERVER["socket"] == "${lan}:80" { }` : '');

const lighttpd = {
  name: 'lighttpd',
  async start(tree, lan) {
    const port = await freePort();
    const conf = readDeploy('lighttpd/lighttpd.conf', [
      ['"/var/www/html"', JSON.stringify(tree.htdocs)],
      ['server.port          = 80', `server.port = ${port}\nserver.bind = "127.0.0.1"${lighttpdLan(lan)}`],
      ['"[::]:80"', `"[::1]:${port}"`],
      ['"/var/log/lighttpd/error.log"', JSON.stringify(path.join(tree.log, 'lighttpd-error.log'))],
      ['"/run/lighttpd.pid"', JSON.stringify(path.join(tree.run, 'lighttpd.pid'))],
      ['"/var/cache/lighttpd/uploads"', JSON.stringify(tree.run)],
      ['"/usr/lib/cgi-bin/quillhorn-owner"', JSON.stringify(tree.owner)],
      ...settings(tree),
    ]);
    const file = path.join(tree.root, 'lighttpd.conf');
    fs.writeFileSync(file, conf);
    const proc = startProcess(tree, 'lighttpd', 'lighttpd', ['-D', '-f', file]);
    return listening(tree, port, [proc]);
  },
};

// The package's snippet (or the installed one, QUILLHORN_LIGHTTPD_SNIPPET)
// in Debian's own lighttpd.conf, beside Debian's CGI snippet, which maps all
// of /cgi-bin/ to /usr/lib/cgi-bin/: the box's setup at its widest.
const snippetFile = process.env.QUILLHORN_LIGHTTPD_SNIPPET ||
  path.join(repo, 'packaging', '50-quillhorn.conf.in');
const debianLighttpd = '/etc/lighttpd';

const lighttpdPackage = {
  name: 'lighttpd with the package snippet',
  // Debian's page at "/" is not the package's, and the snippet guards only
  // what the package brings.
  servesIndex: false,
  async start(tree, lan) {
    const port = await freePort();
    const snippet = fs.readFileSync(snippetFile, 'utf8')
      .replace(/("QUILLHORN_PLAYER"\s*=>\s*)"[^"]*"/, (_, k) => `${k}${JSON.stringify(tree.player)}`)
      .replace(/("QUILLHORN_WAVE_FILE"\s*=>\s*)"[^"]*"/, (_, k) => `${k}${JSON.stringify(tree.waveTemplate)}`)
      .replace(/("QUILLHORN_ADMIN_SOCKET"\s*=>\s*)"[^"]*"/, (_, k) => `${k}${JSON.stringify(tree.adminSocket)}`)
      .replace(/("\/quillhorn\/"\s*=>\s*)"[^"]*"/, (_, k) => `${k}${JSON.stringify(tree.owner)}`)
      // The snippet's own document root for the page and the program holds
      // links to them; the tree's document root holds the same two names.
      .replace(/(server\.document-root\s*=\s*)"[^"]*"/, (_, k) => `${k}${JSON.stringify(tree.htdocs)}`);
    for (const v of [tree.player, tree.waveTemplate, tree.htdocs, tree.adminSocket, tree.owner]) {
      if (!snippet.includes(JSON.stringify(v))) {
        throw new Error(`${snippetFile} no longer sets the player, the wave files, its document root, ` +
          'the admin socket and the owner\'s program');
      }
    }
    const snippetOut = path.join(tree.root, '50-quillhorn.conf');
    fs.writeFileSync(snippetOut, snippet);
    const main = render(fs.readFileSync(path.join(debianLighttpd, 'lighttpd.conf'), 'utf8'), [
      ['"/var/www/html"', JSON.stringify(tree.htdocs)],
      ['"/var/cache/lighttpd/uploads"', JSON.stringify(tree.run)],
      ['"/var/log/lighttpd/error.log"', JSON.stringify(path.join(tree.log, 'lighttpd-error.log'))],
      ['"/run/lighttpd.pid"', JSON.stringify(path.join(tree.run, 'lighttpd.pid'))],
      [/^server\.port\s*=\s*80$/m, `server.port = ${port}\nserver.bind = "127.0.0.1"${lighttpdLan(lan)}`],
      // Debian listens on [::] too; here only on the loopback address.
      [/^include_shell "\/usr\/share\/lighttpd\/use-ipv6\.pl.*$/m, `$SERVER["socket"] == "[::1]:${port}" { }`],
      [/^include "\/etc\/lighttpd\/conf-enabled\/\*\.conf"$/m,
        `include "${debianLighttpd}/conf-available/10-cgi.conf"\ninclude ${JSON.stringify(snippetOut)}`],
    ], `${debianLighttpd}/lighttpd.conf`);
    const file = path.join(tree.root, 'lighttpd.conf');
    fs.writeFileSync(file, main);
    const proc = startProcess(tree, 'lighttpd', 'lighttpd', ['-D', '-f', file]);
    return listening(tree, port, [proc]);
  },
};

// Debian's apache2.conf with its default modules and configuration snippets,
// serve-cgi-bin.conf among them, plus mod_cgid, mod_headers and the shipped
// site alone.
// The tree's program directory stands for /usr/lib/cgi-bin everywhere.
const debianApache = '/etc/apache2';

const apache = {
  name: 'apache2',
  async start(tree, lan) {
    const port = await freePort();
    const conf = path.join(tree.root, 'apache2');
    execFileSync('cp', ['-a', debianApache, conf]);
    for (const f of ['cgid.load', 'cgid.conf', 'headers.load']) {
      const link = path.join(conf, 'mods-enabled', f);
      fs.rmSync(link, { force: true });
      fs.symlinkSync(`../mods-available/${f}`, link);
    }
    fs.writeFileSync(path.join(conf, 'ports.conf'),
      `Listen 127.0.0.1:${port}\nListen [::1]:${port}\n${lan ? `Listen ${lan}:80\n` : ''}`);
    const cgiBin = path.join(conf, 'conf-available', 'serve-cgi-bin.conf');
    fs.writeFileSync(cgiBin, render(fs.readFileSync(cgiBin, 'utf8'),
      [['/usr/lib/cgi-bin', tree.cgiDir]], 'serve-cgi-bin.conf'));
    const sites = path.join(conf, 'sites-enabled');
    fs.rmSync(sites, { recursive: true, force: true });
    fs.mkdirSync(sites);
    fs.writeFileSync(path.join(sites, 'quillhorn.conf'), readDeploy('apache2/quillhorn.conf', [
      ['*:80', `*:${port}${lan ? ' *:80' : ''}`],
      ['/var/www/html', tree.htdocs],
      ['/usr/lib/cgi-bin', tree.cgiDir],
      ...settings(tree),
    ]));
    // What /etc/apache2/envvars and apache2ctl give the real server.
    const socks = path.join(tree.run, 'socks');
    fs.mkdirSync(socks);
    if (tree.user.uid !== undefined) fs.chownSync(socks, tree.user.uid, tree.user.gid);
    const env = {
      APACHE_RUN_USER: 'nobody',
      APACHE_RUN_GROUP: 'nogroup',
      APACHE_PID_FILE: path.join(tree.run, 'apache2.pid'),
      APACHE_RUN_DIR: tree.run,
      APACHE_LOCK_DIR: tree.run,
      APACHE_LOG_DIR: tree.log,
    };
    const proc = startProcess(tree, 'apache2', '/usr/sbin/apache2',
      ['-d', conf, '-f', path.join(conf, 'apache2.conf'), '-DFOREGROUND'], env);
    return listening(tree, port, [proc]);
  },
};

const nginx = {
  name: 'nginx',
  async start(tree, lan) {
    const port = await freePort();
    const sock = path.join(tree.run, 'fcgiwrap.sock');
    const site = readDeploy('nginx/quillhorn.conf', [
      ['listen 80;', `listen 127.0.0.1:${port};${lan ? `\n\tlisten ${lan}:80;` : ''}`],
      ['listen [::]:80;', `listen [::1]:${port};`],
      ['/var/www/html', tree.htdocs],
      ['/usr/lib/cgi-bin', tree.cgiDir],
      ['unix:/run/fcgiwrap.socket', `unix:${sock}`],
      ...settings(tree),
    ]);
    const siteFile = path.join(tree.root, 'nginx-site.conf');
    fs.writeFileSync(siteFile, site);
    const temp = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
      .map((t) => `\t${t}_temp_path ${tree.run}/${t};`);
    const main = [
      'daemon off;',
      `pid ${tree.run}/nginx.pid;`,
      `error_log ${tree.log}/nginx-error.log;`,
      'events {}',
      'http {',
      '\tinclude /etc/nginx/mime.types;',
      '\tdefault_type application/octet-stream;',
      `\taccess_log ${tree.log}/nginx-access.log;`,
      ...temp,
      `\tinclude ${siteFile};`,
      '}',
      '',
    ].join('\n');
    const mainFile = path.join(tree.root, 'nginx.conf');
    fs.writeFileSync(mainFile, main);
    // Restricted to the two programs, as docs/deploy.md advises.
    const wrap = startProcess(tree, 'fcgiwrap', '/usr/sbin/fcgiwrap',
      ['-s', `unix:${sock}`, '-p', tree.cgi, '-p', tree.owner]);
    try {
      await waitFor('the fcgiwrap socket', () => {
        if (wrap.exited) throw new Error(`fcgiwrap ended at start:\n${wrap.stderr}`);
        return fs.existsSync(sock);
      });
    } catch (e) {
      await stopAll([wrap]);
      throw e;
    }
    const proc = startProcess(tree, 'nginx', '/usr/sbin/nginx',
      ['-p', tree.root, '-e', `${tree.log}/nginx-error.log`, '-c', mainFile]);
    return listening(tree, port, [wrap, proc]);
  },
};

module.exports = { servers: [lighttpd, apache, nginx, lighttpdPackage], lighttpd };
