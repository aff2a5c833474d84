#!/usr/bin/python3
"""The core is a library under every subsystem: its files include only
core/ and platform/ headers, and its target links no subsystem library.

    check_core_layer.py SOURCE_DIR 'LINK;LIBRARIES;OF;orva_core'"""
import os
import re
import sys

ALLOWED_INCLUDES = ("core/", "platform/")
# The core's own dependencies: the platform layer and system libraries.
ALLOWED_LIBS = {"orva_platform", "orva_mbedtls"}


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    root, libs = argv[1], [lib for lib in argv[2].split(";") if lib]
    bad = 0
    for top, dirs, files in os.walk(os.path.join(root, "core")):
        for f in sorted(files):
            if not f.endswith((".c", ".cpp", ".h")):
                continue
            path = os.path.join(top, f)
            with open(path, errors="replace") as fh:
                for n, line in enumerate(fh, 1):
                    m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                    if m and "/" in m.group(1) and not m.group(1).startswith(ALLOWED_INCLUDES):
                        print(f"{os.path.relpath(path, root)}:{n}: includes {m.group(1)}")
                        bad += 1
    for lib in libs:
        if lib.startswith("orva_") and lib not in ALLOWED_LIBS:
            print(f"orva_core links {lib}")
            bad += 1
    print(f"orva_core links {' '.join(libs)}; {bad} references above the core")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
