#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (fuzz/corpus/<target>/).

Seeds are well-formed input as a peer or a file gives it (device replies,
FTP server replies, database text, language files) plus the edge cases of
each parser: tails, zero lengths, lengths past the end, oversized payloads,
broken lines and bytes that do not convert.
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
    ftp_seeds()
    sql_date_seeds()
    encoding_seeds()
    language_seeds()


# ---- FTP replies -----------------------------------------------------------

def replies(*lines, eol=b"\r\n"):
    return b"".join(l + eol for l in lines)


FTP_LOGIN = [b"220 Service ready.", b"331 Password required for guest.", b"230 Logged in."]


def ftp_seeds():
    # fuzz_ftp_lines: the end-of-line choice (0 CRLF, 1 LF, 2 CR, 3 CRLFCRLF,
    # 4 none), then the server's bytes.
    lines = {
        "login": bytes([0]) + replies(*FTP_LOGIN),
        "multiline": bytes([0]) + replies(b"220-Welcome", b" to the server", b"220-", b"220 Ready."),
        "lf": bytes([1]) + replies(b"150 Opening", b"226 Transfer complete", eol=b"\n"),
        "cr_tail": bytes([2]) + b"257 \"/up_load\" created\r250 CWD ok\r12",
        "blank_lines": bytes([3]) + b"\r\n\r\n\r\n220\r\n\r\nfirmware_NAS_x",
        "no_eol": bytes([4]) + b"220 x\r\n",
        "long_code": bytes([0]) + replies(b"99999999999999999999 x", b"2200 x", b"22", b"-5 x", b"_lead_name"),
        "port": bytes([0, 0x30, 0x39]) + b"200 PORT command successful\r\n",
    }
    for name, data in lines.items():
        write("fuzz_ftp_lines", name, data)

    # fuzz_ftp_control: items (bits 0-1 count-1, bit 2 a missing entry last,
    # bit 3 a remote folder, bit 4 LF lines), folder bits, chunk size, replies.
    def control(name, flags, folders, chunk, *lines, eol=b"\r\n"):
        write("fuzz_ftp_control", name, bytes([flags, folders, chunk]) + replies(*lines, eol=eol))

    store = [b"200 Type set to I.", b"200 PORT command successful.", b"150 Opening BINARY mode.",
             b"226 Transfer complete."]
    control("one_file", 0, 0, 0, *FTP_LOGIN, *store)
    control("one_file_bytewise", 0, 0, 1, *FTP_LOGIN, *store)
    control("with_cwd", 8, 0, 5, *FTP_LOGIN, b"250 CWD command successful.", *store)
    control("folder_then_file", 9, 1, 0, *FTP_LOGIN, b"250 CWD ok.", b"257 \"photos\" created.",
            b"200 PORT command successful.", b"226 Transfer complete.")
    control("folder_first_no_cwd", 1, 1, 0, *FTP_LOGIN, *store, b"200 PORT command successful.",
            b"226 Transfer complete.")
    control("only_folder", 8, 1, 4, *FTP_LOGIN, b"550 No such folder.", b"257 created.", b"221 Goodbye.")
    control("three_items", 2, 2, 9, *FTP_LOGIN, *store, b"257 \"photos\" created.", b"200 PORT command successful.",
            b"226 Transfer complete.")
    control("folder_last", 1, 2, 0, *FTP_LOGIN, *store, b"257 created.", b"221 Goodbye.")
    control("missing_entry", 5, 0, 0, *FTP_LOGIN, *store, b"200 PORT ok", b"226 ok")
    control("lf_lines", 16, 0, 3, *FTP_LOGIN, *store, eol=b"\n")
    control("multiline_greeting", 0, 0, 0, b"220-Welcome", b" to the server", b"220 Ready.", *FTP_LOGIN[1:], *store)
    control("login_refused", 0, 0, 0, FTP_LOGIN[0], FTP_LOGIN[1], b"530 Login incorrect: pa55-w0rd")
    control("echoes_password", 8, 0, 0, *FTP_LOGIN, b"550 pa55-w0rdpa55-w0rd not found", b"pa55-w0rd")
    control("junk", 3, 15, 2, b"\xff\xfe\x00220", b"", b"331", b"230-", b"230")
    control("no_line_end", 0, 0, 0)
    write("fuzz_ftp_control", "unterminated", bytes([0, 0, 0]) + b"220 Service ready.\r331 x\n")


# ---- database text ---------------------------------------------------------

def sql_date_seeds():
    texts = [
        b"2024-02-29 12:34:56", b"2023-02-29", b"2024-06-05", b"2024-01-01T10:00", b"2024-01-01 10:00:",
        b"9999-12-31 23:59:60", b"0000-01-01 00:00:00", b"1904-01-01", b"2024-13-01", b"2024-00-10",
        b"2024-01-32", b"2024-01-01 24:00", b"2024-01-01x10:00", b"2024-1-1", b"  2024-06-05 10:00:05\n",
        b"2024-06-05 10:00:05.250", b"123", b"-42", b"+7", b"007", b"9223372036854775807",
        b"9223372036854775808", b"-9223372036854775809", b"1e999", b"-1e999", b"3.9", b"0x10", b"nan",
        b"inf", b"TRUE", b" false ", b"True\x00", b"", b" ", b"12abc",
    ]
    for i, t in enumerate(texts):
        write("fuzz_sql_date", "text%02d" % i, t)
    for name, x in (("real_nan", float("nan")), ("real_inf", float("inf")), ("real_big", 1e19),
                    ("real_small", -0.5)):
        write("fuzz_sql_date", name, struct.pack("<d", x))
    write("fuzz_sql_date", "int_min", struct.pack("<q", -2 ** 63))


# ---- old text encodings ----------------------------------------------------

def encoding_seeds():
    seeds = {
        "ascii": b"Backup finished at 10:00\r\n",
        "all_bytes": bytes(range(256)),
        "mac_roman": "Caf\u00e9 \u00fcber \u2122 \u03c0".encode("mac_roman"),
        "big5": "\u5099\u4efd\u5b8c\u6210".encode("big5"),
        "big5_cut": "\u5099\u4efd".encode("big5")[:-1],
        "big5_bad_trail": b"\xa4\x0a\xa4\xa4\xff\xff\x80",
        "utf8": "\u5099\u4efd \u00e9 \U0001F600".encode("utf-8"),
        "utf8_broken": b"\xe5\x82\xc3\x28\xf0\x9f\x98\xed\xa0\x80",
    }
    for name, data in seeds.items():
        write("fuzz_encoding", name, data)


# ---- language files --------------------------------------------------------

LANGUAGE = ["1", "Backup,Restore,Settings", "9", "stop", "10", "x,went wrong at,went well at,All done",
            "11", "T,moved,ok,bad,skip", "12", "Copying?of?done"]


def language_seeds():
    # First byte: the encoding (bits 0-1: 0 MacRoman, 1 Chinese, 2 none) and
    # the marker (the rest: "9", "10", "11", "12", "", "[12]").
    def lang(name, select, marker, body):
        write("fuzz_language", name, bytes([select | (marker << 2)]) + body)

    en = "\n".join(LANGUAGE).encode("mac_roman") + b"\n"
    zh = "\r\n".join(LANGUAGE[:-1] + ["\u8907\u88fd\u4e2d?\u5171?\u5b8c\u6210"]).encode("big5")
    lang("en_lf", 0, 0, en)
    lang("en_12", 0, 3, en)
    lang("en_cr", 0, 1, en.replace(b"\n", b"\r"))
    lang("zh_crlf", 1, 3, zh)
    lang("zh_as_none", 2, 2, zh)
    lang("marker_last", 0, 3, b"1\nx\n12")
    lang("marker_then_eof", 0, 3, b"12\n")
    lang("no_marker", 0, 0, b"9 \n 9\n99\n")
    lang("empty_marker", 0, 4, b"a\n\nb,c\n")
    lang("high_bytes", 0, 2, b"11\n\xa5,\xff\x80,\xd0\r\n")
    lang("big5_cut", 1, 1, b"10\n\xa4\xa4\xa4\n")
    lang("empty_file", 0, 0, b"")
    # The reader's longest line, and one byte more: the whole file refused.
    lang("line_at_limit", 0, 1, b"10\nphrase\n" + b"x" * 16384 + b"\r\n")
    lang("line_past_limit", 0, 1, b"10\nphrase\n" + b"x" * 16385 + b"\r\n")
    sharewire_seeds()


def wire_str(b):
    return struct.pack("<I", len(b)) + b


def wire_record(t, payload):
    return bytes([t]) + struct.pack("<I", len(payload)) + payload


def sharewire_seeds():
    hello = wire_record(1, struct.pack("<I", 3) + wire_str(b"10.0.0.2") + struct.pack("<I", 0) +
                        wire_str(b"NAS_Public") + wire_str(b"") + wire_str(b"") + wire_str(b"") +
                        struct.pack("<I", 180000))
    job = wire_record(2, struct.pack("<Q", 1) + wire_str(b"/home/u/a b.txt") + wire_str(b"Backup/a b.txt") +
                      struct.pack("<QqIqI", 11, 1700000000, 5, 1700000001, 6) + struct.pack("<QQ", 2049, 131) +
                      struct.pack("<BQQ", 0, 0, 0) +
                      wire_str(b""))
    result = wire_record(18, struct.pack("<QBiQBQqI", 1, 0, 0, 11, 0, 0, 0, 0))
    stat_result = wire_record(18, struct.pack("<QBiQBQqI", 3, 0, 0, 0, 1, 4096, 1700000000, 7))
    entries = wire_record(19, struct.pack("<QI", 4, 2) +
                          wire_str(b"a.txt") + struct.pack("<BQqI", 0, 5, 1700000000, 0) +
                          wire_str(b"Sub") + struct.pack("<BQqI", 1, 0, 1, 2))
    calls = (wire_record(6, struct.pack("<Q", 2) + wire_str(b"Backup/new")) +
             wire_record(7, struct.pack("<Q", 3) + wire_str(b"")) +
             wire_record(8, struct.pack("<Q", 4) + wire_str(b"Backup")))
    seeds = {
        "hello_job": hello + job,
        "answers": wire_record(16, struct.pack("<Ii", 3, 0)) + wire_record(17, struct.pack("<QQ", 1, 5)) + result,
        "tidy_quit": wire_record(5, struct.pack("<Q", 2) + wire_str(b"")) + wire_record(4, b""),
        "cancel": wire_record(3, struct.pack("<Q", 9)),
        "folder_calls": calls,
        "listing": entries + wire_record(18, struct.pack("<QBiQBQqI", 4, 0, 0, 2, 3, 0, 0, 0)) + stat_result,
        "listing_dotdot": wire_record(19, struct.pack("<QI", 4, 1) + wire_str(b"..") + struct.pack("<BQqI", 1, 0, 0, 0)),
        "too_long": bytes([2]) + struct.pack("<I", 65537),
        "string_past_end": wire_record(5, struct.pack("<Q", 2) + struct.pack("<I", 50) + b"ab"),
        "left_over": wire_record(4, b"x"),
        "cut": job[:-3],
        "aside_name": b".report.pdf.pellora-old-abcd1234\n",
        "dotdot_path": b"a/../b\n",
    }
    for name, data in seeds.items():
        write("fuzz_sharewire", name, data)


if __name__ == "__main__":
    main()
