// The playback client registry, the scale table and the event-type helpers.
#include <gtest/gtest.h>

#include <string.h>

#include "storage/playback/pb_search.h"
#include "storage/playback/playback.h"

namespace {

// Checks how the playback client slot gets, changes and loses its id, how speeds map to codes,
// what a lane returns with no frames in it, and how event types sit in a bit mask. Registry and
// lanes live outside the tests, so the fixture resets both and each registry test can count on 1
// as the first new id. The slot is sequence 1: an allocation replaces its id, and lookups by the
// old id or text then give 0.
class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        pb_lanes_init();
        pb_registry_reset();
    }
};

TEST_F(Registry, IdsCycleFromOneToThirtyTwo)
{
    for (uint32_t want = 1; want <= 32; want++)
        ASSERT_EQ(gen_client_id(0), want);
    // The 33rd allocation wraps around to 1. With a single slot, each new id also releases the one
    // before it.
    EXPECT_EQ(gen_client_id(0), 1u);
    EXPECT_EQ(client_id_to_seq(1), 1);
    EXPECT_EQ(client_id_to_seq(32), 0);   // released by the new allocation
}

TEST_F(Registry, ForcedAndRefusedIds)
{
    ASSERT_EQ(gen_client_id(0), 1u);
    EXPECT_EQ(gen_client_id(33), 0u);      // refused, slot untouched
    EXPECT_EQ(client_id_to_seq(1), 1);
    EXPECT_EQ(gen_client_id(7), 7u);
    EXPECT_EQ(client_id_to_seq(7), 1);
    EXPECT_EQ(client_id_to_seq(1), 0);
    EXPECT_EQ(seq_to_client_id(1), 7u);
    EXPECT_EQ(seq_to_client_id(2), 0u);
    // The next new id follows the last distributed one, not the forced one.
    EXPECT_EQ(gen_client_id(0), 2u);
}

TEST_F(Registry, IdTexts)
{
    ASSERT_EQ(gen_client_id(0), 1u);
    EXPECT_EQ(client_id_str_to_seq(nullptr), 0);
    EXPECT_EQ(client_id_str_to_seq(""), 0);
    // The call gives 0 even though nothing was stored, so its result alone does not show that the
    // text was set.
    EXPECT_EQ(set_client_id_str(5, "phone"), 0);   // not the slot's id: nothing
    EXPECT_EQ(client_id_str_to_seq("phone"), 0);
    EXPECT_EQ(set_client_id_str(1, "phone"), 0);
    EXPECT_EQ(client_id_str_to_seq("phone"), 1);
    EXPECT_EQ(set_client_id_str(1, nullptr), -1);
    // A new allocation clears the text.
    ASSERT_EQ(gen_client_id(0), 2u);
    EXPECT_EQ(client_id_str_to_seq("phone"), 0);
}

TEST_F(Registry, ResetKeepsThePlaybackList)
{
    client_info *c = get_client_by_id(1);
    ASSERT_NE(c, nullptr);
    event_entry e;
    memset(&e, 0, sizeof e);
    e.start_time = 100;
    pb_list_lock(1);
    ASSERT_EQ(eventlist_assign(&c->ev_list, &e, 1), 0);
    c->ev_list.search_finished = 1;
    ASSERT_EQ(eventlist_assign(&c->dl_list, &e, 1), 0);
    pb_list_unlock(1);
    // Made after the list lock is released. The allocation empties the download list but leaves
    // the event list in place.
    ASSERT_NE(gen_client_id(0), 0u);
    EXPECT_EQ(c->ev_list.count, 1u);
    EXPECT_EQ(c->dl_list.count, 0u);
    EXPECT_EQ(get_playback_version(1), 2);
    EXPECT_EQ(get_client_by_id(2), nullptr);
    // The event list survives an allocation, so the test clears it itself.
    pb_registry_clear_lists();
}

TEST(Scale, Table)
{
    // Codes 1 to 9 double the speed from 1/16 to 16, with 5 as normal speed. Other ratios, 0/0
    // included, give 0.
    const struct {
        uint32_t num, den, code;
    } rows[] = {{1, 16, 1}, {1, 8, 2}, {1, 4, 3}, {1, 2, 4}, {1, 1, 5}, {2, 1, 6},
                {4, 1, 7},  {8, 1, 8}, {16, 1, 9}, {3, 1, 0}, {0, 0, 0}, {1, 3, 0}};
    for (const auto &r : rows)
        EXPECT_EQ(stg_playback_scale_code(r.num, r.den), r.code) << r.num << "/" << r.den;
}

TEST(Lanes, SpeedCodes)
{
    pb_lanes_init();
    EXPECT_EQ(pb_lane_set_speed(1, PB_LANE_PLAY, 0), -1);
    EXPECT_EQ(pb_lane_set_speed(1, PB_LANE_PLAY, 10), -1);
    EXPECT_EQ(pb_lane_set_speed(2, PB_LANE_PLAY, 5), -1);
    EXPECT_EQ(pb_lane_set_speed(1, PB_LANE_PLAY, 9), 0);
    EXPECT_EQ(pb_lane_get_speed(PB_LANE_PLAY), 9u);
    EXPECT_EQ(pb_lane_set_speed(1, PB_LANE_PLAY, 5), 0);
}

TEST(Lanes, HandOverWithoutFrames)
{
    pb_lanes_init();
    AvdmUnitCursor cur;
    memset(&cur, 0, sizeof cur);
    AvdmUnitDesc d;
    EXPECT_EQ(pb_lane_take(PB_LANE_PLAY, &cur, &d), -3);
    // The stale cursor is reported once with -1 and cleared, so the next call is back to the plain
    // "nothing yet" answer of -3.
    cur.block_seq = 2;   // a cursor that holds a buffer of a lane that stopped
    EXPECT_EQ(pb_lane_take(PB_LANE_PLAY, &cur, &d), -1);
    EXPECT_EQ(cur.block_seq, 0u);
    EXPECT_EQ(pb_lane_take(PB_LANE_PLAY, &cur, &d), -3);
    EXPECT_EQ(pb_lane_take(5, &cur, &d), -5);
}

TEST(EventTypes, MaskHelpers)
{
    event_entry e;
    memset(&e, 0, sizeof e);
    e.event_mask = (1ull << 2) | (1ull << 9);
    // The highest set bit wins: 9 over 2. Type 0 and an empty mask both give 0, so the number
    // alone cannot tell them apart.
    EXPECT_EQ(pb_event_type_number(e.event_mask), 9);
    EXPECT_EQ(pb_event_type_number(0), 0);
    EXPECT_EQ(pb_event_type_number(1), 0);
    EXPECT_EQ(pb_event_type_number(2), 1);
    EXPECT_EQ(event_entry_has_type(&e, 2), 1);
    EXPECT_EQ(event_entry_has_type(&e, 3), 0);
    // The mask has two 64-bit words, so 130 lies beyond its last type, 127.
    EXPECT_EQ(event_entry_has_type(&e, 130), 0);
    EXPECT_EQ(event_entry_assign_type(&e, 130), -1);
    EXPECT_EQ(event_entry_assign_type(&e, 4), 0);
    EXPECT_EQ(event_entry_has_type(&e, 4), 1);
    const uint64_t none[2] = {0, 0}, other[2] = {1ull << 20, 0}, common[2] = {1ull << 9, 0};
    // An all-zero filter matches every entry; otherwise one common bit is enough.
    EXPECT_EQ(event_entry_match_mask(&e, none), 1);
    EXPECT_EQ(event_entry_match_mask(&e, other), 0);
    EXPECT_EQ(event_entry_match_mask(&e, common), 1);
    EXPECT_EQ(event_entry_second_part(&e), 0u);
}

} // namespace
