#!/usr/bin/env python3
"""Finds the pressed sounds in the guests' captures.

Usage: sound.py SAMPLES_DIR LONG_WAV CAPTURE EXPECTED [CAPTURE EXPECTED]...

EXPECTED lists the sounds of one capture in the order they played, each a
sample's file name or "long" (the noise that Stopp cut short). QEMU's wav
backend writes only while the guest's stream runs, so the sounds lie back to
back. The capture (44.1 kHz stereo after the guest's ALSA rate conversion
and QEMU's own) is averaged to mono and taken to 22,050 Hz, the samples'
rate; both it and the samples are cut to the band below BAND Hz, which the
rate converters keep, and each expected sound is found by its normalised
cross-correlation there (the Pearson coefficient at the best lag). A sample must correlate at least MATCH, every other sample less
than OTHER at its own best lag there; the stretch from a sample to the next
sound must be at least the sample's length and at most PAD more; the noise
must have played for at least CUT_MIN and at most CUT_MAX seconds.
"""
import os
import sys

import numpy

RATE = 22050
BAND = 5000
MATCH = 0.8
OTHER = 0.6
PAD = 1.0
CUT_MIN, CUT_MAX = 0.2, 10.0


def read_wav(path):
    """The samples of a 16-bit wave file as floats, mono, at 22,050 Hz.
    Reads to the end of the file: a capture's header may not be final."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a wave file")
    pos, channels, rate = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], int.from_bytes(data[pos + 4:pos + 8], "little")
        body = pos + 8
        if tag == b"fmt ":
            channels = int.from_bytes(data[body + 2:body + 4], "little")
            rate = int.from_bytes(data[body + 4:body + 8], "little")
            bits = int.from_bytes(data[body + 14:body + 16], "little")
            if bits != 16:
                raise ValueError(f"{path}: {bits}-bit samples")
        elif tag == b"data":
            raw = data[body:]
            raw = raw[:len(raw) // (2 * channels) * 2 * channels]
            x = numpy.frombuffer(raw, dtype="<i2").astype(numpy.float64)
            x = low_pass(x.reshape(-1, channels).mean(axis=1), rate)
            if rate == 2 * RATE:
                return x[::2]
            if rate != RATE:
                raise ValueError(f"{path}: {rate} Hz")
            return x
        pos = body + size + (size & 1)
    raise ValueError(f"{path}: no data chunk")


def low_pass(x, rate):
    """x without what lies above BAND Hz."""
    if len(x) == 0:
        return x
    spectrum = numpy.fft.rfft(x)
    spectrum[int(BAND * len(x) / rate) + 1:] = 0
    return numpy.fft.irfft(spectrum, len(x))


def ncc(capture, ref, lo, hi):
    """Best lag in [lo, hi) of ref in capture and its Pearson coefficient."""
    n = len(ref)
    hi = min(hi, len(capture) - n + 1)
    if hi <= lo:
        return lo, 0.0
    seg = capture[lo:hi + n - 1]
    ref = ref - ref.mean()
    size = 1 << (len(seg) + n).bit_length()
    num = numpy.fft.irfft(numpy.fft.rfft(seg, size) * numpy.conj(numpy.fft.rfft(ref, size)), size)
    num = num[:hi - lo]
    c1 = numpy.concatenate(([0.0], numpy.cumsum(seg)))
    c2 = numpy.concatenate(([0.0], numpy.cumsum(seg * seg)))
    s1 = c1[n:n + hi - lo] - c1[:hi - lo]
    s2 = c2[n:n + hi - lo] - c2[:hi - lo]
    var = numpy.maximum(s2 - s1 * s1 / n, 0.0)
    r = num / numpy.sqrt(var * numpy.dot(ref, ref) + 1e-9)
    r[var < 1e-3 * n] = 0.0
    best = int(numpy.argmax(r))
    return lo + best, float(r[best])


def played_noise(capture, noise, at):
    """Seconds of the noise played from lag at: 20 ms blocks that still
    correlate with it."""
    block = RATE // 50
    count = 0
    while True:
        a, b = at + count * block, at + (count + 1) * block
        if b > len(capture) or (count + 1) * block > len(noise):
            break
        x, y = capture[a:b] - capture[a:b].mean(), noise[count * block:(count + 1) * block]
        y = y - y.mean()
        d = numpy.sqrt(numpy.dot(x, x) * numpy.dot(y, y))
        if d == 0 or numpy.dot(x, y) / d < 0.5:
            break
        count += 1
    return count * block / RATE


def main(argv):
    samples_dir, long_wav = argv[1], argv[2]
    samples = {n: read_wav(os.path.join(samples_dir, n))
               for n in sorted(os.listdir(samples_dir)) if n.endswith(".wav")}
    noise = read_wav(long_wav)
    ok = True
    for path, expected in zip(argv[3::2], argv[4::2]):
        capture = read_wav(path)
        name = os.path.basename(path)
        print(f"{name}: {len(capture) / RATE:.2f} s captured")
        at = 0
        order = expected.split(",")
        for i, want in enumerate(order):
            window = (at, at + 3 * RATE)
            if want == "long":
                lag, r = ncc(capture, noise[:RATE // 4], *window)
                played = played_noise(capture, noise, lag)
                good = r >= MATCH and CUT_MIN <= played <= CUT_MAX
                print(f"{name}: the long sound at {lag / RATE:.2f} s, correlation {r:.3f}, "
                      f"played {played:.2f} s of {len(noise) / RATE:.0f} s: "
                      f"{'ok' if good else 'FAIL'}")
                ok &= good
                at = lag + int(played * RATE)
                continue
            lag, r = ncc(capture, samples[want], *window)
            others = {n: ncc(capture, s, *window)[1] for n, s in samples.items() if n != want}
            worst = max(others, key=others.get)
            good = r >= MATCH and others[worst] < OTHER
            print(f"{name}: {want} at {lag / RATE:.2f} s, correlation {r:.3f} "
                  f"(next best {worst} {others[worst]:.3f}): {'ok' if good else 'FAIL'}")
            ok &= good
            length = len(samples[want])
            if i + 1 < len(order):
                nxt = noise[:RATE // 4] if order[i + 1] == "long" else samples[order[i + 1]]
                nlag, nr = ncc(capture, nxt, lag + length // 2, lag + length + int(3 * PAD * RATE))
                span = (nlag - lag) / RATE
                good = nr >= MATCH and length / RATE - 0.02 <= span <= length / RATE + PAD
                print(f"{name}: {want} lasts {span:.2f} s up to the next sound "
                      f"(its length {length / RATE:.2f} s): {'ok' if good else 'FAIL'}")
                ok &= good
            at = lag + length
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
