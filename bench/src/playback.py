#!/usr/bin/env python3
"""Playback benchmark: one playback side behind lighttpd and the handler.
Measures the time from a press (the HTTP request sent) to the start of the
playback command, over presses one at a time; the side's resident memory
idle and after presses 20 at a time; its CPU time while idle. Prints one
line of figures.

  playback.py SIDE WORK HANDLER PLAYER PORT PRESSES LOAD_PRESSES IDLE_S -- CMD...

SIDE names the side in the output; CMD starts it (its processes form the
side); PLAYER is the program the handler starts."""

import concurrent.futures
import http.client
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

MARK_PORT = 18490


def tree(root):
    """The process and all its descendants."""
    kids = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        kids.setdefault(ppid, []).append(int(pid))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def side_processes(root, exclude):
    """The side's own processes: the tree less the playback commands."""
    procs = []
    for p in tree(root):
        try:
            with open("/proc/%d/cmdline" % p, "rb") as f:
                if f.read().split(b"\0")[0].endswith(exclude.encode()):
                    continue
        except OSError:
            continue
        procs.append(p)
    return procs


def rss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def press(port, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("POST", "/cgi-bin/quillhorn?play", body,
                     {"Content-Type": "application/x-www-form-urlencoded"})
        conn.getresponse().read()
    finally:
        conn.close()


def main():
    sep = sys.argv.index("--")
    side, work, handler, player, port, presses, load, idle = sys.argv[1:sep]
    cmd = sys.argv[sep + 1:]
    port, presses, load, idle = int(port), int(presses), int(load), float(idle)
    root = os.path.join(work, "htdocs")
    os.makedirs(os.path.join(root, "cgi-bin"), exist_ok=True)
    shutil.copy(handler, os.path.join(root, "cgi-bin", "quillhorn"))
    with open(os.path.join(root, "VxMaskeB.htm"), "w") as f:
        f.write("<html></html>\n")
    sounds = os.path.join(work, "sounds")
    os.makedirs(sounds, exist_ok=True)
    for i in range(7):
        open(os.path.join(sounds, "conte%d.wav" % i), "w").close()
    conf = os.path.join(work, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write('''server.document-root = "%s"
server.bind = "127.0.0.1"
server.port = %d
server.errorlog = "%s/error.log"
server.modules = ("mod_setenv", "mod_cgi")
server.max-connections = 256
$HTTP["url"] == "/cgi-bin/quillhorn" { cgi.assign = ("" => "") }
setenv.set-environment = (
  "QUILLHORN_PLAYER" => "%s",
  "QUILLHORN_WAVE_FILE" => "%s/conte?.wav",
  "QUILLHORN_PLAYD_SOCKET" => "%s/play.sock",
)
''' % (root, port, work, player, sounds, work))

    marks = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    marks.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    marks.bind(("127.0.0.1", MARK_PORT))
    marks.settimeout(5)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    web = subprocess.Popen(["lighttpd", "-D", "-f", conf], stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(1)
        procs = side_processes(proc.pid, "mark_player")
        rss_idle = rss_kib(procs)
        before = cpu_ticks(procs)
        time.sleep(idle)
        cpu_idle = (cpu_ticks(procs) - before) * 1000 // os.sysconf("SC_CLK_TCK")

        lat = []
        for i in range(presses):
            t0 = time.monotonic_ns()
            press(port, "S%d=%d" % (i % 6 + 1, i % 6 + 1))
            try:
                t1 = int(marks.recv(64))
            except socket.timeout:
                continue
            lat.append((t1 - t0) / 1000.0)
        with concurrent.futures.ThreadPoolExecutor(20) as pool:
            list(pool.map(lambda i: press(port, "S%d=1" % (i % 6 + 1)), range(load)))
        time.sleep(1.5)
        procs = side_processes(proc.pid, "mark_player")
        rss_load = rss_kib(procs)
        lat.sort()
        p95 = lat[max(0, int(round(0.95 * len(lat))) - 1)] if lat else 0
        print("%s %d %.0f %.0f %d %d %d %d" % (
            side, len(lat), statistics.median(lat) if lat else 0, p95,
            rss_idle, rss_load, cpu_idle, len(procs)))
    finally:
        web.terminate()
        web.wait()
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait()


main()
