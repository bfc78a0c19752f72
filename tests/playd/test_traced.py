"""quillhorn-traced from outside: one line per datagram on standard output
when started by hand, one journal entry per datagram under socket
activation, control bytes escaped either way."""

import json
import os
import subprocess
import sys
import unittest

from rig import TRACED, WAIT, send_udp, udp_bound, wait_for

# Datagrams and the lines they become.
CASES = [
    (b"12:00:00.000 main() start\n", "12:00:00.000 main() start"),
    (b"body=\x1b[2J\x1b]0;owned\x07\n", "body=\\x1b[2J\\x1b]0;owned\\x07"),
    (b"a\nb\r\tc\\d\n", "a\\nb\\r\\tc\\\\d"),
    (b"K\xc3\xa4se \x7f\x9b\xff", "K\\xc3\\xa4se \\x7f\\x9b\\xff"),
    (b"", ""),
    (b"no line feed", "no line feed"),
]

# Run in a mount namespace of its own: a journal socket of this test at the
# path libsystemd sends to, and the collector under socket activation.
JOURNAL = r'''
import json, os, socket, subprocess, sys
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
os.makedirs("/run/systemd/journal")
j = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
j.bind("/run/systemd/journal/socket")
j.settimeout(5)
traced = subprocess.Popen(["systemd-socket-activate", "--datagram", "-l",
                           "127.0.0.1:9514", sys.argv[1]],
                          stderr=subprocess.DEVNULL)
sys.path.insert(0, sys.argv[3])
from rig import udp_bound, wait_for
wait_for(lambda: udp_bound(9514))
out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
entries = []
try:
    for data in json.loads(sys.argv[2]):
        out.sendto(data.encode("latin-1"), ("127.0.0.1", 9514))
        entries.append(j.recv(1 << 16).decode("latin-1"))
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


class Collector(unittest.TestCase):
    def test_by_hand_one_escaped_line_per_datagram(self):
        p = subprocess.Popen([TRACED, "--port=9514"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.addCleanup(p.stderr.close)
        self.addCleanup(p.stdout.close)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        self.assertTrue(wait_for(lambda: udp_bound(9514)))
        for data, _ in CASES:
            send_udp(9514, data)
        for _, want in CASES:
            self.assertEqual(p.stdout.readline().decode("ascii"), want + "\n")

    def test_under_socket_activation_one_journal_entry_per_datagram(self):
        sent = json.dumps([d.decode("latin-1") for d, _ in CASES])
        r = subprocess.run(["unshare", "-m", "--propagation", "private",
                            sys.executable, "-c", JOURNAL, TRACED, sent,
                            os.path.dirname(os.path.abspath(__file__))],
                           capture_output=True, timeout=WAIT * 3)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        entries = json.loads(r.stdout)
        self.assertEqual(len(entries), len(CASES))
        for entry, (_, want) in zip(entries, CASES):
            f = fields(entry)
            self.assertEqual(f["MESSAGE"], [want])
            self.assertEqual(f["SYSLOG_IDENTIFIER"], ["quillhorn"])

    def test_bad_port_is_refused(self):
        for arg in ("--port=0", "--port=65536", "--port=x", "--port=", "-p"):
            with self.subTest(arg=arg):
                r = subprocess.run([TRACED, arg], capture_output=True, timeout=WAIT)
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"usage", r.stderr)


if __name__ == "__main__":
    unittest.main()
