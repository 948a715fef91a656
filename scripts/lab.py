"""A Quintarel network on one machine, built from network namespaces.

One namespace holds the coordinator and its relay; every member gets a namespace of its own, linked to
the coordinator's by a veth pair on a subnet of its own, a private /run/wireguard, a folder with its own
copies of the two programs (the daemon writes its token file beside itself) and its own view of
/etc/hosts and of the trusted certificates, so that the primary server name resolves to the
coordinator and its certificate is trusted. The root namespace can be a member too: the demo's
window runs there.

Used by scripts/demo.py, the end-to-end tests and the benchmarks. Needs root.
"""

from __future__ import annotations

import base64
import contextlib
import json
import os
import queue
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

SERVER_NAME = "coordinador.quintarel.test"
COORD_NS_SUFFIX = "c"


def run(*cmd: str, check: bool = True, capture: bool = False, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run(list(cmd), check=check, timeout=timeout, text=True,
                          stdout=subprocess.PIPE if capture else None,
                          stderr=subprocess.PIPE if capture else None)


def wait_until(predicate, timeout: float, what: str, interval: float = 0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout:.0f}s waiting for {what}")
        time.sleep(interval)


def make_certificate(folder: Path) -> tuple[Path, Path]:
    """A throw-away self-signed certificate for SERVER_NAME."""
    cert, key = folder / "coordinator.crt", folder / "coordinator.key"
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-days", "2", "-subj", f"/CN={SERVER_NAME}", "-addext", f"subjectAltName=DNS:{SERVER_NAME}",
        "-keyout", str(key), "-out", str(cert), capture=True)
    key.chmod(0o600)
    return cert, key


class Process:
    """A child process whose standard error goes to a log file; stopped on close."""

    def __init__(self, name: str, argv: list[str], log: Path, env: dict | None = None,
                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, pass_fds: tuple = ()):
        self.name = name
        self.log_path = log
        self._log = open(log, "ab")
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=self._log, env=env,
                                     start_new_session=True, pass_fds=pass_fds)

    def log_text(self) -> str:
        return self.log_path.read_text(errors="replace")

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 10) -> int | None:
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self._log.close()
        return self.proc.returncode


class HeadlessClient(Process):
    """`orvik-gui --headless`: one JSON line per call, results and events read back on a thread."""

    def __init__(self, name: str, argv: list[str], log: Path, env: dict):
        super().__init__(name, argv, log, env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self._next_id = 0
        self._lock = threading.Lock()
        self._results: dict[int, queue.Queue] = {}
        self.events: queue.Queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            message = json.loads(line)
            if "event" in message:
                self.events.put((message["event"], message.get("data")))
            elif message.get("id") in self._results:
                self._results[message["id"]].put(message)

    def call(self, method: str, *args, timeout: float = 30):
        with self._lock:
            self._next_id += 1
            call_id = self._next_id
            answer: queue.Queue = queue.Queue()
            self._results[call_id] = answer
            self.proc.stdin.write(json.dumps({"id": call_id, "method": method, "args": list(args)}).encode() + b"\n")
            self.proc.stdin.flush()
        try:
            message = answer.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"{self.name}: no answer to {method} within {timeout}s") from None
        if "error" in message:
            raise RuntimeError(f"{self.name}: {method} failed: {message['error']}")
        return message["result"]

    def wait_event(self, name: str, timeout: float, where=lambda data: True):
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"{self.name}: no {name!r} event within {timeout}s")
            try:
                event, data = self.events.get(timeout=remaining)
            except queue.Empty:
                continue
            if event == name and where(data):
                return data

    def close_input(self, timeout: float = 20) -> int | None:
        """End of input: the client runs its shutdown hook and exits."""
        with contextlib.suppress(BrokenPipeError):
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
        return self.stop()

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 10) -> int | None:
        with contextlib.suppress(BrokenPipeError, ValueError):
            self.proc.stdin.close()
        status = super().stop(sig, timeout)
        self._reader.join(timeout)
        self.proc.stdout.close()
        return status


class Member:
    """One computer of the virtual LAN: a namespace (or the root one), a daemon, a session client."""

    def __init__(self, lab: "Lab", index: int, name: str, netns: str | None, programs: dict | None = None):
        """`programs` maps each file of the member's folder to the file it is copied from; by default
        the two programs of the lab's bin folder."""
        self.lab, self.index, self.name, self.netns = lab, index, name, netns
        self.dir = lab.dir / name
        self.dir.mkdir(parents=True, exist_ok=True)
        self.coord_addr = f"10.77.{index}.1"
        self.addr = f"10.77.{index}.2"
        self.daemon: Process | None = None
        self.client: HeadlessClient | None = None
        # The lab's members route to each other, so their daemons would find direct paths; the suites
        # that test the relay keep everything on it ("only through the server").
        self.direct_paths = "off"
        if programs is None:
            programs = {program: lab.bin_dir / program for program in ("quintarel-daemon", "orvik-gui")}
        for name_in_folder, source in programs.items():
            shutil.copy2(source, self.dir / name_in_folder)
        (self.dir / "hosts").write_text(f"127.0.0.1 localhost\n{self.coord_addr} {SERVER_NAME}\n")

    def wrap(self, argv: list[str]) -> list[str]:
        """argv run inside this member's namespace with its private mounts."""
        script = ('set -e; mkdir -p /run/wireguard; '
                  'mount -t tmpfs -o mode=0755 tmpfs /run/wireguard; '
                  'mount --bind "$1" /etc/hosts; mount --bind "$2" /etc/ssl/certs/ca-certificates.crt; '
                  'shift 2; exec "$@"')
        inner = ["unshare", "--mount", "sh", "-c", script, "sh", str(self.dir / "hosts"), str(self.lab.cert), *argv]
        return ["ip", "netns", "exec", self.netns, *inner] if self.netns else inner

    def exec(self, *argv: str, check: bool = True, timeout: float = 60) -> subprocess.CompletedProcess:
        prefix = ["ip", "netns", "exec", self.netns] if self.netns else []
        return run(*prefix, *argv, check=check, capture=True, timeout=timeout)

    def daemon_debug(self) -> str:
        """The daemon's "/debug" text: its device and peers, keys left out."""
        token = (self.dir / "quintarel_daemon.token").read_text()
        return self.exec("curl", "-sS", "--fail", "-H", f"X-Quintarel-Token: {token}",
                         "http://127.0.0.1:51400/debug").stdout

    def daemon_peers(self) -> set[str]:
        """The public keys (standard Base64) of the peers the daemon's tunnel holds."""
        return {base64.b64encode(bytes.fromhex(line.split("=", 1)[1])).decode()
                for line in self.daemon_debug().splitlines() if line.startswith("public_key=")}

    def daemon_device_number(self, name: str) -> int:
        """A device line of "/debug" (those before the first peer's) read as a number, e.g. "listen_port"
        or "dropped_path_not_allowed"; 0 when absent."""
        device = self.daemon_debug().split("public_key=", 1)[0]
        values = [line.split("=", 1)[1] for line in device.splitlines() if line.startswith(f"{name}=")]
        return int(values[0]) if values else 0

    def daemon_rss_kib(self) -> int:
        """The daemon's resident memory (the namespace wrappers exec it, so its pid is the child's)."""
        status = Path(f"/proc/{self.daemon.proc.pid}/status").read_text()
        return int(next(line.split()[1] for line in status.splitlines() if line.startswith("VmRSS:")))

    def settings(self) -> dict:
        env = {k: v for k, v in os.environ.items() if not k.startswith("ORVIK_")}
        env.update({f"ORVIK_{key.upper()}": value for key, value in self.setting_values().items()})
        # The session record of the member's own, never the user's of this machine.
        env["XDG_STATE_HOME"] = str(self.dir / "state")
        return env

    def setting_values(self) -> dict:
        """The settings of the desktop program, by their keys in orvik-gui.conf."""
        public_ip = f"http://{self.coord_addr}:8000/ip" if self.lab.plain_http else f"https://{SERVER_NAME}/ip"
        return {"api_key": self.lab.api_key, "primary_host": SERVER_NAME, "secondary_addr": self.coord_addr,
                "public_ip_url": public_ip, "route_probe": f"{self.coord_addr}:80",
                "direct_paths": self.direct_paths}

    def start_daemon(self, backend: str | None = None) -> Process:
        """The member's daemon; `backend` "wireguard-go" runs its tunnel on that program instead of the
        daemon's own engine."""
        token = self.dir / "quintarel_daemon.token"
        env = dict(os.environ, QUINTAREL_WIREGUARD=backend) if backend else None
        self.daemon = Process(f"{self.name}-daemon", self.wrap([str(self.dir / "quintarel-daemon")]),
                              self.dir / "daemon.log", env)
        wait_until(lambda: token.exists() or self.daemon.proc.poll() is not None, 15, f"{self.name}'s token file")
        if not token.exists():
            raise RuntimeError(f"{self.name}'s daemon ended:\n{self.daemon.log_text()}")
        return self.daemon

    def start_client(self) -> HeadlessClient:
        self.client = HeadlessClient(f"{self.name}-client",
                                     self.wrap([str(self.dir / "orvik-gui"), "--headless"]),
                                     self.dir / "client.log", self.settings())
        return self.client

    def ping(self, address: str, count: int = 3, deadline: float = 20) -> str:
        """Pings until `count` answers come back in a row or the deadline passes."""
        def answered():
            result = self.exec("ping", "-c", str(count), "-i", "0.2", "-W", "1", address, check=False)
            return result.stdout if result.returncode == 0 else None
        return wait_until(answered, deadline, f"{self.name} to ping {address}", interval=0.2)

    def first_ping_after(self, started: float, address: str, deadline: float = 60) -> float:
        """Seconds from `started` (time.monotonic) until a ping to `address` is first answered. Each
        ping waits 0.2 s for its answer: a request sent before the tunnel is ready waits in the
        daemon's queue and goes out with the first session, so the figure is not rounded to the
        interval."""
        while self.exec("ping", "-n", "-c", "1", "-W", "0.2", address, check=False).returncode != 0:
            if time.monotonic() - started > deadline:
                raise TimeoutError(f"{self.name}: no answer from {address} within {deadline:.0f}s")
        return time.monotonic() - started

    def stop(self):
        for process in (self.client, self.daemon):
            if process:
                process.stop()


class ServiceManager:
    """What systemd does for the coordinator's unit (Type=notify with a file-descriptor store), without
    systemd: a notify socket that takes READY=1, FDSTORE=1 and FDSTOREREMOVE=1 with their FDNAME, and
    the sockets kept so handed to each later start as LISTEN_FDS, LISTEN_FDNAMES and LISTEN_PID, set
    by a small wrapper that puts them at descriptor 3 on and then becomes the service."""

    # argv: the names joined by ':', the descriptors, "--", the service's command line.
    WRAPPER = ("import fcntl,os,sys; names=sys.argv[1]; i=sys.argv.index('--'); fds=[int(f) for f in sys.argv[2:i]]\n"
               "high=[fcntl.fcntl(f,fcntl.F_DUPFD,100) for f in fds]\n"
               "for f in fds: os.close(f)\n"
               "for n,f in enumerate(high): os.dup2(f,3+n); os.close(f)\n"
               "if fds: os.environ.update(LISTEN_PID=str(os.getpid()),LISTEN_FDS=str(len(fds)),LISTEN_FDNAMES=names)\n"
               "os.execv(sys.argv[i+1],sys.argv[i+1:])")

    def __init__(self, folder: Path):
        self.path = Path(folder) / "notify.sock"
        with contextlib.suppress(FileNotFoundError):
            self.path.unlink()
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._socket.bind(str(self.path))
        self._lock = threading.Lock()
        self.kept: list[tuple[str, int]] = []
        self.ready = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            try:
                data, fds, _, _ = socket.recv_fds(self._socket, 4096, 253)
            except OSError:
                return
            fields = dict(line.split("=", 1) for line in data.decode().splitlines() if "=" in line)
            with self._lock:
                if fields.get("FDSTORE") == "1":
                    self._store(fields.get("FDNAME", "stored"), fds)
                    fds = []
                elif fields.get("FDSTOREREMOVE") == "1":
                    for name, fd in [entry for entry in self.kept if entry[0] == fields.get("FDNAME")]:
                        os.close(fd)
                        self.kept.remove((name, fd))
            for fd in fds:
                os.close(fd)
            if fields.get("READY") == "1":
                self.ready.set()

    def _store(self, name: str, fds: list[int]):
        # The same socket sent again is kept once, as systemd does.
        known = {(os.fstat(fd).st_dev, os.fstat(fd).st_ino) for _, fd in self.kept}
        for fd in fds:
            if (os.fstat(fd).st_dev, os.fstat(fd).st_ino) in known:
                os.close(fd)
            else:
                self.kept.append((name, fd))

    def wrap(self, argv: list[str]) -> tuple[list[str], dict, tuple]:
        """The command line, environment additions and descriptors that start `argv` under it."""
        self.ready.clear()
        with self._lock:
            names = ":".join(name for name, _ in self.kept)
            fds = tuple(fd for _, fd in self.kept)
        wrapped = [sys.executable, "-c", self.WRAPPER, names, *map(str, fds), "--", *argv]
        return wrapped, {"NOTIFY_SOCKET": str(self.path)}, fds

    def close(self):
        self._socket.close()
        with self._lock:
            for _, fd in self.kept:
                os.close(fd)
            self.kept = []


class Lab:
    """The coordinator's namespace and any number of members; everything goes on close."""

    def __init__(self, bin_dir: Path, work_dir: Path, tag: str | None = None, plain_http: bool = False):
        """With `plain_http` the coordinator serves plain HTTP on port 8000, as the secondary server
        does, instead of HTTPS on 443: for members that cannot be made to trust the lab's certificate,
        which then switch to the secondary server."""
        self.bin_dir = Path(bin_dir)
        self.plain_http = plain_http
        self.tag = tag or f"q{os.getpid() % 100000}"
        self.dir = Path(work_dir) / self.tag
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir.mkdir(parents=True)
        self.coord_ns = self.tag + COORD_NS_SUFFIX
        self.api_key = base64.b64encode(secrets.token_bytes(36)).decode()
        self.members: list[Member] = []
        self.coordinator: Process | None = None
        # Added to the coordinator's command line at each start, such as a store; by default it keeps
        # nothing, so that each test starts from no room.
        self.coordinator_args: list[str] = ["--store", "none"]
        # Starts the coordinator as its systemd unit would, keeping its sockets across restarts.
        self.service_manager: ServiceManager | None = None
        self._namespaces: list[str] = []
        self._links: list[str] = []
        self.cert, self.key = make_certificate(self.dir)
        self._add_namespace(self.coord_ns)
        run("ip", "netns", "exec", self.coord_ns, "ip", "link", "set", "lo", "up")
        # The coordinator's namespace also routes between members, so that benchmarks can compare the
        # relay with direct paths.
        run("ip", "netns", "exec", self.coord_ns, "sysctl", "-qw", "net.ipv4.ip_forward=1")

    def _add_namespace(self, name: str):
        run("ip", "netns", "del", name, check=False, capture=True)
        run("ip", "netns", "add", name)
        self._namespaces.append(name)

    def start_coordinator(self) -> Process:
        port = 8000 if self.plain_http else 443
        tls = [] if self.plain_http else ["--tls-cert", str(self.cert), "--tls-key", str(self.key)]
        argv = [str(self.bin_dir / "quintarel-coordinator"), "--http", f"0.0.0.0:{port}", "--relay", "0.0.0.0:51820",
                *tls, *self.coordinator_args]
        env = dict(os.environ, QUINTAREL_API_KEY=self.api_key)
        fds = ()
        if self.service_manager:
            argv, added, fds = self.service_manager.wrap(argv)
            env.update(added)
        self.coordinator = Process("coordinator", ["ip", "netns", "exec", self.coord_ns, *argv],
                                   self.dir / "coordinator.log", env, pass_fds=fds)
        if self.service_manager:
            # Its kept listener listens all along: readiness is the service's word.
            ready = self.service_manager.ready
            wait_until(lambda: self.coordinator.proc.poll() is not None or ready.is_set(), 15,
                       "the coordinator to be ready")
        else:
            probe = ["ip", "netns", "exec", self.coord_ns, "ss", "-Hltn", f"sport = :{port}"]
            wait_until(lambda: self.coordinator.proc.poll() is not None or run(*probe, capture=True).stdout.strip(),
                       15, "the coordinator to listen")
        if self.coordinator.proc.poll() is not None:
            raise RuntimeError(f"coordinator ended:\n{self.coordinator.log_text()}")
        return self.coordinator

    def restart_coordinator(self) -> Process:
        self.coordinator.stop()
        return self.start_coordinator()

    def add_member(self, name: str, in_root: bool = False, programs: dict | None = None) -> Member:
        index = len(self.members)
        netns = None if in_root else f"{self.tag}m{index}"
        if netns:
            self._add_namespace(netns)
        member = Member(self, index, name, netns, programs)
        outside, inside = f"{self.tag}v{index}a", f"{self.tag}v{index}b"
        run("ip", "link", "add", outside, "type", "veth", "peer", "name", inside)
        self._links.append(outside)
        run("ip", "link", "set", outside, "netns", self.coord_ns)
        if netns:
            run("ip", "link", "set", inside, "netns", netns)
        coord = ["ip", "netns", "exec", self.coord_ns]
        run(*coord, "ip", "addr", "add", f"{member.coord_addr}/24", "dev", outside)
        run(*coord, "ip", "link", "set", outside, "up")
        member.exec("ip", "addr", "add", f"{member.addr}/24", "dev", inside)
        member.exec("ip", "link", "set", inside, "up")
        if netns:
            member.exec("ip", "link", "set", "lo", "up")
            member.exec("ip", "route", "add", "10.77.0.0/16", "via", member.coord_addr)
        self.members.append(member)
        return member

    def close(self):
        for member in reversed(self.members):
            with contextlib.suppress(Exception):
                member.stop()
        if self.coordinator:
            self.coordinator.stop()
        if self.service_manager:
            self.service_manager.close()
        for name in reversed(self._namespaces):
            run("ip", "netns", "del", name, check=False, capture=True)
        for member in self.members:
            if member.netns is None:
                run("ip", "link", "del", f"{self.tag}v{member.index}b", check=False, capture=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
