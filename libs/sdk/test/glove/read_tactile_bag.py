#!/usr/bin/env python3
"""Reads a tactile bag from its documented layout alone and prints its fields as JSON.

Layout: texts schema, pose, hand_side, recorded_at (LEB128 length + UTF-8); LEB128 frames, rows, cols;
then t (f64), qpos (f64) and pressure (f32) vectors, each a LEB128 count followed by little-endian values.
NaN values are printed as null.
"""
import json
import math
import sys

import numpy as np


def main(path):
    data = open(path, "rb").read()
    pos = 0

    def varint():
        nonlocal pos
        value, shift = 0, 0
        while True:
            b = data[pos]
            pos += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return value

    def text():
        nonlocal pos
        n = varint()
        s = data[pos:pos + n].decode("utf-8")
        pos += n
        return s

    def vector(dtype, width):
        nonlocal pos
        n = varint()
        v = np.frombuffer(data, dtype=dtype, count=n, offset=pos)
        pos += n * width
        return v

    out = {"schema": text(), "pose": text(), "hand_side": text(), "recorded_at": text(),
           "frames": varint(), "rows": varint(), "cols": varint()}
    t = vector("<f8", 8)
    qpos = vector("<f8", 8)
    pressure = vector("<f4", 4)
    out["t"] = t.tolist()
    out["qpos"] = qpos.tolist()
    out["pressure"] = [None if math.isnan(x) else x for x in pressure.astype(float).tolist()]
    out["pressure_nan"] = int(np.isnan(pressure).sum())
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1])
