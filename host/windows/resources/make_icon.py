#!/usr/bin/env python3
"""Draws nimbra_vpn.ico (16, 32 and 48 pixels, 32-bit with alpha): a blue disc with a
white ring and a white centre. Run once by hand; the .ico beside it is what the build uses."""
import math
import struct
import sys


def pixel(x, y, size):
    c = (size - 1) / 2.0
    r = math.hypot(x - c, y - c) / (size / 2.0)

    def cover(edge):  # anti-aliased coverage of a disc of radius `edge` (in 0..1 units)
        return max(0.0, min(1.0, (edge - r) * size / 2.0 + 0.5))

    disc = cover(0.96)
    ring = cover(0.70) - cover(0.55)
    dot = cover(0.25)
    white = max(0.0, min(1.0, ring + dot))
    blue = (0xD9, 0x6A, 0x1E)  # B, G, R
    b, g, rr = (round(blue[i] + (255 - blue[i]) * white) for i in range(3))
    return bytes((b, g, rr, round(255 * disc)))


def image(size):
    rows = [b"".join(pixel(x, y, size) for x in range(size)) for y in range(size)]
    xor = b"".join(reversed(rows))  # bottom-up
    mask_stride = ((size + 31) // 32) * 4
    mask = bytes(mask_stride * size)  # alpha decides; the AND mask stays clear
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    return header + xor + mask


def main(path):
    sizes = (16, 32, 48)
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "nimbra_vpn.ico")
