#!/usr/bin/env python3
"""First-audio benchmark: press -> first audio bytes at the device, in one
interleaved run over four paths, the device being ALSA's file plugin writing
into a FIFO whose reader (fifo_clock) stamps each read:

  quillhorn  lighttpd, the handler, quillhorn-play, quillhorn-playd
  cgi        lighttpd, a static C CGI and one datagram to a resident player
  daemon     one datagram to quillhorn-playd, its device open
  floor      one datagram to a resident player with the PCM ready

The datagrams come from presser, which takes the time and sends, then waits
at once: a sender that went on running, as this script would, holds back a
receiver that the scheduler puts on its processor.

Then quillhorn-playd idle for 10 s once its device is closed: wake-ups, CPU
time and proportional memory, in all and per mapped file, and the first
press after such a pause. Prints its figures; asserts nothing.

  first_audio.py WORK PLAYD PLAY HANDLER DGRAM_CGI FLOOR FIFO_CLOCK PRESSER PORT
                 ROUNDS"""

import http.client
import os
import random
import socket
import statistics
import subprocess
import sys
import threading
import time
import wave

RATE = 22050


class Card:
    """A FIFO the file plugin writes into, and the times its reads returned."""

    def __init__(self, work, name, clock):
        self.fifo = os.path.join(work, name + ".fifo")
        os.mkfifo(self.fifo)
        self.conf = os.path.join(work, name + ".asound")
        with open(self.conf, "w") as f:
            f.write('</usr/share/alsa/alsa.conf>\npcm.!default {\n  type file\n'
                    '  slave.pcm { type null }\n  file "%s"\n  format "raw"\n}\n'
                    % self.fifo)
        self.reads = []
        self.cv = threading.Condition()
        self.proc = subprocess.Popen([clock, self.fifo], stdout=subprocess.PIPE)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            t, n = line.split()
            with self.cv:
                self.reads.append((int(t), int(n)))
                self.cv.notify_all()

    def first_after(self, t0, timeout=2.0):
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for t, _ in reversed(self.reads):
                    if t < t0:
                        break
                later = [t for t, _ in self.reads if t >= t0]
                if later:
                    return later[0]
                left = end - time.monotonic()
                if left <= 0:
                    raise SystemExit("first_audio: no audio bytes within %.0f s" % timeout)
                self.cv.wait(left)


def sound(path, seconds=0.05):
    rng = random.Random(3)
    data = bytes(rng.randrange(1, 255) for _ in range(int(RATE * seconds) * 2))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(data)
    return data


def wait_socket(path, proc, what):
    end = time.monotonic() + 10
    while not os.path.exists(path):
        if proc.poll() is not None or time.monotonic() > end:
            raise SystemExit("first_audio: %s did not start" % what)
        time.sleep(0.01)


def percentile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(q * (len(xs) - 1))))]


def idle(pid, seconds):
    def sample():
        with open("/proc/%d/status" % pid) as f:
            st = dict(line.split(":", 1) for line in f)
        switches = int(st["voluntary_ctxt_switches"]) + int(st["nonvoluntary_ctxt_switches"])
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return switches, int(fields[11]) + int(fields[12])
    s0, c0 = sample()
    time.sleep(seconds)
    s1, c1 = sample()
    pss = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
    tick = os.sysconf("SC_CLK_TCK")
    return s1 - s0, (c1 - c0) * 1000 // tick, pss


def pss_by_file(pid):
    """PSS in KiB per mapped file (its base name), anonymous memory, stack."""
    by = {}
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if len(head) >= 5 and "-" in head[0] and not head[0].endswith(":"):
                path = head[5] if len(head) > 5 else "[anonymous]"
                name = os.path.basename(path) if path.startswith("/") else path
            elif line.startswith("Pss:") and name is not None:
                by[name] = by.get(name, 0) + int(head[1])
    return sorted(by.items(), key=lambda kv: -kv[1])


def main():
    work, playd, play, handler, dgram_cgi, floor, clock, presser_bin, port, rounds = \
        sys.argv[1:11]
    port, rounds = int(port), int(rounds)
    sounds = os.path.join(work, "sounds")
    os.makedirs(sounds)
    samples = sound(os.path.join(sounds, "conte1.wav"))
    raw = os.path.join(work, "sound.raw")
    with open(raw, "wb") as f:
        f.write(samples)
    procs = []
    try:
        pcard = Card(work, "playd", clock)
        fcard = Card(work, "floor", clock)
        procs += [pcard.proc, fcard.proc]
        psock = os.path.join(work, "play.sock")
        fsock = os.path.join(work, "floor.sock")
        d = subprocess.Popen([playd, "--config=/dev/null", "--sounds=" + sounds,
                              "--socket=" + psock, "--control=" + work + "/control.sock",
                              "--gain-file=" + work + "/gain", "--keep-open=3000"],
                             env=dict(os.environ, ALSA_CONFIG_PATH=pcard.conf),
                             stderr=open(os.path.join(work, "playd.log"), "w"))
        procs.append(d)
        fl = subprocess.Popen([floor, fsock, raw, str(RATE)],
                              env=dict(os.environ, ALSA_CONFIG_PATH=fcard.conf))
        procs.append(fl)
        wait_socket(psock, d, "quillhorn-playd")
        wait_socket(fsock, fl, "the resident player")
        root = os.path.join(work, "htdocs")
        os.makedirs(os.path.join(root, "cgi-bin"))
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "..", "..", "deploy", "htdocs", "VxMaskeB.htm"), "rb") as f:
            page = f.read()
        with open(os.path.join(root, "VxMaskeB.htm"), "wb") as f:
            f.write(page)
        for src, name in ((handler, "quillhorn"), (dgram_cgi, "dgram")):
            with open(src, "rb") as f, open(os.path.join(root, "cgi-bin", name), "wb") as g:
                g.write(f.read())
            os.chmod(os.path.join(root, "cgi-bin", name), 0o755)
        conf = os.path.join(work, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write('''server.document-root = "%s"
server.bind = "127.0.0.1"
server.port = %d
server.modules = ("mod_setenv", "mod_cgi")
$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }
setenv.set-environment = (
  "QUILLHORN_PLAYER" => "%s",
  "QUILLHORN_WAVE_FILE" => "%s/conte?.wav",
  "QUILLHORN_PLAYD_SOCKET" => "%s",
  "BENCH_PLAY_SOCKET" => "%s",
)
''' % (root, port, play, sounds, psock, fsock))
        web = subprocess.Popen(["lighttpd", "-D", "-f", conf],
                               stderr=open(os.path.join(work, "lighttpd.log"), "w"))
        procs.append(web)
        end = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                break
            except OSError:
                if time.monotonic() > end:
                    raise SystemExit("first_audio: lighttpd did not start")
                time.sleep(0.02)

        def web(url):
            def press():
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                c.connect()
                t0 = time.monotonic_ns()
                c.request("POST", url, b"S1=1",
                          {"Content-Type": "application/x-www-form-urlencoded"})
                return t0, c
            return press

        wav = os.path.join(sounds, "conte1.wav")
        presser = subprocess.Popen([presser_bin, psock, wav, fsock, "/sound.wav"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        procs.append(presser)

        # The time before the command bounds the search for the first audio
        # bytes; the presser's own time of the send is asked for afterwards.
        def datagram(target):
            def press():
                t = time.monotonic_ns()
                presser.stdin.write(b"%d" % target)
                presser.stdin.flush()
                return t, None
            return press

        def sent_at():
            presser.stdin.write(b"r")
            presser.stdin.flush()
            t = int(presser.stdout.readline())
            if t < 0:
                raise SystemExit("first_audio: the presser could not send")
            return t

        paths = {
            "quillhorn": (web("/cgi-bin/quillhorn?play"), pcard),
            "cgi": (web("/cgi-bin/dgram"), fcard),
            "daemon": (datagram(0), pcard),
            "floor": (datagram(1), fcard),
        }
        got = {name: [] for name in paths}
        order = list(paths)
        rng = random.Random(19)
        for r in range(rounds + 5):
            rng.shuffle(order)
            for name in order:
                press, card = paths[name]
                t0, conn = press()
                try:
                    t1 = card.first_after(t0)
                except SystemExit:
                    raise SystemExit("first_audio: no audio bytes within 2 s on the path "
                                     + name)
                if conn is None:
                    t0 = sent_at()
                if r >= 5:  # the first rounds warm everything up
                    got[name].append((t1 - t0) / 1e6)
                if conn is not None:
                    conn.getresponse().read()
                    conn.close()
                time.sleep(0.03)  # the sound has played out
        print("first audio bytes after a press, %d interleaved presses per path (ms), "
              "device: ALSA file plugin over null into a FIFO" % rounds)
        print("  %-10s %8s %8s" % ("path", "p50", "p95"))
        for name in ("quillhorn", "cgi", "daemon", "floor"):
            print("  %-10s %8.3f %8.3f" % (name, statistics.median(got[name]),
                                           percentile(got[name], 0.95)))
        q50, q95 = statistics.median(got["quillhorn"]), percentile(got["quillhorn"], 0.95)
        c50, c95 = statistics.median(got["cgi"]), percentile(got["cgi"], 0.95)
        d50, f50 = statistics.median(got["daemon"]), statistics.median(got["floor"])
        print("  quillhorn / cgi: p50 %.2f, p95 %.2f (goal <= 2.2 each)" % (q50 / c50, q95 / c95))
        print("  daemon / floor:  p50 %.2f (goal <= 1.5)" % (d50 / f50))
        # Idle once the device is closed: it closes 3 s after the last sound.
        time.sleep(4)
        wakeups, cpu_ms, pss = idle(d.pid, 10)
        print("quillhorn-playd idle for 10 s with its device closed: %d wake-ups, "
              "%d ms CPU time, PSS %d KiB (goals 0, 0, <= 512)" % (wakeups, cpu_ms, pss))
        print("  PSS per mapping (KiB): " + ", ".join(
            "%s %d" % kv for kv in pss_by_file(d.pid) if kv[1] > 0))
        # The first press after a pause, once the device has closed again.
        after = []
        for i in range(5):
            if i > 0:
                time.sleep(3.5)
            t0, _ = paths["daemon"][0]()
            t1 = pcard.first_after(t0)
            after.append((t1 - sent_at()) / 1e6)
        print("  first press after the device closed, 5 presses (ms): median %.3f, "
              "max %.3f" % (statistics.median(after), max(after)))
    finally:
        for p in procs:
            p.kill()
            p.wait()


main()
