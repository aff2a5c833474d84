// The stream handles over a recording operations table.
#include <stddef.h>

#include <vector>

#include "media/avdc/avdc.h"
#include "media/mpp/mpp.h"
#include "tests/unit/capture/capture_fixture.h"

namespace captest {
namespace {

// One record per table call, kept in call order. The two pointers are stored as bare addresses to
// compare with what a test passed in; nothing here reads through them.
struct Call {
    int slot;
    uint32_t id;
    const void *a1;
    const void *a2;
};

// No lock guards the list, so the slots must be called on the test's own thread.
std::vector<Call> g_calls;
// What each slot answers, by slot number. A test plants a failure here, and SetUp puts every entry
// back to 0.
int g_result[MPP_OPS_SLOTS];
int g_fetches = 0;

// Logs the call first and answers afterwards, so a slot told to fail still shows up in g_calls.
// That lets a test tell a call that failed from one that was not made.
int rec(int slot, uint32_t id, const void *a1 = nullptr, const void *a2 = nullptr)
{
    g_calls.push_back({slot, id, a1, a2});
    return g_result[slot];
}

// The first argument of rec is the position of the member in MppOps, which SlotOrderOfBothTables
// checks, so a new member means renumbering those after it. Slots 0, 1 and 18 take no id and
// record 0; slot 17 records its device number as the id. The lambdas capture nothing, which is
// what lets them convert to plain function pointers.
const MppOps k_fake = {
    .sys_init = [] { return rec(0, 0); },
    .sys_exit = [] { return rec(1, 0); },
    .mpp_video_stream_init = [](uint32_t id, const AvdcVideoAttr *a) { return rec(2, id, a); },
    .mpp_video_stream_start = [](uint32_t id) { return rec(3, id); },
    .mpp_video_stream_stop = [](uint32_t id) { return rec(4, id); },
    .mpp_video_stream_exit = [](uint32_t id) { return rec(5, id); },
    .mpp_video_requestIDR = [](uint32_t id) { return rec(6, id); },
    .mpp_video_stream_reconfig = [](uint32_t id, const AvdcVideoAttr *a) { return rec(7, id, a); },
    .mpp_video_set_callback = [](uint32_t id, AvdcVideoCallback cb, void *u) {
        return rec(8, id, reinterpret_cast<const void *>(cb), u);
    },
    .mpp_video_unset_callback = [](uint32_t id) { return rec(9, id); },
    .mpp_audio_stream_init = [](uint32_t id, const AvdcAudioAttr *a) { return rec(10, id, a); },
    .mpp_audio_stream_start = [](uint32_t id) { return rec(11, id); },
    .mpp_audio_stream_stop = [](uint32_t id) { return rec(12, id); },
    .mpp_audio_stream_exit = [](uint32_t id) { return rec(13, id); },
    .mpp_audio_set_attr = [](uint32_t id, const AvdcAudioAttr *a) { return rec(14, id, a); },
    .mpp_audio_set_callback = [](uint32_t id, AvdcAudioCallback cb, void *u) {
        return rec(15, id, reinterpret_cast<const void *>(cb), u);
    },
    .mpp_audio_unset_callback = [](uint32_t id) { return rec(16, id); },
    .mpp_audioin_device_update = [](uint32_t d) { return rec(17, d); },
    .mpp_op_nop = [] { return rec(18, 0); },
};

// Counts its calls so that a test can tell a fresh fetch from a reused table. k_fake has static
// storage, so the pointer handed out stays valid between tests.
int fake_get_ops(const MppOps **out)
{
    g_fetches++;
    *out = &k_fake;
    return 0;
}

int video_cb(void *, const AvdcVideoFrame *)
{
    return 0;
}
int audio_cb(void *, const AvdcAudioFrame *)
{
    return 0;
}

// Puts the recording table under the handle layer on top of the base fixture. The tests call
// avdc_load themselves instead of the base class's load(), so loaded_ stays false and no data
// store is built.
class AvdcTest : public CaptureTest {
protected:
    void SetUp() override
    {
        CaptureTest::SetUp();
        g_calls.clear();
        // An answer left behind by an earlier test, such as the -7 for slot 0, would otherwise
        // carry over into this one.
        for (int &r : g_result)
            r = 0;
        g_fetches = 0;
        // Must come before the first avdc_load of a test, because the load fetches the table from
        // this source and later loads reuse it.
        avdc_set_ops_source(fake_get_ops);
    }
    void TearDown() override
    {
        // The base class unloads only when loaded_ is set, which these tests do not do. Running it
        // first also means the fake table is still the source when the unload happens.
        avdc_unload();
        CaptureTest::TearDown();
    }
    // The braces zero all other fields. The address of user_ serves as a recognisable user
    // pointer; its value is not read.
    AvdcVideoAttr vattr(uint32_t id)
    {
        AvdcVideoAttr a{};
        a.stream_id = id;
        a.callback = video_cb;
        a.user = &user_;
        return a;
    }
    AvdcAudioAttr aattr(uint32_t id)
    {
        AvdcAudioAttr a{};
        a.stream_id = id;
        a.callback = audio_cb;
        a.user = &user_;
        return a;
    }
    int user_ = 0;
};

// Both tables are treated as plain arrays of pointers, so member i must sit at i * sizeof(void *).
// With 8-byte pointers, mpp_video_set_callback is slot 8 and has offset 64. Moving or inserting a
// member breaks the match from that point on.
TEST_F(AvdcTest, SlotOrderOfBothTables)
{
    // Code of other subsystems indexes these tables by slot.
    const size_t mpp[] = {
        offsetof(MppOps, sys_init), offsetof(MppOps, sys_exit), offsetof(MppOps, mpp_video_stream_init),
        offsetof(MppOps, mpp_video_stream_start), offsetof(MppOps, mpp_video_stream_stop),
        offsetof(MppOps, mpp_video_stream_exit), offsetof(MppOps, mpp_video_requestIDR),
        offsetof(MppOps, mpp_video_stream_reconfig), offsetof(MppOps, mpp_video_set_callback),
        offsetof(MppOps, mpp_video_unset_callback), offsetof(MppOps, mpp_audio_stream_init),
        offsetof(MppOps, mpp_audio_stream_start), offsetof(MppOps, mpp_audio_stream_stop),
        offsetof(MppOps, mpp_audio_stream_exit), offsetof(MppOps, mpp_audio_set_attr),
        offsetof(MppOps, mpp_audio_set_callback), offsetof(MppOps, mpp_audio_unset_callback),
        offsetof(MppOps, mpp_audioin_device_update), offsetof(MppOps, mpp_op_nop)};
    for (size_t i = 0; i < MPP_OPS_SLOTS; i++) {
        EXPECT_EQ(mpp[i], i * sizeof(void *)) << "MppOps slot " << i;
    }
    const size_t avdc[] = {
        offsetof(AvdcHandlerOps, avdc_video_init), offsetof(AvdcHandlerOps, avdc_video_start),
        offsetof(AvdcHandlerOps, avdc_video_stop), offsetof(AvdcHandlerOps, avdc_video_exit),
        offsetof(AvdcHandlerOps, avdc_video_request_idr), offsetof(AvdcHandlerOps, avdc_video_reconfig),
        offsetof(AvdcHandlerOps, avdc_video_set_callback), offsetof(AvdcHandlerOps, avdc_audio_init),
        offsetof(AvdcHandlerOps, avdc_audio_start), offsetof(AvdcHandlerOps, avdc_audio_stop),
        offsetof(AvdcHandlerOps, avdc_audio_exit), offsetof(AvdcHandlerOps, avdc_audio_set_attr),
        offsetof(AvdcHandlerOps, avdc_audio_set_callback), offsetof(AvdcHandlerOps, avdc_unset_callback)};
    for (size_t i = 0; i < AVDC_HANDLER_METHODS; i++) {
        EXPECT_EQ(avdc[i], i * sizeof(void *)) << "AvdcHandlerOps slot " << i;
    }
    const MppOps *real = nullptr;
    ASSERT_EQ(mpp_get_ops(&real), 0);
    // Reading the struct as an array relies on the offsets checked above. It covers the real
    // table, not k_fake.
    const void *const *slots = reinterpret_cast<const void *const *>(real);
    for (size_t i = 0; i < MPP_OPS_SLOTS; i++) {
        EXPECT_NE(slots[i], nullptr) << "slot " << i << " empty";
    }
}

// Runs each case twice: once with the slot answering 0, to compare the recorded slot, id and
// arguments, and once with the slot failing, to check the result. The streams have different ids,
// 1 and 15, so a method that passed on the wrong id would show.
TEST_F(AvdcTest, EachMethodForwardsToItsSlotWithTheStreamId)
{
    ASSERT_EQ(avdc_load(), 0);
    AvdcVideoAttr va = vattr(1);
    AvdcAudioAttr aa = aattr(15);
    AvdcHandler *v = avdc_video_handler_create(&va);
    AvdcHandler *a = avdc_audio_handler_create(&aa);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(v->kind, static_cast<uint32_t>(AVDC_KIND_VIDEO));
    EXPECT_EQ(a->kind, static_cast<uint32_t>(AVDC_KIND_AUDIO));
    EXPECT_EQ(v->callback_set, 1u);
    struct Case {
        AvdcHandler *h;
        AvdcMethod AvdcHandlerOps::*method;
        const void *a1;
        const void *a2;
        int slot;
    } cases[] = {
        {v, &AvdcHandlerOps::avdc_video_init, &va, nullptr, 2},
        {v, &AvdcHandlerOps::avdc_video_start, nullptr, nullptr, 3},
        {v, &AvdcHandlerOps::avdc_video_stop, nullptr, nullptr, 4},
        {v, &AvdcHandlerOps::avdc_video_exit, nullptr, nullptr, 5},
        {v, &AvdcHandlerOps::avdc_video_request_idr, nullptr, nullptr, 6},
        {v, &AvdcHandlerOps::avdc_video_reconfig, &va, nullptr, 7},
        {v, &AvdcHandlerOps::avdc_video_set_callback, reinterpret_cast<const void *>(video_cb), &user_, 8},
        {v, &AvdcHandlerOps::avdc_unset_callback, nullptr, nullptr, 9},
        {a, &AvdcHandlerOps::avdc_audio_init, &aa, nullptr, 10},
        {a, &AvdcHandlerOps::avdc_audio_start, nullptr, nullptr, 11},
        {a, &AvdcHandlerOps::avdc_audio_stop, nullptr, nullptr, 12},
        {a, &AvdcHandlerOps::avdc_audio_exit, nullptr, nullptr, 13},
        {a, &AvdcHandlerOps::avdc_audio_set_attr, &aa, nullptr, 14},
        {a, &AvdcHandlerOps::avdc_audio_set_callback, reinterpret_cast<const void *>(audio_cb), &user_, 15},
        {a, &AvdcHandlerOps::avdc_unset_callback, nullptr, nullptr, 16},
    };
    // For the first case the single record must be slot 2, id 1, the address of va and null. The
    // exit cases only forward, so the same handle goes on serving the cases after them.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slot);
        g_calls.clear();
        EXPECT_EQ((c.h->ops->*c.method)(c.h, c.a1, c.a2), 0);
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].slot, c.slot);
        EXPECT_EQ(g_calls[0].id, c.h->stream_id);
        EXPECT_EQ(g_calls[0].a1, c.a1);
        EXPECT_EQ(g_calls[0].a2, c.a2);
        // Any failure of the slot is -1 to the consumer.
        g_result[c.slot] = static_cast<int>(0x80020004);
        // The successful call just before cleared the flag. Without setting it again the second
        // call would return -1 from the flag check and say nothing about the slot's failure.
        if (c.slot == 9 || c.slot == 16)
            c.h->callback_set = 1;
        EXPECT_EQ((c.h->ops->*c.method)(c.h, c.a1, c.a2), -1);
        // Puts the answer back so that the failure stays within this case.
        g_result[c.slot] = 0;
    }
    avdc_handler_free(v);
    avdc_handler_free(a);
}

// Video ids 0 to 15 pass and 16 is the first one refused. Each refused attribute has one defect
// only: the ones without a callback carry an id that is accepted elsewhere, so the id cannot be
// the cause.
TEST_F(AvdcTest, CreationRefusalsCallNothing)
{
    ASSERT_EQ(avdc_load(), 0);
    // The load itself recorded sys_init, which would spoil the check for an empty list.
    g_calls.clear();
    AvdcVideoAttr id16 = vattr(16);
    AvdcVideoAttr nocb = vattr(0);
    nocb.callback = nullptr;
    AvdcAudioAttr anocb = aattr(15);
    anocb.callback = nullptr;
    EXPECT_EQ(avdc_video_handler_create(nullptr), nullptr);
    EXPECT_EQ(avdc_video_handler_create(&id16), nullptr);
    EXPECT_EQ(avdc_video_handler_create(&nocb), nullptr);
    EXPECT_EQ(avdc_audio_handler_create(&anocb), nullptr);
    EXPECT_TRUE(g_calls.empty());
    // Id 15 is a valid video id for the handle layer; the audio side has no id check.
    AvdcVideoAttr id15 = vattr(15);
    AvdcHandler *h = avdc_video_handler_create(&id15);
    ASSERT_NE(h, nullptr);
    avdc_handler_free(h);
    AvdcAudioAttr a99 = aattr(99);
    h = avdc_audio_handler_create(&a99);
    ASSERT_NE(h, nullptr);
    avdc_handler_free(h);
}

// Creation calls slot 2 and then slot 8, and a failure of either gives a null handle.
TEST_F(AvdcTest, FailedInitOrCallbackFreesTheHandle)
{
    ASSERT_EQ(avdc_load(), 0);
    AvdcVideoAttr va = vattr(0);
    g_result[2] = -1;
    EXPECT_EQ(avdc_video_handler_create(&va), nullptr);
    g_result[2] = 0;
    g_result[8] = -1;
    g_calls.clear();
    EXPECT_EQ(avdc_video_handler_create(&va), nullptr);
    // Exactly two records also show that slot 5, the stream exit, is not called after the callback
    // slot fails.
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].slot, 2);
    EXPECT_EQ(g_calls[1].slot, 8);
}

TEST_F(AvdcTest, UnsetCallbackNeedsTheFlag)
{
    ASSERT_EQ(avdc_load(), 0);
    // Built by hand with callback_set at 0, a state that a created video handle does not start in.
    // It borrows the method table of the real handle and lives on the stack, so it must not go to
    // avdc_handler_free.
    AvdcHandler h{AVDC_KIND_VIDEO, 0, 0, 0, nullptr};
    AvdcVideoAttr va = vattr(0);
    AvdcHandler *real = avdc_video_handler_create(&va);
    ASSERT_NE(real, nullptr);
    h.ops = real->ops;
    g_calls.clear();
    EXPECT_EQ(avdc_unset_callback(&h), -1);
    EXPECT_TRUE(g_calls.empty());
    // With the flag now set, the unknown kind alone has to cause the refusal, again before any
    // slot is reached.
    h.callback_set = 1;
    h.kind = 7;
    EXPECT_EQ(avdc_unset_callback(&h), -1);
    EXPECT_TRUE(g_calls.empty());
    // The flag is cleared before the capture layer is called, whatever it answers.
    g_result[9] = -1;
    EXPECT_EQ(avdc_unset_callback(real), -1);
    EXPECT_EQ(real->callback_set, 0u);
    // The second attempt fails on the cleared flag, so the list still holds the one call made by
    // the first attempt.
    EXPECT_EQ(avdc_unset_callback(real), -1);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].slot, 9);
    avdc_handler_free(real);
}

// Two loads give one fetch but two sys_init records.
TEST_F(AvdcTest, LoadFetchesOnceAndRunsSysInitEachTime)
{
    EXPECT_EQ(avdc_load(), 0);
    EXPECT_EQ(avdc_load(), 0);
    EXPECT_EQ(g_fetches, 1);
    int inits = 0;
    for (auto &c : g_calls)
        inits += c.slot == 0;
    EXPECT_EQ(inits, 2);
    // The result of sys_init comes back from avdc_load unchanged, unlike the stream methods, which
    // turn a slot failure into -1.
    g_result[0] = -7;
    EXPECT_EQ(avdc_load(), -7);
}

// Handles may outlive the table: they are created before the unload, refuse every call after it,
// and can still be freed.
TEST_F(AvdcTest, EveryMethodFailsAfterUnload)
{
    ASSERT_EQ(avdc_load(), 0);
    AvdcVideoAttr va = vattr(0);
    AvdcAudioAttr aa = aattr(15);
    AvdcHandler *v = avdc_video_handler_create(&va);
    AvdcHandler *a = avdc_audio_handler_create(&aa);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(a, nullptr);
    // A failed exit keeps the table.
    g_result[1] = -1;
    EXPECT_EQ(avdc_unload(), -1);
    EXPECT_EQ(avdc_video_start(v), 0);
    g_result[1] = 0;
    EXPECT_EQ(avdc_unload(), 0);
    // Drops the records of the load, the creations, the start and both unloads, so that anything
    // found later comes from the loop.
    g_calls.clear();
    AvdcMethod AvdcHandlerOps::*methods[] = {
        &AvdcHandlerOps::avdc_video_init,   &AvdcHandlerOps::avdc_video_start,
        &AvdcHandlerOps::avdc_video_stop,   &AvdcHandlerOps::avdc_video_exit,
        &AvdcHandlerOps::avdc_video_request_idr, &AvdcHandlerOps::avdc_video_reconfig,
        &AvdcHandlerOps::avdc_video_set_callback, &AvdcHandlerOps::avdc_audio_init,
        &AvdcHandlerOps::avdc_audio_start,  &AvdcHandlerOps::avdc_audio_stop,
        &AvdcHandlerOps::avdc_audio_exit,   &AvdcHandlerOps::avdc_audio_set_attr,
        &AvdcHandlerOps::avdc_audio_set_callback, &AvdcHandlerOps::avdc_unset_callback};
    // Goes through all 14 methods on both handles, 28 calls, so video methods also get the audio
    // handle and the other way round.
    for (auto m : methods) {
        EXPECT_EQ((v->ops->*m)(v, &va, nullptr), -1);
        EXPECT_EQ((a->ops->*m)(a, &aa, nullptr), -1);
    }
    EXPECT_TRUE(g_calls.empty());
    // With the table gone there is nothing left to unload, and creating a handle fails as well.
    EXPECT_EQ(avdc_unload(), -1);
    EXPECT_EQ(avdc_video_handler_create(&va), nullptr);
    avdc_handler_free(v);
    avdc_handler_free(a);
}

} // namespace
} // namespace captest
