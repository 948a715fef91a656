"""LAN discovery across a room of three members, each in a network namespace with a real daemon and a
headless session client, all tunnel traffic through the coordinator's relay. The games are
scripts/lan_game.py, which does what a game's LAN discovery does: a broadcast or multicast query,
unicast answers."""

import json
import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import lab as lablib  # noqa: E402

BIN_DIR = Path(os.environ.get("QUINTAREL_BIN_DIR", "build/asan/bin"))
WORK_DIR = Path(os.environ.get("QUINTAREL_LAB_DIR", "build/asan/e2e"))
LAN_GAME = str(Path(__file__).resolve().parents[2] / "scripts" / "lan_game.py")
POLL_WAIT = 20
# The engine's limit on a member's broadcast and multicast.
BURST, PER_SECOND = 100, 50


def in_netns(netns, *argv):
    return ["ip", "netns", "exec", netns, *argv] if netns else list(argv)


class Game:
    """lan_game.py serving in a namespace until its time is up."""

    def __init__(self, netns, port, seconds=8, group=None, iface=None, answer_to_group=False):
        argv = [sys.executable, LAN_GAME, "serve", "--port", str(port), "--seconds", str(seconds)]
        if group:
            argv += ["--group", group, "--iface", iface]
        if answer_to_group:
            argv.append("--answer-to-group")
        self.proc = subprocess.Popen(in_netns(netns, *argv), stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("lan_game.py did not start")

    def received(self):
        out, _ = self.proc.communicate(timeout=60)
        return json.loads(out)["received"]


def query(netns, to, port, bind="0.0.0.0", count=1, wait=3.0, join=None, spread=0):
    argv = [sys.executable, LAN_GAME, "query", "--to", to, "--port", str(port), "--bind", bind,
            "--count", str(count), "--spread", str(spread), "--wait", str(wait), *(["--join", join] if join else [])]
    out = subprocess.run(in_netns(netns, *argv), check=True, capture_output=True, text=True, timeout=120).stdout
    return json.loads(out)["answers"]


@unittest.skipUnless(os.geteuid() == 0, "needs root for network namespaces and TUN adapters")
class LanDiscoveryTest(unittest.TestCase):
    """One room for all the cases, which run in the order of their names; the last one takes a member
    out of the room."""

    @classmethod
    def setUpClass(cls):
        cls.lab = lablib.Lab(BIN_DIR, WORK_DIR, tag=f"qd{os.getpid() % 10000}")
        try:
            cls.lab.start_coordinator()
            cls.ana, cls.bruno, cls.carla = (cls.member(name) for name in ("ana", "bruno", "carla"))
            created = cls.ana.client.call("CrearMundo", "Ana")
            assert created["ok"], created
            for guest in (cls.bruno, cls.carla):
                joined = guest.client.call("UnirseAMundo", created["codigo"], guest.name.capitalize())
                assert joined["ok"], joined
            # Every member has the other two as peers once the guests' refresh has seen both.
            cls.carla.ping("10.99.0.2", deadline=POLL_WAIT)
            cls.bruno.ping("10.99.0.3", deadline=POLL_WAIT)
            cls.ana.ping("10.99.0.3", deadline=POLL_WAIT)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    @classmethod
    def member(cls, name):
        member = cls.lab.add_member(name)
        member.start_daemon()
        member.start_client()
        return member

    def setUp(self):
        self.addCleanup(self._logs_on_failure)

    def _logs_on_failure(self):
        outcome = getattr(self, "_outcome", None)
        if outcome is not None and not outcome.success:
            for log in sorted(self.lab.dir.rglob("daemon.log")):
                print(f"\n===== {log} =====\n{log.read_text(errors='replace')[-3000:]}", file=sys.stderr)

    def test_1_broadcast_query_is_answered_by_every_member_by_unicast(self):
        servers = [Game(self.bruno.netns, 47000), Game(self.carla.netns, 47000)]
        answers = query(self.ana.netns, "10.99.0.255", 47000)
        self.assertEqual(sorted(answers), [["HERE DISCOVER 0", "10.99.0.2"], ["HERE DISCOVER 0", "10.99.0.3"]])
        for server in servers:
            self.assertEqual(server.received(), [["DISCOVER 0", "10.99.0.1"]])

    def test_2_multicast_announcement_is_heard_where_the_group_was_joined_on_the_adapter(self):
        group = "239.255.42.99"
        servers = [Game(self.ana.netns, 47001, group=group, iface="10.99.0.1"),
                   Game(self.carla.netns, 47001, group=group, iface="10.99.0.3")]
        answers = query(self.bruno.netns, group, 47001, bind="10.99.0.2")
        self.assertEqual(sorted(source for _, source in answers), ["10.99.0.1", "10.99.0.3"])
        for server in servers:
            self.assertEqual(server.received(), [["DISCOVER 0", "10.99.0.2"]])

    def test_3_limited_broadcast_without_an_interface_reaches_the_room_and_the_real_link(self):
        # Ana's real link becomes her default route, the way 255.255.255.255 leaves a computer.
        self.ana.exec("ip", "route", "add", "default", "via", self.ana.coord_addr)
        self.addCleanup(self.ana.exec, "ip", "route", "del", "default", check=False)
        in_room = [Game(self.bruno.netns, 47002), Game(self.carla.netns, 47002)]
        on_link = Game(self.lab.coord_ns, 47002)
        own = Game(self.ana.netns, 47002)
        answers = query(self.ana.netns, "255.255.255.255", 47002)
        self.assertEqual(sorted(source for _, source in answers),
                         sorted(["10.99.0.2", "10.99.0.3", self.ana.coord_addr, self.ana.addr]))
        for server in in_room:
            self.assertEqual(server.received(), [["DISCOVER 0", "10.99.0.1"]], "the copy carries the virtual IP")
        self.assertEqual(on_link.received(), [["DISCOVER 0", self.ana.addr]])
        self.assertEqual(len(own.received()), 1, "this computer hears its broadcast once: the copy does not loop")

        # The system's own chatter (here the NetBIOS datagram port) stays on the real link.
        chatter_room, chatter_link = Game(self.bruno.netns, 138, seconds=3), Game(self.lab.coord_ns, 138, seconds=3)
        query(self.ana.netns, "255.255.255.255", 138, wait=0)
        self.assertEqual(chatter_room.received(), [])
        self.assertEqual(len(chatter_link.received()), 1)
        # So does the local network control block, which no router carries (RIP's group here), even for
        # a member listening for it on the adapter.
        control_block = Game(self.bruno.netns, 520, seconds=3, group="224.0.0.9", iface="10.99.0.2")
        query(self.ana.netns, "224.0.0.9", 520, wait=0)
        self.assertEqual(control_block.received(), [])

    def test_3b_directed_broadcast_of_the_real_network_reaches_the_room_and_the_real_link(self):
        # A second network on Ana's real link, with a broadcast address at both ends as a DHCP lease
        # gives one.
        own, far, directed = "10.78.0.2", "10.78.0.1", "10.78.0.255"
        link = self.ana.exec("ip", "-o", "-4", "addr", "show", "to", self.ana.addr).stdout.split()[1]
        self.ana.exec("ip", "addr", "add", f"{own}/24", "broadcast", "+", "dev", link)
        self.addCleanup(self.ana.exec, "ip", "addr", "del", f"{own}/24", "dev", link, check=False)
        coord = ["ip", "netns", "exec", self.lab.coord_ns, "ip"]
        outside = lablib.run(*coord, "-o", "-4", "addr", "show", "to", self.ana.coord_addr,
                             capture=True).stdout.split()[1]
        lablib.run(*coord, "addr", "add", f"{far}/24", "broadcast", "+", "dev", outside)
        self.addCleanup(lablib.run, *coord, "addr", "del", f"{far}/24", "dev", outside, check=False)
        # The daemon's periodic check follows the new network.
        lablib.wait_until(lambda: directed in self.ana.exec("nft", "list", "set", "ip", "quintarel_copy",
                                                            "other_broadcasts", check=False).stdout,
                          15, "the directed broadcast to be copied")
        in_room = [Game(self.bruno.netns, 47005), Game(self.carla.netns, 47005)]
        on_link = Game(self.lab.coord_ns, 47005)
        answers = query(self.ana.netns, directed, 47005)
        self.assertEqual(sorted(source for _, source in answers), sorted(["10.99.0.2", "10.99.0.3", far]))
        for server in in_room:
            self.assertEqual(server.received(), [["DISCOVER 0", "10.99.0.1"]], "a broadcast of the room")
        self.assertEqual(on_link.received(), [["DISCOVER 0", own]])

    def test_3c_the_copy_table_deleted_alone_is_put_back(self):
        self.ana.exec("nft", "delete", "table", "ip", "quintarel_copy")
        lablib.wait_until(lambda: self.ana.exec("nft", "list", "table", "ip", "quintarel_copy",
                                                check=False).returncode == 0, 15, "the copy table to come back")
        self.assertIn("[FIREWALL] Las copias de broadcast y multicast ya no estaban; se ponen de nuevo",
                      self.ana.daemon.log_text())

    def test_3d_a_game_joining_on_no_interface_finds_its_server_by_multicast_both_ways(self):
        # The real links become the default routes, where Linux puts a group joined on no interface.
        for member in (self.bruno, self.carla):
            member.exec("ip", "route", "add", "default", "via", member.coord_addr)
            self.addCleanup(member.exec, "ip", "route", "del", "default", check=False)
        group, ssdp = "239.255.42.77", "239.255.255.250"
        held = lambda address: address in self.carla.exec("ip", "maddr", "show", "dev", "Quintarel-LAN").stdout
        server = Game(self.carla.netns, 47006, seconds=15, group=group, iface="0.0.0.0", answer_to_group=True)
        chatter = Game(self.carla.netns, 1900, seconds=15, group=ssdp, iface="0.0.0.0")
        lablib.wait_until(lambda: held(group), 15, "the group to be held on the adapter")
        # A game repeats its query: the first may go before Bruno's adapter holds the group his client
        # just joined, and its answer with it.
        answers = query(self.bruno.netns, group, 47006, join=group, count=4, spread=2)
        self.assertGreaterEqual(len(answers), 2, answers)
        self.assertEqual({source for _, source in answers}, {"10.99.0.3"})
        self.assertEqual(server.received(), [[f"DISCOVER {n}", "10.99.0.2"] for n in range(4)])
        self.assertFalse(held(ssdp), "the system's chatter stays on its own LAN")
        chatter.received()
        # The program ended and its membership with it: the adapter's goes too.
        lablib.wait_until(lambda: not held(group), 15, "the group to be left on the adapter")

    def test_4_a_flood_is_held_to_the_limit_and_unicast_between_others_goes_on(self):
        server = Game(self.bruno.netns, 47003, seconds=10)
        flood = subprocess.Popen(in_netns(self.ana.netns, sys.executable, LAN_GAME, "query", "--to", "10.99.0.255",
                                          "--port", "47003", "--count", "20000", "--spread", "3", "--wait", "0"),
                                 stdout=subprocess.DEVNULL)
        # Meanwhile Bruno and Carla talk to each other as before.
        pinged = self.bruno.exec("ping", "-c", "20", "-i", "0.1", "-W", "1", "10.99.0.3", check=False)
        flood.wait(60)
        received = len(server.received())
        # Reported, not asserted: how much of the flood the limit let through.
        print(f"\nflood: {received} of 20000 broadcasts over 3 s reached a member", file=sys.stderr)
        self.assertEqual(pinged.returncode, 0, pinged.stdout)
        self.assertIn(" 0% packet loss", pinged.stdout)
        # The burst, then the steady rate over the server's 10 s, with room to spare; far below 20,000.
        self.assertGreaterEqual(received, BURST)
        self.assertLessEqual(received, BURST + PER_SECOND * 10)
        lablib.wait_until(lambda: "Broadcast and multicast over the limit of 50 packets a second (burst 100)"
                          in self.ana.daemon.log_text(), 5, "the drop to be logged")

    def test_5_a_member_that_left_no_longer_hears_the_room(self):
        self.assertEqual(self.carla.client.call("Desconectar"), {"ok": True})
        lablib.wait_until(lambda: self.carla.exec("ip", "link", "show", "Quintarel-LAN", check=False).returncode != 0,
                          10, "Carla's adapter to go")
        stayed, left = Game(self.bruno.netns, 47004), Game(self.carla.netns, 47004)
        answers = query(self.ana.netns, "10.99.0.255", 47004)
        self.assertEqual(answers, [["HERE DISCOVER 0", "10.99.0.2"]])
        self.assertEqual(left.received(), [])
        self.assertEqual(stayed.received(), [["DISCOVER 0", "10.99.0.1"]])


if __name__ == "__main__":
    unittest.main()
