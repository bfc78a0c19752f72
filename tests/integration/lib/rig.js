'use strict';
// One web server serving a fresh tree, with the fixed trace and stop ports
// caught: what every integration test starts from. Given a LAN address, the
// server is reached there on port 80 too.

const { makeTree, release, waitFor } = require('./tree');
const { catchPort } = require('./udp');

async function startRig(server, lan) {
  const rig = {};
  try {
    rig.traces = await catchPort(9514);
    rig.stops = await catchPort(9515);
    rig.tree = makeTree();
    rig.srv = await server.start(rig.tree, lan);
  } catch (e) {
    await stopRig(rig);
    throw e;
  }

  // The sound side's last trace line; after it, nothing more is sent.
  rig.soundSideDone = async () => {
    const line = await waitFor('the sound side\'s result',
      () => rig.traces.texts().find((t) => t.includes(' play_wave_file() ret=')));
    // The sound side sent everything else before this line, but two
    // datagrams to different ports may be delivered out of order when the
    // sender moves between processors: a stop, sent before each "ret=1000",
    // is waited for.
    const stopsSent = rig.traces.texts().filter((t) => t.includes(' play_wave_file() ret=1000')).length;
    await waitFor('the stop datagram', () => rig.stops.texts().length >= stopsSent);
    await new Promise((r) => setImmediate(r));
    return line;
  };

  // The first stand-in player's record, once it has written one.
  rig.player = async () => {
    const [rec] = await waitFor('the stand-in player', () => {
      const r = rig.tree.records();
      return r.length > 0 && r;
    });
    return rec;
  };
  return rig;
}

// Safe on a rig that did not start completely.
async function stopRig(rig) {
  if (!rig) return;
  if (rig.srv) await rig.srv.stop();
  for (const r of rig.tree ? rig.tree.records() : []) release(r.pid);
  if (rig.tree) rig.tree.remove();
  if (rig.traces) await rig.traces.close();
  if (rig.stops) await rig.stops.close();
}

module.exports = { startRig, stopRig };
