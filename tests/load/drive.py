#!/usr/bin/env python3
"""Load driver: many requests, a few at a time, against the handler behind a
web server on loopback. Every response must be complete and correct, every
stop must reach UDP 127.0.0.1:9515, every play must start the stand-in
player, and no handler process may remain. Prints the figures; exits 1 when
any of them is off."""

import argparse
import concurrent.futures
import http.client
import os
import random
import socket
import sys
import threading
import time

PREFIX = "Fehler: URL nicht erkannt, query_string="
SELECTORS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
# Query strings the server passes on unchanged; the page shows them escaped.
BAD_QUERIES = ["status", "Play", "play&x=1", "play%20", "", "a%3Cb%3E", "x=%221%22&y"]


def escape(s):
    return (s.replace("&", "&amp;").replace("<", "&lt;")
            .replace(">", "&gt;").replace('"', "&quot;"))


def error_page(query):
    return ("<HTML>\n<BODY>\n<H3>" + escape(PREFIX + query) +
            "</H3><P>\n</BODY>\n</HTML>\n").encode("latin-1")


class StopCatcher(threading.Thread):
    """Counts the datagrams that reach 127.0.0.1:9515."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.sock.bind(("127.0.0.1", 9515))
        self.sock.settimeout(0.2)
        self.stops = 0
        self.other = 0
        self.running = True

    def run(self):
        while self.running:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if data == b"STOP":
                self.stops += 1
            else:
                self.other += 1


def plan(count, rng):
    """The requests in order: (kind, body or query, expected wave file)."""
    reqs = []
    for i in range(count):
        kind = ("play", "stop", "error")[i % 3]
        if kind == "play":
            sel = rng.choice(SELECTORS)
            reqs.append(("play", "S%s=x" % sel, "/w/c%s.wav" % sel))
        elif kind == "stop":
            reqs.append(("stop", rng.choice(["STOP", "STOP=Stopp", "xSTOPx S5"]), None))
        else:
            reqs.append(("error", rng.choice(BAD_QUERIES), None))
    rng.shuffle(reqs)
    return reqs


def one(port, page, req, timeout):
    """Sends one request; returns None when the response is right, else why."""
    kind, arg, _ = req
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        if kind == "error":
            conn.request("GET", "/cgi-bin/quillhorn?" + arg)
            want_status, want_body = 400, error_page(arg)
        else:
            conn.request("POST", "/cgi-bin/quillhorn?play", body=arg.encode(),
                         headers={"Content-Type": "application/x-www-form-urlencoded"})
            want_status, want_body = 200, page
        resp = conn.getresponse()
        body = resp.read()
        ctype = resp.getheader("Content-Type", "")
    except (OSError, http.client.HTTPException) as e:
        return "%s %r: %s" % (kind, arg, e)
    finally:
        conn.close()
    if resp.status != want_status or ctype != "text/html" or body != want_body:
        return "%s %r: status %d, type %r, %d bytes" % (kind, arg, resp.status, ctype, len(body))
    return None


def leftovers(exe, uid):
    """Processes still running the handler (or any of the server's user
    but the server itself), zombies included."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
            with open("/proc/%s/status" % pid) as f:
                status = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        state = stat[stat.rindex(")") + 2]
        puid = int(status.split("Uid:")[1].split()[0])
        try:
            mine = os.readlink("/proc/%s/exe" % pid) == exe
        except OSError:
            mine = False
        if mine or (uid is not None and puid == uid and comm != "lighttpd"):
            found.append("%s %s %s" % (pid, comm, state))
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--page", required=True, help="the form page file")
    ap.add_argument("--starts", required=True, help="the stand-in player's record")
    ap.add_argument("--exe", required=True, help="the handler binary the server runs")
    ap.add_argument("--uid", type=int, help="the server's own user, when it has one")
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--parallel", type=int, default=16)
    ap.add_argument("--time-limit", type=float, default=240)
    args = ap.parse_args()

    with open(args.page, "rb") as f:
        page = f.read()
    reqs = plan(args.requests, random.Random(9514))
    catcher = StopCatcher()
    catcher.start()

    started = time.monotonic()
    deadline = started + args.time_limit
    failures = []
    with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
        futures = [pool.submit(one, args.port, page, r, 30) for r in reqs]
        for fut in futures:
            left = max(0.1, deadline - time.monotonic())
            try:
                err = fut.result(timeout=left)
            except concurrent.futures.TimeoutError:
                err = "no response within the time limit"
            if err:
                failures.append(err)
        if time.monotonic() > deadline:
            for fut in futures:
                fut.cancel()
    elapsed = time.monotonic() - started

    want_stops = sum(1 for r in reqs if r[0] == "stop")
    want_waves = sorted(r[2] for r in reqs if r[0] == "play")
    # The sound side and the player run on after the response; give them
    # a bounded while to finish.
    waves = []
    rest = []
    settle = time.monotonic() + 20
    while True:
        try:
            with open(args.starts) as f:
                waves = sorted(f.read().split())
        except OSError:
            waves = []
        rest = leftovers(args.exe, args.uid)
        if (catcher.stops >= want_stops and len(waves) >= len(want_waves) and not rest) \
                or time.monotonic() > settle:
            break
        time.sleep(0.1)
    catcher.running = False

    counts = {k: sum(1 for r in reqs if r[0] == k) for k in ("play", "stop", "error")}
    print("load: %d requests (%d play, %d stop, %d error), %d at a time, in %.1f s"
          % (len(reqs), counts["play"], counts["stop"], counts["error"], args.parallel, elapsed))
    print("load: responses complete and correct: %d of %d" % (len(reqs) - len(failures), len(reqs)))
    print("load: stop datagrams received on 9515: %d of %d (other datagrams: %d)"
          % (catcher.stops, want_stops, catcher.other))
    print("load: player starts recorded: %d of %d (wave files %s)"
          % (len(waves), len(want_waves), "as sent" if waves == want_waves else "DIFFER"))
    print("load: handler processes left behind: %d" % len(rest))
    for f in failures[:10]:
        print("load: wrong response: " + f)
    for p in rest[:10]:
        print("load: left behind: " + p)
    ok = (not failures and catcher.stops == want_stops and catcher.other == 0
          and waves == want_waves and not rest)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
