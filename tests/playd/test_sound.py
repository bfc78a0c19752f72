"""What the daemon makes of sound files: every common format, made here from
a sample sound with Debian's encoders, reaching ALSA's file plugin sample
for sample (lossless) or close to the source (lossy); a symlink swapped
while requests name it; STOP and SIGTERM under a flood of requests."""

import array
import math
import multiprocessing
import os
import signal
import socket
import subprocess
import time
import unittest

from rig import (NO_OPENAT2, PLAY, WAIT, Daemon, Fixture, control, samples, send_play, send_udp,
                 expect, wait_for)


def run(*argv):
    subprocess.run(argv, check=True, capture_output=True, timeout=120)


def raw(path, encoding, bits):
    """The samples of a file as sox reads them, in the form given."""
    return subprocess.run(["sox", path, "-t", "raw", "-e", encoding, "-b", str(bits),
                           "-L", "-"], check=True, capture_output=True,
                          timeout=120).stdout


def floats(data):
    return array.array("f", data)


def correlation(a, b):
    n = min(len(a), len(b))
    sab = sum(map(float.__mul__, a[:n], b[:n]))
    saa = sum(map(float.__mul__, a[:n], a[:n]))
    sbb = sum(map(float.__mul__, b[:n], b[:n]))
    return sab / math.sqrt(saa * sbb) if saa and sbb else 0.0


def best_correlation(got, want, most=3000):
    """The correlation at the best lag of got behind want, found coarsely
    first: a codec may keep some of its delay."""
    g, w = list(got), list(want)
    coarse = max(range(0, most, 8), key=lambda k: correlation(g[k::8], w[::8]))
    return max(correlation(g[k:], w) for k in range(max(0, coarse - 8), coarse + 9))


def flood(path, requests, until, deadline):
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        i = 0
        while not until.is_set() and time.monotonic() < deadline:
            try:
                s.sendto(requests[i % len(requests)], path)
            except OSError:
                pass
            i += 1


def swap(link, targets, until, deadline):
    """Replaces link in turn by each of targets: a symlink to a text, or
    (given as a tuple) a hard link of a file."""
    i = 0
    while not until.is_set() and time.monotonic() < deadline:
        target = targets[i % len(targets)]
        if isinstance(target, tuple):
            os.link(target[0], link + ".new")
        else:
            os.symlink(target, link + ".new")
        os.replace(link + ".new", link)
        i += 1


class Sound(unittest.TestCase):
    def setUp(self):
        self.fx = Fixture()
        self.addCleanup(self.fx.close)
        self.src = self.fx.sound(1)

    def play(self, path):
        return subprocess.run([PLAY, path], env=self.fx.env, capture_output=True,
                              timeout=WAIT)

    def test_lossless_formats_sample_for_sample(self):
        fx = self.fx
        d = os.path.join(fx.dir, "made")
        os.mkdir(d)
        # name, sox options of the file, the samples' form at the device
        cases = [
            ("u8-8k-mono.wav", ["-r", "8000", "-c", "1", "-b", "8", "-e", "unsigned"],
             ("unsigned", 8)),
            ("s16-44k-stereo.wav", ["-r", "44100", "-c", "2", "-b", "16"], ("signed", 16)),
            ("s24-96k-stereo.wav", ["-r", "96000", "-c", "2", "-b", "24"], ("signed", 24)),
            ("s32-32k-mono.wav", ["-r", "32000", "-c", "1", "-b", "32"], ("signed", 32)),
            ("u8-11k-3ch.wav", ["-r", "11025", "-c", "3", "-b", "8", "-e", "unsigned"],
             ("unsigned", 8)),
            ("f32-48k-mono.wav", ["-r", "48000", "-c", "1", "-b", "32", "-e",
                                  "floating-point"], ("floating-point", 32)),
            ("s16-22k-mono.flac", ["-r", "22050", "-c", "1", "-b", "16"], ("signed", 16)),
            ("s24-48k-stereo.flac", ["-r", "48000", "-c", "2", "-b", "24"], ("signed", 24)),
        ]
        sink = fx.start_sink()
        dm = Daemon(fx)
        for name, opts, (enc, bits) in cases:
            with self.subTest(file=name):
                wav = os.path.join(d, name.rsplit(".", 1)[0] + ".wav")
                run("sox", self.src, *opts, wav, "dither", "-s" if bits < 24 else "-S")
                path = os.path.join(fx.sounds, name)
                if name.endswith(".flac"):
                    run("flac", "-s", "-f", "-o", path, wav)
                else:
                    os.replace(wav, path)
                self.play(path)
                self.assertEqual(sink.stream(), raw(path, enc, bits))
        dm.expect_line("finished", count=len(cases))

    def test_lossy_formats_keep_the_duration_and_the_shape(self):
        fx = self.fx
        stereo = os.path.join(fx.dir, "stereo.wav")
        run("sox", self.src, "-r", "44100", "-c", "2", stereo)
        cases = [
            ("mono.ogg", ["oggenc", "-Q", "-q", "6", "-o", "OUT", self.src], "vorbis", 1),
            ("stereo.ogg", ["oggenc", "-Q", "-q", "6", "-o", "OUT", stereo], "vorbis", 2),
            ("mono.opus", ["opusenc", "--quiet", "--bitrate", "96", self.src, "OUT"],
             "opus", 1),
            ("stereo.mp3", ["lame", "--quiet", "-b", "192", stereo, "OUT"], "mp3", 2),
            ("mono.mp3", ["lame", "--quiet", "-b", "128", self.src, "OUT"], "mp3", 1),
        ]
        sink = fx.start_sink()
        Daemon(fx)
        seconds = len(samples(self.src)) / 2 / 22050
        for name, argv, kind, channels in cases:
            with self.subTest(file=name):
                path = os.path.join(fx.sounds, name)
                run(*[path if a == "OUT" else a for a in argv])
                # The decoder chooses the rate of an Opus file.
                probe = control(fx.control, "probe " + name)[0].split()
                self.assertEqual(probe[:3], ["ok", kind, str(channels)])
                rate = int(probe[3])
                self.play(path)
                got = floats(sink.stream())
                frames = len(got) // channels
                self.assertAlmostEqual(frames / rate, seconds, delta=0.06)
                ref = os.path.join(fx.dir, "ref.raw")
                run("sox", self.src, "-t", "raw", "-e", "floating-point", "-b", "32",
                    "-r", str(rate), "-c", "1", ref)
                with open(ref, "rb") as f:
                    want = floats(f.read())
                self.assertGreaterEqual(best_correlation(got[::channels], want), 0.99)

    def test_a_symlink_swapped_while_named_never_plays_the_outside(self):
        # A sound inside, and a secret outside that only the swap could
        # reach: while another process swaps the name as fast as it can
        # between symlinks and the inside sound itself, each request either
        # plays the inside sound or is refused.
        fx = self.fx
        secret = os.path.join(fx.dir, "secret.wav")
        with open(secret, "wb") as f:
            with open(fx.sound(2), "rb") as w:
                f.write(w.read()[:44] + b"\x7f\x7e" * 20000)
        link = os.path.join(fx.sounds, "swap.wav")
        os.symlink("conte3.wav", link)
        until = multiprocessing.Event()
        swapper = multiprocessing.Process(target=swap, args=(
            link, ["conte3.wav", secret, (fx.sound(3),), secret], until,
            time.monotonic() + 90))
        swapper.start()

        def end():
            until.set()
            swapper.join(5)
        self.addCleanup(end)
        # The default device, and the walk taken where openat2 is filtered;
        # only the default device's streams show what was played.
        for device, tries, wrap in (("null", 3000, ()), ("default", 200, ()),
                                    ("default", 3000, (NO_OPENAT2,))):
            with self.subTest(device=device, wrap=wrap):
                sink = fx.start_sink()
                d = Daemon(fx, "--device=" + device, wrap=wrap)
                # Until both outcomes were seen, at least tries requests,
                # within a minute.
                end = time.monotonic() + 60
                sent = 0

                def outcomes():
                    log = d.log()
                    return (len([x for x in log if x.startswith("playing")]),
                            [x for x in log if x.startswith("refused")])
                while time.monotonic() < end:
                    for _ in range(100):
                        send_play(fx.socket, link.encode())
                    sent += 100
                    played, refused = outcomes()
                    if sent >= tries and played and refused:
                        break
                expect(lambda: outcomes()[0] + len(outcomes()[1]) >= sent,
                       "an answer to each of %d requests" % sent)
                d.terminate()
                played, refused = outcomes()
                self.assertGreater(played, 0, "no request played in a minute")
                self.assertGreater(len(refused), 0, "no request refused in a minute")
                self.assertEqual(set(x.split(": ", 1)[1] for x in refused),
                                 {"outside " + fx.sounds})
                # Nothing of the secret reached the device.
                for name in os.listdir(fx.streams):
                    with open(os.path.join(fx.streams, name), "rb") as f:
                        self.assertFalse(b"\x7f\x7e" * 8 in f.read(),
                                         "the secret reached the device in " + name)

    def test_a_long_flac_plays_in_little_memory(self):
        # Twenty minutes, 53 MB of samples once decoded: whole-file decoding
        # would show at once. The null device takes them as fast as they
        # come, so the daemon decodes all the while.
        fx = self.fx
        path = os.path.join(fx.sounds, "long.flac")
        run("sox", "-n", "-r", "22050", "-c", "1", "-b", "16", path, "synth", "1200",
            "sine", "300-3000")
        d = Daemon(fx, "--device=null")
        self.play(path)
        d.expect_line("playing " + path)
        peak = 0
        end = time.monotonic() + 120
        while not d.wait_line("finished", timeout=0) and time.monotonic() < end:
            with open("/proc/%d/status" % d.proc.pid) as f:
                rss = [int(x.split()[1]) for x in f if x.startswith("VmRSS:")][0]
            peak = max(peak, rss)
            time.sleep(0.005)
        d.expect_line("finished " + path, timeout=0)
        self.assertLess(peak, 8 * 1024, "resident memory reached %d KiB" % peak)

    # The floods last 20 s: a daemon that served what is queued before the
    # stop port or its signals would hold them off for as long. The bounds
    # below leave room for a loaded 2-core machine; the daemon takes a few
    # milliseconds on an idle one.
    HELD_OFF = 1.0

    def flood_with(self, requests, senders=8):
        until = multiprocessing.Event()
        procs = [multiprocessing.Process(target=flood, args=(
            self.fx.socket, requests, until, time.monotonic() + 20))
            for _ in range(senders)]
        for p in procs:
            p.start()

        def end():
            until.set()
            for p in procs:
                p.join(5)
                if p.is_alive():
                    p.kill()
        self.addCleanup(end)
        return end

    def test_stop_holds_under_a_flood_of_requests(self):
        # At eight times a card's pace: the file plugin writes its pipe in
        # blocks of some 8 KiB, and waits until the sink has room for one.
        fx = self.fx
        sink = fx.start_sink(paced=8)
        long = fx.long_sound(seconds=30)
        with open(os.path.join(fx.sounds, "junk.wav"), "wb") as f:
            f.write(b"RIFF" + bytes(200))
        # The device stays open after the stop: closing the file plugin
        # waits for the paced sink to take what the pipe holds.
        d = Daemon(fx, "--keep-open=10000")
        self.play(long)
        expect(lambda: sink.bytes_now > 8000, "8000 bytes at the sink")
        self.flood_with([os.path.join(fx.sounds, "junk.wav").encode(),
                         os.path.join(fx.sounds, "none.wav").encode()])
        d.expect_line("refused", count=500)
        # Measured through the control socket, which the loop serves right
        # after the stop port, not through the log, which the flood fills.
        ask = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        ask.settimeout(2)
        ask.connect(fx.control)
        self.addCleanup(ask.close)
        start = time.monotonic()
        send_udp(9515, b"STOP")
        state = ""
        while state != "idle" and time.monotonic() < start + 2:
            ask.send(b"status")
            state = ask.recv(4096).decode()
        took = time.monotonic() - start
        self.assertEqual(state, "idle", "no stop in 2 s")
        self.assertLess(took, self.HELD_OFF, "STOP took %.0f ms under the flood" % (took * 1000))

    def test_sigterm_holds_under_a_flood_of_plays(self):
        fx = self.fx
        fx.start_sink()
        d = Daemon(fx)
        self.flood_with([fx.sound(n).encode() for n in range(1, 7)] +
                        [os.path.join(fx.sounds, "none.wav").encode()] * 20)
        d.expect_line("playing", count=50)
        start = time.monotonic()
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.proc.wait(2), 0)
        took = time.monotonic() - start
        self.assertLess(took, self.HELD_OFF, "SIGTERM took %.0f ms under the flood" % (took * 1000))


if __name__ == "__main__":
    unittest.main()
