#!/usr/bin/env python3
"""Draws labelicon.ico: one 64 x 64, 32-bit image of a queue ticket.

An orange ticket with notched sides, a dashed tear-off line and three text
bars, anti-aliased by 4 x 4 supersampling. Run from anywhere; the icon is
written next to this script.
"""
import os
import struct

SIZE = 64
SUB = 4  # samples per pixel along each axis

BODY = (0xF2, 0x8C, 0x28)    # ticket
EDGE = (0xA8, 0x55, 0x0C)    # outline
PAPER = (0xFF, 0xFF, 0xFF)   # tear-off line and text bars


def inside_ticket(x, y, inset):
    """True where (x, y) lies on the ticket shrunk by inset pixels."""
    left, right, top, bottom = 4 + inset, 60 - inset, 12 + inset, 52 - inset
    radius = 5 - inset
    # rounded rectangle: distance from the rectangle shrunk by the corner radius
    dx = max(left + radius - x, 0, x - (right - radius))
    dy = max(top + radius - y, 0, y - (bottom - radius))
    if dx * dx + dy * dy > radius * radius:
        return False
    # semicircular notches in the middle of both short sides
    notch = 6 + inset
    return all((x - cx) ** 2 + (y - 32) ** 2 >= notch ** 2 for cx in (4, 60))


def on_paper(x, y):
    """The white marks: dashed tear-off line and three text bars."""
    if 19 <= x <= 21 and 15 <= y <= 49 and int(y - 15) % 6 < 3:
        return True
    bars = ((26, 54, 19, 24), (26, 48, 29, 35), (26, 52, 40, 45))
    return any(l <= x <= r and t <= y <= b for l, r, t, b in bars)


def sample(x, y):
    if not inside_ticket(x, y, 0):
        return None
    if not inside_ticket(x, y, 1.6):
        return EDGE
    return PAPER if on_paper(x, y) else BODY


def pixel(px, py):
    r = g = b = hits = 0
    for sy in range(SUB):
        for sx in range(SUB):
            c = sample(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB)
            if c is not None:
                r, g, b, hits = r + c[0], g + c[1], b + c[2], hits + 1
    if hits == 0:
        return (0, 0, 0, 0)
    return (r // hits, g // hits, b // hits, 255 * hits // (SUB * SUB))


def icon_bytes():
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    xor = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # bitmaps are stored bottom-up
        for r, g, b, a in row:
            xor += bytes((b, g, r, a))
        line = bytearray(SIZE // 8)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    header = struct.pack('<IiiHHIIiiII', 40, SIZE, SIZE * 2, 1, 32, 0,
                         len(xor) + len(mask), 0, 0, 0, 0)
    image = header + xor + mask
    directory = struct.pack('<HHH', 0, 1, 1)
    entry = struct.pack('<BBBBHHII', SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


if __name__ == '__main__':
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'labelicon.ico')
    with open(path, 'wb') as f:
        f.write(icon_bytes())
