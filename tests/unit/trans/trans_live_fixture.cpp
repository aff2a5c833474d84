/*
 * Runs the transmit layer over the real stream buffers and fakes just the encoder side.
 * open_buffer creates a context, which hands its callback to the src_ functions; push_video then
 * calls that callback with a frame of known bytes, as an encoder would. Units reach the lp_
 * packing callbacks and then live_send, which checks them against the same pattern. A buffer must
 * therefore be opened before frames are pushed, and the layer must be shut down before the buffers
 * are destroyed.
 */
#include "tests/unit/trans/trans_live_fixture.h"

#include <ctime>

#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/msg.h"

// Atomic because tests set it while the transmit thread reads it.
std::atomic<uint32_t> g_live_packets{1};

namespace {

// What the buffers were given by avdm_create_context, per stream id.
struct Source {
    std::atomic<AvdcVideoCallback> vcb{nullptr};
    std::atomic<void *> vuser{nullptr};
    std::atomic<AvdcAudioCallback> acb{nullptr};
    std::atomic<void *> auser{nullptr};
};
Source g_sources[AVDC_STREAM_COUNT];

void *src_video_create(const AvdcVideoAttr *a)
{
    Source &s = g_sources[a->stream_id];
    // The user pointer is stored before the callback, and push_video loads them in the opposite
    // order, so whoever sees the callback also sees its user pointer.
    s.vuser.store(a->user);
    s.vcb.store(a->callback);
    return &s;
}
void *src_audio_create(const AvdcAudioAttr *a)
{
    Source &s = g_sources[a->stream_id];
    s.auser.store(a->user);
    s.acb.store(a->callback);
    return &s;
}
int src_ok(void *) { return 0; }
int src_reconfig(void *, const AvdcVideoAttr *) { return 0; }
int src_set_attr(void *, const AvdcAudioAttr *) { return 0; }

const AvdmSourceOps k_source_ops = {
    .video_create = src_video_create,
    .audio_create = src_audio_create,
    .video_start = src_ok,
    .video_stop = src_ok,
    .video_exit = src_ok,
    .video_reconfig = src_reconfig,
    .video_request_idr = src_ok,
    .audio_start = src_ok,
    .audio_stop = src_ok,
    .audio_exit = src_ok,
    .audio_set_attr = src_set_attr,
    .handler_free = src_ok,
};

// The cast keeps the low eight bits: serial 3 at position 5 gives 21 + 65 = 86. Neighbouring
// positions and neighbouring serials give different bytes, so shifted or mixed-up data is noticed.
uint8_t pattern(uint32_t serial, uint32_t i) { return static_cast<uint8_t>(serial * 7u + i * 13u); }

// Packet state per stream id (the transmit thread alone packs).
struct LivePack {
    uint32_t next = 0;
    FakePacket pkt{};
};
LivePack g_lp[64];

// Also refuses a unit that is a bare header with no payload.
int lp_prepare(TransStream *s)
{
    g_lp[s->id % 64].next = 0;
    return s->unit && s->unit->data && s->unit->size > AVDM_UNIT_HEADER_LEN ? 0 : -1;
}
int lp_next(TransStream *s)
{
    LivePack &p = g_lp[s->id % 64];
    p.pkt.serial = live_unit_serial(s->unit);
    p.pkt.index = p.next++;
    s->packet = &p.pkt;
    return p.pkt.index + 1 < g_live_packets.load() ? TRANS_PACKET_MORE : 0;
}
int lp_prepare2(TransStream *s) { return lp_prepare(s); }
int lp_next2(TransStream *s) { return lp_next(s); }
// Reads the frame type from the unit header the buffers wrote; a null or unreadable unit is not a
// key unit.
int lp_key(const AvdmUnitDesc *u, uint32_t)
{
    AvdmUnitHeader h{};
    return u && avdm_unit_header_read(u->data, u->size, &h) == 0 && h.frame_type == AVDC_FRAME_KEY;
}
int lp_disc(trans_endpoint_desc *d, TransStream *)
{
    static_cast<LiveClient *>(d->priv)->discontinuities++;
    return 0;
}

// Runs on the transmit thread. A failing client counts nothing, and otherwise the whole unit is
// checked again for every packet, so bytes overwritten between two packets of a unit are caught
// too.
int live_send(trans_endpoint_desc *d, TransStream *)
{
    auto *c = static_cast<LiveClient *>(d->priv);
    if (c->fail.load())
        return -1;
    c->packets++;
    if (!live_unit_intact(d->cur_unit))
        c->corrupt++;
    if (d->last_packet) {
        // The test thread copies this list through snapshot while sends go on.
        std::lock_guard<std::mutex> l(c->lock);
        c->units.push_back(live_unit_serial(d->cur_unit));
    }
    return 0;
}

} // namespace

const trans_endpoint_ops k_live_client_ops = {live_send, nullptr, nullptr, nullptr};

std::vector<uint32_t> LiveClient::snapshot()
{
    std::lock_guard<std::mutex> l(lock);
    return units;
}

uint32_t live_unit_serial(const AvdmUnitDesc *d)
{
    return d && d->data && d->size >= AVDM_UNIT_HEADER_LEN + 4 ? get_be32(d->data + AVDM_UNIT_HEADER_LEN) : 0;
}

// The length in the header plus the header itself must equal the unit's size. The comparison
// begins at byte 4 because the first four payload bytes hold the serial instead of the pattern.
bool live_unit_intact(const AvdmUnitDesc *d)
{
    AvdmUnitHeader h{};
    if (!d || avdm_unit_header_read(d->data, d->size, &h) != 0 || h.length + AVDM_UNIT_HEADER_LEN != d->size ||
        h.length < 8)
        return false;
    const uint8_t *p = d->data + AVDM_UNIT_HEADER_LEN;
    uint32_t serial = get_be32(p);
    for (uint32_t i = 4; i < h.length; i++)
        if (p[i] != pattern(serial, i))
            return false;
    return true;
}

trans_stream_cbs live_cbs(int (*send_failed)(TransStream *, TransEndpoint *))
{
    trans_stream_cbs c{};
    c.prepare = lp_prepare;
    c.next_packet = lp_next;
    c.discontinuity = lp_disc;
    c.send_failed = send_failed;
    c.is_key_unit = lp_key;
    return c;
}

trans_stream_cbs live_cbs_other()
{
    trans_stream_cbs c{};
    c.prepare = lp_prepare2;
    c.next_packet = lp_next2;
    return c;
}

// The monotonic clock does not jump when the system time is set, so differences are fit for
// timeouts.
uint64_t TransLiveTest::now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// The base class starts the layer with the scripted ops, which are then swapped for the real ones.
// The encoder fakes must be in place before open_buffer creates a context.
void TransLiveTest::SetUp()
{
    TransTest::SetUp();
    // The real sources: the stream buffers and the storage answers.
    trans_set_source_ops(nullptr, nullptr);
    g_live_packets.store(1);
    inet_init(0);
    ASSERT_EQ(msg_box_init(10000), 0);
    avdm_set_source_ops(&k_source_ops);
}

void TransLiveTest::TearDown()
{
    // The layer goes first: it holds units of the buffers.
    trans_stop_unit_wakeups();
    // The base TearDown calls this again, so a second call has to be harmless.
    trans_deinit();
    // Goes through every buffer type whether or not the test opened it, and ignores the results.
    for (int i : {AVDM_TYPE_AUDIO, AVDM_TYPE_MAIN, AVDM_TYPE_MINOR, AVDM_TYPE_THIRD}) {
        avdm_stop_context(i);
        avdm_destroy_context(i);
    }
    avdm_set_source_ops(nullptr);
    for (auto &s : g_sources) {
        // From here on push_video finds no callback and returns -1, so no call can reach a
        // destroyed context.
        s.vcb.store(nullptr);
        s.acb.store(nullptr);
    }
    msg_box_close();
    TransTest::TearDown();
}

// The stream id equals the index for video buffers, which lets push_video find the callback by
// index.
void TransLiveTest::open_buffer(int index)
{
    if (index == AVDM_TYPE_AUDIO) {
        AvdcAudioAttr a{};
        a.stream_id = AVDC_STREAM_AUDIO_G711;
        a.codec = AVDC_CODEC_G711U;
        a.channels = 1;
        a.sample_rate = AVDC_SAMPLE_RATE_8000;
        a.bits_per_sample = 16;
        ASSERT_EQ(avdm_create_context(index, &a), 0);
    } else {
        AvdcVideoAttr a{};
        a.stream_id = static_cast<uint32_t>(index);
        a.width = 1280;
        a.height = 720;
        a.fps_num = 25;
        a.fps_den = 1;
        a.bitrate = 1024;
        a.codec = AVDC_CODEC_H264;
        ASSERT_EQ(avdm_create_context(index, &a), 0);
    }
    ASSERT_EQ(avdm_start_context(index), 0);
}

// len must be at least 4 for the serial, and at least 8 for live_unit_intact to accept the unit.
// The frame points into a local vector, so the callback has to be finished with the bytes when it
// returns.
int TransLiveTest::push_video(int index, uint32_t serial, bool key, uint32_t len)
{
    std::vector<uint8_t> p(len);
    for (uint32_t i = 0; i < len; i++)
        p[i] = pattern(serial, i);
    put_be32(p.data(), serial);
    AvdcVideoFrame f{};
    f.packs[0].data = p.data();
    f.packs[0].len = len;
    f.pack_count = 1;
    f.total_len = len;
    f.pts = serial * 40000ull;
    f.frame_type = key ? AVDC_FRAME_KEY : AVDC_FRAME_P;
    Source &s = g_sources[index];
    AvdcVideoCallback cb = s.vcb.load();
    return cb ? cb(s.vuser.load(), &f) : -1;
}

// As with the scripted clients, the descriptor keeps a plain pointer to the client, which must
// outlive the attachment.
int TransLiveTest::live_attach(LiveClient &c, int id)
{
    c.desc.stream_id = static_cast<uint32_t>(id);
    c.desc.priv = &c;
    return trans_attach_to_stream(&c.desc, &k_live_client_ops);
}
