"""quillhorn-traced from outside: one line per datagram on standard output
when started by hand, one journal entry per datagram under systemd, control
bytes escaped either way."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

from rig import TRACED, WAIT, read_line, send_play, send_udp, udp_bound, wait_for

# Datagrams and the lines they become.
CASES = [
    (b"12:00:00.000 main() start\n", "12:00:00.000 main() start"),
    (b"body=\x1b[2J\x1b]0;owned\x07\n", "body=\\x1b[2J\\x1b]0;owned\\x07"),
    (b"a\nb\r\tc\\d\n", "a\\nb\\r\\tc\\\\d"),
    (b"K\xc3\xa4se \x7f\x9b\xff", "K\\xc3\\xa4se \\x7f\\x9b\\xff"),
    (b"", ""),
    (b"no line feed", "no line feed"),
    # Only the line's own end goes.
    (b"two\n\n", "two\\n"),
]

# Run in a mount namespace of its own: a journal socket of this test at the
# path libsystemd sends to, and the collector as systemd starts it: under
# socket activation, or as a service whose standard output is the journal
# stream, which systemd names in JOURNAL_STREAM.
JOURNAL = r'''
import json, os, socket, subprocess, sys
how, traced_path, sent, rig = sys.argv[1:]
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
os.makedirs("/run/systemd/journal")
j = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
j.bind("/run/systemd/journal/socket")
j.settimeout(5)
if how == "socket activation":
    traced = subprocess.Popen(["systemd-socket-activate", "--datagram", "-l",
                               "127.0.0.1:9514", traced_path],
                              stderr=subprocess.DEVNULL)
else:
    stream = open("/run/stream", "w")
    st = os.fstat(stream.fileno())
    traced = subprocess.Popen([traced_path], stdout=stream,
                              env=dict(os.environ, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino)))
sys.path.insert(0, rig)
from rig import udp_bound, wait_for
if not wait_for(lambda: udp_bound(9514)):
    sys.exit("nothing bound 127.0.0.1:9514")
out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
entries = []
try:
    for data in json.loads(sent):
        out.sendto(data.encode("latin-1"), ("127.0.0.1", 9514))
        try:
            entries.append(j.recv(1 << 16).decode("latin-1"))
        except socket.timeout:
            sys.exit("no journal entry within 5 s for the datagram %r" % data)
finally:
    traced.kill()
    traced.wait()
print(json.dumps(entries))
'''


def fields(entry):
    """The native journal protocol: "KEY=value" lines, or KEY, a line feed, a
    64-bit little-endian length and the raw value."""
    out = {}
    data = entry.encode("latin-1")
    while data:
        nl = data.index(b"\n")
        head = data[:nl]
        if b"=" in head:
            k, v = head.split(b"=", 1)
            data = data[nl + 1:]
        else:
            n = int.from_bytes(data[nl + 1:nl + 9], "little")
            k, v = head, data[nl + 9:nl + 9 + n]
            data = data[nl + 10 + n:]
        out.setdefault(k.decode(), []).append(v.decode("latin-1"))
    return out


def knock_tcp():
    try:
        socket.create_connection(("127.0.0.1", 9514), WAIT).close()
    except ConnectionResetError:
        pass  # the collector refused the socket before the handshake ended


class Collector(unittest.TestCase):
    def test_by_hand_one_escaped_line_per_datagram(self):
        # A JOURNAL_STREAM inherited from elsewhere names another file.
        p = subprocess.Popen([TRACED, "--port=9514"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, bufsize=0,
                             env=dict(os.environ, JOURNAL_STREAM="1:1"))
        self.addCleanup(p.stderr.close)
        self.addCleanup(p.stdout.close)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        self.assertTrue(wait_for(lambda: udp_bound(9514)))
        for data, _ in CASES:
            send_udp(9514, data)
        for data, want in CASES:
            self.assertEqual(read_line(p.stdout, "line for the datagram %r" % data),
                             want + "\n")

    def test_under_systemd_one_journal_entry_per_datagram(self):
        sent = json.dumps([d.decode("latin-1") for d, _ in CASES])
        for how in ("socket activation", "journal stream"):
            with self.subTest(how=how):
                r = subprocess.run(["unshare", "-m", "--propagation", "private",
                                    sys.executable, "-c", JOURNAL, how, TRACED, sent,
                                    os.path.dirname(os.path.abspath(__file__))],
                                   capture_output=True, timeout=WAIT * 3)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                entries = json.loads(r.stdout)
                self.assertEqual(len(entries), len(CASES))
                for entry, (_, want) in zip(entries, CASES):
                    f = fields(entry)
                    self.assertEqual(f["MESSAGE"], [want])
                    self.assertEqual(f["SYSLOG_IDENTIFIER"], ["quillhorn"])

    def test_a_socket_other_than_one_udp_socket_is_refused(self):
        folder = tempfile.mkdtemp(prefix="qht")
        self.addCleanup(shutil.rmtree, folder)
        unix = os.path.join(folder, "sock")
        # What to listen on, and the first connection or datagram, on which
        # systemd-socket-activate starts the collector.
        cases = [
            ("a TCP socket", ["-l", "127.0.0.1:9514"], knock_tcp),
            ("a Unix datagram socket", ["--datagram", "-l", unix],
             lambda: send_play(unix, b"x")),
            ("two UDP sockets",
             ["--datagram", "-l", "127.0.0.1:9514", "-l", "127.0.0.1:9516"],
             lambda: send_udp(9514, b"x")),
        ]
        for what, listen, knock in cases:
            with self.subTest(what):
                p = subprocess.Popen(["systemd-socket-activate"] + listen + [TRACED],
                                     stderr=subprocess.PIPE, bufsize=0)
                self.addCleanup(p.stderr.close)
                self.addCleanup(p.wait)
                self.addCleanup(p.kill)
                ready = "Listening on " + listen[-1]
                while not read_line(p.stderr, repr(ready)).startswith(ready):
                    pass
                knock()
                self.assertEqual(p.wait(WAIT), 1)
                self.assertIn(b"quillhorn-traced: expected one UDP socket\n",
                              p.stderr.read())

    def test_bad_port_is_refused(self):
        for arg in ("--port=0", "--port=65536", "--port=x", "--port=", "-p"):
            with self.subTest(arg=arg):
                r = subprocess.run([TRACED, arg], capture_output=True, timeout=WAIT)
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"usage", r.stderr)


if __name__ == "__main__":
    unittest.main()
