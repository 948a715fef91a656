"""The coordinator holding thousands of room watches, on loopback (Linux; no root needed).

Starts a coordinator, fills rooms with members until `--members` of them exist (the first room with
`--room` members, the others with `--other-rooms`, full by default), and has every member keep one watch open back to back on its own
keep-alive connection, as the desktop program does. Then it reads the coordinator's resident memory
and thread count from /proc, and times a join to the first room: from sending POST /unirse until
the last of that room's watchers has received the changed state (measured in this process, so the
figure includes this client's own handling of the answers). Each measured guest leaves again before
the next round.

The service takes at most 64 connections from one address, so the members connect from many
loopback source addresses (127.1.x.y, `--per-source` members each, which also keeps each address
under the join quota).
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import json
import os
import random
import re
import resource
import secrets
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import lab as lablib  # noqa: E402

FULL_ROOM = 254  # the host and 253 guests
CAMBIOS = re.compile(rb'"cambios":(\d+)')


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def source_address(n: int) -> str:
    return f"127.1.{n // 200}.{n % 200 + 1}"


def proc_status(pid: int) -> dict[str, str]:
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def player(name: str) -> bytes:
    return json.dumps({"pubkey": base64.b64encode(secrets.token_bytes(32)).decode(), "nombre": name}).encode()


class Connection:
    """One keep-alive HTTP/1.1 connection from a given source address."""

    def __init__(self, server: tuple[str, int], source: str, api_key: str, tls: ssl.SSLContext | None):
        self.server, self.source, self.api_key, self.tls = server, source, api_key, tls
        self.reader: asyncio.StreamReader | None = None
        self.writer: asyncio.StreamWriter | None = None

    async def open(self):
        self.reader, self.writer = await asyncio.open_connection(
            *self.server, local_addr=(self.source, 0), ssl=self.tls,
            server_hostname=lablib.SERVER_NAME if self.tls else None, limit=1 << 20)

    def close(self):
        if self.writer:
            self.writer.close()
            self.writer = None

    async def request(self, method: str, path: str, body: bytes = b"") -> tuple[int, bytes]:
        reused = self.writer is not None
        try:
            return await self._exchange(method, path, body)
        except (asyncio.IncompleteReadError, ConnectionError):
            # The service closes a keep-alive connection that stayed idle too long (10 s between a
            # reply and the next request): a new one, once.
            self.close()
            if not reused:
                raise
            return await self._exchange(method, path, body)

    async def _exchange(self, method: str, path: str, body: bytes) -> tuple[int, bytes]:
        if self.writer is None:
            await self.open()
        head = (f"{method} {path} HTTP/1.1\r\nHost: {lablib.SERVER_NAME}\r\nX-API-Key: {self.api_key}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        self.writer.write(head + body)
        headers = await self.reader.readuntil(b"\r\n\r\n")
        lines = headers.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:] if line)}
        payload = await self.reader.readexactly(int(fields.get("content-length", "0")))
        if fields.get("connection", "").lower() == "close":
            self.close()
        return status, payload


class Member:
    def __init__(self, index: int, connection: Connection):
        self.index = index
        self.connection = connection
        self.code = ""
        self.cambios = 0
        self.changed: asyncio.Event = asyncio.Event()
        self.changed_at = 0.0

    async def watch(self, stop: asyncio.Event, start_delay: float):
        await asyncio.sleep(start_delay)
        while not stop.is_set():
            status, body = await self.connection.request("GET", f"/estado/{self.code}?esperar={self.cambios}")
            if status != 200:
                raise RuntimeError(f"member {self.index}: watch answered {status}: {body[:200]!r}")
            # The room state of a full room is about 50 KB: only its "cambios" is read, so that this
            # client's parsing weighs little in the time measured.
            found = CAMBIOS.search(body, max(0, len(body) - 64)) or CAMBIOS.search(body)
            cambios = int(found.group(1))
            if cambios != self.cambios:
                self.cambios = cambios
                self.changed_at = time.monotonic()
                self.changed.set()


async def bounded(tasks, limit: int):
    gate = asyncio.Semaphore(limit)

    async def one(coroutine):
        async with gate:
            return await coroutine
    return await asyncio.gather(*(one(t) for t in tasks))


async def run(args, server, api_key, tls, coordinator_pid) -> dict:
    sizes = [args.room]
    while sum(sizes) < args.members:
        sizes.append(min(args.other_rooms, args.members - sum(sizes)))
    members = [Member(i, Connection(server, source_address(i // args.per_source), api_key, tls))
               for i in range(args.members)]

    # Hosts first, then guests, a few requests at a time.
    hosts, start = [], 0
    for size in sizes:
        hosts.append((members[start], members[start:start + size]))
        start += size

    async def create(host, room):
        status, body = await host.connection.request("POST", "/crear", player(f"h{host.index}"))
        if status != 200:
            raise RuntimeError(f"create: {status} {body[:200]!r}")
        for m in room:
            m.code = json.loads(body)["codigo"]

    async def join(member):
        status, body = await member.connection.request("POST", f"/unirse/{member.code}", player(f"g{member.index}"))
        if status != 200:
            raise RuntimeError(f"join: {status} {body[:200]!r}")

    async def read(member):
        status, body = await member.connection.request("GET", f"/estado/{member.code}")
        member.cambios = json.loads(body)["cambios"]

    began = time.monotonic()
    await bounded([create(h, room) for h, room in hosts], 20)
    await bounded([join(m) for _, room in hosts for m in room[1:]], 50)
    await bounded([read(m) for m in members], 50)
    print(f"{len(sizes)} rooms (the first of {sizes[0]} members, then {sizes[1:2] and sizes[1]} and fewer) filled "
          f"in {time.monotonic() - began:.1f} s", flush=True)

    stop = asyncio.Event()
    # Spread over one watch period, as members who joined at different times are.
    watchers = [asyncio.create_task(m.watch(stop, random.uniform(0, 5))) for m in members]
    await asyncio.sleep(args.settle)
    cpu_began = (time.monotonic(), cpu_seconds(coordinator_pid), time.process_time())
    samples = []
    for _ in range(args.samples):
        status = proc_status(coordinator_pid)
        samples.append((int(status["VmRSS"].split()[0]), int(status["Threads"])))
        await asyncio.sleep(1)
    for task in watchers:
        if task.done() and task.exception():
            raise task.exception()

    elapsed = time.monotonic() - cpu_began[0]
    cpu = ((cpu_seconds(coordinator_pid) - cpu_began[1]) / elapsed, (time.process_time() - cpu_began[2]) / elapsed)
    watched = hosts[0][1]
    joiner = Connection(server, source_address(10_000 // args.per_source + 1), api_key, tls)
    fanouts = []
    for _ in range(args.rounds):
        await asyncio.sleep(random.uniform(0.5, 5))
        for m in watched:
            m.changed.clear()
        record = player("medida")
        started = time.monotonic()
        status, body = await joiner.request("POST", f"/unirse/{watched[0].code}", record)
        if status != 200:
            raise RuntimeError(f"measured join: {status} {body[:200]!r}")
        await asyncio.wait_for(asyncio.gather(*(m.changed.wait() for m in watched)), 30)
        reached = sorted(m.changed_at - started for m in watched)
        fanouts.append((statistics.median(reached), reached[-1]))
        for m in watched:
            m.changed.clear()
        key = urllib.parse.quote(json.loads(record)["pubkey"], safe="")
        status, body = await joiner.request("DELETE", f"/cerrar/{watched[0].code}?pubkey={key}")
        if status != 200:
            raise RuntimeError(f"leave: {status} {body[:200]!r}")
        await asyncio.wait_for(asyncio.gather(*(m.changed.wait() for m in watched)), 30)
    stop.set()
    for task in watchers:
        task.cancel()
    await asyncio.gather(*watchers, return_exceptions=True)
    for m in members:
        m.connection.close()
    joiner.close()
    return {"rooms": sizes, "samples": samples, "fanouts": fanouts, "cpu": cpu}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--coordinator", type=Path, default=Path("build/release/bin/quintarel-coordinator"))
    parser.add_argument("--members", type=int, default=5000, help="open watches, one per member")
    parser.add_argument("--room", type=int, default=253, help="members of the room whose join is timed")
    parser.add_argument("--other-rooms", type=int, default=FULL_ROOM,
                        help="members of each of the other rooms (the body of a room state grows with it)")
    parser.add_argument("--per-source", type=int, default=25, help="members per source address")
    parser.add_argument("--rounds", type=int, default=5, help="timed joins")
    parser.add_argument("--settle", type=float, default=8, help="seconds from opening the watches to sampling")
    parser.add_argument("--samples", type=int, default=5, help="memory samples, one a second")
    parser.add_argument("--tls", action="store_true", help="HTTPS, as the primary server runs")
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    random.seed(args.seed)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    api_key = base64.b64encode(secrets.token_bytes(36)).decode()
    http_port, relay_port = free_port(), free_port()
    with tempfile.TemporaryDirectory() as folder:
        argv = [str(args.coordinator), "--http", f"127.0.0.1:{http_port}", "--relay", f"127.0.0.1:{relay_port}",
                "--store", "none"]
        tls = None
        if args.tls:
            cert, key = lablib.make_certificate(Path(folder))
            argv += ["--tls-cert", str(cert), "--tls-key", str(key)]
            tls = ssl.create_default_context(cafile=str(cert))
        log = open(Path(folder) / "coordinator.log", "wb")
        coordinator = subprocess.Popen(argv, env=dict(os.environ, QUINTAREL_API_KEY=api_key),
                                       stdout=subprocess.DEVNULL, stderr=log)
        try:
            lablib.wait_until(lambda: coordinator.poll() is not None or
                              f":{http_port} " in subprocess.run(["ss", "-Hltn"], capture_output=True,
                                                                text=True).stdout,
                              15, "the coordinator to listen")
            idle = proc_status(coordinator.pid)
            result = asyncio.run(run(args, ("127.0.0.1", http_port), api_key, tls, coordinator.pid))
        finally:
            coordinator.terminate()
            coordinator.wait(15)
            log.close()

    rss = [kib for kib, _ in result["samples"]]
    threads = {count for _, count in result["samples"]}
    medians = [median for median, _ in result["fanouts"]]
    lasts = [last for _, last in result["fanouts"]]
    print(f"coordinator ({'HTTPS' if args.tls else 'HTTP'}), idle: {int(idle['VmRSS'].split()[0]) / 1024:.1f} MiB, "
          f"{idle['Threads']} threads")
    print(f"with {args.members} open watches: {max(rss) / 1024:.1f} MiB (max of {len(rss)} samples), "
          f"threads {', '.join(map(str, sorted(threads)))}; CPU while only watching: coordinator "
          f"{result['cpu'][0] * 100:.0f} %, this client {result['cpu'][1] * 100:.0f} % of a core")
    print(f"a join reaching all {args.room} watchers of the first room, "
          f"{len(lasts)} rounds: last watcher median {statistics.median(lasts) * 1000:.1f} ms, "
          f"worst {max(lasts) * 1000:.1f} ms; median watcher {statistics.median(medians) * 1000:.1f} ms "
          f"(each last: {', '.join(f'{x * 1000:.1f}' for x in lasts)} ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
