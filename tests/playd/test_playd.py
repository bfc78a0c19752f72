"""quillhorn-playd and quillhorn-play from outside: real playback with aplay
into ALSA's file plugin, stops, refusals, garbage, faults, settings, socket
activation and the socket's permissions."""

import grp
import os
import pwd
import socket
import subprocess
import time
import unittest

from rig import (APLAY, BUILD, PLAY, PLAYD, WAIT, Daemon, Fixture, alive, children,
                 samples, send_play, send_udp, wait_for)


def as_user(fx, uid, gid, path):
    """quillhorn-play run by another user with one group."""
    return subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid,
                           "--clear-groups", PLAY, path], env=fx.env,
                          capture_output=True, timeout=WAIT)


def play(fx, path, **kw):
    return subprocess.run([PLAY, path], env=fx.env, capture_output=True,
                          timeout=WAIT, **kw)


class Case(unittest.TestCase):
    def setUp(self):
        self.fx = Fixture()
        self.addCleanup(self.fx.close)

    def assertPrefixCut(self, got, want):
        """A stopped sound: a true prefix of its samples, and not empty."""
        self.assertGreater(len(got), 0)
        self.assertLess(len(got), len(want))
        self.assertEqual(got, want[:len(got)])

    def assertWhole(self, got, want):
        """aplay fills its last period with silence."""
        self.assertEqual(got[:len(want)], want)
        self.assertEqual(got[len(want):].strip(b"\0"), b"")
        self.assertLess(len(got) - len(want), len(want) // 4)


class Playback(Case):
    def test_plays_the_samples_of_the_chosen_file(self):
        sink = self.fx.start_sink()
        d = Daemon(self.fx)
        self.assertEqual(play(self.fx, self.fx.sound(4)).returncode, 0)
        self.assertWhole(sink.stream(), samples(self.fx.sound(4)))
        self.assertTrue(d.wait_line("finished " + self.fx.sound(4)))
        self.assertEqual(d.log()[1:], ["playing " + self.fx.sound(4),
                                       "finished " + self.fx.sound(4)])
        self.assertEqual(wait_for(lambda: children(d.proc.pid) == []), True)

    def test_stop_cuts_the_sound_short(self):
        sink = self.fx.start_sink(paced=True)
        d = Daemon(self.fx)
        play(self.fx, self.fx.sound(1))
        self.assertTrue(wait_for(lambda: sink.bytes_now > 8000))
        send_udp(9515, b"STOP")
        self.assertPrefixCut(sink.stream(), samples(self.fx.sound(1)))
        self.assertTrue(d.wait_line("stopped " + self.fx.sound(1)))
        self.assertEqual(children(d.proc.pid), [])
        # A stop with nothing playing is said as such.
        send_udp(9515, b"STOP")
        self.assertTrue(d.wait_line("STOP: nothing is playing"))

    def test_a_second_press_stops_the_first(self):
        sink = self.fx.start_sink(paced=True)
        d = Daemon(self.fx)
        play(self.fx, self.fx.sound(2))
        self.assertTrue(wait_for(lambda: sink.bytes_now > 8000))
        play(self.fx, self.fx.sound(3))
        self.assertPrefixCut(sink.stream(), samples(self.fx.sound(2)))
        self.assertWhole(sink.stream(), samples(self.fx.sound(3)))
        self.assertTrue(d.wait_line("finished"))
        self.assertEqual(d.log()[1:], [
            "playing " + self.fx.sound(2), "stopped " + self.fx.sound(2),
            "playing " + self.fx.sound(3), "finished " + self.fx.sound(3)])

    def test_sigterm_stops_the_sound_and_leaves_no_orphan(self):
        sink = self.fx.start_sink(paced=True)
        d = Daemon(self.fx)
        play(self.fx, self.fx.sound(5))
        self.assertTrue(wait_for(lambda: sink.bytes_now > 8000))
        players = children(d.proc.pid)
        self.assertEqual(len(players), 1)
        self.assertEqual(d.terminate(), 0)
        self.assertFalse(alive(players[0]))
        self.assertPrefixCut(sink.stream(), samples(self.fx.sound(5)))
        self.assertFalse(os.path.exists(self.fx.socket))


class Refusals(Case):
    def test_each_refused_and_logged_nothing_started(self):
        fx = self.fx
        outside = os.path.join(fx.dir, "outside.wav")
        os.link(fx.sound(1), outside)
        os.symlink(outside, os.path.join(fx.sounds, "link.wav"))
        os.symlink(fx.sound(2), os.path.join(fx.sounds, "inside.wav"))
        os.mkdir(os.path.join(fx.sounds, "sub"))
        os.mkfifo(os.path.join(fx.sounds, "fifo.wav"))
        cases = [
            (fx.sounds + "/../outside.wav", "outside " + fx.sounds),
            (fx.sounds + "/link.wav", "outside " + fx.sounds),
            ("/etc/passwd", "outside " + fx.sounds),
            (fx.sounds + "/sub", "not a regular file"),
            (fx.sounds + "/fifo.wav", "not a regular file"),
            (fx.sounds + "/conte9.wav", "No such file or directory"),
            (fx.sound(1) + "\0x", "holds a NUL byte"),
            ("conte1.wav", "not an absolute path"),
            ("", "empty"),
        ]
        d = Daemon(fx)
        for i, (req, why) in enumerate(cases):
            with self.subTest(request=req):
                send_play(fx.socket, req.encode())
                lines = d.wait_line("refused", count=i + 1)
                self.assertIsNotNone(lines, d.log())
                self.assertTrue(lines[i].endswith(": " + why), lines[i])
        self.assertEqual([x for x in d.log() if x.startswith("playing")], [])
        # A symlink that stays inside plays its target; the daemon goes on.
        sink = fx.start_sink()
        send_play(fx.socket, (fx.sounds + "/inside.wav").encode())
        self.assertWhole(sink.stream(), samples(fx.sound(2)))
        self.assertTrue(d.wait_line("playing " + fx.sound(2)))

    def test_garbage_on_both_sockets_is_ignored(self):
        sink = self.fx.start_sink(paced=True)
        d = Daemon(self.fx)
        play(self.fx, self.fx.sound(6))
        self.assertTrue(wait_for(lambda: sink.bytes_now > 4000))
        junk = [b"", b"x" * 65507, b"STOPX", b"STO", b"stop", b"STOP\n",
                b"\x00\xffSTOP", bytes(range(256))]
        for data in junk:
            send_udp(9515, data)
        for data in (b"", b"/" * 65536, bytes(range(1, 256)), b"\x00"):
            try:
                send_play(self.fx.socket, data)
            except OSError:
                pass  # a datagram over the socket's limit is not sent at all
        # None of it stopped the sound.
        self.assertWhole(sink.stream(), samples(self.fx.sound(6)))
        self.assertEqual(d.proc.poll(), None)
        play(self.fx, self.fx.sound(1))
        self.assertTrue(d.wait_line("playing " + self.fx.sound(1)))
        self.assertWhole(sink.stream(), samples(self.fx.sound(1)))


class Faults(Case):
    def test_a_failing_command_is_logged_and_the_daemon_goes_on(self):
        cases = [
            ("/nonexistent/player", "/nonexistent/player: No such file or directory"),
            ("/bin/false", "exit status 1"),
            (os.path.join(self.fx.dir, "killself"), "killed by signal 9"),
        ]
        with open(cases[2][0], "w") as f:
            f.write("#!/bin/sh\nkill -9 $$\n")
        os.chmod(cases[2][0], 0o755)
        for command, why in cases:
            with self.subTest(command=command):
                d = Daemon(self.fx, command=command)
                try:
                    for i in range(2):
                        self.assertEqual(play(self.fx, self.fx.sound(1)).returncode, 0)
                        lines = d.wait_line("playback command failed", count=i + 1)
                        self.assertIsNotNone(lines, d.log())
                        self.assertTrue(lines[i].endswith(why), lines[i])
                    self.assertEqual(wait_for(lambda: children(d.proc.pid) == []), True)
                finally:
                    self.assertEqual(d.terminate(), 0)

    def test_play_without_a_daemon_fails_at_once(self):
        # No socket at all, then a socket nobody reads any more.
        r = play(self.fx, self.fx.sound(1))
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"No such file or directory", r.stderr)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        s.bind(self.fx.socket)
        s.close()
        r = play(self.fx, self.fx.sound(1))
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"Connection refused", r.stderr)


class Settings(Case):
    def test_bad_settings_exit_2_before_binding(self):
        fx = self.fx
        conf = os.path.join(fx.dir, "playd.conf")
        cases = [
            (["--sounds=relative"], "", "not an absolute path"),
            (["--sounds=/nonexistent"], "", "No such file or directory"),
            (["--sounds=" + fx.sound(1)], "", "is not a directory"),
            (["--command=aplay -q"], "", "does not start with an absolute path"),
            (["--command= "], "", "does not start with an absolute path"),
            (["--command=/x" + " a" * 16], "", "more than 16 words"),
            (["--socket=run/play.sock"], "", "not an absolute path"),
            (["--socket=/" + "s" * 120], "", "not an absolute path"),
            (["--stop-port=0"], "", "not a port"),
            (["--stop-port=65536"], "", "not a port"),
            (["--stop-port=95x"], "", "not a port"),
            (["--volume=3"], "", "unknown setting"),
            (["-v"], "", "unknown option"),
            (["--config=/nonexistent"], None, "No such file or directory"),
            ([], "sounds /tmp\n", "expected \"key = value\""),
            ([], "colour = red\n", "unknown setting \"colour\""),
            ([], "stop-port = -1\n", "not a port"),
        ]
        for args, text, why in cases:
            with self.subTest(args=args, conf=text):
                argv = [PLAYD, "--sounds=" + fx.sounds, "--socket=" + fx.socket]
                if text is not None:
                    with open(conf, "w") as f:
                        f.write(text)
                    argv.insert(1, "--config=" + conf)
                r = subprocess.run(argv + args, env=fx.env, capture_output=True,
                                   timeout=WAIT)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(why, r.stderr.decode())
                self.assertTrue(r.stderr.startswith(b"quillhorn-playd: "))
                self.assertFalse(os.path.exists(fx.socket))

    def test_settings_file_then_options(self):
        fx = self.fx
        conf = os.path.join(fx.dir, "playd.conf")
        with open(conf, "w") as f:
            f.write("# comment\n\n  sounds = /nonexistent  \ncommand = /bin/false\n"
                    "socket = %s\nstop-port = 9515\n" % fx.socket)
        sink = fx.start_sink()
        d = Daemon(fx, argv=[PLAYD, "--config=" + conf, "--sounds=" + fx.sounds,
                             "--command=" + APLAY.replace(" ", "\t")])
        play(fx, fx.sound(3))
        self.assertWhole(sink.stream(), samples(fx.sound(3)))
        self.assertTrue(d.wait_line("finished"))


class Sockets(Case):
    def test_socket_activation_as_the_units_describe_it(self):
        # The sockets as the socket unit lists them, passed the way systemd
        # passes them, with the owner and mode the unit gives the request
        # socket.
        fx = self.fx
        unit = {}
        with open(os.path.join(BUILD, "playd", "quillhorn-playd.socket")) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                unit.setdefault(key, []).append(value)
        self.assertEqual(unit["ListenDatagram"][1], "127.0.0.1:9515")
        sink = fx.start_sink(paced=True)
        argv = ["systemd-socket-activate", "--datagram", "-E", "ALSA_CONFIG_PATH",
                "-l", fx.socket, "-l", unit["ListenDatagram"][1], PLAYD,
                "--config=/dev/null", "--sounds=" + fx.sounds,
                "--socket=/nonexistent/unused", "--stop-port=1"]
        # Like systemd, it starts the daemon on the first datagram.
        d = Daemon(fx, argv=argv, ready=False)
        self.assertTrue(d.wait_line("Listening on 127.0.0.1:9515"))
        group = grp.getgrnam(unit["SocketGroup"][0])
        os.chown(fx.socket, pwd.getpwnam(unit["SocketUser"][0]).pw_uid, group.gr_gid)
        os.chmod(fx.socket, int(unit["SocketMode"][0], 8))

        r = as_user(fx, 65534, 65534, fx.sound(1))
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"Permission denied", r.stderr)
        r = as_user(fx, 65534, group.gr_gid, fx.sound(2))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: sink.bytes_now > 8000), d.log())
        send_udp(9515, b"STOP")
        self.assertPrefixCut(sink.stream(), samples(fx.sound(2)))
        self.assertTrue(d.wait_line("stopped " + fx.sound(2)))
        self.assertEqual([x for x in d.log() if x.startswith("playing")],
                         ["playing " + fx.sound(2)])
        self.assertEqual(d.terminate(), 0)
        # The socket is systemd's, not the daemon's to remove.
        self.assertTrue(os.path.exists(fx.socket))

    def test_by_hand_only_the_sockets_group_may_send(self):
        fx = self.fx
        d = Daemon(fx)
        st = os.stat(fx.socket)
        self.assertEqual(st.st_mode & 0o777, 0o660)
        r = as_user(fx, 65534, 65534, fx.sound(1))
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"Permission denied", r.stderr)
        fx.start_sink()
        r = as_user(fx, 65534, st.st_gid, fx.sound(1))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(d.wait_line("playing " + fx.sound(1)))
        self.assertEqual(len([x for x in d.log() if x.startswith("playing")]), 1)

if __name__ == "__main__":
    unittest.main()
