#!/usr/bin/env python3
"""A stand-in peer for network tests inside a device namespace.

    device_echo.py PORT LOGFILE

UDP on PORT (every address, broadcasts included): answers each datagram to
its sender with b"echo:" + the data. TCP on PORT: answers each connection
with b"hello " + the peer's address + b"\\r\\n", then echoes what it receives
until the peer closes. Every datagram and connection is logged to LOGFILE."""
import selectors
import socket
import sys


def log(path, line):
    with open(path, "a") as f:
        f.write(line + "\n")


def main():
    port, logfile = int(sys.argv[1]), sys.argv[2]
    sel = selectors.DefaultSelector()
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("0.0.0.0", port))
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind(("0.0.0.0", port))
    t.listen(4)
    sel.register(u, selectors.EVENT_READ, "udp")
    sel.register(t, selectors.EVENT_READ, "listen")
    log(logfile, "ready")
    while True:
        for key, _ in sel.select():
            if key.data == "udp":
                data, peer = u.recvfrom(65535)
                log(logfile, "udp %s %d %s" % (peer[0], peer[1], data.hex()))
                u.sendto(b"echo:" + data, peer)
            elif key.data == "listen":
                c, peer = t.accept()
                log(logfile, "tcp %s %d" % peer)
                c.sendall(b"hello " + peer[0].encode() + b"\r\n")
                sel.register(c, selectors.EVENT_READ, "conn")
            else:
                c = key.fileobj
                try:
                    data = c.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(c)
                    c.close()
                else:
                    c.sendall(data)


if __name__ == "__main__":
    main()
