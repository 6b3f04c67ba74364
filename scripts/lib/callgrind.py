# Reads the files callgrind writes (run with --demangle=no), for the scripts that lay out zarn's text.
import collections
import re


def read(paths):
    """By function name: its calls and the object it belongs to; by object: the functions of it that ran."""
    calls, owner, ran = collections.Counter(), {}, collections.defaultdict(set)
    for path in paths:
        # callgrind names each object and function once in full, then by its number: "fn=(12) name", "fn=(12)".
        names, objects = {}, {}
        obj = callee = callee_obj = None

        def named(rest, table):
            m = re.match(r"\((\d+)\)(?: (.*))?", rest)
            if not m:
                return rest
            if m.group(2) is not None:
                table[m.group(1)] = m.group(2)
            return table[m.group(1)]

        for line in open(path, errors="replace"):
            key, _, rest = line.rstrip("\n").partition("=")
            if key == "ob":
                obj = named(rest, objects)
            elif key == "fn":
                fn = named(rest, names)
                owner.setdefault(fn, obj)
                ran[obj].add(fn)
            elif key == "cob":
                callee_obj = named(rest, objects)
            elif key == "cfn":
                callee = named(rest, names)
                owner.setdefault(callee, callee_obj or obj)
                ran[callee_obj or obj].add(callee)
            elif key == "calls":
                calls[callee] += int(rest.split()[0])
                callee_obj = None
    return calls, owner, ran
