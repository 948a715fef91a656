#!/usr/bin/env python3
"""quintarel-daemon.exe under wine, run by wine's service control manager as a service, its control
API driven from Linux over 127.0.0.1.

Usage: daemon_exe_test.py DAEMON_EXE FAKE_WINTUN_DLL. wine runs with the environment given (WINEPREFIX
and a running wine server, as scripts/windows-test sets them up). The daemon listens on its fixed port
127.0.0.1:51400, which must be free.
"""

import http.client
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

PORT = 51400
TUNNEL_PORT = 51820
KEY = "a8" * 32
# 32 bytes of 0x11.
PEER_KEY_BASE64 = "ERERERERERERERERERERERERERERERERERERERERERE="
# Far more than a start or a stop takes: only a bound on a broken run.
TIME_LIMIT = 60.0

daemon_exe = ""
fake_wintun = ""


def request(method, path, token=None, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    headers = {} if token is None else {"X-Quintarel-Token": token}
    connection.request(method, path, body=body, headers=headers)
    reply = connection.getresponse()
    result = (reply.status, reply.read().decode(), reply.getheader("Content-Type"))
    connection.close()
    return result


def up_cause(token, body):
    """The status of "/up" and the cause it names in X-Quintarel-Cause (None without one)."""
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    connection.request("POST", "/up", body=body, headers={"X-Quintarel-Token": token})
    reply = connection.getresponse()
    reply.read()
    connection.close()
    return reply.status, reply.getheader("X-Quintarel-Cause")


def port_is_free():
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", PORT)) != 0


def udp_port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


class InstalledDaemon:
    """A copy of the executable in a folder of its own, registered as the service."""

    def __init__(self):
        # Spaces in the path, as under Program Files: the service's command line must quote it.
        self.folder = tempfile.mkdtemp(prefix="quintarel daemon exe ")
        self.exe = os.path.join(self.folder, "quintarel-daemon.exe")
        self.token_file = os.path.join(self.folder, "quintarel_daemon.token")
        shutil.copy(daemon_exe, self.exe)
        # What a run that was cut short left registered would start another executable.
        self.verb("stop")
        self.verb("uninstall")
        self.expect_verb("install")

    def verb(self, name):
        return subprocess.run(["wine", self.exe, name], cwd=self.folder, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=TIME_LIMIT)

    def expect_verb(self, name):
        done = self.verb(name)
        if done.returncode != 0:
            raise AssertionError(f"{name} failed: {done.stdout}{done.stderr}")

    def start(self):
        """Starts the service and returns the token that it wrote."""
        self.expect_verb("start")
        deadline = time.monotonic() + TIME_LIMIT
        while not os.path.exists(self.token_file):
            if time.monotonic() > deadline:
                raise AssertionError("the service wrote no token file")
            time.sleep(0.05)
        with open(self.token_file) as file:
            return file.read()

    def remove(self):
        self.verb("stop")
        self.verb("uninstall")
        shutil.rmtree(self.folder, ignore_errors=True)


def setUpModule():
    if not port_is_free():
        reason = f"127.0.0.1:{PORT} is taken by another program"
        # Skipped only outside CI, where the machine may run a daemon of its own.
        if os.environ.get("CI"):
            raise AssertionError(reason)
        raise unittest.SkipTest(reason)


class DaemonService(unittest.TestCase):
    def test_each_start_serves_with_a_new_token_and_stop_removes_it(self):
        daemon = InstalledDaemon()
        try:
            tokens = []
            for _ in range(2):
                token = daemon.start()
                self.assertRegex(token, r"^[0-9a-f]{64}$")
                self.assertEqual(request("POST", "/down", token), (200, "", None))
                daemon.expect_verb("stop")
                self.assertFalse(os.path.exists(daemon.token_file), "stop removes the token file")
                self.assertTrue(port_is_free(), "stop closes the listener")
                tokens.append(token)
            self.assertNotEqual(tokens[0], tokens[1])
        finally:
            daemon.remove()

    def test_a_folder_every_user_may_write_to_gets_no_token(self):
        # wine gives a folder the access rules of its Unix mode: 0777 lets every user add files.
        with tempfile.TemporaryDirectory(prefix="quintarel-shared-") as folder:
            os.chmod(folder, 0o777)
            exe = os.path.join(folder, "quintarel-daemon.exe")
            shutil.copy(daemon_exe, exe)
            run = subprocess.run(["wine", exe], cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                                 text=True, timeout=TIME_LIMIT)
            self.assertEqual(run.returncode, 1)
            self.assertIn("is writable by every user", run.stdout + run.stderr)
            self.assertFalse(os.path.exists(os.path.join(folder, "quintarel_daemon.token")))
            self.assertTrue(port_is_free())


class DaemonControlApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = InstalledDaemon()
        try:
            cls.token = cls.daemon.start()
        except BaseException:
            cls.daemon.remove()
            raise
        cls.folder = cls.daemon.folder

    @classmethod
    def tearDownClass(cls):
        cls.daemon.remove()

    def expect_error(self, reply, status, text):
        self.assertEqual(reply, (status, text + "\n", "text/plain; charset=utf-8"))

    def test_ping_needs_no_token(self):
        for path in ("/ping", "/ping?probe=1"):
            self.assertEqual(request("GET", path), (200, '{"status":"ok"}', "text/plain; charset=utf-8"))

    def test_the_token_is_checked_before_routing(self):
        for path in ("/up", "/add_peer", "/down", "/debug", "/nowhere", "/ping/"):
            self.expect_error(request("POST", path), 401, "unauthorized")
        for token in ("", "0" * 64, self.token.upper()):
            self.expect_error(request("POST", "/down", token), 401, "unauthorized")
        self.expect_error(request("POST", "/nowhere", self.token), 404, "404 page not found")
        self.expect_error(request("POST", "/ping/", self.token), 404, "404 page not found")

    def test_up_refuses_bad_bodies_in_one_readable_line(self):
        self.expect_error(request("GET", "/up", self.token), 400, "invalid json")
        self.expect_error(request("POST", "/up", self.token, "[]"), 400, "invalid json")
        for body, field in (
            ('{"virtual_ip":"10.99.0.256","private_key":"%s"}' % KEY, "virtual_ip"),
            ('{"virtual_ip":"192.168.1.9","private_key":"%s"}' % KEY, "virtual_ip"),
            ('{"virtual_ip":"10.99.0.9","private_key":"%s"}' % KEY[1:], "private_key"),
        ):
            status, text, _ = request("POST", "/up", self.token, body)
            self.assertEqual(status, 400, body)
            self.assertIn(field, text)
            self.assertEqual(text.count("\n"), 1)
            self.assertTrue(text.endswith("\n"))

    def test_a_second_daemon_on_the_taken_port_ends_and_leaves_the_running_ones_token(self):
        with tempfile.TemporaryDirectory(prefix="quintarel-second-") as folder:
            exe = os.path.join(folder, "quintarel-daemon.exe")
            shutil.copy(daemon_exe, exe)
            second = subprocess.run(["wine", exe], cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                                    text=True, timeout=TIME_LIMIT)
            self.assertNotEqual(second.returncode, 0)
            self.assertIn("Address already in use", second.stdout + second.stderr)
            self.assertFalse(os.path.exists(os.path.join(folder, "quintarel_daemon.token")))
        with open(self.daemon.token_file) as file:
            self.assertEqual(file.read(), self.token)
        self.assertEqual(request("POST", "/down", self.token), (200, "", None))

    def test_up_fails_readably_without_wintun_and_makes_a_device_with_it(self):
        body = '{"virtual_ip":"10.99.0.9","private_key":"%s"}' % KEY
        status, text, _ = request("POST", "/up", self.token, body)
        self.assertEqual(status, 500)
        self.assertTrue(text.startswith("Error creating interface: cannot load "), text)
        self.assertIn("wintun.dll", text)
        self.assertEqual(up_cause(self.token, body), (500, "driver-missing"))
        self.expect_error(request("POST", "/debug", self.token), 400, "WireGuard device not initialized")

        wintun = os.path.join(self.folder, "wintun.dll")
        # A file of that name that is no library: a damaged one.
        try:
            with open(wintun, "wb") as file:
                file.write(b"MZ not a library")
            status, text, _ = request("POST", "/up", self.token, body)
            self.assertEqual(status, 500)
            self.assertTrue(text.startswith("Error creating interface: cannot load "), text)
            self.assertEqual(up_cause(self.token, body), (500, "driver-unusable"))
        finally:
            os.remove(wintun)
        shutil.copy(fake_wintun, wintun)
        # Another program on this machine may hold the tunnel's port; then only the listing shows it.
        tunnel_port_free = udp_port_is_free(TUNNEL_PORT)
        try:
            self.assertEqual(request("POST", "/up", self.token, body), (200, "", None))
            if tunnel_port_free:
                self.assertFalse(udp_port_is_free(TUNNEL_PORT), "the engine holds the tunnel's UDP port")
            peer = '{"public_key":"%s","endpoint":"192.0.2.1:51820","virtual_ip":"10.99.0.5"}' % PEER_KEY_BASE64
            self.assertEqual(request("POST", "/add_peer", self.token, peer)[0], 200)
            status, listing, _ = request("POST", "/debug", self.token)
            self.assertEqual(status, 200, listing)
            self.assertIn("listen_port=51820\n", listing)
            self.assertIn("public_key=%s\n" % ("11" * 32), listing)
            self.assertIn("allowed_ip=10.99.0.5/32\n", listing)
            self.assertNotIn("private_key", listing)
            self.assertEqual(request("POST", "/down", self.token), (200, "", None))
            self.expect_error(request("POST", "/debug", self.token), 400, "WireGuard device not initialized")
            if tunnel_port_free:
                self.assertTrue(udp_port_is_free(TUNNEL_PORT), "closing the device frees the port")
        finally:
            os.remove(wintun)
        self.assertEqual(request("GET", "/ping")[0], 200)

if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    daemon_exe, fake_wintun = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
