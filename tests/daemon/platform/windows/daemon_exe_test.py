#!/usr/bin/env python3
"""quintarel-daemon.exe under wine, its control API driven from Linux over 127.0.0.1.

Usage: daemon_exe_test.py DAEMON_EXE FAKE_WINTUN_DLL. wine runs with the environment given (WINEPREFIX
and a running wine server, as scripts/windows-test sets them up). The daemon listens on its fixed port
127.0.0.1:51400, which must be free.
"""

import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

PORT = 51400
KEY = "a8" * 32
# Far more than a start takes: only a bound on a broken run.
START_LIMIT = 60.0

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


def port_is_free():
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", PORT)) != 0


class DaemonUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not port_is_free():
            raise unittest.SkipTest(f"127.0.0.1:{PORT} is taken by another program")
        cls.folder = tempfile.mkdtemp(prefix="quintarel-daemon-exe-")
        cls.exe = os.path.join(cls.folder, "quintarel-daemon.exe")
        shutil.copy(daemon_exe, cls.exe)
        cls.token_file = os.path.join(cls.folder, "quintarel_daemon.token")
        cls.log = open(os.path.join(cls.folder, "daemon.log"), "w+")
        cls.process = subprocess.Popen(["wine", cls.exe], cwd=cls.folder, stdin=subprocess.DEVNULL,
                                       stdout=cls.log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + START_LIMIT
        while not os.path.exists(cls.token_file):
            if cls.process.poll() is not None or time.monotonic() > deadline:
                cls.tearDownClass()
                raise AssertionError("the daemon did not start:\n" + cls.daemon_log())
            time.sleep(0.1)
        with open(cls.token_file) as file:
            cls.token = file.read()

    @classmethod
    def tearDownClass(cls):
        if cls.process.poll() is None:
            os.killpg(cls.process.pid, signal.SIGKILL)
            cls.process.wait()
        cls.log.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def daemon_log(cls):
        cls.log.flush()
        cls.log.seek(0)
        return cls.log.read()

    def expect_error(self, reply, status, text):
        self.assertEqual(reply, (status, text + "\n", "text/plain; charset=utf-8"))

    def test_the_token_file_holds_a_fresh_session_token(self):
        self.assertRegex(self.token, r"^[0-9a-f]{64}$")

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

    def test_up_fails_readably_without_a_usable_tunnel_and_leaves_no_device(self):
        body = '{"virtual_ip":"10.99.0.9","private_key":"%s"}' % KEY
        status, text, _ = request("POST", "/up", self.token, body)
        self.assertEqual(status, 500)
        self.assertTrue(text.startswith("Error creating interface: cannot load "), text)
        self.assertIn("wintun.dll", text)
        self.expect_error(request("POST", "/debug", self.token), 400, "WireGuard device not initialized")

        wintun = os.path.join(self.folder, "wintun.dll")
        shutil.copy(fake_wintun, wintun)
        try:
            self.expect_error(request("POST", "/up", self.token, body), 500,
                              "Error creating interface: the WireGuard device is not supported on Windows yet")
        finally:
            os.remove(wintun)
        self.assertEqual(request("POST", "/down", self.token), (200, "", None))
        self.assertEqual(request("GET", "/ping")[0], 200)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    daemon_exe, fake_wintun = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
