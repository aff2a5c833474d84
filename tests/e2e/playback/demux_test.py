#!/usr/bin/python3
"""The camera's MP4 reader against ffprobe.

Files made by ffmpeg (H.264 and H.265 "hev1" with AAC, B-frames, edit
lists) and by the camera's own recorder (A-law, "stte" event marks) are read
with orva-mp4read and with `ffprobe -show_packets -show_data_hash MD5`:
every sample must match track by track, in order, in size, key flag and
bytes, and in time up to one constant offset per track (the edit-list shift
ffprobe applies). Seeks resume at the key frame at or before the target
with audio from the first audio sample stored after it; damaged tables are
refused without a crash.

    demux_test.py CASE     (ffmpeg recorder seek damage)
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

BUILD = os.environ['ORVA_BUILD_DIR']
READ = os.path.join(BUILD, 'tools', 'orva-mp4read')
CARDTOOL = os.path.join(BUILD, 'tools', 'orva-cardtool')
START = 1798761600


def fail(text):
    print('FAIL: ' + text)
    sys.exit(1)


def run(args, check=True):
    r = subprocess.run([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and r.returncode != 0:
        fail('%s: %s %s' % (' '.join(map(str, args)), r.stdout[-2000:], r.stderr[-2000:]))
    return r


def ffmpeg(*args):
    run(['ffmpeg', '-v', 'error', '-y'] + list(args))


def ours(path, *extra):
    r = run([READ, path] + list(extra), check=False)
    lines = r.stdout.splitlines()
    if not lines:
        fail('orva-mp4read %s printed nothing (rc %d): %s' % (path, r.returncode, r.stderr[-2000:]))
    head = json.loads(lines[0])
    samples = []
    for l in lines[1:]:
        if l.startswith('{'):
            return head, samples, json.loads(l), r.returncode
        k, idx, size, key, dts, pts, dend, md5 = l.split()
        samples.append({'kind': int(k), 'index': int(idx), 'size': int(size), 'key': int(key), 'dts': int(dts),
                        'pts': int(pts), 'md5': md5})
    return head, samples, None, r.returncode


def theirs(path):
    r = run(['ffprobe', '-v', 'error', '-show_packets', '-show_data_hash', 'MD5', '-show_entries',
             'packet=codec_type,pts,dts,size,flags,pos,data_hash', '-of', 'json', path])
    out = []
    for p in json.loads(r.stdout)['packets']:
        out.append({'kind': 0 if p['codec_type'] == 'video' else 1, 'size': int(p['size']),
                    'key': 1 if p['flags'].startswith('K') else 0, 'pts': int(p['pts']),
                    'pos': int(p['pos']), 'md5': p['data_hash'].split(':')[1]})
    return out


def compare(path, expect_codecs):
    head, mine, err, rc = ours(path)
    if err or rc:
        fail('%s: %r' % (path, err))
    if (head['video_codec'], head['audio_codec']) != expect_codecs:
        fail('%s: codecs %r' % (path, head))
    ref = theirs(path)
    for kind in (0, 1):
        a = [s for s in mine if s['kind'] == kind]
        b = [s for s in ref if s['kind'] == kind]
        if len(a) != len(b) or not a:
            fail('%s track %d: %d samples, ffprobe %d' % (path, kind, len(a), len(b)))
        shift = a[0]['pts'] - b[0]['pts']
        for i, (x, y) in enumerate(zip(a, b)):
            if (x['size'], x['md5']) != (y['size'], y['md5']) or x['pts'] - y['pts'] != shift or \
                    (kind == 0 and x['key'] != y['key']):
                fail('%s track %d sample %d: ours %r ffprobe %r (shift %d)' % (path, kind, i + 1, x, y, shift))
    # Delivery order is file order.
    if [s['md5'] for s in mine] != [s['md5'] for s in sorted(ref, key=lambda p: p['pos'])]:
        fail('%s: samples not delivered in file order' % path)
    print('ok %s: %d video + %d audio samples match ffprobe (%dx%d)' %
          (os.path.basename(path), head['video_samples'], head['audio_samples'], head['width'], head['height']))
    return head, mine, ref


def make_ffmpeg_files(work):
    h264 = os.path.join(work, 'h264_aac.mp4')
    ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25', '-f', 'lavfi', '-i',
           'sine=frequency=440:sample_rate=44100', '-t', '6', '-c:v', 'libx264', '-g', '25', '-bf', '2',
           '-c:a', 'aac', '-shortest', h264)
    h265 = os.path.join(work, 'h265_aac.mp4')
    ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=352x288:rate=25', '-f', 'lavfi', '-i',
           'sine=frequency=440:sample_rate=48000', '-t', '6', '-c:v', 'libx265', '-x265-params',
           'log-level=error:keyint=25', '-c:a', 'aac', '-shortest', h265)
    return h264, h265


def make_recording(work, seconds=20):
    v = os.path.join(work, 'v.h264')
    a = os.path.join(work, 'a.alaw')
    ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=15', '-t', str(seconds), '-c:v', 'libx264', '-preset',
           'ultrafast', '-g', '15', '-bf', '0', '-b:v', '100k', '-f', 'h264', v)
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=8000', '-t', str(seconds), '-ac', '1', '-f', 'alaw',
           a)
    card = os.path.join(work, 'card')
    os.makedirs(card)
    run([CARDTOOL, card, 'format', '--data-file-size', 32 << 20, '--files', 3])
    run([CARDTOOL, card, 'record', '--video', v, '--audio', a, '--start', START, '--blocks', seconds])
    files = sorted(f for f in os.listdir(card) if f.startswith('2') and f.endswith('.mp4'))
    if not files:
        fail('the recorder wrote no data file')
    return os.path.join(card, files[0])


def case_ffmpeg(work):
    h264, h265 = make_ffmpeg_files(work)
    compare(h264, (100, 200))
    compare(h265, (101, 200))


def case_recorder(work):
    path = make_recording(work)
    head, _, _ = compare(path, (100, 210))
    if len(head['marks']) < 1 or head['video_timescale'] != 90000:
        fail('recorded file: %r' % head)
    if run([READ, path, '--check']).stdout.strip() != 'valid':
        fail('check of a recorded file')
    print('ok recorded file: marks %r, check valid' % head['marks'])


def case_seek(work):
    path = make_recording(work)
    h264, _ = make_ffmpeg_files(work)
    for f in (path, h264):
        head, full, _, _ = ours(f)
        ts = head['video_timescale']
        video = [s for s in full if s['kind'] == 0]
        audio = [s for s in full if s['kind'] == 1]
        offsets = {s['md5']: i for i, s in enumerate(full)}
        marks = head['marks'] or [0]
        for sec in (0, 1, 2, 3, 4, 5):
            args = ['--seek', sec, '--limit', 3] + (['--mark', 0] if head['marks'] else [])
            _, got, err, rc = ours(f, *args)
            if err or rc or not got:
                fail('%s seek %d: %r' % (f, sec, err))
            target = ts * sec + (marks[0] * ts // 90000 if head['marks'] else 0)
            # the sample whose decode interval holds the target, then its key frame
            dts = [s['dts'] for s in video]
            n = next((i for i in range(len(video)) if i + 1 == len(video) or dts[i + 1] > target), len(video) - 1)
            key = max(i for i in range(n + 1) if video[i]['key'] or i == 0)
            if got[0]['kind'] != 0 or got[0]['md5'] != video[key]['md5'] or not got[0]['key']:
                fail('%s seek %d s: first %r, want video sample %d' % (f, sec, got[0], key + 1))
            # the first audio delivered is the first one stored after that key frame
            first_audio = next((s for s in got if s['kind'] == 1), None)
            pos = offsets[video[key]['md5']]
            want = next((s for s in full[pos:] if s['kind'] == 1), None)
            if first_audio and want and first_audio['md5'] != want['md5']:
                fail('%s seek %d s: first audio %r, want %r' % (f, sec, first_audio, want))
        print('ok seeks in %s resume at the key frame at or before the target' % os.path.basename(f))
    # A mark index beyond the file's marks adds nothing in the reader itself.
    _, got, err, _ = ours(path, '--seek', 2, '--mark', 99, '--limit', 1)
    _, ref, _, _ = ours(path, '--seek', 2, '--limit', 1)
    if err or got[0]['md5'] != ref[0]['md5']:
        fail('seek with mark 99: %r %r' % (got, err))


def patch(src, dst, tag, field_off, value):
    """Copies src to dst with the u32 at field_off of the first box `tag`
    (after the movie box start) replaced."""
    data = bytearray(open(src, 'rb').read())
    moov = 0 if tag == b'stte' else data.rfind(b'moov') - 4
    i = data.find(tag, moov) - 4
    if i < 0:
        fail('no %r in %s' % (tag, src))
    struct.pack_into('>I', data, i + field_off, value)
    open(dst, 'wb').write(data)


def case_damage(work):
    rec = make_recording(work, 6)
    h264, _ = make_ffmpeg_files(work)
    cases = [
        (rec, b'stsz', 16, 0xFFFFFFF0, 'stsz count past its box'),
        (rec, b'stts', 12, 0x40000000, 'stts count past its box'),
        (h264, b'stco', 12, 0x7FFFFFFF, 'stco count past its box'),
        (h264, b'stsc', 12, 0x10000000, 'stsc count past its box'),
        (h264, b'trak', 0, 0x7FFFFFF0, 'trak larger than the movie box'),
        (h264, b'mvhd', 0, 12, 'short mvhd'),
        (rec, b'stte', 12, 0x10000000, 'stte count past its box'),
    ]
    for i, (src, tag, off, value, what) in enumerate(cases):
        dst = os.path.join(work, 'bad%d.mp4' % i)
        patch(src, dst, tag, off, value)
        r = run([READ, dst], check=False)
        if r.returncode not in (0, 1) or 'error' not in r.stdout:
            fail('%s: rc %d, %s' % (what, r.returncode, r.stdout[-500:]))
        if run([READ, dst, '--check'], check=False).stdout.strip() != 'invalid':
            fail('%s: check did not refuse it' % what)
        print('ok refused: %s' % what)
    # ffmpeg's mov PCM keeps one common sample size and no per-sample sizes:
    # that table is not read, so the file is refused.
    pcm = os.path.join(work, 'pcm.mov')
    ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=15', '-f', 'lavfi', '-i',
           'sine=frequency=440:sample_rate=8000', '-t', '2', '-c:v', 'libx264', '-c:a', 'pcm_alaw', pcm)
    r = run([READ, pcm], check=False)
    if r.returncode != 1 or 'error' not in r.stdout:
        fail('a common sample size: rc %d %s' % (r.returncode, r.stdout[-300:]))
    print('ok refused: a common sample size (ffmpeg mov PCM)')
    # A chunk offset past the end of the file.
    data = bytearray(open(rec, 'rb').read())
    moov = data.rfind(b'moov') - 4
    i = data.find(b'stco', moov) - 4
    struct.pack_into('>I', data, i + 16, len(data) - 10)
    open(os.path.join(work, 'off.mp4'), 'wb').write(data)
    r = run([READ, os.path.join(work, 'off.mp4')], check=False)
    if r.returncode != 1 or 'error' not in r.stdout:
        fail('a chunk past the end of the file: rc %d' % r.returncode)
    print('ok refused: a chunk past the end of the file')
    # Every truncation of the movie box end is refused or read cleanly.
    for cut in (8, 100, 1000, 5000):
        dst = os.path.join(work, 'cut.mp4')
        with open(h264, 'rb') as fh:
            blob = fh.read()
        open(dst, 'wb').write(blob[:len(blob) - cut])
        r = run([READ, dst], check=False)
        if r.returncode not in (0, 1):
            fail('truncated by %d: rc %d' % (cut, r.returncode))
    print('ok truncated files end cleanly')


def main():
    case = sys.argv[1]
    work = tempfile.mkdtemp(prefix='demux_')
    try:
        {'ffmpeg': case_ffmpeg, 'recorder': case_recorder, 'seek': case_seek, 'damage': case_damage}[case](work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print('PASS')


if __name__ == '__main__':
    main()
