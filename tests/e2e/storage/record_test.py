#!/usr/bin/python3
"""Recording into the card's own store, checked from outside: ffprobe and
ffmpeg read the data files, the independent MP4 walker checks their boxes
and tables, the card checker the index files.

Run in a private mount and pid namespace (unshare -m -p -f --kill-child
--mount-proc): mounts and drivers end with it.

    record_test.py CASE    (image cut entries full newfile)
"""
import glob
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BUILD = os.environ['ORVA_BUILD_DIR']
SRC = os.environ['ORVA_SOURCE_DIR']
TOOL = os.path.join(BUILD, 'tools', 'orva-cardtool')
HERE = os.path.join(SRC, 'tests', 'e2e', 'storage')
PY = '/usr/bin/python3'
START = 1798761600          # 2027-01-01 00:00:00 UTC
MIB32 = 32 * 1024 * 1024

sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SRC, 'tests', 'e2e', 'common'))
import decode_check  # noqa: E402
import mp4_walker  # noqa: E402


def fail(text):
    print('FAIL: ' + text)
    sys.exit(1)


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def tool(*args, check=True):
    r = run([TOOL] + [str(a) for a in args])
    if check and r.returncode != 0:
        fail('orva-cardtool %s: %s\n%s' % (' '.join(map(str, args)), r.stdout, r.stderr[-3000:]))
    return r.stdout


def ffmpeg(*args):
    r = run(['ffmpeg', '-v', 'error', '-y'] + list(args))
    if r.returncode != 0:
        fail('ffmpeg %s: %s' % (' '.join(args), r.stderr))


def make_media(work, small=False):
    """1080p (or 320x240) 10 s at 15 fps, GOP 15, no B-frames; 8 kHz G.711."""
    m = {}
    size = '320x240' if small else '1920x1080'
    rate = '100k' if small else '2M'
    m['h264'] = os.path.join(work, 'v.h264')
    ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=%s:rate=15' % size, '-t', '10', '-c:v', 'libx264', '-preset',
           'ultrafast', '-g', '15', '-bf', '0', '-b:v', rate, '-f', 'h264', m['h264'])
    m['h265'] = os.path.join(work, 'v.h265')
    ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=%s:rate=15' % size, '-t', '10', '-c:v', 'libx265', '-preset',
           'ultrafast', '-x265-params', 'keyint=15:min-keyint=15:bframes=0:log-level=error', '-b:v', rate,
           '-f', 'hevc', m['h265'])
    for law in ('alaw', 'mulaw'):
        m[law] = os.path.join(work, 'a.' + law)
        ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=8000', '-t', '10', '-ac', '1', '-f', law, m[law])
    for i, src in enumerate(('testsrc', 'smptebars', 'rgbtestsrc', 'testsrc2', 'yuvtestsrc')):
        p = os.path.join(work, 'p%d.jpg' % (i + 1))
        ffmpeg('-f', 'lavfi', '-i', '%s=size=320x240' % src, '-frames:v', '1', p)
        m['p%d' % (i + 1)] = p
    return m


def probe(path):
    r = run(['ffprobe', '-v', 'error', '-count_packets', '-show_entries',
             'stream=codec_type,codec_name,width,height,sample_rate,channels,nb_read_packets', '-of', 'json', path])
    if r.returncode != 0:
        fail('ffprobe %s: %s' % (path, r.stderr))
    return {s['codec_type']: s for s in json.loads(r.stdout)['streams']}


def decode_clean(path):
    why = decode_check.check(path)
    if why:
        fail('decode check of %s: %s' % (path, why))


def walk(path, m, cut=False):
    try:
        return mp4_walker.walk(path, 250000, m, cut)
    except mp4_walker.Bad as e:
        fail('walker: %s: %s' % (path, e))


def index_lines(out):
    return [tuple(int(x) for x in l.split()[5::2]) for l in out.splitlines() if l.startswith('index ')]


def dir_card(work, files=3, size=MIB32):
    d = os.path.join(work, 'card')
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    out = tool(d, 'format', '--data-file-size', size, '--files', files)
    if 'formatted: %d data files' % files not in out:
        fail('directory format: ' + out)
    return d


def data_files(d):
    return sorted(glob.glob(os.path.join(d, '2*_zt*.mp4')))


def check_file(path, m, codec, audio_codec, expect_name=None):
    w = walk(path, m)
    if not w['indexed']:
        fail('%s has no index' % path)
    p = probe(path)
    v, a = p.get('video'), p.get('audio')
    if not v or v['codec_name'] != codec or (v['width'], v['height']) != (w['width'], w['height']):
        fail('%s: video stream %r' % (path, v))
    if not a or a['codec_name'] != audio_codec or a['sample_rate'] != '8000' or a['channels'] != 1:
        fail('%s: audio stream %r' % (path, a))
    if int(v['nb_read_packets']) != w['video'] or int(a['nb_read_packets']) != w['audio']:
        fail('%s: ffprobe counts %s/%s, walker %d/%d' % (path, v['nb_read_packets'], a['nb_read_packets'],
                                                        w['video'], w['audio']))
    decode_clean(path)
    if expect_name and os.path.basename(path) != expect_name:
        fail('%s: name, want %s' % (path, expect_name))
    return w


def case_image(work):
    m = make_media(work)
    img = os.path.join(work, 'card.img')
    with open(img, 'wb') as fh:
        fh.truncate(4 << 30)
    tool(img, 'format')
    runs = [('h264', 'alaw', 'pcm_alaw', 'h264', START, '20270101_000000_zt00000.mp4'),
            ('h265', 'mulaw', 'pcm_mulaw', 'hevc', START + 3723, '20270101_010203_zt00001.mp4')]
    for vin, ain, acodec, vcodec, start, name in runs:
        out = tool(img, 'record', '--video', m[vin], '--audio', m[ain], '--start', start, '--repeat', '--blocks', 30,
                   '--mic', 'ulaw' if ain == 'mulaw' else 'alaw')
        idx = index_lines(out)
        if not idx:
            fail('no index write: ' + out)
        listing = run(['mdir', '-b', '-i', img, '::']).stdout
        if name not in listing:
            fail('%s not on the card: %s' % (name, listing))
        local = os.path.join(work, name)
        r = run(['mcopy', '-n', '-i', img, '::' + name, local])
        if r.returncode != 0:
            fail('mcopy: ' + r.stderr)
        w = check_file(local, 256, vcodec, acodec, name)
        if (w['video'], w['audio']) != idx[-1]:
            fail('%s holds %d/%d samples, the last index write %r' % (name, w['video'], w['audio'], idx[-1]))
        if w['video'] != 450 or w['sync'] != 30 or w['stte'] != 1 or len(idx) < 2:
            fail('%s: %r' % (name, w))
        print('ok %s: %s %dx%d, %s 8000 Hz mono, %d+%d packets, %d index writes' %
              (name, w['codec'], w['width'], w['height'], acodec, w['video'], w['audio'], len(idx)))
        os.unlink(local)
    r = run(['fsck.fat', '-n', img])
    if r.returncode != 0:
        fail('fsck.fat: ' + r.stdout)
    # The index files through the same mount: two timed stretches, one a file.
    idx = os.path.join(work, 'idx')
    os.makedirs(idx)
    for n in ('sys.bin', 'sys01.bin', 'sys01b.bin'):
        if run(['mcopy', '-n', '-i', img, '::' + n, os.path.join(idx, n)]).returncode != 0:
            fail('mcopy ' + n)
    evs = sorted((e['file_id'], e['start'], e['end'], e['timed']) for e in events_of(idx, work)['events'])
    if evs != [(0, START, START + 29, 1), (1, START + 3723, START + 3723 + 29, 1)]:
        fail('entries on the image: %r' % evs)
    print('ok index files on the image: %r' % evs)


def child_pid(proc, required=True):
    """The tool's worker process (its child); None when the tool has already
    ended without one being seen and it is not required. On a loaded machine
    the fork can take a while."""
    for _ in range(2000):
        for st in glob.glob('/proc/[0-9]*/stat'):
            try:
                f = open(st).read()
            except OSError:
                continue
            rest = f[f.rfind(')') + 2:].split()
            if int(rest[1]) == proc.pid:
                return int(st.split('/')[2])
        if proc.poll() is not None and not required:
            return None
        time.sleep(0.01)
    fail('no worker process of the tool')


def proc_state(pid):
    try:
        f = open('/proc/%d/stat' % pid).read()
    except OSError:
        return None
    return f[f.rfind(')') + 2]


def case_cut(work):
    m = make_media(work, small=True)
    blocks = 100
    args = ['record', '--video', m['h264'], '--audio', m['alaw'], '--repeat', '--blocks', blocks]
    # Reference run, stopped after every index write to copy the file.
    card = dir_card(work)
    p = subprocess.Popen([TOOL, card] + [str(a) for a in args] + ['--stop-after-index'], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    worker = child_pid(p)
    ref = []
    copies = 0
    for line in p.stdout:
        if not line.startswith('index '):
            continue
        counts = tuple(int(x) for x in line.split()[5::2])
        while proc_state(worker) not in ('T', 't', None):
            time.sleep(0.005)
        f = data_files(card)[0]
        cp = os.path.join(work, 'copy.mp4')
        shutil.copyfile(f, cp)
        w = walk(cp, 32)
        if (w['video'], w['audio']) != counts:
            fail('copy after index write %s holds %d/%d' % (line.strip(), w['video'], w['audio']))
        decode_clean(cp)
        pr = probe(cp)
        if int(pr['video']['nb_read_packets']) != counts[0] or int(pr['audio']['nb_read_packets']) != counts[1]:
            fail('ffprobe counts after %s' % line.strip())
        ref.append(counts)
        copies += 1
        os.kill(worker, signal.SIGCONT)
    p.wait()
    if p.returncode != 0 or len(ref) < 3:
        fail('reference run: rc %d, %d index writes' % (p.returncode, len(ref)))
    print('ok %d copies after each index write: %r' % (copies, ref))
    # Runs killed at random moments.
    t0 = time.time()
    tool(dir_card(work), *args)
    span = time.time() - t0
    rnd = random.Random(int(os.environ.get('ORVA_CUT_SEED', '21')))
    seen = set()
    for k in range(12):
        card = dir_card(work)
        p = subprocess.Popen([TOOL, card] + [str(a) for a in args], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        worker = child_pid(p, required=False)
        time.sleep(rnd.uniform(0.0, span))
        try:
            if worker is not None:
                os.kill(worker, signal.SIGKILL)
        except ProcessLookupError:
            pass
        out = p.communicate()[0]
        done = index_lines(out)
        files = data_files(card)
        if not files:
            if done:
                fail('cut %d: index written but no data file' % k)
            seen.add('before-first')
            continue
        cp = os.path.join(work, 'cut.mp4')
        shutil.copyfile(files[0], cp)
        w = walk(cp, 32, cut=True)
        if not w['indexed']:
            if done:
                fail('cut %d: %d index writes done, the copy has no index' % (k, len(done)))
            seen.add('before-first')
            continue
        counts = (w['video'], w['audio'])
        if counts not in ref:
            fail('cut %d: %r is not a whole number of index writes %r' % (k, counts, ref))
        if done and ref.index(counts) < ref.index(done[-1]):
            fail('cut %d: %r lost index writes done before the cut (%r)' % (k, counts, done[-1]))
        decode_clean(cp)
        seen.add(ref.index(counts))
    print('ok 12 runs killed at random moments, cut after index writes %s' % sorted(map(str, seen)))


def events_of(card, work, *extra):
    dump = os.path.join(work, 'ev.json')
    r = run([PY, os.path.join(HERE, 'card_checker.py'), card, '--dump', dump] + list(extra))
    if r.returncode != 0:
        fail('card checker: ' + r.stdout)
    return json.load(open(dump))


def case_entries(work):
    m = make_media(work, small=True)
    card = dir_card(work)
    script = os.path.join(work, 's.txt')
    with open(script, 'w') as fh:
        fh.write('10 timed\n'
                 '180 det jpeg=%(p1)s\n'
                 '180 det jpeg=%(p2)s\n'
                 '40 det jpeg=%(p3)s\n'
                 '5 det=3,7 gap=3 jpeg=%(p4)s\n'
                 '5 det=5 gap=4 jpeg=%(p5)s\n' % m)
    out = tool(card, 'record', '--video', m['h264'], '--audio', m['alaw'], '--repeat', '--script', script)
    info = events_of(card, work)
    evs = sorted(info['events'], key=lambda e: e['start'])
    s = START
    d = s + 10              # first detection block
    want = [  # start, end, timed, mask
        (s, s + 10, 1, 0),
        (d, d + 180, 0, 1 << 1),
        (d + 180, d + 360, 0, 1 << 1),
        (d + 360, d + 399 + 4 + 4, 0, 1 << 1 | 1 << 2 | 1 << 6),
        (d + 399 + 4 + 4 + 5, d + 399 + 4 + 4 + 5 + 4, 0, 1 << 4),
    ]
    got = [(e['start'], e['end'], e['timed'], e['mask']) for e in evs]
    if got != want:
        fail('entries\n got %r\nwant %r\n%s' % (got, want, out))
    pics = {d: 'p1', d + 180: 'p2', d + 360: 'p3', want[4][0]: 'p5'}
    for e in evs:
        if e['timed']:
            if e['has_pic']:
                fail('timed entry with a picture')
            continue
        back = os.path.join(work, 'back.jpg')
        tool(card, 'read-pic', e['start'], back)
        if open(back, 'rb').read() != open(m[pics[e['start']]], 'rb').read():
            fail('picture of %d differs from %s' % (e['start'], pics[e['start']]))
    w = walk(data_files(card)[0], 32)
    if w['stte'] != len(want):
        fail('stte holds %d marks for %d events' % (w['stte'], len(want)))
    print('ok %d entries (180 s pieces, 4 s gap kept, 5 s gap split, type 2 without kinds), %d pictures read '
          'back, %d event marks' % (len(got), len(pics), w['stte']))


def case_full(work):
    m = make_media(work)
    # Loop off: the fourth file is refused.
    card = dir_card(work)
    out = tool(card, 'record', '--video', m['h264'], '--audio', m['alaw'], '--repeat', '--blocks', 300,
               '--loop', 'off')
    if 'ret: 0 -> -3' not in out or 'current -1 used 3 full 1' not in out:
        fail('loop off: ' + out)
    last = [l for l in out.splitlines() if l.startswith('record: blocks')][0]
    full = int(last.split()[6])
    if full < 20:
        fail('loop off: only %d blocks refused: %s' % (full, last))
    names = data_files(card)
    if len(names) != 3 or glob.glob(os.path.join(card, 'xxxxxxxx_*')):
        fail('loop off: files %r' % names)
    info = events_of(card, work)
    for w in (walk(n, 32) for n in names):
        if not w['indexed']:
            fail('loop off: a file without index')
    print('ok loop off: -3 after 3 files (%d blocks refused), no further file' % full)
    # Loop on: the oldest file is taken again.
    card = dir_card(work)
    before = time.time()
    r = run([TOOL, card, 'record', '--video', m['h264'], '--audio', m['alaw'], '--repeat', '--blocks', '200',
             '--loop', 'on'], env=dict(os.environ, ORVA_DEBUG_LEVEL='1'))
    out = r.stdout
    if r.returncode != 0 or 'ret: 0 -> -3' in out or 'failed 0' not in out:
        fail('loop on: ' + out)
    if '[STM]calendar rebuilt, file_id(0) taken again' not in r.stderr:
        fail('loop on: calendar not rebuilt')
    info = events_of(card, work, '--same')   # both index files alike
    for p in info['partitions']:
        if p['overlap_status'] != 1 or not (int(before) - 1 <= p['overlap_time'] <= time.time() + 1) or p['avail']:
            fail('loop on: partition %r' % p)
    names = data_files(card)
    first = [n for n in names if n.endswith('_zt00000.mp4')]
    if len(names) != 3 or not first:
        fail('loop on: files %r' % names)
    ev0 = [e for e in info['events'] if e['file_id'] == 0]
    newest_other = max(e['end'] for e in info['events'] if e['file_id'] != 0)
    if len(ev0) != 1 or ev0[0]['start'] <= newest_other:
        fail('loop on: file 0 slots %r' % ev0)
    w = walk(first[0], 32)
    if ev0[0]['start'] != START + int(os.path.basename(first[0])[9:11]) * 3600 + \
            int(os.path.basename(first[0])[11:13]) * 60 + int(os.path.basename(first[0])[13:15]):
        fail('loop on: name %s, event %r' % (first[0], ev0[0]))
    print('ok loop on: file 0 taken again (%s, its old slots blanked, one new entry, calendar rebuilt), overlap_status 1 at %d, '
          '%d samples' % (os.path.basename(first[0]), info['partitions'][0]['overlap_time'], w['video']))


def case_newfile(work):
    m = make_media(work)
    card = dir_card(work)
    script = os.path.join(work, 's.txt')
    with open(script, 'w') as fh:
        fh.write('5 timed\n5 timed new\n10 timed\n')
    out = tool(card, 'record', '--video', m['h264'], '--video', m['h265'], '--audio', m['alaw'], '--script', script)
    names = [os.path.basename(n) for n in data_files(card)]
    want = ['20270101_000000_zt00000.mp4', '20270101_000005_zt00001.mp4', '20270101_000010_zt00002.mp4']
    if names != want:
        fail('files %r, want %r\n%s' % (names, want, out))
    codecs = [('h264', 75), ('h264', 75), ('hevc', 150)]
    for n, (codec, frames) in zip(names, codecs):
        w = check_file(os.path.join(card, n), 32, codec, 'pcm_alaw', n)
        if w['video'] != frames or w['codec'] != ('hev1' if codec == 'hevc' else 'avc1'):
            fail('%s: %r' % (n, w))
    info = events_of(card, work)
    got = sorted((e['file_id'], e['start'], e['end']) for e in info['events'])
    if got != [(0, START, START + 4), (1, START + 5, START + 9), (2, START + 10, START + 19)]:
        fail('entries %r' % got)
    print('ok new-file request and codec change: %s' % ', '.join(names))


def main():
    case = sys.argv[1]
    work = tempfile.mkdtemp(prefix='orva-rectest-', dir=os.environ.get('ORVA_TEST_TMP', '/tmp'))
    try:
        globals()['case_' + case](work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print('PASS ' + case)


if __name__ == '__main__':
    main()
