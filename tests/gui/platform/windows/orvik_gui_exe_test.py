#!/usr/bin/env python3
"""orvik-gui.exe --headless under wine, driven over its JSON lines from Linux, against a fake
coordination service and a fake daemon on loopback.

Usage: orvik_gui_exe_test.py ORVIK_GUI_EXE. wine runs with the environment given (WINEPREFIX and a
running wine server, as scripts/windows-test sets them up). The session client reaches the daemon at
its fixed 127.0.0.1:51400 and the secondary coordination server at port 8000 of its address, here
127.0.0.2:8000; both must be free.
"""

import base64
import http.server
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
from urllib.parse import parse_qs, urlsplit

DAEMON = ("127.0.0.1", 51400)
COORDINATOR = ("127.0.0.2", 8000)
API_KEY = base64.b64encode(bytes(range(36))).decode()
DAEMON_TOKEN = "5e" * 32
ROOM = "Q7K2"
ADMIN_TOKEN = "admin-secret-1"
VIRTUAL_IP = "10.99.0.1"
PUBLIC_IP = "203.0.113.9"
# Far more than a start, a call or an end takes: only a bound on a broken run.
TIME_LIMIT = 60.0

orvik_exe = ""


class Recorder:
    """The requests a fake server saw, for the test to wait on and inspect."""

    def __init__(self):
        self.requests = queue.Queue()
        self.seen = []

    def wait_for(self, method, path_start, timeout=TIME_LIMIT):
        for request in self.seen:
            if request["method"] == method and request["path"].startswith(path_start):
                return request
        while True:
            request = self.requests.get(timeout=timeout)
            self.seen.append(request)
            if request["method"] == method and request["path"].startswith(path_start):
                return request


def serve(address, recorder, answer):
    """A threaded HTTP server on `address` whose answers come from answer(method, path, headers, body)."""

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode() if length else ""
            recorder.requests.put({"method": self.command, "path": self.path, "headers": dict(self.headers),
                                   "body": body})
            status, reply = answer(self.command, self.path, self.headers, body)
            data = reply.encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_DELETE = handle_any

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(address, Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def coordinator_answer(method, path, headers, body, room):
    """One room: its host is the player record that "/crear" received."""
    url = urlsplit(path)
    if headers.get("X-API-Key") != API_KEY:
        return 401, json.dumps({"error": "api key"})
    if method == "GET" and url.path == "/ip":
        return 200, PUBLIC_IP
    if method == "POST" and url.path == "/crear":
        room["host"] = dict(json.loads(body), virtual_ip=VIRTUAL_IP)
        return 200, json.dumps({"codigo": ROOM, "virtual_ip": VIRTUAL_IP, "admin_token": ADMIN_TOKEN,
                                "udp_token": "udp-token-1"})
    if method == "GET" and url.path == f"/estado/{ROOM}":
        return 200, json.dumps({"server_boot_id": "boot-1", "host": room["host"], "clientes": []})
    if method == "DELETE" and url.path == f"/cerrar/{ROOM}":
        return 200, json.dumps({"ok": True})
    return 404, json.dumps({"error": "not found"})


def daemon_answer(method, path, headers, body):
    if method == "GET" and path == "/ping":
        return 200, "pong"
    if headers.get("X-Quintarel-Token") != DAEMON_TOKEN:
        return 401, "token"
    if method == "POST" and path in ("/up", "/add_peer", "/down", "/debug"):
        return 200, json.dumps({"ok": True})
    return 404, "not found"


class HeadlessClient:
    """orvik-gui.exe --headless: one JSON line per call; results and events read back on a thread."""

    def __init__(self, folder):
        self.stderr = open(os.path.join(folder, "orvik-gui.log"), "w+")
        self.proc = subprocess.Popen(["wine", os.path.join(folder, "orvik-gui.exe"), "--headless"], cwd=folder,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr)
        self.next_id = 0
        self.results = {}
        self.events = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if "event" in message:
                self.events.put((message["event"], message.get("data")))
            elif message.get("id") in self.results:
                self.results[message["id"]].put(message)

    def call(self, method, *args):
        self.next_id += 1
        answer = queue.Queue()
        self.results[self.next_id] = answer
        line = json.dumps({"id": self.next_id, "method": method, "args": list(args)}) + "\n"
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()
        message = answer.get(timeout=TIME_LIMIT)
        if "error" in message:
            raise AssertionError(f"{method} could not be called: {message['error']}")
        return message["result"]

    def wait_event(self, name):
        while True:
            event, data = self.events.get(timeout=TIME_LIMIT)
            if event == name:
                return data

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.stderr):
            stream.close()

    def log(self):
        self.stderr.seek(0)
        return self.stderr.read()


class HeadlessExeTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="orvik-gui-exe-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        shutil.copy(orvik_exe, os.path.join(self.folder, "orvik-gui.exe"))
        # The settings and the daemon's token file beside the executable, where the program looks.
        with open(os.path.join(self.folder, "orvik-gui.conf"), "w") as conf:
            conf.write(f"api_key = {API_KEY}\n"
                       "primary_host = localhost:9\n"
                       f"secondary_addr = {COORDINATOR[0]}\n"
                       f"public_ip_url = http://{COORDINATOR[0]}:{COORDINATOR[1]}/ip\n"
                       f"route_probe = {COORDINATOR[0]}:80\n")
        with open(os.path.join(self.folder, "quintarel_daemon.token"), "w") as token:
            token.write(DAEMON_TOKEN + "\n")
        self.coordinator = Recorder()
        self.daemon = Recorder()
        room = {}
        for address, recorder, answer in ((COORDINATOR, self.coordinator,
                                           lambda *request: coordinator_answer(*request, room)),
                                          (DAEMON, self.daemon, daemon_answer)):
            server = serve(address, recorder, answer)
            self.addCleanup(server.server_close)
            self.addCleanup(server.shutdown)

    def start(self):
        client = HeadlessClient(self.folder)
        self.addCleanup(client.close)
        return client

    def end(self, client):
        client.proc.stdin.close()
        status = client.proc.wait(timeout=TIME_LIMIT)
        self.assertEqual(status, 0, client.log())

    def test_start_answers_the_information_and_ends_with_its_input(self):
        client = self.start()
        info = client.call("ObtenerInfo")
        self.assertEqual(len(info["pubkey"]), 44, info)
        self.assertEqual(len(base64.b64decode(info["pubkey"])), 32, info)
        self.assertEqual(info["server"], "localhost:9", info)
        self.assertEqual(info["api_base"], "https://localhost:9", info)
        self.assertRegex(info["local_ip"], r"^\d+\.\d+\.\d+\.\d+$", info)
        self.assertEqual(client.call("ObtenerEstadoSesion"), {"conectado": False})
        # The public-IP lookup went out through WinHTTP without the shared client's headers.
        lookup = self.coordinator.wait_for("GET", "/ip")
        self.assertNotIn("X-API-Key", lookup["headers"])
        self.end(client)

    def test_a_room_is_created_polled_and_closed_at_the_end(self):
        client = self.start()
        switched = client.call("CambiarServidor", COORDINATOR[0])
        self.assertTrue(switched["ok"], switched)
        self.assertEqual(switched["api_base"], f"http://{COORDINATOR[0]}:{COORDINATOR[1]}")
        self.assertEqual(switched["relay_ip"], f"{COORDINATOR[0]}:51820")

        created = client.call("CrearMundo", "Ana")
        self.assertEqual(created, {"ok": True, "codigo": ROOM, "virtual_ip": VIRTUAL_IP}, client.log())
        crear = self.coordinator.wait_for("POST", "/crear")
        self.assertEqual(crear["headers"].get("X-API-Key"), API_KEY)
        player = json.loads(crear["body"])
        self.assertEqual(player["nombre"], "Ana")
        up = self.daemon.wait_for("POST", "/up")
        self.assertEqual(json.loads(up["body"])["virtual_ip"], VIRTUAL_IP)
        self.assertEqual(client.call("ObtenerEstadoSesion")["codigo"], ROOM)

        snapshot = client.wait_event("sala:actualizada")
        self.assertEqual(snapshot["codigo"], ROOM, snapshot)
        self.assertEqual([m["nombre"] for m in snapshot["miembros"]], ["Ana"], snapshot)

        # The end of the input ends the session as a leave: the tunnel goes down, the host leaves with its key.
        self.end(client)
        self.daemon.wait_for("POST", "/down")
        leaving = self.coordinator.wait_for("DELETE", f"/cerrar/{ROOM}")
        self.assertEqual(parse_qs(urlsplit(leaving["path"]).query).get("pubkey"), [player["pubkey"]])


if __name__ == "__main__":
    orvik_exe = sys.argv.pop(1)
    unittest.main()
