"""Shared parts of the playback tests: the built programs, a sounds
directory, ALSA's file plugin handing each playback to the sink program (at
the sample rate when asked), and the daemon started by hand with its log
caught line by line."""

import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BUILD = os.path.abspath(os.environ.get("QUILLHORN_BUILD", "build/host"))
PLAYD = os.path.join(BUILD, "playd", "quillhorn-playd")
PLAY = os.path.join(BUILD, "playd", "quillhorn-play")
TRACED = os.path.join(BUILD, "traced", "quillhorn-traced")
HANDLER = os.path.join(BUILD, "cgi", "quillhorn")
# Runs a program with openat2() failing as under the service's seccomp filter.
NO_OPENAT2 = os.path.join(BUILD, "no-openat2")
# Preloaded, makes the device report an underrun as dmix does on a card.
PCM_XRUN = os.path.join(BUILD, "pcm-xrun.so")
# Preloaded, keeps the device from starting by itself.
PCM_NOSTART = os.path.join(BUILD, "pcm-nostart.so")
# Preloaded, makes the device play slower than its rate, or not at all.
PCM_SLOW = os.path.join(BUILD, "pcm-slow.so")
SOUNDS = os.path.join(BUILD, "playd", "sounds")
RATE_BYTES = 22050 * 2  # the sample sounds: 16-bit mono at 22050 Hz
WAIT = 10
SINK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sink.py")


def samples(path):
    """The sample bytes of a wave file made by the build (a 44-byte header)."""
    with open(path, "rb") as f:
        return f.read()[44:]


def wait_for(cond, timeout=WAIT, step=0.01):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(step)
    return cond()


def read_line(f, what, timeout=WAIT):
    """The next line of the unbuffered pipe f as text, within timeout;
    otherwise a failure that says what was awaited."""
    end = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        left = end - time.monotonic()
        if left <= 0 or not select.select([f], [], [], left)[0]:
            raise AssertionError("no %s within %d s (line so far: %r)" % (what, timeout, line))
        c = f.read(1)
        if not c:
            raise AssertionError("no %s: the output ended (line so far: %r)" % (what, line))
        line += c
    return line.decode("ascii", "replace")


def expect(cond, what, timeout=WAIT):
    """Waits until cond holds; fails naming what it waited for."""
    v = wait_for(cond, timeout)
    if not v:
        raise AssertionError("waited %g s for %s" % (timeout, what))
    return v


def udp_bound(port):
    """True once a socket of this network namespace is bound to the port."""
    with open("/proc/net/udp") as f:
        return any(line.split()[1].endswith(":%04X" % port)
                   for line in f.readlines()[1:])


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except FileNotFoundError:
        return []


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


class Sink:
    """The streams the sink program stored, one per playback, in the order
    they started."""

    def __init__(self, folder):
        self.folder = folder
        self.taken = 0

    def _names(self):
        return sorted(os.listdir(self.folder))

    def _done(self, name):
        if name.endswith(".raw"):
            return True
        return not alive(int(name.split(".")[1]))

    def started(self):
        return len(self._names())

    @property
    def bytes_now(self):
        """The size of the stream that started last."""
        names = self._names()
        if not names:
            return 0
        try:
            return os.path.getsize(os.path.join(self.folder, names[-1]))
        except FileNotFoundError:
            return 0  # renamed just now; the next look finds it

    def stream(self, timeout=WAIT):
        """The next stream once it has ended, whole or cut."""
        def ready():
            names = self._names()
            return (len(names) > self.taken and self._done(names[self.taken])
                    and names[self.taken])
        name = wait_for(ready, timeout)
        if not name:
            raise AssertionError("no stream %d ended in %s" % (self.taken, self.folder))
        self.taken += 1
        # A sink that ended between the listing and the look at its process
        # has renamed its .part already.
        base = os.path.join(self.folder, name.rsplit(".", 1)[0])
        for path in (base + ".raw", base + ".part"):
            try:
                with open(path, "rb") as f:
                    return f.read()
            except FileNotFoundError:
                pass
        raise AssertionError("stream %s vanished from %s" % (name, self.folder))


class Fixture:
    """A work folder: sounds/ with the sample sounds, an ALSA configuration
    whose default PCM is the file plugin writing into the FIFO out.fifo."""

    def __init__(self):
        # Short: the handler's player path holds at most 23 characters.
        self.dir = tempfile.mkdtemp(prefix="qhy")
        os.chmod(self.dir, 0o755)
        self.sounds = os.path.join(self.dir, "sounds")
        shutil.copytree(SOUNDS, self.sounds)
        self.streams = os.path.join(self.dir, "streams")
        os.mkdir(self.streams)
        self.asound = os.path.join(self.dir, "asound.conf")
        self.write_asound(False)
        self.socket = os.path.join(self.dir, "play.sock")
        self.control = os.path.join(self.dir, "control.sock")
        self.gain_file = os.path.join(self.dir, "gain")
        self.env = dict(os.environ, ALSA_CONFIG_PATH=self.asound,
                        QUILLHORN_PLAYD_SOCKET=self.socket)
        self.sink = None
        self.procs = []

    def sound(self, n):
        return os.path.join(self.sounds, "conte%d.wav" % n)

    def long_sound(self, seconds=10, name="long.wav"):
        """Noise in the sample sounds' form, longer than a pipe holds, so
        that a stop finds it playing however far the player ran ahead."""
        import random
        import wave
        path = os.path.join(self.sounds, name)
        rng = random.Random(7)
        with wave.open(path, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(22050)
            w.writeframes(rng.randbytes(RATE_BYTES * seconds))
        return path

    def write_asound(self, paced):
        """The default PCM: the file plugin over a null slave, piping each
        playback into the sink program."""
        pipe = "|exec %s %s %s %g" % (sys.executable, SINK, self.streams, paced)
        with open(self.asound, "w") as f:
            f.write('</usr/share/alsa/alsa.conf>\n'
                    'pcm.!default {\n  type file\n  slave.pcm { type null }\n'
                    '  file "%s"\n  format "raw"\n}\n' % pipe)

    def start_sink(self, paced=False):
        # A folder of its own: an earlier sink's stream must not count as
        # this one's.
        self.streams = tempfile.mkdtemp(prefix="streams", dir=self.dir)
        self.write_asound(paced)
        self.sink = Sink(self.streams)
        return self.sink

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
            for f in (p.stdout, p.stderr):
                if f is not None:
                    f.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Daemon:
    """quillhorn-playd started by hand, its standard error read line by
    line."""

    def __init__(self, fx, *args, command="", argv=None, ready=True, wrap=()):
        if argv is None:
            argv = list(wrap) + [PLAYD, "--config=/dev/null", "--sounds=" + fx.sounds,
                    "--socket=" + fx.socket, "--control=" + fx.control,
                    "--gain-file=" + fx.gain_file, "--keep-open=0",
                    "--command=" + command] + list(args)
        self.proc = subprocess.Popen(argv, env=fx.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        fx.procs.append(self.proc)
        self.lines = []
        self.lock = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        if ready and not self.wait_line("ready"):
            raise AssertionError("the daemon did not start: %r" % self.lines)

    def _read(self):
        for raw in self.proc.stderr:
            with self.lock:
                self.lines.append(raw.decode("ascii", "replace").rstrip("\n"))
                self.lock.notify_all()

    def wait_line(self, start, count=1, timeout=WAIT):
        """Waits until count lines begin with start; returns them."""
        end = time.monotonic() + timeout
        with self.lock:
            while True:
                got = [x for x in self.lines if x.startswith(start)]
                if len(got) >= count or time.monotonic() > end:
                    return got if len(got) >= count else None
                self.lock.wait(0.05)

    def expect_line(self, start, count=1, timeout=WAIT):
        """wait_line, failing with the log when the lines do not come."""
        got = self.wait_line(start, count, timeout)
        if got is None:
            raise AssertionError("waited %g s for %d line(s) starting %r; log ends %r"
                                 % (timeout, count, start, self.log()[-5:]))
        return got

    def log(self):
        with self.lock:
            return list(self.lines)

    def terminate(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(WAIT)


def send_play(path, request):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        s.sendto(request, path)
    finally:
        s.close()


def send_udp(port, data):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.sendto(data, ("127.0.0.1", port))
    finally:
        s.close()


# Run in a mount namespace of its own: a /dev with the real null device and
# a syslog socket of this test at /dev/log, then the command; prints the
# command's status and the messages caught.
SYSLOG = r'''
import json, os, socket, subprocess, sys, tempfile
d = tempfile.mkdtemp()
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", d], check=True)
open(d + "/null", "w").close()
subprocess.run(["mount", "--bind", "/dev/null", d + "/null"], check=True)
log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
log.bind(d + "/log")
subprocess.run(["mount", "--bind", d, "/dev"], check=True)
r = subprocess.run(json.loads(sys.argv[1]), stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=30)
log.setblocking(False)
caught = []
while True:
    try:
        caught.append(log.recv(4096).decode("utf-8", "replace"))
    except BlockingIOError:
        break
print(json.dumps([r.returncode, r.stderr.decode("utf-8", "replace"), caught]))
'''


def with_syslog(argv, env):
    """Runs argv where /dev/log is this test's; returns its exit status, its
    standard error and the syslog messages it sent."""
    import json
    r = subprocess.run(["unshare", "-m", "--propagation", "private",
                        sys.executable, "-c", SYSLOG, json.dumps(argv)],
                       env=env, capture_output=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError("syslog rig failed: %r" % r.stderr)
    return json.loads(r.stdout)


def control(path, *requests, timeout=WAIT):
    """Sends each request on one connection to the control socket; returns
    the replies."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.settimeout(timeout)
    try:
        s.connect(path)
        out = []
        for r in requests:
            s.send(r.encode())
            out.append(s.recv(4096).decode())
        return out
    finally:
        s.close()
