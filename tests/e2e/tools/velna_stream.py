#!/usr/bin/env python3
"""Reads a viewer stream (libs/velna/FORMAT.md) from standard input and prints what it holds as one JSON object:
the message kinds in order, the entities of the static data before the first timed message, and the times of the
timed messages on one timeline (a chunk's time column gives one time per row). A stream cut off inside a message (curl's --max-time) ends at its last whole one.

    curl -sN --max-time 3 "$DATA_URL" | tests/e2e/tools/velna_stream.py sensor_time
"""
import json
import struct
import sys


def messages(data):
    if data[:4] != b"ZVLN":
        raise ValueError("no ZVLN preamble")
    (version,) = struct.unpack_from("<I", data, 4)
    if version != 1:
        raise ValueError(f"version {version}")
    at = 8
    while at + 8 <= len(data):
        length, head_length = struct.unpack_from("<II", data, at)
        if at + 4 + length > len(data):
            return  # cut off inside this message
        head = json.loads(data[at + 8 : at + 8 + head_length].decode("utf-8"))
        blobs, pos, end = [], at + 8 + head_length, at + 4 + length
        while pos < end:
            (n,) = struct.unpack_from("<I", data, pos)
            blobs.append(data[pos + 4 : pos + 4 + n])
            pos += 4 + n
        if pos != end:
            raise ValueError("a blob runs past its message")
        yield head, blobs
        at = end


def main():
    timeline = sys.argv[1] if len(sys.argv) > 1 else "sensor_time"
    out = {"kinds": [], "static_before_timed": [], "times": [], "messages": 0}
    timed_seen = False
    for head, blobs in messages(sys.stdin.buffer.read()):
        out["messages"] += 1
        out["kinds"].append(head["kind"])
        timed = head["kind"] == "data" and not head.get("static", True) or "time_column" in head
        if timed:
            timed_seen = True
            for t in head.get("times", []):
                if t["timeline"] == timeline:
                    out["times"].append(int(t["ns"]))
            column = head.get("time_column")
            if column and column["timeline"] == timeline:
                rows = blobs[column["blob"]]
                out["times"].extend(struct.unpack_from(f"<{len(rows) // 8}q", rows))
        elif not timed_seen and head["kind"] in ("data", "chunk"):
            out["static_before_timed"].append(head["entity"])
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
