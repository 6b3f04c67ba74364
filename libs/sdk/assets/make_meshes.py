#!/usr/bin/env python3
"""Writes the stand-in meshes of the built-in models as binary STL: boxes and capsules, one file per link.

Usage: make_meshes.py OUT_DIR    (writes OUT_DIR/glove/mesh/... and OUT_DIR/hand2/mesh/<side>/...)
A file of the same path under assets/viz in the source tree takes the place of the generated one.
"""
import math
import os
import struct
import sys

FINGERS = ["index_finger", "middle_finger", "ring_finger", "pinky", "thumb"]
PARTS = ["distal", "middle", "proximal", "proximal_abd", "tip_sensor_frame"]


def box(sx, sy, sz):
    x, y, z = sx / 2, sy / 2, sz / 2
    v = [(-x, -y, -z), (x, -y, -z), (x, y, -z), (-x, y, -z), (-x, -y, z), (x, -y, z), (x, y, z), (-x, y, z)]
    quads = [(0, 3, 2, 1), (4, 5, 6, 7), (0, 1, 5, 4), (1, 2, 6, 5), (2, 3, 7, 6), (3, 0, 4, 7)]
    tris = []
    for a, b, c, d in quads:
        tris.append((v[a], v[b], v[c]))
        tris.append((v[a], v[c], v[d]))
    return tris


def capsule(radius, length, segments=8, rings=2):
    """Along +z from 0 to length: a cylinder with a hemisphere at each end."""
    rows = []  # (z, r) from the bottom pole to the top pole
    for i in range(rings, 0, -1):
        a = math.pi / 2 * i / rings
        rows.append((radius - radius * math.sin(a), radius * math.cos(a)))
    rows.append((radius, radius))
    rows.append((length - radius, radius))
    for i in range(1, rings + 1):
        a = math.pi / 2 * i / rings
        rows.append((length - radius + radius * math.sin(a), radius * math.cos(a)))
    ring = lambda z, r: [(r * math.cos(2 * math.pi * k / segments), r * math.sin(2 * math.pi * k / segments), z)
                         for k in range(segments)]
    tris = []
    for (z0, r0), (z1, r1) in zip(rows, rows[1:]):
        lo, hi = ring(z0, r0), ring(z1, r1)
        for k in range(segments):
            n = (k + 1) % segments
            if r0 > 1e-12:
                tris.append((lo[k], lo[n], hi[n]))
            if r1 > 1e-12:
                tris.append((lo[k], hi[n], hi[k]))
    return tris


def normal(t):
    (ax, ay, az), (bx, by, bz), (cx, cy, cz) = t
    ux, uy, uz = bx - ax, by - ay, bz - az
    vx, vy, vz = cx - ax, cy - ay, cz - az
    n = (uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx)
    length = math.sqrt(sum(c * c for c in n)) or 1.0
    return tuple(c / length for c in n)


def write_stl(path, name, tris):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = bytearray(name.encode("ascii")[:80].ljust(80, b" "))
    data += struct.pack("<I", len(tris))
    for t in tris:
        data += struct.pack("<3f", *normal(t))
        for v in t:
            data += struct.pack("<3f", *v)
        data += struct.pack("<H", 0)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def meshes():
    yield "glove/mesh/base_link_TX.STL", box(0.04, 0.03, 0.015)
    yield "glove/mesh/base_link_RX.STL", box(0.02, 0.02, 0.01)
    for side, p in (("left", "l_"), ("right", "r_")):
        yield f"hand2/mesh/{side}/{p}wrist.STL", capsule(0.025, 0.05, segments=12)
        yield f"hand2/mesh/{side}/{p}mount.STL", box(0.08, 0.03, 0.07)
        for finger in FINGERS:
            for part in PARTS:
                path = f"hand2/mesh/{side}/{p}{finger}_{part}.STL"
                if part == "tip_sensor_frame":
                    yield path, box(0.012, 0.012, 0.004)
                elif part == "proximal_abd":
                    yield path, box(0.016, 0.016, 0.01)
                else:
                    yield path, capsule(0.008, {"proximal": 0.03, "middle": 0.03, "distal": 0.02}[part])


def main():
    out = sys.argv[1]
    for rel, tris in meshes():
        write_stl(os.path.join(out, rel), "zarn stand-in " + os.path.basename(rel), tris)


if __name__ == "__main__":
    main()
