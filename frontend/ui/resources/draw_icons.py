#!/usr/bin/env python3
"""Draws the program's icons (flat shapes in one blue on transparency) as PNG files, and the
icon.ico that wraps a 256 x 256 PNG. Standard library only; run from this folder to redraw."""
import math
import struct
import zlib

BLUE = (38, 110, 190)
SS = 2  # samples per pixel along each axis, for smooth edges


def png(width, height, pixels):
    raw = b"".join(b"\x00" + bytes(pixels[y * width * 4:(y + 1) * width * 4]) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def render(size, inside):
    """inside(x, y) with x, y in [0, 1) answers whether a point is painted."""
    pixels = bytearray(size * size * 4)
    for py in range(size):
        for px in range(size):
            hits = 0
            for sy in range(SS):
                for sx in range(SS):
                    if inside((px + (sx + 0.5) / SS) / size, (py + (sy + 0.5) / SS) / size):
                        hits += 1
            if hits:
                i = (py * size + px) * 4
                pixels[i:i + 4] = bytes((*BLUE, round(255 * hits / (SS * SS))))
    return png(size, size, pixels)


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r0, r1):
    return lambda x, y: r0 * r0 <= (x - cx) ** 2 + (y - cy) ** 2 <= r1 * r1


def triangle(a, b, c):
    def side(p, q, x, y):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

    def inside(x, y):
        s = (side(a, b, x, y), side(b, c, x, y), side(c, a, x, y))
        return all(v >= 0 for v in s) or all(v <= 0 for v in s)

    return inside


def segment(p, q, width):
    def inside(x, y):
        dx, dy = q[0] - p[0], q[1] - p[1]
        t = max(0.0, min(1.0, ((x - p[0]) * dx + (y - p[1]) * dy) / (dx * dx + dy * dy)))
        return math.hypot(x - p[0] - t * dx, y - p[1] - t * dy) <= width / 2

    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def minus(shape, hole):
    return lambda x, y: shape(x, y) and not hole(x, y)


def gear(x, y):
    dx, dy = x - 0.5, y - 0.5
    r = math.hypot(dx, dy)
    teeth = 0.36 if math.cos(8 * math.atan2(dy, dx)) > 0 else 0.29
    return 0.13 <= r <= teeth


def arrow(up):
    tip, base = (0.2, 0.55) if up else (0.8, 0.45)
    head = triangle((0.5, tip), (0.2, base), (0.8, base))
    shaft = rect(0.4, min(base, 0.85 if up else 0.15), 0.6, max(base, 0.85 if up else 0.15))
    return union(head, shaft)


ICONS = {
    "other.png": union(circle(0.2, 0.5, 0.08), circle(0.5, 0.5, 0.08), circle(0.8, 0.5, 0.08)),
    "pause.png": union(rect(0.25, 0.18, 0.42, 0.82), rect(0.58, 0.18, 0.75, 0.82)),
    "resume.png": triangle((0.28, 0.16), (0.28, 0.84), (0.82, 0.5)),
    "remove.png": union(segment((0.22, 0.22), (0.78, 0.78), 0.14), segment((0.78, 0.22), (0.22, 0.78), 0.14)),
    "settings.png": gear,
    "check.png": union(segment((0.18, 0.52), (0.42, 0.76), 0.13), segment((0.42, 0.76), (0.84, 0.26), 0.13)),
    "up.png": arrow(True),
    "down.png": arrow(False),
}

# The program's own mark: a ring with an arrow passing through it.
MARK = union(ring(0.5, 0.5, 0.3, 0.4), arrow(True))


def main():
    for name, shape in ICONS.items():
        with open(name, "wb") as f:
            f.write(render(256, shape))
    with open("icon.png", "wb") as f:
        f.write(render(512, MARK))
    image = render(256, MARK)
    # One 256 x 256 entry (written as 0 x 0), 32 bits, the image stored as PNG.
    header = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(image), 22)
    with open("icon.ico", "wb") as f:
        f.write(header + image)


if __name__ == "__main__":
    main()
