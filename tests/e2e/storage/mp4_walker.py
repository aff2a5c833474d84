#!/usr/bin/python3
"""Independent walker of the store's preallocated MP4 data files.

Written from the file layout alone (not from the camera's writer): a data
file of size S holds "ftyp" at 0, "mdat" at F spanning to D, a "free" box at
D holding "stte", and the "moov" box in the reserved region R .. S with rooms
of fixed size for N samples and M event marks.

    mp4_walker.py FILE [--n N] [--m M|auto] [--cut] [--json]

--m auto takes M from the "mdat" size (D = F + its size), for files whose
event-mark room is not known beforehand.

--cut accepts what a cut inside an index write leaves: the last covered
sample with its true duration while the header durations still count 3600.

Prints a one-line summary (or JSON) and exits 1 with the reasons when the
file breaks the layout or its tables disagree.
"""
import json
import struct
import sys


class Bad(Exception):
    pass


def be32(b, o):
    return struct.unpack_from('>I', b, o)[0]


def be16(b, o):
    return struct.unpack_from('>H', b, o)[0]


def be64(b, o):
    return struct.unpack_from('>Q', b, o)[0]


def need(cond, text):
    if not cond:
        raise Bad(text)


def box_at(data, off, want, size=None):
    need(off + 8 <= len(data), '%s: box at %d past the end' % (want, off))
    s = be32(data, off)
    t = data[off + 4:off + 8].decode('latin-1')
    need(t == want, 'box at %d is %r, not %r' % (off, t, want))
    if size is not None:
        need(s == size, '%s at %d has size %d, not %d' % (want, off, s, size))
    return s


def children(data, start, end):
    """(type, offset, size) of the boxes laid between start and end."""
    out = []
    off = start
    while off + 8 <= end:
        s = be32(data, off)
        t = data[off + 4:off + 8].decode('latin-1')
        need(s >= 8 and off + s <= end, 'box %r at %d overruns its parent' % (t, off))
        out.append((t, off, s))
        off += s
    return out


def walk_trak(data, off, size, n, video):
    """Returns the track's tables and headers."""
    box_at(data, off, 'trak', size)
    end = off + size
    tk = off + 8
    box_at(data, tk, 'tkhd', 92)
    need(data[tk + 9:tk + 12] == b'\x00\x00\x03', 'tkhd flags not 3')
    track_id = be32(data, tk + 20)
    tk_dur = be32(data, tk + 28)
    volume = be16(data, tk + 44)
    width = be32(data, tk + 84) >> 16
    height = be32(data, tk + 88) >> 16
    ed = tk + 92
    es = box_at(data, ed, 'edts')
    need(es in (36, 48), 'edts size %d' % es)
    box_at(data, ed + 8, 'elst', es - 8)
    nent = be32(data, ed + 20)
    need(nent == (1 if es == 36 else 2), 'elst count %d for size %d' % (nent, es))
    edits = []
    for i in range(nent):
        p = ed + 24 + 12 * i
        edits.append((be32(data, p), struct.unpack_from('>i', data, p + 4)[0], be32(data, p + 8)))
    if nent == 2:
        need(edits[0][1] == -1, 'first of two edits is not empty')
    md = ed + es
    mdia_size = size - 100 - es
    box_at(data, md, 'mdia', mdia_size)
    mh = md + 8
    box_at(data, mh, 'mdhd', 32)
    timescale = be32(data, mh + 20)
    need(timescale == 90000, 'mdhd timescale %d' % timescale)
    md_dur = be32(data, mh + 24)
    need(be16(data, mh + 28) == 0x55C4, 'mdhd language')
    hd = mh + 32
    box_at(data, hd, 'hdlr', 45)
    handler = data[hd + 16:hd + 20]
    need(handler == (b'vide' if video else b'soun'), 'hdlr type %r' % handler)
    name = data[hd + 32:hd + 44]
    need(name == (b'VideoHandler' if video else b'AudioHandler') and data[hd + 44] == 0, 'hdlr name %r' % name)
    mi = hd + 45
    minf_size = mdia_size - 85
    box_at(data, mi, 'minf', minf_size)
    p = mi + 8
    if video:
        box_at(data, p, 'vmhd', 20)
        p += 20
    else:
        box_at(data, p, 'smhd', 16)
        p += 16
    box_at(data, p, 'dinf', 36)
    box_at(data, p + 8, 'dref', 28)
    need(be32(data, p + 20) == 1, 'dref count')
    box_at(data, p + 24, 'url ', 12)
    need(be32(data, p + 32) == 1, 'url flags')
    p += 36
    stbl_size = minf_size - (64 if video else 60)
    box_at(data, p, 'stbl', stbl_size)
    need(p + stbl_size == end, 'stbl does not reach the end of the track room')
    sd = p + 8
    sds = box_at(data, sd, 'stsd')
    need(be32(data, sd + 12) == 1, 'stsd entry count')
    entry = data[sd + 20:sd + 24].decode('latin-1')
    info = {'entry': entry}
    if video:
        need(entry in ('avc1', 'hev1'), 'video sample entry %r' % entry)
        e = sd + 16
        info['entry_width'] = be16(data, e + 32)
        info['entry_height'] = be16(data, e + 34)
        cfg = e + 86
        ctype = data[cfg + 4:cfg + 8].decode('latin-1')
        need(ctype == ('avcC' if entry == 'avc1' else 'hvcC'), 'configuration box %r' % ctype)
        need(cfg + be32(data, cfg) == sd + sds, 'configuration box does not end the sample entry')
        need(be32(data, e) == 86 + be32(data, cfg), 'sample entry size')
    else:
        need(entry in ('alaw', 'ulaw'), 'audio sample entry %r' % entry)
        e = sd + 16
        need(be32(data, e) == 36 and sds == 52, 'audio sample entry size')
        info['channels'] = be16(data, e + 24)
        info['sample_bits'] = be16(data, e + 26)
        info['rate'] = be32(data, e + 32) >> 16
    t = sd + sds
    tables = {}
    order = [('stts', 8 * n + 16)]
    if video:
        order.append(('stss', 4 * n + 16))
    order += [('stsc', 12 * n + 16), ('stsz', 4 * n + 20), ('stco', None)]
    for name_, room in order:
        s = box_at(data, t, name_, room)
        if room is None:
            need(t + s == end, 'stco does not reach the end of the track room')
        tables[name_] = (t, s)
        t += s
    st, _ = tables['stts']
    cnt = be32(data, st + 12)
    need(cnt <= n, 'stts count %d above room' % cnt)
    durs = []
    for i in range(cnt):
        need(be32(data, st + 16 + 8 * i) == 1, 'stts entry %d does not count one sample' % i)
        durs.append(be32(data, st + 20 + 8 * i))
    # Decode times are the running sum of the durations (the layout has no
    # room for "ctts"): a zero duration is the one way two samples share one.
    for i, du in enumerate(durs):
        need(du > 0, 'stts: sample %d of %d has duration 0 (decode time %d, as sample %d)'
             % (i + 1, cnt, sum(durs[:i]), i + 2))
    sss = []
    if video:
        ss, _ = tables['stss']
        c = be32(data, ss + 12)
        sss = [be32(data, ss + 16 + 4 * i) for i in range(c)]
    sc, _ = tables['stsc']
    c = be32(data, sc + 12)
    stsc = [(be32(data, sc + 16 + 12 * i), be32(data, sc + 20 + 12 * i), be32(data, sc + 24 + 12 * i))
            for i in range(c)]
    sz, _ = tables['stsz']
    need(be32(data, sz + 12) == 0, 'stsz fixed sample size')
    c = be32(data, sz + 16)
    sizes = [be32(data, sz + 20 + 4 * i) for i in range(c)]
    co, cos = tables['stco']
    c = be32(data, co + 12)
    need(16 + 4 * c <= cos, 'stco count %d above room' % c)
    stco = [be32(data, co + 16 + 4 * i) for i in range(c)]
    info.update(track_id=track_id, tk_dur=tk_dur, md_dur=md_dur, volume=volume, width=width, height=height,
                edits=edits, durs=durs, stss=sss, stsc=stsc, sizes=sizes, stco=stco)
    return info


def check_track(data, tr, video, f, d, cut=False):
    durs, sizes = tr['durs'], tr['sizes']
    count = len(sizes)
    need(len(durs) == count, 'stts has %d samples, stsz %d' % (len(durs), count))
    stsc, stco = tr['stsc'], tr['stco']
    need(len(stsc) == len(stco), 'stsc has %d chunks, stco %d' % (len(stsc), len(stco)))
    offsets = []
    k = 0
    for i, (first, per, desc) in enumerate(stsc):
        need(first == i + 1, 'stsc entry %d names chunk %d' % (i, first))
        need(desc == 1, 'stsc description index %d' % desc)
        need(per >= 1 and (per == 1 if video else per <= 20), 'chunk %d holds %d samples' % (i + 1, per))
        off = stco[i]
        for _ in range(per):
            need(k < count, 'chunks hold more samples than stsz')
            offsets.append(off)
            off += sizes[k]
            k += 1
    need(k == count, 'chunks hold %d samples, stsz %d' % (k, count))
    for o, s in zip(offsets, sizes):
        need(o >= f + 8 and o + s <= d, 'sample at %d+%d outside the data area' % (o, s))
    if video:
        need(all(1 <= x <= count for x in tr['stss']), 'stss number out of range')
        need(tr['stss'] == sorted(set(tr['stss'])), 'stss not ascending')
        need(not count or (tr['stss'] and tr['stss'][0] == 1), 'first video sample is not a sync sample')
        for o, s in zip(offsets, sizes):
            p = o
            while p < o + s:
                need(p + 4 <= o + s, 'NAL length cut at %d' % p)
                ln = be32(data, p)
                need(ln > 0 and p + 4 + ln <= o + s, 'NAL length %d at %d overruns its sample' % (ln, p))
                p += 4 + ln
    total = sum(durs)
    # Track time: (sum of durations + 3600) / 90 in ms (the last duration
    # counts as 3600 until the next write).
    if count and cut and durs[-1] != 3600:
        # Cut inside the next index write after it gave the last sample its
        # true duration and before the headers: the durations of the header
        # boxes still count the provisional 3600 ticks.
        total = total - durs[-1] + 3600
    if count:
        need(tr['md_dur'] == total, 'mdhd duration %d, stts sum %d' % (tr['md_dur'], total))
        need(tr['tk_dur'] == (total + 3600) // 90, 'tkhd duration %d for %d ticks' % (tr['tk_dur'], total))
        need(cut or durs[-1] == 3600, 'last sample duration %d' % durs[-1])
    return offsets


def walk(path, n=250000, m=256, cut=False):
    """With cut, the copy may come from a file cut inside an index write;
    m None takes the event-mark room from the "mdat" size."""
    with open(path, 'rb') as fh:
        data = fh.read()
    s = len(data)
    r = s - (60 * n + 1500)
    if m is None and not (r > 0 and data[r + 4:r + 8] == b'moov'):
        m = 0   # not indexed: no room is looked at
    if m is None:
        need(len(data) >= 40, 'file of %d bytes has no header' % s)
        fs0 = be32(data, 0)
        need(fs0 in (28, 32) and data[fs0 + 4:fs0 + 8] == b'mdat', 'no ftyp and mdat at the start')
        room = r - (fs0 + be32(data, fs0)) - 24
        need(room >= 0 and room % 4 == 0, 'mdat size %d leaves no event-mark room' % be32(data, fs0))
        m = room // 4
    d = r - (4 * m + 24)
    need(r > 0 and d > 0, 'file of %d bytes too small for the rooms' % s)
    fs = box_at(data, 0, 'ftyp')
    need(fs in (28, 32), 'ftyp size %d' % fs)
    need(data[8:12] == b'isom' and be32(data, 12) == 512, 'ftyp brand')
    brands = [data[i:i + 4] for i in range(16, fs, 4)]
    want = [b'isom', b'iso2', b'avc1', b'mp41'] if fs == 32 else [b'isom', b'iso2', b'mp41']
    need(brands == want, 'ftyp brands %r' % brands)
    f = fs
    need(data[f + 4:f + 8] == b'mdat', 'no mdat at %d' % f)
    mdat_size = be32(data, f)
    if data[r + 4:r + 8] != b'moov':
        return {'indexed': False, 'ftyp': fs, 'video': 0, 'audio': 0}
    need(mdat_size == d - f, 'mdat size %d, not D - F = %d' % (mdat_size, d - f))
    box_at(data, d, 'free', 4 * m + 24)
    box_at(data, d + 8, 'stte', 4 * m + 16)
    nst = be32(data, d + 20)
    need(nst <= m, 'stte count %d above room %d' % (nst, m))
    stte = [be32(data, d + 24 + 4 * i) for i in range(nst)]
    box_at(data, r, 'moov', s - r)
    mv = r + 8
    box_at(data, mv, 'mvhd', 108)
    need(be32(data, mv + 20) == 1000, 'mvhd timescale')
    mv_dur = be32(data, mv + 24)
    need(be32(data, mv + 28) == 0x10000 and be16(data, mv + 32) == 0x100, 'mvhd rate/volume')
    need(be32(data, mv + 104) == 2, 'next track id')
    vo = r + 116
    vs = 32 * n + 800
    v = walk_trak(data, vo, vs, n, True)
    a = walk_trak(data, vo + vs, s - (vo + vs), n, False)
    need(v['track_id'] == 1 and a['track_id'] == 2, 'track ids')
    need(v['volume'] == 0 and a['volume'] == 0x100, 'tkhd volumes')
    need((fs == 32) == (v['entry'] == 'avc1'), 'ftyp does not fit the sample entry')
    voff = check_track(data, v, True, f, d, cut)
    aoff = check_track(data, a, False, f, d, cut)
    need(mv_dur == max(v['tk_dur'] if v['sizes'] else 0, a['tk_dur'] if a['sizes'] else 0),
         'mvhd duration %d' % mv_dur)
    # Samples of both tracks never overlap.
    spans = sorted([(o, s_) for o, s_ in zip(voff, v['sizes'])] + [(o, s_) for o, s_ in zip(aoff, a['sizes'])])
    for (o1, s1), (o2, _) in zip(spans, spans[1:]):
        need(o1 + s1 <= o2, 'samples at %d and %d overlap' % (o1, o2))
    # Exactly one track has an empty edit.
    empties = [t for t in (v, a) if len(t['edits']) == 2]
    need(len(empties) == 1, '%d tracks with an empty edit' % len(empties))
    # Event marks: 1 + the video time at the start of a marked sync sample.
    starts = {}
    t = 0
    for i, du in enumerate(v['durs']):
        starts[t + 1] = i + 1
        t += du
    sync = set(v['stss'])
    for x in stte:
        need(x in starts, 'stte time %d off the stts timeline' % x)
        need(starts[x] in sync, 'stte time %d marks a sample that is not a sync sample' % x)
    need(stte == sorted(stte), 'stte not in time order')
    return {'indexed': True, 'ftyp': fs, 'codec': v['entry'], 'width': v['width'], 'height': v['height'],
            'entry_width': v['entry_width'], 'entry_height': v['entry_height'], 'video': len(v['sizes']),
            'audio': len(a['sizes']), 'sync': len(v['stss']), 'stte': len(stte), 'audio_entry': a['entry'],
            'rate': a['rate'], 'channels': a['channels'], 'video_ticks': sum(v['durs']),
            'audio_ticks': sum(a['durs']), 'data_end': max([o + s_ for o, s_ in spans], default=f + 8),
            'stte_times': stte, 'video_durs_max': max(v['durs'], default=0)}


def main(argv):
    n, m, as_json, path, cut = 250000, 256, False, None, False
    i = 1
    while i < len(argv):
        if argv[i] == '--n':
            n = int(argv[i + 1])
            i += 2
        elif argv[i] == '--m':
            m = None if argv[i + 1] == 'auto' else int(argv[i + 1])
            i += 2
        elif argv[i] == '--cut':
            cut = True
            i += 1
        elif argv[i] == '--json':
            as_json = True
            i += 1
        else:
            path = argv[i]
            i += 1
    if not path:
        print(__doc__)
        return 2
    try:
        res = walk(path, n, m, cut)
    except Bad as e:
        print('mp4_walker: %s: %s' % (path, e))
        return 1
    if as_json:
        print(json.dumps(res))
    else:
        print('mp4_walker: %s: ok %s' % (path, ' '.join('%s=%s' % (k, v) for k, v in res.items()
                                                       if k != 'stte_times')))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
