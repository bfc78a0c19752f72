"""The whole box on loopback: lighttpd runs the handler, the handler starts
quillhorn-play, the daemon plays through ALSA's file plugin, the collector
shows the trace lines."""

import http.client
import os
import random
import selectors
import shutil
import socket
import subprocess
import time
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
server.max-connections = 2048
server.max-fds = 8192
$HTTP["url"] == "/cgi-bin/quillhorn" { cgi.assign = ("" => "") }
setenv.set-environment = (
  "QUILLHORN_PLAYER" => "%(player)s",
  "QUILLHORN_WAVE_FILE" => "%(sounds)s/conte?.wav",
  "QUILLHORN_PLAYD_SOCKET" => "%(socket)s",
)
''' % dict(root=root, port=self.port, log=log, player=self.player,
           sounds=fx.sounds, socket=fx.socket))
        self.conf = conf

    def start(self):
        d = Daemon(self.fx)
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
        self.fx.long_sound(name="conte1.wav")
        d = self.start()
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
        self.assertTrue(wait_for(lambda: children(d.proc.pid) == []))

    def test_1024_concurrent_presses_none_lost(self):
        # All at once: every connection is open and has sent its press
        # before the first answer is read.
        n = 1024
        self.fx.start_sink()
        d = self.start()
        rng = random.Random(13)
        picks = [rng.randint(1, 6) for _ in range(n)]
        sel = selectors.DefaultSelector()
        answers = {}
        for k in picks:
            body = "S%d=%d" % (k, k)
            c = socket.create_connection(("127.0.0.1", self.port), WAIT)
            c.sendall(("POST /cgi-bin/quillhorn?play HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: %d\r\n\r\n%s" % (len(body), body)).encode())
            c.setblocking(False)
            answers[c] = []
            sel.register(c, selectors.EVENT_READ, answers[c])
        end = time.monotonic() + 120
        open_ = n
        while open_ and time.monotonic() < end:
            for key, _ in sel.select(1):
                data = key.fileobj.recv(65536)
                if data:
                    key.data.append(data)
                else:
                    sel.unregister(key.fileobj)
                    open_ -= 1
        for c in answers:
            c.close()
        self.assertEqual(open_, 0, "%d answers still missing after 120 s" % open_)
        statuses = [b"".join(a).split(b" ", 2)[1] for a in answers.values()]
        self.assertEqual(statuses, [b"200"] * n)
        self.assertIsNotNone(d.wait_line("playing", count=n, timeout=60),
                             "%d of %d presses reached the daemon" %
                             (len([x for x in d.log() if x.startswith("playing")]), n))
        log = d.log()
        self.assertEqual([x for x in log if "failed" in x or "refused" in x], [])
        self.assertEqual(sorted(int(x.split()[1][-5]) for x in log
                                if x.startswith("playing")), sorted(picks))


if __name__ == "__main__":
    unittest.main()
