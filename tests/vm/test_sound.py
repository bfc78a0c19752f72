#!/usr/bin/env python3
"""The vm stage's sound measure on made-up captures: it passes the sounds as
pressed, and fails silence, the wrong sound, a sound cut short and a noise
whose start lost a tenth of a second. The captures are made as QEMU writes
them, 44.1 kHz stereo, from stand-in samples at the samples' 22,050 Hz."""
import contextlib
import io
import os
import sys
import tempfile
import unittest
import wave

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sound  # noqa: E402

RATE = sound.RATE
rng = numpy.random.default_rng(5)


def chirp(f0, f1, secs):
    t = numpy.arange(int(secs * RATE)) / RATE
    return 9000 * numpy.sin(2 * numpy.pi * (f0 + (f1 - f0) * t / (2 * secs)) * t)


def silence(secs):
    return numpy.zeros(int(secs * RATE))


def write(path, x, rate=RATE, channels=1):
    x = numpy.clip(x, -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(x.tobytes())


class Measure(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qh-sound-")
        cls.samples = os.path.join(cls.dir, "samples")
        os.mkdir(cls.samples)
        cls.sound = {"a.wav": chirp(300, 2500, 1.5), "b.wav": chirp(2000, 400, 1.2)}
        for name, x in cls.sound.items():
            write(os.path.join(cls.samples, name), x)
        cls.noise = rng.integers(-12000, 12000, RATE * 20).astype(numpy.float64)
        cls.long = os.path.join(cls.dir, "long.wav")
        write(cls.long, cls.noise)

    def measure(self, parts, expected="a.wav,a.wav,long"):
        """sound.py's verdict on a capture of parts, one after the other."""
        x = numpy.concatenate(parts)
        path = os.path.join(self.dir, "capture.wav")
        write(path, numpy.repeat(x, 4), rate=2 * RATE, channels=2)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = sound.main(["sound.py", self.samples, self.long, path, expected])
        return rc, out.getvalue()

    def pressed(self, first=None, second=None, noise=None, after=()):
        """The first sound, then the second, then the noise cut by Stopp
        after 1 s, then what came after."""
        a = self.sound["a.wav"]
        return [silence(0.4), a if first is None else first, silence(0.3),
                a if second is None else second,
                silence(1.0), self.noise[:RATE] if noise is None else noise,
                silence(0.5)] + list(after)

    def test_the_pressed_sounds_pass(self):
        rc, out = self.measure(self.pressed(after=[self.noise[:RATE * 3]]))
        self.assertEqual(rc, 0, out)

    def test_silence_the_wrong_sound_and_a_cut_sound_fail(self):
        # Either press: the first is found where it starts, not at the
        # second, which is the same sound whole.
        a = self.sound["a.wav"]
        head = RATE // 20
        for what, bad in (("silence", silence(1.5)),
                          ("the wrong sound", self.sound["b.wav"]),
                          ("cut by 0.3 s", a[:len(a) - int(0.3 * RATE)]),
                          ("0.1 s lost after its start",
                           numpy.concatenate((a[:head], silence(0.1), a[head + RATE // 10:])))):
            for which in ("first", "second"):
                with self.subTest(what, press=which):
                    rc, out = self.measure(self.pressed(**{which: bad}))
                    self.assertEqual(rc, 1, out)

    def test_the_noise_is_found_where_it_first_starts(self):
        # A start the guest damaged a little, its first 50 ms correlating
        # below 0.8, is still the noise's start, and not a later press of
        # it; a start that lost a tenth of a second to silence fails.
        n = self.noise[:RATE]
        head = RATE // 20
        damaged = n.copy()
        damaged[:head] += rng.normal(0, 7000, head)
        gap = numpy.concatenate((n[:head], silence(0.1), n[head + RATE // 10:]))
        for what, noise, rc in (("damaged head", damaged, 0), ("a gap", gap, 1)):
            with self.subTest(what):
                got, out = self.measure(self.pressed(noise=noise,
                                                     after=[self.noise[:RATE * 12]]))
                self.assertEqual(got, rc, out)


if __name__ == "__main__":
    unittest.main()
