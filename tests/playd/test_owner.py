"""The owner's side from outside: lighttpd with the package's snippet runs
the owner's page, which reaches quillhorn-admind over its socket; the
daemon's control socket is a stand-in that records the gain and reports
what plays. Uploads, renames, moves, deletes and the volume; the password,
foreign requests and the error cases leave everything as it was."""

import concurrent.futures
import ctypes
import base64
import http.client
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

from rig import BUILD, SOUNDS, WAIT, wait_for
from test_web import free_port

ADMIND = os.path.join(BUILD, "admind", "quillhorn-admind")
PASSWD = os.path.join(BUILD, "admind", "quillhorn-passwd")
OWNER = os.path.join(BUILD, "owner", "quillhorn-owner")
MAKE_SOUND = os.path.join(BUILD, "admind", "qh_make_sound")
REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SNIPPET = os.path.join(REPO, "packaging", "50-quillhorn.conf.in")
TEMPLATE = os.path.join(REPO, "deploy", "htdocs", "VxMaskeB.htm")
LAN = "10.77.0.1"
PASSWORD = "Tür zu!"


def private_mounts():
    """A mount namespace of this process's own, so that the full disk is a
    small tmpfs seen here alone."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


class ControlStandIn:
    """The playback daemon's control socket: gain and status as agreed."""

    def __init__(self, path):
        self.gain = -6.0
        self.status = "idle"
        self.requests = []
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.bind(path)
        self.sock.listen(8)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with c:
                while True:
                    req = c.recv(512).decode()
                    if not req:
                        break
                    self.requests.append(req)
                    if req == "status":
                        c.send(self.status.encode())
                    elif req == "gain":
                        c.send(b"gain %.1f" % self.gain)
                    elif req.startswith("gain "):
                        v = float(req[5:])
                        if -60 <= v <= 12:
                            self.gain = v
                            c.send(b"gain %.1f" % v)
                        else:
                            c.send(b"error gain out of range")
                    else:
                        c.send(b"error unknown request")


def multipart(files, extra=()):
    b = "qh" + uuid.uuid4().hex
    out = b""
    for name, value in extra:
        out += ('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                % (b, name, value)).encode()
    for name, data in files:
        out += ('--%s\r\nContent-Disposition: form-data; name="file"; filename="%s"\r\n'
                'Content-Type: application/octet-stream\r\n\r\n' % (b, name)).encode("utf-8")
        out += data + b"\r\n"
    out += ("--%s--\r\n" % b).encode()
    return "multipart/form-data; boundary=" + b, out


class Owner(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        private_mounts()
        # A private LAN address of the box, on loopback of this namespace.
        subprocess.run(["ip", "addr", "replace", LAN + "/32", "dev", "lo"], check=True)

    def setUp(self):
        d = self.dir = tempfile.mkdtemp(prefix="qho")
        self.addCleanup(shutil.rmtree, d, True)
        self.sounds = os.path.join(d, "sounds")
        self.state = os.path.join(d, "state")
        os.mkdir(self.state)
        shutil.copytree(SOUNDS, self.sounds)
        self.pwfile = os.path.join(d, "owner.passwd")
        self.control = ControlStandIn(os.path.join(d, "control.sock"))
        self.addCleanup(self.control.sock.close)
        self.admin_sock = os.path.join(d, "admin.sock")
        self.admind = None
        self.start_admind()
        self.start_lighttpd()

    def start_admind(self):
        log = open(os.path.join(self.dir, "admind.log"), "ab")
        self.admind = subprocess.Popen(
            [ADMIND, "--sounds=" + self.sounds, "--state=" + self.state,
             "--template=" + TEMPLATE, "--password-file=" + self.pwfile,
             "--control=" + self.control.sock.getsockname(),
             "--socket=" + self.admin_sock, "--client-group=root"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        log.close()
        self.addCleanup(self.stop, self.admind)
        self.assertTrue(wait_for(lambda: os.path.exists(self.admin_sock)),
                        "quillhorn-admind's socket")

    def stop(self, p):
        if p.poll() is None:
            p.terminate()
            p.wait(WAIT)

    def start_lighttpd(self):
        root = os.path.join(self.dir, "root")
        os.makedirs(root)
        # The snippet's document root links to the page the daemon makes.
        os.symlink(os.path.join(self.state, "VxMaskeB.htm"), os.path.join(root, "VxMaskeB.htm"))
        with open(SNIPPET) as f:
            snippet = f.read()
        snippet = (snippet.replace("@QUILLHORN_LIGHTTPD_ROOT@", root)
                   .replace("@QUILLHORN_OWNER_PROGRAM@", OWNER)
                   .replace("@QUILLHORN_PLAYER@", "/bin/true")
                   .replace("@QUILLHORN_WAVE_FILE@", self.sounds + "/conte?.wav")
                   .replace("@QUILLHORN_ADMIN_SOCKET@", self.admin_sock))
        self.assertIn(self.admin_sock, snippet, "the snippet names the admin socket")
        tmp = os.path.join(self.dir, "uploads")
        os.mkdir(tmp)
        self.port = free_port()
        conf = os.path.join(self.dir, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write('server.document-root = "%s"\nserver.port = %d\n'
                    'server.upload-dirs = ( "%s" )\nserver.errorlog = "%s/error.log"\n'
                    'server.modules = ( )\n%s'
                    % (self.dir, self.port, tmp, self.dir, snippet))
        p = subprocess.Popen(["lighttpd", "-D", "-f", conf], stdin=subprocess.DEVNULL)
        self.addCleanup(self.stop, p)
        self.assertTrue(wait_for(lambda: self.connectable()), "lighttpd on its port")

    def connectable(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), 1).close()
            return True
        except OSError:
            return False

    def set_password(self, pw=PASSWORD):
        r = subprocess.run([PASSWD, "--file=" + self.pwfile, "--group=root"],
                           input=(pw + "\n").encode(), capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def request(self, method, body=b"", ctype=None, password=PASSWORD, headers=None,
                path="/quillhorn/", host="127.0.0.1"):
        h = {"Host": "%s:%d" % (host, self.port)}
        if ctype:
            h["Content-Type"] = ctype
        if password is not None:
            h["Authorization"] = "Basic " + base64.b64encode(
                ("owner:" + password).encode()).decode()
        h.update(headers or {})
        conn = http.client.HTTPConnection(host, self.port, timeout=60)
        try:
            conn.request(method, path, body, h)
            r = conn.getresponse()
            return r.status, r.read().decode("utf-8"), r
        finally:
            conn.close()

    def change(self, fields, **kw):
        body = "&".join("%s=%s" % (k, urllib_quote(v)) for k, v in fields.items())
        return self.request("POST", body.encode(), "application/x-www-form-urlencoded", **kw)

    def upload(self, files, **kw):
        ctype, body = multipart(files)
        return self.request("POST", body, ctype, **kw)

    def sound(self, name, fmt, seconds=0.3):
        path = os.path.join(self.dir, name)
        subprocess.run([MAKE_SOUND, path, fmt, str(seconds), "440"], check=True)
        with open(path, "rb") as f:
            return f.read()

    def listing(self):
        """The sound list's entries and the sounds directory, as they are."""
        with open(os.path.join(self.state, "sounds.list")) as f:
            lines = [x for x in f.read().splitlines() if x and not x.startswith("#")]
        files = {}
        for n in sorted(os.listdir(self.sounds)):
            p = os.path.join(self.sounds, n)
            files[n] = os.readlink(p) if os.path.islink(p) else os.path.getsize(p)
        return lines, files

    def player_buttons(self):
        status, page, _ = self.request("GET", path="/VxMaskeB.htm", password=None)
        if status != 200:
            return status
        return re.findall(r'<button type="submit" name="S(.)" value="\1">([^<]*)</button>', page)

    def wait_buttons(self, want):
        got = wait_for(lambda: self.player_buttons() == want, timeout=2)
        self.assertTrue(got, "the player page within 2 s: %r" % self.player_buttons())

    def test_without_a_password_the_page_says_how_and_changes_nothing(self):
        status, page, _ = self.request("GET", password=None)
        self.assertEqual(status, 200)
        self.assertIn("quillhorn-passwd", page)
        before = self.listing()
        status, page, _ = self.upload([("a.flac", self.sound("a.flac", "flac"))], password="x")
        self.assertEqual(status, 403)
        self.assertIn("ändert diese Seite nichts", page)
        status, page, _ = self.change({"action": "delete", "sel": "1"}, password="")
        self.assertEqual(status, 403)
        self.assertEqual(self.listing(), before)

    def test_owner_uploads_renames_moves_deletes_and_sets_the_volume(self):
        # The sample sounds keep playing under their selectors.
        self.wait_buttons([(c, "Klang " + c) for c in "1234560"])
        self.assertEqual(os.listdir(self.sounds).count("conte1.wav"), 1)
        self.set_password()
        flac = self.sound("f.flac", "flac")
        mp3 = self.sound("m.mp3", "mp3")
        status, page, _ = self.upload([("Türklingel.flac", flac), ("Gong 2.mp3", mp3)])
        self.assertEqual(status, 200, page)
        self.assertIn("„Türklingel.flac“ ist jetzt der Klang 7.", page)
        self.assertIn("„Gong 2.mp3“ ist jetzt der Klang 8.", page)
        with open(os.path.join(self.sounds, "Türklingel.flac"), "rb") as f:
            self.assertEqual(f.read(), flac)
        self.assertEqual(os.readlink(os.path.join(self.sounds, "conte7.wav")), "Türklingel.flac")
        self.assertEqual(os.readlink(os.path.join(self.sounds, "conte8.wav")), "Gong 2.mp3")
        base = [(c, "Klang " + c) for c in "1234560"]
        self.wait_buttons(base + [("7", "Türklingel"), ("8", "Gong 2")])

        status, page, _ = self.change({"action": "rename", "sel": "8", "label": " <Gong> & \"du\" "})
        self.assertEqual(status, 200, page)
        self.wait_buttons(base + [("7", "Türklingel"), ("8", "&lt;Gong&gt; &amp; &quot;du&quot;")])
        status, _, _ = self.change({"action": "up", "sel": "8"})
        self.assertEqual(status, 200)
        self.wait_buttons(base + [("8", "&lt;Gong&gt; &amp; &quot;du&quot;"), ("7", "Türklingel")])
        status, page, _ = self.change({"action": "up", "sel": "1"})
        self.assertEqual(status, 409)
        status, _, _ = self.change({"action": "delete", "sel": "7"})
        self.assertEqual(status, 200)
        self.wait_buttons(base + [("8", "&lt;Gong&gt; &amp; &quot;du&quot;")])
        self.assertFalse(os.path.lexists(os.path.join(self.sounds, "Türklingel.flac")))
        self.assertFalse(os.path.lexists(os.path.join(self.sounds, "conte7.wav")))

        status, page, _ = self.change({"action": "gain", "gain": "-12"})
        self.assertEqual(status, 200, page)
        self.assertEqual(self.control.gain, -12.0)
        self.assertIn('value="-12"', page)
        status, page, _ = self.change({"action": "gain", "gain": "40"})
        self.assertEqual(status, 400)
        self.assertEqual(self.control.gain, -12.0)

        self.control.status = "playing 1500 5200 conte8.wav"
        status, page, _ = self.request("GET")
        self.assertIn("Es spielt „&lt;Gong&gt; &amp; &quot;du&quot;“, noch "
                      '<span id="left" data-ms="3700">0:04</span> von 0:06.', page)

    def test_wrong_password_and_foreign_requests_change_nothing(self):
        self.set_password()
        before = self.listing()
        flac = self.sound("f.flac", "flac")
        for pw in ("falsch", "", None):
            status, page, r = self.upload([("x.flac", flac)], password=pw)
            self.assertEqual(status, 401)
            self.assertIn("Basic", r.getheader("WWW-Authenticate"))
            status, _, _ = self.change({"action": "delete", "sel": "1"}, password=pw)
            self.assertEqual(status, 401)
        status, _, _ = self.request("GET", password="falsch")
        self.assertEqual(status, 401)
        foreign = [
            {"Origin": "http://10.77.0.2:%d" % self.port, "Sec-Fetch-Site": "cross-site"},
            {"Sec-Fetch-Site": "same-site"},
            {"Origin": "null"},
        ]
        for h in foreign:
            status, page, _ = self.upload([("x.flac", flac)], headers=h, host=LAN)
            self.assertEqual(status, 403, h)
            status, _, _ = self.change({"action": "delete", "sel": "1"}, headers=h, host=LAN)
            self.assertEqual(status, 403, h)
            status, _, _ = self.change({"action": "gain", "gain": "6"}, headers=h, host=LAN)
            self.assertEqual(status, 403, h)
        self.assertEqual(self.listing(), before)
        self.assertEqual(self.control.gain, -6.0)
        # The same page of the box itself may.
        status, _, _ = self.change({"action": "gain", "gain": "6"}, host=LAN, headers={
            "Origin": "http://%s:%d" % (LAN, self.port), "Sec-Fetch-Site": "same-origin"})
        self.assertEqual(status, 200)

    def test_refused_uploads_leave_the_sounds_as_they_were(self):
        self.set_password()
        before = self.listing()
        status, page, _ = self.upload([("notes.mp3", b"just some text\n" * 100)])
        self.assertEqual(status, 415)
        self.assertIn("„notes.mp3“ ist kein Klang", page)
        big = self.sound("ok.wav", "wav") + b"\0" * (50 * 1024 * 1024)
        status, page, _ = self.upload([("gross.wav", big)])
        self.assertEqual(status, 413)
        self.assertIn("„gross.wav“ ist größer als 50 MiB", page)
        self.assertEqual(self.listing(), before)
        self.assertEqual([n for n in os.listdir(self.sounds) if n.startswith(".")], [])

        # A full disk: the sounds directory on a tmpfs too small for it.
        self.stop(self.admind)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=600k", "qh", self.sounds], check=True)
        self.addCleanup(subprocess.run, ["umount", self.sounds])
        for n in range(7):
            shutil.copy(os.path.join(SOUNDS, "conte%d.wav" % n), self.sounds)
        self.start_admind()
        before = self.listing()
        status, page, _ = self.upload([("lang.wav", self.sound("l.wav", "wav", 10))])
        self.assertEqual(status, 507, page)
        self.assertIn("kein Platz mehr", page)
        self.assertEqual(self.listing(), before)
        self.assertEqual([n for n in os.listdir(self.sounds) if n.startswith(".")], [])

    def test_the_63rd_sound_is_refused_and_the_list_may_be_edited_by_hand(self):
        self.set_password()
        sels = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
        wav = self.sound("w.wav", "wav", 0.05)
        lines = []
        for i, c in enumerate(sels):
            name = "conte%s.wav" % c if i < 7 else "s%02d.wav" % i
            if i >= 7:
                with open(os.path.join(self.sounds, name), "wb") as f:
                    f.write(wav)
            lines.append("%s: %s | Nr. %d" % (c, name, i))
        # The owner's hand edit, in reverse order: the page follows.
        with open(os.path.join(self.state, "sounds.list"), "w") as f:
            f.write("\n".join(reversed(lines)) + "\n")
        self.wait_buttons([(c, "Nr. %d" % i) for i, c in reversed(list(enumerate(sels)))])
        before = self.listing()
        status, page, _ = self.upload([("eins zu viel.flac", self.sound("f.flac", "flac"))])
        self.assertEqual(status, 409)
        self.assertIn("es gibt schon 62 Klänge", page)
        self.assertEqual(self.listing(), before)

        # A line it cannot read leaves everything as it was and says where.
        with open(os.path.join(self.state, "sounds.list"), "a") as f:
            f.write("kaputt\n")
        time.sleep(0.5)
        status, page, _ = self.change({"action": "delete", "sel": "A"})
        self.assertEqual(status, 409)
        self.assertIn("Zeile 63", page)
        self.assertTrue(os.path.exists(os.path.join(self.sounds, "s10.wav")))

    def test_two_uploads_at_once_both_land(self):
        self.set_password()
        a = self.sound("a.ogg", "ogg")
        b = self.sound("b.opus", "opus")
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            got = list(pool.map(lambda f: self.upload([f]), [("A.ogg", a), ("B.opus", b)]))
        self.assertEqual([g[0] for g in got], [200, 200])
        lines, files = self.listing()
        landed = dict(x.split(": ") for x in lines[-2:])
        self.assertEqual(sorted(landed), ["7", "8"])
        self.assertEqual(sorted(landed.values()), ["A.ogg", "B.opus"])
        for sel, name in landed.items():
            self.assertEqual(files["conte%s.wav" % sel], name)

    def test_a_hand_edit_during_an_upload_is_kept(self):
        self.set_password()
        base = [(c, "Klang " + c) for c in "1234560"]
        self.wait_buttons(base)
        wav = self.sound("w.wav", "wav")
        # The upload as the owner's page streams it, held open halfway.
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        s.settimeout(WAIT)
        s.connect(self.admin_sock)
        s.sendall(("%s\nadd\tGlocke.wav\n" % PASSWORD).encode())
        self.assertEqual(s.recv(3), b"go\n")
        half = len(wav) // 2
        s.sendall(b"%d\n" % half + wav[:half])
        # Meanwhile the owner renames a sound by hand and copies one in.
        path = os.path.join(self.state, "sounds.list")
        with open(path) as f:
            text = f.read()
        self.assertIn("| Klang 1\n", text)
        with open(path, "w") as f:
            f.write(text.replace("| Klang 1\n", "| Tür\n"))
        shutil.copy(os.path.join(self.dir, "w.wav"), os.path.join(self.sounds, "Hand.wav"))
        s.sendall(b"%d\n" % (len(wav) - half) + wav[half:] + b"0\n")
        self.assertEqual(s.makefile("rb").readline(), b"ok 7\tGlocke.wav\n")
        self.wait_buttons([("1", "Tür")] + base[1:] + [("7", "Glocke"), ("8", "Hand")])

    def test_only_its_clients_reach_the_daemon(self):
        os.chmod(self.dir, 0o711)
        os.chmod(self.admin_sock, 0o666)
        pid = os.fork()
        if pid == 0:
            try:
                os.setgroups([])
                os.setgid(64997)
                os.setuid(64997)
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.admin_sock)
                s.sendall(b"x\nlist\n")
                try:
                    answer = s.recv(100)
                except ConnectionResetError:
                    answer = b""
                os._exit(0 if answer == b"" else 1)
            except BaseException as e:
                print("the other user's client:", e)
                os._exit(2)
        _, st = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(st), 0)


def urllib_quote(v):
    import urllib.parse
    return urllib.parse.quote_plus(v)


if __name__ == "__main__":
    unittest.main()
