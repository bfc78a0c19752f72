"""The daemon's control socket from outside: the state, the gain (applied to
the playing sound, kept across a restart), a probe, and who may ask."""

import os
import socket
import struct
import subprocess
import unittest

from rig import PLAY, WAIT, Daemon, Fixture, control, expect, samples, wait_for


def play(fx, path):
    return subprocess.run([PLAY, path], env=fx.env, capture_output=True, timeout=WAIT)


def s16(data):
    return struct.unpack("<%dh" % (len(data) // 2), data)


class Control(unittest.TestCase):
    def setUp(self):
        self.fx = Fixture()
        self.addCleanup(self.fx.close)

    def test_status_follows_the_sound(self):
        fx = self.fx
        sink = fx.start_sink(paced=True)
        long = fx.long_sound(seconds=4)
        d = Daemon(fx)
        self.assertEqual(control(fx.control, "status"), ["idle"])
        play(fx, long)
        expect(lambda: sink.bytes_now > 8000, "8000 bytes at the sink")
        state = control(fx.control, "status")[0].split(" ")
        self.assertEqual(state[0], "playing")
        self.assertGreater(int(state[1]), 0)
        self.assertEqual(state[2:], ["4000", "long.wav"])
        subprocess.run(["kill", "-0", str(d.proc.pid)], check=True)
        d.expect_line("finished " + long, timeout=WAIT + 4)
        self.assertEqual(control(fx.control, "status"), ["idle"])

    def test_gain_is_set_checked_and_kept_across_a_restart(self):
        fx = self.fx
        d = Daemon(fx)
        self.assertEqual(control(fx.control, "gain", "gain -6", "gain", "gain 12.1",
                                 "gain -60.01", "gain x", "gain", "volume 3",
                                 "gain -3.25\n"),
                         ["gain 0.0", "gain -6.0", "gain -6.0",
                          "error gain out of range", "error gain out of range",
                          "error gain out of range", "gain -6.0",
                          "error unknown request", "gain -3.3"])
        with open(fx.gain_file) as f:
            self.assertEqual(f.read(), "-3.3\n")
        self.assertEqual([x for x in os.listdir(fx.dir) if x.startswith("gain")], ["gain"])
        d.terminate()
        # The saved gain takes precedence over the setting.
        Daemon(fx, "--gain=5")
        self.assertEqual(control(fx.control, "gain"), ["gain -3.3"])

    def test_gain_scales_the_samples_without_clipping(self):
        fx = self.fx
        want = s16(samples(fx.sound(2)))
        peak = max(abs(x) for x in want)
        cases = [(-6.0, 0.5012), (0.0, 1.0), (12.0, 32767 / peak)]
        sink = fx.start_sink()
        for db, factor in cases:
            with self.subTest(gain=db):
                d = Daemon(fx, "--gain=%g" % db)
                play(fx, fx.sound(2))
                got = s16(sink.stream())
                d.terminate()
                self.assertEqual(len(got), len(want))
                if db == 0.0:
                    self.assertEqual(got, want)
                    continue
                # Never past full scale, and the shape kept where the
                # limiter has settled.
                self.assertLessEqual(max(abs(x) for x in got), 32767)
                big = [(g, w) for g, w in zip(got, want) if abs(w) > peak // 4]
                ratios = sorted(g / w for g, w in big)
                self.assertAlmostEqual(ratios[len(ratios) // 2], factor, delta=factor * 0.05)
                if db > 0:
                    steps = max(abs(a - b) for a, b in zip(got, got[1:]))
                    want_steps = max(abs(a - b) for a, b in zip(want, want[1:]))
                    self.assertLess(steps, want_steps * factor * 1.1)

    def test_a_gain_change_reaches_the_playing_sound(self):
        fx = self.fx
        sink = fx.start_sink(paced=True)
        long = fx.long_sound(seconds=3)
        Daemon(fx)
        play(fx, long)
        expect(lambda: sink.bytes_now > 20000, "20000 bytes at the sink")
        self.assertEqual(control(fx.control, "gain -60"), ["gain -60.0"])
        got = s16(sink.stream(timeout=WAIT + 3))
        tail = got[-4410:]
        self.assertLess(max(abs(x) for x in tail), 32768 * 0.0011)
        self.assertGreater(max(abs(x) for x in got[:4410]), 10000)

    def test_probe_opens_as_play_does(self):
        fx = self.fx
        os.symlink("conte3.wav", os.path.join(fx.sounds, "conteA.wav"))
        os.symlink("../outside.wav", os.path.join(fx.sounds, "out.wav"))
        with open(os.path.join(fx.sounds, "junk.wav"), "wb") as f:
            f.write(b"junk" * 100)
        Daemon(fx)
        got = control(fx.control, "probe conte1.wav", "probe conteA.wav",
                      "probe " + fx.sound(4), "probe out.wav", "probe nothing.wav",
                      "probe junk.wav", "probe ")
        self.assertEqual(got[:3], ["ok wav 1 22050 33075"] * 3)
        self.assertEqual(got[3:5], ["error outside", "error No such file or directory"])
        self.assertTrue(got[5].startswith("error ") and len(got[5]) > 6, got[5])
        self.assertEqual(got[6], "error empty")

    def test_only_root_the_daemons_user_and_its_group_are_served(self):
        fx = self.fx
        Daemon(fx)
        os.chmod(fx.control, 0o666)
        os.chmod(fx.dir, 0o755)
        # The daemon may close a refused peer before its request is even
        # sent: a broken pipe is the same answer.
        ask = ("import socket,sys; s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET);"
               "s.settimeout(5); s.connect(sys.argv[1])\n"
               "try: s.send(b'gain'); print(s.recv(99).decode() or 'closed')\n"
               "except (ConnectionResetError, BrokenPipeError): print('closed')")
        for groups, want in [([], "closed"), (["--groups=0"], "gain 0.0")]:
            with self.subTest(groups=groups):
                r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534"] +
                                   (groups or ["--clear-groups"]) +
                                   ["python3", "-c", ask, fx.control],
                                   capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(r.stdout.strip(), want, r.stderr)


if __name__ == "__main__":
    unittest.main()
