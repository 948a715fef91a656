#!/usr/bin/env python3
"""Writes the seed corpora of the engine's fuzz targets into tests/fuzz/corpus/.

The handshake initiation is built here with Python's own cryptography (the "cryptography" package and
hashlib), independently of the engine, from the fixed keys of fuzz_keys.h; the unit tests check that the
engine answers it. The datagram target's other seeds are sequences of steps in the format that
wireguard_message_fuzz.cpp describes: what the peer seals under its session is given there in clear.
"""
import hashlib
import hmac
import os
import shutil
import struct
import sys

SEPARATOR = b"\n--\n"

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization


def clamped(fill):
    key = bytearray([fill] * 32)
    key[0] &= 248
    key[31] &= 127
    key[31] |= 64
    return bytes(key)


def public(private):
    raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw
    return X25519PrivateKey.from_private_bytes(private).public_key().public_bytes(*raw)


def dh(private, peer):
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PublicKey
    return X25519PrivateKey.from_private_bytes(private).exchange(X25519PublicKey.from_public_bytes(peer))


def blake(*parts):
    return hashlib.blake2s(b"".join(parts)).digest()


def kdf(chaining, data, n):
    secret = hmac.new(chaining, data, hashlib.blake2s).digest()
    out, previous = [], b""
    for i in range(1, n + 1):
        previous = hmac.new(secret, previous + bytes([i]), hashlib.blake2s).digest()
        out.append(previous)
    return out


def aead(key, plaintext, ad):
    return ChaCha20Poly1305(key).encrypt(bytes(12), plaintext, ad)


def initiation(initiator, responder_public, ephemeral, timestamp, sender):
    ck = blake(b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")
    h = blake(ck, b"WireGuard v1 zx2c4 Jason@zx2c4.com")
    h = blake(h, responder_public)
    e_pub = public(ephemeral)
    (ck,) = kdf(ck, e_pub, 1)
    h = blake(h, e_pub)
    ck, key = kdf(ck, dh(ephemeral, responder_public), 2)
    static = aead(key, public(initiator), h)
    h = blake(h, static)
    ck, key = kdf(ck, dh(initiator, responder_public), 2)
    stamp = aead(key, timestamp, h)
    body = struct.pack("<I", 1) + struct.pack("<I", sender) + e_pub + static + stamp
    mac1 = hashlib.blake2s(body, key=blake(b"mac1----", responder_public), digest_size=16).digest()
    return body + mac1 + bytes(16)


def ipv4(source, destination, payload, length=None):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, length or 20 + len(payload), 0, 0, 64, 17, 0,
                         bytes(source), bytes(destination))
    return header + payload


def ipv6(source, destination, payload):
    return struct.pack("!IHBB", 6 << 28, len(payload), 17, 64) + bytes(source) + bytes(destination) + payload


def steps(*parts):
    for part in parts:
        assert SEPARATOR not in part, part
    return SEPARATOR.join(parts)


def sequences(initiation_message):
    """Steps for wireguard_message_fuzz.cpp: its peer uses 10.0.0.1 and fd00::/64, the engine 10.0.0.2."""
    peer, engine = [10, 0, 0, 1], [10, 0, 0, 2]
    peer6, engine6 = [0xfd] + [0] * 14 + [1], [0xfd] + [0] * 14 + [2]
    game = ipv4(peer, engine, b"\x1f\x90\x1f\x90\x00\x0cgame")
    wait = lambda seconds: b"W" + bytes([seconds])
    return {
        "sealed_ipv4": steps(b"S" + game),
        "sealed_ipv6": steps(b"S" + ipv6(peer6, engine6, b"\x1f\x90\x1f\x90\x00\x0cgame")),
        "sealed_keepalive": steps(b"S"),
        "sealed_not_an_ip_packet": steps(b"S" + b"\x00" * 40),
        "sealed_truncated_packet": steps(b"S" + ipv4(peer, engine, b"game", length=200)),
        "sealed_spoofed_source": steps(b"S" + ipv4([10, 0, 0, 9], engine, b"spoofed")),
        "sealed_broadcasts": steps(*[b"S" + ipv4(peer, [255, 255, 255, 255], b"lan game %d" % i) for i in range(4)],
                                   b"S" + ipv4(peer, [10, 0, 0, 255], b"directed"),
                                   b"S" + ipv4(peer, [224, 0, 0, 251], b"multicast")),
        "replayed_and_reordered": steps(b"S" + game, b"O\xff" + game, b"O\x05" + game, b"S" + game,
                                        b"O\xfb" + game, b"O\x80" + game, b"O\x7f" + game, b"S" + game),
        "roaming": steps(b"M" + game, b"T" + ipv4(engine, peer, b"answer"), b"S" + game),
        "under_load": steps(b"L" + initiation_message, b"L" + game),
        "engine_sends": steps(b"T" + ipv4(engine, peer, b"hello"), b"T" + ipv6(engine6, peer6, b"hello"),
                              b"T" + ipv4(engine, [10, 0, 0, 3], b"nobody")),
        "peer_sends": steps(b"P" + game, b"P" + game, wait(11), b"P" + game),
        "rekey": steps(b"S" + game, wait(121), b"P" + game, b"S" + game, wait(5), b"S" + game),
        "session_expires": steps(wait(181), b"S" + game, wait(255), wait(255), b"P" + game, b"S" + game),
        "keepalives": steps(b"S" + game, wait(10), wait(10), b"T" + ipv4(engine, peer, b"answer"), wait(25)),
        "replayed_initiation": steps(initiation_message, b"S" + game),
    }


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus")
    responder = clamped(0x11)
    initiator = clamped(0x22)
    stamp = struct.pack(">QI", (1 << 62) + 10 + 1_700_000_000, 0)
    messages = {
        "initiation": initiation(initiator, public(responder), clamped(0x44), stamp, 0x01020304),
        "response": struct.pack("<III", 2, 7, 0x01020304) + bytes(range(80)),
        "cookie_reply": struct.pack("<II", 3, 0x01020304) + bytes(range(56)),
        "transport": struct.pack("<IIQ", 4, 0x01020304, 0) + bytes(range(48)),
        "keepalive": struct.pack("<IIQ", 4, 0x01020304, 1) + bytes(16),
        "ipv4_to_peer": ipv4([10, 0, 0, 2], [10, 0, 0, 1], b"ping"),
        "ipv6_to_peer": bytes([0x60, 0, 0, 0, 0, 4, 17, 64]) + bytes(16) + bytes([0xfd] + [0] * 15) + b"ping",
    }
    uapi = {
        "device": "private_key=" + "11" * 32 + "\nlisten_port=51820\nfwmark=0\nreplace_peers=true\n",
        "peer": "public_key=" + public(initiator).hex() + "\npreshared_key=" + "33" * 32 +
                "\nendpoint=192.0.2.1:51820\nreplace_allowed_ips=true\nallowed_ip=10.99.0.5/32\n"
                "allowed_ip=fd00::/64\npersistent_keepalive_interval=12\nprotocol_version=1\n",
        "peer_ipv6_endpoint": "public_key=" + "ab" * 32 + "\nendpoint=[2001:db8::1]:51820\n",
        "remove": "public_key=" + "ab" * 32 + "\nupdate_only=true\nremove=true\n",
        "refused": "listen_port=70000\n",
        # What the daemon writes: its device, then each member the session client hands it.
        "daemon_device": "private_key=" + "11" * 32 + "\nlisten_port=51820\n",
        "daemon_members": "".join("public_key=%s\nendpoint=198.51.100.%d:51820\nallowed_ip=10.99.0.%d/32\n"
                                  "persistent_keepalive_interval=12\n" % ((bytes([i]) * 32).hex(), i, i)
                                  for i in range(2, 6)),
        "peer_replaced_and_removed": "public_key=" + "ab" * 32 + "\nallowed_ip=10.99.0.9/32\n"
                                     "public_key=" + "ab" * 32 + "\nreplace_allowed_ips=true\nallowed_ip=fd00::/8\n"
                                     "allowed_ip=0.0.0.0/0\npublic_key=" + "ab" * 32 + "\nremove=true\n",
        "update_only_unknown_peer": "public_key=" + "cd" * 32 + "\nupdate_only=true\nendpoint=192.0.2.9:1\n",
        "zero_keys": "private_key=" + "00" * 32 + "\npublic_key=" + "ef" * 32 + "\npreshared_key=" + "00" * 32 + "\n",
        "own_key_as_peer": "private_key=" + "11" * 32 + "\npublic_key=" + public(clamped(0x11)).hex() + "\n",
        "stops_at_empty_line": "listen_port=0\nfwmark=51820\n\nlisten_port=70000\n",
        "line_without_value": "private_key\n",
        "unknown_key": "public_key=" + "ab" * 32 + "\nflavour=vanilla\n",
    }
    messages["ipv4_to_peer"] = b"T" + messages["ipv4_to_peer"]
    messages["ipv6_to_peer"] = b"T" + messages["ipv6_to_peer"]
    messages.update(sequences(messages["initiation"]))
    write_corpus(os.path.join(root, "wireguard_message_fuzz"), messages)
    write_corpus(os.path.join(root, "wireguard_uapi_fuzz"), {name: text.encode() for name, text in uapi.items()})


def write_corpus(folder, seeds):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    sys.exit(main())
