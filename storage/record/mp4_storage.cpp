// mp4_storage: the recording glue (see mp4_storage.h).
#include "storage/record/mp4_storage.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "media/media/frame_queue.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"
#include "platform/utils.h"
#include "storage/card/stm_log.h"
#include "storage/record/mp4mux.h"

namespace {

// Turns blocks of stream units into samples of one open MP4 file. mp4_storage_save_mp4 walks the
// video block, pulls in the audio that is due before each video unit, and passes each unit through
// do_saving_mp4 to the writer, which collects pointers until writev_pending sends the bytes out.
// When the writer reports a full batch or a full file, the index is written in the same call. The
// shared state is g_ctx, changed by save, open and close under its mutex. The context must be
// initialised before a file is opened, and the file opened before units are saved.
struct Mp4StorageContext {
    MP4MuxContext mux;
    FrameQueue queues[2];
    int fd = -1;
    // Set when a file is opened and cleared by its first video unit. While it is set, audio older
    // than that unit is discarded instead of saved.
    uint32_t first_frame_pending = 0;
    // Stays set until the next file is opened, so mp4_storage_check_file_size keeps answering full
    // once the writer has refused or used up its room.
    uint32_t file_full = 0;
    uint32_t file_open = 0;
    uint32_t index_written = 0;
    // 256 MiB unless the setter changes it. It is read when a file is opened, so a new value does
    // not touch the file being recorded.
    uint64_t file_size = 268435456ull;
    int initialised = 0;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

Mp4StorageContext g_ctx;
Mp4StorageIndexHook g_index_hook = nullptr;

// Runs with the context mutex held, so a hook must not call a function here that takes the mutex.
// The counts are totals since the file was opened, not the size of the last batch.
void index_done()
{
    if (g_index_hook)
        g_index_hook(g_ctx.mux.track[0].indexed, g_ctx.mux.track[1].indexed);
}

// Seconds from 1904, where MP4 times begin, to 1970. For example 1700000000 becomes 3782844800,
// which still fits the 32-bit creation time.
const uint64_t k_1904_offset = 2082844800ull;

uint32_t be32_at(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

uint64_t be64_at(const uint8_t *p) { return (uint64_t)be32_at(p) << 32 | be32_at(p + 4); }

// Microphone settings, read once: sampling-frequency index and codec.
struct MicSetting {
    int loaded = 0;
    uint32_t rate_index = 11;
    uint32_t codec = MP4MUX_CODEC_ALAW;
};
MicSetting g_mic;

void load_mic()
{
    // A failed read leaves `loaded` at 0, so the defaults serve this file and the settings are
    // tried again at the next open.
    if (g_mic.loaded)
        return;
    AudioMicrophone mic;
    memset(&mic, 0, sizeof mic);
    if (ds_read(AUDIO_MICROPHONE_PATH, &mic, sizeof mic) == (int)sizeof mic) {
        g_mic.rate_index = mic.sampling_rate;
        // One byte longer than the stored field, so a name that fills the whole field is still
        // terminated for strcmp. A name other than "G711alaw" selects mu-law.
        char enc[sizeof mic.encode_type + 1] = {};
        memcpy(enc, mic.encode_type, sizeof mic.encode_type);
        g_mic.codec = strcmp(enc, "G711alaw") == 0 ? MP4MUX_CODEC_ALAW : MP4MUX_CODEC_ULAW;
        g_mic.loaded = 1;
    }
}

// Audio recording counts as on when its switch cannot be read.
int record_audio_off()
{
    uint32_t v = 1;
    if (ds_read("/audio_config/record_audio", &v, sizeof v) != (int)sizeof v)
        return 0;
    return v == 0;
}

// Queues one sample and hands it to the writer; writes the index when the
// writer asks for it. 0 or -1. Caller holds the mutex.
int do_saving_mp4(int kind, const Mp4StorageUnit &u, uint32_t mark_count)
{
    Mp4StorageContext &c = g_ctx;
    int track = kind == MP4_KIND_AUDIO ? MP4MUX_TRACK_AUDIO : MP4MUX_TRACK_VIDEO;
    FrameQueue *q = &c.queues[track];
    FrameRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.size = u.length;
    rec.flags = kind == MP4_KIND_P ? 0 : MP4MUX_FLAG_SYNC;
    if (kind == MP4_KIND_KEY_EVENT) {
        rec.flags |= MP4MUX_FLAG_MARK;
        rec.value = mark_count;
    }
    // Microseconds to 90 kHz ticks. Multiplying first keeps the precision: 33333 * 9 / 100 gives
    // 2999, while 9 / 100 alone would be 0.
    rec.time1 = (int64_t)(u.pts_us * 9 / 100);
    rec.time2 = -1;
    if (framebuf_reserve(u.payload, u.length, 1, q) != 0) {
        STM_ERR("[STM]Mbuffer append data failed");
        return -1;
    }
    framebuf_set_last_info(&rec, q);
    int ret = MP4MuxPutData(track, &c.mux);
    if (ret == MP4MUX_ERR_BATCH || ret == MP4MUX_ERR_FULL) {
        if (ret == MP4MUX_ERR_FULL)
            c.file_full = 1;
        // Must be read before the index write, which sets both pending counts to 0. The hook then
        // fires only when the index has gained samples.
        bool pending = c.mux.track[0].pending || c.mux.track[1].pending;
        if (MP4MuxWriteIndex(&c.mux) != 0) {
            STM_ERR("[STM]Write mp4 index failed");
            return -1;
        }
        drop_file_cache(c.fd, 0);
        c.index_written = 1;
        if (pending)
            index_done();
        return 0;
    }
    if (ret < 0) {
        STM_ERR("[STM]Deal with frame failed, err_code: %d", ret);
        return -1;
    }
    return 0;
}

int writev_pending()
{
    Mp4StorageContext &c = g_ctx;
    // The position before the flush marks the start of the newly written range, so just those
    // pages are dropped from the cache.
    uint64_t from = c.mux.write_pos;
    if (MP4MuxFlush(&c.mux) != 0) {
        STM_ERR("[STM]write error! error reason:%s\n", strerror(errno));
        return -1;
    }
    if (c.mux.write_pos > from)
        drop_file_cache_range(c.fd, (int64_t)from, (int64_t)(c.mux.write_pos - from), 0);
    return 0;
}

} // namespace

extern "C" int mp4_storage_next_unit(const Mp4StorageBlock *block, uint32_t *offset, Mp4StorageUnit *out)
{
    if (!block || !offset || !out)
        return -1;
    uint32_t off = *offset;
    if (!block->first || off >= block->total)
        return 0;
    // `off` is below `total` here, so the subtraction cannot wrap. With 24 bytes assured, the
    // length check that follows cannot wrap either.
    if (block->total - off < 24)
        return -1;
    const uint8_t *h = block->first + off;
    uint32_t len = be32_at(h + 8);
    if (len > block->total - off - 24)
        return -1;
    out->header = h;
    out->payload = h + 24;
    out->length = len;
    out->pts_us = be64_at(h);
    out->kind = h[12];
    out->frame_type = h[13];
    // Rounds up to the next multiple of 4 in 64 bits. At offset 0 with length 10 the sum is 37 and
    // the next unit is at 36. If the block ends at 34 without padding, the offset is held at 34
    // and the next call reports the end.
    uint64_t next = ((uint64_t)off + 24 + len + 3) & ~3ull;
    *offset = next > block->total ? block->total : (uint32_t)next;
    return 1;
}

extern "C" int mp4_storage_context_init(void)
{
    Mp4StorageContext &c = g_ctx;
    if (c.initialised)
        return 0;
    memset(&c.mux, 0, sizeof c.mux);
    if (pthread_mutex_init(&c.mutex, nullptr) != 0)
        return -1;
    framebuf_init(nullptr, 0, &c.queues[0]);
    framebuf_init(nullptr, 0, &c.queues[1]);
    framebuf_set_option(100, &c.queues[0]);
    framebuf_set_option(200, &c.queues[1]);
    c.fd = -1;
    c.initialised = 1;
    return 0;
}

extern "C" int mp4_storage_context_deinit(void)
{
    Mp4StorageContext &c = g_ctx;
    if (!c.initialised)
        return 0;
    // Closing comes first because it locks the mutex and resets the queues that are torn down
    // next.
    mp4_storage_close();
    framebuf_deinit(0, &c.queues[0]);
    framebuf_deinit(0, &c.queues[1]);
    pthread_mutex_destroy(&c.mutex);
    c.initialised = 0;
    g_mic = MicSetting();
    return 0;
}

extern "C" void mp4_storage_set_file_size(uint64_t size)
{
    if (size)
        g_ctx.file_size = size;
}

extern "C" int mp4_storage_mp4_init(uint32_t m, const char *path, int h265)
{
    Mp4StorageContext &c = g_ctx;
    if (!path || !c.initialised)
        return -1;
    pthread_mutex_lock(&c.mutex);
    if (c.file_open) {
        pthread_mutex_unlock(&c.mutex);
        return 0;
    }
    int ret = 0;
    load_mic();
    // Clears the whole writer context, so each setter has to follow it. Codec and mark capacity
    // must be set before the layout is computed, since the sizes of the first box and of the mark
    // table depend on them.
    MP4MuxInit(MP4_STORAGE_N, MP4_STORAGE_B, MP4MUX_MODE_RESERVED_INDEX, &c.mux);
    MP4MuxSetAudioCodec(g_mic.codec, &c.mux);
    MP4MuxSetVideoCodec(h265 ? MP4MUX_CODEC_H265 : MP4MUX_CODEC_H264, &c.mux);
    MP4MuxSetEventMarkCapacity(m, &c.mux);
    MP4MuxSetCreationTime((uint32_t)((uint64_t)orva_time(nullptr) + k_1904_offset), &c.mux);
    MP4MuxSetAudioOff(record_audio_off(), &c.mux);
    framebuf_reset(&c.queues[0]);
    framebuf_reset(&c.queues[1]);
    MP4MuxSetQueues(&c.queues[0], &c.queues[1], &c.mux);
    std::string full = orva_path(path);
    MP4MuxSetPath(full.c_str(), &c.mux);
    // There is no O_CREAT, so the file must already exist.
    c.fd = open(full.c_str(), O_WRONLY | O_CLOEXEC);
    if (c.fd < 0) {
        STM_ERR("[STM]Open MP4 file %s failed, err(%s)", path, strerror(errno));
        ret = -1;
    }
    if (ret == 0 && MP4MuxSetFile(c.fd, c.file_size, &c.mux) != 0)
        ret = -1;
    if (ret == 0)
        ret = MP4MuxComputeLayout(&c.mux);
    if (ret == 0) {
        STM_INFO("[STM]MP4 mux context is initial, file: %s", path);
        if (MP4MuxBuildHeader(&c.mux) != 0 || MP4MuxWriteInfoByteArray(&c.mux) != 0)
            ret = -1;
    }
    if (ret == 0) {
        // The three words are rate index, channels and bits, in the order MP4MuxPutData reads
        // them. If they cannot be queued the file still opens, with the writer's defaults of 8000
        // Hz, one channel and 16 bits.
        uint32_t cfg[3] = {g_mic.rate_index, 1, 16};
        if (framebuf_reserve(cfg, sizeof cfg, 1, &c.queues[1]) == 0) {
            FrameRecord rec;
            memset(&rec, 0, sizeof rec);
            rec.size = sizeof cfg;
            frameinfo_set_kind(MP4MUX_KIND_CONFIG, &rec);
            framebuf_set_last_info(&rec, &c.queues[1]);
            MP4MuxPutData(MP4MUX_TRACK_AUDIO, &c.mux);
        }
        c.first_frame_pending = 1;
        c.file_full = 0;
        c.file_open = 1;
        c.index_written = 0;
    }
    // Kept in a local so that the cache drop and the close after a failure happen outside the
    // mutex. MP4MuxDeinit does not close this descriptor.
    int fd = c.fd;
    if (ret != 0) {
        MP4MuxDeinit(&c.mux);
        c.fd = -1;
    }
    pthread_mutex_unlock(&c.mutex);
    if (fd >= 0) {
        drop_file_cache(fd, 0);
        if (ret != 0)
            close(fd);
    }
    return ret;
}

extern "C" int mp4_storage_close(void)
{
    Mp4StorageContext &c = g_ctx;
    if (!c.initialised)
        return 0;
    pthread_mutex_lock(&c.mutex);
    // No index is written here. Samples added since the last index write are not listed in the
    // file unless mp4_storage_write_index ran before the close.
    if (c.fd >= 0) {
        MP4MuxDeinit(&c.mux);
        drop_file_cache(c.fd, 1);
        close(c.fd);
        c.fd = -1;
    }
    framebuf_reset(&c.queues[0]);
    framebuf_reset(&c.queues[1]);
    c.file_open = 0;
    pthread_mutex_unlock(&c.mutex);
    return 0;
}

extern "C" int mp4_storage_save_mp4(const Mp4StorageBlock *video, const Mp4StorageBlock *audio, uint32_t n)
{
    Mp4StorageContext &c = g_ctx;
    if (!video || !c.initialised)
        return -1;
    pthread_mutex_lock(&c.mutex);
    if (!c.file_open) {
        pthread_mutex_unlock(&c.mutex);
        return 0;
    }
    int ret = 0;
    // With new events the first key frame carries `n` marks. With none it is an ordinary key
    // frame.
    const int key_kind = n ? MP4_KIND_KEY_EVENT : MP4_KIND_KEY;
    uint32_t voff = 0, aoff = 0;
    Mp4StorageUnit vu, au;
    int have_a = 0;
    // The next audio unit not yet written (have_a 1), 0 at the end, -1 bad.
    auto next_audio = [&]() {
        if (!audio)
            return 0;
        return mp4_storage_next_unit(audio, &aoff, &au);
    };
    have_a = next_audio();
    int vr;
    bool first = true, marked = false;
    while ((vr = mp4_storage_next_unit(video, &voff, &vu)) == 1) {
        // The file's first video unit is saved as a key frame without a look at its frame type, so
        // the first block saved to a file must begin with one.
        if (first && c.first_frame_pending) {
            c.first_frame_pending = 0;
            first = false;
            marked = key_kind == MP4_KIND_KEY_EVENT;
            if (do_saving_mp4(key_kind, vu, n) != 0) {
                STM_ERR("[STM]Saving I or virtual I frame failed");
                ret = -1;
                break;
            }
            // Audio before the file's first frame is not written.
            while (have_a == 1 && au.pts_us < vu.pts_us)
                have_a = next_audio();
            continue;
        }
        first = false;
        // Audio strictly older than the video unit goes first; at equal times video leads. Video
        // at 0 and 40000 with audio at 0, 20000 and 40000 gives video 0, audio 0, audio 20000,
        // video 40000, audio 40000.
        while (have_a == 1 && au.pts_us < vu.pts_us) {
            if (do_saving_mp4(MP4_KIND_AUDIO, au, 0) != 0) {
                STM_ERR("[STM]Saving audio frame failed");
                ret = -1;
                break;
            }
            have_a = next_audio();
        }
        if (ret)
            break;
        // The events start at the block's first key frame; a virtual key
        // frame later in the block starts none.
        int kind = vu.frame_type == 2 ? MP4_KIND_P : marked ? MP4_KIND_KEY : key_kind;
        if (kind == MP4_KIND_KEY_EVENT)
            marked = true;
        if (do_saving_mp4(kind, vu, n) != 0) {
            if (kind == MP4_KIND_P)
                STM_ERR("[STM]Saving P frame failed");
            else
                STM_ERR("[STM]Saving I or virtual I frame failed");
            ret = -1;
            break;
        }
    }
    // A damaged unit ends the walk but is not a failure: the units before it are kept, and `voff`
    // still points at the bad one.
    if (vr < 0)
        STM_WARN("[STM]video block cut at unit offset %u", voff);
    while (ret == 0 && have_a == 1) {
        if (do_saving_mp4(MP4_KIND_AUDIO, au, 0) != 0) {
            STM_ERR("[STM]Saving audio frame failed");
            ret = -1;
            break;
        }
        have_a = next_audio();
    }
    // Done after an error too, because the writer holds pointers to the sample bytes and not
    // copies. They must be on their way to the file before the caller reuses its block.
    if (writev_pending() != 0)
        ret = -1;
    pthread_mutex_unlock(&c.mutex);
    return ret;
}

extern "C" int mp4_storage_check_file_size(uint32_t units, uint32_t bytes)
{
    Mp4StorageContext &c = g_ctx;
    if (!c.initialised)
        return 0;
    pthread_mutex_lock(&c.mutex);
    int full = 0;
    if (c.file_open) {
        // The writer's own verdict comes first, then bytes, then counts. With a data limit of
        // 200000000 and a block of 900000 bytes, the 131072-byte margin makes the file full once
        // its data reaches 198968928.
        if (c.file_full) {
            STM_INFO("[STM]Size or frame count of MP4 file is full");
            full = 1;
        } else if (MP4MuxGetDataEnd(&c.mux) + bytes + MP4_STORAGE_MARGIN >= MP4MuxGetDataLimit(&c.mux)) {
            STM_INFO("[STM]Size of MP4 file is full");
            full = 1;
        } else if (MP4MuxIsFrameCountFull(units, &c.mux)) {
            STM_INFO("[STM]Frame count of MP4 file is full");
            full = 1;
        }
    }
    pthread_mutex_unlock(&c.mutex);
    return full;
}

extern "C" int mp4_storage_index_written(void)
{
    Mp4StorageContext &c = g_ctx;
    pthread_mutex_lock(&c.mutex);
    int v = c.file_open ? (int)c.index_written : 0;
    pthread_mutex_unlock(&c.mutex);
    return v;
}

extern "C" void mp4_storage_clear_index_written(void)
{
    Mp4StorageContext &c = g_ctx;
    pthread_mutex_lock(&c.mutex);
    if (c.file_open)
        c.index_written = 0;
    pthread_mutex_unlock(&c.mutex);
}

extern "C" int mp4_storage_write_index(void)
{
    Mp4StorageContext &c = g_ctx;
    if (!c.initialised)
        return 0;
    pthread_mutex_lock(&c.mutex);
    int ret = 0;
    if (c.file_open) {
        bool pending = c.mux.track[0].pending || c.mux.track[1].pending;
        ret = MP4MuxWriteIndex(&c.mux);
        // Success with nothing pending also sets `index_written`, although the hook stays silent
        // then.
        if (ret == 0) {
            drop_file_cache(c.fd, 0);
            c.index_written = 1;
            if (pending)
                index_done();
        }
    }
    pthread_mutex_unlock(&c.mutex);
    return ret;
}

extern "C" void mp4_storage_set_index_hook(Mp4StorageIndexHook fn)
{
    // Stored without the mutex, so set the hook before recording starts.
    g_index_hook = fn;
}

extern "C" int mp4_storage_is_open(void)
{
    return g_ctx.file_open ? 1 : 0;
}

extern "C" uint64_t mp4_storage_data_end(void)
{
    return g_ctx.file_open ? MP4MuxGetDataEnd(&g_ctx.mux) : 0;
}
