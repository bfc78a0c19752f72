"""The installed tree: the programs, settings, units and sample sounds where
the package takes them from, and units that systemd accepts."""

import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.environ.get("QUILLHORN_ROOT")
UNITS = ["quillhorn-playd.socket", "quillhorn-playd-control.socket",
         "quillhorn-playd.service",
         "quillhorn-traced.socket", "quillhorn-traced.service",
         "quillhorn-admind.socket", "quillhorn-admind.service"]
UNIT_DIR = "usr/lib/systemd/system"


@unittest.skipUnless(ROOT, "QUILLHORN_ROOT names no tree installed with prefix /usr")
class Installed(unittest.TestCase):
    def test_the_tree_holds_the_playback_side(self):
        want = ["etc/quillhorn/playd.conf", "usr/bin/quillhorn-play",
                "usr/sbin/quillhorn-playd", "usr/sbin/quillhorn-traced",
                "usr/sbin/quillhorn-admind", "usr/sbin/quillhorn-passwd"]
        want += [UNIT_DIR + "/" + u for u in UNITS]
        want += ["usr/share/quillhorn/sounds/conte%d.wav" % i for i in range(7)]
        want += ["usr/lib/sysusers.d/quillhorn-playd.conf"]
        for path in want:
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(os.path.join(ROOT, path)))
        self.assertLessEqual(len("/usr/bin/quillhorn-play"), 23)

    def test_systemd_analyze_verify(self):
        # A root of its own: the installed tree and the host's targets the
        # units name, so that verify checks the installed programs.
        root = tempfile.mkdtemp(prefix="qhu")
        self.addCleanup(shutil.rmtree, root)
        shutil.copytree(ROOT, root, dirs_exist_ok=True, symlinks=True)
        units = os.path.join(root, UNIT_DIR)
        for name in os.listdir("/lib/systemd/system"):
            if name.endswith(".target"):
                shutil.copy(os.path.join("/lib/systemd/system", name), units)
        r = subprocess.run(["systemd-analyze", "--root=" + root, "verify"] +
                           [os.path.join(units, u) for u in UNITS],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")


if __name__ == "__main__":
    unittest.main()
