"""Two coordinator instances on one Redis, in network namespaces: each member reaches the service at
its own instance's address, one relay carries the tunnels, a join through one instance reaches the
watch waiting on the other, and the sessions carry on when an instance is killed and when Redis is
killed and started again."""

import json
import os
import queue
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import lab as lablib  # noqa: E402

BIN_DIR = Path(os.environ.get("QUINTAREL_BIN_DIR", "build/asan/bin"))
WORK_DIR = Path(os.environ.get("QUINTAREL_LAB_DIR", "build/asan/e2e"))
# The session client reads again at its next 6 s tick after a failed watch; one more for the answer.
TICKS = 14
ROOM_STATE = ("import http.client,json,ssl,sys; address,code,key,cert=sys.argv[1:5]; "
              "ctx=ssl.create_default_context(cafile=cert); ctx.check_hostname=False; "
              "c=http.client.HTTPSConnection(address,443,context=ctx,timeout=10); "
              "c.request('GET','/estado/'+code,headers={'X-API-Key':key}); r=c.getresponse(); "
              "print(json.dumps({'status':r.status,'body':r.read().decode()}))")


@unittest.skipUnless(os.geteuid() == 0, "needs root for network namespaces and TUN adapters")
class SharedStoreTest(unittest.TestCase):
    def setUp(self):
        self.lab = lablib.Lab(BIN_DIR, WORK_DIR, tag=f"q{os.getpid() % 10000}rs")
        self.addCleanup(self.lab.close)
        self.addCleanup(self._keep_logs_on_failure)
        self.processes = []
        self.addCleanup(lambda: [process.stop() for process in reversed(self.processes)])
        self.redis_dir = self.lab.dir / "redis"
        self.redis_dir.mkdir()
        self.socket = self.redis_dir / "redis.sock"
        self.redis = self.start_redis()

    def _keep_logs_on_failure(self):
        outcome = getattr(self, "_outcome", None)
        if outcome is not None and not outcome.success:
            for log in sorted(self.lab.dir.rglob("*.log")):
                print(f"\n===== {log} =====\n{log.read_text(errors='replace')[-4000:]}", file=sys.stderr)

    def in_coordinator_ns(self, *argv):
        return ["ip", "netns", "exec", self.lab.coord_ns, *argv]

    def start_redis(self):
        """Redis as an operator runs it for the service: its append-only file, fsync every second, and
        no TCP port; on a unix socket in the lab's folder."""
        redis = lablib.Process("redis", self.in_coordinator_ns(
            "redis-server", "--port", "0", "--unixsocket", str(self.socket), "--dir", str(self.redis_dir),
            "--appendonly", "yes", "--appendfsync", "everysec", "--save", ""), self.redis_dir / "redis.log")
        self.processes.append(redis)
        ping = ["redis-cli", "-s", str(self.socket), "ping"]
        lablib.wait_until(lambda: lablib.run(*ping, check=False, capture=True).stdout.strip() == "PONG", 10,
                          "Redis to answer")
        return redis

    def start_instance(self, name, http_address, relay):
        argv = self.in_coordinator_ns(
            str(BIN_DIR / "quintarel-coordinator"), "--http", f"{http_address}:443", "--relay", relay,
            "--tls-cert", str(self.lab.cert), "--tls-key", str(self.lab.key), "--store", f"redis:{self.socket}")
        instance = lablib.Process(name, argv, self.lab.dir / f"{name}.log",
                                  dict(os.environ, QUINTAREL_API_KEY=self.lab.api_key))
        self.processes.append(instance)
        probe = self.in_coordinator_ns("ss", "-Hltn", f"src {http_address}:443")
        lablib.wait_until(lambda: instance.proc.poll() is not None or lablib.run(*probe, capture=True).stdout.strip(),
                          15, f"instance {name} to listen")
        self.assertIsNone(instance.proc.poll(), instance.log_text())
        return instance

    def balance(self, address, to):
        """What the balancer in front of the instances does once one fails its health check: its
        address now leads to a live instance, the client's source kept."""
        rules = (f"table ip balancer {{\n chain pre {{\n  type nat hook prerouting priority -100;\n"
                 f"  ip daddr {address} tcp dport 443 dnat to {to}:443\n }}\n}}\n")
        subprocess.run(self.in_coordinator_ns("nft", "-f", "-"), input=rules, text=True, check=True)

    def room_state(self, address, code):
        result = subprocess.run(self.in_coordinator_ns(sys.executable, "-c", ROOM_STATE, address, code,
                                                       self.lab.api_key, str(self.lab.cert)),
                                capture_output=True, text=True, timeout=30, check=True)
        answer = json.loads(result.stdout)
        self.assertEqual(answer["status"], 200, answer)
        return json.loads(answer["body"])

    @staticmethod
    def events(client, seconds):
        """Every event the client sends the page within `seconds`."""
        seen, deadline = [], time.monotonic() + seconds
        while (remaining := deadline - time.monotonic()) > 0:
            try:
                seen.append(client.events.get(timeout=remaining))
            except queue.Empty:
                pass
        return seen

    def assert_sessions_go_on(self, members, seconds, what):
        """No session ends for `seconds`, and each gets at least one answered refresh."""
        seen = [self.events(members[0].client, seconds)] + [self.events(m.client, 0.1) for m in members[1:]]
        for member, events in zip(members, seen):
            names = [name for name, _ in events]
            self.assertNotIn("sala:cerrada", names, f"{member.name}, {what}: {events}")
            self.assertIn("sala:actualizada", names, f"{member.name}, {what}: no refresh answered")

    def test_two_instances_serve_one_room_and_outlive_an_instance_and_redis(self):
        host, guest = self.lab.add_member("ana"), self.lab.add_member("bruno")
        # The relay is on every address of the namespace, so each member reaches it at the address of
        # its own instance; the second instance's relay socket stands by unused.
        self.start_instance("instance-a", host.coord_addr, "0.0.0.0:51820")
        instance_b = self.start_instance("instance-b", guest.coord_addr, f"{guest.coord_addr}:51821")
        for member in (host, guest):
            member.start_daemon()
            member.start_client()

        created = host.client.call("CrearMundo", "Ana")
        self.assertTrue(created["ok"], created)
        code = created["codigo"]
        host.client.wait_event("sala:actualizada", TICKS)
        # The host's watch waits on instance A; the join goes through instance B.
        started = time.monotonic()
        joined = guest.client.call("UnirseAMundo", code, "Bruno")
        self.assertTrue(joined["ok"], joined)
        state = host.client.wait_event("sala:actualizada", TICKS, where=lambda s: len(s["miembros"]) == 2)
        woken = time.monotonic() - started
        self.assertLess(woken, 5, "the host's watch on the other instance woke, before its next tick")
        self.assertEqual([m["rol"] for m in state["miembros"]], ["HOST", "CLIENTE"])
        guest.ping("10.99.0.1")
        host.ping(joined["virtual_ip"])

        # Instance B dies; the balancer sends its address to A. The guest's next refresh lands there.
        instance_b.stop(signal.SIGKILL)
        self.balance(guest.coord_addr, host.coord_addr)
        self.assert_sessions_go_on([guest, host], TICKS, "with instance B killed")
        guest.ping("10.99.0.1")

        # Redis killed and started on its files: nothing acknowledged is lost, and the sessions go on.
        self.redis.stop(signal.SIGKILL)
        self.redis = self.start_redis()
        # A new instance reads everything from Redis; it stands outside the balancer, which keeps
        # sending the guest to A.
        self.start_instance("instance-c", "127.0.0.1", "127.0.0.1:51821")
        fresh = self.room_state("127.0.0.1", code)
        kept = self.room_state(host.coord_addr, code)
        self.assertEqual(fresh["server_boot_id"], kept["server_boot_id"])
        self.assertEqual(fresh["cambios"], kept["cambios"])
        self.assertEqual([m["pubkey"] for m in fresh["clientes"]], [m["pubkey"] for m in kept["clientes"]])
        self.assertEqual(len(fresh["clientes"]), 1)
        self.assert_sessions_go_on([guest, host], TICKS, "after Redis started again")
        guest.ping("10.99.0.1")


if __name__ == "__main__":
    unittest.main()
