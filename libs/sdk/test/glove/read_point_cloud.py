#!/usr/bin/env python3
"""Prints a point cloud's records, one line of x y z pressure each, read with numpy.

    read_point_cloud.py DATA FIELDS

DATA holds the record's point bytes; FIELDS its point stride on the first line, then one "name offset type"
line per field (type 7: little-endian 32-bit float).
"""
import sys

import numpy as np

TYPES = {7: "<f4"}


def main(data_path, fields_path):
    with open(fields_path) as f:
        stride = int(f.readline())
        fields = [line.split() for line in f if line.strip()]
    dtype = np.dtype({
        "names": [name for name, _, _ in fields],
        "formats": [TYPES[int(t)] for _, _, t in fields],
        "offsets": [int(offset) for _, offset, _ in fields],
        "itemsize": stride,
    })
    points = np.fromfile(data_path, dtype=dtype)
    for p in points:
        print(" ".join(repr(float(p[name])) for name in ("x", "y", "z", "pressure")))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
