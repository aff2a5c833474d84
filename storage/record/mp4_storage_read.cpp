// Reading half of the recording glue (see mp4_storage_read.h).
#include "storage/record/mp4_storage_read.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "platform/utils.h"
#include "storage/card/stm_log.h"

namespace {

// Reads recorded files through the MP4 reader, one context per open file. open_demux fills the
// context with a descriptor and a demuxer parsed up to the movie box; stepping, seeking and
// queries then work on that demuxer, and mp4_storage_close_read releases both. A frame handed out
// points at the demuxer's data and is not copied. The file check runs the same open and close on a
// local context.
int open_demux(uint32_t m, const char *path, Mp4StorageReader *ctx)
{
    // The old contents are overwritten, not released, so a context in use must be closed before it
    // is opened again.
    memset(ctx, 0, sizeof *ctx);
    // Set before the first return, because 0 is a valid descriptor and a later close would
    // otherwise close it.
    ctx->fd = -1;
    if (!path)
        return -1;
    ctx->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (ctx->fd < 0) {
        STM_ERR("[STM]Open MP4 file %s failed", path);
        return -1;
    }
    ctx->demux = MP4DemuxCreate();
    // A failure at any of these steps goes through the common close, which copes with a missing
    // demuxer and still closes the descriptor.
    if (!ctx->demux || MP4DemuxSetMode(ctx->demux, MP4DEMUX_FLAG_WINDOW) != 0 ||
        MP4DemuxSetFile(ctx->demux, ctx->fd, MP4DEMUX_MOOV_WINDOW) != 0) {
        mp4_storage_close_read(ctx);
        return -1;
    }
    MP4DemuxSetMarkCount(ctx->demux, m);
    ctx->marks = m;
    if (MP4DemuxParseUntilMoov(ctx->demux) != 0) {
        mp4_storage_close_read(ctx);
        return -1;
    }
    ctx->opened = 1;
    return 0;
}

} // namespace

extern "C" int mp4_storage_open_read(uint32_t m, const char *path, Mp4StorageReader *ctx)
{
    if (!ctx)
        return -1;
    return open_demux(m, path, ctx);
}

extern "C" int mp4_storage_close_read(Mp4StorageReader *ctx)
{
    if (!ctx)
        return -1;
    // The demuxer works on this descriptor, so it is released before the descriptor is closed.
    if (ctx->demux)
        MP4DemuxRelease(ctx->demux);
    if (ctx->fd >= 0) {
        drop_file_cache(ctx->fd, 0);
        close(ctx->fd);
    }
    memset(ctx, 0, sizeof *ctx);
    // Clearing the context left 0 here. With -1 and no demuxer, a second close does nothing.
    ctx->fd = -1;
    return 0;
}

extern "C" int mp4_storage_next_frame(Mp4StorageReader *ctx, Mp4StorageFrame *out)
{
    if (!ctx || !ctx->demux || !out)
        return -1;
    memset(out, 0, sizeof *out);
    MP4DemuxTakeSample(ctx->demux);
    // Parser results that are neither a frame, the end nor an error just mean another round.
    for (;;) {
        int r = MP4DemuxParse(ctx->demux);
        if (r == MP4DEMUX_VIDEO || r == MP4DEMUX_AUDIO)
            break;
        if (r == MP4DEMUX_END) {
            drop_file_cache(ctx->fd, 0);
            return 1;
        }
        if (r < 0 || r == 4)
            return -1;
    }
    const MP4DemuxSample *s = MP4DemuxLastSample(ctx->demux);
    // Guards the two divisions by the timescale below.
    if (!s || !s->timescale)
        return -1;
    out->data = s->data;
    out->length = s->size;
    const int64_t pts = s->pts < 0 ? 0 : s->pts;
    // The product is formed in 128 bits so long recordings cannot overflow it. At a timescale of
    // 90000, 2999 ticks become 33322 microseconds.
    out->pts_us = (uint64_t)((unsigned __int128)pts * 1000000u / s->timescale);
    out->kind = s->kind;
    out->key = s->kind == 0 ? (s->sync ? 1 : 2) : 0;
    out->decode_end = (uint64_t)((unsigned __int128)s->decode_end * 90000u / s->timescale);
    // Long recordings must not fill the memory with their pages: what was
    // read is dropped at every key frame, up to the start of that frame.
    // (Dropping the whole file while reading on, as the device's vfat
    // allows, makes the FUSE FAT driver of this PC return wrong data.)
    if (s->kind == 0 && s->sync && s->offset > ctx->dropped) {
        // The range runs from the last dropped position to this key frame. After a seek backwards
        // nothing is dropped until reading passes the old position again.
        drop_file_cache_range(ctx->fd, (int64_t)ctx->dropped, (int64_t)(s->offset - ctx->dropped), 0);
        ctx->dropped = s->offset;
    }
    return 0;
}

extern "C" int mp4_storage_get_codec(Mp4StorageReader *ctx, int *video, int *audio)
{
    if (!ctx || !ctx->demux)
        return -1;
    const int v = MP4DemuxGetVideoCodec(ctx->demux);
    const int a = MP4DemuxGetAudioCodec(ctx->demux);
    // Either output may be null when just one codec is wanted. A codec not listed gives 0.
    if (video)
        *video = v == MP4DEMUX_CODEC_H264 ? 27 : v == MP4DEMUX_CODEC_H265 ? 36 : 0;
    if (audio)
        *audio = a == MP4DEMUX_CODEC_ALAW ? 144 : a == MP4DEMUX_CODEC_ULAW ? 145 : a == MP4DEMUX_CODEC_AAC ? 15 : 0;
    return 0;
}

extern "C" int mp4_storage_seek(Mp4StorageReader *ctx, uint32_t mode, uint32_t seconds, uint32_t mark)
{
    if (!ctx || !ctx->demux)
        return -1;
    if (mode == MP4DEMUX_SEEK_MARK) {
        // Refused before the demuxer is told anything, so a bad mark leaves the reading position
        // alone.
        if (MP4DemuxMarksReady(ctx->demux) != 1 || mark >= MP4DemuxGetMarkCount(ctx->demux))
            return -1;
    }
    ctx->seek_mode = mode;
    if (MP4DemuxSetSeek(ctx->demux, mode, seconds, mark) != 0 || MP4DemuxSeek(ctx->demux) != 0)
        return -1;
    return 0;
}

extern "C" uint32_t mp4_storage_seek_mark_time(const Mp4StorageReader *ctx)
{
    return ctx && ctx->demux && ctx->seek_mode == MP4DEMUX_SEEK_MARK ? MP4DemuxGetSeekMarkTime(ctx->demux) : 0;
}

extern "C" void mp4_storage_get_video_size(const Mp4StorageReader *ctx, uint32_t *width, uint32_t *height)
{
    MP4DemuxGetVideoSize(ctx ? ctx->demux : nullptr, width, height);
}

extern "C" int mp4_storage_check_file(uint32_t m, const char *path)
{
    Mp4StorageReader ctx;
    if (open_demux(m, path, &ctx) != 0)
        return -1;
    // A negative answer about the marks fails the file, while marks that are merely not ready
    // still let the table check decide.
    int r = MP4DemuxMarksReady(ctx.demux) < 0 ? -1 : MP4DemuxCheckTables(ctx.demux);
    mp4_storage_close_read(&ctx);
    return r == 0 ? 0 : -1;
}
