#!/usr/bin/env python3
"""Writes the seed corpora of the coordinator's fuzz targets, and seeds of the session client's
readers, into tests/fuzz/corpus/ (the engine's are written by engine/make_seeds.py).

The seeds are the messages the session clients, their tunnels and the coordinator really send, in the
input formats the harnesses describe: the relay's datagrams between the members of
relay_datagram_fuzz.cpp's room (handshakes whose mac1 is made for the members' keys, hellos,
transports, with time passing between them), the player records of "/crear" and "/unirse/" as the
desktop program writes them, whole sessions of requests for http_api_fuzz.cpp, and the largest room
state and answers nested around the readers' bound. The coordinator's targets' folders are written
anew; the readers' seeds join the corpora that fuzzing grew.
"""
import base64
import hashlib
import json
import os
import shutil
import struct
import sys

SEPARATOR = b"\n--\n"
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

# relay_datagram_fuzz.cpp: senders, waits (kWaits) and the control byte's flags.
HOST, GUEST1, GUEST2, STRANGER = 0, 1, 2, 3
NO_WAIT, WAIT_50MS, WAIT_1S, WAIT_16S, WAIT_61S, WAIT_301S = 0, 3, 4, 5, 6, 7
UNREAD = 0x20
HELLO = 0x40


def member_key(member):
    """The public key of the room's member `member` (0 is the host): 32 equal bytes."""
    return bytes([member + 1]) * 32


def mac1(message, receiver_key):
    key = hashlib.blake2s(b"mac1----" + receiver_key).digest()
    return hashlib.blake2s(message, key=key, digest_size=16).digest()


def initiation(sender_index, receiver_key, fill):
    body = struct.pack("<II", 1, sender_index) + bytes([fill]) * (32 + 48 + 28)
    return body + mac1(body, receiver_key) + bytes(16)


def response(sender_index, receiver_index, initiator_key, fill):
    body = struct.pack("<III", 2, sender_index, receiver_index) + bytes([fill]) * (32 + 16)
    return body + mac1(body, initiator_key) + bytes(16)


def cookie_reply(receiver_index):
    return struct.pack("<II", 3, receiver_index) + bytes(range(24)) + bytes(32)


def transport(receiver_index, counter, size=48):
    return struct.pack("<IIQ", 4, receiver_index, counter) + bytes([0x77]) * size


def hello(code, role, key, token):
    return ("Quintarel_HELLO:%s:%s:%s:%s" % (code, role, base64.b64encode(key).decode(), token)).encode()


def step(sender, datagram=b"", wait=NO_WAIT, flags=0):
    data = bytes([sender | wait << 2 | flags]) + datagram
    assert SEPARATOR not in data, data
    return data


def relay_seeds():
    # A handshake between the host and the first guest: the host's index 0x11, the guest's 0x21.
    handshake = [
        step(HOST, initiation(0x11, member_key(1), 0xa1)),
        step(GUEST1, response(0x21, 0x11, member_key(0), 0xb1)),
    ]
    traffic = [
        step(HOST, transport(0x21, 0)),
        step(GUEST1, transport(0x11, 0)),
        step(GUEST1, transport(0x11, 1, 1200)),
    ]
    seeds = {
        # Single datagrams, as before the sequences.
        "initiation_host_to_guest": [step(HOST, initiation(0x01020304, member_key(1), 0x55))],
        "initiation_stranger": [step(STRANGER, initiation(0x0a0b0c0d, member_key(0), 0x55))],
        "initiation_to_itself": [step(GUEST2, initiation(0x31, member_key(2), 0x55))],
        "initiation_for_nobody": [step(GUEST2, initiation(0x31, bytes([9]) * 32, 0x55))],
        "response_without_initiation": [step(GUEST1, response(0x21, 0x11, member_key(0), 0xb1))],
        "transport_unknown_index": [step(GUEST1, transport(0x12345678, 0))],
        "cookie_guest_to_host": [step(GUEST1, cookie_reply(0x11))],
        "hello_four_fields": [step(GUEST1, hello("ABCD", "CLIENTE", member_key(1), "not-the-token"))],
        "hello_host_role_of_a_guest": [step(GUEST1, hello("ABCD", "HOST", member_key(1), "x"))],
        "hello_malformed": [step(GUEST2, b"Quintarel_HELLO:ABCD:")],
        "junk": [step(HOST, b"\x05\x00\x00\x00junk")],
        "short_transport": [step(HOST, struct.pack("<IIQ", 4, 0x21, 0))],
        # Sequences.
        "handshake_and_traffic": handshake + traffic + [step(GUEST1, cookie_reply(0x11))],
        "three_handshakes": handshake + [
            step(HOST, initiation(0x12, member_key(2), 0xa2)),
            step(GUEST2, response(0x31, 0x12, member_key(0), 0xb2)),
            step(GUEST1, initiation(0x22, member_key(2), 0xa3), WAIT_50MS),
            step(GUEST2, response(0x32, 0x22, member_key(1), 0xb3)),
            step(GUEST2, transport(0x22, 0)),
            step(GUEST1, transport(0x32, 0)),
            step(HOST, transport(0x31, 0)),
        ],
        "response_made_for_another_key": [
            step(HOST, initiation(0x11, member_key(1), 0xa1)),
            step(GUEST1, response(0x21, 0x11, member_key(2), 0xb1)),
            step(GUEST2, response(0x31, 0x11, member_key(0), 0xb1)),
        ],
        "indexes_age_out": handshake + traffic + [step(GUEST1, transport(0x11, 2), WAIT_301S)],
        "room_abandoned": handshake + [step(HOST, transport(0x21, 0), WAIT_301S, UNREAD)],
        "live_window_closes": handshake + [step(HOST, transport(0x21, 0), WAIT_16S), step(GUEST1, transport(0x11, 0))],
        "handshake_budget_runs_out": [step(HOST, initiation(0x40 + i, member_key(1), i)) for i in range(8)] + [
            step(HOST, initiation(0x50, member_key(1), 0x50), WAIT_1S),
            step(HOST, initiation(0x51, member_key(2), 0x51), WAIT_61S),
        ],
        "index_quota": [step(HOST, initiation(0x60 + i, member_key(1), 0x60 + i), WAIT_1S) for i in range(8)]
        + [step(GUEST1, transport(0x60, 0))],
        "index_taken_by_another": [
            step(HOST, initiation(0x70, member_key(1), 0x70)),
            step(GUEST2, initiation(0x70, member_key(1), 0x71)),
            step(GUEST1, transport(0x70, 0)),
        ],
        # Valid hellos (the harness knows the tokens): bindings that move and one that may not.
        "hello_moves_a_silent_member": handshake + [
            step(STRANGER, bytes([1]), WAIT_16S, HELLO),
            step(STRANGER, transport(0x11, 0)),
            step(HOST, transport(0x21, 1)),
        ],
        "hello_from_a_live_members_address": [
            step(HOST, transport(0x21, 0)),
            step(HOST, bytes([1]), NO_WAIT, HELLO),
            step(GUEST1, bytes([1]), NO_WAIT, HELLO),
        ],
        "hello_after_the_room_is_abandoned": [step(GUEST2, bytes([2]), WAIT_301S, HELLO | UNREAD)],
    }
    return {name: SEPARATOR.join(steps) for name, steps in seeds.items()}


def player(pubkey, nombre, endpoint_local="192.168.1.20:51820", public_ip="203.0.113.7", endpoint=""):
    """A player record as the desktop program writes it: these keys in this order, no spaces."""
    record = {"pubkey": pubkey, "nombre": nombre, "endpoint": endpoint, "endpoint_local": endpoint_local,
              "public_ip": public_ip}
    return json.dumps(record, ensure_ascii=False, separators=(",", ":"))


def b64(data):
    return base64.b64encode(data).decode()


def player_seeds():
    ana = b64(bytes(range(32)))
    seeds = {
        "valid": player(ana, "Ana"),
        "no_public_ip": player(ana, "Ana", public_ip="0.0.0.0"),
        "ipv6_local": player(ana, "Bea", endpoint_local="[fe80::1]:51820", public_ip="2001:db8::7"),
        "accented_name": player(ana, "Añorante Ñandú"),
        "emoji_name": player(ana, "\U0001f3ae jugador"),
        "longest_name": player(ana, "n" * 128),
        "name_too_long": player(ana, "n" * 129),
        "empty_name": player(ana, ""),
        "control_character": player(ana, "Ana\u0007"),
        "escaped_characters": player(ana, "A\\\"na\u00e9"),
        "with_endpoint": player(ana, "Ana", endpoint="198.51.100.7:40000"),
        "only_required": json.dumps({"pubkey": ana, "nombre": "Ana"}, separators=(",", ":")),
        "missing_name": json.dumps({"pubkey": ana}, separators=(",", ":")),
        "missing_key": json.dumps({"nombre": "Ana"}, separators=(",", ":")),
        "short_key": player(b64(bytes(31)), "Ana"),
        "long_key": player(b64(bytes(33)), "Ana"),
        "key_without_padding": player(b64(bytes(range(32))).rstrip("="), "Ana"),
        "key_not_canonical": player(b64(bytes(range(32)))[:-2] + "B=", "Ana"),
        "key_with_high_bytes": player(b64(bytes([0xff]) * 32), "Ana"),
        "number_as_name": '{"pubkey":"%s","nombre":7}' % ana,
        "null_endpoint": '{"pubkey":"%s","nombre":"Ana","endpoint":null}' % ana,
        "duplicate_keys": '{"pubkey":"%s","nombre":"Ana","nombre":"Bea"}' % ana,
        "extra_member": '{"pubkey":"%s","nombre":"Ana","mundo":{"a":[1,2]}}' % ana,
        "array": "[1,2]",
        "null": "null",
        "truncated": player(ana, "Ana")[:40],
    }
    return {name: text.encode() for name, text in seeds.items()}


API_KEY = "fuzz-api-key"
HEADERS = "Content-Type: application/json\nX-API-Key: %s\nX-Client-Version: 1.0.0\n" % API_KEY
HOST_KEY = b64(bytes([1]) * 32)
GUEST_KEY = b64(bytes([2]) * 32)
OTHER_KEY = b64(bytes([3]) * 32)


def request(line, body="", headers=HEADERS, source=None, wait=None):
    text = line + "\n"
    if source:
        text += ":from: %s\n" % source
    if wait is not None:
        text += ":wait: %d\n" % wait
    return text + headers + "\n" + body


def crear(key=HOST_KEY, **kwargs):
    return request("POST /crear", player(key, "Ana"), **kwargs)


def unirse(key=GUEST_KEY, code="$CODE", **kwargs):
    return request("POST /unirse/" + code, player(key, "Bea", endpoint_local="192.168.1.21:51820"), **kwargs)


def http_seeds():
    session = [crear(), request("GET /estado/$CODE"), unirse(), request("GET /estado/$CODE?esperar=1"),
               request("DELETE /cerrar/$CODE?pubkey=" + GUEST_KEY.replace("+", "%2B").replace("=", "%3D")),
               request("DELETE /cerrar/$CODE?admin_token=$ADMIN")]
    seeds = {
        "session": session,
        "expel": [crear(), unirse(), request("DELETE /cerrar/$CODE?admin_token=$ADMIN&pubkey=" + GUEST_KEY),
                  request("GET /estado/$CODE")],
        "host_leaves": [crear(), unirse(), request("DELETE /cerrar/$CODE?pubkey=" + HOST_KEY)],
        "leave_from_another_source": [crear(), unirse(), request("DELETE /cerrar/$CODE?pubkey=" + GUEST_KEY,
                                                                 source="192.0.2.50")],
        "wrong_admin_token": [crear(), request("DELETE /cerrar/$CODE?admin_token=nope")],
        "neither_token_nor_key": [crear(), request("DELETE /cerrar/$CODE")],
        "code_spelled_otherwise": [crear(), request("GET /estado/$CODE%20"), request("GET /estado/abcd"),
                                   request("GET /estado/A%2FB")],
        "joined_twice": [crear(), unirse(), unirse()],
        "room_full": [crear()] + [unirse(b64(bytes([10 + i]) * 32), source="192.0.2.%d" % (10 + i)) for i in range(5)],
        "rooms_full": [crear(b64(bytes([20 + i]) * 32), source="192.0.2.%d" % (20 + i)) for i in range(6)],
        "creation_quota": [crear(b64(bytes([30 + i]) * 32)) for i in range(4)]
        + [crear(b64(bytes([40]) * 32), wait=181)],
        "join_quota": [crear()] + [unirse(b64(bytes([50 + i]) * 32)) for i in range(5)]
        + [unirse(b64(bytes([60]) * 32), wait=11)],
        "code_walk": [request("GET /estado/%s" % code) for code in ("AAAA", "AAAB", "AAAC", "AAAD", "AAAE", "AAAF")]
        + [request("GET /estado/AAAG", wait=21)],
        "code_walk_from_ipv6": [request("GET /estado/ZZZ%d" % i, source="2001:db8:0:%x::1" % i) for i in range(6)],
        "sources_forgotten": [request("GET /estado/QQQ%d" % i, source="198.51.100.%d" % i) for i in range(6)]
        + [request("GET /estado/QQQ0", source="198.51.100.0", wait=60)],
        "mapped_ipv4_source": [crear(source="::ffff:198.51.100.7"), crear(source="198.51.100.7")],
        "room_expires": [crear(), request("GET /estado/$CODE", wait=181), request("GET /estado/$CODE", wait=8 * 3600)],
        "public_ip": [request("GET /ip", headers=""), request("HEAD /ip", headers=""),
                      request("POST /ip", headers=""), request("GET /ip", source="2001:db8::9", headers="")],
        "no_api_key": [request("POST /crear", player(HOST_KEY, "Ana"), headers="Content-Type: application/json\n")],
        "wrong_api_key": [request("GET /estado/ABCD", headers="X-API-Key: wrong\n")],
        "api_key_in_other_case": [request("GET /estado/ABCD", headers="x-api-key: %s\n" % API_KEY)],
        "unknown_method": [request("BREW /crear", player(HOST_KEY, "Ana"))],
        "unknown_routes": [request("GET /crear"), request("PUT /unirse/ABCD"), request("POST /estado/ABCD"),
                           request("GET /estado/"), request("GET /"), request("DELETE /cerrar/AB/CD")],
        "bad_bodies": [request("POST /crear", "{"), request("POST /crear", "[]"),
                       request("POST /crear", player(b64(bytes(31)), "Ana")), crear(), unirse(code="$CODE", key="x")],
    }
    return {name: SEPARATOR.join(text.encode() for text in steps) for name, steps in seeds.items()}


def member_record(octet):
    """A member as the coordinator's room state lists it."""
    return {"pubkey": b64(bytes([octet]) * 32), "nombre": "Jugador %d" % octet, "virtual_ip": "10.99.0.%d" % octet,
            "endpoint": "198.51.100.%d:%d" % (octet, 40000 + octet), "endpoint_local": "192.168.1.%d:51820" % octet,
            "public_ip": "198.51.100.%d" % octet}


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def nested(levels):
    return "[" * levels + "]" * levels


def reader_seeds():
    """The readers' bound is 32 levels: the state object and "extra" take one, the arrays the rest."""
    full_room = {"server_boot_id": "2f6e0c1a9b3d4e5f", "host": member_record(1),
                 "clientes": [member_record(octet) for octet in range(2, 255)], "cambios": 508}
    state = compact({"server_boot_id": "b1", "host": member_record(1), "clientes": [], "cambios": 1})
    crear = compact({"codigo": "AB12", "virtual_ip": "10.99.0.1", "admin_token": "adm", "udp_token": "udp"})
    unirse = compact({"codigo": "AB12", "virtual_ip": "10.99.0.2", "host": member_record(1), "udp_token": "udp"})
    status_200 = b"\x00"
    return {
        "gui_room_state": {
            "full_room": compact(full_room).encode(),
            "nested_at_the_bound": (state[:-1] + ',"extra":' + nested(31) + "}").encode(),
            "nested_past_the_bound": (state[:-1] + ',"extra":' + nested(32) + "}").encode(),
        },
        "gui_replies": {
            "crear_nested_past_the_bound": status_200 + (crear[:-1] + ',"extra":' + nested(32) + "}").encode(),
            "unirse_nested_at_the_bound": status_200 + (unirse[:-1] + ',"extra":' + nested(31) + "}").encode(),
        },
    }


def write_corpus(target, seeds, anew=True):
    folder = os.path.join(ROOT, target)
    if anew:
        shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    write_corpus("relay_datagram_fuzz", relay_seeds())
    write_corpus("player_request_fuzz", player_seeds())
    write_corpus("http_api_fuzz", http_seeds())
    for target, seeds in reader_seeds().items():
        write_corpus(target, seeds, anew=False)


if __name__ == "__main__":
    sys.exit(main())
