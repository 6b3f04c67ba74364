#!/usr/bin/env python3
# An outside reader of our archives: one line per entry, in archive order, with what the tests compare.
import hashlib
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as archive:
    bad = archive.testzip()
    if bad is not None:
        sys.exit(f"bad entry {bad}")
    for info in archive.infolist():
        data = archive.read(info)
        print(info.filename, "%04d-%02d-%02d %02d:%02d:%02d" % info.date_time, info.compress_type,
              info.external_attr, info.extra.hex() or "-", info.flag_bits & 0x800 and "utf8" or "ascii",
              hashlib.sha256(data).hexdigest())
