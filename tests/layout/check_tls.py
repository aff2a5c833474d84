#!/usr/bin/python3
"""The program's static thread-local storage stays small.

Every thread the camera starts (about 28 at idle) gets its own copy of the
program's thread-local block, cleared at the thread's creation, so each byte
of it is resident once per thread. A large buffer belongs on the heap of the
thread that uses it.

usage: check_tls.py PROGRAM [LIMIT_BYTES]
"""
import struct
import subprocess
import sys

PT_TLS = 7


def tls_size(path):
    with open(path, 'rb') as f:
        ident = f.read(16)
        if ident[:4] != b'\x7fELF' or ident[4] != 2:
            raise SystemExit('%s: not a 64-bit ELF file' % path)
        end = '<' if ident[5] == 1 else '>'
        f.seek(0)
        hdr = f.read(64)
        phoff, = struct.unpack_from(end + 'Q', hdr, 32)
        phentsize, phnum = struct.unpack_from(end + 'HH', hdr, 54)
        for i in range(phnum):
            f.seek(phoff + i * phentsize)
            ph = f.read(phentsize)
            p_type, = struct.unpack_from(end + 'I', ph, 0)
            if p_type == PT_TLS:
                memsz, = struct.unpack_from(end + 'Q', ph, 40)
                return memsz
    return 0


def largest_tls_symbols(path, n=8):
    try:
        out = subprocess.run(['readelf', '-sWC', path], capture_output=True, text=True).stdout
    except OSError:
        return []
    syms = []
    for line in out.splitlines():
        p = line.split(None, 7)
        if len(p) >= 8 and p[3] == 'TLS' and p[2].isdigit():
            syms.append((int(p[2]), p[7]))
    return sorted(syms, reverse=True)[:n]


def main():
    path = sys.argv[1]
    limit = int(sys.argv[2]) if len(sys.argv) > 2 else 4096
    size = tls_size(path)
    print('%s: thread-local block %d bytes (limit %d)' % (path, size, limit))
    if size > limit:
        for sz, name in largest_tls_symbols(path):
            print('  %8d  %s' % (sz, name))
        print('FAIL: the thread-local block is resident once per thread; move large buffers to the heap')
        return 1
    return 0


sys.exit(main())
