#!/usr/bin/python3
"""Every function and file a page of docs/ names in backticks exists in the
tree, so the code walks stay something one can follow in an editor.

    check_walks.py SOURCE_DIR PAGE...

A name written `name()` must be declared or defined at file scope (a line
that starts with its return type, not a call) in a source file of the tree;
a name with a slash and a file suffix, or ending in a slash, must be a file
or folder of the tree."""
import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cpp", ".h")
SKIP_DIRS = {".git", "build", "docs", "tests", "fuzz", "bench"}
FUNC = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*)\(\)$")
PATH = re.compile(r"^[A-Za-z0-9_.\-/]+$")


def source_lines(root):
    for top, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")]
        for f in files:
            if f.endswith(SOURCE_SUFFIXES):
                with open(os.path.join(top, f), errors="replace") as fh:
                    yield from fh


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    root = argv[1]
    funcs, paths = {}, {}
    for page in argv[2:]:
        with open(page) as fh:
            for n, line in enumerate(fh, 1):
                for tok in re.findall(r"`([^`]+)`", line):
                    m = FUNC.match(tok)
                    if m:
                        funcs.setdefault(m.group(1), (page, n))
                    elif "/" in tok and PATH.match(tok) and (tok.endswith("/") or
                                                               os.path.splitext(tok)[1] in (".cpp", ".h", ".c", ".md", ".sh", ".py", ".txt")):
                        paths.setdefault(tok, (page, n))
    # A declaration or definition starts its line: return type first (or a
    # qualifier), the name before its parameter list.
    pattern = re.compile(r"^(?![ \t]|//|#|\*).*\b(" + "|".join(map(re.escape, funcs)) + r")\s*\(") if funcs else None
    found = set()
    if pattern:
        for line in source_lines(root):
            m = pattern.match(line)
            if m:
                found.add(m.group(1))
    bad = 0
    for name, (page, n) in sorted(funcs.items()):
        if name not in found:
            print(f"{page}:{n}: function {name}() is declared nowhere in the tree")
            bad += 1
    for p, (page, n) in sorted(paths.items()):
        if not os.path.exists(os.path.join(root, p)):
            print(f"{page}:{n}: {p} does not exist")
            bad += 1
    print(f"{len(funcs)} functions, {len(paths)} paths named; {bad} missing")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
