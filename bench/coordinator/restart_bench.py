"""The coordinator restarted under load (needs root; runs in a network namespace of its own).

Emulated sessions in rooms of four, each member with its own UDP socket and source address: hellos
every 5 s, one real handshake per pair of a room through the relay, then every pair pinging at 10/s
with transport datagrams, and every member reading its room every 6 s with the session client's rules
(a 404 or a new server_boot_id ends the session, so do five reads in a row without an answer). The
coordinator is stopped and started again (SIGTERM), then killed and started again 0.1 s later (kill -9,
as `Restart=always` with `RestartSec=100ms` does): started by hand, binding its sockets anew, then
under a stand-in for systemd's file-descriptor store, its sockets kept. Then create and join
latencies with and without the store. Prints one JSON object.

    python3 bench/coordinator/restart_bench.py --coordinator build/release/bin/quintarel-coordinator
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import random
import secrets
import selectors
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import lab as lablib  # noqa: E402

HTTP = ("127.0.0.1", 8000)
RELAY = ("127.0.0.1", 51820)
PING_PERIOD = 0.1
HELLO_PERIOD = 5.0
POLL_PERIOD = 6.0
MISSES_THAT_END = 5


def source_address(n: int) -> str:
    return f"127.1.{n // 200}.{n % 200 + 1}"


def mac1(pubkey: bytes, message: bytes) -> bytes:
    key = hashlib.blake2s(b"mac1----" + pubkey).digest()
    return hashlib.blake2s(message, key=key, digest_size=16).digest()


def initiation(sender: int, to: bytes) -> bytes:
    body = bytes([1, 0, 0, 0]) + struct.pack("<I", sender) + secrets.token_bytes(108)
    return body + mac1(to, body) + bytes(16)


def response(sender: int, receiver: int, to: bytes) -> bytes:
    body = bytes([2, 0, 0, 0]) + struct.pack("<II", sender, receiver) + secrets.token_bytes(48)
    return body + mac1(to, body) + bytes(16)


def transport(receiver: int, pair: int, seq: int, echo: bool) -> bytes:
    return bytes([4, 0, 0, 0]) + struct.pack("<IQIIB", receiver, seq, pair, seq, echo) + bytes(15)


class Api:
    def __init__(self, source: str, key: str):
        self.source, self.key, self.connection = source, key, None

    def call(self, method: str, path: str, body=None) -> tuple[int, dict | str]:
        for attempt in range(2):
            if self.connection is None:
                self.connection = http.client.HTTPConnection(*HTTP, timeout=10, source_address=(self.source, 0))
            try:
                self.connection.request(method, path, json.dumps(body) if body else None, {"X-API-Key": self.key})
                reply = self.connection.getresponse()
                text = reply.read().decode()
                return reply.status, (json.loads(text) if reply.status == 200 else text)
            except (OSError, http.client.HTTPException):
                self.connection.close()
                self.connection = None
                if attempt == 1:
                    raise
        raise AssertionError


class Member:
    def __init__(self, number: int, key: str):
        self.number = number
        self.source = source_address(number)
        self.pubkey = secrets.token_bytes(32)
        self.api = Api(self.source, key)
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((self.source, 0))
        self.socket.setblocking(False)
        self.code = self.role = self.token = None
        self.boot_id = None
        self.misses = 0
        self.ended: str | None = None
        self.failed_reads = 0

    def record(self) -> dict:
        return {"pubkey": base64.b64encode(self.pubkey).decode(), "nombre": f"m{self.number}",
                "endpoint": "", "endpoint_local": f"{self.source}:51820", "public_ip": self.source}

    def hello(self):
        text = f"Quintarel_HELLO:{self.code}:{self.role}:{base64.b64encode(self.pubkey).decode()}:{self.token}"
        self.send(text.encode())

    def send(self, datagram: bytes):
        try:
            self.socket.sendto(datagram, RELAY)
        except OSError:
            pass

    def poll(self):
        """One read of the room, as the session client's refresh judges it."""
        try:
            status, state = self.api.call("GET", f"/estado/{self.code}")
        except (OSError, http.client.HTTPException):
            self.failed_reads += 1
            self.misses += 1
            if self.misses >= MISSES_THAT_END:
                self.ended = "five reads without an answer"
            return
        self.misses = 0
        if status == 404:
            self.ended = "404"
        elif status == 200:
            boot = state.get("server_boot_id") or None
            if self.boot_id and boot and boot != self.boot_id:
                self.ended = "new server_boot_id"
            self.boot_id = self.boot_id or boot


class Pair:
    def __init__(self, number: int, a: Member, b: Member):
        self.number, self.a, self.b = number, a, b
        self.index_a = random.getrandbits(32)
        self.index_b = random.getrandbits(32)
        self.seq = 0
        self.sent: dict[int, float] = {}
        self.answers: list[float] = []


class Load:
    """The members' datagrams on one thread, their room reads on a few others."""

    def __init__(self, members: list[Member], pairs: list[Pair]):
        self.members, self.pairs = members, pairs
        self.by_socket = {m.socket.fileno(): m for m in members}
        self.pair_of = {p.number: p for p in pairs}
        self.stop = threading.Event()
        self.selector = selectors.DefaultSelector()
        for member in members:
            self.selector.register(member.socket, selectors.EVENT_READ, member)
        self.handshakes_done: set[int] = set()

    def handshake(self):
        """Each pair's initiation and response through the relay, until every pair has one."""
        deadline = time.monotonic() + 30
        while len(self.handshakes_done) < len(self.pairs) and time.monotonic() < deadline:
            for pair in self.pairs:
                if pair.number not in self.handshakes_done:
                    pair.a.send(initiation(pair.index_a, pair.b.pubkey))
            end = time.monotonic() + 0.5
            while time.monotonic() < end:
                for key, _ in self.selector.select(0.05):
                    member = key.data
                    for datagram in self.drain(member):
                        if datagram[0] == 1:
                            for pair in self.pairs:
                                if pair.b is member and struct.unpack_from("<I", datagram, 4)[0] == pair.index_a:
                                    member.send(response(pair.index_b, pair.index_a, pair.a.pubkey))
                        elif datagram[0] == 2:
                            receiver = struct.unpack_from("<I", datagram, 8)[0]
                            for pair in self.pairs:
                                if pair.a is member and receiver == pair.index_a:
                                    self.handshakes_done.add(pair.number)
        if len(self.handshakes_done) < len(self.pairs):
            raise RuntimeError(f"only {len(self.handshakes_done)} of {len(self.pairs)} handshakes went through")

    @staticmethod
    def drain(member: Member) -> list[bytes]:
        datagrams = []
        while True:
            try:
                datagrams.append(member.socket.recv(2048))
            except (BlockingIOError, InterruptedError):
                return datagrams
            except ConnectionRefusedError:
                continue

    def run_datagrams(self):
        next_ping = time.monotonic()
        next_hello = time.monotonic()
        while not self.stop.is_set():
            now = time.monotonic()
            if now >= next_hello:
                for member in self.members:
                    member.hello()
                next_hello += HELLO_PERIOD
            if now >= next_ping:
                for pair in self.pairs:
                    pair.seq += 1
                    pair.sent[pair.seq] = now
                    pair.a.send(transport(pair.index_b, pair.number, pair.seq, False))
                next_ping += PING_PERIOD
            for key, _ in self.selector.select(max(0.0, min(next_ping, next_hello) - time.monotonic())):
                member = key.data
                for datagram in self.drain(member):
                    if datagram[0] != 4 or len(datagram) < 32:
                        continue
                    _, _, number, seq, echo = struct.unpack_from("<IQIIB", datagram, 4)
                    pair = self.pair_of.get(number)
                    if pair is None:
                        continue
                    if not echo and member is pair.b:
                        member.send(transport(pair.index_a, number, seq, True))
                    elif echo and member is pair.a:
                        pair.answers.append(time.monotonic())

    def run_reads(self, members: list[Member]):
        phase = {m.number: random.uniform(0, POLL_PERIOD) for m in members}
        start = time.monotonic()
        due = {m.number: start + phase[m.number] for m in members}
        while not self.stop.is_set():
            member = min(members, key=lambda m: due[m.number])
            wait = due[member.number] - time.monotonic()
            if wait > 0 and self.stop.wait(wait):
                return
            if member.ended is None:
                member.poll()
            due[member.number] += POLL_PERIOD

    def start(self, threads: int = 8):
        self.threads = [threading.Thread(target=self.run_datagrams, daemon=True)]
        for i in range(min(threads, len(self.members))):
            self.threads.append(threading.Thread(target=self.run_reads, args=(self.members[i::threads],), daemon=True))
        for thread in self.threads:
            thread.start()

    def close(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(15)


class Service:
    def __init__(self, binary: Path, folder: Path, key: str, store: str):
        self.binary, self.folder, self.key, self.store = binary, folder, key, store
        self.manager: lablib.ServiceManager | None = None
        self.process: subprocess.Popen | None = None

    def start(self) -> float:
        """Starts it and returns when it was ready (time.monotonic)."""
        argv = [str(self.binary), "--http", f"{HTTP[0]}:{HTTP[1]}", "--relay", f"{RELAY[0]}:{RELAY[1]}",
                "--store", self.store]
        env = dict(os.environ, QUINTAREL_API_KEY=self.key)
        fds = ()
        if self.manager:
            argv, added, fds = self.manager.wrap(argv)
            env.update(added)
        log = open(self.folder / "coordinator.log", "ab")
        self.process = subprocess.Popen(argv, env=env, stderr=log, pass_fds=fds)
        log.close()
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError((self.folder / "coordinator.log").read_text())
            if self.manager and self.manager.ready.is_set():
                return time.monotonic()
            if not self.manager and self.listening():
                return time.monotonic()
            time.sleep(0.002)
        raise TimeoutError("the coordinator did not start")

    @staticmethod
    def listening() -> bool:
        with socket.socket() as probe:
            return probe.connect_ex(HTTP) == 0

    def stop(self, sig: int):
        self.process.send_signal(sig)
        self.process.wait(30)


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def restart_round(service: Service, load: Load, sig: int) -> dict:
    """One stop and start, and what the pairs saw of it."""
    time.sleep(4)
    stopped = time.monotonic()
    service.stop(sig)
    if sig == signal.SIGKILL:
        time.sleep(0.1)
    ready = service.start()
    time.sleep(8)
    gaps, resumed = [], []
    for pair in load.pairs:
        answers = [t for t in pair.answers if t > stopped - 2]
        longest = max(b - a for a, b in zip(answers, answers[1:])) if len(answers) > 1 else float("inf")
        gaps.append(longest)
        after = [t for t in answers if t >= ready]
        resumed.append(after[0] - ready if after else float("inf"))
    return {"signal": signal.Signals(sig).name, "stopped_to_ready_s": round(ready - stopped, 3),
            "longest_gap_s": {"median": round(statistics.median(gaps), 3), "max": round(max(gaps), 3)},
            "first_answer_after_ready_s": {"median": round(statistics.median(resumed), 3),
                                           "max": round(max(resumed), 3)}}


def restarts(args, folder: Path) -> dict:
    key = base64.b64encode(secrets.token_bytes(36)).decode()
    service = Service(args.coordinator, folder, key, f"sqlite:{folder / 'rooms.db'}")
    service.start()
    members = [Member(n, key) for n in range(args.sessions)]
    pairs = []
    for r in range(0, len(members), 4):
        room = members[r:r + 4]
        status, created = room[0].api.call("POST", "/crear", room[0].record())
        assert status == 200, created
        room[0].code, room[0].role, room[0].token = created["codigo"], "HOST", created["udp_token"]
        for guest in room[1:]:
            status, joined = guest.api.call("POST", f"/unirse/{created['codigo']}", guest.record())
            assert status == 200, joined
            guest.code, guest.role, guest.token = created["codigo"], "CLIENTE", joined["udp_token"]
        for i in range(len(room)):
            for j in range(i + 1, len(room)):
                pairs.append(Pair(len(pairs), room[i], room[j]))
    for member in members:
        member.hello()
    time.sleep(0.5)
    load = Load(members, pairs)
    load.handshake()
    load.start()
    rounds = []
    try:
        for kept in (False, True):
            if kept:
                time.sleep(2)
                service.stop(signal.SIGTERM)
                service.manager = lablib.ServiceManager(folder)
                service.start()
            for sig in (signal.SIGTERM, signal.SIGKILL):
                result = restart_round(service, load, sig)
                result["sockets"] = "kept" if kept else "bound anew"
                rounds.append(result)
        time.sleep(POLL_PERIOD * 2)
    finally:
        load.close()
        service.stop(signal.SIGTERM)
        if service.manager:
            service.manager.close()
    ended = [m.ended for m in members if m.ended]
    return {"sessions": len(members), "pairs": len(pairs), "sessions_ended": len(ended),
            "reasons": sorted(set(ended)), "failed_reads": sum(m.failed_reads for m in members),
            "rounds": rounds}


def latencies(args, folder: Path, store: str) -> dict:
    """Creates and joins one after another, each from a source address under its quota."""
    key = base64.b64encode(secrets.token_bytes(36)).decode()
    service = Service(args.coordinator, folder, key, store)
    service.start()
    created, joined = [], []
    try:
        hosts = [Api(source_address(1000 + n // 10), key) for n in range(args.creates)]
        guests = [Api(source_address(2000 + n // 30), key) for n in range(args.creates)]
        for n in range(args.creates):
            record = {"pubkey": base64.b64encode(secrets.token_bytes(32)).decode(), "nombre": "h"}
            began = time.perf_counter()
            status, room = hosts[n].call("POST", "/crear", record)
            created.append(time.perf_counter() - began)
            assert status == 200, room
            record = {"pubkey": base64.b64encode(secrets.token_bytes(32)).decode(), "nombre": "g"}
            began = time.perf_counter()
            status, answer = guests[n].call("POST", f"/unirse/{room['codigo']}", record)
            joined.append(time.perf_counter() - began)
            assert status == 200, answer
    finally:
        service.stop(signal.SIGTERM)

    def figures(values):
        return {"p50_ms": round(percentile(values, 0.5) * 1000, 3), "p99_ms": round(percentile(values, 0.99) * 1000, 3)}
    return {"store": store.split(":")[0], "create": figures(created), "join": figures(joined)}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--coordinator", type=Path, default=Path("build/release/bin/quintarel-coordinator"))
    parser.add_argument("--sessions", type=int, default=200, help="emulated members, in rooms of four")
    parser.add_argument("--creates", type=int, default=1000, help="creates (and as many joins) per latency run")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not args.inside:
        if os.geteuid() != 0:
            sys.exit("needs root: it runs in a network namespace of its own")
        netns = f"qrb{os.getpid() % 100000}"
        subprocess.run(["ip", "netns", "add", netns], check=True)
        try:
            subprocess.run(["ip", "netns", "exec", netns, "ip", "link", "set", "lo", "up"], check=True)
            return subprocess.run(["ip", "netns", "exec", netns, sys.executable, __file__, "--inside",
                                   "--coordinator", str(args.coordinator.resolve()),
                                   "--sessions", str(args.sessions), "--creates", str(args.creates)]).returncode
        finally:
            subprocess.run(["ip", "netns", "del", netns], check=False)
    with tempfile.TemporaryDirectory(prefix="restart-bench-") as folder:
        result = {"restarts": restarts(args, Path(folder))}
        (Path(folder) / "rooms.db").unlink(missing_ok=True)
        result["latency"] = [latencies(args, Path(folder), "none"),
                             latencies(args, Path(folder), f"sqlite:{Path(folder) / 'latency.db'}")]
    print(json.dumps(result, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
