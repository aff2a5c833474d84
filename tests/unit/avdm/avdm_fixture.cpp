/*
 * Runs each stream-buffer test against fake sources, a private root directory and a message bus of
 * its own. Creating a context reaches a fake create function, which keeps the attributes with the
 * callback inside them; the push helpers later call that callback as a real source would. SetUp()
 * must have installed the fake operations before a context is opened, and use_store() has to come
 * before opening when a test wants its own pre-record settings. The fake sources and the log list
 * are global, so SetUp() resets both.
 */
#include "tests/unit/avdm/avdm_fixture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include "core/datastore/ds.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

FakeSource g_sources[AVDC_STREAM_COUNT];
std::vector<std::string> AvdmTest::logs;

namespace {

FakeSource *of(void *h)
{
    return static_cast<FakeSource *>(h);
}

void *fake_video_create(const AvdcVideoAttr *a)
{
    FakeSource *s = &g_sources[a->stream_id];
    s->created++;
    // The copy holds the callback and user pointer that raw_video() calls later.
    s->vattr = *a;
    return s;
}
void *fake_audio_create(const AvdcAudioAttr *a)
{
    FakeSource *s = &g_sources[a->stream_id];
    s->created++;
    s->aattr = *a;
    return s;
}
int fake_start(void *h)
{
    of(h)->started++;
    return of(h)->start_result;
}
int fake_stop(void *h)
{
    of(h)->stopped++;
    return 0;
}
int fake_exit(void *h)
{
    of(h)->exited++;
    return 0;
}
int fake_reconfig(void *h, const AvdcVideoAttr *a)
{
    of(h)->reconfigs++;
    // The new attributes are kept even when reconfig_result reports failure, and frames pushed
    // afterwards use the callback in them.
    of(h)->vattr = *a;
    return of(h)->reconfig_result;
}
int fake_idr(void *h)
{
    of(h)->idr++;
    return 0;
}
int fake_set_attr(void *h, const AvdcAudioAttr *a)
{
    of(h)->set_attrs++;
    of(h)->aattr = *a;
    return 0;
}
int fake_free(void *h)
{
    of(h)->freed++;
    return 0;
}

// Writers and readers log from their own threads.
std::mutex g_log_lock;

void log_hook(int, int, int, const char *, const char *text)
{
    std::lock_guard<std::mutex> l(g_log_lock);
    AvdmTest::logs.emplace_back(text);
}

// Data-store sections the buffers read.
const ds_option_desc k_pre_opts[] = {
    {.name = "avdm_main_pre_sec", .type = OPT_TYPE_UINT8, .flags = 0, .offset = 0, .size = 1, .extra = nullptr},
    {.name = "avdm_sub_pre_sec", .type = OPT_TYPE_UINT8, .flags = 0, .offset = 1, .size = 1, .extra = nullptr},
    {.name = "avdm_audio_pre_sec", .type = OPT_TYPE_UINT8, .flags = 0, .offset = 2, .size = 1, .extra = nullptr},
};
// Three one-byte options at offsets 0, 1 and 2 make up the 3 bytes use_store() writes: main,
// minor, audio.
const ds_segment_desc k_pre_seg[] = {{"avdm_pre_sec", 1, 0, DS_LIMIT_RO, DS_ACCESS_ADMIN, 3, k_pre_opts, 3}};
const ds_section_desc k_pre_sections[] = {{"avdm_pre_sec", 1, k_pre_seg}};
const ds_table_desc k_avts_tables[] = {{"avdm_pre_sec", DS_ATTR_STATIC, 0, 0, 1, k_pre_sections}};
const ds_module_desc k_avts = {.name = "avts", .init = nullptr, .check = nullptr, .reload = nullptr,
                               .start = nullptr, .stop = nullptr, .table_count = 1, .tables = k_avts_tables,
                               .watch_count = 0, .watches = nullptr};

const ds_option_desc k_fm_opts[] = {
    {.name = "enabled", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr},
};
const ds_segment_desc k_fm_seg[] = {{"factory_mode", 1, 0, DS_LIMIT_RW, 7, 4, k_fm_opts, 1}};
const ds_section_desc k_fm_sections[] = {{"factory_mode", 1, k_fm_seg}};
const ds_table_desc k_zt_tables[] = {{"factory_mode", DS_ATTR_CONFIG, 0, 0, 1, k_fm_sections}};
const ds_module_desc k_zt = {.name = "zt_manage", .init = nullptr, .check = nullptr, .reload = nullptr,
                             .start = nullptr, .stop = nullptr, .table_count = 1, .tables = k_zt_tables,
                             .watch_count = 0, .watches = nullptr};

} // namespace

const AvdmSourceOps k_fake_source_ops = {
    .video_create = fake_video_create,
    .audio_create = fake_audio_create,
    .video_start = fake_start,
    .video_stop = fake_stop,
    .video_exit = fake_exit,
    .video_reconfig = fake_reconfig,
    .video_request_idr = fake_idr,
    .audio_start = fake_start,
    .audio_stop = fake_stop,
    .audio_exit = fake_exit,
    .audio_set_attr = fake_set_attr,
    .handler_free = fake_free,
};

// Counts lines that contain the text, not occurrences; the lock is needed as other threads may be
// appending.
int AvdmTest::count_logs(const std::string &needle)
{
    std::lock_guard<std::mutex> l(g_log_lock);
    int n = 0;
    for (auto &line : logs)
        if (line.find(needle) != std::string::npos)
            n++;
    return n;
}

void AvdmTest::SetUp()
{
    char tmpl[] = "/tmp/orva-avdm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/tmp");
    orva_set_root(root_.c_str());
    logs.clear();
    msg_set_log_hook(log_hook);
    msg_set_debug_level(11, 4);   // the hook sees every line; keep stderr quiet
    ds_registry_reset();
    inet_init(0);
    ASSERT_EQ(msg_box_init(10000), 0);
    inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0);
    // Counters, forced results and callbacks of the previous test would otherwise carry over.
    for (auto &s : g_sources)
        s = FakeSource{};
    avdm_set_source_ops(&k_fake_source_ops);
}

void AvdmTest::TearDown()
{
    // Results are ignored because a test may open only some of the four. This runs while the fake
    // operations and the bus are still in place.
    for (int i : {AVDM_TYPE_AUDIO, AVDM_TYPE_MAIN, AVDM_TYPE_MINOR, AVDM_TYPE_THIRD}) {
        avdm_stop_context(i);
        avdm_destroy_context(i);
    }
    avdm_set_source_ops(nullptr);
    if (store_ && ds_get_shm()) {
        // Read both ids first, because ds_destroy_shm() comes before the calls that use them.
        // System V segments and semaphores outlive the process until removed with IPC_RMID.
        int shmid = ds_get_shm()->shmid, semid = ds_get_shm()->semid;
        ds_destroy_shm();
        shmctl(shmid, IPC_RMID, nullptr);
        semctl(semid, 0, IPC_RMID);
        ds_destory_model();
        ds_registry_reset();
    }
    // Taken out of the loop first, while msg_get_fd() still names the open descriptor.
    inet_del_socket(msg_get_fd());
    msg_box_close();
    msg_set_log_hook(nullptr);
    orva_set_root(nullptr);
    std::filesystem::remove_all(root_);
}

// Modules are registered, then modeled, then written. store_ is set only after modeling succeeds,
// which tells TearDown() there is shared memory to remove.
void AvdmTest::use_store(uint8_t pre_main, uint8_t pre_minor, uint8_t pre_audio, uint32_t factory)
{
    ASSERT_NE(ds_register_module("avts", &k_avts), nullptr);
    ASSERT_NE(ds_register_module("zt_manage", &k_zt), nullptr);
    ASSERT_EQ(ds_modeling(), 0);
    store_ = true;
    uint8_t pre[3] = {pre_main, pre_minor, pre_audio};
    ASSERT_EQ(ds_write("/avts/avdm_pre_sec", pre, 3), 3);
    uint8_t fm[4];
    std::memcpy(fm, &factory, 4);
    ASSERT_EQ(ds_write("/zt_manage/factory_mode", fm, 4), 4);
}

AvdcVideoAttr AvdmTest::video_attr(int index, uint32_t max_bitrate, uint32_t fps)
{
    // callback and user stay null here; the buffer supplies its own before the source sees the
    // attributes.
    AvdcVideoAttr a{};
    a.stream_id = static_cast<uint32_t>(index);   // 0 main, 1 minor, 2 third
    a.width = 1920;
    a.height = 1080;
    a.fps_num = fps;
    a.fps_den = 1;
    a.bitrate = 1024;
    a.max_bitrate = max_bitrate;
    a.codec = AVDC_CODEC_H265;
    return a;
}

AvdcAudioAttr AvdmTest::audio_attr()
{
    AvdcAudioAttr a{};
    a.stream_id = AVDC_STREAM_AUDIO_G711;
    a.codec = AVDC_CODEC_G711U;
    a.channels = 1;
    a.sample_rate = AVDC_SAMPLE_RATE_8000;
    a.bits_per_sample = 16;
    return a;
}

void AvdmTest::open_video(int index, uint32_t max_bitrate, uint32_t fps)
{
    AvdcVideoAttr a = video_attr(index, max_bitrate, fps);
    ASSERT_EQ(avdm_create_context(index, &a), 0);
    ASSERT_EQ(avdm_start_context(index), 0);
}

void AvdmTest::open_audio()
{
    AvdcAudioAttr a = audio_attr();
    ASSERT_EQ(avdm_create_context(AVDM_TYPE_AUDIO, &a), 0);
    ASSERT_EQ(avdm_start_context(AVDM_TYPE_AUDIO), 0);
}

// Bytes from index 4 on are serial * 7 + i * 13 modulo 256: for serial 3, byte 4 is 21 + 52 = 73.
// The first four are overwritten by the serial, so len must be at least 4.
std::vector<uint8_t> AvdmTest::payload_of(uint32_t serial, uint32_t len)
{
    std::vector<uint8_t> p(len);
    for (uint32_t i = 0; i < len; i++)
        p[i] = static_cast<uint8_t>(serial * 7u + i * 13u);
    put_be32(p.data(), serial);
    return p;
}

int AvdmTest::raw_video(int index, uint32_t serial, uint32_t type, uint32_t len, uint64_t pts, int packs)
{
    std::vector<uint8_t> p = payload_of(serial, len);
    AvdcVideoFrame f{};
    uint32_t off = 0;
    for (int i = 0; i < packs; i++) {
        // The last pack takes the remainder: 1000 bytes in 3 packs are 333, 333 and 334.
        uint32_t n = i + 1 == packs ? len - off : len / static_cast<uint32_t>(packs);
        f.packs[i].data = p.data() + off;
        f.packs[i].len = n;
        off += n;
    }
    f.pack_count = static_cast<uint32_t>(packs);
    f.total_len = len;
    f.pts = pts;
    f.frame_type = type;
    const FakeSource &s = g_sources[index];
    // Needs a created context, since the callback comes from the attributes it passed to the fake
    // source. The payload is freed on return, so the callback has to copy what it keeps.
    return s.vattr.callback(s.vattr.user, &f);
}

int AvdmTest::raw_audio(uint32_t serial, uint32_t len, uint64_t pts)
{
    std::vector<uint8_t> p = payload_of(serial, len);
    AvdcAudioFrame f{.data = p.data(), .len = len, .pts = pts};
    const FakeSource &s = g_sources[AVDC_STREAM_AUDIO_G711];
    return s.aattr.callback(s.aattr.user, &f);
}

int AvdmTest::push_video(int index, uint32_t type, uint32_t len, uint64_t pts, int packs)
{
    uint32_t serial = next_serial++;
    // Recorded before the outcome is known, so a refused frame also takes a serial and becomes
    // pushed.back().
    pushed.push_back({serial, len, pts, type});
    return raw_video(index, serial, type, len, pts, packs);
}

int AvdmTest::push_audio(uint32_t len, uint64_t pts)
{
    uint32_t serial = next_serial++;
    pushed.push_back({serial, len, pts, 0});
    return raw_audio(serial, len, pts);
}

// p = 3 gives 4 frames and moves *pts by 160000 at the default step, refused frames included, so
// the next GOP follows on without a gap.
int AvdmTest::push_gop(int index, uint32_t p, uint32_t len, uint64_t *pts, uint64_t step)
{
    int refused = 0;
    for (uint32_t i = 0; i <= p; i++) {
        if (push_video(index, i == 0 ? AVDC_FRAME_KEY : AVDC_FRAME_P, len, *pts) != 0)
            refused++;
        *pts += step;
    }
    return refused;
}

int64_t AvdmTest::check_unit(const AvdmUnitDesc &d)
{
    // At least 8 payload bytes are required, which keeps the read of the serial inside the unit.
    if (!d.data || d.size < AVDM_UNIT_HEADER_LEN + 8)
        return -1;
    AvdmUnitHeader h;
    if (avdm_unit_header_read(d.data, d.size, &h) != 0 || h.length + AVDM_UNIT_HEADER_LEN != d.size ||
        h.pts != d.pts)
        return -1;
    const uint8_t *p = d.data + AVDM_UNIT_HEADER_LEN;
    uint32_t serial = get_be32(p);
    // Rebuilt from the serial found in the unit, so readers need no list of pushed frames.
    std::vector<uint8_t> want = payload_of(serial, h.length);
    return std::memcmp(p, want.data(), h.length) == 0 ? serial : -1;
}
