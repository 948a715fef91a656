"""The whole system across network namespaces: a coordinator with its relay, a host and guests, each
with a real daemon and a headless session client, all traffic between members through the relay."""

import base64
import json
import os
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path
from urllib.parse import quote

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, PrivateFormat, PublicFormat

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import lab as lablib  # noqa: E402

BIN_DIR = Path(os.environ.get("QUINTAREL_BIN_DIR", "build/asan/bin"))
WORK_DIR = Path(os.environ.get("QUINTAREL_LAB_DIR", "build/asan/e2e"))
# One poll period of the session client plus the time to act on it.
POLL_WAIT = 20

UDP_LISTEN = ("import socket,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
              "s.bind((sys.argv[1],int(sys.argv[2]))); s.settimeout(15); "
              "d,a=s.recvfrom(2048); print(d.decode(), a[0], flush=True)")
UDP_SEND = ("import socket,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
            "s.sendto(sys.argv[3].encode(),(sys.argv[1],int(sys.argv[2])))")

BROADCAST = ("import socket,sys,time; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
             "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1); end=time.monotonic()+float(sys.argv[3])\n"
             "while time.monotonic()<end: s.sendto(bytes(1200),(sys.argv[1],int(sys.argv[2]))); time.sleep(0.005)")
# The coordination service's HTTP API called straight, as anyone holding the API key may: a JSON list of
# [address, method, path, body] on standard input, the JSON answers on standard output.
API_CALLS = ("import http.client,json,ssl,sys; key,cert=sys.argv[1:3]; "
             "ctx=ssl.create_default_context(cafile=cert); ctx.check_hostname=False; answers=[]\n"
             "for address,method,path,body in json.load(sys.stdin):\n"
             " c=http.client.HTTPSConnection(address,443,context=ctx,timeout=10)\n"
             " c.request(method,path,json.dumps(body) if body else None,{'X-API-Key':key})\n"
             " r=c.getresponse(); text=r.read().decode()\n"
             " if r.status!=200: sys.exit(f'{method} {path}: {r.status} {text}')\n"
             " answers.append(json.loads(text))\n"
             "print(json.dumps(answers))")
# The join quota allows 30 joins at once from one source address.
JOINS_PER_SOURCE = 30


def key_pair():
    """A fresh Curve25519 key pair, private and public in standard Base64."""
    private = X25519PrivateKey.generate()
    raw = (private.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption()),
           private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))
    return tuple(base64.b64encode(part).decode() for part in raw)


@unittest.skipUnless(os.geteuid() == 0, "needs root for network namespaces and TUN adapters")
class VirtualLanTest(unittest.TestCase):
    def setUp(self):
        self.lab = lablib.Lab(BIN_DIR, WORK_DIR, tag=f"q{os.getpid() % 10000}{self._testMethodName[5:8]}")
        self.addCleanup(self.lab.close)
        self.addCleanup(self._keep_logs_on_failure)
        self.lab.start_coordinator()

    def _keep_logs_on_failure(self):
        outcome = getattr(self, "_outcome", None)
        failed = outcome is not None and not outcome.success
        if failed:
            for log in sorted(self.lab.dir.rglob("*.log")):
                print(f"\n===== {log} =====\n{log.read_text(errors='replace')[-4000:]}", file=sys.stderr)

    def member(self, name, backend=None):
        member = self.lab.add_member(name)
        member.start_daemon(backend)
        member.start_client()
        return member

    def host_room(self, name="ana"):
        host = self.member(name)
        created = host.client.call("CrearMundo", "Ana")
        self.assertTrue(created["ok"], created)
        self.assertEqual(created["virtual_ip"], "10.99.0.1")
        return host, created["codigo"]

    def join(self, name, code, typed=None, backend=None):
        guest, virtual_ip, _ = self.timed_join(name, code, typed, backend)
        return guest, virtual_ip

    def timed_join(self, name, code, typed=None, backend=None):
        """The guest, its virtual IP and the moment (time.monotonic) it asked to join."""
        guest = self.member(name, backend)
        started = time.monotonic()
        joined = guest.client.call("UnirseAMundo", typed or code, name.capitalize())
        self.assertTrue(joined["ok"], joined)
        self.assertEqual(joined["codigo"], code)
        return guest, joined["virtual_ip"], started

    def send_udp(self, sender, receiver, address, text):
        """Sends one datagram to `address` and returns what the receiver got and from where."""
        prefix = ["ip", "netns", "exec", receiver.netns] if receiver.netns else []
        listener = subprocess.Popen([*prefix, sys.executable, "-c", UDP_LISTEN, address, "40000"],
                                    stdout=subprocess.PIPE, text=True)
        try:
            lablib.wait_until(lambda: ":40000" in receiver.exec("ss", "-Hlun").stdout, 5, "the UDP listener")
            sender.exec(sys.executable, "-c", UDP_SEND, address, "40000", text)
            out, _ = listener.communicate(timeout=20)
        finally:
            listener.kill()
        return out.split()

    def api(self, where, calls):
        """Coordination service calls from `where` (a member, or None for the coordinator's namespace)."""
        prefix = ["ip", "netns", "exec", where.netns if where else self.lab.coord_ns]
        result = subprocess.run([*prefix, sys.executable, "-c", API_CALLS, self.lab.api_key, str(self.lab.cert)],
                                input=json.dumps(calls), capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def wait_for_peers(self, members, keys, what):
        lablib.wait_until(lambda: all(member.daemon_peers() == set(keys) for member in members), POLL_WAIT, what)

    def test_host_and_guest_reach_each_other_through_the_relay(self):
        host, code = self.host_room()
        guest, guest_ip, started = self.timed_join("bruno", code, typed=f"  {code.lower()} ")
        self.assertEqual(guest_ip, "10.99.0.2")
        # Reported, not asserted: the figure depends on the machine; bench/lan measures it properly.
        print(f"\njoin to first ping: {guest.first_ping_after(started, '10.99.0.1'):.2f} s", file=sys.stderr)

        guest.ping("10.99.0.1")
        host.ping(guest_ip)
        self.assertEqual(self.send_udp(guest, host, "10.99.0.1", "hola"), ["hola", guest_ip])
        self.assertEqual(self.send_udp(host, guest, guest_ip, "adios"), ["adios", "10.99.0.1"])

        # Both tunnels name the relay, never the other member, as the peer's endpoint.
        for member, relay in ((host, host.coord_addr), (guest, guest.coord_addr)):
            endpoints = [line for line in member.daemon_debug().splitlines() if line.startswith("endpoint=")]
            self.assertEqual(endpoints, [f"endpoint={relay}:51820"])
        state = host.client.wait_event("sala:actualizada", POLL_WAIT,
                                       where=lambda s: len(s["miembros"]) == 2)
        self.assertEqual([m["rol"] for m in state["miembros"]], ["HOST", "CLIENTE"])

    def transfers(self, sender, receiver, address, reverse=False):
        """Whether 2 MiB go over TCP from `sender` to the iperf3 server at `address` (or back)."""
        server = subprocess.Popen(["ip", "netns", "exec", receiver.netns, "iperf3", "-s", "-1", "-B", address],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            lablib.wait_until(lambda: ":5201" in receiver.exec("ss", "-Hltn").stdout, 5, "iperf3 to listen")
            argv = ["iperf3", "-c", address, "-n", "2M", *(["-R"] if reverse else [])]
            return "iperf Done." in sender.exec(*argv, timeout=60).stdout
        finally:
            server.kill()
            server.wait()

    def test_engine_and_wireguard_go_reach_each_other_through_the_relay(self):
        host, code = self.host_room()
        guest, guest_ip = self.join("bruno", code, backend="wireguard-go")
        guest.ping("10.99.0.1")
        host.ping(guest_ip)
        self.assertTrue(self.transfers(guest, host, "10.99.0.1"))
        self.assertTrue(self.transfers(guest, host, "10.99.0.1", reverse=True))

    def test_guest_joining_later_becomes_reachable_and_can_be_expelled(self):
        host, code = self.host_room()
        first, first_ip = self.join("bruno", code)
        first.ping("10.99.0.1")
        second, second_ip = self.join("carla", code)
        self.assertEqual(second_ip, "10.99.0.3")

        # The host and the first guest learn of the newcomer at their next refresh.
        second.ping("10.99.0.1", deadline=POLL_WAIT)
        first.ping(second_ip, deadline=POLL_WAIT)

        state = host.client.wait_event("sala:actualizada", POLL_WAIT, where=lambda s: len(s["miembros"]) == 3)
        victim = next(m["pubkey"] for m in state["miembros"] if m["virtual_ip"] == second_ip)
        self.assertEqual(host.client.call("ExpulsarCliente", victim), {"ok": True})
        closed = second.client.wait_event("sala:cerrada", POLL_WAIT)
        self.assertEqual(closed, {"motivo": "Has sido expulsado de la sala."})
        self.assertEqual(second.client.call("ObtenerEstadoSesion"), {"conectado": False})
        lablib.wait_until(lambda: second.exec("ip", "link", "show", "Quintarel-LAN", check=False).returncode != 0,
                          10, "the expelled guest's adapter to go")
        host_key, first_key = (m["pubkey"] for m in state["miembros"] if m["pubkey"] != victim)
        self.wait_for_peers([host], [first_key], "the expelled key to leave the host's daemon")
        self.wait_for_peers([first], [host_key], "the expelled key to leave the other guest's daemon")
        first.ping("10.99.0.1")

    def test_expelled_key_gets_no_handshake_straight_to_the_host(self):
        host, code = self.host_room()
        guest, _ = self.join("bruno", code)
        intruder = self.lab.add_member("dario")
        private, public = key_pair()
        joined, = self.api(intruder, [[intruder.coord_addr, "POST", f"/unirse/{code}",
                                       {"pubkey": public, "nombre": "Dario"}]])
        state = host.client.wait_event("sala:actualizada", POLL_WAIT, where=lambda s: len(s["miembros"]) == 3)
        host_key, guest_key = (m["pubkey"] for m in state["miembros"] if m["pubkey"] != public)
        self.wait_for_peers([host], [guest_key, public], "the host's daemon to take the intruder")
        self.wait_for_peers([guest], [host_key, public], "the guest's daemon to take the intruder")
        self.assertEqual(host.client.call("ExpulsarCliente", public), {"ok": True})
        self.wait_for_peers([host], [guest_key], "the expelled key to leave the host's daemon")
        self.wait_for_peers([guest], [host_key], "the expelled key to leave the guest's daemon")

        # A plain WireGuard interface with the expelled key, sending straight to the host's tunnel port.
        device = f"{self.lab.tag[:11]}wg"
        tunnel = lablib.Process("dario-wireguard-go", ["ip", "netns", "exec", intruder.netns,
                                                       "wireguard-go", "-f", device], intruder.dir / "wg.log")
        self.addCleanup(tunnel.stop)
        lablib.wait_until(lambda: Path(f"/run/wireguard/{device}.sock").exists(), 10, "wireguard-go's socket")
        (intruder.dir / "private.key").write_text(private)
        port = host.daemon_device_number("listen_port")
        intruder.exec("wg", "set", device, "private-key", str(intruder.dir / "private.key"), "peer", host_key,
                      "endpoint", f"{host.addr}:{port}", "allowed-ips", "10.99.0.1/32")
        intruder.exec("ip", "addr", "add", f"{joined['virtual_ip']}/24", "dev", device)
        intruder.exec("ip", "link", "set", device, "up")
        refused = host.daemon_device_number("dropped_path_not_allowed")
        ping = intruder.exec("ping", "-c", "3", "-i", "0.5", "-W", "1", "10.99.0.1", check=False)
        self.assertNotEqual(ping.returncode, 0, ping.stdout)
        lablib.wait_until(lambda: host.daemon_device_number("dropped_path_not_allowed") > refused, 10,
                          "the host to count the straight initiations as refused")
        handshakes = intruder.exec("wg", "show", device, "latest-handshakes").stdout.split()
        self.assertEqual(handshakes[1:], ["0"])
        guest.ping("10.99.0.1")

    def test_room_stays_alive_and_lean_after_many_fresh_keys_join_and_leave(self):
        host, code = self.host_room()
        guest, guest_ip = self.join("bruno", code)
        guest.ping("10.99.0.1")
        state = host.client.wait_event("sala:actualizada", POLL_WAIT, where=lambda s: len(s["miembros"]) == 2)
        host_key, guest_key = (m["pubkey"] for m in state["miembros"])
        resident = host.daemon_rss_kib()

        # Two of the coordinator's own addresses as sources keep within the join quota.
        sources = ["127.0.0.1", host.coord_addr]
        keys = [key_pair()[1] for _ in range(len(sources) * JOINS_PER_SOURCE)]
        sent_from = [sources[i // JOINS_PER_SOURCE] for i in range(len(keys))]
        self.api(None, [[source, "POST", f"/unirse/{code}", {"pubkey": key, "nombre": "X"}]
                        for source, key in zip(sent_from, keys)])
        self.wait_for_peers([host], [guest_key, *keys], "the host's daemon to take every newcomer")
        # A member leaves from the connection it joined from.
        self.api(None, [[source, "DELETE", f"/cerrar/{code}?pubkey={quote(key, safe='')}", None]
                        for source, key in zip(sent_from, keys)])
        self.wait_for_peers([host], [guest_key], "the departed keys to leave the host's daemon")
        self.wait_for_peers([guest], [host_key], "the departed keys to leave the guest's daemon")

        # Broadcasts for three seconds: each peer left behind would queue a copy of each (some 30 MiB in all).
        host.exec(sys.executable, "-c", BROADCAST, "10.99.0.255", "40001", "3")
        guest.ping("10.99.0.1")
        host.ping(guest_ip)
        grown = host.daemon_rss_kib() - resident
        print(f"\nhost daemon's memory after {len(keys)} keys came and went: {grown:+d} KiB", file=sys.stderr)
        self.assertLess(grown, 12 * 1024)

    def test_host_leaving_closes_the_room_for_guests(self):
        host, code = self.host_room()
        guest, _ = self.join("bruno", code)
        guest.ping("10.99.0.1")

        self.assertEqual(host.client.call("Desconectar"), {"ok": True})
        closed = guest.client.wait_event("sala:cerrada", POLL_WAIT)
        self.assertEqual(closed, {"motivo": "Sala cerrada."})
        self.assertEqual(host.client.call("ObtenerEstadoSesion"), {"conectado": False})
        self.assertNotIn("sala:cerrada", [event for event, _ in list(host.client.events.queue)])

    def test_coordinator_restart_ends_live_sessions_with_a_reason(self):
        host, code = self.host_room()
        guest, _ = self.join("bruno", code)
        self.lab.restart_coordinator()
        reasons = {
            "host": host.client.wait_event("sala:cerrada", POLL_WAIT)["motivo"],
            "guest": guest.client.wait_event("sala:cerrada", POLL_WAIT)["motivo"],
        }
        self.assertIn(reasons["host"], ("La sala ha dejado de existir en el servidor (¿se reinició?).",
                                        "El servidor se ha reiniciado. Vuelve a crear o unirte a la sala."))
        self.assertIn(reasons["guest"], ("Sala cerrada.",
                                         "El servidor se ha reiniciado. Vuelve a crear o unirte a la sala."))

    def test_coordinator_restart_on_its_store_ends_no_session(self):
        """Three members keep pinging each other while the coordinator is stopped and started again, and
        killed and started again: first started by hand, binding its sockets anew, then as its unit
        runs it, with its sockets kept across each restart. No session ends, the room is the same, and
        the pings come back."""
        self.lab.coordinator_args = ["--store", f"sqlite:{self.lab.dir / 'rooms.db'}"]
        self.lab.restart_coordinator()
        host, code = self.host_room()
        members = [(host, "10.99.0.1"), *(self.join(name, code) for name in ("bruno", "carla"))]
        pairs = [(member, members[(i + 1) % len(members)][1]) for i, (member, _) in enumerate(members)]
        for member, peer_ip in pairs:
            member.ping(peer_ip, deadline=POLL_WAIT)
        read_room = [[host.coord_addr, "GET", f"/estado/{code}", None]]
        before, = self.api(None, read_room)
        self.assertEqual(len(before["clientes"]), 2)
        for kept in (False, True):
            if kept:
                self.lab.coordinator.stop()
                self.lab.service_manager = lablib.ServiceManager(self.lab.dir)
                self.lab.start_coordinator()
            for stop in (signal.SIGTERM, signal.SIGKILL):
                self.lab.coordinator.stop(stop)
                self.lab.start_coordinator()
                for member, peer_ip in pairs:
                    member.ping(peer_ip, deadline=POLL_WAIT)
                after, = self.api(None, read_room)
                self.assertEqual(after, before, f"the room after {signal.Signals(stop).name}")
        self.assertIn("(sockets conservados del arranque anterior: API 1, relay", self.lab.coordinator.log_text())
        for member, _ in members:
            self.assertNotIn("sala:cerrada", [event for event, _ in list(member.client.events.queue)])


if __name__ == "__main__":
    unittest.main()
