#!/usr/bin/env python3
"""Draws the application icons (a green banknote-style tile with a white "M") as PNG files."""
import struct
import zlib


def png(width, height, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(pixels[y * width * 4:(y + 1) * width * 4]) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def draw(size):
    px = [0] * (size * size * 4)
    radius = size * 0.2
    # The "M" as four strokes in a unit square.
    strokes = [((0.28, 0.72), (0.28, 0.30)), ((0.28, 0.30), (0.50, 0.56)),
               ((0.50, 0.56), (0.72, 0.30)), ((0.72, 0.30), (0.72, 0.72))]
    width = 0.075
    for y in range(size):
        for x in range(size):
            fx, fy = (x + 0.5) / size, (y + 0.5) / size
            # rounded square coverage
            dx = max(radius / size - fx, 0, fx - (1 - radius / size))
            dy = max(radius / size - fy, 0, fy - (1 - radius / size))
            inside = (dx * dx + dy * dy) ** 0.5 <= radius / size
            if not inside:
                continue
            r, g, b = 0x0F, 0x76, 0x6E
            for (ax, ay), (bx, by) in strokes:
                vx, vy = bx - ax, by - ay
                t = max(0.0, min(1.0, ((fx - ax) * vx + (fy - ay) * vy) / (vx * vx + vy * vy)))
                cx, cy = ax + t * vx, ay + t * vy
                if ((fx - cx) ** 2 + (fy - cy) ** 2) ** 0.5 <= width / 2:
                    r, g, b = 0xFF, 0xFF, 0xFF
                    break
            i = (y * size + x) * 4
            px[i:i + 4] = [r, g, b, 0xFF]
    return png(size, size, px)


if __name__ == "__main__":
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256), ("icon.png", 512)):
        with open(name, "wb") as f:
            f.write(draw(size))
