// The write side of the older layout: the event-state rules of a block
// against the open entries (days, forced new file, no entry), the growth and
// close of entries, type limits, descriptors and the fake-capacity check.
#include <gtest/gtest.h>

#include <string.h>

#include "storage/card/stm_disk_table.h"
#include "storage/card/stm_v1_pool.h"
#include "storage/card/stm_v1_write.h"

namespace {

// 2026-12-27 23:59:58 UTC and two seconds into the next day.
constexpr uint32_t kLate = 1798415998;
// Midnight falls at kLate + 2, so this is one second into the new day, and kNextDay - 1 is exactly
// midnight, still the same day. Tests use kLate for an entry opened the day before.
constexpr uint32_t kNextDay = kLate + 3;

// Gives each test a fresh entry cache and a context without a usable disk or file. Tests place
// open entries by hand, so the state rules can run without storage behind them.
struct V1Entries : ::testing::Test {
    stm_v1_file ctx;
    void SetUp() override
    {
        ASSERT_EQ(stm_entry_cache_alloc(0, 0), 0);
        memset(&ctx, 0, sizeof ctx);
        ctx.channel = 0;
        ctx.type = 0;
        // Disk 255 together with file -1 stands for no partition and no file;
        // ANewEntryNeedsADiskAndAFile relies on it to make entry creation fail.
        ctx.disk_id = 255;
        ctx.file_id = -1;
    }
    void TearDown() override
    {
        // The open-event table holds pointers to cache nodes, so it is emptied before the cache
        // that owns them is freed.
        stm_open_event_close_all(0);
        stm_entry_cache_free(0, 0);
    }
    // An open entry of type t that started at `start`.
    stm_entry_node *open_entry(uint32_t t, uint32_t start, bool closed = false)
    {
        stm_entry_node *n = get_usable_entry_node_from_cache(&ctx);
        EXPECT_NE(n, nullptr);
        memset(&n->entry, 0, sizeof n->entry);
        n->entry.start_time = n->entry.end_time = start;
        n->closed = closed;
        // Starting clean lets a test tell from the flag whether the call under test touched the
        // entry.
        n->dirty = 0;
        stm_open_event_set(t, 0, n);
        return n;
    }
};

// The zeroed block has state 0 for every event type and no payload; a test sets just the states it
// is about.
RecGopBlock block(uint32_t start, uint32_t end)
{
    RecGopBlock b;
    memset(&b, 0, sizeof b);
    b.start_time = start;
    b.end_time = end;
    return b;
}

TEST_F(V1Entries, StatesAgainstTheOpenEntries)
{
    struct Case {
        const char *what;
        uint8_t state;
        // Selects which entry of type 2 is open before the call. Case 3 leaves a closed node in
        // the table, which must count the same as having no entry.
        int entry;            // 0 none, 1 open same day, 2 open yesterday, 3 closed same day
        int forced;
        uint8_t want;
    } cases[] = {
        {"start stays", 1, 0, 0, 1},
        {"split end stays", 4, 1, 0, 4},
        {"goes on, same day", 2, 1, 0, 2},
        {"goes on past midnight: a new entry", 2, 2, 0, 1},
        {"goes on, new file", 2, 1, 1, 1},
        {"goes on without an entry: dropped", 2, 0, 0, 0},
        {"goes on, entry closed: dropped", 2, 3, 0, 0},
        {"ends, same day", 3, 1, 0, 3},
        {"ends past midnight: split end", 3, 2, 0, 4},
        {"ends, new file", 3, 1, 1, 4},
        {"ends without an entry: dropped", 3, 0, 0, 0},
        {"forced start stays", 1, 1, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The open-event table and the cache outlive a loop pass, so both are emptied or the
        // previous case's entry would decide this one.
        stm_open_event_close_all(0);
        stm_entry_cache_release_all(0, 0);
        const uint32_t t = 2;
        if (c.entry == 1)
            open_entry(t, kNextDay - 1);
        else if (c.entry == 2)
            open_entry(t, kLate);
        else if (c.entry == 3)
            open_entry(t, kNextDay - 1, true);
        RecGopBlock b = block(kNextDay, kNextDay + 1);
        b.event_state[t] = c.state;
        b.event_state[1] = 1;   // a plan start keeps the block alive
        // A value the call cannot arrive at, so the check of left below also proves that it was
        // written.
        uint32_t left = 99;
        EXPECT_EQ(adjust_event_status(&b, 0, c.forced, &left), 0);
        EXPECT_EQ(b.event_state[t], c.want);
        // left counts the states that remain non-zero: the plan start of type 1, plus type 2
        // unless it was dropped. A wanted state of 0 therefore leaves 1, any other leaves 2.
        EXPECT_EQ(left, c.want ? 2u : 1u);
    }
}

TEST_F(V1Entries, AllDroppedOrWrongTimesFail)
{
    RecGopBlock b = block(kNextDay, kNextDay + 1);
    b.event_state[5] = 2;
    b.event_state[6] = 3;
    uint32_t left = 9;
    // Neither type 5 nor type 6 has an open entry, so going on (2) and ending (3) both turn into
    // 0. With no state left the whole block is refused.
    EXPECT_EQ(adjust_event_status(&b, 0, 0, &left), -1);
    EXPECT_EQ(left, 0u);
    RecGopBlock none = block(kNextDay, kNextDay + 1);
    EXPECT_EQ(adjust_event_status(&none, 0, 0, &left), 0);   // nothing to drop
    // The start lies five seconds after the end; the valid start state of type 1 does not save the
    // block.
    RecGopBlock back = block(kNextDay + 5, kNextDay);
    back.event_state[1] = 1;
    EXPECT_EQ(adjust_event_status(&back, 0, 0, &left), -1);
}

TEST_F(V1Entries, BlocksGrowAndCloseEntries)
{
    stm_entry_node *go = open_entry(2, kNextDay);
    stm_entry_node *end = open_entry(3, kNextDay);
    stm_entry_node *idle = open_entry(4, kNextDay);
    // A length other than zero shows that the block size is added: 100 + 50 = 150. The entry of
    // type 3 starts from 0 and ends at 50.
    go->entry.length = 100;
    RecGopBlock b = block(kNextDay + 1, kNextDay + 3);
    b.event_state[2] = 2;
    b.event_state[3] = 3;
    b.event_state[4] = 0;
    ASSERT_EQ(update_event_entry(&b, &ctx, 50, 0), 0);
    EXPECT_EQ(go->entry.length, 150u);
    EXPECT_EQ(go->entry.end_time, kNextDay + 3);
    EXPECT_TRUE(go->dirty);
    EXPECT_FALSE(go->closed);
    EXPECT_EQ(stm_open_event_get(2, 0), go);
    EXPECT_EQ(end->entry.length, 50u);
    EXPECT_TRUE(end->dirty);
    EXPECT_TRUE(end->closed);
    EXPECT_EQ(stm_open_event_get(3, 0), nullptr);
    // A type without a state in the block closes its entry, untouched.
    EXPECT_TRUE(idle->closed);
    EXPECT_FALSE(idle->dirty);
    EXPECT_EQ(idle->entry.length, 0u);
    EXPECT_EQ(stm_open_event_get(4, 0), nullptr);
    // Type 2 is the one entry still open, and it spans kNextDay to kNextDay + 3. A limit of 3
    // seconds matches and 4 does not, so the limit itself is included.
    EXPECT_EQ(stm_open_event_longer_than(0, 3), 1);
    EXPECT_EQ(stm_open_event_longer_than(0, 4), 0);
}

TEST_F(V1Entries, ANewEntryNeedsADiskAndAFile)
{
    RecGopBlock b = block(kNextDay, kNextDay + 1);
    b.event_state[2] = 1;
    // State 1 asks for a new entry, which the fixture's context cannot provide. The failed call
    // must not leave a half-made entry in the open table.
    EXPECT_EQ(update_event_entry(&b, &ctx, 10, 0), -1);
    EXPECT_EQ(stm_open_event_get(2, 0), nullptr);
    EXPECT_EQ(handle_new_event(87, &b, 10, 0, &ctx), -1);
}

TEST_F(V1Entries, EndStatusClosesEndedEvents)
{
    stm_entry_node *a = open_entry(2, kNextDay);
    stm_entry_node *b2 = open_entry(7, kNextDay);
    RecGopBlock b = block(kNextDay, kNextDay + 1);
    b.event_state[2] = 3;
    b.event_state[7] = 2;
    // State 3 closes the entry and marks it dirty so that the change gets saved; state 2 leaves
    // its entry open.
    EXPECT_EQ(update_event_entry_end_status(&ctx, &b), 0);
    EXPECT_TRUE(a->closed && a->dirty);
    EXPECT_FALSE(b2->closed);
    EXPECT_EQ(update_event_entry_end_status(nullptr, &b), -1);
}

TEST(V1Write, TypeLimitAndMaskBits)
{
    stm_v1_entry e;
    memset(&e, 0, sizeof e);
    EXPECT_EQ(stm_v1_entry_assign_type(&e, 130), -1);
    // Valid types end at 127: 128 is the first one refused.
    EXPECT_EQ(stm_v1_entry_assign_type(&e, 128), -1);
    EXPECT_EQ(stm_v1_entry_assign_type(&e, 2), 0);
    EXPECT_EQ(stm_v1_entry_assign_type(&e, 70), 0);
    // Types below 64 use mask_low, so type 2 is bit 2. Type 70 is 64 + 6 and lands on bit 6 of the
    // first high word.
    EXPECT_EQ(e.mask_low, 1ull << 2);
    EXPECT_EQ(e.mask_high[0], 1u << 6);
    // With type 51 the high words carry other data: no bit lands there.
    stm_v1_entry f;
    memset(&f, 0, sizeof f);
    f.mask_high[0] = 1234;
    EXPECT_EQ(stm_v1_entry_assign_type(&f, 51), 0);
    EXPECT_EQ(stm_v1_entry_assign_type(&f, 100), 0);
    EXPECT_EQ(f.mask_high[0], 1234u);
    EXPECT_EQ(f.mask_high[1], 0u);
}

// Matches the signature of a type operation and fails at once, so a test can make one step of an
// open refuse.
int refuse(void *, void *) { return -1; }

TEST(V1Write, DescriptorsOverThePool)
{
    // The pool comes first, then the type operations and the write operations; stm_open below
    // works on all three.
    ASSERT_EQ(init_stm_files_structure(), 0);
    stm_v1_install_type_ops();
    stm_v1_install_write_ops();
    EXPECT_EQ(stm_open(0, 0, 0, 2), -1);
    EXPECT_EQ(stm_open_count(), 0);
    // In the calls of this test a last argument of 1 gives a writing descriptor and 0 a reading
    // one.
    int fd = stm_open(0, STM_TYPE_VIDEO, 1, 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(stm_open_count(), 1);
    int rd = stm_open(0, STM_TYPE_VIDEO, 0, 0);
    ASSERT_GE(rd, 0);
    EXPECT_NE(rd, fd);
    // The type's write-open step refuses: the context is not kept.
    stm_type_ops saved = *stm_get_storage_type_ops(STM_TYPE_PICTURE);
    stm_type_ops ops = saved;
    ops.op[9] = refuse;
    stm_set_storage_type_ops(STM_TYPE_PICTURE, &ops);
    EXPECT_EQ(stm_open(0, STM_TYPE_PICTURE, 0, 1), -1);
    // Still the two video descriptors: the refused open gave its slot back.
    EXPECT_EQ(stm_open_count(), 2);
    stm_set_storage_type_ops(STM_TYPE_PICTURE, &saved);
    // No disk: a block write fails and leaves the descriptor usable.
    RecGopBlock b = block(kNextDay, kNextDay + 1);
    uint8_t unit[32] = {};
    // The unit lives on the stack and the block just points at it, so it has to stay in scope
    // until the last stm_write.
    b.first = unit;
    b.total = sizeof unit;
    EXPECT_EQ(stm_write(fd, &b, nullptr, nullptr), -1);
    EXPECT_EQ(stm_write(rd, &b, nullptr, nullptr), -1);     // a reading descriptor
    EXPECT_EQ(stm_write(2000, &b, nullptr, nullptr), -1);
    EXPECT_EQ(stm_write(fd, nullptr, nullptr, nullptr), -1);
    stm_close(fd);
    stm_close_photo(rd);
    // Closing a number that was not opened is harmless; the count below reaches 0 from the two
    // real closes.
    stm_close(4096);
    EXPECT_EQ(stm_open_count(), 0);
    deinit_stm_files_structure();
}

TEST(V1Write, FakeCapacityCheckNeedsFiles)
{
    stm_v1_file ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.type = STM_TYPE_PICTURE;
    ctx.file_id = 3;
    // In all three calls the check has nothing to examine, and it then answers 1.
    EXPECT_EQ(check_dilatant_sd(&ctx), 1);   // video only
    ctx.type = STM_TYPE_VIDEO;
    ctx.disk_id = 255;
    EXPECT_EQ(check_dilatant_sd(&ctx), 1);   // no partition
    EXPECT_EQ(check_dilatant_sd(nullptr), 1);
}

} // namespace
