#!/usr/bin/env python3
"""Finds the pressed sounds in the guests' captures.

Usage: sound.py [--tail=SECONDS] SAMPLES_DIR LONG_WAV CAPTURE EXPECTED
                [CAPTURE EXPECTED]...

EXPECTED lists the sounds of one capture in the order they played, each a
sample's file name or "long" (the noise that Stopp cut short). QEMU's wav
backend writes only while the guest's stream runs, so the sounds lie back to
back, or with silence between them while the guest keeps its device open.
The capture (44.1 kHz stereo after the guest's ALSA rate conversion and
QEMU's own) is averaged to mono and taken to 22,050 Hz, the samples' rate;
both it and the samples are cut to the band below BAND Hz, which the rate
converters keep. Each sound is found where it first starts after the sound
before, within ONSET seconds of its end (the guest's mixer starts its
stream with a few hundred milliseconds of silence, and while the device is
kept open, the emulated guest's driver takes seconds to its next press):
the first lag where the whole sound, or the noise's first 50 ms, correlates
at PASSED or more, taken to the best lag within half the sound after it. The same
sound pressed again later, whole, must not pass for one that the guest
damaged. The measure is the correlation along the sound: the mean
normalised cross-correlation of its 20 ms blocks with the capture from
there, each block at its best offset near the one before. The pressed
sample must reach MATCH, every other sample, at its best lag in the same
window, stay below OTHER, and the capture's level must follow the sample's
to within WHOLE seconds of its end, plus the tail that the capture device
itself holds: QEMU's USB audio writes zeros for what was still in its
buffer when the guest stops its stream at a sound's end (--tail, 0 by
default). The noise must have played (blocks correlating at 0.5 or more)
for at least CUT_MIN and at most CUT_MAX seconds.
"""
import os
import sys

import numpy

RATE = 22050
BAND = 5000
MATCH = 0.8
OTHER = 0.65
WHOLE = 0.1
ONSET = 10
PASSED = 0.5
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


def ncc(capture, ref, lo, hi, first=None):
    """Best lag in [lo, hi) of ref in capture and its Pearson coefficient;
    with first, the earliest lag whose coefficient reaches it, if any."""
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
    if first is not None and (r >= first).any():
        best = int(numpy.argmax(r >= first))
    return lo + best, float(r[best])


def first_start(capture, ref, lo, hi):
    """The first lag in [lo, hi) where ref correlates at PASSED, or its best
    lag if none does, taken to the best lag within half of ref after it: a
    tonal sound correlates at PASSED a good part of a period early, and the
    same sound again starts a whole sound later."""
    lag = ncc(capture, ref, lo, hi, PASSED)[0]
    return ncc(capture, ref, lag, lag + len(ref) // 2)[0]


def track(capture, ref, lag):
    """The correlation of each 20 ms block of ref with the capture from lag
    on, each at its best offset from 2 ms before to 100 ms after the block
    before: the guest's stream may slip a little against the sample."""
    block = RATE // 50
    back, ahead = RATE // 500, RATE // 10
    quiet = 1e-6 * block * 32768.0 ** 2
    off, cors = 0, []
    for i in range(len(ref) // block):
        y = ref[i * block:(i + 1) * block]
        y = y - y.mean()
        ey = numpy.dot(y, y)
        lo = max(lag + i * block + off - back, 0)
        w = capture[lo:lag + i * block + off + ahead + block]
        if len(w) < block:
            cors.append(0.0)
            continue
        c1 = numpy.concatenate(([0.0], numpy.cumsum(w)))
        c2 = numpy.concatenate(([0.0], numpy.cumsum(w * w)))
        s1, s2 = c1[block:] - c1[:-block], c2[block:] - c2[:-block]
        var = numpy.maximum(s2 - s1 * s1 / block, 0.0)
        if ey < quiet:
            cors.append(1.0 if var.min() < quiet else 0.0)
            continue
        r = numpy.correlate(w, y, "valid") / numpy.sqrt(var * ey + 1e-9)
        k = int(numpy.argmax(r))
        cors.append(float(r[k]))
        off = lo + k - (lag + i * block)
    return numpy.array(cors) if cors else numpy.zeros(1)


def levels(x):
    """The RMS level of each 10 ms block."""
    block = RATE // 100
    n = len(x) // block
    return numpy.sqrt((x[:n * block].reshape(n, block) ** 2).mean(axis=1))


def lasting(capture, ref, lag):
    """Seconds of ref, from its start, during which the capture's level
    follows the sample's (within a factor of 2 of the ratio of their first
    0.2 s, or both below 1 % of their peaks): a sound cut short, or another
    sound starting, ends it."""
    r = levels(ref)
    c = levels(capture[lag:lag + len(ref)])
    if len(c) == 0 or c.max() == 0:
        return 0.0
    head = slice(0, 20)
    ratio = c[head].sum() / max(r[head].sum(), 1e-9)
    count = 0
    for k in range(len(r)):
        if k >= len(c):
            break
        quiet = r[k] < 0.01 * r.max() and c[k] < 0.01 * c.max()
        if not quiet and not 0.5 <= c[k] / max(ratio * r[k], 1e-9) <= 2.0:
            break
        count += 1
    return count * (RATE // 100) / RATE


def main(argv):
    tail = 0.0
    if len(argv) > 1 and argv[1].startswith("--tail="):
        tail = float(argv[1][len("--tail="):])
        argv = argv[:1] + argv[2:]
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
        for want in expected.split(","):
            if want == "long":
                head = noise[:RATE // 20]
                lag = first_start(capture, head, at, len(capture))
                # The noise is counted from its first block that correlates,
                # within its first 0.1 s: the guest's mixer may fade it in.
                cors = track(capture, noise, lag)
                start = next((i for i in range(min(5, len(cors))) if cors[i] >= 0.5), 0)
                cors = cors[start:]
                n = int(numpy.argmax(cors < 0.5)) if (cors < 0.5).any() else len(cors)
                r, secs = (float(cors[:n].mean()) if n else 0.0), n / 50
                good = r >= MATCH and CUT_MIN <= secs <= CUT_MAX
                print(f"{name}: the long sound at {lag / RATE:.2f} s, correlation {r:.3f}, "
                      f"played {secs:.2f} s of {len(noise) / RATE:.0f} s: "
                      f"{'ok' if good else 'FAIL'}")
                ok &= good
                at = lag + int(secs * RATE)
                continue
            ref = samples[want]
            window = (at, at + ONSET * RATE)
            match = {}
            for n, s in samples.items():
                lag_n = first_start(capture, s, *window) if n == want else ncc(capture, s, *window)[0]
                match[n] = (lag_n, float(track(capture, s, lag_n).mean()))
            lag, r = match[want]
            worst = max((n for n in match if n != want), key=lambda n: match[n][1])
            secs, own = lasting(capture, ref, lag), len(ref) // (RATE // 100) / 100
            good = r >= MATCH and match[worst][1] < OTHER and secs >= own - WHOLE - tail
            print(f"{name}: {want} at {lag / RATE:.2f} s, correlation {r:.3f} "
                  f"(next best {worst} {match[worst][1]:.3f}), lasting {secs:.2f} s "
                  f"of its {own:.2f} s: {'ok' if good else 'FAIL'}")
            ok &= good
            at = lag + len(ref)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
