#!/usr/bin/env python3
"""Writes the seed corpus of the protocol fuzz targets (fuzz/corpus/<target>/).

Seeds are well-formed replies as a device sends them plus the edge cases of
the walks: tails, zero lengths, lengths past the end, oversized payloads.
"""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ME = bytes([192, 168, 1, 5])
KEY = bytes([3, 1, 4, 1, 5, 2, 6, 5])
MAC = bytes([0x00, 0x14, 0xFD, 0x10, 0x2A, 0x3B])


def attr(g, i, v):
    return bytes([g, i]) + struct.pack("<I", len(v)) + v


def rot_r(b, c):
    c %= 8
    return ((b >> c) | (b << (8 - c))) & 0xFF if c else b


def scramble(p, key):
    return bytes(rot_r(b, key[i % 8]) for i, b in enumerate(p))


def check(p):
    return hashlib.md5(p).digest()[14:16]


def datagram(g, k, payload, addressee=ME):
    return bytes([g, k]) + addressee + b"\0\0" + b"\0" * 8 + struct.pack("<I", len(payload)) + payload + check(payload)


def block(payload):
    return payload + check(payload)


DISCOVER = (attr(2, 0, b"QRX9172") + attr(2, 1, b"NAS-1") + attr(2, 2, b"2.1.0") + attr(2, 9, b"\1") +
            attr(1, 2, bytes([192, 168, 1, 100])) + attr(1, 3, bytes([192, 168, 1, 1])) +
            attr(1, 4, bytes([255, 255, 255, 0])) + attr(1, 5, bytes([192, 168, 1, 255])) +
            attr(1, 6, b"8.8.8.8\r\n8.8.4.4\n") + attr(1, 1, MAC) + attr(1, 8, b"eth0") + attr(1, 0, b"\1"))
LOGIN = (attr(0, 1, b"\1") + attr(3, 2, b"\1") + attr(0, 2, b"1.0.7.R7315") +
         attr(4, 0, b"\1") + attr(4, 1, struct.pack("<I", 976762584)) + attr(4, 2, b"WDC") + attr(4, 3, b"v1") +
         attr(4, 4, b"2") + attr(4, 0, b"\2") + attr(4, 1, struct.pack("<I", 2930266584)) + attr(4, 2, b"Big") +
         attr(4, 3, b"v2") + attr(4, 4, b"3") + attr(5, 0, b"N") + attr(5, 1, struct.pack("<I", 5)) +
         attr(5, 2, b"none") + attr(0x0b, 1, b"\0"))
CONF = attr(0, 1, b"\1") + attr(3, 2, b"\1") + attr(2, 5, b"\1") + attr(5, 0, b"\1")
UPGRADE = attr(0, 1, b"\1") + attr(0x0b, 3, b"\0") + attr(0x0b, 5, b"\1") + attr(0x0b, 6, b"\xff")
REBOOT = attr(1, 1, MAC) + attr(1, 2, bytes([10, 0, 0, 7]))

EDGES = [
    b"",
    b"\1\2\3",
    b"\2\0\xff\xff\xff\xff" + b"x" * 10,           # a length past the end
    b"\1\1\0\0\0\0\1\2",                          # a MAC record whose value runs out
    b"\0\1\0\0\0\0" + attr(3, 2, b"\1"),          # a zero-length record
    attr(9, 9, b"y" * 600) + attr(0, 1, b"\1"),   # longer than the working block
    attr(2, 1, b"h") + b"\1\2\3\4\5",            # a tail of 5 bytes
]


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    for i, e in enumerate(EDGES):
        write("fuzz_discover_resp", "edge%d" % i, block(e))
        write("fuzz_reboot_resp", "edge%d" % i, block(e))
        for t in ("fuzz_info_resp", "fuzz_conf_resp", "fuzz_upgrade_resp"):
            write(t, "edge%d" % i, bytes([1]) + KEY + block(scramble(e, KEY)))
        write("fuzz_datagram", "edge%d" % i, datagram(2, 4, scramble(e, bytes(8))))
    write("fuzz_discover_resp", "reply", block(DISCOVER))
    write("fuzz_reboot_resp", "notice", block(REBOOT))
    for step in (1, 2, 4):
        write("fuzz_upgrade_resp", "step%d" % step, bytes([step]) + KEY + block(scramble(UPGRADE, KEY)))
    write("fuzz_info_resp", "reply", bytes([0]) + KEY + block(scramble(LOGIN, KEY)))
    write("fuzz_conf_resp", "reply", bytes([0]) + KEY + block(scramble(CONF, KEY)))
    three = bytes([3] * 8)
    write("fuzz_datagram", "discover", datagram(1, 2, DISCOVER))
    write("fuzz_datagram", "login", datagram(2, 2, scramble(LOGIN, three)))
    write("fuzz_datagram", "conf", datagram(2, 4, scramble(CONF, three)))
    write("fuzz_datagram", "upgrade", datagram(5, 2, scramble(UPGRADE, three)))
    write("fuzz_datagram", "reboot_other", datagram(1, 7, REBOOT, bytes([10, 1, 1, 1])))
    write("fuzz_datagram", "stray_code", datagram(3, 2, scramble(CONF, three)))
    lying = bytearray(datagram(1, 2, DISCOVER))
    lying[16:20] = b"\xff\xff\xff\xff"
    write("fuzz_datagram", "lying_length", bytes(lying))
    write("fuzz_datagram", "short", bytes([1, 2, 0, 0]))


if __name__ == "__main__":
    main()
