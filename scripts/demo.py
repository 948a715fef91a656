"""Quintarel on one machine: a local coordinator with its relay, this computer as the host (the
Quintarel window, or a headless session client when there is no display) and a demo guest in a
network namespace of its own that joins the room the host creates. Ends with Ctrl+C."""

import argparse
import os
import re
import signal
import sys
import threading
import time
from pathlib import Path

import lab as lablib

ROOM_CREATED = re.compile(r"\[INFO\] Sala creada con éxito: ([A-Z0-9]{4}),")


def say(text: str):
    print(f"[demo] {text}", flush=True)


def wait_for_room(window: lablib.Process, stop: threading.Event) -> str | None:
    """The room code, once the user has created a room in the window."""
    while not stop.is_set():
        match = ROOM_CREATED.search(window.log_text())
        if match:
            return match.group(1)
        if window.proc.poll() is not None:
            return None
        stop.wait(0.3)
    return None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bin", type=Path, required=True, help="folder with the three programs")
    parser.add_argument("--state", type=Path, required=True, help="folder for logs, copies and certificates")
    parser.add_argument("--headless", action="store_true", help="no window: the host is a headless client")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("[demo] run as root: the demo makes network namespaces and TUN adapters")

    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    with lablib.Lab(args.bin, args.state, tag="qdemo") as lab:
        # The service's own form: its rooms in SQLite, so that restarting it ends no session.
        lab.coordinator_args = ["--store", f"sqlite:{lab.dir / 'rooms.db'}"]
        lab.start_coordinator()
        say(f"coordinator and relay up as {lablib.SERVER_NAME} (namespace {lab.coord_ns})")
        host = lab.add_member("anfitrion", in_root=True)
        host.start_daemon()
        say("this computer's daemon is up")

        headless = args.headless or not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))
        if headless:
            say("no display: this computer hosts through a headless session client")
            created = host.start_client().call("CrearMundo", "Anfitrión")
            if not created["ok"]:
                sys.exit(f"[demo] could not create the room: {created.get('error')}")
            code = created["codigo"]
        else:
            window = lablib.Process("window", host.wrap([str(host.dir / "orvik-gui")]),
                                    host.dir / "window.log", host.settings())
            say("the Quintarel window is open: type a name and press «Crear una sala»")
            code = wait_for_room(window, stop)
            if code is None:
                say("ending the demo" if stop.is_set() else "the window was closed before a room was created")
                window.stop()
                return 0
        say(f"room {code} created; this computer is 10.99.0.1 on the virtual LAN")

        guest = lab.add_member("invitado")
        guest.start_daemon()
        client = guest.start_client()
        started = time.monotonic()
        joined = client.call("UnirseAMundo", code, "Invitado")
        if not joined["ok"]:
            sys.exit(f"[demo] the demo guest could not join: {joined.get('error')}")
        say(f"the demo guest joined room {code} as {joined['virtual_ip']} (namespace {guest.netns})")
        say(f"join to first answered ping: {guest.first_ping_after(started, '10.99.0.1'):.2f} s")
        print(guest.ping("10.99.0.1", count=3, deadline=30), flush=True)
        say(f"the virtual LAN works: try `ping {joined['virtual_ip']}` here, or "
            f"`ip netns exec {guest.netns} ping 10.99.0.1`; Ctrl+C ends the demo")
        while not stop.is_set():
            if not headless and window.proc.poll() is not None:
                say("the window was closed")
                break
            stop.wait(0.5)
        say("ending the demo")
        if headless:
            host.client.close_input()
        else:
            window.stop()
        guest.client.close_input()
    return 0


if __name__ == "__main__":
    sys.exit(main())
