# Prints a user registry as an independent reader (tomllib) sees it: the top-level keys in file order, then one
# line per user with its keys in file order, strings as the hex of their UTF-8 bytes.
import sys
import tomllib

with open(sys.argv[1], "rb") as f:
    doc = tomllib.load(f)


def text(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, str):
        return v.encode().hex()
    return type(v).__name__


print(" ".join(doc))
for user in doc["users"]:
    print(" ".join(f"{k}={text(v)}" for k, v in user.items()))
