// The reader side: unit and block cursors following the writer, readers
// overtaken by it, held units, result codes, pre-record attaches, and
// several readers at their own pace.
#include <functional>
#include <string>
#include <vector>

#include "media/avdm/avdm_internal.h"
#include "tests/unit/avdm/avdm_fixture.h"

namespace {

constexpr int kMinor = AVDM_TYPE_MINOR;

AvdmBlockNode *block_of(const AvdmUnitCursor &c)
{
    return static_cast<AvdmUnitNode *>(c.node)->block;
}

// The GOP has serials 1 to 3. A fresh cursor starts at the newest frame, so 3 comes first and the
// two older ones are not delivered.
TEST_F(AvdmTest, UnitReaderGetsTheNewestFirstThenEachNewFrame)
{
    open_video(kMinor);
    uint64_t pts = 0;
    ASSERT_EQ(push_gop(kMinor, 2, 500, &pts), 0);
    AvdmUnitCursor cur{};
    AvdmUnitDesc d{};
    ASSERT_EQ(avdm_attach_next_unit(kMinor, &cur, &d), 0);
    EXPECT_EQ(check_unit(d), 3);
    EXPECT_EQ(cur.codec, static_cast<uint32_t>(AVDC_CODEC_H265));
    EXPECT_EQ(block_of(cur)->unit_ref, 1);
    // The cursor keeps its place on unit 3 after this, which is why the loop below gets the very
    // next frame.
    EXPECT_EQ(avdm_attach_next_unit(kMinor, &cur, &d), AVDM_ENONE);
    EXPECT_EQ(block_of(cur)->unit_ref, 0);   // -3 gave the unit back
    // Frame by frame, across GOP boundaries.
    for (int i = 0; i < 12; i++) {
        // A key frame every fourth push makes three GOPs out of 12 frames, and the varying length
        // shows that sizes are not mixed up.
        ASSERT_EQ(push_video(kMinor, i % 4 == 0 ? AVDC_FRAME_KEY : AVDC_FRAME_P, 300 + i, pts), 0);
        pts += 40000;
        ASSERT_EQ(avdm_attach_next_unit(kMinor, &cur, &d), 0) << i;
        EXPECT_EQ(check_unit(d), static_cast<int64_t>(pushed.back().serial));
        EXPECT_EQ(d.pts, pushed.back().pts);
        EXPECT_EQ(block_of(cur)->unit_ref, 1);
    }
    EXPECT_EQ(avdm_detach_unit(kMinor, &cur), 0);
    EXPECT_EQ(block_of(cur)->unit_ref, 0);
    EXPECT_EQ(avdm_detach_unit(kMinor, &cur), 0);   // already released: nothing to give back
    EXPECT_EQ(block_of(cur)->unit_ref, 0);
}

// A block counts as packed only once the key frame of the next GOP has closed it, so one pushed
// GOP gives the block reader nothing and the second makes GOP 1 available.
TEST_F(AvdmTest, BlockReaderGetsTheNewestPackedBlockThenEachNewOne)
{
    open_video(kMinor);
    uint64_t pts = 0;
    ASSERT_EQ(push_gop(kMinor, 3, 500, &pts), 0);
    AvdmBlockCursor cur{};
    AvdmBlockDesc d{};
    EXPECT_EQ(avdm_attach_next_block(kMinor, &cur, &d), AVDM_ENONE);   // nothing packed yet
    ASSERT_EQ(push_gop(kMinor, 3, 500, &pts), 0);
    ASSERT_EQ(avdm_attach_next_block(kMinor, &cur, &d), 0);
    EXPECT_EQ(d.first_pts, 0u);
    EXPECT_EQ(cur.first_pts, 0u);
    auto *b = static_cast<AvdmBlockNode *>(cur.node);
    EXPECT_EQ(b->data_ref, 1);
    EXPECT_EQ(b->desc_ref, 1);
    EXPECT_EQ(avdm_attach_next_block(kMinor, &cur, &d), AVDM_ENONE);
    EXPECT_EQ(b->data_ref, 0);
    for (int g = 0; g < 5; g++) {
        // Pushing GOP n packs GOP n - 1, which began 4 frames back. In the first round pts is
        // 320000, so the expected block starts at 160000.
        uint64_t first = pts - 4 * 40000;
        ASSERT_EQ(push_gop(kMinor, 3, 500, &pts), 0);
        ASSERT_EQ(avdm_attach_next_block(kMinor, &cur, &d), 0) << g;
        EXPECT_EQ(d.first_pts, first);
        EXPECT_EQ(cur.first_pts, first);
        EXPECT_EQ(cur.block_seq, cur.node_seq);
        EXPECT_EQ(d.unit_count, 4u);
    }
    EXPECT_EQ(avdm_detach_block(kMinor, &cur), 0);
    EXPECT_EQ(static_cast<AvdmBlockNode *>(cur.node)->data_ref, 0);
}

// Fifteen GOPs of 5 * 20000 bytes are 1500000 bytes, more than the 1152 KB (1179648 bytes) the
// console test shows for this stream's buffer, so the writer has to reuse the space of the
// reader's unit.
TEST_F(AvdmTest, SlowUnitReaderIsOvertakenAndMovedToTheNewest)
{
    open_video(kMinor);
    uint64_t pts = 0;
    ASSERT_EQ(push_gop(kMinor, 4, 20000, &pts), 0);
    AvdmUnitCursor cur{};
    AvdmUnitDesc d{};
    ASSERT_EQ(avdm_attach_next_unit(kMinor, &cur, &d), 0);
    ASSERT_EQ(avdm_attach_next_unit(kMinor, &cur, &d), AVDM_ENONE);
    for (int g = 0; g < 15; g++)   // more than the pool holds
        ASSERT_EQ(push_gop(kMinor, 4, 20000, &pts), 0);
    // The code is a notice, not a failure: the newest unit is delivered with a reference taken, so
    // it must be released like one returned with 0.
    EXPECT_EQ(avdm_attach_next_unit(kMinor, &cur, &d), AVDM_EOVERWRITTEN);
    EXPECT_EQ(check_unit(d), static_cast<int64_t>(pushed.back().serial));
    EXPECT_EQ(count_logs("[AVDM]Stream 1: Unit Overwrite happened."), 1);
    EXPECT_EQ(block_of(cur)->unit_ref, 1);
    EXPECT_EQ(avdm_attach_next_unit(kMinor, &cur, &d), AVDM_ENONE);
    ASSERT_EQ(push_video(kMinor, AVDC_FRAME_P, 100, pts), 0);
    EXPECT_EQ(avdm_attach_next_unit(kMinor, &cur, &d), 0);
    EXPECT_EQ(check_unit(d), static_cast<int64_t>(pushed.back().serial));
}

TEST_F(AvdmTest, SlowBlockReaderIsOvertakenAndMovedToTheNewest)
{
    open_video(kMinor);
    uint64_t pts = 0;
    ASSERT_EQ(push_gop(kMinor, 4, 20000, &pts), 0);
    ASSERT_EQ(push_gop(kMinor, 4, 20000, &pts), 0);
    AvdmBlockCursor cur{};
    AvdmBlockDesc d{};
    ASSERT_EQ(avdm_attach_next_block(kMinor, &cur, &d), 0);
    ASSERT_EQ(avdm_attach_next_block(kMinor, &cur, &d), AVDM_ENONE);
    for (int g = 0; g < 15; g++)
        ASSERT_EQ(push_gop(kMinor, 4, 20000, &pts), 0);
    EXPECT_EQ(avdm_attach_next_block(kMinor, &cur, &d), AVDM_EOVERWRITTEN);
    // pts is where the next GOP would start: 5 frames back begins the one still being filled, 10
    // frames back the newest packed one.
    EXPECT_EQ(d.first_pts, pts - 2 * 5 * 40000);   // the newest packed GOP
    EXPECT_EQ(count_logs("[AVDM]Stream 1: Block Overwrite happened."), 1);
    EXPECT_EQ(static_cast<AvdmBlockNode *>(cur.node)->data_ref, 1);
    EXPECT_EQ(avdm_attach_next_block(kMinor, &cur, &d), AVDM_ENONE);
}

TEST_F(AvdmTest, UnitOverwrittenUnderACursorIsNoLongerValid)
{
    open_video(kMinor);
    uint64_t pts = 0;
    ASSERT_EQ(push_gop(kMinor, 4, 20000, &pts), 0);
    AvdmUnitCursor cur{};
    AvdmUnitDesc d{};
    ASSERT_EQ(avdm_attach_next_unit(kMinor, &cur, &d), 0);
    EXPECT_EQ(avdm_unit_is_valid(kMinor, &cur), 0);
    ASSERT_EQ(avdm_attach_next_unit(kMinor, &cur, &d), AVDM_ENONE);   // released, still standing on it
    // Giving the unit back does not make the cursor invalid; reuse by the writer does, as the
    // check after the 15 GOPs shows.
    EXPECT_EQ(avdm_unit_is_valid(kMinor, &cur), 0);
    for (int g = 0; g < 15; g++)
        ASSERT_EQ(push_gop(kMinor, 4, 20000, &pts), 0);
    EXPECT_EQ(avdm_unit_is_valid(kMinor, &cur), AVDM_EINVALID);
    EXPECT_EQ(avdm_attach_one_unit(kMinor, &cur), AVDM_EINVALID);
    EXPECT_EQ(avdm_detach_one_unit(kMinor, &cur), AVDM_EINVALID);
    EXPECT_EQ(count_logs("[AVDM]Try to detach a unit which is not valid."), 1);
}

// The transmit layer keeps a unit for a lagging client with one more
// reference, while its cursor moves on.
TEST_F(AvdmTest, OneMoreUnitReferenceKeepsTheUnitAcrossAWrap)
{
    open_video(kMinor);
    uint64_t pts = 0;
    ASSERT_EQ(push_gop(kMinor, 4, 20000, &pts), 0);
    AvdmUnitCursor cur{};
    AvdmUnitDesc d{};
    ASSERT_EQ(avdm_attach_next_unit(kMinor, &cur, &d), 0);
    // The unit now has two references. The copied cursor in held names it for the later detach,
    // because cur moves on and gives up only its own.
    ASSERT_EQ(avdm_attach_one_unit(kMinor, &cur), 0);
    AvdmUnitCursor held = cur;
    AvdmUnitDesc kept = d;
    const int64_t serial = check_unit(kept);
    ASSERT_EQ(avdm_attach_next_unit(kMinor, &cur, &d), AVDM_ENONE);
    for (int g = 0; g < 15; g++) {
        ASSERT_EQ(push_gop(kMinor, 4, 20000, &pts), 0);
        // Draining after each GOP keeps cur level with the writer, so only the extra reference is
        // protecting the old unit.
        while (avdm_attach_next_unit(kMinor, &cur, &d) == 0) {
        }
    }
    EXPECT_EQ(avdm_unit_is_valid(kMinor, &held), 0);
    EXPECT_EQ(check_unit(kept), serial);
    ASSERT_EQ(avdm_detach_one_unit(kMinor, &held), 0);
    EXPECT_EQ(avdm_detach_one_unit(kMinor, &held), 0);   // count already 0: logged, left at 0
    EXPECT_EQ(count_logs("[AVDM]Try to detach a unit whose gop unit ref count is 0"), 1);
    // With the last reference gone, another 15 GOPs do overwrite the unit that survived the first
    // wrap.
    for (int g = 0; g < 15; g++)
        ASSERT_EQ(push_gop(kMinor, 4, 20000, &pts), 0);
    EXPECT_EQ(avdm_unit_is_valid(kMinor, &held), AVDM_EINVALID);
}

// ---------------------------------------------------------------- result codes

using Call = std::function<int(int index)>;

struct CallCase {
    const char *name;
    Call call;
};

// One cursor object serves both unit and block calls, which compiles only while the two cursor
// types are interchangeable.
AvdmUnitCursor g_cur;
AvdmUnitDesc g_ud;
AvdmBlockDesc g_bd;
uint64_t g_pts;

// Gives the calls one signature so a single loop can put each through the same checks; a reader
// call added to the API needs an entry here to be covered.
std::vector<CallCase> reader_calls()
{
    return {
        {"attach_next_unit", [](int i) { return avdm_attach_next_unit(i, &g_cur, &g_ud); }},
        {"attach_pre_unit", [](int i) { return avdm_attach_pre_unit(i, &g_cur, &g_ud); }},
        {"detach_unit", [](int i) { return avdm_detach_unit(i, &g_cur); }},
        {"attach_one_unit", [](int i) { return avdm_attach_one_unit(i, &g_cur); }},
        {"detach_one_unit", [](int i) { return avdm_detach_one_unit(i, &g_cur); }},
        {"unit_is_valid", [](int i) { return avdm_unit_is_valid(i, &g_cur); }},
        {"get_unit_pts", [](int i) { return avdm_get_unit_pts(i, &g_pts); }},
        {"attach_next_block", [](int i) { return avdm_attach_next_block(i, &g_cur, &g_bd); }},
        {"attach_pre_block", [](int i) { return avdm_attach_pre_block(i, &g_cur, &g_bd); }},
        {"detach_block", [](int i) { return avdm_detach_block(i, &g_cur); }},
    };
}

// The order of the checks matters: the cursor starts out empty, yet a context that is not running
// gives AVDM_ENOTRUN, so the running state is tested before the cursor's contents.
TEST_F(AvdmTest, EveryReaderCallChecksIndexSlotAndRunningState)
{
    AvdcVideoAttr v = video_attr(kMinor);
    for (const CallCase &c : reader_calls()) {
        SCOPED_TRACE(c.name);
        g_cur = AvdmUnitCursor{};
        EXPECT_EQ(c.call(4), AVDM_EARG);
        EXPECT_EQ(c.call(-1), AVDM_EARG);
        EXPECT_EQ(c.call(kMinor), AVDM_EARG);            // empty slot
        ASSERT_EQ(avdm_create_context(kMinor, &v), 0);
        EXPECT_EQ(c.call(kMinor), AVDM_ENOTRUN);         // created, not started
        ASSERT_EQ(avdm_start_context(kMinor), 0);
        ASSERT_EQ(avdm_stop_context(kMinor), 0);
        EXPECT_EQ(c.call(kMinor), AVDM_ENOTRUN);         // stopped
        // Empties the slot again, which the next case needs for its own empty-slot check.
        ASSERT_EQ(avdm_destroy_context(kMinor), 0);
    }
}

TEST_F(AvdmTest, MissingPointersAreBadArguments)
{
    open_video(kMinor);
    AvdmUnitCursor c{};
    AvdmUnitDesc ud{};
    AvdmBlockDesc bd{};
    EXPECT_EQ(avdm_attach_next_unit(kMinor, nullptr, &ud), AVDM_EARG);
    EXPECT_EQ(avdm_attach_next_unit(kMinor, &c, nullptr), AVDM_EARG);
    EXPECT_EQ(avdm_attach_pre_unit(kMinor, &c, nullptr), AVDM_EARG);
    EXPECT_EQ(avdm_attach_next_block(kMinor, &c, nullptr), AVDM_EARG);
    EXPECT_EQ(avdm_attach_pre_block(kMinor, nullptr, &bd), AVDM_EARG);
    EXPECT_EQ(avdm_detach_unit(kMinor, nullptr), AVDM_EARG);
    EXPECT_EQ(avdm_detach_block(kMinor, nullptr), AVDM_EARG);
    EXPECT_EQ(avdm_get_unit_pts(kMinor, nullptr), AVDM_EARG);
    EXPECT_EQ(avdm_detach_unit(kMinor, &c), AVDM_EARG);   // stands on nothing
    // Nine refused calls produce only three of these lines, so do not expect a log entry for each.
    EXPECT_EQ(count_logs("[AVDM]wrong params"), 3);
}

TEST_F(AvdmTest, NothingNewAndEmptyBuffersGiveNoData)
{
    open_video(kMinor);
    AvdmUnitCursor c{};
    AvdmUnitDesc ud{};
    AvdmBlockDesc bd{};
    uint64_t pts = 0;
    EXPECT_EQ(avdm_attach_next_unit(kMinor, &c, &ud), AVDM_ENONE);
    EXPECT_EQ(avdm_attach_next_block(kMinor, &c, &bd), AVDM_ENONE);
    EXPECT_EQ(avdm_get_unit_pts(kMinor, &pts), AVDM_ENONE);
    EXPECT_EQ(count_logs("[AVDM]avdm1 buffer is empty"), 2);
    // The [AVDM] prefix in the needle keeps the avdm1 lines from matching too.
    EXPECT_EQ(count_logs("[AVDM]buffer is empty"), 1);   // the block reader's text
    ASSERT_EQ(push_video(kMinor, AVDC_FRAME_KEY, 100, 777), 0);
    EXPECT_EQ(avdm_get_unit_pts(kMinor, &pts), 0);
    EXPECT_EQ(pts, 777u);
    // A lone key frame opens a block but does not pack it, and the log message differs from that
    // of an empty buffer.
    EXPECT_EQ(avdm_attach_next_block(kMinor, &c, &bd), AVDM_ENONE);
    EXPECT_EQ(count_logs("[AVDM]avdm1 lastest block not ready yet"), 1);
}

TEST_F(AvdmTest, FirstAttachOnACursorMarkedAttachedIsRefused)
{
    // A pre-record time is set because avdm_attach_pre_unit() answers AVDM_ENONE when the window
    // is empty, which could hide the refusal checked here.
    use_store(0, 4, 0);
    open_video(kMinor);
    uint64_t pts = 0;
    for (int g = 0; g < 3; g++)
        ASSERT_EQ(push_gop(kMinor, 2, 100, &pts), 0);
    AvdmUnitDesc ud{};
    AvdmBlockDesc bd{};
    AvdmUnitCursor c{};
    c.attached = 1;
    EXPECT_EQ(avdm_attach_next_unit(kMinor, &c, &ud), AVDM_EARG);
    EXPECT_EQ(avdm_attach_next_block(kMinor, &c, &bd), AVDM_EARG);
    EXPECT_EQ(avdm_attach_pre_unit(kMinor, &c, &ud), AVDM_EARG);
    EXPECT_EQ(avdm_attach_pre_block(kMinor, &c, &bd), AVDM_EARG);
}

// ---------------------------------------------------------------- pre-record

struct PreCase {
    const char *name;
    uint8_t pre_sec;
    uint32_t window;   // blocks
};

class PreRecord : public AvdmTest, public ::testing::WithParamInterface<PreCase> {
protected:
    // Six packed GOPs of five frames and the key frame of a seventh.
    void fill()
    {
        // The store has to be filled before the context opens for the pre-record time to apply.
        // The 31 frames that follow have serials 1 to 31, with key frames at 1, 6, 11 and so on.
        use_store(GetParam().pre_sec, 0, 0);
        open_video(AVDM_TYPE_MAIN);
        uint64_t pts = 1000000;
        for (int g = 0; g < 6; g++)
            ASSERT_EQ(push_gop(AVDM_TYPE_MAIN, 4, 1000, &pts), 0);
        ASSERT_EQ(push_video(AVDM_TYPE_MAIN, AVDC_FRAME_KEY, 1000, pts), 0);
    }
    // The key frame of GOP `g` (1-based).
    const Pushed &key_of(uint32_t g) const { return pushed[(g - 1) * 5]; }
};

TEST_P(PreRecord, UnitReaderStartsAtTheOldestGopOfTheWindow)
{
    const PreCase &c = GetParam();
    fill();
    AvdmUnitCursor cur{};
    AvdmUnitDesc d{};
    int r = avdm_attach_pre_unit(AVDM_TYPE_MAIN, &cur, &d);
    if (c.window == 0) {
        EXPECT_EQ(r, AVDM_ENONE);
        EXPECT_EQ(avdm_attach_next_unit(AVDM_TYPE_MAIN, &cur, &d), 0);   // goes on live
        EXPECT_EQ(check_unit(d), static_cast<int64_t>(pushed.back().serial));
        return;
    }
    ASSERT_EQ(r, 0);
    // The window ends at GOP 6, so it starts at 7 - window: a window of 2 starts at GOP 5, whose
    // key frame is pushed[20] with serial 21.
    const Pushed &first = key_of(7 - c.window);
    EXPECT_EQ(check_unit(d), static_cast<int64_t>(first.serial));
    EXPECT_EQ(cur.first_pts, pushed.back().pts);   // the GOP being filled
    // From there every frame in order up to the newest.
    uint32_t n = 1;
    int64_t last = check_unit(d);
    while ((r = avdm_attach_next_unit(AVDM_TYPE_MAIN, &cur, &d)) == 0) {
        EXPECT_EQ(check_unit(d), last + 1);
        last = check_unit(d);
        n++;
    }
    EXPECT_EQ(r, AVDM_ENONE);
    // Five frames per window block plus the lone key frame of GOP 7: a window of 2 gives serials
    // 21 to 31, which is 11.
    EXPECT_EQ(n, 5 * c.window + 1);
    EXPECT_EQ(last, static_cast<int64_t>(pushed.back().serial));
}

TEST_P(PreRecord, BlockReaderTakesEachWindowBlockOnceThenNothing)
{
    const PreCase &c = GetParam();
    fill();
    AvdmBlockCursor cur{};
    AvdmBlockDesc d{};
    std::vector<uint64_t> got;
    int r;
    while ((r = avdm_attach_pre_block(AVDM_TYPE_MAIN, &cur, &d)) == 0) {
        got.push_back(d.first_pts);
        EXPECT_EQ(cur.first_pts, pushed.back().pts);
        if (got.size() == 1) {
            EXPECT_EQ(cur.pre_count, c.window);
        }
        ASSERT_EQ(avdm_detach_block(AVDM_TYPE_MAIN, &cur), 0);
        ASSERT_LE(got.size(), 10u);
    }
    EXPECT_EQ(r, AVDM_ENONE);
    std::vector<uint64_t> want;
    // For a window of 0 the loop would run from 7 to 6, so nothing is expected.
    for (uint32_t g = 7 - c.window; g <= 6; g++)
        want.push_back(key_of(g).pts);
    EXPECT_EQ(got, want);
    // The cursor stands on the newest block: the next new block follows.
    uint64_t pts = pushed.back().pts + 40000;
    // The key frame of this GOP packs GOP 7, a block of just one frame, whose key is pushed[30].
    ASSERT_EQ(push_gop(AVDM_TYPE_MAIN, 4, 1000, &pts), 0);
    ASSERT_EQ(avdm_attach_next_block(AVDM_TYPE_MAIN, &cur, &d), 0);
    EXPECT_EQ(d.first_pts, pushed[30].pts);
}

TEST_P(PreRecord, OnlyTheNewestWindowBlocksAreLocked)
{
    const PreCase &c = GetParam();
    fill();
    uint32_t i = 0;
    // Walks the packed blocks from newest to oldest. GOP 7 is still being filled and not in this
    // list, so i ends at 6.
    for (AvdmBlockNode *b = avdm_slot(AVDM_TYPE_MAIN)->ring->newest_block; b; b = b->older, i++)
        EXPECT_EQ(b->locked, i < c.window ? 1 : 0) << i;
    EXPECT_EQ(i, 6u);
}

// The window follows from the configured seconds and not from the length of these GOPs: each lasts
// 200 ms, yet 1 second gives one block. The four pairs fit half the seconds, rounded up.
INSTANTIATE_TEST_SUITE_P(Seconds, PreRecord,
                         ::testing::Values(PreCase{"None", 0, 0}, PreCase{"One", 1, 1}, PreCase{"Four", 4, 2},
                                           PreCase{"Five", 5, 3}),
                         [](const auto &tp) { return std::string(tp.param.name); });

// With a window of 3, the cursor remembers the last block it got and goes on after it while that
// block's successor is in the window; when the window has moved past it, the cursor restarts at
// the window's oldest block.
TEST_F(AvdmTest, PreBlockAfterMoreGopsStartsPastTheRememberedBlock)
{
    use_store(5, 0, 0);
    open_video(AVDM_TYPE_MAIN);
    uint64_t pts = 0;
    for (int g = 0; g < 4; g++)
        ASSERT_EQ(push_gop(AVDM_TYPE_MAIN, 4, 1000, &pts), 0);
    AvdmBlockCursor cur{};
    AvdmBlockDesc d{};
    ASSERT_EQ(avdm_attach_pre_block(AVDM_TYPE_MAIN, &cur, &d), 0);   // GOP 1 of 1..3
    EXPECT_EQ(d.first_pts, 0u);
    ASSERT_EQ(avdm_detach_block(AVDM_TYPE_MAIN, &cur), 0);
    ASSERT_EQ(push_gop(AVDM_TYPE_MAIN, 4, 1000, &pts), 0);           // window now 2..4
    ASSERT_EQ(avdm_attach_pre_block(AVDM_TYPE_MAIN, &cur, &d), 0);
    EXPECT_EQ(d.first_pts, 5u * 40000);
    EXPECT_EQ(cur.pre_count, 3);
    ASSERT_EQ(avdm_detach_block(AVDM_TYPE_MAIN, &cur), 0);
    for (int g = 0; g < 5; g++)
        ASSERT_EQ(push_gop(AVDM_TYPE_MAIN, 4, 1000, &pts), 0);       // window 7..9, past GOP 2
    ASSERT_EQ(avdm_attach_pre_block(AVDM_TYPE_MAIN, &cur, &d), 0);
    // GOP 7 starts after 6 GOPs of 5 frames: 30 * 40000 = 1200000.
    EXPECT_EQ(d.first_pts, 6u * 5 * 40000);
}

// ---------------------------------------------------------------- paces

TEST_F(AvdmTest, ReadersAtDifferentPacesEachGetTheirOwnView)
{
    open_video(kMinor);
    struct Reader {
        int every = 1;
        AvdmUnitCursor cur{};
        std::vector<int64_t> serials;
        int overwritten = 0;
    };
    Reader fast, medium, slow;
    fast.every = 1;
    medium.every = 50;
    // Between visits 200 frames of 10000 bytes pass, 2000000 in all and more than the pool holds,
    // while the 500000 of the medium reader fit.
    slow.every = 200;
    uint64_t pts = 0;
    for (int i = 0; i < 600; i++) {
        ASSERT_EQ(push_video(kMinor, i % 10 == 0 ? AVDC_FRAME_KEY : AVDC_FRAME_P, 10000, pts), 0);
        pts += 40000;
        for (Reader *r : {&fast, &medium, &slow}) {
            if (i % r->every)
                continue;
            AvdmUnitDesc d{};
            int rc;
            // AVDM_EOVERWRITTEN also delivers a unit, so it is counted and the loop goes on until
            // nothing new is left.
            while ((rc = avdm_attach_next_unit(kMinor, &r->cur, &d)) == 0 || rc == AVDM_EOVERWRITTEN) {
                if (rc == AVDM_EOVERWRITTEN)
                    r->overwritten++;
                int64_t s = check_unit(d);
                ASSERT_GE(s, 0);
                r->serials.push_back(s);
            }
            ASSERT_EQ(rc, AVDM_ENONE);
        }
    }
    for (Reader *r : {&fast, &medium}) {
        EXPECT_EQ(r->overwritten, 0);
        ASSERT_FALSE(r->serials.empty());
        for (size_t k = 1; k < r->serials.size(); k++)
            ASSERT_EQ(r->serials[k], r->serials[k - 1] + 1);
    }
    EXPECT_EQ(fast.serials.size(), 600u);
    // Its last visit is at i = 550, and serials run one ahead of i.
    EXPECT_EQ(medium.serials.back(), 551);
    EXPECT_GE(slow.overwritten, 1);
    // The slow reader may skip frames but must not see one twice or go backwards.
    for (size_t k = 1; k < slow.serials.size(); k++)
        ASSERT_GT(slow.serials[k], slow.serials[k - 1]);
}

} // namespace
