#!/usr/bin/env python3
"""Writes the built-in skinned hand mesh of the left hand and the glove's taxel table.

    make_hand_mesh.py OUT_DIR   ->  OUT_DIR/hand_mesh_left.bin, OUT_DIR/taxel_table.bin

The mesh starts from the rest skeleton of the built-in left hand model (all joint angles zero), taken into mesh
coordinates by the skinner's change (x, y, z) -> (x, y, -z): the wrist at the origin, the fingers along +z, the
palm's front towards -y. Around it: a palm slab and one closed tube per phalanx (the thumb's two phalanges share
one tube), tessellated to the fixed counts of the mesh format. Weights fall off with the distance to the bone
segments of the vertex's own part (the palm, or its finger), at most four and none under 2 %, normalised. Bind poses are the rest
bone frames: each bone at its joint, turned so that its +z points at the bone it aims at.

The taxels sit on the front of their zone's part, numbered 1..count per zone along the finger (the palm row by
row from the wrist); their vertices are numbered before the rest, from 485 on.

Every number is little-endian; see libs/sdk/src/algorithms/mesh_data.cpp for the reader.
"""

import math
import os
import struct
import sys

VERTICES = 2187
INDICES = 12954
TAXELS_PER_ZONE = [288, 41, 43, 58, 52, 44]  # palm, thumb, index, middle, ring, pinky
FIRST_TAXEL_VERTEX = 485
# The device's layout fixes where its first palm taxels sit.
FIRST_PALM_VERTICES = [490, 485, 486, 487, 488, 489]

BONES = [
    "middle-finger-metacarpal", "middle-finger-phalanx-proximal", "middle-finger-phalanx-intermediate",
    "middle-finger-phalanx-distal", "middle-finger-tip",
    "ring-finger-metacarpal", "ring-finger-phalanx-proximal", "ring-finger-phalanx-intermediate",
    "ring-finger-phalanx-distal", "ring-finger-tip",
    "index-finger-metacarpal", "index-finger-phalanx-proximal", "index-finger-phalanx-intermediate",
    "index-finger-phalanx-distal", "index-finger-tip",
    "thumb-metacarpal", "thumb-phalanx-proximal", "thumb-phalanx-distal", "thumb-tip",
    "pinky-finger-metacarpal", "pinky-finger-phalanx-proximal", "pinky-finger-phalanx-intermediate",
    "pinky-finger-phalanx-distal", "pinky-finger-tip",
    "wrist",
]
B = {name: i for i, name in enumerate(BONES)}

# The left hand model at zero angles: every origin on a finger's chain is a pure offset (no rotation), so a
# joint sits at the sum of the origins before it. Model coordinates, metres.
THUMB_BASE = (0.0154144103, -0.0084400000, -0.0305938970)
THUMB_LINKS = [-0.0385137384, -0.0404158043, -0.0363601122]  # to mcp, ip, tip
FINGER_BASES = {
    "index": (0.0306551773, 0.0058700000, -0.0854718242),
    "middle": (0.0078598463, 0.0104600000, -0.0925726263),
    "ring": (-0.0149444207, 0.0076650000, -0.0868296933),
    "pinky": (-0.0343835002, 0.0022690000, -0.0787054086),
}
FINGER_LINKS = {  # to pip, dip, tip
    "index": [-0.0423635892, -0.0218157757, -0.0243329224],
    "middle": [-0.0486729513, -0.0272253054, -0.0284878643],
    "ring": [-0.0458190128, -0.0261223687, -0.0281405166],
    "pinky": [-0.0340362668, -0.0194690078, -0.0266149415],
}
BONE_PREFIX = {"index": "index-finger", "middle": "middle-finger", "ring": "ring-finger", "pinky": "pinky-finger"}

RING = 13  # vertices around a tube
FINGER_RINGS = [9, 8, 9]  # proximal, intermediate, distal tubes
THUMB_RINGS = 13
RADIUS = {"thumb": 0.0095, "index": 0.0085, "middle": 0.0088, "ring": 0.0082, "pinky": 0.0072}
PALM_COLUMNS, PALM_ROWS = 16, 18
MIN_WEIGHT = 0.02


def to_mesh(p):
    return (p[0], p[1], -p[2])


def add(a, b):
    return tuple(x + y for x, y in zip(a, b))


def sub(a, b):
    return tuple(x - y for x, y in zip(a, b))


def scale(a, s):
    return tuple(x * s for x in a)


def dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def norm(a):
    return math.sqrt(dot(a, a))


def unit(a):
    return scale(a, 1.0 / norm(a))


def lerp(a, b, t):
    return add(a, scale(sub(b, a), t))


def closest_on_segment(p, a, b):
    ab = sub(b, a)
    length2 = dot(ab, ab)
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, dot(sub(p, a), ab) / length2))
    return add(a, scale(ab, t))


def skeleton():
    """Bone positions in mesh coordinates: the wrist and the metacarpals at the origin, the others at their joints."""
    pos = {name: (0.0, 0.0, 0.0) for name in BONES}
    p = THUMB_BASE
    for bone, dz in zip(["thumb-phalanx-proximal", "thumb-phalanx-distal", "thumb-tip"], THUMB_LINKS):
        p = add(p, (0.0, 0.0, dz))
        pos[bone] = to_mesh(p)
    for finger, base in FINGER_BASES.items():
        prefix = BONE_PREFIX[finger]
        p = base
        pos[prefix + "-phalanx-proximal"] = to_mesh(p)
        for part, dz in zip(["-phalanx-intermediate", "-phalanx-distal", "-tip"], FINGER_LINKS[finger]):
            p = add(p, (0.0, 0.0, dz))
            pos[prefix + part] = to_mesh(p)
    return pos


def aim_children():
    out = {"thumb-metacarpal": "thumb-phalanx-proximal", "thumb-phalanx-proximal": "thumb-phalanx-distal",
           "thumb-phalanx-distal": "thumb-tip"}
    for prefix in BONE_PREFIX.values():
        chain = [prefix + s for s in ["-metacarpal", "-phalanx-proximal", "-phalanx-intermediate", "-phalanx-distal",
                                      "-tip"]]
        for a, b in zip(chain, chain[1:]):
            out[a] = b
    return out


def rotation_between(a, b):
    """Quaternion (x, y, z, w) turning unit vector a onto unit vector b."""
    c = cross(a, b)
    q = (c[0], c[1], c[2], 1.0 + dot(a, b))
    n = math.sqrt(dot(q, q))
    return tuple(x / n for x in q)


def quat_matrix(q):
    x, y, z, w = q
    return [[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]]


def inverse_bind(q, t):
    """Column-major 4 x 4 inverse of the rigid transform (q, t)."""
    r = quat_matrix(q)
    rt = [[r[j][i] for j in range(3)] for i in range(3)]
    tt = [-sum(rt[i][k] * t[k] for k in range(3)) for i in range(3)]
    m = [[rt[0][0], rt[0][1], rt[0][2], tt[0]], [rt[1][0], rt[1][1], rt[1][2], tt[1]],
         [rt[2][0], rt[2][1], rt[2][2], tt[2]], [0.0, 0.0, 0.0, 1.0]]
    return [m[row][col] for col in range(4) for row in range(4)]


class Part:
    """One closed patch of the surface: its vertices, triangles, the bones that may move it and its core (for
    telling outside from inside)."""

    def __init__(self, bones, core):
        self.vertices = []
        self.taxel_candidates = []  # local vertex numbers, in order along the part
        self.triangles = []
        self.bones = bones
        self.core = core  # (a, b) segment, or ("slab", lo, hi, y)

    def vertex(self, p):
        self.vertices.append(p)
        return len(self.vertices) - 1

    def core_point(self, p):
        if self.core[0] == "slab":
            _, lo, hi, y = self.core
            return (min(max(p[0], lo[0]), hi[0]), y, min(max(p[2], lo[1]), hi[1]))
        return closest_on_segment(p, self.core[0], self.core[1])

    def triangle(self, a, b, c):
        pa, pb, pc = self.vertices[a], self.vertices[b], self.vertices[c]
        n = cross(sub(pb, pa), sub(pc, pa))
        centre = scale(add(add(pa, pb), pc), 1.0 / 3)
        # Counter-clockwise seen from outside.
        self.triangles.append((a, b, c) if dot(n, sub(centre, self.core_point(centre))) >= 0 else (a, c, b))

    def quad(self, a, b, c, d):
        self.triangle(a, b, c)
        self.triangle(a, c, d)


def palm_part():
    bones = ["wrist"] + [BONE_PREFIX[f] + "-metacarpal" for f in FINGER_BASES]
    x_lo, x_hi = -0.046, 0.042
    z_lo = -0.012
    knuckles = sorted((to_mesh(base)[0], to_mesh(base)[2]) for base in FINGER_BASES.values())

    def z_far(x):
        # Along the knuckle line, a little short of the knuckles.
        if x <= knuckles[0][0]:
            return knuckles[0][1] - 0.004
        for (x0, z0), (x1, z1) in zip(knuckles, knuckles[1:]):
            if x <= x1:
                return z0 + (z1 - z0) * (x - x0) / (x1 - x0) - 0.004
        return knuckles[-1][1] - 0.004

    y_mid = 0.004
    part = Part(bones, ("slab", (x_lo + 0.01, z_lo + 0.01), (x_hi - 0.01, 0.07), y_mid))

    def grid(sign):
        ids = []
        for j in range(PALM_ROWS):
            row = []
            for i in range(PALM_COLUMNS):
                u, v = i / (PALM_COLUMNS - 1), j / (PALM_ROWS - 1)
                x = x_lo + u * (x_hi - x_lo)
                z = z_lo + v * (z_far(x) - z_lo)
                half = (0.012 - 0.002 * v) * (1.0 - 0.25 * (2 * u - 1) ** 2)
                row.append(part.vertex((x, y_mid + sign * half, z)))
            ids.append(row)
        return ids

    front, back = grid(-1), grid(+1)
    part.taxel_candidates = [v for row in front for v in row]
    for g in (front, back):
        for j in range(PALM_ROWS - 1):
            for i in range(PALM_COLUMNS - 1):
                part.quad(g[j][i], g[j][i + 1], g[j + 1][i + 1], g[j + 1][i])

    def boundary(g):
        ring = [g[0][i] for i in range(PALM_COLUMNS)]
        ring += [g[j][PALM_COLUMNS - 1] for j in range(1, PALM_ROWS)]
        ring += [g[PALM_ROWS - 1][i] for i in range(PALM_COLUMNS - 2, -1, -1)]
        ring += [g[j][0] for j in range(PALM_ROWS - 2, 0, -1)]
        return ring

    centre = ((x_lo + x_hi) / 2, y_mid, 0.04)
    front_ring, back_ring = boundary(front), boundary(back)
    side_ring = []
    for a, b in zip(front_ring, back_ring):
        mid = lerp(part.vertices[a], part.vertices[b], 0.5)
        out = unit((mid[0] - centre[0], 0.0, mid[2] - centre[2]))
        side_ring.append(part.vertex(add(mid, scale(out, 0.004))))
    n = len(front_ring)
    for k in range(n):
        k1 = (k + 1) % n
        part.quad(front_ring[k], front_ring[k1], side_ring[k1], side_ring[k])
        part.quad(side_ring[k], side_ring[k1], back_ring[k1], back_ring[k])
    return part


def tube_part(a, b, radius, rings, bones, taper):
    """A closed tube from a to b: `rings` rings of RING vertices, the first of each ring facing the palm's front,
    and a centre vertex closing each end."""
    part = Part(bones, (a, b))
    axis = unit(sub(b, a))
    up = (0.0, 1.0, 0.0)
    e2 = unit(sub(up, scale(axis, dot(up, axis))))
    e1 = cross(e2, axis)
    ring_ids = []
    for j in range(rings):
        t = j / (rings - 1)
        r = radius * (1.0 - taper[0] - (taper[1] - taper[0]) * t)
        c = lerp(a, b, t)
        ids = []
        for k in range(RING):
            theta = -math.pi / 2 + 2 * math.pi * k / RING
            ids.append(part.vertex(add(c, add(scale(e1, r * math.cos(theta)), scale(e2, r * math.sin(theta))))))
        ring_ids.append(ids)
    start = part.vertex(sub(a, scale(axis, 0.4 * radius)))
    end = part.vertex(add(b, scale(axis, 0.4 * radius)))
    for j in range(rings - 1):
        for k in range(RING):
            k1 = (k + 1) % RING
            part.quad(ring_ids[j][k], ring_ids[j][k1], ring_ids[j + 1][k1], ring_ids[j + 1][k])
    for k in range(RING):
        k1 = (k + 1) % RING
        part.triangle(start, ring_ids[0][k1], ring_ids[0][k])
        part.triangle(end, ring_ids[-1][k], ring_ids[-1][k1])
    # The front: the vertex facing -y and two on either side, ring by ring.
    part.front_rings = [[ids[k % RING] for k in range(-2, 3)] for ids in ring_ids]
    return part


def finger_parts(pos):
    """Per finger (thumb first): its tubes, and its taxel candidates as (part, local vertex) along the finger."""
    out = []
    thumb_bones = ["thumb-metacarpal", "thumb-phalanx-proximal", "thumb-phalanx-distal", "thumb-tip"]
    thumb = tube_part(pos["thumb-phalanx-proximal"], pos["thumb-tip"], RADIUS["thumb"], THUMB_RINGS, thumb_bones,
                      (0.0, 0.2))
    out.append(("thumb", [thumb], [(thumb, v) for ring in thumb.front_rings for v in ring]))
    for finger in ["index", "middle", "ring", "pinky"]:
        prefix = BONE_PREFIX[finger]
        chain = [prefix + s for s in ["-phalanx-proximal", "-phalanx-intermediate", "-phalanx-distal", "-tip"]]
        bones = [prefix + "-metacarpal"] + chain
        tubes, candidates = [], []
        for seg, rings in enumerate(FINGER_RINGS):
            t0, t1 = seg / 3 * 0.25, (seg + 1) / 3 * 0.25
            tube = tube_part(pos[chain[seg]], pos[chain[seg + 1]], RADIUS[finger], rings, bones, (t0, t1))
            tubes.append(tube)
            # A joint's ring appears in both tubes beside it: its taxels go with the tube before it.
            for ring in tube.front_rings[0 if seg == 0 else 1:]:
                candidates += [(tube, v) for v in ring]
        out.append((finger, tubes, candidates))
    return out


def spread(candidates, count):
    """`count` of the candidates, evenly along them, in their order."""
    n = len(candidates)
    assert n >= count, (n, count)
    return [candidates[int((k + 0.5) * n / count)] for k in range(count)]


def bone_segments(pos):
    aims = aim_children()
    return {name: (pos[name], pos[aims[name]] if name in aims else pos[name]) for name in BONES}


def weights_of(p, bones, segments):
    near = sorted((norm(sub(p, closest_on_segment(p, *segments[b]))), B[b]) for b in bones)[:4]
    raw = [(1.0 / (d + 0.002) ** 4, b) for d, b in near]
    total = sum(w for w, _ in raw)
    # Influences too small to show are dropped, which spares the skinning their work.
    raw = [(w, b) for w, b in raw if w / total >= MIN_WEIGHT]
    total = sum(w for w, _ in raw)
    out = [(b, w / total) for w, b in raw]
    while len(out) < 4:
        out.append((0, 0.0))
    return out


def build():
    pos = skeleton()
    segments = bone_segments(pos)
    palm = palm_part()
    fingers = finger_parts(pos)
    parts = [palm] + [t for _, tubes, _ in fingers for t in tubes]

    # Taxels, in table order: the palm row by row, then each finger along its length.
    taxels = []  # (part, local vertex, zone, index)
    palm_taxels = palm.taxel_candidates[:TAXELS_PER_ZONE[0]]
    taxels += [(palm, v, 0, i + 1) for i, v in enumerate(palm_taxels)]
    for zone, (_, _, candidates) in enumerate(fingers, start=1):
        chosen = spread(candidates, TAXELS_PER_ZONE[zone])
        taxels += [(part, v, zone, i + 1) for i, (part, v) in enumerate(chosen)]

    # Vertex numbers: the taxels' vertices from FIRST_TAXEL_VERTEX on in table order (the first palm ones where
    # the layout puts them), every other vertex in part order around them.
    number = {}
    for k, (part, v, _, _) in enumerate(taxels):
        number[(id(part), v)] = FIRST_PALM_VERTICES[k] if k < len(FIRST_PALM_VERTICES) else FIRST_TAXEL_VERTEX + k
    free = iter([n for n in range(VERTICES) if not FIRST_TAXEL_VERTEX <= n < FIRST_TAXEL_VERTEX + len(taxels)])
    for part in parts:
        for v in range(len(part.vertices)):
            if (id(part), v) not in number:
                number[(id(part), v)] = next(free)
    total = sum(len(p.vertices) for p in parts)
    assert total == VERTICES, total

    positions = [None] * VERTICES
    influences = [None] * VERTICES
    for part in parts:
        for v, p in enumerate(part.vertices):
            n = number[(id(part), v)]
            positions[n] = p
            influences[n] = weights_of(p, part.bones, segments)
    indices = [number[(id(part), v)] for part in parts for tri in part.triangles for v in tri]
    assert len(indices) == INDICES, len(indices)

    aims = aim_children()
    rotations, translations = [], []
    for name in BONES:
        t = pos[name]
        target = name
        if name.endswith("-tip"):
            target = [a for a, b in aims.items() if b == name][0]  # a tip turns with the bone before it
        q = (0.0, 0.0, 0.0, 1.0)
        if target in aims:
            d = sub(pos[aims[target]], pos[target])
            q = rotation_between((0.0, 0.0, 1.0), unit(d))
        rotations.append(q)
        translations.append(t)
    return positions, influences, indices, translations, rotations, taxels, number


def write(out_dir):
    positions, influences, indices, translations, rotations, taxels, number = build()
    mesh = bytearray(b"ZHMD")
    mesh += struct.pack("<4I", 1, len(positions), len(indices), len(BONES))
    for p in positions:
        mesh += struct.pack("<3f", *p)
    for inf in influences:
        mesh += struct.pack("<4H", *(b for b, _ in inf))
    for inf in influences:
        mesh += struct.pack("<4f", *(w for _, w in inf))
    mesh += struct.pack(f"<{len(indices)}H", *indices)
    names = "\n".join(BONES).encode()
    mesh += struct.pack("<I", len(names)) + names
    mesh += struct.pack(f"<{len(BONES)}h", *([-1] * len(BONES)))
    for t in translations:
        mesh += struct.pack("<3f", *t)
    for q in rotations:
        mesh += struct.pack("<4f", *q)
    for q, t in zip(rotations, translations):
        mesh += struct.pack("<16f", *inverse_bind(q, t))
    mesh += struct.pack("<16f", *[1.0 if r == c else 0.0 for c in range(4) for r in range(4)])

    table = bytearray(b"ZTXL")
    table += struct.pack("<2I", 1, len(taxels))
    table += struct.pack(f"<{len(taxels)}H", *(number[(id(part), v)] for part, v, _, _ in taxels))
    table += struct.pack(f"<{len(taxels)}H", *(i for _, _, _, i in taxels))
    table += struct.pack(f"<{len(taxels)}B", *(z for _, _, z, _ in taxels))

    os.makedirs(out_dir, exist_ok=True)
    for name, data in (("hand_mesh_left.bin", mesh), ("taxel_table.bin", table)):
        path = os.path.join(out_dir, name)
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(path + ".tmp", path)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_hand_mesh.py OUT_DIR")
    write(sys.argv[1])
