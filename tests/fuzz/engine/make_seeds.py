#!/usr/bin/env python3
"""Writes the seed corpora of the engine's fuzz targets into tests/fuzz/corpus/.

The handshake initiation is built here with Python's own cryptography (the "cryptography" package and
hashlib), independently of the engine, from the fixed keys of fuzz_keys.h; the unit tests check that the
engine answers it.
"""
import hashlib
import hmac
import os
import struct
import sys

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


def ipv4(source, destination, payload):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0, 0, 64, 17, 0,
                         bytes(source), bytes(destination))
    return header + payload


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
    }
    for name, data in messages.items():
        write(os.path.join(root, "wireguard_message_fuzz", name), data)
    for name, text in uapi.items():
        write(os.path.join(root, "wireguard_uapi_fuzz", name), text.encode())


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    sys.exit(main())
