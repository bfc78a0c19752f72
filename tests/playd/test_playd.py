"""quillhorn-playd and quillhorn-play from outside: the daemon's own
playback into ALSA's file plugin, stops, refusals, garbage, faults, the
playback command, settings, socket activation and the socket's
permissions."""

import grp
import os
import pwd
import shutil
import signal
import socket
import struct
import subprocess
import time
import unittest

from rig import (BUILD, NO_OPENAT2, PCM_NOSTART, PCM_SLOW, PCM_XRUN, PLAY, PLAYD, WAIT, Daemon, Fixture, alive, children,
                 expect, samples, send_play, send_udp, wait_for, with_syslog)


def as_user(fx, uid, gid, path):
    """quillhorn-play run by another user with one group."""
    return subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid,
                           "--clear-groups", PLAY, path], env=fx.env,
                          capture_output=True, timeout=WAIT)


def chunk(name, data, size=None):
    return name + struct.pack("<I", len(data) if size is None else size) + data


def fmt(channels=1, rate=22050, bits=16, align=None, byte_rate=None):
    """A PCM fmt chunk, consistent unless told otherwise."""
    align = channels * bits // 8 if align is None else align
    byte_rate = rate * align if byte_rate is None else byte_rate
    return chunk(b"fmt ", struct.pack("<HHIIHH", 1, channels, rate, byte_rate, align, bits))


def riff(body, size=None):
    return b"RIFF" + struct.pack("<I", len(body) + 4 if size is None else size) + b"WAVE" + body


def play(fx, path, env=None):
    return subprocess.run([PLAY, path], env=env or fx.env, capture_output=True,
                          timeout=WAIT)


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
        """Every sample, and nothing after them."""
        self.assertEqual(len(got), len(want))
        self.assertEqual(got, want)

    def script(self, name, text):
        path = os.path.join(self.fx.dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + text)
        os.chmod(path, 0o755)
        return path


class Playback(Case):
    def test_plays_the_samples_of_the_chosen_file(self):
        sink = self.fx.start_sink()
        d = Daemon(self.fx)
        self.assertEqual(play(self.fx, self.fx.sound(4)).returncode, 0)
        self.assertWhole(sink.stream(), samples(self.fx.sound(4)))
        d.expect_line("finished " + self.fx.sound(4))
        self.assertEqual(d.log()[1:], ["playing " + self.fx.sound(4),
                                       "finished " + self.fx.sound(4)])
        expect(lambda: children(d.proc.pid) == [], "no child of the daemon left")

    def test_stop_cuts_the_sound_short(self):
        sink = self.fx.start_sink(paced=True)
        long = self.fx.long_sound()
        d = Daemon(self.fx)
        play(self.fx, long)
        expect(lambda: sink.bytes_now > 8000, "8000 bytes at the sink")
        send_udp(9515, b"STOP")
        self.assertPrefixCut(sink.stream(), samples(long))
        d.expect_line("stopped " + long)
        expect(lambda: children(d.proc.pid) == [], "no child of the daemon left")
        # A stop with nothing playing is said as such.
        send_udp(9515, b"STOP")
        d.expect_line("STOP: nothing is playing")

    def test_a_second_press_stops_the_first(self):
        # The device stays open: the second sound follows the cut first one
        # in the same stream.
        sink = self.fx.start_sink(paced=True)
        long = self.fx.long_sound()
        d = Daemon(self.fx)
        play(self.fx, long)
        expect(lambda: sink.bytes_now > 8000, "8000 bytes at the sink")
        play(self.fx, self.fx.sound(3))
        got = sink.stream(timeout=WAIT + 5)
        want = samples(self.fx.sound(3))
        self.assertEqual(got[-len(want):], want)
        self.assertPrefixCut(got[:-len(want)], samples(long))
        d.expect_line("finished")
        self.assertEqual(d.log()[1:], [
            "playing " + long, "stopped " + long,
            "playing " + self.fx.sound(3), "finished " + self.fx.sound(3)])

    def test_each_ending_signal_stops_the_sound_and_ends_the_daemon(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                sink = self.fx.start_sink(paced=True)
                long = self.fx.long_sound()
                d = Daemon(self.fx)
                play(self.fx, long)
                expect(lambda: sink.bytes_now > 8000, "8000 bytes at the sink")
                d.proc.send_signal(sig)
                self.assertEqual(d.proc.wait(WAIT), 0)
                self.assertPrefixCut(sink.stream(), samples(long))
                self.assertEqual(d.log()[-2:], ["stopped " + long, "exiting"])
                self.assertFalse(os.path.exists(self.fx.socket))
                self.assertFalse(os.path.exists(self.fx.control))

    def test_the_device_stays_open_a_while_after_a_sound(self):
        # Within the keep time the next sound goes into the open device,
        # after it into a device opened anew.
        sink = self.fx.start_sink()
        d = Daemon(self.fx, "--keep-open=1500")
        play(self.fx, self.fx.sound(1))
        d.expect_line("finished")
        play(self.fx, self.fx.sound(2))
        d.expect_line("finished", count=2)
        self.assertEqual(sink.stream(timeout=5),
                         samples(self.fx.sound(1)) + samples(self.fx.sound(2)))
        play(self.fx, self.fx.sound(3))
        self.assertWhole(sink.stream(), samples(self.fx.sound(3)))
        self.assertEqual(sink.started(), 2)


class Refusals(Case):
    def test_each_refused_and_logged_nothing_started(self):
        fx = self.fx
        outside = os.path.join(fx.dir, "outside.wav")
        os.link(fx.sound(1), outside)
        os.symlink(outside, os.path.join(fx.sounds, "link.wav"))
        os.symlink("../outside.wav", os.path.join(fx.sounds, "up.wav"))
        os.symlink(fx.sound(2), os.path.join(fx.sounds, "absolute.wav"))
        os.symlink("conte2.wav", os.path.join(fx.sounds, "inside.wav"))
        os.mkdir(os.path.join(fx.sounds, "sub"))
        # Down, up, through a link to a directory, and a chain of links.
        os.symlink("../sub/./../inside.wav", os.path.join(fx.sounds, "sub", "chain.wav"))
        os.symlink("..", os.path.join(fx.sounds, "sub", "top"))
        os.symlink("top/sub/top/conte3.wav", os.path.join(fx.sounds, "sub", "deep.wav"))
        os.symlink("top/..", os.path.join(fx.sounds, "sub", "above"))
        os.symlink("loop.wav", os.path.join(fx.sounds, "loop.wav"))
        os.mkfifo(os.path.join(fx.sounds, "fifo.wav"))
        sibling = fx.sounds + "2"
        os.mkdir(sibling)
        shutil.copy(fx.sound(1), sibling)
        cases = [
            (fx.sounds + "/../outside.wav", "outside " + fx.sounds),
            (fx.sounds + "/link.wav", "outside " + fx.sounds),
            (fx.sounds + "/up.wav", "outside " + fx.sounds),
            (fx.sounds + "/absolute.wav", "outside " + fx.sounds),
            (sibling + "/conte1.wav", "outside " + fx.sounds),
            ("/etc/passwd", "outside " + fx.sounds),
            (fx.sounds + "/", "outside " + fx.sounds),
            (fx.sounds + "/sub/above/sounds/conte1.wav", "outside " + fx.sounds),
            (fx.sounds + "/sub/top/../outside.wav", "outside " + fx.sounds),
            (fx.sounds + "/sub", "not a regular file"),
            (fx.sounds + "/conte1.wav/", "Not a directory"),
            (fx.sounds + "/loop.wav", "Too many levels of symbolic links"),
            (fx.sounds + "/fifo.wav", "not a regular file"),
            (fx.sounds + "/conte9.wav", "No such file or directory"),
            (fx.sound(1) + "\0x", "holds a NUL byte"),
            ("conte1.wav", "not an absolute path"),
            ("", "empty"),
        ]
        # With openat2, and with the walk the daemon takes where openat2 is
        # filtered away.
        sink = fx.start_sink()
        for wrap in ((), (NO_OPENAT2,)):
            d = Daemon(fx, wrap=wrap)
            for i, (req, why) in enumerate(cases):
                with self.subTest(request=req, wrap=wrap):
                    send_play(fx.socket, req.encode())
                    lines = d.wait_line("refused", count=i + 1)
                    self.assertIsNotNone(lines, d.log())
                    self.assertTrue(lines[i].endswith(": " + why), lines[i])
            self.assertEqual([x for x in d.log() if x.startswith("playing")], [])
            # Relative symlinks that stay inside play their target; the
            # daemon goes on.
            send_play(fx.socket, (fx.sounds + "/sub/chain.wav").encode())
            self.assertWhole(sink.stream(), samples(fx.sound(2)))
            d.expect_line("playing " + fx.sounds + "/sub/chain.wav")
            send_play(fx.socket, (fx.sounds + "/sub/deep.wav").encode())
            self.assertWhole(sink.stream(), samples(fx.sound(3)))
            d.expect_line("playing " + fx.sounds + "/sub/deep.wav")
            d.terminate()

    def test_broken_files_are_refused_and_the_next_press_plays(self):
        fx = self.fx
        with open(fx.sound(1), "rb") as f:
            wave = f.read()
        huge = bytearray(wave[:44])
        huge[16:20] = (0x7ffffff0).to_bytes(4, "little")  # a fmt chunk of 2 GiB
        pcm = wave[44:2044]
        broken = {
            "empty.wav": b"",
            "garbage.wav": bytes(range(256)) * 64,
            "text.flac": b"not a sound at all\n" * 100,
            "header.wav": wave[:30],
            "huge.wav": bytes(huge) + wave[44:1000],
            "no-channels.wav": riff(fmt(channels=0, align=2) + chunk(b"data", pcm)),
            "9-channels.wav": riff(fmt(channels=9) + chunk(b"data", pcm[:1800])),
            "65535-channels.wav": riff(fmt(channels=65535, align=2) + chunk(b"data", pcm)),
            "rate-0.wav": riff(fmt(rate=0) + chunk(b"data", pcm)),
            "unpadded.wav": riff(fmt() + chunk(b"LIST", b"abc") + chunk(b"data", pcm)),
            "fmt-after-data.wav": riff(chunk(b"data", pcm) + fmt()),
            "two-data.wav": riff(fmt() + chunk(b"data", pcm[:1000]) +
                                 chunk(b"data", pcm[1000:])),
        }
        # Odd but readable headers: the samples come out as libsndfile reads
        # them, nothing past the samples and nothing misread.
        odd = {
            "data-size-max.wav": (riff(fmt() + chunk(b"data", pcm, 0xffffffff)), pcm),
            "data-past-end.wav": (riff(fmt() + chunk(b"data", pcm, len(pcm) + 1000)), pcm),
            "data-odd.wav": (riff(fmt() + chunk(b"data", pcm[:1999]) + b"\0"), pcm[:1998]),
            "align-3.wav": (riff(fmt(align=3) + chunk(b"data", pcm)), pcm),
            "byte-rate.wav": (riff(fmt(byte_rate=12345) + chunk(b"data", pcm)), pcm),
            "padded.wav": (riff(fmt() + chunk(b"LIST", b"abc") + b"\0" +
                                chunk(b"data", pcm)), pcm),
            "riff-size.wav": (riff(fmt() + chunk(b"data", pcm), size=100), pcm),
            "trailing.wav": (riff(fmt() + chunk(b"data", pcm)) + b"junkjunk", pcm),
        }
        for name, data in list(broken.items()) + [(n, d) for n, (d, _) in odd.items()]:
            with open(os.path.join(fx.sounds, name), "wb") as f:
                f.write(data)
        sink = fx.start_sink()
        d = Daemon(fx)
        for i, name in enumerate(broken):
            with self.subTest(file=name):
                send_play(fx.socket, os.path.join(fx.sounds, name).encode())
                lines = d.wait_line("refused", count=i + 1)
                self.assertIsNotNone(lines, d.log())
                self.assertTrue(lines[i].startswith(
                    "refused %s: " % os.path.join(fx.sounds, name)), lines[i])
        for i, (name, (_, want)) in enumerate(odd.items()):
            with self.subTest(file=name):
                send_play(fx.socket, os.path.join(fx.sounds, name).encode())
                self.assertWhole(sink.stream(), want)
                d.expect_line("finished", count=i + 1)
        play(fx, fx.sound(3))
        self.assertWhole(sink.stream(), samples(fx.sound(3)))
        self.assertEqual([x for x in d.log() if x.startswith("playing")],
                         ["playing " + os.path.join(fx.sounds, n) for n in odd] +
                         ["playing " + fx.sound(3)])

    def test_garbage_on_both_sockets_is_ignored(self):
        sink = self.fx.start_sink(paced=True)
        d = Daemon(self.fx)
        play(self.fx, self.fx.sound(6))
        expect(lambda: sink.bytes_now > 4000, "4000 bytes at the sink")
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
        d.expect_line("playing " + self.fx.sound(1))
        self.assertWhole(sink.stream(), samples(self.fx.sound(1)))


class Faults(Case):
    def test_a_failing_command_is_logged_and_the_daemon_goes_on(self):
        cases = [
            ("/nonexistent/player", "/nonexistent/player: No such file or directory"),
            ("/bin/false", "exit status 1"),
            (self.script("killself", "kill -9 $$\n"), "killed by signal 9"),
        ]
        for command, why in cases:
            with self.subTest(command=command):
                d = Daemon(self.fx, command=command)
                try:
                    for i in range(2):
                        self.assertEqual(play(self.fx, self.fx.sound(1)).returncode, 0)
                        lines = d.wait_line("playback command failed", count=i + 1)
                        self.assertIsNotNone(lines, d.log())
                        self.assertTrue(lines[i].endswith(why), lines[i])
                    expect(lambda: children(d.proc.pid) == [], "no child of the daemon left")
                finally:
                    self.assertEqual(d.terminate(), 0)

    def test_an_underrun_the_device_reports_is_taken_back(self):
        # Every other look at the device's descriptors fails with EPIPE, and
        # with writes set, the first two writes of each sound as well. A
        # sound pressed twice on the device kept open still plays whole
        # both times, the daemon lives on, and the writes' two underruns
        # are logged once per sound, the count starting anew with each.
        sound = self.fx.sound(1)
        for writes in ("", "2"):
            with self.subTest(writes=writes):
                sink = self.fx.start_sink()
                d = Daemon(self.fx, "--keep-open=500",
                           wrap=("/usr/bin/env", "LD_PRELOAD=" + PCM_XRUN,
                                 "PCM_XRUN_WRITES=" + writes))
                try:
                    for n in (1, 2):
                        play(self.fx, sound)
                        d.expect_line("finished", count=n)
                    self.assertWhole(sink.stream(), samples(sound) * 2)
                    told = [x for x in d.log() if x.startswith("underruns of device ")]
                    want = ["underruns of device default during %s: 2" % sound] * 2
                    self.assertEqual(told, want if writes else [], d.log())
                    self.assertIsNone(d.proc.poll(), d.log())
                finally:
                    self.assertEqual(d.terminate(), 0)

    def test_a_plug_device_named_in_the_settings_converts_the_rate(self):
        # A plug device whose card takes 48 kHz only, under a 22,050 Hz
        # sound: it plays, converted, rather than failing on the rate.
        sink = self.fx.start_sink()
        with open(self.fx.asound, "a") as f:
            f.write('pcm.plug48 {\n  type plug\n  slave { pcm "default" rate 48000 }\n}\n')
        d = Daemon(self.fx, "--device=plug48")
        try:
            play(self.fx, self.fx.sound(1))
            d.expect_line("finished " + self.fx.sound(1))
            want = len(samples(self.fx.sound(1))) * 48000 / 22050
            self.assertAlmostEqual(len(sink.stream()), want, delta=want / 100)
        finally:
            self.assertEqual(d.terminate(), 0)

    def test_a_device_that_does_not_start_by_itself_is_started(self):
        # Its start threshold is never reached: a sound longer than the
        # buffer, whose feed stops with the buffer full, plays whole, and
        # the press after it too.
        sink = self.fx.start_sink()
        d = Daemon(self.fx, wrap=("/usr/bin/env", "LD_PRELOAD=" + PCM_NOSTART))
        try:
            for n in (1, 2):
                play(self.fx, self.fx.sound(n))
                d.expect_line("finished " + self.fx.sound(n))
                self.assertWhole(sink.stream(), samples(self.fx.sound(n)))
        finally:
            self.assertEqual(d.terminate(), 0)

    def test_a_slow_device_plays_to_the_end_and_a_stuck_one_is_given_up_on(self):
        # The device's count of what is left goes down at 0.4 of its rate,
        # so a sound takes 2.2 s longer than it should, or does not go down
        # at all. The slow one is dropped only once the count reached 0; the
        # stuck one is dropped with its count still up, and the daemon plays
        # the next press.
        for speed, presses in (("0.4", 1), ("0", 2)):
            with self.subTest(speed=speed):
                sink = self.fx.start_sink()
                drops = os.path.join(self.fx.dir, "drops-" + speed)
                d = Daemon(self.fx, wrap=("/usr/bin/env", "LD_PRELOAD=" + PCM_SLOW,
                                          "PCM_SLOW_SPEED=" + speed, "PCM_SLOW_LOG=" + drops))
                try:
                    for n in range(1, presses + 1):
                        play(self.fx, self.fx.sound(n))
                        d.expect_line("finished " + self.fx.sound(n))
                        self.assertWhole(sink.stream(), samples(self.fx.sound(n)))
                    with open(drops) as f:
                        left = [int(x) for x in f.read().split()]
                    self.assertEqual(len(left), presses, left)
                    if speed != "0":
                        self.assertEqual(left, [0], "frames still queued when dropped")
                    else:
                        self.assertTrue(all(x > 0 for x in left), left)
                    self.assertIsNone(d.proc.poll(), d.log())
                finally:
                    self.assertEqual(d.terminate(), 0)

    def test_a_library_that_does_not_load_refuses_the_press(self):
        # A broken copy of each library first on the search path: a sound
        # that needs it is refused with the loader's words, the daemon lives
        # on, and a plain wave file needs no libsndfile.
        fx = self.fx
        floats = os.path.join(fx.sounds, "float.wav")
        with open(floats, "wb") as f:
            f.write(riff(chunk(b"fmt ", struct.pack("<HHIIHH", 3, 1, 22050, 88200, 4, 32)) +
                         chunk(b"data", bytes(4000))))
        sink = fx.start_sink()
        for lib, press in (("libsndfile.so.1", floats), ("libasound.so.2", fx.sound(2))):
            with self.subTest(lib=lib):
                libdir = os.path.join(fx.dir, "lib-" + lib)
                os.mkdir(libdir)
                with open(os.path.join(libdir, lib), "wb") as f:
                    f.write(b"not a library\n")
                d = Daemon(fx, wrap=("/usr/bin/env", "LD_LIBRARY_PATH=" + libdir))
                for n in (1, 2):
                    play(fx, press)
                    lines = d.expect_line("refused " + press + ": ", count=n)
                    self.assertIn(lib, lines[-1])
                if lib == "libsndfile.so.1":
                    play(fx, fx.sound(3))
                    self.assertWhole(sink.stream(), samples(fx.sound(3)))
                self.assertIsNone(d.proc.poll(), d.log())
                self.assertEqual(d.terminate(), 0)

    def test_a_device_that_fails_is_logged_with_alsas_words(self):
        d = Daemon(self.fx, "--device=nonexistent")
        play(self.fx, self.fx.sound(1))
        lines = d.wait_line("device nonexistent failed on " + self.fx.sound(1) + ": ")
        self.assertIsNotNone(lines, d.log())
        self.assertIn("No such file or directory", lines[0])
        # The next press tries again.
        play(self.fx, self.fx.sound(2))
        d.expect_line("device nonexistent failed", count=2)


class Command(Case):
    """The optional playback command in place of the daemon's own playback."""

    def test_the_command_reads_the_checked_file_on_its_standard_input(self):
        got = os.path.join(self.fx.dir, "got")
        cmd = self.script("copy", 'cat > "$1"\n')
        d = Daemon(self.fx, command=cmd + " " + got)
        play(self.fx, self.fx.sound(4))
        d.expect_line("finished " + self.fx.sound(4))
        with open(got, "rb") as f, open(self.fx.sound(4), "rb") as w:
            self.assertEqual(f.read(), w.read())

    def test_a_member_that_outlives_its_leader_is_reaped(self):
        # The leader ends at once; the member it left in the group, and one
        # that left the group and lost its parent, go with the sound.
        pids = os.path.join(self.fx.dir, "pids")
        cmd = self.script("leave", 'sleep 30 & echo $! >> "$1"\n'
                          'setsid sh -c \'echo $$ >> "$1"; sleep 0.5\' sh "$1" &\n'
                          'sleep 0.2\n')
        d = Daemon(self.fx, command=cmd + " " + pids)
        play(self.fx, self.fx.sound(1))
        d.expect_line("finished " + self.fx.sound(1))
        with open(pids) as f:
            left = [int(x) for x in f.read().split()]
        self.assertEqual(len(left), 2)
        expect(lambda: not any(alive(p) for p in left), "the members of the sound gone")
        expect(lambda: children(d.proc.pid) == [], "no zombie left")

    def test_stop_ends_the_command_and_its_group(self):
        cmd = self.script("long", "sleep 30 & sleep 30\n")
        d = Daemon(self.fx, command=cmd)
        play(self.fx, self.fx.sound(1))
        expect(lambda: len(children(d.proc.pid)) == 1, "the playback command started")
        send_udp(9515, b"STOP")
        d.expect_line("stopped " + self.fx.sound(1))
        self.assertEqual(children(d.proc.pid), [])


class Player(Case):
    """quillhorn-play: what the handler starts."""

    def test_a_lost_press_exits_1_and_is_logged(self):
        # No socket at all, a socket nobody reads any more, and a daemon
        # whose queue stays full: each is said in the journal too, since the
        # handler gives the player no output.
        fx = self.fx
        full = os.path.join(fx.dir, "full.sock")
        stuck = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        stuck.bind(full)
        self.addCleanup(stuck.close)
        filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        filler.setblocking(False)
        self.addCleanup(filler.close)
        try:
            for _ in range(100000):
                filler.sendto(b"x", full)
        except BlockingIOError:
            pass
        gone = os.path.join(fx.dir, "gone.sock")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        s.bind(gone)
        s.close()
        cases = [(fx.socket, "No such file or directory", 1),
                 (gone, "Connection refused", 1),
                 (full, "Resource temporarily unavailable", 2.5 + 4)]
        for path, why, bound in cases:
            with self.subTest(why=why):
                start = time.monotonic()
                status, err, logged = with_syslog(
                    [PLAY, fx.sound(1)], dict(fx.env, QUILLHORN_PLAYD_SOCKET=path))
                self.assertLess(time.monotonic() - start, bound + 5)
                self.assertEqual(status, 1)
                self.assertIn(why, err)
                self.assertEqual(len(logged), 1, logged)
                self.assertIn("quillhorn-play[", logged[0])
                self.assertTrue(logged[0].endswith(
                    "press lost: %s: %s: %s" % (fx.sound(1), path, why)), logged[0])

    def test_a_socket_path_at_the_limit(self):
        # sun_path holds 108 bytes with the NUL: 107 work, 108 are refused.
        fx = self.fx
        deep = os.path.join(fx.dir, "d" * (100 - len(fx.dir)))
        os.mkdir(deep)
        path = os.path.join(deep, "s" * (107 - len(deep) - 1))
        self.assertEqual(len(path), 107)
        fx.socket = path
        fx.env["QUILLHORN_PLAYD_SOCKET"] = path
        d = Daemon(fx)
        fx.start_sink()
        self.assertEqual(play(fx, fx.sound(1)).returncode, 0)
        d.expect_line("finished " + fx.sound(1))
        r = play(fx, fx.sound(1), env=dict(fx.env, QUILLHORN_PLAYD_SOCKET=path + "x"))
        self.assertEqual(r.returncode, 1)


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
            (["--control=control.sock"], "", "not an absolute path"),
            (["--device="], "", "device: empty"),
            (["--keep-open=-1"], "", "not a number of milliseconds"),
            (["--keep-open=1s"], "", "not a number of milliseconds"),
            (["--buffer=19"], "", "buffer: \"19\" is not a number of milliseconds from 20 to 2000"),
            (["--buffer=2001"], "", "buffer: \"2001\" is not a number of milliseconds"),
            (["--gain=12.1"], "", "not a number of dB"),
            (["--gain=-61"], "", "not a number of dB"),
            (["--gain=loud"], "", "not a number of dB"),
            (["--gain-file=gain"], "", "not an absolute path"),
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
                    "socket = %s\nstop-port = 9515\ncontrol = %s\ngain-file = %s\n"
                    "keep-open = 0\n" % (fx.socket, fx.control, fx.gain_file))
        sink = fx.start_sink()
        # An empty command is none: the daemon plays the sound itself.
        d = Daemon(fx, argv=[PLAYD, "--config=" + conf, "--sounds=" + fx.sounds,
                             "--command="])
        play(fx, fx.sound(3))
        self.assertWhole(sink.stream(), samples(fx.sound(3)))
        d.expect_line("finished")
        d.terminate()
        # The device's buffer at both of its limits.
        for ms in (20, 2000):
            d = Daemon(fx, "--buffer=%d" % ms)
            play(fx, fx.sound(2))
            self.assertWhole(sink.stream(), samples(fx.sound(2)))
            d.expect_line("finished")
            d.terminate()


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
                "--socket=/nonexistent/unused", "--stop-port=1",
                "--control=" + fx.control, "--gain-file=" + fx.gain_file,
                "--keep-open=0"]
        # Like systemd, it starts the daemon on the first datagram.
        d = Daemon(fx, argv=argv, ready=False)
        d.expect_line("Listening on 127.0.0.1:9515")
        group = grp.getgrnam(unit["SocketGroup"][0])
        os.chown(fx.socket, pwd.getpwnam(unit["SocketUser"][0]).pw_uid, group.gr_gid)
        os.chmod(fx.socket, int(unit["SocketMode"][0], 8))

        r = as_user(fx, 65534, 65534, fx.sound(1))
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"Permission denied", r.stderr)
        long = fx.long_sound()
        r = as_user(fx, 65534, group.gr_gid, long)
        self.assertEqual(r.returncode, 0, r.stderr)
        expect(lambda: sink.bytes_now > 8000, d.log())
        send_udp(9515, b"STOP")
        self.assertPrefixCut(sink.stream(), samples(long))
        d.expect_line("stopped " + long)
        self.assertEqual([x for x in d.log() if x.startswith("playing")],
                         ["playing " + long])
        self.assertEqual(d.terminate(), 0)
        # The socket is systemd's, not the daemon's to remove.
        self.assertTrue(os.path.exists(fx.socket))

    def test_passed_sockets_of_the_wrong_kind_or_number_are_refused(self):
        fx = self.fx
        other = os.path.join(fx.dir, "other.sock")
        cases = [
            (["--datagram", "-l", fx.socket], "datagram"),
            (["--datagram", "-l", fx.socket, "-l", other], "datagram"),
            (["--datagram", "-l", fx.socket, "-l", "127.0.0.1:9515", "-l", other],
             "datagram"),
            (["-l", fx.socket, "-l", "127.0.0.1:9515"], "stream"),
        ]
        for listen, kind in cases:
            with self.subTest(listen=listen):
                for path in (fx.socket, other):
                    if os.path.exists(path):
                        os.unlink(path)
                argv = (["systemd-socket-activate"] + listen +
                        [PLAYD, "--config=/dev/null", "--sounds=" + fx.sounds,
                         "--control=" + fx.control])
                d = Daemon(fx, argv=argv, ready=False)
                d.expect_line("Listening on " + listen[-1])
                # The daemon starts on the first datagram or connection.
                s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM
                                  if kind == "datagram" else socket.SOCK_STREAM)
                if kind == "datagram":
                    s.sendto(b"x", fx.socket)
                else:
                    s.connect(fx.socket)
                self.assertEqual(d.proc.wait(WAIT), 1)
                s.close()
                d.expect_line("quillhorn-playd: the passed sockets")
                self.assertTrue(os.path.exists(fx.socket))

    def test_only_a_stale_socket_at_the_path_is_removed(self):
        fx = self.fx
        with open(fx.socket, "w") as f:
            f.write("keep me")
        r = subprocess.run([PLAYD, "--config=/dev/null", "--sounds=" + fx.sounds,
                            "--socket=" + fx.socket, "--control=" + fx.control],
                           env=fx.env, capture_output=True, timeout=WAIT)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"Address already in use", r.stderr)
        with open(fx.socket) as f:
            self.assertEqual(f.read(), "keep me")
        os.unlink(fx.socket)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        s.bind(fx.socket)
        s.close()
        Daemon(fx)
        self.assertEqual(os.stat(fx.socket).st_mode & 0o777, 0o660)

    def test_stop_from_a_foreign_address_is_ignored(self):
        # An address of this test's network namespace on its loopback
        # device, not in 127.0.0.0/8.
        subprocess.run(["ip", "addr", "add", "192.0.2.19/32", "dev", "lo"],
                       check=True, timeout=WAIT)
        self.addCleanup(subprocess.run, ["ip", "addr", "del", "192.0.2.19/32",
                                         "dev", "lo"], timeout=WAIT)
        sink = self.fx.start_sink(paced=True)
        d = Daemon(self.fx)
        play(self.fx, self.fx.sound(6))
        expect(lambda: sink.bytes_now > 4000, "4000 bytes at the sink")
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("192.0.2.19", 0))
        s.sendto(b"STOP", ("127.0.0.1", 9515))
        s.close()
        self.assertWhole(sink.stream(), samples(self.fx.sound(6)))
        self.assertEqual([x for x in d.log() if x.startswith("stopped")], [])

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
        d.expect_line("playing " + fx.sound(1))
        self.assertEqual(len([x for x in d.log() if x.startswith("playing")]), 1)

if __name__ == "__main__":
    unittest.main()
