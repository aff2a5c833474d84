#!/usr/bin/python3
"""Seek-to-time on one recorder-written file: the camera's reader (open,
seek to S seconds after the first event mark, first key frame) against
`ffmpeg -ss S -i FILE -map 0:v -frames:v 1 -c copy -f null -`, for 50 values
of S. Prints median and 95th percentile of the wall time and the peak RSS
of each.

    bench_seek.py BUILD_DIR
"""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else 'build'
READ = os.path.join(BUILD, 'tools', 'orva-mp4read')
CARDTOOL = os.path.join(BUILD, 'tools', 'orva-cardtool')


def run(args):
    subprocess.run([str(a) for a in args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def timed(args):
    t = time.monotonic()
    run(args)
    return time.monotonic() - t


def peak(args):
    r = subprocess.run(['/usr/bin/time', '-f', '%M'] + [str(a) for a in args], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True, check=True)
    return int(r.stderr.strip().splitlines()[-1])


def main():
    work = tempfile.mkdtemp(prefix='bench_seek_')
    try:
        v, a = os.path.join(work, 'v.h264'), os.path.join(work, 'a.alaw')
        run(['ffmpeg', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=15', '-t', '20',
             '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '15', '-bf', '0', '-b:v', '1M', '-f', 'h264', v])
        run(['ffmpeg', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=sample_rate=8000', '-t', '20', '-ac', '1',
             '-f', 'alaw', a])
        card = os.path.join(work, 'card')
        os.makedirs(card)
        run([CARDTOOL, card, 'format', '--data-file-size', 256 << 20, '--files', 1])
        run([CARDTOOL, card, 'record', '--video', v, '--audio', a, '--repeat', '--blocks', 600, '--start', 1798761600])
        path = os.path.join(card, sorted(f for f in os.listdir(card) if f.startswith('2'))[0])
        secs = [(i * 577) % 590 for i in range(50)]
        ours = [timed([READ, path, '--seek', s, '--mark', 0, '--limit', 1]) for s in secs]
        theirs = [timed(['ffmpeg', '-v', 'error', '-ss', s, '-i', path, '-map', '0:v', '-frames:v', 1, '-c', 'copy',
                         '-f', 'null', '-']) for s in secs]
        rss_ours = peak([READ, path, '--seek', 300, '--mark', 0, '--limit', 1])
        rss_theirs = peak(['ffmpeg', '-v', 'error', '-ss', 300, '-i', path, '-map', '0:v', '-frames:v', 1, '-c',
                           'copy', '-f', 'null', '-'])

        def p95(x):
            return sorted(x)[int(len(x) * 0.95) - 1]
        print('file: 10 min of 1280x720 H.264 + A-law, %d MiB data file' % (os.path.getsize(path) >> 20))
        print('orva reader: median %.1f ms, p95 %.1f ms, peak RSS %d KiB' %
              (statistics.median(ours) * 1000, p95(ours) * 1000, rss_ours))
        print('ffmpeg -ss:  median %.1f ms, p95 %.1f ms, peak RSS %d KiB' %
              (statistics.median(theirs) * 1000, p95(theirs) * 1000, rss_theirs))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
