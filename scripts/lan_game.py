"""What a game's LAN discovery does, as a small program for tests and benchmarks.

  serve  --port P [--group G --iface IP [--answer-to-group]] [--seconds S]
      A game server: listens on 0.0.0.0:P (and joins multicast group G on the interface of address IP,
      0.0.0.0 for none); answers every "DISCOVER ..." datagram with "HERE <query>", by unicast to its
      sender or, with --answer-to-group, to G:P. Prints "ready" once listening, then, after S seconds,
      a JSON object {"received": [[text, source], ...]} of the queries received.
  query  --to ADDRESS --port P [--bind IP | --join G] [--count N] [--spread T] [--wait S]
      A game client: sends N datagrams "DISCOVER <n>" to ADDRESS (a broadcast address, a multicast group
      or a member) from a socket bound to IP (0.0.0.0 by default: no interface chosen), evenly over T
      seconds (at once by default), then collects the answers for S seconds and prints
      {"answers": [[text, source], ...], "sent": N}. With --join, the socket is bound to 0.0.0.0:P and
      joins G on no interface, to hear servers that answer to the group.
  rtt    --to ADDRESS --port P (--bind IP | --join G) --rounds R [--expect K]
      Round trips: each round sends one query and waits for K answers; prints
      {"first_ms": [...], "last_ms": [...]} (the first and the K-th answer of each round). Rounds are
      50 ms apart, well inside the engine's limit on broadcast.
"""

import argparse
import json
import select
import socket
import struct
import sys
import time


def udp_socket(bind: str, port: int = 0) -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind((bind, port))
    if bind != "0.0.0.0":
        # Multicast leaves by the interface of the bound address, as a game that picked an adapter does.
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(bind))
    return sock


def join(sock: socket.socket, group: str, iface: str) -> None:
    membership = struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton(iface))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)


def client_socket(args) -> socket.socket:
    if not args.join:
        return udp_socket(args.bind)
    sock = udp_socket("0.0.0.0", args.port)
    join(sock, args.join, "0.0.0.0")
    return sock


def serve(args) -> None:
    sock = udp_socket("0.0.0.0", args.port)
    if args.group:
        join(sock, args.group, args.iface)
    print("ready", flush=True)
    received = []
    deadline = time.monotonic() + args.seconds
    while (left := deadline - time.monotonic()) > 0:
        if not select.select([sock], [], [], left)[0]:
            continue
        data, source = sock.recvfrom(2048)
        text = data.decode(errors="replace")
        # Answers to the group come back to servers on it too: only queries count.
        if text.startswith("DISCOVER"):
            received.append([text, source[0]])
            sock.sendto(b"HERE " + data, (args.group, args.port) if args.answer_to_group else source)
    print(json.dumps({"received": received}), flush=True)


def collect(sock: socket.socket, seconds: float, until: int = 0) -> list:
    answers = []
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0 and (not until or len(answers) < until):
        if select.select([sock], [], [], left)[0]:
            data, source = sock.recvfrom(2048)
            text = data.decode(errors="replace")
            # A client on the group also hears its own queries and other clients' ones.
            if text.startswith("HERE "):
                answers.append([text, source[0], time.monotonic()])
    return answers


def query(args) -> None:
    sock = client_socket(args)
    started = time.monotonic()
    for n in range(args.count):
        sock.sendto(f"DISCOVER {n}".encode(), (args.to, args.port))
        # Floods sleep between batches of 50; a few queries, as a game repeats its own, one by one.
        if args.spread and (n % 50 == 49 or args.count <= 50):
            time.sleep(max(0.0, started + args.spread * (n + 1) / args.count - time.monotonic()))
    answers = collect(sock, args.wait)
    print(json.dumps({"answers": [a[:2] for a in answers], "sent": args.count}), flush=True)


def rtt(args) -> None:
    sock = client_socket(args)
    if args.join:
        # Round trips once the daemon holds the group just joined on the adapter too (it looks four
        # times a second), as a game's repeated queries meet it.
        time.sleep(0.6)
    first, last = [], []
    for n in range(args.rounds):
        sent = time.monotonic()
        sock.sendto(f"DISCOVER {n}".encode(), (args.to, args.port))
        answers = [a for a in collect(sock, 2.0, args.expect) if a[0] == f"HERE DISCOVER {n}"]
        if len(answers) < args.expect:
            raise SystemExit(f"round {n}: {len(answers)} of {args.expect} answers")
        first.append((answers[0][2] - sent) * 1000)
        last.append((answers[-1][2] - sent) * 1000)
        time.sleep(0.05)
    print(json.dumps({"first_ms": first, "last_ms": last}), flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="mode", required=True)
    p = sub.add_parser("serve")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--group")
    p.add_argument("--iface")
    p.add_argument("--answer-to-group", action="store_true")
    p.add_argument("--seconds", type=float, default=10)
    p = sub.add_parser("query")
    p.add_argument("--to", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--bind", default="0.0.0.0")
    p.add_argument("--join")
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--spread", type=float, default=0)
    p.add_argument("--wait", type=float, default=2)
    p = sub.add_parser("rtt")
    p.add_argument("--to", required=True)
    p.add_argument("--port", type=int, required=True)
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--bind")
    where.add_argument("--join")
    p.add_argument("--rounds", type=int, default=50)
    p.add_argument("--expect", type=int, default=1)
    args = parser.parse_args()
    {"serve": serve, "query": query, "rtt": rtt}[args.mode](args)


if __name__ == "__main__":
    sys.exit(main())
