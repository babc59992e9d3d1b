#!/usr/bin/env python3
"""Listens for UDP datagrams and appends one line per datagram to a file:
the sender's address, its port and the data in hex.

    udp_listen.py BIND_ADDR PORT OUTFILE [READYFILE]

PORT 0 lets the system choose; the chosen port is written to READYFILE once
the socket is bound (READYFILE is written in every case, so a caller can wait
for it)."""
import socket
import sys


def main():
    addr, port, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    ready = sys.argv[4] if len(sys.argv) > 4 else None
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    if ready:
        with open(ready + ".tmp", "w") as f:
            f.write(str(s.getsockname()[1]))
        import os
        os.replace(ready + ".tmp", ready)
    while True:
        data, (host, sport) = s.recvfrom(65535)
        with open(out, "a") as f:
            f.write("%s %d %s\n" % (host, sport, data.hex()))


if __name__ == "__main__":
    main()
