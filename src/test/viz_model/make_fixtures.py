#!/usr/bin/env python3
"""Writes the viewer model fixtures beside this script: a small ZH2 hand of each side (the 20 table joints in
five chains, fixed tip sensor frames), a glove with its EMF transmitter and five receiver coils on one mesh, and
their tiny STL meshes in ASCII and binary form. Run it again after changing it; the output is deterministic."""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
MESHES = os.path.join(HERE, "meshes")


def box(lo, hi):
    """Twelve triangles of the box between two corners, outward normals."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    c = [(x0, y0, z0), (x1, y0, z0), (x1, y1, z0), (x0, y1, z0),
         (x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1)]
    quads = [((0, 3, 2, 1), (0, 0, -1)), ((4, 5, 6, 7), (0, 0, 1)), ((0, 1, 5, 4), (0, -1, 0)),
             ((2, 3, 7, 6), (0, 1, 0)), ((1, 2, 6, 5), (1, 0, 0)), ((0, 4, 7, 3), (-1, 0, 0))]
    out = []
    for (a, b, cc, d), n in quads:
        out.append((n, (c[a], c[b], c[cc])))
        out.append((n, (c[a], c[cc], c[d])))
    return out


def write_ascii(name, solid, triangles):
    lines = [f"solid {solid}"]
    for n, vs in triangles:
        lines.append("  facet normal {} {} {}".format(*n))
        lines.append("    outer loop")
        for v in vs:
            lines.append("      vertex {} {} {}".format(*v))
        lines.append("    endloop")
        lines.append("  endfacet")
    lines.append(f"endsolid {solid}")
    with open(os.path.join(MESHES, name), "w", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


def write_binary(name, header, triangles):
    data = header.encode().ljust(80, b" ")[:80] + struct.pack("<I", len(triangles))
    for n, vs in triangles:
        data += struct.pack("<3f", *n)
        for v in vs:
            data += struct.pack("<3f", *v)
        data += b"\0\0"
    with open(os.path.join(MESHES, name), "wb") as f:
        f.write(data)


def meshes():
    os.makedirs(MESHES, exist_ok=True)
    phalanx = box((-4.5, -3.3, 0.0), (4.7, 3.1, 22.1))  # millimetres, scaled in the URDF
    write_ascii("phalanx.stl", "phalanx", phalanx)
    write_binary("phalanx_binary.stl", "phalanx, binary", phalanx)
    write_binary("palm.stl", "palm", box((-0.045, -0.05, -0.01), (0.045, 0.05, 0.01)))
    # A binary file whose header starts with "solid": its size says binary.
    write_binary("tip.stl", "solid tip, written as binary", box((-0.006, -0.005, 0.0), (0.006, 0.005, 0.018)))
    write_binary("emf_tx.stl", "emf transmitter", box((-0.02, -0.02, -0.005), (0.02, 0.02, 0.005)))
    write_ascii("rx_coil.stl", "rx_coil", box((-0.002, -0.0015, -0.001), (0.0025, 0.0015, 0.001)))


def f(v):
    return " ".join(repr(round(x, 6)) for x in v)


def link(name, visuals=()):
    if not visuals:
        return f'  <link name="{name}"/>'
    body = "".join(
        f'\n    <visual>\n      <origin xyz="{f(xyz)}" rpy="{f(rpy)}"/>\n      <geometry><mesh filename="{mesh}"'
        + (f' scale="{f(scale)}"' if scale else "") + "/></geometry>\n    </visual>"
        for mesh, xyz, rpy, scale in visuals)
    return f'  <link name="{name}">{body}\n  </link>'


def joint(name, kind, parent, child, xyz, rpy, axis=None):
    out = (f'  <joint name="{name}" type="{kind}">\n    <parent link="{parent}"/>\n    <child link="{child}"/>\n'
           f'    <origin xyz="{f(xyz)}" rpy="{f(rpy)}"/>\n')
    if axis is not None:
        out += f'    <axis xyz="{f(axis)}"/>\n    <limit lower="-0.5" upper="1.6" effort="1" velocity="3"/>\n'
    return out + "  </joint>"


# (chain name in link names, table suffixes, base origin xyz, base origin rpy) for thumb .. pinky.
FINGERS = [
    ("thumb", ["_thumb_cmc_flex", "_thumb_cmc_abd", "_thumb_mcp", "_thumb_ip"], (0.03, -0.025, 0.01), (0.3, -0.6, 0.9)),
    ("index_finger", ["_index_finger_mcp_flex", "_index_finger_mcp_abd", "_index_finger_pip", "_index_finger_dip"],
     (0.028, -0.002, 0.09), (0.05, 0.0, 0.02)),
    ("middle_finger", ["_middle_finger_mcp_flex", "_middle_finger_mcp_abd", "_middle_finger_pip",
                       "_middle_finger_dip"], (0.009, 0.0, 0.095), (0.0, 0.02, 0.0)),
    ("ring_finger", ["_ring_finger_mcp_flex", "_ring_finger_mcp_abd", "_ring_finger_pip", "_ring_finger_dip"],
     (-0.01, 0.001, 0.09), (-0.03, 0.04, -0.02)),
    ("pinky", ["_pinky_mcp_flex", "_pinky_mcp_abd", "_pinky_pip", "_pinky_dip"], (-0.029, 0.002, 0.08),
     (-0.06, 0.08, -0.05)),
]
# Per joint of a chain: origin xyz, origin rpy, axis. The thumb's abduction axis is written unnormalised.
SEGMENTS = [((0.0, 0.0, 0.0), (0.0, 0.0, 0.0), (1.0, 0.0, 0.0)),
            ((0.0, 0.0, 0.004), (0.0, 0.0, 0.1), (0.0, 2.0, 0.0)),
            ((0.0, 0.001, 0.045), (0.02, 0.0, 0.0), (1.0, 0.0, 0.0)),
            ((0.0, 0.0, 0.028), (0.0, -0.01, 0.0), (0.6, 0.8, 0.0))]
TIP = ((0.0, -0.004, 0.016), (-0.2, 0.0, 0.0))


def hand(side):
    s = side[0]
    mirror = -1.0 if s == "l" else 1.0
    base = f"{s}_hand_base"
    links = [link(base, [("meshes/palm.stl", (0.0, 0.0, 0.04), (0.0, 0.0, 0.0), None)])]
    joints = []
    for chain, suffixes, xyz, rpy in FINGERS:
        names = [f"{s}_{chain}_link{k}" for k in range(1, 5)]
        tip = f"{s}_{chain}_tip_sensor_frame"
        links.append(link(names[0]))
        links.append(link(names[1], [("meshes/phalanx.stl", (0.0, 0.0, 0.002), (0.0, 0.0, 0.0),
                                      (0.001, 0.001, 0.001))]))
        links.append(link(names[2], [("meshes/phalanx.stl", (0.0, 0.0, 0.0), (0.0, 0.0, 0.05),
                                      (0.001, 0.001, 0.0009))]))
        links.append(link(names[3], [("meshes/tip.stl", (0.0, 0.0, 0.001), (0.0, 0.1, 0.0), None)]))
        links.append(link(tip))
        parents = [base] + names[:3]
        for k, (suffix, parent, child) in enumerate(zip(suffixes, parents, names)):
            sxyz, srpy, axis = SEGMENTS[k]
            if k == 0:
                sxyz, srpy = (xyz[0] * mirror, xyz[1], xyz[2]), (rpy[0], rpy[1] * mirror, rpy[2] * mirror)
            joints.append(joint(f"{s}{suffix}", "revolute", parent, child, sxyz, srpy, axis))
        joints.append(joint(f"{s}_{chain}_tip_sensor_joint", "fixed", names[3], tip, *TIP))
    return f'<?xml version="1.0"?>\n<robot name="zh2_{side}_hand">\n' + "\n".join(links + joints) + "\n</robot>\n"


def glove():
    links = [link("glove_base"),
             link("emf_tx_base", [("meshes/emf_tx.stl", (0.0, 0.0, 0.005), (0.0, 0.0, 0.0), None)])]
    joints = [joint("emf_tx_mount", "fixed", "glove_base", "emf_tx_base", (0.0, 0.0, 0.01), (0.0, 0.0, 0.0))]
    for k, finger in enumerate(["thumb", "index", "middle", "ring", "pinky"]):
        coil = f"{finger}_rx_coil"
        links.append(link(coil, [("meshes/rx_coil.stl", (0.0, 0.0, 0.0), (0.0, 0.0, 0.0), None)]))
        joints.append(joint(f"{coil}_mount", "fixed", "glove_base", coil, (0.02 * k - 0.04, 0.0, 0.08),
                            (0.0, 0.0, 0.0)))
    return '<?xml version="1.0"?>\n<robot name="zg1_glove">\n' + "\n".join(links + joints) + "\n</robot>\n"


def main():
    meshes()
    for side in ("left", "right"):
        with open(os.path.join(HERE, f"{side}_hand.urdf"), "w", newline="\n") as out:
            out.write(hand(side))
    with open(os.path.join(HERE, "glove.urdf"), "w", newline="\n") as out:
        out.write(glove())


if __name__ == "__main__":
    main()
