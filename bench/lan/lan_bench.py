"""Benchmarks of the virtual LAN, all measured in one run on one machine (needs root):

- join to first ping: from a guest's UnirseAMundo until its first ping to the host is answered, for
  several guests joining one after another at random moments (median and worst);
- TCP throughput (iperf3) and ping latency between two members, over the bare link (routed through
  the coordinator's namespace), wireguard-go with direct endpoints, tinc 1.0 in switch mode, the
  daemon's engine through the relay and then with direct endpoints (both daemons on a new tunnel
  without the relay, each peer's endpoint the other member's address). Reported as figures and as ratios to the bare link and to
  wireguard-go;
- game traffic on each of those paths: 100-byte UDP ping-pong (RTT p50, p99), a 60 Hz stream of
  100-byte "game ticks" idle and while a bulk TCP transfer shares the tunnel (one-way delay p50, p99,
  RFC 3550 jitter, loss: CLOCK_MONOTONIC is one clock for every namespace), and 100-byte datagrams at a
  fixed rate (share delivered), with bench/lan/game_probe;
- LAN discovery (--discovery): in a room of three, a broadcast query to 10.99.0.255 until the first and
  until both unicast answers, and with only one of the two members answering, next to a unicast query
  to one member and its answer, and a multicast query answered by multicast with the group joined on no
  interface at both ends, alternating in one run (scripts/lan_game.py on both ends).

Prints a Markdown table; bench/README.md keeps the latest one.
"""

import argparse
import base64
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import lab as lablib  # noqa: E402

DIRECT_NET = "10.98.0"
TINC_NET = "10.97.0"


def join_to_ping_seconds(guest, code: str) -> tuple[float, float]:
    """Seconds from UnirseAMundo until its answer (join and "/up"), and until the first ping answered
    by the host."""
    started = time.monotonic()
    joined = guest.client.call("UnirseAMundo", code, "Bench")
    if not joined["ok"]:
        raise RuntimeError(joined)
    answered = time.monotonic() - started
    return answered, guest.first_ping_after(started, "10.99.0.1")


def control(member, path: str, body: dict) -> list[str]:
    token = (member.dir / "quintarel_daemon.token").read_text()
    return ["ip", "netns", "exec", member.netns, "curl", "-sS", "--fail", "-H", f"X-Quintarel-Token: {token}",
            "--data", json.dumps(body), f"http://127.0.0.1:51400{path}"]


DELAY_PROXY = """
import asyncio, sys
delay = float(sys.argv[1]) / 1000
legs = [(sys.argv[2], sys.argv[3]), (sys.argv[4], sys.argv[5])]  # (address to listen on, member to send to)

class Leg(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport
    def datagram_received(self, data, source):
        loop.call_later(delay, lambda: self.other.transport.sendto(data, self.target))

async def main():
    made = []
    for listen, target in legs:
        host, port = listen.split(":")
        _, leg = await loop.create_datagram_endpoint(Leg, local_addr=(host, int(port)))
        leg.target = (target.split(":")[0], int(target.split(":")[1]))
        made.append(leg)
    made[0].other, made[1].other = made[1], made[0]
    # What comes in on one leg goes out of the other, so each member sees the same proxy address.
    made[0].target, made[1].target = made[1].target, made[0].target
    print("ready", flush=True)
    await asyncio.Event().wait()

loop = asyncio.new_event_loop()
loop.run_until_complete(main())
"""


def start_delay_proxy(lab, members, delay_ms: float) -> tuple[lablib.Process, list[str]]:
    """A UDP forwarder in the coordinator's namespace that holds every datagram between the two members
    for `delay_ms` (each way): the endpoint each member gets for the other."""
    proxies = [f"{member.coord_addr}:52000" for member in members]
    argv = ["ip", "netns", "exec", lab.coord_ns, sys.executable, "-c", DELAY_PROXY, str(delay_ms),
            proxies[0], f"{members[0].addr}:51820", proxies[1], f"{members[1].addr}:51820"]
    process = lablib.Process("delay", argv, lab.dir / "delay.log", stdout=subprocess.PIPE)
    if process.proc.stdout.readline().strip() != b"ready":
        raise RuntimeError(process.log_text())
    # members[i] reaches the other through the proxy leg on its own link.
    return process, proxies


def new_tunnels(members, virtual_ips: list[str]) -> list[tuple[str, str]]:
    """A new tunnel without peers in each member's daemon, with a fresh key pair (Base64 private,
    public) and the given virtual IP; the key pairs."""
    keys = []
    for _ in members:
        private = lablib.run("wg", "genkey", capture=True).stdout.strip()
        public = subprocess.run(["wg", "pubkey"], input=private, text=True, capture_output=True,
                                check=True).stdout.strip()
        keys.append((private, public))
    for member, (private, _), address in zip(members, keys, virtual_ips):
        lablib.run(*control(member, "/up", {"virtual_ip": address,
                                            "private_key": base64.b64decode(private).hex()}), capture=True)
    return keys


def crossed_add_seconds(members, endpoints: list[str]) -> float:
    """Both daemons get a new tunnel, then add each other at the same moment (two waiting processes
    released together), as a host whose watch returns and a guest right after its "/up" may; each
    peer's endpoint is the delay proxy. Seconds until the second member's first ping to the first is
    answered."""
    virtual_ips = ["10.99.0.1", "10.99.0.2"]
    keys = new_tunnels(members, virtual_ips)
    waiting = []
    for i, member in enumerate(members):
        argv = control(member, "/add_peer", {"public_key": keys[1 - i][1], "endpoint": endpoints[i],
                                             "virtual_ip": virtual_ips[1 - i]})
        waiting.append(subprocess.Popen(["sh", "-c", 'read go && exec "$@"', "sh", *argv], stdin=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL))
    time.sleep(0.2)
    started = time.monotonic()
    for process in waiting:
        process.stdin.write(b"go\n")
    for process in waiting:
        process.stdin.flush()
    for process in waiting:
        process.stdin.close()
        if process.wait(30) != 0:
            raise RuntimeError("/add_peer failed")
    return members[1].first_ping_after(started, virtual_ips[0], deadline=30)


def ping_ms(member, address: str, count: int) -> float:
    out = member.exec("ping", "-q", "-c", str(count), "-i", "0.05", address, timeout=120).stdout
    return float(re.search(r"= [\d.]+/([\d.]+)/", out).group(1))


def throughput_mbps(client, server, address: str, seconds: int) -> float:
    prefix = ["ip", "netns", "exec", server.netns]
    daemon = subprocess.Popen([*prefix, "iperf3", "-s", "-1", "-B", address], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        lablib.wait_until(lambda: ":5201" in server.exec("ss", "-Hltn").stdout, 5, "iperf3 to listen")
        out = client.exec("iperf3", "-J", "-c", address, "-t", str(seconds), timeout=seconds + 30).stdout
    finally:
        daemon.kill()
        daemon.wait()
    return json.loads(out)["end"]["sum_received"]["bits_per_second"] / 1e6


def start_direct_wireguard(members) -> list[lablib.Process]:
    """wireguard-go on an interface of its own in each member, with the other's real address as the
    endpoint: the same userspace device without the relay."""
    keys = []
    for _ in members:
        private = lablib.run("wg", "genkey", capture=True).stdout.strip()
        public = subprocess.run(["wg", "pubkey"], input=private, text=True, capture_output=True,
                                check=True).stdout.strip()
        keys.append((private, public))
    processes = []
    for i, member in enumerate(members):
        other = members[1 - i]
        key_file = member.dir / "direct.key"
        key_file.write_text(keys[i][0])
        key_file.chmod(0o600)
        script = ("wireguard-go -f wgdirect & "
                  "while [ ! -S /run/wireguard/wgdirect.sock ]; do sleep 0.05; done; "
                  f"wg set wgdirect private-key {key_file} listen-port 51900 "
                  f"peer {keys[1 - i][1]} endpoint {other.addr}:51900 allowed-ips {DIRECT_NET}.{2 - i}/32 && "
                  f"ip addr add {DIRECT_NET}.{i + 1}/24 dev wgdirect && ip link set wgdirect mtu 1360 up && "
                  "wait")
        processes.append(lablib.Process(f"direct-{member.name}", member.wrap(["sh", "-c", script]),
                                        member.dir / "direct.log"))
    for member in members:
        lablib.wait_until(lambda m=member: m.exec("ip", "link", "show", "wgdirect", check=False).returncode == 0,
                          10, "the direct WireGuard interface")
    return processes


def start_tinc(members) -> list[lablib.Process]:
    """tincd in switch mode (a TAP interface, Ethernet frames) in each member: the first listens, the
    second connects to it."""
    for i, member in enumerate(members):
        conf = member.dir / "tinc"
        shutil.rmtree(conf, ignore_errors=True)
        (conf / "hosts").mkdir(parents=True)
        lines = [f"Name = m{i}", "Mode = switch", "DeviceType = tap", "Interface = tincbench",
                 "AddressFamily = ipv4", "Port = 655"]
        if i == 1:
            lines.append("ConnectTo = m0")
        (conf / "tinc.conf").write_text("\n".join(lines) + "\n")
        (conf / "hosts" / f"m{i}").write_text(f"Address = {member.addr}\nPort = 655\n")
        up = conf / "tinc-up"
        up.write_text(f"#!/bin/sh\nip addr add {TINC_NET}.{i + 1}/24 dev $INTERFACE\n"
                      "ip link set $INTERFACE mtu 1360 up\n")
        up.chmod(0o755)
        subprocess.run(["tincd", "-c", str(conf), "-K", "2048"], stdin=subprocess.DEVNULL, check=True,
                       capture_output=True)
    for i, member in enumerate(members):
        other = members[1 - i]
        shutil.copy2(member.dir / "tinc" / "hosts" / f"m{i}", other.dir / "tinc" / "hosts" / f"m{i}")
    processes = []
    for member in members:
        conf = member.dir / "tinc"
        processes.append(lablib.Process(f"tinc-{member.name}",
                                        member.wrap(["tincd", "-c", str(conf), "-D", "--pidfile", str(conf / "pid")]),
                                        member.dir / "tinc.log"))
    for member in members:
        lablib.wait_until(lambda m=member: m.exec("ip", "link", "show", "tincbench", check=False).returncode == 0,
                          10, "the tinc interface")
    return processes


GAME_PORT = 47600


class Game:
    """game_probe runs between a client member and a server member over one path."""

    def __init__(self, probe: Path, client, server, address: str, seconds: int):
        self.probe, self.client, self.server, self.address, self.seconds = probe, client, server, address, seconds

    def _server(self, *argv: str) -> subprocess.Popen:
        process = subprocess.Popen(["ip", "netns", "exec", self.server.netns, str(self.probe), *argv],
                                   stdout=subprocess.PIPE, text=True)
        if process.stdout.readline().strip() != "ready":
            raise RuntimeError(f"game_probe {argv[0]} did not start")
        return process

    def _client(self, *argv: str) -> dict:
        return json.loads(self.client.exec(str(self.probe), *argv, timeout=120).stdout)

    def _stream(self, rate: float, seconds: float) -> tuple[dict, dict]:
        sink = self._server("sink", self.address, str(GAME_PORT), str(seconds + 1.5))
        sent = self._client("send", self.address, str(GAME_PORT), str(rate), str(seconds), "100")
        received = json.loads(sink.communicate(timeout=30)[0])
        return sent, received

    def ping_pong(self) -> dict:
        echo = self._server("echo", self.address, str(GAME_PORT))
        try:
            return self._client("pingpong", self.address, str(GAME_PORT), "3000", "100")
        finally:
            echo.kill()
            echo.wait()

    def tick(self, loaded: bool) -> dict:
        bulk = None
        if loaded:
            iperf = subprocess.Popen(["ip", "netns", "exec", self.server.netns, "iperf3", "-s", "-1", "-B",
                                      self.address], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            lablib.wait_until(lambda: ":5201" in self.server.exec("ss", "-Hltn").stdout, 5, "iperf3 to listen")
            bulk = subprocess.Popen(["ip", "netns", "exec", self.client.netns, "iperf3", "-c", self.address, "-t",
                                     str(self.seconds + 3)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
        try:
            sent, received = self._stream(60, self.seconds)
        finally:
            if bulk:
                bulk.kill()
                bulk.wait()
                iperf.kill()
                iperf.wait()
        received["lost"] = sent["sent"] - received["received"]
        return received

    def rate(self, per_second: int) -> float:
        sent, received = self._stream(per_second, 2)
        return received["received"] / sent["sent"]

    def measure(self) -> dict:
        return {"pingpong": self.ping_pong(), "idle": self.tick(False), "loaded": self.tick(True),
                "rate": self.rate(100_000)}


def print_game(rows: dict) -> None:
    ref = rows.get("wireguard-go, direct endpoints")
    print("| path | ping-pong RTT p50 / p99 | tick idle p50 / p99, jitter | tick beside a TCP transfer "
          "p50 / p99, jitter (lost) | p99 beside TCP vs wireguard-go | 100 B at 100,000/s delivered |")
    print("|---|---|---|---|---|---|")
    for name, g in rows.items():
        pp, idle, loaded = g["pingpong"], g["idle"], g["loaded"]
        ratio = f"{loaded['p99_us'] / ref['loaded']['p99_us']:.2f}" if ref else "-"
        print(f"| {name} | {pp['p50_us']:.0f} / {pp['p99_us']:.0f} µs | {idle['p50_us']:.0f} / {idle['p99_us']:.0f} µs, "
              f"{idle['jitter_us']:.0f} µs | {loaded['p50_us']:.0f} / {loaded['p99_us']:.0f} µs, "
              f"{loaded['jitter_us']:.0f} µs ({loaded['lost']}) | {ratio} | {100 * g['rate']:.1f} % |")


def restart_engine_direct(members) -> list[str]:
    """Both members leave the room, and each daemon gets a new tunnel without the relay, the other
    member's own address as its peer's endpoint (as two engines configured by hand); the virtual IPs."""
    for member in reversed(members):
        member.client.call("Desconectar")
    virtual_ips = ["10.99.0.1", "10.99.0.2"]
    keys = new_tunnels(members, virtual_ips)
    for i, member in enumerate(members):
        lablib.run(*control(member, "/add_peer", {"public_key": keys[1 - i][1],
                                                  "endpoint": f"{members[1 - i].addr}:51820",
                                                  "virtual_ip": virtual_ips[1 - i]}), capture=True)
    return virtual_ips


LAN_GAME = str(Path(__file__).resolve().parents[2] / "scripts" / "lan_game.py")


DISCOVERY_PORT, MULTICAST_PORT, GROUP = 47500, 47501, "239.255.42.50"


def round_trips(member, to: str, expect: int, rounds: int) -> dict:
    # A multicast query comes from a socket on the group joined on no interface, as most games do; the
    # others from the adapter's address.
    where = ["--port", str(MULTICAST_PORT), "--join", GROUP] if to == GROUP else \
        ["--port", str(DISCOVERY_PORT), "--bind", "10.99.0.1"]
    out = member.exec(sys.executable, LAN_GAME, "rtt", "--to", to, *where,
                      "--rounds", str(rounds), "--expect", str(expect), timeout=600).stdout
    return json.loads(out)


def discovery(args) -> int:
    """Three members through the relay; the host asks, both guests answer."""
    with lablib.Lab(args.bin, args.state, tag="qdisc") as lab:
        lab.start_coordinator()
        members = []
        for name in ("host", "guest0", "guest1"):
            member = lab.add_member(name)
            member.start_daemon()
            member.start_client()
            members.append(member)
        host = members[0]
        code = host.client.call("CrearMundo", "Host")["codigo"]
        for guest in members[1:]:
            if not guest.client.call("UnirseAMundo", code, "Bench")["ok"]:
                raise RuntimeError("join failed")
        members[2].ping("10.99.0.2", deadline=30)
        members[1].ping("10.99.0.3", deadline=30)
        host.ping("10.99.0.3", deadline=30)
        # Each real link is its member's default route, where Linux puts a group joined on no interface.
        for member in members:
            member.exec("ip", "route", "add", "default", "via", member.coord_addr)
        serve = [sys.executable, LAN_GAME, "serve", "--seconds", "3600"]
        servers = [subprocess.Popen(["ip", "netns", "exec", guest.netns, *serve, "--port", str(DISCOVERY_PORT)],
                                    stdout=subprocess.PIPE) for guest in members[1:]]
        # Servers that join the group on no interface and answer to it.
        servers += [subprocess.Popen(["ip", "netns", "exec", guest.netns, *serve, "--port", str(MULTICAST_PORT),
                                      "--group", GROUP, "--iface", "0.0.0.0", "--answer-to-group"],
                                     stdout=subprocess.PIPE) for guest in members[1:]]
        for server in servers:
            server.stdout.readline()
        # The daemons' periodic check mirrors the servers' groups onto the adapters.
        lablib.wait_until(lambda: all(GROUP in guest.exec("ip", "maddr", "show", "dev", "Quintarel-LAN").stdout
                                      for guest in members[1:]), 15, "the group on the guests' adapters")
        kinds = {"unicast": ("10.99.0.2", 1), "broadcast": ("10.99.0.255", 2),
                 "broadcast, one server": ("10.99.0.255", 1), "multicast": (GROUP, 2)}
        results = {kind: {"first_ms": [], "last_ms": []} for kind in kinds}
        # Alternating blocks, so that all kinds see the same load of the machine.
        chunk = max(1, args.discovery // 5)
        for _ in range(5):
            for kind, (to, expect) in kinds.items():
                # One server stopped: the second member still gets every broadcast but answers none, which
                # separates the cost of the copies from that of a second answer on the same cores.
                paused = kind == "broadcast, one server"
                if paused:
                    servers[1].send_signal(signal.SIGSTOP)
                got = round_trips(host, to, expect, chunk)
                if paused:
                    servers[1].send_signal(signal.SIGCONT)
                for key in results[kind]:
                    results[kind][key] += got[key]
        for server in servers:
            server.kill()
            server.wait()
    uni = statistics.median(results["unicast"]["first_ms"])
    rows = [("unicast query to one member, its answer", results["unicast"]["first_ms"]),
            ("broadcast query to 10.99.0.255, first answer", results["broadcast"]["first_ms"]),
            ("broadcast query to 10.99.0.255, both answers", results["broadcast"]["last_ms"]),
            ("broadcast query, only one member answering", results["broadcast, one server"]["first_ms"]),
            ("multicast query and answers, group joined on no interface, first answer",
             results["multicast"]["first_ms"]),
            ("multicast query and answers, group joined on no interface, both answers",
             results["multicast"]["last_ms"])]
    print(f"| round trip ({len(results['unicast']['first_ms'])} each) | median | vs unicast | 90th percentile |")
    print("|---|---|---|---|")
    for name, values in rows:
        median = statistics.median(values)
        print(f"| {name} | {median:.3f} ms | {median / uni:.2f} | {statistics.quantiles(values, n=10)[-1]:.3f} ms |")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bin", type=Path, default=Path("build/release/bin"))
    parser.add_argument("--state", type=Path, default=Path("build/bench"))
    parser.add_argument("--joins", type=int, default=5)
    parser.add_argument("--spread", type=float, default=6.0,
                        help="each guest, once its daemon and client run, waits a random time up to this "
                             "many seconds before it joins")
    parser.add_argument("--seed", type=int, default=None, help="of the random join moments")
    parser.add_argument("--join-only", action="store_true", help="measure the joins only")
    parser.add_argument("--crossed", type=int, default=0,
                        help="only this many rounds of two daemons adding each other at the same moment")
    parser.add_argument("--delay-ms", type=float, default=0,
                        help="with --crossed: one-way delay between the two members")
    parser.add_argument("--seconds", type=int, default=5, help="length of each throughput run")
    parser.add_argument("--pings", type=int, default=50)
    parser.add_argument("--game-seconds", type=int, default=5,
                        help="length of each game-tick stream; 0 leaves the game traffic out")
    parser.add_argument("--tun-offloads", choices=("on", "off"), default="on",
                        help="the engine's TUN offloads (off: one packet per read and write)")
    parser.add_argument("--discovery", type=int, default=0,
                        help="only the LAN discovery round trips, this many of each kind")
    args = parser.parse_args()
    # The daemons inherit it.
    os.environ["QUINTAREL_TUN_OFFLOADS"] = args.tun_offloads

    if args.discovery:
        return discovery(args)

    if args.crossed:
        with lablib.Lab(args.bin, args.state, tag="qcross") as lab:
            members = [lab.add_member(name) for name in ("first", "second")]
            proxy, endpoints = start_delay_proxy(lab, members, args.delay_ms)
            for member in members:
                member.start_daemon()
            rounds = [crossed_add_seconds(members, endpoints) for _ in range(args.crossed)]
            proxy.stop()
        print(f"added at the same moment, {args.delay_ms:g} ms apart, to first ping ({len(rounds)} rounds): median "
              f"{statistics.median(rounds):.2f} s, worst {max(rounds):.2f} s "
              f"(each: {', '.join(f'{r:.2f}' for r in rounds)})")
        return 0

    with lablib.Lab(args.bin, args.state, tag="qbench") as lab:
        lab.start_coordinator()
        host = lab.add_member("host")
        host.start_daemon()
        host.start_client()
        created = host.client.call("CrearMundo", "Host")
        code = created["codigo"]

        seed = args.seed if args.seed is not None else random.randrange(1 << 32)
        moments = random.Random(seed)
        joins = []
        for n in range(args.joins):
            guest = lab.add_member(f"guest{n}")
            guest.start_daemon()
            guest.start_client()
            # Started and ready, so only the wait counts; the moment falls anywhere in the host's
            # refresh or watch cycle.
            time.sleep(moments.uniform(0, args.spread))
            joins.append(join_to_ping_seconds(guest, code))
            if n < args.joins - 1 or args.join_only:
                guest.client.call("Desconectar")
                guest.stop()
        firsts = [first for _, first in joins]
        print(f"join to first ping ({len(joins)} joins, seed {seed}): median {statistics.median(firsts):.2f} s, "
              f"worst {max(firsts):.2f} s (each, with UnirseAMundo's own answer time: "
              f"{', '.join(f'{first:.2f} ({call:.2f})' for call, first in joins)})\n", flush=True)
        if args.join_only:
            return 0
        guest_ip = guest.client.call("ObtenerEstadoSesion")["virtual_ip"]
        host.ping(guest_ip, deadline=30)

        direct = start_direct_wireguard([host, guest])
        # tinc where it is installed.
        tinc = start_tinc([host, guest]) if shutil.which("tincd") else []
        guest.ping(f"{DIRECT_NET}.1", deadline=15)
        paths = [("bare link", host.addr), ("wireguard-go, direct endpoints", f"{DIRECT_NET}.1")]
        if tinc:
            guest.ping(f"{TINC_NET}.1", deadline=30)
            paths.append(("tinc 1.0, switch mode", f"{TINC_NET}.1"))
        paths.append(("engine through the relay", "10.99.0.1"))
        rows, games = {}, {}
        probe = args.bin / "game_probe"

        def measure(name: str, address: str) -> None:
            rows[name] = (throughput_mbps(guest, host, address, args.seconds), ping_ms(guest, address, args.pings))
            if args.game_seconds:
                games[name] = Game(probe, guest, host, address, args.game_seconds).measure()

        for name, address in paths:
            measure(name, address)
        restart_engine_direct([host, guest])
        guest.ping("10.99.0.1", deadline=15)
        measure("engine, direct endpoints", "10.99.0.1")
        for process in direct + tinc:
            process.stop()

    bare_mbps, bare_ms = rows["bare link"]
    direct_mbps, direct_ms = rows["wireguard-go, direct endpoints"]
    print("| path | TCP throughput | vs bare | vs direct WireGuard | ping RTT | vs bare | vs direct WireGuard |")
    print("|---|---|---|---|---|---|---|")
    for name, (mbps, ms) in rows.items():
        print(f"| {name} | {mbps:.0f} Mbit/s | {mbps / bare_mbps:.3f} | {mbps / direct_mbps:.2f} "
              f"| {ms:.3f} ms | {ms / bare_ms:.1f} | {ms / direct_ms:.2f} |")
    if games:
        print()
        print_game(games)
    return 0


if __name__ == "__main__":
    sys.exit(main())
