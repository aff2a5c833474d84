// Transmit layer over a scripted source: registration and ids, the history
// ring, endpoints joining, lagging, failing and resynchronising, the end of
// a recorded stream, and the life of an unregistered stream. Passes are run
// on the test thread (trans_run_pass); the thread itself is exercised in
// trans_live_test.cpp.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <ostream>
#include <string>

#include "tests/unit/trans/trans_fixture.h"

namespace {

TransEndpoint *endpoint_of(int stream_id, const FakeClient &c)
{
    TransStream *s = trans_find_stream(stream_id);
    if (!s)
        return nullptr;
    list_for_each_entry(e, &s->endpoints, TransEndpoint, link) {
        if (e->desc == &c.desc)
            return e;
    }
    return nullptr;
}

int endpoint_count(int stream_id)
{
    TransStream *s = trans_find_stream(stream_id);
    int n = 0;
    if (s) {
        list_for_each_entry(e, &s->endpoints, TransEndpoint, link) {
            (void)e;
            n++;
        }
    }
    return n;
}

std::vector<uint32_t> range(uint32_t from, uint32_t to)
{
    std::vector<uint32_t> v(to - from + 1);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// Feeds one unit and runs one pass, n times; keys every `key_every` units
// (counting from the first).
void feed_and_pass(int n, uint32_t key_every = 0)
{
    for (int i = 0; i < n; i++) {
        uint32_t serial = static_cast<uint32_t>(g_src.units.size()) + 1;
        g_src.add(key_every && (serial - 1) % key_every == 0);
        trans_run_pass();
    }
}

// ---- registration ----

TEST_F(TransTest, SameCallbacksShareALiveStreamOtherCallbacksMakeANewOne)
{
    trans_stream_cbs a = fake_cbs_basic(), b = fake_cbs_other();
    int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr);
    ASSERT_EQ(id, 0);
    EXPECT_EQ(trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr), id);
    EXPECT_EQ(trans_find_stream(id)->ref_cnt, 2);
    EXPECT_EQ(count_logs("TRANSstream 0 already registered to TRANSMIT."), 1);
    EXPECT_EQ(count_logs("TRANSstream [0] ref cnt increased to [2]."), 1);

    int other = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &b, nullptr);
    EXPECT_EQ(other, 1);
    EXPECT_EQ(trans_find_stream(other)->ref_cnt, 1);
    // Same callbacks, other buffer: another stream.
    EXPECT_EQ(trans_register_rtsp_stream(TRANS_TYPE_MINOR, &a, nullptr), 2);
    EXPECT_EQ(trans_find_stream(2)->handle, TRANS_TYPE_MINOR);
    EXPECT_EQ(trans_stream_count(), 3);

    EXPECT_EQ(trans_unregister_stream(id), 0);
    EXPECT_EQ(trans_find_stream(id)->ref_cnt, 1);
    EXPECT_EQ(count_logs("TRANSstream [0] ref cnt decreased to [1]."), 1);
}

TEST_F(TransTest, StreamIdsAreTheSmallestFreeNumber)
{
    trans_stream_cbs a = fake_cbs_basic(), b = fake_cbs_other();
    ASSERT_EQ(trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr), 0);
    ASSERT_EQ(trans_register_rtsp_stream(TRANS_TYPE_MAIN, &b, nullptr), 1);
    ASSERT_EQ(trans_register_rtsp_stream(TRANS_TYPE_AUDIO, &a, nullptr), 2);
    ASSERT_EQ(trans_unregister_stream(1), 0);
    // Not reused while the record still exists ...
    EXPECT_EQ(trans_register_http_stream(TRANS_TYPE_MINOR, &a, nullptr), 3);
    trans_run_pass();
    EXPECT_EQ(trans_find_stream(1), nullptr);
    // ... and reused once the thread freed it.
    EXPECT_EQ(trans_register_http_stream(TRANS_TYPE_THIRD, &a, nullptr), 1);
}

TEST_F(TransTest, RegistrationErrors)
{
    trans_stream_cbs a = fake_cbs_basic();
    EXPECT_EQ(trans_register_rtsp_stream(6, &a, nullptr), -1);
    EXPECT_EQ(count_logs("TRANSinvalid stream type: 6."), 1);

    g_src.attach_handle = -1;
    EXPECT_EQ(trans_register_rtsp_stream(TRANS_TYPE_PLAYBACK, &a, nullptr), -1);

    const trans_stream_ops none{};
    trans_set_source_ops(&k_fake_live_ops, &none);
    EXPECT_EQ(trans_register_rtsp_stream(TRANS_TYPE_PLAYBACK, &a, nullptr), -1);
    EXPECT_EQ(trans_register_rtsp_stream(TRANS_TYPE_DOWNLOAD, &a, nullptr), -1);
    EXPECT_EQ(count_logs("TRANSnot register type: 4."), 1);
    EXPECT_EQ(count_logs("TRANSnot register type: 5."), 1);
    EXPECT_EQ(trans_stream_count(), 0);
}

TEST_F(TransTest, BadArgumentsAndUnknownStreams)
{
    FakeClient c;
    EXPECT_EQ(trans_attach_to_stream(nullptr, &k_client_ops), -1);
    EXPECT_EQ(trans_attach_to_stream(&c.desc, nullptr), -1);
    EXPECT_EQ(count_logs("[warning] !desc || !ops, return TRANS_EC_ERROR."), 2);
    EXPECT_EQ(trans_deteach_from_stream(nullptr), -1);
    EXPECT_EQ(count_logs("[warning] !desc, return TRANS_EC_ERROR."), 1);
    EXPECT_EQ(attach(c, 42), -2);
    EXPECT_EQ(count_logs("TRANSstream 42 not found."), 1);
    EXPECT_EQ(trans_unregister_stream(42), -2);
    EXPECT_EQ(trans_set_iframe_force(&c.desc), -2);
    EXPECT_EQ(trans_start_play(&c.desc), -2);
    EXPECT_EQ(trans_hold_unit(nullptr, nullptr), -1);
    EXPECT_EQ(trans_set_stream_pending(nullptr, nullptr), -1);
    EXPECT_EQ(count_logs("[warning] !stream || !endpoint return."), 2);
    EXPECT_EQ(trans_catch_up(nullptr, 1), -1);
    EXPECT_EQ(count_logs("[warning] !stream, return ERROR."), 1);
    EXPECT_EQ(trans_rm_empty_stream(nullptr), -1);
    EXPECT_EQ(count_logs("[warning] !stream return."), 1);
}

// ---- source operations through the endpoint calls ----

TEST_F(TransTest, PlayPauseDownloadAndKeyFrameRequestsPerSource)
{
    trans_stream_cbs a = fake_cbs_basic();
    FakeClient live, play, down;
    int lid = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr);
    g_src.attach_handle = 0x1207;
    int pid = trans_register_rtsp_stream(TRANS_TYPE_PLAYBACK, &a, nullptr);
    g_src.attach_handle = 9;
    int did = trans_register_http_stream(TRANS_TYPE_DOWNLOAD, &a, nullptr);
    EXPECT_EQ(g_src.attach_calls, 2);
    ASSERT_GE(attach(live, lid), 0);
    ASSERT_GE(attach(play, pid), 0);
    ASSERT_GE(attach(down, did), 0);

    // A live stream has no play operation: 0, nothing called.
    live.desc.play_req.stream_handle = 0xee;
    EXPECT_EQ(trans_start_play(&live.desc), 0);
    EXPECT_EQ(live.desc.play_req.stream_handle, 0);
    EXPECT_EQ(trans_start_download(&live.desc), 0);
    EXPECT_EQ(g_src.start_play_calls + g_src.start_download_calls, 0);
    EXPECT_EQ(trans_pause(&live.desc), -1);
    EXPECT_EQ(trans_set_iframe_force(&live.desc), 0);
    EXPECT_EQ(g_src.idr_calls, 1);

    play.desc.play_req.task = 1;
    EXPECT_EQ(trans_start_play(&play.desc), 0);
    EXPECT_EQ(g_src.start_play_calls, 1);
    EXPECT_EQ(g_src.last_req.task, 1);
    EXPECT_EQ(g_src.last_req.stream_handle, 0x07);   // low 8 bits of the handle
    EXPECT_EQ(trans_pause(&play.desc), 0);
    EXPECT_EQ(g_src.pause_calls, 1);
    EXPECT_EQ(trans_set_iframe_force(&play.desc), -1);

    down.desc.play_req.task = 2;
    EXPECT_EQ(trans_start_download(&down.desc), 0);
    EXPECT_EQ(g_src.start_download_calls, 1);
    EXPECT_EQ(g_src.last_req.stream_handle, 9);

    EXPECT_EQ(trans_unregister_stream(pid), 0);
    EXPECT_EQ(g_src.detach_calls, 1);
    EXPECT_EQ(trans_unregister_stream(did), 0);
    EXPECT_EQ(g_src.detach_download_calls, 1);
    // A second unregister finds no owner left and detaches nothing twice.
    EXPECT_EQ(trans_unregister_stream(pid), -2);
    EXPECT_EQ(g_src.detach_calls, 1);
}

// ---- history ----

TEST_F(TransTest, HistoryKeepsTheNinetyNineNewestUnits)
{
    trans_stream_cbs a = fake_cbs_basic();
    int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr);
    feed_and_pass(99);
    TransStream *s = trans_find_stream(id);
    EXPECT_EQ(s->count, 99);
    EXPECT_EQ(s->start, 0);
    feed_and_pass(1);   // the 100th
    EXPECT_EQ(s->count, 99);
    EXPECT_EQ(s->start, 1);
    EXPECT_EQ(s->write, 0);
    feed_and_pass(51);
    EXPECT_EQ(s->count, 99);
    // The oldest entry is unit 151 - 98 = 53, the newest 151.
    EXPECT_EQ(s->history[s->start].cursor.node_seq, 53);
    EXPECT_EQ(s->history[(s->write + 99) % 100].cursor.node_seq, 151);
}

// ---- endpoints in step ----

TEST_F(TransTest, EndpointAttachedBetweenUnitsGetsTheNextUnitFirst)
{
    g_packets_per_unit = 3;
    trans_stream_cbs a = fake_cbs_full(note_send_failed);
    int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr);
    FakeClient first, late;
    ASSERT_EQ(attach(first, id), 0);
    feed_and_pass(5, 2);
    ASSERT_EQ(attach(late, id), 1);
    passes(3);   // nothing new: nothing sent, nothing replayed
    EXPECT_TRUE(late.sent.empty());
    feed_and_pass(3, 2);
    EXPECT_EQ(first.units(), range(1, 8));
    EXPECT_EQ(late.units(), range(6, 8));
    ASSERT_EQ(late.sent.size(), 9u);
    for (size_t i = 0; i < late.sent.size(); i++) {
        EXPECT_EQ(late.sent[i].index, i % 3);
        EXPECT_EQ(late.sent[i].last, i % 3 == 2 ? 1u : 0u);
    }
}

TEST_F(TransTest, SendFailureMarksOnlyThatEndpoint)
{
    g_packets_per_unit = 3;
    trans_stream_cbs a = fake_cbs_full(note_send_failed);
    int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr);
    FakeClient bad, good;
    attach(bad, id);
    attach(good, id);
    bad.fail = true;
    feed_and_pass(1);
    EXPECT_EQ(good.units(), range(1, 1));
    EXPECT_EQ(good.sent.size(), 3u);
    EXPECT_EQ(g_send_failed_calls, 1);   // once for the unit, not per packet
    EXPECT_EQ(endpoint_of(id, bad)->failed, 1);
    EXPECT_EQ(endpoint_of(id, good)->failed, 0);
    feed_and_pass(4);
    EXPECT_EQ(good.units(), range(1, 5));
    EXPECT_TRUE(bad.sent.empty());
}

// Kept packets (callback 9): a unit's packets are built once and every
// in-step endpoint takes all of them in turn; what cannot be kept goes out
// packet by packet to every endpoint. Either way each endpoint gets the
// unit's packets once and in order, the last one marked, and an endpoint
// whose send fails in the middle of the unit loses only its own rest.
struct KeepCase {
    uint32_t packets;
    uint32_t keep_limit;   // packets the callback keeps (the rest: refused)
};

void PrintTo(const KeepCase &c, std::ostream *os) { *os << c.packets << " packets, " << c.keep_limit << " kept"; }

class TransKeep : public TransTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(TransKeep, EveryEndpointGetsTheUnitInOrderAndAFailureStaysItsOwn)
{
    const KeepCase c = GetParam();
    g_packets_per_unit = c.packets;
    g_keep_limit = c.keep_limit;
    trans_stream_cbs a = fake_cbs_keeping(note_send_failed);
    int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr);
    FakeClient one, bad, two;
    attach(one, id);
    attach(bad, id);
    attach(two, id);
    const uint32_t fails_at = std::min(2u, c.packets - 1);   // in the middle of the unit where it has one
    bad.fail_from_index = (int)fails_at;
    feed_and_pass(1);
    for (const FakeClient *cl : {&one, &two}) {
        ASSERT_EQ(cl->sent.size(), c.packets);
        for (uint32_t i = 0; i < c.packets; i++) {
            EXPECT_EQ(cl->sent[i].serial, 1u);
            EXPECT_EQ(cl->sent[i].index, i);
            EXPECT_EQ(cl->sent[i].last, i + 1 == c.packets ? 1u : 0u) << "packet " << i;
        }
    }
    ASSERT_EQ(bad.sent.size(), fails_at);
    for (uint32_t i = 0; i < fails_at; i++)
        EXPECT_EQ(bad.sent[i].index, i);
    EXPECT_EQ(g_send_failed_calls, 1);
    EXPECT_EQ(endpoint_of(id, bad)->failed, 1);
    EXPECT_EQ(endpoint_of(id, one)->pos, endpoint_of(id, two)->pos);
    EXPECT_NE(endpoint_of(id, bad)->pos, endpoint_of(id, one)->pos) << "the failed endpoint stays on its unit";
    // The kept packets go to one endpoint after the other; from the first
    // packet not kept on, every endpoint gets each packet in turn.
    const uint32_t kept = std::min(c.keep_limit, c.packets);
    std::vector<std::pair<const FakeClient *, uint32_t>> want;
    for (const FakeClient *cl : {&one, &bad, &two})
        for (uint32_t i = 0; i < kept && (cl != &bad || i < fails_at); i++)
            want.push_back({cl, i});
    for (uint32_t i = kept; i < c.packets; i++)
        for (const FakeClient *cl : {&one, &bad, &two})
            if (cl != &bad || i < fails_at)
                want.push_back({cl, i});
    ASSERT_EQ(g_send_order.size(), want.size());
    for (size_t k = 0; k < want.size(); k++) {
        EXPECT_EQ(g_send_order[k].client, want[k].first) << "send " << k;
        EXPECT_EQ(g_send_order[k].index, want[k].second) << "send " << k;
    }
    // The next units reach the endpoints in step as before.
    bad.fail_from_index = -1;
    feed_and_pass(3);
    EXPECT_EQ(one.units(), range(1, 4));
    EXPECT_EQ(two.units(), range(1, 4));
}

INSTANTIATE_TEST_SUITE_P(Table, TransKeep,
                         ::testing::Values(KeepCase{5, 0}, KeepCase{5, 3}, KeepCase{5, 5}, KeepCase{5, 100},
                                           KeepCase{1, 100}, KeepCase{3, 1}));

// An endpoint that takes whole units (send_unit) gets each unit that was
// kept whole in one call, its packets in order; one that declines a unit
// gets it packet by packet as before; a failed unit call fails the unit
// like a failed last packet. A unit not kept whole never goes whole.
struct UnitTaker {
    FakeClient c;
    int answer = 0;                     // what send_unit returns
    std::vector<std::vector<uint32_t>> calls;   // packet indexes per call
};

int take_unit(trans_endpoint_desc *d, TransStream *, void *const *packets, int n)
{
    auto *t = static_cast<UnitTaker *>(d->priv);
    if (t->answer == TRANS_UNIT_BY_PACKET)
        return t->answer;
    std::vector<uint32_t> idx;
    for (int i = 0; i < n; i++)
        idx.push_back(static_cast<FakePacket *>(packets[i])->index);
    t->calls.push_back(idx);
    EXPECT_EQ(d->send_data, packets[n - 1]);
    EXPECT_EQ(d->last_packet, 1u);
    return t->answer;
}

int unit_taker_send(trans_endpoint_desc *d, TransStream *)
{
    auto *t = static_cast<UnitTaker *>(d->priv);
    auto *p = static_cast<FakePacket *>(d->send_data);
    t->c.sent.push_back({p->serial, p->index, d->last_packet});
    return 0;
}

class TransWholeUnit : public TransTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(TransWholeUnit, TakenDeclinedOrFailed)
{
    const uint32_t keep_limit = GetParam();
    g_packets_per_unit = 4;
    g_keep_limit = keep_limit;
    trans_stream_cbs a = fake_cbs_keeping(note_send_failed);
    int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr);
    const trans_endpoint_ops ops = {unit_taker_send, nullptr, nullptr, take_unit};
    UnitTaker taker, decliner, failer;
    decliner.answer = TRANS_UNIT_BY_PACKET;
    failer.answer = -2;
    for (UnitTaker *t : {&taker, &decliner, &failer}) {
        t->c.desc.stream_id = (uint32_t)id;
        t->c.desc.priv = t;
        ASSERT_GE(trans_attach_to_stream(&t->c.desc, &ops), 0);
    }
    feed_and_pass(1);
    const bool whole = keep_limit >= 4;
    if (whole) {
        EXPECT_EQ(failer.calls.size(), 1u);
        EXPECT_EQ(g_send_failed_calls, 1) << "once for the unit";
        EXPECT_EQ(endpoint_of(id, failer.c)->failed, 1);
        EXPECT_NE(endpoint_of(id, failer.c)->pos, endpoint_of(id, taker.c)->pos) << "the failed endpoint stays on its unit";
    }
    failer.answer = 0;
    feed_and_pass(1);
    if (whole) {
        const std::vector<std::vector<uint32_t>> two_units = {{0, 1, 2, 3}, {0, 1, 2, 3}};
        EXPECT_EQ(taker.calls, two_units);
        EXPECT_TRUE(taker.c.sent.empty()) << "a unit taken whole is not also sent by packet";
    } else {
        EXPECT_TRUE(taker.calls.empty());
        EXPECT_EQ(taker.c.units(), range(1, 2));
    }
    EXPECT_TRUE(decliner.calls.empty());
    EXPECT_EQ(decliner.c.units(), range(1, 2));
    ASSERT_EQ(decliner.c.sent.size(), 8u);
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(decliner.c.sent[i].index, i % 4);
    EXPECT_EQ(endpoint_of(id, taker.c)->pos, endpoint_of(id, decliner.c)->pos);
}

INSTANTIATE_TEST_SUITE_P(KeptOrNot, TransWholeUnit, ::testing::Values(100u, 4u, 2u, 0u));

TEST_F(TransTest, ParameterSetReadersOnlyGetOneCallPerUnit)
{
    // Callbacks 0 and 1 that return 0 and nothing else.
    trans_stream_cbs a = fake_cbs_basic();
    int id = trans_register_rtsp_stream(TRANS_TYPE_MINOR, &a, nullptr);
    FakeClient c;
    attach(c, id);
    g_packets_per_unit = 1;
    feed_and_pass(4);
    EXPECT_EQ(c.units(), range(1, 4));
    EXPECT_EQ(c.sent.size(), 4u);
}

// ---- catching up ----

struct CatchUpCase {
    uint32_t packets;
    size_t units_per_pass;
};

void PrintTo(const CatchUpCase &c, std::ostream *os) { *os << c.packets << " packets per unit"; }

class TransCatchUp : public TransTest, public ::testing::WithParamInterface<CatchUpCase> {};

TEST_P(TransCatchUp, IsBoundedPerPassAndEndsInStep)
{
    const CatchUpCase c = GetParam();
    g_packets_per_unit = c.packets;
    trans_stream_cbs a = fake_cbs_full(note_send_failed);
    int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr);
    FakeClient slow, fast;
    attach(slow, id);
    attach(fast, id);
    slow.fail = true;
    feed_and_pass(11);
    slow.fail = false;

    size_t before = 0;
    for (int pass = 0; pass < 6; pass++) {
        feed_and_pass(1);
        EXPECT_EQ(slow.units().size() - before, c.units_per_pass) << "pass " << pass;
        before = slow.units().size();
    }
    // Catch-up runs on passes that fetched a unit: with two units per pass
    // the endpoint gains one per new unit and is in step again; with one it
    // keeps its distance. Either way every unit arrives once, in order.
    feed_and_pass(40);
    EXPECT_EQ(slow.units(), range(1, c.units_per_pass == 2 ? 57 : 46));
    EXPECT_EQ(fast.units(), range(1, 57));
    if (c.units_per_pass == 2) {
        EXPECT_EQ(endpoint_of(id, slow)->lagging, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Budget, TransCatchUp,
                         ::testing::Values(CatchUpCase{1, 2}, CatchUpCase{29, 2}, CatchUpCase{30, 1},
                                           CatchUpCase{40, 1}),
                         [](const ::testing::TestParamInfo<CatchUpCase> &i) {
                             return "Packets" + std::to_string(i.param.packets);
                         });

// An endpoint whose unit is gone from the buffer resumes at the newest
// decodable unit, whichever send-failed callback the stream uses.
class TransResume : public TransTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TransResume, OverwrittenEndpointResumesAtTheNewestDecodableUnit)
{
    const bool holds = GetParam();
    trans_stream_cbs a = fake_cbs_full(holds ? trans_hold_unit : note_send_failed);
    int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr);
    FakeClient c, other;
    attach(c, id);
    attach(other, id);
    c.fail = true;
    feed_and_pass(11, 4);   // keys 1, 5, 9
    EXPECT_EQ(endpoint_of(id, c)->holding, holds ? 1 : 0);
    EXPECT_EQ(g_src.hold_calls, holds ? 1 : 0);
    for (uint32_t s = 1; s <= 6; s++)
        g_src.find(s)->valid = false;
    c.fail = false;
    feed_and_pass(1);
    EXPECT_EQ(c.discontinuities, 1);
    EXPECT_TRUE(c.sent.empty());
    feed_and_pass(5);
    ASSERT_FALSE(c.units().empty());
    EXPECT_EQ(c.units().front(), 9u);
    EXPECT_EQ(c.units(), range(9, 17));
    EXPECT_EQ(other.units(), range(1, 17));
    EXPECT_EQ(endpoint_of(id, c)->holding, 0);
    EXPECT_EQ(g_src.release_calls, g_src.hold_calls);
}

INSTANTIATE_TEST_SUITE_P(SendFailed, TransResume, ::testing::Bool());

TEST_F(TransTest, HeldUnitOlderThanTheHistoryResyncs)
{
    trans_stream_cbs a = fake_cbs_full(trans_hold_unit);
    int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr);
    FakeClient c;
    attach(c, id);
    c.fail = true;
    feed_and_pass(125, 10);   // keys 1, 11, ..., 121; history from 27 to 125
    c.fail = false;
    // Unit 126: the held unit 1 goes out, is found older than the history,
    // and the endpoint goes on from the newest key unit.
    feed_and_pass(1);
    EXPECT_EQ(c.resyncs, 1);
    ASSERT_EQ(c.units().size(), 2u);
    EXPECT_EQ(c.units()[0], 1u);
    EXPECT_EQ(c.units()[1], 121u);
    EXPECT_EQ(g_src.release_calls, g_src.hold_calls);
}

TEST_F(TransTest, EndpointLeftBehindByTheRingMovesToADecodableUnit)
{
    trans_stream_cbs a = fake_cbs_full(note_send_failed);
    int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr);
    FakeClient c;
    attach(c, id);
    c.fail = true;
    feed_and_pass(100, 10);   // keys 1, 11, ..., 91; unit 1 leaves the ring
    EXPECT_EQ(c.discontinuities, 1);
    c.fail = false;
    feed_and_pass(10);
    ASSERT_FALSE(c.units().empty());
    EXPECT_EQ(c.units().front(), 91u);
    const std::vector<uint32_t> got = c.units();
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
}

// The same beside endpoints in step, whether the units' packets are kept
// (one walk per unit) or go out packet by packet: the walk over the
// endpoints when the oldest unit leaves the ring is left out only while no
// endpoint can stand on it, so the one behind must still be moved, and the
// endpoints in step must not be.
class TransBehind : public TransTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(TransBehind, AnEndpointLeftBehindBesideOthersInStepIsMoved)
{
    g_packets_per_unit = 3;
    g_keep_limit = GetParam();
    trans_stream_cbs a = fake_cbs_keeping(note_send_failed);
    int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr);
    FakeClient one, behind, two;
    attach(one, id);
    feed_and_pass(5, 10);   // the ring is not full yet; `one` in step
    attach(behind, id);
    attach(two, id);
    behind.fail = true;
    feed_and_pass(110, 10);   // keys 1, 11, ...; its unit 6 leaves the ring
    EXPECT_EQ(behind.discontinuities, 1);
    EXPECT_EQ(one.discontinuities, 0);
    EXPECT_EQ(two.discontinuities, 0);
    behind.fail = false;
    feed_and_pass(10);
    EXPECT_EQ(one.units(), range(1, 125));
    EXPECT_EQ(two.units(), range(6, 125));
    const std::vector<uint32_t> got = behind.units();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ((got.front() - 1) % 10, 0u) << "it starts again at a key unit";
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    EXPECT_GE(got.back(), 115u) << "it catches up (a bounded number of units per new unit)";
}

INSTANTIATE_TEST_SUITE_P(KeptOrNot, TransBehind, ::testing::Values(0u, 100u));

TEST_F(TransTest, AFailedHoldHoldsNothing)
{
    g_src.hold_result = -5;
    trans_stream_cbs a = fake_cbs_full(trans_hold_unit);
    int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr);
    FakeClient c;
    attach(c, id);
    c.fail = true;
    feed_and_pass(2);
    EXPECT_EQ(endpoint_of(id, c)->holding, 0);
    EXPECT_EQ(trans_deteach_from_stream(&c.desc), 0);
    EXPECT_EQ(g_src.release_calls, 0);
}

TEST_F(TransTest, DetachGivesBackAHeldUnit)
{
    trans_stream_cbs a = fake_cbs_full(trans_hold_unit);
    int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr);
    FakeClient c;
    attach(c, id);
    c.fail = true;
    feed_and_pass(3);
    ASSERT_EQ(g_src.hold_calls, 1);
    EXPECT_EQ(trans_deteach_from_stream(&c.desc), 0);
    EXPECT_EQ(g_src.release_calls, 1);
    EXPECT_EQ(endpoint_count(id), 0);
}

struct ResyncCase {
    const char *name;
    std::vector<uint32_t> keys;
    uint32_t invalid_up_to;   // units 1..n are invalid
    bool with_key_test;
    uint32_t want;            // serial of the chosen slot
};

void PrintTo(const ResyncCase &c, std::ostream *os) { *os << c.name; }

class TransResyncSlot : public TransTest, public ::testing::WithParamInterface<ResyncCase> {};

TEST_P(TransResyncSlot, Table)
{
    const ResyncCase &rc = GetParam();
    trans_stream_cbs a = fake_cbs_full(note_send_failed);
    if (!rc.with_key_test)
        a.is_key_unit = nullptr;
    int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr);
    for (uint32_t s = 1; s <= 12; s++) {
        g_src.add(std::find(rc.keys.begin(), rc.keys.end(), s) != rc.keys.end());
        trans_run_pass();
    }
    for (uint32_t s = 1; s <= rc.invalid_up_to; s++)
        g_src.find(s)->valid = false;
    TransStream *st = trans_find_stream(id);
    EXPECT_EQ(st->history[trans_find_resync_slot(st)].cursor.node_seq, rc.want);
}

INSTANTIATE_TEST_SUITE_P(
    Walk, TransResyncSlot,
    ::testing::Values(ResyncCase{"NewestKeyInValidRange", {1, 5, 9}, 6, true, 9},
                      ResyncCase{"NewestIsKey", {3, 12}, 0, true, 12},
                      ResyncCase{"InvalidUnitStopsTheWalk", {1, 5}, 6, true, 12},
                      ResyncCase{"NoKeyAtAll", {}, 0, true, 12},
                      ResyncCase{"OldestSlotIsNotExamined", {1}, 0, true, 12},
                      ResyncCase{"SecondOldestIsExamined", {2}, 0, true, 2},
                      ResyncCase{"WithoutKeyTest", {1, 5, 9}, 0, false, 12}),
    [](const ::testing::TestParamInfo<ResyncCase> &i) { return std::string(i.param.name); });

// ---- recorded sources ----

TEST_F(TransTest, EndOfStreamIsReportedOncePerEndpoint)
{
    trans_stream_cbs a = fake_cbs_full(trans_set_stream_pending);
    int id = trans_register_rtsp_stream(TRANS_TYPE_PLAYBACK, &a, nullptr);
    FakeClient c, mute;
    attach(c, id);
    const trans_endpoint_ops no_eos{k_client_ops.send, nullptr, nullptr, nullptr};
    mute.desc.stream_id = static_cast<uint32_t>(id);
    mute.desc.priv = &mute;
    ASSERT_GE(trans_attach_to_stream(&mute.desc, &no_eos), 0);
    feed_and_pass(2);
    g_src.idle_result = TRANS_SOURCE_EOS;
    passes(3);
    EXPECT_EQ(c.eos, 1);
    EXPECT_EQ(c.desc.play_req.end_of_stream, 1);
    EXPECT_EQ(mute.desc.play_req.end_of_stream, 0);
    EXPECT_EQ(c.units(), range(1, 2));
}

TEST_F(TransTest, PendingStreamServesItsNewestUnitAgain)
{
    trans_stream_cbs a = fake_cbs_full(trans_set_stream_pending);
    a.is_key_unit = nullptr;
    int id = trans_register_rtsp_stream(TRANS_TYPE_PLAYBACK, &a, nullptr);
    FakeClient c;
    attach(c, id);
    c.fail = true;
    feed_and_pass(1);
    EXPECT_EQ(trans_find_stream(id)->pending, 1);
    g_src.add(false);
    const int gets = g_src.get_calls;
    passes(3);
    EXPECT_EQ(g_src.get_calls, gets);   // nothing fetched while pending
    c.fail = false;
    trans_run_pass();                    // unit 1 again, now sent
    EXPECT_EQ(trans_find_stream(id)->pending, 0);
    trans_run_pass();                    // then unit 2
    EXPECT_EQ(c.units(), range(1, 2));
}

// ---- life of an unregistered stream ----

TEST_F(TransTest, UnregisteredStreamRunsUntilItsLastEndpointDetaches)
{
    trans_stream_cbs a = fake_cbs_full(note_send_failed);
    int id = trans_register_rtsp_stream(TRANS_TYPE_AUDIO, &a, nullptr);
    FakeClient x, y, z;
    attach(x, id);
    attach(y, id);
    feed_and_pass(2);
    ASSERT_EQ(trans_unregister_stream(id), 0);
    EXPECT_EQ(trans_find_stream(id)->ref_cnt, 0);
    EXPECT_EQ(endpoint_of(id, x)->closing, 1);
    EXPECT_EQ(attach(z, id), -2);   // no new endpoints on it
    feed_and_pass(2);
    EXPECT_EQ(x.units(), range(1, 4));
    EXPECT_EQ(trans_deteach_from_stream(&x.desc), 0);
    passes(2);
    ASSERT_NE(trans_find_stream(id), nullptr);
    feed_and_pass(1);
    EXPECT_EQ(y.units(), range(1, 5));
    EXPECT_EQ(trans_deteach_from_stream(&y.desc), 0);
    trans_run_pass();
    EXPECT_EQ(trans_find_stream(id), nullptr);
    EXPECT_EQ(trans_stream_count(), 0);
    EXPECT_EQ(count_logs("TRANSstream [0] to be destroyed, ref_cnt = 0."), 1);
    EXPECT_EQ(g_src.detach_cursor_calls, 1);   // its last unit is let go
}

TEST_F(TransTest, EndpointIdsSkipClosingEndpointsAndDetachStaysOnItsStream)
{
    trans_stream_cbs a = fake_cbs_basic(), b = fake_cbs_other();
    int s0 = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr);
    int s1 = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &b, nullptr);
    FakeClient p, q, r;
    EXPECT_EQ(attach(p, s0), 0);
    EXPECT_EQ(attach(q, s1), 1);
    trans_unregister_stream(s1);
    EXPECT_EQ(attach(r, s0), 1);   // q is closing: its number is free again
    EXPECT_EQ(trans_deteach_from_stream(&r.desc), 0);
    EXPECT_EQ(endpoint_count(s0), 1);
    EXPECT_EQ(endpoint_count(s1), 1);
}

TEST_F(TransTest, DetachTakesOnlyItsOwnEndpointWhenIdsRepeat)
{
    // Two owners of one live stream: when one of them leaves, the endpoints
    // are marked closing and their ids are given out again.
    trans_stream_cbs a = fake_cbs_basic();
    int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr);
    ASSERT_EQ(trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr), id);
    FakeClient old_one, new_one;
    ASSERT_EQ(attach(old_one, id), 0);
    ASSERT_EQ(trans_unregister_stream(id), 0);
    ASSERT_EQ(attach(new_one, id), 0);   // the same number
    EXPECT_EQ(trans_deteach_from_stream(&new_one.desc), 0);
    ASSERT_EQ(endpoint_count(id), 1);
    EXPECT_NE(endpoint_of(id, old_one), nullptr);
    feed_and_pass(1);
    EXPECT_EQ(old_one.units(), range(1, 1));
}

TEST_F(TransTest, DetachFromInsideASendIsSafe)
{
    g_packets_per_unit = 4;
    trans_stream_cbs a = fake_cbs_full(note_send_failed);
    int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr);
    FakeClient leaving, staying;
    attach(leaving, id);
    attach(staying, id);
    feed_and_pass(1);
    leaving.detach_in_send = true;
    feed_and_pass(2);
    EXPECT_EQ(endpoint_count(id), 1);
    EXPECT_EQ(leaving.units(), range(1, 1));
    EXPECT_EQ(staying.units(), range(1, 3));
}

TEST_F(TransTest, EndpointAttachedFromInsideASendStartsWithTheNextUnit)
{
    g_packets_per_unit = 2;
    trans_stream_cbs a = fake_cbs_full(note_send_failed);
    int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr);
    FakeClient host, guest;
    attach(host, id);
    feed_and_pass(9);
    host.attach_in_send = &guest;   // joins during unit 10
    feed_and_pass(1);
    EXPECT_TRUE(guest.sent.empty());
    feed_and_pass(2);
    EXPECT_EQ(guest.units(), range(11, 12));
    EXPECT_EQ(host.units(), range(1, 12));
}

// ---- HTTP streams and hooks ----

int g_serve_calls = 0;
int count_serve(fd_set *)
{
    g_serve_calls++;
    return 0;
}

TEST_F(TransTest, HttpStreamsAreLeftToTheirOwnTransmit)
{
    trans_stream_cbs a = fake_cbs_basic();
    int id = trans_register_http_stream(TRANS_TYPE_MAIN, &a, nullptr);
    FakeClient c;
    c.desc.owner = nullptr;
    ASSERT_EQ(attach(c, id), 0);
    g_src.add(true);
    g_serve_calls = 0;
    trans_set_rtsp_serve_hook(count_serve);
    trans_set_http_serve_hook(count_serve);
    passes(2);
    EXPECT_EQ(g_serve_calls, 4);
    EXPECT_EQ(g_src.get_calls, 0);   // the layer pulls nothing for it
    EXPECT_TRUE(c.sent.empty());
    EXPECT_GE(count_logs("[Transmit]params error!"), 2);   // its transmit ran per pass
    EXPECT_EQ(trans_deteach_from_stream(&c.desc), 0);
}

TEST_F(TransTest, DeinitFreesEverythingAndGivesBackStorageClients)
{
    trans_stream_cbs a = fake_cbs_full(trans_hold_unit);
    int live = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr);
    int play = trans_register_rtsp_stream(TRANS_TYPE_PLAYBACK, &a, nullptr);
    FakeClient c, d;
    attach(c, live);
    attach(d, play);
    c.fail = true;
    feed_and_pass(2);
    EXPECT_EQ(trans_deinit(), 0);
    EXPECT_EQ(trans_get_state(), TRANS_STATE_NONE);
    EXPECT_EQ(trans_stream_count(), 0);
    EXPECT_EQ(g_src.detach_calls, 1);
    EXPECT_EQ(g_src.release_calls, g_src.hold_calls);
    EXPECT_EQ(count_logs("TRANStransmit deinits."), 1);
    EXPECT_EQ(trans_init(), 0);
    EXPECT_EQ(trans_register_rtsp_stream(TRANS_TYPE_MAIN, &a, nullptr), 0);
}

// ---- network helper ----

TEST(TransNet, LocalAddressesLeaveOutLoopback)
{
    char addrs[4][64];
    char name[64] = "";
    std::memset(addrs, 0, sizeof addrs);
    int n = net_get_local_ipv4(addrs, name, 4);
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 4);
    for (int i = 0; i < n; i++) {
        EXPECT_NE(std::string(addrs[i]), "127.0.0.1");
        EXPECT_NE(std::string(addrs[i]).find('.'), std::string::npos);
    }
    if (n > 0) {
        EXPECT_NE(name[0], '\0');
    }
    EXPECT_EQ(net_get_local_ipv4(addrs, nullptr, 0), 0);
    if (n > 1) {
        char one[1][64];
        EXPECT_EQ(net_get_local_ipv4(one, nullptr, 1), 1);
    }
}

} // namespace

namespace {

// Readers joining a live stream: while a key frame forced by one join has
// not arrived, the joins after it wait for it; the next join after it arrived
// forces again.
TEST_F(TransTest, JoinsWhileAForcedKeyFrameIsAwaitedShareIt)
{
    trans_stream_cbs cbs = fake_cbs_full(note_send_failed);
    int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &cbs, nullptr);
    ASSERT_GE(id, 0);
    constexpr int kReaders = 50;
    std::vector<FakeClient> readers(kReaders);
    for (FakeClient &c : readers)
        ASSERT_GE(attach(c, id), 0);

    struct Step {
        const char *what;
        int joins;          // readers that join now
        bool key_before;    // a key unit arrives first
        bool p_before;      // a predicted unit arrives first
        int idr_after;      // key frames forced so far
    } steps[] = {
        {"a crowd joins at once", kReaders, false, false, 1},
        {"a predicted unit: still awaited", 5, false, true, 1},
        {"the key unit arrived: the next join forces", 1, true, false, 2},
        {"and the ones after it wait again", 20, false, false, 2},
    };
    int next = 0;
    for (const Step &st : steps) {
        if (st.key_before || st.p_before) {
            g_src.add(st.key_before);
            trans_run_pass();
        }
        for (int i = 0; i < st.joins; i++)
            EXPECT_EQ(trans_join_iframe(&readers[next++ % kReaders].desc), 0) << st.what;
        EXPECT_EQ(g_src.idr_calls, st.idr_after) << st.what;
    }
    TransStream *s = trans_find_stream(id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->keys_forced, 2u);
    EXPECT_EQ(s->keys_coalesced, static_cast<uint32_t>(kReaders + 5 + 20 - 1));

    // A request the source never answers holds joins back for the wait only.
    s->key_forced_ms -= TRANS_JOIN_KEY_WAIT_MS;
    EXPECT_EQ(trans_join_iframe(&readers[0].desc), 0);
    EXPECT_EQ(g_src.idr_calls, 3);
    EXPECT_EQ(trans_set_iframe_force(&readers[0].desc), 0);   // an explicit request is never held back
    EXPECT_EQ(g_src.idr_calls, 4);
}

} // namespace
