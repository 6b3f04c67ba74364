# Prints every leaf of a TOML file as an independent reader (tomllib) sees it, one line each, keys sorted:
#   <path> TAB <kind> TAB <value>
# floats as the hex of their 8 little-endian bytes, texts as the hex of their UTF-8 bytes, date-times in ISO form.
import struct
import sys
import tomllib


def walk(path, v):
    if isinstance(v, dict):
        if not v:
            print(f"{path}\ttable\t0")
        for k in sorted(v):
            walk(f"{path}/{k}", v[k])
    elif isinstance(v, list):
        print(f"{path}\tarray\t{len(v)}")
        for i, e in enumerate(v):
            walk(f"{path}[{i}]", e)
    elif isinstance(v, bool):
        print(f"{path}\tbool\t{'true' if v else 'false'}")
    elif isinstance(v, int):
        print(f"{path}\tint\t{v}")
    elif isinstance(v, float):
        print(f"{path}\tfloat\t{struct.pack('<d', v).hex()}")
    elif isinstance(v, str):
        print(f"{path}\tstr\t{v.encode().hex()}")
    else:
        print(f"{path}\t{type(v).__name__}\t{v.isoformat()}")


with open(sys.argv[1], "rb") as f:
    walk("", tomllib.load(f))
