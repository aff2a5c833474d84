// Capture harness: brings the media pipeline up on the camera root named by
// ORVA_ROOT, attaches stream handles as a consumer would, and writes what
// comes out for real peers to check:
//   stream0.h264 + stream0.csv  main stream (H.264): bit rate reconfigured,
//                               then the size, then an IDR asked mid-GOP
//   stream1.h265 + stream1.csv  minor stream (H.265)
//   snapN.jpg                   pictures of the JPEG ring
//   audio.alaw                  stream 15 (G.711 A-law, 8 kHz)
//   events.csv                  what the harness did, with the media clock
// Usage: capture_harness OUT_DIR [PHASE_A_S PHASE_B_S PHASE_C_S]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "core/datastore/ds.h"
#include "media/avdc/avdc.h"
#include "media/jpeg/jpeg_stream.h"
#include "platform/bytes.h"
#include "platform/mi/mi.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "tests/unit/capture/capture_models.h"

namespace {

// Sink of one stream: the callbacks append to the files and advance the counter while holding mu,
// and event() reads the counter under the same lock. csv stays null for a stream without a
// per-frame table, as with the audio.
struct Out {
    FILE *data = nullptr;
    FILE *csv = nullptr;
    std::atomic<uint32_t> frames{0};
    std::mutex mu;
};

Out g_main, g_minor, g_audio;
FILE *g_events = nullptr;

// The user pointer is the Out that video() put into the attributes. Packs are appended in order
// with nothing between them, so the data file is the plain elementary stream.
int video_cb(void *user, const AvdcVideoFrame *f)
{
    Out *o = static_cast<Out *>(user);
    std::lock_guard<std::mutex> l(o->mu);
    for (uint32_t i = 0; i < f->pack_count; i++)
        fwrite(f->packs[i].data, 1, f->packs[i].len, o->data);
    // Written before the counter moves on, so rows number the frames from 0.
    fprintf(o->csv, "%u,%llu,%u,%u,%u\n", o->frames.load(), static_cast<unsigned long long>(f->pts), f->total_len,
            f->frame_type, f->pack_count);
    o->frames++;
    return 0;
}

int audio_cb(void *user, const AvdcAudioFrame *f)
{
    Out *o = static_cast<Out *>(user);
    std::lock_guard<std::mutex> l(o->mu);
    fwrite(f->data, 1, f->len, o->data);
    o->frames++;
    return 0;
}

// Ties a step to both time and stream position. The logged count equals the number of the next CSV
// row: with rows 0 to 59 written it logs 60, and row 60 is the first one after the step.
void event(const char *what, Out *o)
{
    uint64_t pts = 0;
    mi_sys_get_cur_pts(&pts);
    uint32_t frame;
    {
        std::lock_guard<std::mutex> l(o->mu);
        frame = o->frames.load();
    }
    fprintf(g_events, "%s,%llu,%u\n", what, static_cast<unsigned long long>(pts), frame);
    // Flushed row by row so that the steps logged so far survive a run that ends early.
    fflush(g_events);
}

// A null csv name means no table is wanted and doesn't count as a failure.
bool open_out(Out *o, const std::string &dir, const char *data, const char *csv)
{
    o->data = fopen((dir + "/" + data).c_str(), "wb");
    if (csv)
        o->csv = fopen((dir + "/" + csv).c_str(), "w");
    return o->data && (!csv || o->csv);
}

// The maximum size and bit rate start equal to the current ones, so a later resize has to fit in
// the size given here.
AvdcVideoAttr video(uint32_t id, uint32_t w, uint32_t h, uint32_t fps, uint32_t codec, uint32_t kbps, Out *o)
{
    AvdcVideoAttr a{};
    a.stream_id = id;
    a.callback = video_cb;
    a.user = o;
    a.max_width = a.width = w;
    a.max_height = a.height = h;
    a.rc_mode = AVDC_RC_CBR;
    a.fps_num = fps;
    a.fps_den = 1;
    a.bitrate = a.max_bitrate = kbps;
    a.codec = codec;
    return a;
}

// Returns 1 so that a caller can either leave main with it or store it in rc and still go through
// the teardown.
int fail(const char *what)
{
    fprintf(stderr, "capture_harness: %s\n", what);
    return 1;
}

void sleep_s(double s)
{
    usleep(static_cast<useconds_t>(s * 1e6));
}

// The System V objects of this root (the data store's and the log areas),
// removed however the harness ends.
void remove_ipc()
{
    for (key_t base : {LOG_MAIN_SEM_KEY, LOG_MAIN_SHM_KEY, LOG_ERR_SEM_KEY, LOG_ERR_SHM_KEY}) {
        key_t key = orva_ipc_key(base);
        // Size 0 and no flags only look up an existing segment; nothing is created, and a missing
        // one gives -1 and is skipped.
        int id = shmget(key, 0, 0);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
        id = semget(key, 0, 0);
        if (id >= 0)
            semctl(id, 0, IPC_RMID);
    }
    // Both ids are copied out first because they are still needed after ds_destroy_shm(), when the
    // structure holding them may no longer be mapped.
    int shmid = ds_get_shm() ? ds_get_shm()->shmid : -1;
    int semid = ds_get_shm() ? ds_get_shm()->semid : -1;
    ds_destroy_shm();
    if (shmid >= 0)
        shmctl(shmid, IPC_RMID, nullptr);
    if (semid >= 0)
        semctl(semid, 0, IPC_RMID);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return fail("usage: capture_harness OUT_DIR [A B C]");
    std::string dir = argv[1];
    double pa = argc > 2 ? atof(argv[2]) : 4, pb = argc > 3 ? atof(argv[3]) : 10, pc = argc > 4 ? atof(argv[4]) : 3;
    if (!orva_root()[0])
        return fail("ORVA_ROOT is not set");
    msg_set_debug_level(11, 3);
    msg_set_debug_level(12, 4);

    capture_models_register();
    // Registered before the data store is built, so the early returns below also remove the System
    // V objects.
    atexit(remove_ipc);
    if (ds_modeling() != 0 || capture_models_fill() != 0)
        return fail("data store");
    if (!open_out(&g_main, dir, "stream0.h264", "stream0.csv") || !open_out(&g_minor, dir, "stream1.h265", "stream1.csv") ||
        !open_out(&g_audio, dir, "audio.alaw", nullptr))
        return fail("output files");
    g_events = fopen((dir + "/events.csv").c_str(), "w");
    if (!g_events)
        return fail("events file");

    int rc = 0;
    if (avdc_load() != 0)
        return fail("avdc_load");
    AvdcVideoAttr main_attr = video(0, 640, 360, 15, AVDC_CODEC_H264, 512, &g_main);
    AvdcVideoAttr minor_attr = video(1, 320, 180, 10, AVDC_CODEC_H265, 256, &g_minor);
    AvdcHandler *main_h = avdc_video_handler_create(&main_attr);
    AvdcHandler *minor_h = avdc_video_handler_create(&minor_attr);
    AvdcAudioAttr aa{};
    aa.stream_id = AVDC_STREAM_AUDIO_G711;
    aa.callback = audio_cb;
    aa.user = &g_audio;
    aa.codec = AVDC_CODEC_G711A;
    aa.volume = 80;
    aa.channels = 1;
    aa.sample_rate = AVDC_SAMPLE_RATE_8000;
    aa.bits_per_sample = 16;
    AvdcHandler *audio_h = avdc_audio_handler_create(&aa);
    if (!main_h || !minor_h || !audio_h)
        return fail("stream handles");
    // Logged before the streams start, so its frame count is 0.
    event("start", &g_main);
    if (avdc_video_start(main_h) || avdc_video_start(minor_h) || avdc_audio_start(audio_h))
        return fail("stream start");
    JpegStreamParams jp{480, 270, 262144, 1, 1};
    if (start_jpeg_stream(&jp) != 0)
        return fail("jpeg stream");
    ringbuffer_reader_t reader = 0;
    if (attach_jpeg_ring_buffer(&reader) != 0)
        return fail("jpeg reader");

    sleep_s(pa);
    // main_attr is kept and changed step by step, so each reconfiguration repeats the earlier
    // settings: here the rate goes from 512 to 1024 while the size stays 640x360.
    main_attr.bitrate = main_attr.max_bitrate = 1024;
    // The event goes out before the call, so a frame affected by the change cannot have a row
    // number below the logged count.
    event("bitrate", &g_main);
    avdc_video_reconfig(main_h, &main_attr);
    sleep_s(pb);
    // 480x272 stays within the 640x360 maximum given at creation, and the bit rate of 1024 is
    // carried over.
    main_attr.width = 480;
    main_attr.height = 272;
    event("resize", &g_main);
    avdc_video_reconfig(main_h, &main_attr);
    // With the default of 3 s this waits 1.5 s, about 22 frames at 15 fps, which is short of the
    // 30-frame GOP, so the requested IDR stands apart from the regular one.
    sleep_s(pc / 2);
    // Mid-GOP: the last reconfiguration started a GOP of 30 frames.
    event("idr", &g_main);
    // From here on a failure only sets rc, so the remaining checks and the teardown still run.
    if (avdc_video_request_idr(main_h) != 0)
        rc = fail("IDR request");
    sleep_s(pc / 2);

    int snaps = 0;
    // At most 60 tries with 100 ms between them, so about 6 s for three pictures.
    for (int tries = 0; tries < 60 && snaps < 3; tries++) {
        ringbuffer_unit_t u{};
        if (get_newest_jpeg(&reader, &u) == 0) {
            // The unit's header holds the picture length as a big-endian 32-bit value at byte 8;
            // the JPEG data begins after JPEG_UNIT_HEADER bytes.
            uint32_t len = get_be32(u.data + 8);
            std::string name = dir + "/snap" + std::to_string(snaps++) + ".jpg";
            if (FILE *f = fopen(name.c_str(), "wb")) {
                fwrite(u.data + JPEG_UNIT_HEADER, 1, len, f);
                fclose(f);
            }
            // Released only after the write, which still reads from u.data, and only for a unit
            // that was really obtained.
            release_a_jpeg(&reader, &u);
        }
        usleep(100000);
    }
    if (snaps < 3)
        rc = fail("fewer than 3 JPEG pictures");
    detach_jpeg_ring_buffer(&reader);
    stop_jpeg_stream();
    event("stop", &g_main);
    // Teardown runs in stages over all three handles: stop, exit, free, then unload.
    avdc_video_stop(main_h);
    avdc_video_stop(minor_h);
    avdc_audio_stop(audio_h);
    avdc_video_exit(main_h);
    avdc_video_exit(minor_h);
    avdc_audio_exit(audio_h);
    avdc_handler_free(main_h);
    avdc_handler_free(minor_h);
    avdc_handler_free(audio_h);
    if (avdc_unload() != 0)
        rc = fail("avdc_unload");
    struct stat st;
    // The marker file is looked up under the camera root, and only after avdc_unload(), since its
    // presence is the sign of a completed teardown.
    if (stat(orva_path(std::string("/tmp/video_stopped")).c_str(), &st) != 0)
        rc = fail("no /tmp/video_stopped after the teardown");
    // The files are closed last because the callbacks write to them for as long as the streams
    // run.
    for (Out *o : {&g_main, &g_minor, &g_audio}) {
        fclose(o->data);
        if (o->csv)
            fclose(o->csv);
    }
    fclose(g_events);
    printf("main %u frames, minor %u frames, audio %u frames, %d pictures\n", g_main.frames.load(),
           g_minor.frames.load(), g_audio.frames.load(), snaps);
    return rc;
}
