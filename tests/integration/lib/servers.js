'use strict';
// Starts lighttpd, Apache 2.4 (mod_cgid) and nginx with fcgiwrap for real, in
// the foreground, as the tree's unprivileged user, on a free loopback port.
// Each runs the shipped configuration from deploy/ with only its paths, port
// and player settings replaced by the tree's.

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { deployDir, waitFor } = require('./tree');
const { freePort, canConnect } = require('./http');

// Replaces every occurrence of each key; a key that is missing means the
// shipped file changed shape, which must fail loudly rather than test
// something else.
function render(text, replacements, file) {
  let out = text;
  for (const [from, to] of replacements) {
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
  ];
}

function startProcess(tree, name, cmd, args) {
  const child = spawn(cmd, args, {
    cwd: tree.root,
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

const lighttpd = {
  name: 'lighttpd',
  async start(tree) {
    const port = await freePort();
    const conf = readDeploy('lighttpd/lighttpd.conf', [
      ['"/var/www/html"', JSON.stringify(tree.htdocs)],
      ['server.port          = 80', `server.port = ${port}\nserver.bind = "127.0.0.1"`],
      ['"/var/log/lighttpd/error.log"', JSON.stringify(path.join(tree.log, 'lighttpd-error.log'))],
      ['"/run/lighttpd.pid"', JSON.stringify(path.join(tree.run, 'lighttpd.pid'))],
      ['"/var/cache/lighttpd/uploads"', JSON.stringify(tree.run)],
      ...settings(tree),
    ]);
    const file = path.join(tree.root, 'lighttpd.conf');
    fs.writeFileSync(file, conf);
    const proc = startProcess(tree, 'lighttpd', 'lighttpd', ['-D', '-f', file]);
    return listening(tree, port, [proc]);
  },
};

const apache = {
  name: 'apache2',
  async start(tree) {
    const port = await freePort();
    const site = readDeploy('apache2/quillhorn.conf', [
      ['*:80', `127.0.0.1:${port}`],
      ['/var/www/html', tree.htdocs],
      ['/usr/lib/cgi-bin', tree.cgiDir],
      ...settings(tree),
    ]);
    const siteFile = path.join(tree.root, 'apache2-site.conf');
    fs.writeFileSync(siteFile, site);
    // The main configuration a Debian box already has, cut down to what the
    // site needs.
    const mods = '/usr/lib/apache2/modules';
    const modules = ['mpm_event', 'authz_core', 'authz_host', 'mime', 'dir', 'alias', 'env', 'cgid'];
    const main = [
      `ServerRoot ${tree.root}`,
      'ServerName 127.0.0.1',
      `PidFile ${tree.run}/apache2.pid`,
      `Mutex file:${tree.run} default`,
      `Listen 127.0.0.1:${port}`,
      `ErrorLog ${tree.log}/apache2-error.log`,
      ...modules.map((m) => `LoadModule ${m}_module ${mods}/mod_${m}.so`),
      'TypesConfig /etc/mime.types',
      `ScriptSock ${tree.run}/cgid.sock`,
      '<Directory />',
      '\tRequire all denied',
      '</Directory>',
      `Include ${siteFile}`,
      '',
    ].join('\n');
    const mainFile = path.join(tree.root, 'apache2.conf');
    fs.writeFileSync(mainFile, main);
    const proc = startProcess(tree, 'apache2', '/usr/sbin/apache2', ['-f', mainFile, '-DFOREGROUND']);
    return listening(tree, port, [proc]);
  },
};

const nginx = {
  name: 'nginx',
  async start(tree) {
    const port = await freePort();
    const sock = path.join(tree.run, 'fcgiwrap.sock');
    const site = readDeploy('nginx/quillhorn.conf', [
      ['listen 80;', `listen 127.0.0.1:${port};`],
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
    // The site includes fastcgi_params from beside the main configuration.
    fs.copyFileSync('/etc/nginx/fastcgi_params', path.join(tree.root, 'fastcgi_params'));
    const mainFile = path.join(tree.root, 'nginx.conf');
    fs.writeFileSync(mainFile, main);
    const wrap = startProcess(tree, 'fcgiwrap', '/usr/sbin/fcgiwrap', ['-s', `unix:${sock}`, '-p', tree.cgi]);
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

module.exports = { servers: [lighttpd, apache, nginx], lighttpd };
