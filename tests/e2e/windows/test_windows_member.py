#!/usr/bin/env python3
"""A Windows member in a room with a Linux member: quintarel-daemon.exe and orvik-gui.exe --headless
under wine in a network namespace of their own, the Linux daemon and session client in another, the
coordinator and its relay in a third (scripts/lab.py). The Windows daemon's tunnel runs on the fake
wintun.dll of the daemon's suites, whose ring QUINTAREL_STACK_ADDRESS joins over loopback UDP to this
test, which plays the Windows IP stack: it
answers echo requests and echoes UDP on port 7, and sends packets of its own into the ring. So a real
WireGuard handshake goes through the relay, and pings and UDP cross the room both ways.

Usage: test_windows_member.py LINUX_BIN_DIR DAEMON_EXE ORVIK_GUI_EXE FAKE_WINTUN_DLL WORK_DIR. Needs root.
The wine prefix is made in the lab's folder, with a wine server of its own inside the Windows member's
namespace: wine's sockets belong to its server's namespace.
"""

import contextlib
import ctypes
import os
import queue
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "scripts"))
import lab as lablib  # noqa: E402

linux_bin = daemon_exe = orvik_exe = fake_wintun = work_dir = None

# One poll period of the session client plus the time to act on it.
POLL_WAIT = 20
# Bounds on a broken run only: a start under wine or a first handshake takes a few seconds.
START_WAIT = 60
EXCHANGE_WAIT = 20
ECHO_PORT = 7
CLONE_NEWNET = 0x40000000
ICMP, UDP = 1, 17
ECHO_REPLY, ECHO_REQUEST = 0, 8

# Sends a datagram until an answer comes back, then prints the answer and where it came from.
UDP_ASK = ("import socket,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(0.5)\n"
           "for _ in range(40):\n"
           " s.sendto(sys.argv[3].encode(),(sys.argv[1],int(sys.argv[2])))\n"
           " try: d,a=s.recvfrom(2048)\n"
           " except socket.timeout: continue\n"
           " print(d.decode(),a[0],a[1],flush=True); break")
# Answers every datagram with its text in upper case; prints the first one and where it came from.
UDP_ANSWER = ("import socket,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
              "s.bind((sys.argv[1],int(sys.argv[2]))); s.settimeout(30); first=True\n"
              "while True:\n"
              " d,a=s.recvfrom(2048); s.sendto(d.decode().upper().encode(),a)\n"
              " if first: print(d.decode(),a[0],a[1],flush=True); first=False")


def checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv4(source: str, destination: str, protocol: int, payload: bytes) -> bytes:
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0, 0, 64, protocol, 0,
                         socket.inet_aton(source), socket.inet_aton(destination))
    return header[:10] + struct.pack("!H", checksum(header)) + header[12:] + payload


def icmp_echo(kind: int, ident: int, sequence: int, data: bytes) -> bytes:
    message = struct.pack("!BBHHH", kind, 0, 0, ident, sequence) + data
    return message[:2] + struct.pack("!H", checksum(message)) + message[4:]


def udp(source: str, destination: str, source_port: int, destination_port: int, data: bytes) -> bytes:
    length = 8 + len(data)
    pseudo = socket.inet_aton(source) + socket.inet_aton(destination) + struct.pack("!BBH", 0, UDP, length)
    datagram = struct.pack("!HHHH", source_port, destination_port, length, 0) + data
    return datagram[:6] + struct.pack("!H", checksum(pseudo + datagram) or 0xFFFF) + datagram[8:]


class Packet:
    """The fields of an IPv4 packet that the stack looks at."""

    def __init__(self, data: bytes):
        header = (data[0] & 0x0F) * 4
        self.protocol = data[9]
        self.source, self.destination = socket.inet_ntoa(data[12:16]), socket.inet_ntoa(data[16:20])
        self.body = data[header:]

    def icmp(self):
        kind, _, _, ident, sequence = struct.unpack("!BBHHH", self.body[:8])
        return kind, ident, sequence, self.body[8:]

    def udp(self):
        source_port, destination_port = struct.unpack("!HH", self.body[:4])
        return source_port, destination_port, self.body[8:]


def socket_in_namespace(netns: str) -> socket.socket:
    """A UDP socket on 127.0.0.1 of `netns`, made on a thread that enters it: a socket stays in the
    namespace it was made in."""
    made = {}

    def make():
        libc = ctypes.CDLL(None, use_errno=True)
        with open(f"/run/netns/{netns}") as namespace:
            if libc.setns(namespace.fileno(), CLONE_NEWNET) != 0:
                made["error"] = OSError(ctypes.get_errno(), f"setns {netns}")
                return
        made["socket"] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        made["socket"].bind(("127.0.0.1", 0))

    thread = threading.Thread(target=make)
    thread.start()
    thread.join()
    if "error" in made:
        raise made["error"]
    return made["socket"]


class IpStack:
    """The Windows member's IP stack, on the far side of the fake wintun.dll's ring: each datagram
    between them is one IP packet. Echo requests and UDP to port 7 are answered; every other packet
    from the tunnel is kept for the test."""

    def __init__(self, netns: str):
        self.socket = socket_in_namespace(netns)
        self.address = "%s:%d" % self.socket.getsockname()
        self.ring = None
        self.answered: list[tuple[str, str, str]] = []
        self.arrived: queue.Queue = queue.Queue()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def close(self):
        self.socket.close()
        self._thread.join(5)

    def _serve(self):
        while True:
            try:
                data, sender = self.socket.recvfrom(65535)
            except OSError:
                return
            if not data:
                self.ring = sender
                continue
            packet = Packet(data)
            answer = self._answer(packet)
            if answer:
                self.socket.sendto(answer, sender)
            else:
                self.arrived.put(packet)

    def _answer(self, packet: Packet) -> bytes | None:
        if packet.protocol == ICMP and packet.icmp()[0] == ECHO_REQUEST:
            _, ident, sequence, data = packet.icmp()
            self.answered.append(("icmp", packet.source, packet.destination))
            return ipv4(packet.destination, packet.source, ICMP, icmp_echo(ECHO_REPLY, ident, sequence, data))
        if packet.protocol == UDP and packet.udp()[1] == ECHO_PORT:
            source_port, _, data = packet.udp()
            self.answered.append(("udp", packet.source, packet.destination))
            return ipv4(packet.destination, packet.source, UDP,
                        udp(packet.destination, packet.source, ECHO_PORT, source_port, data))
        return None

    def exchange(self, packet: bytes, matches) -> Packet:
        """Sends `packet` into the ring every half second until a packet from the tunnel matches."""
        deadline = time.monotonic() + EXCHANGE_WAIT
        while time.monotonic() < deadline:
            if self.ring:
                self.socket.sendto(packet, self.ring)
            with contextlib.suppress(queue.Empty):
                end = time.monotonic() + 0.5
                while (left := end - time.monotonic()) > 0:
                    arrived = self.arrived.get(timeout=left)
                    if matches(arrived):
                        return arrived
        raise TimeoutError("no answer came back through the tunnel")


@unittest.skipUnless(os.geteuid() == 0, "needs root for network namespaces and TUN adapters")
class WindowsMemberTest(unittest.TestCase):
    def start_lab(self, tag: str):
        self.lab = lablib.Lab(Path(linux_bin), Path(work_dir), tag=f"w{os.getpid() % 10000}{tag}", plain_http=True)
        self.addCleanup(self.lab.close)
        self.addCleanup(self._keep_logs_on_failure)
        self.lab.start_coordinator()

    def _keep_logs_on_failure(self):
        outcome = getattr(self, "_outcome", None)
        if outcome is not None and not outcome.success:
            for log in sorted(self.lab.dir.rglob("*.log")):
                print(f"\n===== {log} =====\n{log.read_text(errors='replace')[-4000:]}", file=sys.stderr)

    def linux_member(self):
        member = self.lab.add_member("linux")
        member.start_daemon()
        member.start_client()
        return member

    def windows_member(self):
        member = self.lab.add_member("windows", programs={"quintarel-daemon.exe": daemon_exe,
                                                          "orvik-gui.exe": orvik_exe, "wintun.dll": fake_wintun})
        # Settings as an installed program reads them: the file beside the executable, CR LF as Notepad saves.
        (member.dir / "orvik-gui.conf").write_bytes(
            "".join(f"{key}={value}\r\n" for key, value in member.setting_values().items()).encode())
        self.stack = IpStack(member.netns)
        self.addCleanup(self.stack.close)
        prefix = self.lab.dir / "wine"
        prefix.mkdir()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVIK_", "WINE")) and k != "DISPLAY"}
        env.update(WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                   QUINTAREL_STACK_ADDRESS=self.stack.address)
        # The server first, in the member's namespace, then the prefix; both stay until the test ends.
        # Their output goes nowhere: the server and the prefix's own programs outlive these lines.
        def in_namespace(*argv):
            subprocess.run(["ip", "netns", "exec", member.netns, *argv], env=env, check=True, timeout=START_WAIT,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        in_namespace("wineserver", "-p")
        self.addCleanup(subprocess.run, ["wineserver", "-k"], env=env, check=False, timeout=30)
        in_namespace("wine", "cmd", "/c", "ver")

        token = member.dir / "quintarel_daemon.token"
        member.daemon = lablib.Process("windows-daemon", member.wrap(["wine", str(member.dir / "quintarel-daemon.exe")]),
                                       member.dir / "daemon.log", env)
        lablib.wait_until(lambda: token.exists() or member.daemon.proc.poll() is not None, START_WAIT,
                          "the Windows daemon's token file")
        self.assertTrue(token.exists(), member.daemon.log_text())
        member.client = lablib.HeadlessClient("windows-client",
                                              member.wrap(["wine", str(member.dir / "orvik-gui.exe"), "--headless"]),
                                              member.dir / "client.log", env)
        return member

    def meet(self, windows_hosts: bool):
        """A Linux and a Windows member in one room, one hosting and the other joining, on the
        coordinator's plain-HTTP server; their virtual IPs once each daemon holds the other member."""
        self.start_lab("h" if windows_hosts else "g")
        linux, windows = self.linux_member(), self.windows_member()
        for member in (linux, windows):
            switched = member.client.call("CambiarServidor", member.coord_addr, timeout=START_WAIT)
            self.assertTrue(switched["ok"], switched)
        host, guest = (windows, linux) if windows_hosts else (linux, windows)
        created = host.client.call("CrearMundo", "Ana")
        self.assertTrue(created["ok"], created)
        joined = guest.client.call("UnirseAMundo", created["codigo"], "Bruno")
        self.assertTrue(joined["ok"], joined)
        ips = {host.name: created["virtual_ip"], guest.name: joined["virtual_ip"]}
        lablib.wait_until(lambda: len(linux.daemon_peers()) == 1 and len(windows.daemon_peers()) == 1,
                          POLL_WAIT, "each daemon to hold the other member")
        return linux, windows, ips[linux.name], ips[windows.name]

    def check_room(self, windows_hosts: bool):
        linux, windows, linux_ip, windows_ip = self.meet(windows_hosts)

        # Linux to Windows: answered by the stack behind the Windows daemon's ring.
        linux.ping(windows_ip)
        self.assertIn(("icmp", linux_ip, windows_ip), self.stack.answered)
        asked = linux.exec(sys.executable, "-c", UDP_ASK, windows_ip, str(ECHO_PORT), "hola").stdout.split()
        self.assertEqual(asked, ["hola", windows_ip, str(ECHO_PORT)])

        # Windows to Linux: the Linux member's system answers packets that the stack sends.
        ident = os.getpid() & 0xFFFF
        request = ipv4(windows_ip, linux_ip, ICMP, icmp_echo(ECHO_REQUEST, ident, 1, b"quintarel"))
        reply = self.stack.exchange(request, lambda p: p.protocol == ICMP and p.icmp()[:2] == (ECHO_REPLY, ident))
        self.assertEqual((reply.source, reply.destination, reply.icmp()[3]), (linux_ip, windows_ip, b"quintarel"))

        listener = subprocess.Popen(["ip", "netns", "exec", linux.netns, sys.executable, "-c", UDP_ANSWER,
                                     linux_ip, "40000"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(listener.stdout.close)
        self.addCleanup(listener.wait)
        self.addCleanup(listener.kill)
        lablib.wait_until(lambda: ":40000" in linux.exec("ss", "-Hlun").stdout, 5, "the UDP listener")
        datagram = ipv4(windows_ip, linux_ip, UDP, udp(windows_ip, linux_ip, 40001, 40000, b"adios"))
        answer = self.stack.exchange(datagram, lambda p: p.protocol == UDP and p.udp()[1] == 40001)
        self.assertEqual((answer.source, answer.udp()), (linux_ip, (40000, 40001, b"ADIOS")))
        self.assertEqual(listener.stdout.readline().split(), ["adios", windows_ip, "40001"])

        # Both tunnels name the relay, never the other member, as the peer's endpoint.
        for member in (linux, windows):
            endpoints = [line for line in member.daemon_debug().splitlines() if line.startswith("endpoint=")]
            self.assertEqual(endpoints, [f"endpoint={member.coord_addr}:51820"])

        # The Windows member's page gets the room as the coordinator holds it.
        state = windows.client.wait_event("sala:actualizada", POLL_WAIT, where=lambda s: len(s["miembros"]) == 2)
        self.assertEqual(sorted((m["rol"], m["virtual_ip"], m["es_yo"]) for m in state["miembros"]),
                         sorted([("HOST" if windows_hosts else "CLIENTE", windows_ip, True),
                                 ("CLIENTE" if windows_hosts else "HOST", linux_ip, False)]))

    def test_a_windows_guest_and_a_linux_host_reach_each_other_through_the_relay(self):
        self.check_room(windows_hosts=False)

    def test_a_windows_host_and_a_linux_guest_reach_each_other_through_the_relay(self):
        # The host's polling, on Windows, is what hands the Linux member to its daemon.
        self.check_room(windows_hosts=True)


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    linux_bin, daemon_exe, orvik_exe, fake_wintun, work_dir = (os.path.abspath(arg) for arg in sys.argv[1:])
    unittest.main(argv=sys.argv[:1], verbosity=2)
