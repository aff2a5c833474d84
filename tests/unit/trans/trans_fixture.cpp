/*
 * Replaces the transmit layer's sources, packing and clients with scripted ones that run without
 * real streams. A test adds units to g_src and runs passes; the layer pulls units through
 * fake_get_next, the pk_ callbacks cut them into FakePackets, and client_send records these per
 * client and in g_send_order. The fakes share global state, so SetUp clears what tests change
 * before it starts the layer, and TearDown stops the layer before it takes the hooks and ops away.
 */
#include "tests/unit/trans/trans_fixture.h"

#include <cstdlib>
#include <filesystem>

#include "platform/bytes.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "streaming/trans/stream_limits.h"

// Global because the ops functions receive just a handle, with no pointer through which a test
// could pass its own source.
FakeSource g_src;
uint32_t g_packets_per_unit = 1;
std::vector<SendRecord> g_send_order;
uint32_t g_keep_limit = 0;
int g_kept_calls = 0;
int g_send_failed_calls = 0;
std::mutex TransTest::log_lock;
std::vector<std::string> TransTest::logs;

// Serials start at 1 and equal the position plus one, which find relies on, so units may be
// appended but not removed. Appending to a deque keeps earlier elements in place, and cursors and
// descriptors already handed out stay valid.
uint32_t FakeSource::add(bool key)
{
    FakeUnit u;
    u.serial = static_cast<uint32_t>(units.size()) + 1;
    u.key = key;
    u.bytes.assign(AVDM_UNIT_HEADER_LEN + 8, 0);
    // Writes the payload length, 8, big-endian into the unit header. The serial then fills the
    // first four payload bytes, and the other four stay zero.
    put_be32(u.bytes.data() + 8, 8);
    put_be32(u.bytes.data() + AVDM_UNIT_HEADER_LEN, u.serial);
    units.push_back(std::move(u));
    return units.back().serial;
}

FakeUnit *FakeSource::find(uint32_t serial)
{
    if (serial == 0 || serial > units.size())
        return nullptr;
    return &units[serial - 1];
}

namespace {

// Reads the serial from the bytes the layer carries, not from the script. 0 means no unit, as real
// serials begin at 1.
uint32_t unit_serial(const AvdmUnitDesc *d)
{
    return d && d->data ? get_be32(d->data + AVDM_UNIT_HEADER_LEN) : 0;
}

// Serves live, playback and download attaches alike, so attach_calls counts them together.
int fake_attach(int, AvdmWakeCallback, void *)
{
    g_src.attach_calls++;
    return g_src.attach_handle;
}
int fake_detach(int)
{
    g_src.detach_calls++;
    return 0;
}
int fake_detach_download(int)
{
    g_src.detach_download_calls++;
    return 0;
}
int fake_start_play(StgPlayRequest *r)
{
    g_src.start_play_calls++;
    // Copied so that a test can look at the request after the call has returned.
    g_src.last_req = *r;
    return 0;
}
int fake_start_download(StgPlayRequest *r)
{
    g_src.start_download_calls++;
    g_src.last_req = *r;
    return 0;
}
int fake_pause(int)
{
    g_src.pause_calls++;
    return 0;
}
// There is one read position for all streams: a unit handed to one stream is not handed to
// another. Once the list is used up the scripted idle_result is returned, and units added later
// are picked up from there.
int fake_get_next(int, AvdmUnitCursor *c, AvdmUnitDesc *d)
{
    g_src.get_calls++;
    if (g_src.next >= g_src.units.size())
        return g_src.idle_result;
    FakeUnit &u = g_src.units[g_src.next++];
    d->data = u.bytes.data();
    d->size = static_cast<uint32_t>(u.bytes.size());
    d->pts = u.serial * 40000ull;
    c->node = &u;
    // fake_valid uses this as the serial to look up, which works for up to 65535 units in a test.
    c->node_seq = static_cast<uint16_t>(u.serial);
    c->attached = 1;
    c->codec = 0;
    return 0;
}
int fake_idr(int)
{
    g_src.idr_calls++;
    return 0;
}
int fake_hold(int, AvdmUnitCursor *)
{
    g_src.hold_calls++;
    return g_src.hold_result;
}
int fake_release(int, AvdmUnitCursor *)
{
    g_src.release_calls++;
    return 0;
}
// 0 means valid. Clearing a unit's valid flag, or a serial that is not in the list, gives -5.
int fake_valid(int, AvdmUnitCursor *c)
{
    FakeUnit *u = g_src.find(c->node_seq);
    return u && u->valid ? 0 : -5;
}
int fake_detach_cursor(int, AvdmUnitCursor *c)
{
    g_src.detach_cursor_calls++;
    c->attached = 0;
    return 0;
}

// Packet state per stream id.
struct PackState {
    uint32_t next = 0;
    FakePacket pkt{};
};
// Streams whose ids differ by a multiple of 64 would share an entry.
PackState g_pack[64];

// Restarts the packet numbering for each unit, so nothing from the previous unit or test carries
// over.
int pk_prepare(TransStream *s)
{
    g_pack[s->id % 64].next = 0;
    return s->unit && s->unit->data ? 0 : -1;
}
// With g_packets_per_unit at 3, indexes 0 and 1 return TRANS_PACKET_MORE and index 2 returns 0.
// The packet lives in the stream's single slot and is overwritten by the next call, so whoever
// needs it longer must copy it.
int pk_next(TransStream *s)
{
    PackState &p = g_pack[s->id % 64];
    p.pkt.serial = unit_serial(s->unit);
    p.pkt.index = p.next++;
    s->packet = &p.pkt;
    return p.pkt.index + 1 < g_packets_per_unit ? TRANS_PACKET_MORE : 0;
}
// Kept copies of the current unit's packets (callback 9).
std::deque<FakePacket> g_kept_packets;
void *pk_keep(TransStream *s, int index)
{
    g_kept_calls++;
    if (index < 0 || (uint32_t)index >= g_keep_limit)
        return nullptr;
    // Growing a deque at its end leaves the pointers returned for lower indexes valid; a vector
    // could move them.
    while (g_kept_packets.size() <= (size_t)index)
        g_kept_packets.emplace_back();
    g_kept_packets[(size_t)index] = *static_cast<FakePacket *>(s->packet);
    return &g_kept_packets[(size_t)index];
}
// Same behaviour at different addresses, for tests where two callback sets must not compare equal.
int pk_prepare2(TransStream *s) { return pk_prepare(s); }
int pk_next2(TransStream *s) { return pk_next(s); }

FakeClient *client_of(trans_endpoint_desc *d) { return static_cast<FakeClient *>(d->priv); }

int cb_begin(trans_endpoint_desc *, TransStream *) { return 0; }
int cb_end(TransStream *) { return 0; }
int cb_disc(trans_endpoint_desc *d, TransStream *)
{
    client_of(d)->discontinuities++;
    return 0;
}
uint32_t cb_tag(trans_endpoint_desc *, TransStream *s) { return unit_serial(s->unit); }
int cb_resync(trans_endpoint_desc *d, TransStream *, uint32_t)
{
    client_of(d)->resyncs++;
    return 0;
}
// Looks the key flag up in the script by serial; an unknown unit counts as no key unit.
int cb_key(const AvdmUnitDesc *u, uint32_t)
{
    FakeUnit *f = g_src.find(unit_serial(u));
    return f && f->key ? 1 : 0;
}

// The detach case comes first and returns without recording. Failed sends are not recorded either:
// with fail_from_index at 1, packet 0 of a unit is logged and packet 1 returns -1.
int client_send(trans_endpoint_desc *d, TransStream *)
{
    FakeClient *c = client_of(d);
    if (c->detach_in_send) {
        trans_deteach_from_stream(d);
        return 0;
    }
    if (c->attach_in_send) {
        FakeClient *n = c->attach_in_send;
        // Cleared before the attach so that it happens once. The new client joins this client's
        // stream, and the current send then carries on as usual.
        c->attach_in_send = nullptr;
        n->desc.stream_id = d->stream_id;
        n->desc.priv = n;
        trans_attach_to_stream(&n->desc, &k_client_ops);
    }
    auto *p = static_cast<FakePacket *>(d->send_data);
    if (c->fail || (c->fail_from_index >= 0 && p->index >= (uint32_t)c->fail_from_index))
        return -1;
    c->sent.push_back({p->serial, p->index, d->last_packet});
    g_send_order.push_back({c, p->serial, p->index});
    return 0;
}
void client_eos(trans_endpoint_desc *d) { client_of(d)->eos++; }

void log_hook(int, int, int, const char *, const char *text)
{
    // The lock lets threads log while a test counts lines.
    std::lock_guard<std::mutex> l(TransTest::log_lock);
    TransTest::logs.emplace_back(text);
}

} // namespace

// A unit counts as complete once its last packet was recorded, so one that failed partway is left
// out.
std::vector<uint32_t> FakeClient::units() const
{
    std::vector<uint32_t> out;
    for (auto &s : sent)
        if (s.last)
            out.push_back(s.serial);
    return out;
}

const trans_stream_ops k_fake_live_ops = {
    .attach = fake_attach,
    .detach = nullptr,
    .start_play = nullptr,
    .attach_download = nullptr,
    .detach_download = nullptr,
    .start_download = nullptr,
    .pause = nullptr,
    .get_next_unit = fake_get_next,
    .request_idr = fake_idr,
    .hold_unit = fake_hold,
    .release_unit = fake_release,
    .unit_is_valid = fake_valid,
    .detach_cursor = fake_detach_cursor,
};

// Shares fake_get_next, and with it the read position in g_src, with the live table. Holding,
// validity and key frame requests exist for live streams only.
const trans_stream_ops k_fake_playback_ops = {
    .attach = fake_attach,
    .detach = fake_detach,
    .start_play = fake_start_play,
    .attach_download = fake_attach,
    .detach_download = fake_detach_download,
    .start_download = fake_start_download,
    .pause = fake_pause,
    .get_next_unit = fake_get_next,
    .request_idr = nullptr,
    .hold_unit = nullptr,
    .release_unit = nullptr,
    .unit_is_valid = nullptr,
    .detach_cursor = nullptr,
};

const trans_endpoint_ops k_client_ops = {client_send, client_eos, nullptr, nullptr};

int note_send_failed(TransStream *, TransEndpoint *)
{
    g_send_failed_calls++;
    return 0;
}

trans_stream_cbs fake_cbs_basic()
{
    trans_stream_cbs c{};
    c.prepare = pk_prepare;
    c.next_packet = pk_next;
    return c;
}

trans_stream_cbs fake_cbs_keeping(int (*send_failed)(TransStream *, TransEndpoint *))
{
    trans_stream_cbs c = fake_cbs_full(send_failed);
    c.keep_packet = pk_keep;
    return c;
}

trans_stream_cbs fake_cbs_other()
{
    trans_stream_cbs c{};
    c.prepare = pk_prepare2;
    c.next_packet = pk_next2;
    return c;
}

// Value-initialised callbacks start out null, and each builder adds to the smaller set, so a
// change to the basic set also reaches this one and the keeping one.
trans_stream_cbs fake_cbs_full(int (*send_failed)(TransStream *, TransEndpoint *))
{
    trans_stream_cbs c = fake_cbs_basic();
    c.begin_endpoint = cb_begin;
    c.end_turn = cb_end;
    c.discontinuity = cb_disc;
    c.unit_tag = cb_tag;
    c.resync = cb_resync;
    c.send_failed = send_failed;
    c.is_key_unit = cb_key;
    return c;
}

// Counts matching lines, not matches: a line that holds the text twice adds 1.
int TransTest::count_logs(const std::string &needle)
{
    std::lock_guard<std::mutex> l(log_lock);
    int n = 0;
    for (auto &line : logs)
        if (line.find(needle) != std::string::npos)
            n++;
    return n;
}

void TransTest::SetUp()
{
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orva-trans-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/tmp");
    orva_set_root(root_.c_str());
    {
        std::lock_guard<std::mutex> l(log_lock);
        logs.clear();
    }
    msg_set_log_hook(log_hook);
    msg_set_debug_level(1, 4);    // the hook sees every line; keep stderr quiet
    msg_set_debug_level(11, 4);
    g_src = FakeSource{};
    g_packets_per_unit = 1;
    g_send_failed_calls = 0;
    g_send_order.clear();
    g_keep_limit = 0;
    g_kept_calls = 0;
    stream_limits_reset();
    // Installed before trans_init so that the layer does not start on other sources.
    trans_set_source_ops(&k_fake_live_ops, &k_fake_playback_ops);
    ASSERT_EQ(trans_init(), 0);
}

void TransTest::TearDown()
{
    // Runs while the fake ops and the root are still in place, as shutting down may call into
    // them.
    trans_deinit();
    trans_set_rtsp_fill_set_hook(nullptr);
    trans_set_rtsp_serve_hook(nullptr);
    trans_set_http_fill_set_hook(nullptr);
    trans_set_http_serve_hook(nullptr);
    trans_set_http_bad_fd_hook(nullptr);
    trans_set_source_ops(nullptr, nullptr);
    msg_set_log_hook(nullptr);
    orva_set_root(nullptr);
    std::filesystem::remove_all(root_);
}

// The descriptor points back to the client, so the client must stay at the same address until it
// is detached or the layer is shut down.
int TransTest::attach(FakeClient &c, int id)
{
    c.desc.stream_id = static_cast<uint32_t>(id);
    c.desc.priv = &c;
    return trans_attach_to_stream(&c.desc, &k_client_ops);
}

void TransTest::passes(int n)
{
    for (int i = 0; i < n; i++)
        trans_run_pass();
}
