"""The whole box on loopback: lighttpd runs the handler, the handler starts
quillhorn-play, the daemon plays through ALSA's file plugin, the collector
shows the trace lines."""

import concurrent.futures
import http.client
import os
import random
import shutil
import socket
import subprocess
import unittest

from rig import (HANDLER, PLAY, TRACED, WAIT, Daemon, Fixture, children,
                 read_line, samples, udp_bound, wait_for)

WEB_UID = 64997
FORM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                    "deploy", "htdocs", "VxMaskeB.htm")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def press(port, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        conn.request("POST", "/cgi-bin/quillhorn?play", body,
                     {"Content-Type": "application/x-www-form-urlencoded"})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def processes_below(folder):
    """Processes whose command line names the folder: the players and the
    sink programs of this test."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if folder.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


class Box(unittest.TestCase):
    def setUp(self):
        fx = self.fx = Fixture()
        self.addCleanup(fx.close)
        root = os.path.join(fx.dir, "htdocs")
        os.makedirs(os.path.join(root, "cgi-bin"))
        shutil.copy(FORM, root)
        shutil.copy(HANDLER, os.path.join(root, "cgi-bin", "quillhorn"))
        self.player = os.path.join(fx.dir, "play")
        shutil.copy(PLAY, self.player)
        self.assertLessEqual(len(self.player), 23)
        log = os.path.join(fx.dir, "log")
        os.mkdir(log)
        os.chown(log, WEB_UID, WEB_UID)
        self.port = free_port()
        conf = os.path.join(fx.dir, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write('''server.document-root = "%(root)s"
server.bind = "127.0.0.1"
server.port = %(port)d
server.errorlog = "%(log)s/error.log"
server.modules = ("mod_setenv", "mod_cgi")
server.max-connections = 256
$HTTP["url"] == "/cgi-bin/quillhorn" { cgi.assign = ("" => "") }
setenv.set-environment = (
  "QUILLHORN_PLAYER" => "%(player)s",
  "QUILLHORN_WAVE_FILE" => "%(sounds)s/conte?.wav",
  "QUILLHORN_PLAYD_SOCKET" => "%(socket)s",
)
''' % dict(root=root, port=self.port, log=log, player=self.player,
           sounds=fx.sounds, socket=fx.socket))
        self.conf = conf

    def start(self, command):
        d = Daemon(self.fx, command=command)
        # The web server's group may send requests, as the socket unit sets.
        os.chown(self.fx.socket, -1, WEB_UID)
        web = subprocess.Popen(["setpriv", "--reuid=%d" % WEB_UID,
                                "--regid=%d" % WEB_UID, "--clear-groups",
                                "lighttpd", "-D", "-f", self.conf],
                               stderr=subprocess.DEVNULL)
        self.fx.procs.append(web)
        self.assertTrue(wait_for(lambda: self._up()))
        return d

    def _up(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), 1).close()
            return True
        except OSError:
            return False

    def test_a_press_plays_stop_stops_and_the_traces_show(self):
        traced = subprocess.Popen([TRACED], stdout=subprocess.PIPE, bufsize=0)
        self.fx.procs.append(traced)
        self.assertTrue(wait_for(lambda: udp_bound(9514)))
        sink = self.fx.start_sink(paced=True)
        d = self.start("/usr/bin/aplay -q --")
        with open(FORM, "rb") as f:
            page = f.read()
        status, body = press(self.port, "S1=1")
        self.assertEqual(status, 200)
        self.assertTrue(body.endswith(page), body[:200])
        self.assertTrue(wait_for(lambda: sink.bytes_now > 8000), d.log())
        self.assertEqual(press(self.port, "STOP=1")[0], 200)
        got = sink.stream()
        want = samples(self.fx.sound(1))
        self.assertLess(len(got), len(want))
        self.assertEqual(got, want[:len(got)])
        self.assertTrue(d.wait_line("stopped " + self.fx.sound(1)))
        cmd = "play_wave_file() cmd=%s %s" % (self.player, self.fx.sound(1))
        while not read_line(traced.stdout, "trace line ending in %r" % cmd).endswith(cmd + "\n"):
            pass
        self.assertEqual(children(d.proc.pid), [])

    def test_200_presses_20_at_a_time_leave_at_most_one_player(self):
        # flock(1) refuses to start a second player while one holds the
        # lock, and the kernel lets go of it only when the player is gone.
        lock = os.path.join(self.fx.dir, "one.lock")
        sink = self.fx.start_sink(paced=True)
        d = self.start("/usr/bin/flock -n -E 99 %s /usr/bin/aplay -q --" % lock)
        rng = random.Random(13)
        bodies = ["S%d=%d" % (n, n) for n in (rng.randint(1, 6) for _ in range(200))]
        with concurrent.futures.ThreadPoolExecutor(20) as pool:
            statuses = list(pool.map(lambda b: press(self.port, b)[0], bodies))
        self.assertEqual(statuses, [200] * 200)
        self.assertIsNotNone(d.wait_line("playing", count=200), d.log()[-5:])
        self.assertTrue(d.wait_line("finished", timeout=WAIT))
        log = d.log()
        self.assertEqual([x for x in log if "failed" in x], [])
        self.assertEqual(len([x for x in log if x.startswith("stopped")]), 199)
        self.assertEqual(children(d.proc.pid), [])
        self.assertEqual(processes_below(self.fx.streams), [])
        # The last press plays to its end.
        last = [x for x in log if x.startswith("playing")][-1].split()[1]
        sink.taken = sink.started() - 1
        got = sink.stream()
        want = samples(last)
        self.assertEqual(got[:len(want)], want)


if __name__ == "__main__":
    unittest.main()
