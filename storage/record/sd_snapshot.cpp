// SD snapshot capture (see sd_snapshot.h).
#include "storage/record/sd_snapshot.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "core/datastore/ds.h"
#include "media/video_models/video_models.h"
#include "platform/bytes.h"
#include "platform/orva_root.h"
#include "storage/card/stm_log.h"

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// Read and changed with g_lock held, like g_held, so a deinit cannot detach the reader in the
// middle of a fetch or a release.
ringbuffer_reader_t g_reader = 0;
bool g_started = false;
// True from a successful sd_snapshot_build_data until the release or the deinit. SdSnapshot::data
// points into the ring unit and is no copy, so a second build is refused meanwhile.
bool g_held = false;

} // namespace

// The height follows the main stream's shape: "640*480" gives 640 * 3 == 480 * 4, so 480 lines;
// "1920*1080" gives 5760 against 4320, so 360. Missing, unparsable or zero-width text also gives
// 360.
extern "C" void sd_jpeg_params(const char *resolution, int have_jpeg, uint32_t word, JpegStreamParams *out)
{
    uint32_t w = 0, h = 0;
    bool four_three = resolution && video_parse_resolution(resolution, &w, &h) == 0 && w * 3 == h * 4 && w;
    out->width = 640;
    out->height = four_three ? 480 : 360;
    out->ring_param = 0x40000;
    // The low byte is the numerator and the upper half the denominator: 0x0001000f gives 15/1.
    out->fps_num = have_jpeg ? (word & 0xff) : 1;
    out->fps_den = have_jpeg ? (word >> 16) : 1;
}

extern "C" int sd_init_jpeg_stream(void)
{
    VideoMain vm;
    memset(&vm, 0, sizeof vm);
    if (ds_read("/video/main", &vm, sizeof vm) != (int)sizeof vm) {
        STM_ERR("[STM]ds read config path \"%s\" failed", "/video/main");
        STM_ERR("[STM]init jpeg stream failed.\n");
        return -1;
    }
    vm.resolution[sizeof vm.resolution - 1] = '\0';
    uint32_t word = 0;
    int have = ds_read("/picture/jpeg", &word, sizeof word) == (int)sizeof word;
    JpegStreamParams p;
    sd_jpeg_params(vm.resolution, have, word, &p);
    if (start_jpeg_stream(&p) != 0) {
        STM_ERR("[STM]Start JPEG stream failed.\n");
        STM_ERR("[STM]init jpeg stream failed.\n");
        return -1;
    }
    pthread_mutex_lock(&g_lock);
    int r = attach_jpeg_ring_buffer(&g_reader);
    pthread_mutex_unlock(&g_lock);
    if (r != 0) {
        STM_ERR("[STM]attach jpeg ring buffer failed.\n");
        // Gives back the start made above; g_started is not set on this path, so a later deinit
        // would not do it.
        stop_jpeg_stream();
        STM_ERR("[STM]init jpeg stream failed.\n");
        return -1;
    }
    g_started = true;
    return 0;
}

extern "C" void sd_deinit_jpeg_stream(void)
{
    pthread_mutex_lock(&g_lock);
    // Copied under the lock so that the stream is stopped after unlocking, and a second deinit
    // stops nothing.
    bool was = g_started;
    if (g_reader)
        detach_jpeg_ring_buffer(&g_reader);
    g_reader = 0;
    g_held = false;
    g_started = false;
    pthread_mutex_unlock(&g_lock);
    if (was)
        stop_jpeg_stream();
}

extern "C" int sd_snapshot_build_data(SdSnapshot *out)
{
    if (!out)
        return -1;
    pthread_mutex_lock(&g_lock);
    if (g_held) {
        pthread_mutex_unlock(&g_lock);
        STM_ERR("[STM]sd snapshot data is occupied");
        return -1;
    }
    memset(out, 0, sizeof *out);
    int ret = -1;
    if (g_reader && get_newest_jpeg(&g_reader, &out->unit) == 0) {
        if (out->unit.data && out->unit.size > JPEG_UNIT_HEADER) {
            // The length stands big-endian at byte 8 of the unit's header. It is cut to what the
            // unit carries: with a 16-byte header and a size of 1016, a stored 5000 becomes 1000.
            uint32_t len = get_be32(out->unit.data + 8);
            if (len > out->unit.size - JPEG_UNIT_HEADER)
                len = out->unit.size - JPEG_UNIT_HEADER;
            out->data = out->unit.data + JPEG_UNIT_HEADER;
            out->length = len;
            g_held = true;
            ret = 0;
        } else {
            release_a_jpeg(&g_reader, &out->unit);
        }
    }
    pthread_mutex_unlock(&g_lock);
    return ret;
}

extern "C" void sd_snapshot_release(SdSnapshot *snap)
{
    if (!snap)
        return;
    pthread_mutex_lock(&g_lock);
    if (g_held && g_reader)
        release_a_jpeg(&g_reader, &snap->unit);
    g_held = false;
    pthread_mutex_unlock(&g_lock);
    memset(snap, 0, sizeof *snap);
}

extern "C" int sd_snapshot_save(const char *path)
{
    if (!path || !path[0])
        return -1;
    SdSnapshot s;
    if (sd_snapshot_build_data(&s) != 0) {
        STM_ERR("[STM]sd_snapshot_build_data jpeg failed!!!\n");
        return -1;
    }
    std::string p = orva_path(path);
    FILE *f = fopen(p.c_str(), "wb+");
    if (!f) {
        sd_snapshot_release(&s);
        return -1;
    }
    // Kept before the release, which zeroes s.
    const size_t want = s.length;
    size_t n = fwrite(s.data, 1, want, f);
    sd_snapshot_release(&s);
    // fclose can report a write error that fwrite's buffering hid, so both results count.
    return fclose(f) == 0 && n == want ? 0 : -1;
}
