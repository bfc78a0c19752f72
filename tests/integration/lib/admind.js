'use strict';
// quillhorn-admind behind a tree's owner's page: a sounds directory of its
// own, a state directory for the list and the player page it makes, and the
// owner's password set with quillhorn-passwd. No playback daemon answers its
// control socket, which uploads and the list do not need. Runs as root, the
// page as the tree's user, whose group the daemon serves.

const fs = require('node:fs');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { formPage, ownerBuild, waitFor } = require('./tree');

const tool = (name) => path.join(ownerBuild, 'admind', name);

async function startAdmind(tree, password) {
  const dir = path.join(tree.root, 'owner');
  const sounds = path.join(dir, 'sounds');
  const state = path.join(dir, 'state');
  for (const d of [sounds, state]) fs.mkdirSync(d, { recursive: true, mode: 0o755 });
  const passwd = path.join(dir, 'owner.passwd');
  execFileSync(tool('quillhorn-passwd'), [`--file=${passwd}`, '--group=root'], { input: `${password}\n` });
  const group = execFileSync('id', ['-gn', String(tree.user.uid ?? process.getuid())]).toString().trim();
  const child = spawn(tool('quillhorn-admind'), [`--sounds=${sounds}`, `--state=${state}`,
    `--template=${formPage}`, `--password-file=${passwd}`, `--control=${path.join(dir, 'none.sock')}`,
    `--socket=${tree.adminSocket}`, `--client-group=${group}`], { stdio: ['ignore', 'ignore', 'pipe'] });
  const ad = { sounds, state, log: '', exited: false };
  child.stderr.on('data', (d) => { ad.log += d; });
  child.on('exit', () => { ad.exited = true; });
  ad.stop = async () => {
    if (ad.exited) return;
    child.kill('SIGTERM');
    await waitFor('quillhorn-admind to end', () => ad.exited, 10000);
  };
  try {
    await waitFor('quillhorn-admind\'s socket', () => {
      if (ad.exited) throw new Error(`quillhorn-admind ended at start:\n${ad.log}`);
      return fs.existsSync(tree.adminSocket);
    });
  } catch (e) {
    await ad.stop();
    throw e;
  }
  // What the socket unit does: the web server's group may connect.
  if (tree.user.uid !== undefined) fs.chownSync(tree.adminSocket, 0, tree.user.gid);
  // The list and the sound files, to compare before and after a request.
  ad.snapshot = () => ({
    list: fs.existsSync(path.join(state, 'sounds.list')) ? fs.readFileSync(path.join(state, 'sounds.list'), 'utf8') : '',
    files: fs.readdirSync(sounds).sort(),
  });
  return ad;
}

// A sound file that the daemon can decode, made with the build's tool.
function makeSound(file, seconds = 0.1) {
  execFileSync(tool('qh_make_sound'), [file, 'wav', String(seconds), '440']);
  return fs.readFileSync(file);
}

module.exports = { startAdmind, makeSound };
