"""The relay's forwarding rate, for two coordinator builds in one run (needs root).

Each coordinator runs alone in a network namespace of its own; the load generator (relay_load) runs
in another, joined to it by a veth pair. It makes a room over the HTTP API, binds its members with
hellos, runs one handshake per pair and then sends full-size transport datagrams (1452 bytes: a
1420-byte tunnel MTU plus WireGuard's 32 bytes) through the relay as fast as it can, counting what
comes back out. With `--train N` each send is a train of N datagrams segmented by the kernel, as an
engine sends runs of packets to one peer, and the receivers read trains whole. The builds alternate,
`--rounds` times each; prints a Markdown table.

    python3 bench/coordinator/relay_forward_bench.py --before /tmp/before/bin/quintarel-coordinator \\
        --after build/release/bin/quintarel-coordinator --load build/release/bin/relay_load
"""

import argparse
import json
import os
import statistics
import subprocess
import time

# Tagged by process, so that runs beside other namespace users never meet.
RELAY_NS = f"qrfb-relay-{os.getpid()}"
LOAD_NS = f"qrfb-load-{os.getpid()}"
RELAY_IP = "10.77.0.1"
LOAD_IP = "10.77.0.2"
API_KEY = "clave-de-banco-de-pruebas-0123456789"


def sh(*command: str) -> None:
    subprocess.run(command, check=True)


def make_namespaces() -> None:
    remove_namespaces()
    sh("ip", "netns", "add", RELAY_NS)
    sh("ip", "netns", "add", LOAD_NS)
    sh("ip", "link", "add", "qrfb0", "netns", RELAY_NS, "type", "veth", "peer", "name", "qrfb1", "netns", LOAD_NS)
    for ns, dev, ip in ((RELAY_NS, "qrfb0", RELAY_IP), (LOAD_NS, "qrfb1", LOAD_IP)):
        sh("ip", "-n", ns, "addr", "add", f"{ip}/24", "dev", dev)
        sh("ip", "-n", ns, "link", "set", dev, "up")
        sh("ip", "-n", ns, "link", "set", "lo", "up")


def remove_namespaces() -> None:
    for ns in (RELAY_NS, LOAD_NS):
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL, check=False)


def wait_for_api() -> None:
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        probe = subprocess.run(["ip", "netns", "exec", LOAD_NS, "python3", "-c",
                                f"import socket; socket.create_connection(('{RELAY_IP}', 8000), 0.2)"],
                               stderr=subprocess.DEVNULL, check=False)
        if probe.returncode == 0:
            return
        time.sleep(0.1)
    raise TimeoutError("the coordinator did not listen")


def measure(coordinator: str, load: str, seconds: int, pairs: int, train: int) -> dict:
    env = dict(os.environ, QUINTAREL_API_KEY=API_KEY)
    service = subprocess.Popen(["ip", "netns", "exec", RELAY_NS, coordinator, "--http", f"{RELAY_IP}:8000",
                                "--relay", f"{RELAY_IP}:51820", "--store", "none"], env=env,
                               stderr=subprocess.DEVNULL)
    try:
        wait_for_api()
        out = subprocess.run(["ip", "netns", "exec", LOAD_NS, load, RELAY_IP, "8000", "51820", str(seconds),
                              "1452", str(pairs), str(train)], env=env, capture_output=True, text=True, check=True,
                             timeout=seconds + 30).stdout
        return json.loads(out)
    finally:
        service.terminate()
        service.wait()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", required=True)
    parser.add_argument("--load", required=True)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--pairs", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--train", type=int, default=1, help="datagrams per segmented send (1: one by one)")
    args = parser.parse_args()
    make_namespaces()
    results = {"before": [], "after": []}
    try:
        for _ in range(args.rounds):
            for label in ("before", "after"):
                results[label].append(measure(getattr(args, label), args.load, args.seconds, args.pairs,
                                              args.train))
    finally:
        remove_namespaces()
    print("| relay | datagrams/s (median) | Mbit/s | each round (datagrams/s) |")
    print("|---|---|---|---|")
    for label, rounds in results.items():
        rates = [r["datagrams_per_second"] for r in rounds]
        median = statistics.median(rates)
        print(f"| {label} | {median:.0f} | {median * 1452 * 8 / 1e6:.0f} | {', '.join(f'{r:.0f}' for r in rates)} |")


if __name__ == "__main__":
    main()
