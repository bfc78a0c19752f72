'use strict';
// A temporary tree for one web server: document root with the form page and
// the handler, run and log directories, and a stand-in player that records
// how it was started. The servers run as an unprivileged user, so the tree is
// readable to it and the directories it writes to belong to it.

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const repo = path.resolve(__dirname, '..', '..', '..');

// The packaging checks run these tests against files taken out of the
// packages, so both inputs can be named from outside.
const cgiBinary = process.env.QUILLHORN_CGI || path.join(repo, 'build', 'host', 'cgi', 'quillhorn');
const formPage = process.env.QUILLHORN_FORM_PAGE || path.join(repo, 'deploy', 'htdocs', 'VxMaskeB.htm');
const deployDir = path.join(repo, 'deploy');
// The owner's side: its page and the daemon behind it, from a build of the
// owner's side (scripts/test-web.sh makes one); the page may be named apart.
const ownerBuild = process.env.QUILLHORN_OWNER_BUILD;
const ownerBinary = process.env.QUILLHORN_OWNER ||
  (ownerBuild ? path.join(ownerBuild, 'owner', 'quillhorn-owner') : '');
const artifactsDir = process.env.QUILLHORN_ARTIFACTS || path.join(repo, 'artifacts');

// Root hands the servers to "nobody"; anyone else runs them as themselves.
function serverUser() {
  if (process.getuid() !== 0) return {};
  const id = (flag) => Number(execFileSync('id', [flag, 'nobody']).toString().trim());
  return { uid: id('-u'), gid: id('-g') };
}

// The player path must fit the handler's 23 characters: /tmp/qhXXXXXX/p.
function makeTree() {
  const root = fs.mkdtempSync('/tmp/qh');
  fs.chmodSync(root, 0o755);
  const user = serverUser();
  const dirs = {
    htdocs: path.join(root, 'htdocs'),
    cgiDir: path.join(root, 'htdocs', 'cgi-bin'),
    run: path.join(root, 'run'),
    log: path.join(root, 'log'),
    rec: path.join(root, 'rec'),
  };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true, mode: 0o755 });
  for (const d of [dirs.run, dirs.log, dirs.rec]) {
    if (user.uid !== undefined) fs.chownSync(d, user.uid, user.gid);
  }

  const pageBytes = fs.readFileSync(formPage);
  fs.writeFileSync(path.join(dirs.htdocs, 'VxMaskeB.htm'), pageBytes, { mode: 0o644 });
  const cgi = path.join(dirs.cgiDir, 'quillhorn');
  fs.copyFileSync(cgiBinary, cgi);
  fs.chmodSync(cgi, 0o755);
  // The owner's page lies beside the handler, as in /usr/lib/cgi-bin.
  const owner = path.join(dirs.cgiDir, 'quillhorn-owner');
  if (ownerBinary) {
    fs.copyFileSync(ownerBinary, owner);
    fs.chmodSync(owner, 0o755);
  }

  const player = path.join(root, 'p');
  fs.writeFileSync(player, [
    '#!/bin/sh',
    '# Records its process id and arguments, then plays for a minute.',
    `printf '%s\\n' "$$" "$@" > ${dirs.rec}/$$.tmp`,
    `/bin/mv ${dirs.rec}/$$.tmp ${dirs.rec}/$$`,
    'exec /bin/sleep 60',
    '',
  ].join('\n'), { mode: 0o755 });

  return {
    root,
    ...dirs,
    cgi,
    owner,
    adminSocket: path.join(dirs.run, 'admin.sock'),
    player,
    waveTemplate: path.join(root, 'w', 'conte?.wav'),
    pageBytes,
    user,
    // Stand-in starts recorded so far: [{ pid, args, uid }].
    records() {
      return fs.readdirSync(dirs.rec)
        .filter((f) => !f.endsWith('.tmp'))
        .map((f) => {
          const file = path.join(dirs.rec, f);
          const lines = fs.readFileSync(file, 'utf8').split('\n');
          lines.pop();
          return { pid: Number(lines[0]), args: lines.slice(1), uid: fs.statSync(file).uid };
        });
    },
    clearRecords() {
      for (const f of fs.readdirSync(dirs.rec)) fs.rmSync(path.join(dirs.rec, f), { force: true });
    },
    remove() {
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// A process that has ended but was not reaped yet still answers signals, and
// the stand-in's parent is gone, so its state is read instead.
function isAlive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\d+ \(.*\) [ZX]/s.test(stat);
  } catch {
    return false;
  }
}

function release(pid) {
  try {
    process.kill(pid, 'SIGKILL');
  } catch {
    // Already gone.
  }
}

// Polls until check() returns a truthy value. The bound only keeps a broken
// run from hanging; nothing here measures how long things take.
async function waitFor(what, check, boundMs = 20000) {
  const end = Date.now() + boundMs;
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

module.exports = {
  repo, cgiBinary, formPage, deployDir, artifactsDir, ownerBuild, ownerBinary, makeTree, isAlive, release, waitFor,
};
