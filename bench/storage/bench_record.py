#!/usr/bin/python3
"""Recording figures, side by side with ffmpeg's MOV muxer on the same GOPs:
10 minutes of 1080p H.264 at 2 Mbit/s (GOP 15, no B-frames) with 8 kHz
A-law audio.

- ours: orva-cardtool record (GOP blocks of stream-buffer units, the
  recording glue and the MP4 writer) into a preallocated data file;
- ffmpeg -f mov, plain and fragmented (frag_keyframe+empty_moov);

each on a host file (a directory card) and through the fusefat mount (the
card image for ours, a FAT32 image made by mkfs.fat for ffmpeg). Figures:
CPU seconds per hour of media, peak RSS and bytes written (write(2) bytes of
the whole process tree, the FUSE driver included where there is one).

    bench_record.py [BUILD_DIR]     (runs itself in a private mount namespace;
                                     inputs and images in a temporary folder
                                     under /tmp, removed at the end)

BENCH_RECORD_JSON=FILE also writes the rows there. The rows of each part run in turn, twice (ours, ffmpeg, ffmpeg fragmented,
then again), so that a change of the machine's load falls on every row; each
row gives the run with the least CPU.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ.get('ORVA_BUILD_DIR', 'build'))
SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(BUILD, 'tools', 'orva-cardtool')
WORK = None   # the temporary folder, made in main()
MEDIA_S = 600

if not os.environ.get('BENCH_RECORD_NS'):
    os.environ['BENCH_RECORD_NS'] = '1'
    os.execvp('unshare', ['unshare', '-m', '-p', '-f', '--kill-child', '--mount-proc', sys.executable,
                          os.path.abspath(__file__), BUILD])


def sh(cmd):
    subprocess.run(['bash', '-c', cmd], check=True)


def inputs():
    os.makedirs(WORK, exist_ok=True)
    v, a = os.path.join(WORK, 'v.h264'), os.path.join(WORK, 'a.raw')
    if not os.path.exists(v):
        sh('ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=15 -t %d -c:v libx264 -preset ultrafast '
           '-g 15 -bf 0 -b:v 2M -maxrate 2M -bufsize 2M -f h264 %s' % (MEDIA_S, v))
    if not os.path.exists(a):
        sh('ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t %d -ac 1 -f alaw %s' % (MEDIA_S, a))
    return v, a


def measure(rows, runs=2):
    """Runs the (label, cmd, after) rows in turn, `runs` rounds (the machine
    is shared); per row the run with the least CPU: its CPU, peak RSS and
    bytes written. `after`, when given, runs after each of the row's runs
    (outside the figures)."""
    best = {}
    for _ in range(runs):
        for label, cmd, after in rows:
            row = measure_once(label, cmd)
            if after:
                after()
            if label not in best or row['cpu_s'] < best[label]['cpu_s']:
                best[label] = row
    for label, _, _ in rows:
        b = best[label]
        print('%-46s %8.2f CPU s/h  %8.1f MiB RSS  %12d bytes written' %
              (label, b['cpu_s_per_media_hour'], b['peak_rss_mib'], b['bytes_written']))
        if 'write_path_cpu_s_per_media_hour' in b:
            print('%-46s %8.2f CPU s/h' % ('   of which StgMod_Write (glue and writer)',
                                            b['write_path_cpu_s_per_media_hour']))
    return [best[label] for label, _, _ in rows]


def measure_once(label, cmd):
    io = os.path.join(WORK, 'io.txt')
    p = subprocess.Popen(['bash', '-c', '( %s ) > %s/out.log 2>&1; r=$?; cat /proc/$$/io > %s; exit $r' % (cmd, WORK, io)])
    _, status, ru = os.wait4(p.pid, 0)
    if status != 0:
        print(open(os.path.join(WORK, 'out.log')).read()[-3000:])
        raise SystemExit('%s failed' % label)
    wchar = int([l.split()[1] for l in open(io) if l.startswith('wchar')][0])
    cpu = ru.ru_utime + ru.ru_stime
    row = {'label': label, 'cpu_s_per_media_hour': cpu * 3600 / MEDIA_S, 'cpu_s': cpu,
           'peak_rss_mib': ru.ru_maxrss / 1024, 'bytes_written': wchar}
    for l in open(os.path.join(WORK, 'out.log')):
        if 'CPU s in StgMod_Write' in l:
            row['write_path_cpu_s_per_media_hour'] = float(l.split()[1]) * 3600 / MEDIA_S
    return row


def packets(path):
    r = subprocess.run(['ffprobe', '-v', 'error', '-count_packets', '-show_entries', 'stream=nb_read_packets',
                        '-of', 'csv=p=0', path], stdout=subprocess.PIPE, text=True)
    return r.stdout.split()


def main():
    global WORK
    WORK = tempfile.mkdtemp(prefix='orva-bench-record-')
    try:
        run()
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


def run():
    v, a = inputs()
    ff = 'ffmpeg -v error -y -framerate 15 -f h264 -i %s -f alaw -ar 8000 -ac 1 -i %s -c copy -f mov' % (v, a)
    frag = ff + ' -movflags frag_keyframe+empty_moov'
    rows = []
    print('== host file')
    card = os.path.join(WORK, 'card')
    sh('rm -rf %s && mkdir -p %s' % (card, card))
    # Four data files: each of our runs takes the next one.
    sh('%s %s format --data-file-size 268435456 --files 4 > /dev/null 2>&1' % (TOOL, card))
    out = os.path.join(WORK, 'out.mp4')
    rows += measure([
        ('ours: cardtool record, preallocated file', '%s %s record --video %s --audio %s' % (TOOL, card, v, a), None),
        ('ffmpeg -f mov', '%s %s' % (ff, out), None),
        ('ffmpeg -f mov, fragmented', '%s %s' % (frag, out), None),
    ])
    ours = [f for f in os.listdir(card) if f.endswith('_zt00000.mp4')][0]
    print('   %s: packets %s' % (ours, packets(os.path.join(card, ours))))
    print('   ffmpeg (fragmented, last run): packets %s' % packets(out))
    os.unlink(out)
    sh('rm -rf %s' % card)
    print('== through the fusefat mount')
    img = os.path.join(WORK, 'card.img')
    sh('rm -f %s && truncate -s 4G %s && %s %s format > /dev/null 2>&1' % (img, img, TOOL, img))
    fat = os.path.join(WORK, 'fat.img')
    mnt = os.path.join(WORK, 'mnt')

    def fresh_fat():
        sh('rm -f %s && truncate -s 1G %s && mkfs.fat -F 32 -s 64 %s > /dev/null && mkdir -p %s' % (fat, fat, fat, mnt))

    def on_fuse(cmd):
        return ('fusefat -f -o rw+ %s %s & d=$!; for i in $(seq 100); do grep -q " %s " /proc/self/mounts && break; '
                'sleep 0.05; done; %s %s/out.mp4; r=$?; fusermount -u %s; wait $d; exit $r' % (fat, mnt, mnt, cmd, mnt, mnt))

    fresh_fat()
    rows += measure([
        ('ours: cardtool record on the card image', '%s %s record --video %s --audio %s' % (TOOL, img, v, a), None),
        ('ffmpeg -f mov on fusefat', on_fuse(ff), fresh_fat),
        ('ffmpeg -f mov, fragmented, on fusefat', on_fuse(frag), fresh_fat),
    ])
    if os.environ.get('BENCH_RECORD_JSON'):
        with open(os.environ['BENCH_RECORD_JSON'], 'w') as fh:
            json.dump(rows, fh, indent=1)


main()
