#!/usr/bin/python3
"""The resident memory of a running camera split by owner (memory_bench.sh).

usage: memory_split.py PID ACCOUNTING_FILE [LABEL]

The accounting file lists the large buffers' address ranges by owner
(platform/mem_owner.h); a range's resident pages come from /proc/PID/pagemap
(each page counted once, for the first range that holds it). Mappings the
encoder library asked huge pages for (madvised: "hg" in VmFlags, or, on a
kernel that does not show the flag, THPeligible with AnonHugePages; the
process's own code never asks for them) count as the chip's encoders less
what the accounting already gave to a range inside them, whether or not the
kernel found huge pages for them: a 2 MiB-aligned picture the kernel backed
with small pages is still the encoder's. The data
store's System V segments and /dev/shm objects are its shared mappings.
Prints KiB per owner and the product's own share (everything but the chip).
"""
import os
import re
import struct
import sys

PAGE = os.sysconf('SC_PAGE_SIZE')


def smaps(pid):
    maps, cur = [], None
    with open('/proc/%d/smaps' % pid) as f:
        for line in f:
            m = re.match(r'^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$', line)
            if m:
                cur = {'start': int(m.group(1), 16), 'end': int(m.group(2), 16), 'perm': m.group(3),
                       'name': m.group(4).strip()}
                maps.append(cur)
                continue
            k, _, v = line.partition(':')
            v = v.strip()
            cur[k] = int(v.split()[0]) if v.endswith('kB') else v
    return maps


def resident_pages(pid, start, end):
    """The set of resident page numbers of [start, end)."""
    first, last = start // PAGE, (end + PAGE - 1) // PAGE
    out = set()
    with open('/proc/%d/pagemap' % pid, 'rb') as f:
        f.seek(first * 8)
        data = f.read((last - first) * 8)
    for i in range(len(data) // 8):
        (e,) = struct.unpack_from('<Q', data, i * 8)
        if e >> 63 & 1 or e >> 62 & 1:   # present or swapped
            out.add(first + i)
    return out


def encoder_huge(m):
    """Whether m is one of the encoder library's huge-page mappings."""
    if not m.get('Anonymous', 0) and not m.get('Rss', 0):
        return False
    if m['name'].startswith(('/SYSV', '/dev/shm/')) or (m['name'] and not m['name'].startswith('[anon')):
        return False
    flags = m.get('VmFlags')
    if isinstance(flags, str):
        return 'hg' in flags.split()
    return m.get('THPeligible') == '1' and bool(m.get('AnonHugePages', 0))


def main():
    pid, acct = int(sys.argv[1]), sys.argv[2]
    label = sys.argv[3] if len(sys.argv) > 3 else ''
    maps = smaps(pid)
    rss = sum(m.get('Rss', 0) for m in maps)
    anon = sum(m.get('Anonymous', 0) for m in maps)
    thp = sum(m.get('AnonHugePages', 0) for m in maps)
    ranges = []
    totals = {}
    # An older build keeps no accounting: its ranges stay with the rest.
    lines = open(acct).read().splitlines() if os.path.exists(acct) else []
    if not lines:
        print('(no buffer accounting in %s: frame pool and stream buffers are counted with the rest)' % acct)
    if True:
        for line in lines:
            p = line.split()
            if p[0] == 'range':
                ranges.append((p[1], int(p[2], 16), int(p[3])))
            elif p[0] == 'total':
                totals[p[1]] = (int(p[2]), int(p[3]))
    owner_pages = {}
    taken = set()
    for owner, start, length in ranges:
        pages = resident_pages(pid, start, start + length) - taken
        taken |= pages
        owner_pages.setdefault(owner, set()).update(pages)
    kib = {o: len(p) * PAGE // 1024 for o, p in owner_pages.items()}
    # The encoder library's huge-page mappings, less the accounted ranges in them.
    enc_thp = 0
    for m in maps:
        if encoder_huge(m):
            inside = sum(1 for pg in taken if m['start'] // PAGE <= pg < m['end'] // PAGE)
            enc_thp += max(0, m['Rss'] - inside * PAGE // 1024)
    ds = sum(m.get('Rss', 0) for m in maps if m['name'].startswith('/SYSV'))
    shm_other = sum(m.get('Rss', 0) for m in maps if m['name'].startswith('/dev/shm/'))
    files = sum(m.get('Rss', 0) for m in maps
                if m['name'] and not m['name'].startswith(('/SYSV', '/dev/shm/', '[')) and not m.get('Anonymous', 0))
    chip_frames = kib.get('chip_frames', 0)
    chip_enc = kib.get('chip_encoder', 0) + enc_thp
    chip_sensor = kib.get('chip_sensor', 0)
    chip = chip_frames + chip_enc + chip_sensor
    stream = kib.get('stream_buffers', 0)
    product_rest = rss - chip - stream - ds
    print('== %s: pid %d, RSS %d KiB (anonymous %d KiB, of it %d KiB in huge pages; files %d KiB; '
          'shared memory %d KiB)' % (label, pid, rss, anon, thp, files, ds + shm_other))
    print('  %-44s %8s' % ('owner', 'KiB'))
    print('  %-44s %8d  (%d ranges, %d KiB allocated)' % ('chip: frame pool', chip_frames,
                                                          totals.get('chip_frames', (0, 0))[1],
                                                          totals.get('chip_frames', (0, 0))[0] // 1024))
    print('  %-44s %8d  (own planes %d KiB, library huge-page mappings %d KiB)' %
          ('chip: encoders', chip_enc, kib.get('chip_encoder', 0), enc_thp))
    print('  %-44s %8d  (%d ranges, %d KiB allocated)' % ('chip: sensor scene', chip_sensor,
                                                          totals.get('chip_sensor', (0, 0))[1],
                                                          totals.get('chip_sensor', (0, 0))[0] // 1024))
    print('  %-44s %8d  (%d ranges, %d KiB allocated)' % ('stream buffers', stream,
                                                          totals.get('stream_buffers', (0, 0))[1],
                                                          totals.get('stream_buffers', (0, 0))[0] // 1024))
    print('  %-44s %8d' % ('data store (System V segments)', ds))
    print('  %-44s %8d  (%d ranges, %d KiB allocated; counted in the rest)' %
          ('person detector (pyramid and features)', kib.get('person_detector', 0),
           totals.get('person_detector', (0, 0))[1], totals.get('person_detector', (0, 0))[0] // 1024))
    print('  %-44s %8d  (of it program and libraries %d KiB)' % ('rest of the product', product_rest, files))
    print('  %-44s %8d  (%.1f MiB)' % ("product's own share (all but the chip)", rss - chip,
                                        (rss - chip) / 1024.0))
    # Where the rest lies: the largest anonymous mappings' resident pages that
    # no accounted range covers (heap, thread arenas, stacks, smaller buffers).
    rest = []
    for m in maps:
        if not m.get('Anonymous', 0) or m['name'].startswith(('/SYSV', '/dev/shm/')):
            continue
        if encoder_huge(m):
            continue   # the encoder library's planes, counted with the chip
        own = len(resident_pages(pid, m['start'], m['end']) - taken) * PAGE // 1024
        if own:
            rest.append((own, m))
    rest.sort(key=lambda r: -r[0])
    print('  largest unaccounted anonymous mappings (KiB resident / KiB mapped):')
    for own, m in rest[:8]:
        print('    %8d / %8d  %x %s' % (own, (m['end'] - m['start']) // 1024, m['start'], m['name'] or '(anonymous)'))


main()
