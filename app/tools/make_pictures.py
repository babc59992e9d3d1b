#!/usr/bin/env python3
"""Draws the program's 20 pictures into resources/ (plain shapes and colours).

Run from anywhere: python3 app/tools/make_pictures.py [output folder]
Needs only the Python standard library.
"""
import math
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "resources")

TRANSPARENT = None


def rgb(v):
    return ((v >> 16) & 255, (v >> 8) & 255, v & 255, 255)


class Canvas:
    def __init__(self, w, h, fill=0xFFFFFF, alpha=255):
        self.w, self.h = w, h
        r, g, b, _ = rgb(fill)
        self.px = [[(r, g, b, alpha)] * w for _ in range(h)]

    def put(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y][x] = c

    def rect(self, x0, y0, x1, y1, color):
        c = rgb(color)
        for y in range(max(0, y0), min(self.h, y1)):
            row = self.px[y]
            for x in range(max(0, x0), min(self.w, x1)):
                row[x] = c

    def frame(self, x0, y0, x1, y1, color, t=1):
        self.rect(x0, y0, x1, y0 + t, color)
        self.rect(x0, y1 - t, x1, y1, color)
        self.rect(x0, y0, x0 + t, y1, color)
        self.rect(x1 - t, y0, x1, y1, color)

    def disc(self, cx, cy, r, color):
        c = rgb(color)
        for y in range(int(cy - r) - 1, int(cy + r) + 2):
            for x in range(int(cx - r) - 1, int(cx + r) + 2):
                if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r:
                    self.put(x, y, c)

    def ring(self, cx, cy, r0, r1, color):
        c = rgb(color)
        for y in range(int(cy - r1) - 1, int(cy + r1) + 2):
            for x in range(int(cx - r1) - 1, int(cx + r1) + 2):
                d = (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2
                if r0 * r0 <= d <= r1 * r1:
                    self.put(x, y, c)

    def thick_line(self, x0, y0, x1, y1, t, color):
        n = int(max(abs(x1 - x0), abs(y1 - y0))) * 2 + 1
        for i in range(n + 1):
            x = x0 + (x1 - x0) * i / n
            y = y0 + (y1 - y0) * i / n
            self.disc(x, y, t / 2, color)


def write_png(path, cv):
    raw = bytearray()
    for row in cv.px:
        raw.append(0)
        for (r, g, b, a) in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", cv.w, cv.h, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def write_gif(path, cv):
    """GIF89a with a 256-entry palette; fully transparent pixels get index 0."""
    palette = [(0, 0, 0)]
    index = {}
    pixels = []
    for row in cv.px:
        for (r, g, b, a) in row:
            if a < 128:
                pixels.append(0)
                continue
            key = (r, g, b)
            if key not in index:
                if len(palette) >= 256:
                    raise ValueError("too many colours for a GIF: " + path)
                index[key] = len(palette)
                palette.append(key)
            pixels.append(index[key])
    palette += [(0, 0, 0)] * (256 - len(palette))
    # LZW with literal codes only, clearing before the code size would grow.
    codes = []
    clear, eoi = 256, 257
    since_clear = 0
    codes.append(clear)
    for p in pixels:
        if since_clear >= 250:
            codes.append(clear)
            since_clear = 0
        codes.append(p)
        since_clear += 1
    codes.append(eoi)
    bits = 0
    nbits = 0
    data = bytearray()
    for c in codes:
        bits |= c << nbits
        nbits += 9
        while nbits >= 8:
            data.append(bits & 255)
            bits >>= 8
            nbits -= 8
    if nbits:
        data.append(bits & 255)
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", cv.w, cv.h, 0xF7, 0, 0)
    for (r, g, b) in palette:
        out += bytes((r, g, b))
    out += b"\x21\xF9\x04\x01\x00\x00\x00\x00"  # graphic control: index 0 transparent
    out += b"\x2C" + struct.pack("<HHHHB", 0, 0, cv.w, cv.h, 0)
    out.append(8)
    for i in range(0, len(data), 255):
        block = data[i:i + 255]
        out.append(len(block))
        out += block
    out += b"\x00\x3B"
    with open(path, "wb") as f:
        f.write(out)


# ------------------------------------------------------------------ pictures

def backdrop(band, accent):
    """597 x 443 window backdrop: a coloured band on top, a light body."""
    cv = Canvas(597, 443, 0xF4F7FA)
    cv.rect(0, 0, 597, 56, band)
    cv.rect(0, 56, 597, 60, accent)
    # A plain round mark at the left of the band.
    cv.disc(34, 28, 16, 0xFFFFFF)
    cv.disc(34, 28, 10, accent)
    # Three bars, a stylised storage unit, at the right of the band.
    for i in range(3):
        cv.rect(520, 12 + i * 12, 575, 20 + i * 12, 0xFFFFFF)
    cv.rect(0, 437, 597, 443, band)
    return cv


def ball(color, edge):
    cv = Canvas(24, 24, 0xFFFFFF, 0)
    cv.disc(12, 12, 10, edge)
    cv.disc(12, 12, 8, color)
    cv.disc(9, 9, 2.5, 0xFFFFFF)
    return cv


def clipboard():
    cv = Canvas(48, 48, 0xFFFFFF, 0)
    cv.rect(8, 6, 40, 44, 0x8B5A2B)
    cv.rect(12, 12, 36, 40, 0xFFFFFF)
    cv.rect(17, 3, 31, 10, 0x707070)
    for i in range(4):
        cv.rect(15, 17 + i * 6, 33, 19 + i * 6, 0x4060A0)
    return cv


def textfile():
    cv = Canvas(48, 48, 0xFFFFFF, 0)
    cv.rect(10, 4, 38, 44, 0x505050)
    cv.rect(12, 6, 36, 42, 0xFFFFFF)
    cv.rect(28, 4, 38, 14, 0xC0C0C0)
    for i in range(5):
        cv.rect(15, 16 + i * 5, 33, 18 + i * 5, 0x303030)
    return cv


def line_picture():
    cv = Canvas(9, 394, 0xFFFFFF, 0)
    cv.rect(3, 0, 6, 394, 0x8090A0)
    return cv


def log_icon():
    cv = Canvas(16, 16, 0xFFFFFF, 0)
    cv.rect(2, 1, 14, 15, 0x404040)
    cv.rect(3, 2, 13, 14, 0xFFFFE0)
    for i in range(4):
        cv.rect(5, 4 + i * 3, 11, 5 + i * 3, 0x2050A0)
    return cv


def schedule_icon():
    cv = Canvas(16, 16, 0xFFFFFF, 0)
    cv.disc(8, 8, 7, 0x2060B0)
    cv.disc(8, 8, 5.5, 0xFFFFFF)
    cv.rect(7, 4, 9, 9, 0x202020)
    cv.rect(8, 7, 12, 9, 0x202020)
    return cv


def arrow_right():
    cv = Canvas(32, 32, 0xFFFFFF, 0)
    cv.disc(16, 16, 14, 0x2E7D32)
    cv.rect(8, 13, 18, 19, 0xFFFFFF)
    for i in range(9):
        cv.rect(18 + i, 8 + i, 19 + i, 24 - i, 0xFFFFFF)
    return cv


def ok_mark():
    cv = Canvas(32, 32, 0xFFFFFF, 0)
    cv.disc(16, 16, 14, 0x1565C0)
    cv.thick_line(9, 16, 14, 22, 3.5, 0xFFFFFF)
    cv.thick_line(14, 22, 24, 10, 3.5, 0xFFFFFF)
    return cv


def computer():
    cv = Canvas(128, 128, 0xFFFFFF, 0)
    cv.rect(14, 16, 114, 86, 0x37474F)
    cv.rect(20, 22, 108, 80, 0x4FC3F7)
    cv.rect(56, 86, 72, 102, 0x546E7A)
    cv.rect(34, 102, 94, 110, 0x37474F)
    return cv


def disk():
    cv = Canvas(128, 128, 0xFFFFFF, 0)
    cv.rect(24, 12, 104, 116, 0x455A64)
    cv.rect(28, 16, 100, 112, 0xB0BEC5)
    cv.disc(64, 54, 30, 0x78909C)
    cv.disc(64, 54, 8, 0x37474F)
    cv.thick_line(64, 54, 90, 96, 5, 0x263238)
    return cv


def quick_backup():
    cv = Canvas(128, 128, 0xFFFFFF, 0)
    cv.disc(64, 64, 54, 0xEF6C00)
    cv.disc(64, 64, 46, 0xFFFFFF)
    for (x0, y0, x1, y1) in ((72, 22, 46, 68), (46, 68, 82, 60), (82, 60, 56, 106)):
        cv.thick_line(x0, y0, x1, y1, 9, 0xEF6C00)
    return cv


def all_tasks():
    cv = Canvas(128, 128, 0xFFFFFF, 0)
    cv.rect(18, 14, 110, 114, 0x2E7D32)
    cv.rect(24, 20, 104, 108, 0xFFFFFF)
    for i in range(5):
        y = 30 + i * 16
        cv.rect(32, y, 42, y + 10, 0x2E7D32)
        cv.rect(50, y + 3, 96, y + 7, 0x424242)
    return cv


def mac_background():
    cv = Canvas(640, 480, 0xEEF2F6)
    for y in range(480):
        f = y / 479
        c = (int(0xDD + (0xF8 - 0xDD) * f), int(0xE6 + (0xFA - 0xE6) * f), int(0xEE + (0xFC - 0xEE) * f), 255)
        cv.px[y] = [c] * 640
    cv.rect(0, 0, 640, 4, 0x1F4E79)
    return cv


def logo(color, inner):
    cv = Canvas(32, 32, 0xFFFFFF)  # white surround; the program makes white transparent
    cv.disc(16, 16, 14, color)
    cv.ring(16, 16, 6, 9, inner)
    return cv


def main():
    os.makedirs(OUT, exist_ok=True)
    pictures = {
        "bg.main.png": backdrop(0x2E5E3E, 0x7FB08A),
        "QRX_bg.main.png": backdrop(0x1F4E79, 0x6FA8DC),
        "button-3.gif": ball(0xB0B0B0, 0x707070),
        "button-3-mac.gif": ball(0xC8C8C8, 0x808080),
        "button-4.gif": ball(0x43A047, 0x1B5E20),
        "button-4-mac.gif": ball(0x1E88E5, 0x0D47A1),
        "clipboard-48x48.png": clipboard(),
        "LINE.PNG": line_picture(),
        "Log.png": log_icon(),
        "icon.PNG": schedule_icon(),
        "text-file-48x48.png": textfile(),
        "webdev-arrow-right-32x32.png": arrow_right(),
        "webdev-ok-32x32.png": ok_mark(),
        "Computer_1.png": computer(),
        "Disk_1.png": disk(),
        "q_backuo_1.png": quick_backup(),
        "All_task_1.png": all_tasks(),
        "Mac-background.png": mac_background(),
        "MAC_Malvor_logo_2.png": logo(0x2E5E3E, 0xFFFFFF),
        "Quorin_ICO.png": logo(0x1F4E79, 0xFFFFFF),
    }
    for name, cv in pictures.items():
        path = os.path.join(OUT, name)
        if name.lower().endswith(".gif"):
            write_gif(path, cv)
        else:
            write_png(path, cv)
    print("wrote %d pictures to %s" % (len(pictures), os.path.abspath(OUT)))


if __name__ == "__main__":
    main()
