// orva-mp4read: the camera's MP4 reader on one file, for tests and for
// looking at recordings.
//
//   orva-mp4read FILE [--seek SECONDS [--mark N]] [--check] [--lane] [--limit N]
//
// Prints a JSON line with the file's codecs, size, sample counts and event
// marks, then one line per sample in delivery order:
//   kind index size key dts pts decode_end md5
// where md5 is the digest of the sample with its start codes turned back
// into 4-byte lengths (the bytes stored in the file), so it compares with
// ffprobe's packet hashes. --check runs the table check instead and prints
// "valid" or "invalid"; --lane reads through the play lanes' reader
// (kind size key pts_us md5 of the start-code form).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "media/media/md5.h"
#include "platform/bytes.h"
#include "storage/playback/mp4demux.h"
#include "storage/record/mp4_storage_read.h"

namespace {

void digest_of(const MP4DemuxSample *s, char *hex)
{
    Md5Context md;
    md5_init(&md);
    if (s->kind == 0) {
        // start codes (00 00 00 01) back to lengths
        std::vector<size_t> starts;
        for (size_t i = 0; i + 4 <= s->size; i++)
            if (s->data[i] == 0 && s->data[i + 1] == 0 && s->data[i + 2] == 0 && s->data[i + 3] == 1)
                starts.push_back(i);
        for (size_t k = 0; k < starts.size(); k++) {
            size_t b = starts[k] + 4, e = k + 1 < starts.size() ? starts[k + 1] : s->size;
            uint8_t len[4];
            put_be32(len, (uint32_t)(e - b));
            md5_update(&md, len, 4);
            md5_update(&md, s->data + b, e - b);
        }
    } else {
        md5_update(&md, s->data, s->size);
    }
    uint8_t d[16];
    md5_final(d, &md);
    util_digest_to_hex(d, hex);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: orva-mp4read FILE [--seek SECONDS [--mark N]] [--check] [--limit N]\n");
        return 2;
    }
    const char *path = argv[1];
    long seek = -1, mark = -1, limit = -1;
    bool check = false, wrapper = false;
    for (int i = 2; i < argc; i++) {
        if (!strcmp(argv[i], "--seek") && i + 1 < argc)
            seek = atol(argv[++i]);
        else if (!strcmp(argv[i], "--mark") && i + 1 < argc)
            mark = atol(argv[++i]);
        else if (!strcmp(argv[i], "--limit") && i + 1 < argc)
            limit = atol(argv[++i]);
        else if (!strcmp(argv[i], "--check"))
            check = true;
        else if (!strcmp(argv[i], "--lane"))
            wrapper = true;
        else {
            fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (wrapper) {
        // The lane reader of the play thread: the same samples through the
        // recording glue's reading half (page cache dropped at key frames).
        Mp4StorageReader r;
        if (mp4_storage_open_read(0, path, &r) != 0 ||
            (seek >= 0 && mp4_storage_seek(&r, mark >= 0 ? 1 : 0, (uint32_t)seek, mark >= 0 ? (uint32_t)mark : 0) != 0)) {
            printf("{\"error\":\"open or seek\"}\n");
            return 1;
        }
        long k = 0;
        int rc = 0;
        for (;;) {
            Mp4StorageFrame f;
            int x = mp4_storage_next_frame(&r, &f);
            if (x == 1)
                break;
            if (x != 0) {
                printf("{\"error\":\"frame %d\"}\n", x);
                rc = 1;
                break;
            }
            Md5Context md;
            md5_init(&md);
            md5_update(&md, f.data, f.length);
            uint8_t dg[16];
            char hex[MD5_HEX_SIZE];
            md5_final(dg, &md);
            util_digest_to_hex(dg, hex);
            printf("%u %u %u %llu %s\n", f.kind, f.length, f.key, (unsigned long long)f.pts_us, hex);
            if (limit >= 0 && ++k >= limit)
                break;
        }
        mp4_storage_close_read(&r);
        return rc;
    }
    if (check) {
        int r = mp4_storage_check_file(0, path);
        printf("%s\n", r == 0 ? "valid" : "invalid");
        return r == 0 ? 0 : 1;
    }
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        perror(path);
        return 1;
    }
    MP4Demux *d = MP4DemuxCreate();
    if (!d || MP4DemuxSetMode(d, MP4DEMUX_FLAG_WINDOW) != 0 || MP4DemuxSetFile(d, fd, 0) != 0 ||
        MP4DemuxParseUntilMoov(d) != 0) {
        printf("{\"error\":\"movie box\"}\n");
        return 1;
    }
    int marks = MP4DemuxMarksReady(d);
    uint32_t w, h;
    MP4DemuxGetVideoSize(d, &w, &h);
    printf("{\"video_codec\":%d,\"audio_codec\":%d,\"width\":%u,\"height\":%u,\"video_samples\":%u,"
           "\"audio_samples\":%u,\"video_timescale\":%u,\"audio_timescale\":%u,\"marks\":[",
           MP4DemuxGetVideoCodec(d), MP4DemuxGetAudioCodec(d), w, h, MP4DemuxGetSampleCount(d, 0),
           MP4DemuxGetSampleCount(d, 1), MP4DemuxGetTimescale(d, 0), MP4DemuxGetTimescale(d, 1));
    for (uint32_t i = 0; marks == 1 && i < MP4DemuxGetMarkCount(d); i++)
        printf("%s%u", i ? "," : "", MP4DemuxGetMarkTime(d, i));
    printf("]}\n");
    if (seek >= 0) {
        uint32_t mode = mark >= 0 ? MP4DEMUX_SEEK_MARK : MP4DEMUX_SEEK_FILE;
        if (MP4DemuxSetSeek(d, mode, (uint32_t)seek, mark >= 0 ? (uint32_t)mark : 0) != 0 || MP4DemuxSeek(d) != 0) {
            printf("{\"error\":\"seek\"}\n");
            return 1;
        }
    }
    long n = 0;
    int rc = 0;
    for (;;) {
        int r = MP4DemuxParse(d);
        if (r == MP4DEMUX_END)
            break;
        if (r < 0) {
            printf("{\"error\":\"parse %d\"}\n", r);
            rc = 1;
            break;
        }
        if (r != MP4DEMUX_VIDEO && r != MP4DEMUX_AUDIO)
            continue;
        const MP4DemuxSample *s = MP4DemuxLastSample(d);
        char hex[MD5_HEX_SIZE];
        digest_of(s, hex);
        printf("%u %u %u %u %lld %lld %llu %s\n", s->kind, s->index, s->size, s->sync, (long long)s->dts,
               (long long)s->pts, (unsigned long long)s->decode_end, hex);
        MP4DemuxTakeSample(d);
        if (limit >= 0 && ++n >= limit)
            break;
    }
    MP4DemuxRelease(d);
    close(fd);
    return rc;
}
