"""Benchmarks of the virtual LAN, all measured in one run on one machine (needs root):

- join to first ping: from a guest's UnirseAMundo until its first ping to the host is answered;
- TCP throughput (iperf3) and ping latency between two members, over three paths: the bare link
  (routed through the coordinator's namespace), wireguard-go with direct endpoints, and the Quintarel
  tunnel through the relay. Reported as figures and as ratios to the bare link.

Prints a Markdown table; bench/README.md keeps the latest one.
"""

import argparse
import json
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import lab as lablib  # noqa: E402

DIRECT_NET = "10.98.0"


def join_to_ping_seconds(host, guest, code: str) -> float:
    started = time.monotonic()
    joined = guest.client.call("UnirseAMundo", code, "Bench")
    if not joined["ok"]:
        raise RuntimeError(joined)
    while guest.exec("ping", "-c", "1", "-W", "0.2", "10.99.0.1", check=False).returncode != 0:
        if time.monotonic() - started > 60:
            raise TimeoutError("no ping answer within 60 s")
    return time.monotonic() - started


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


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bin", type=Path, default=Path("build/release/bin"))
    parser.add_argument("--state", type=Path, default=Path("build/bench"))
    parser.add_argument("--joins", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5, help="length of each throughput run")
    parser.add_argument("--pings", type=int, default=50)
    args = parser.parse_args()

    with lablib.Lab(args.bin, args.state, tag="qbench") as lab:
        lab.start_coordinator()
        host = lab.add_member("host")
        host.start_daemon()
        host.start_client()
        created = host.client.call("CrearMundo", "Host")
        code = created["codigo"]

        joins = []
        for n in range(args.joins):
            guest = lab.add_member(f"guest{n}")
            guest.start_daemon()
            guest.start_client()
            joins.append(join_to_ping_seconds(host, guest, code))
            if n < args.joins - 1:
                guest.client.call("Desconectar")
                guest.stop()
        guest_ip = guest.client.call("ObtenerEstadoSesion")["virtual_ip"]
        host.ping(guest_ip, deadline=30)

        direct = start_direct_wireguard([host, guest])
        guest.ping(f"{DIRECT_NET}.1", deadline=15)
        paths = {
            "bare link": host.addr,
            "wireguard-go, direct endpoints": f"{DIRECT_NET}.1",
            "Quintarel tunnel through the relay": "10.99.0.1",
        }
        rows = {name: (throughput_mbps(guest, host, address, args.seconds), ping_ms(guest, address, args.pings))
                for name, address in paths.items()}
        for process in direct:
            process.stop()

    bare_mbps, bare_ms = rows["bare link"]
    direct_mbps, direct_ms = rows["wireguard-go, direct endpoints"]
    print(f"join to first ping (median of {len(joins)}): {statistics.median(joins):.2f} s "
          f"(each: {', '.join(f'{j:.2f}' for j in joins)})\n")
    print("| path | TCP throughput | vs bare | vs direct WireGuard | ping RTT | vs bare | vs direct WireGuard |")
    print("|---|---|---|---|---|---|---|")
    for name, (mbps, ms) in rows.items():
        print(f"| {name} | {mbps:.0f} Mbit/s | {mbps / bare_mbps:.3f} | {mbps / direct_mbps:.2f} "
              f"| {ms:.3f} ms | {ms / bare_ms:.1f} | {ms / direct_ms:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
