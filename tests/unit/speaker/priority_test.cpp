// The priority rules of the speaker, as a table over one held state.
#include <gtest/gtest.h>

#include "media/speaker/speaker_priority.h"

namespace {

// The fields stand in the order that the brace initialisers of SpeakerPriorityState below expect.
// A current of -1 means that nobody holds the speaker, and since is the time of acceptance on the
// same clock as now.
struct Held {
    int32_t current;
    uint32_t since;
    uint8_t lock;
};

// One request against one held state. The lock here is the one the request brings, not the one
// already running in held.
struct Rule {
    const char *what;
    Held held;
    uint32_t p;
    uint8_t interrupt, unlock, lock;
    uint32_t now;
    int want;          // 0 accepted, -1 refused
    int32_t holder;    // who holds it afterwards
};

// The class is the priority without its low byte, so 0x501 and 0x502 are both class 5 and neither
// displaces the other. A held lock of 0 means no expiry, which is why 0x300 is still refused at
// time 500. With a lock of 2 taken at 10, time 12 still belongs to the holder and 13 does not. The
// lowest priority, 0xFFFFFFFF, is stored as -1 and so looks the same as a free speaker.
TEST(SpeakerPriority, Rules)
{
    const Rule rules[] = {
        {"nothing held", {-1, 0, 0}, 0x300, 0, 0, 0, 10, 0, 0x300},
        {"higher class pre-empts", {0x300, 10, 0}, 0x500, 0, 0, 0, 10, 0, 0x500},
        {"higher class pre-empts a lock", {0x300, 10, 60}, 0x400, 0, 0, 0, 11, 0, 0x400},
        {"lower class refused", {0x500, 10, 0}, 0x300, 0, 0, 0, 500, -1, 0x500},
        {"same class, other priority refused", {0x501, 10, 0}, 0x502, 0, 0, 0, 11, -1, 0x501},
        {"same priority refused", {0x500, 10, 0}, 0x500, 0, 0, 0, 11, -1, 0x500},
        {"same priority with interrupt", {0x500, 10, 5}, 0x500, 1, 0, 0, 11, 0, 0x500},
        {"interrupt needs the same priority", {0x501, 10, 5}, 0x500, 1, 0, 0, 11, -1, 0x501},
        {"unlock while the interval runs", {0x500, 10, 5}, 0x500, 0, 1, 0, 12, 0, 0x500},
        {"unlock without an interval", {0x500, 10, 0}, 0x500, 0, 1, 0, 12, -1, 0x500},
        {"unlock of another priority", {0x500, 10, 5}, 0x501, 0, 1, 0, 12, -1, 0x500},
        {"lower class once the interval passed", {0x500, 10, 2}, 0x300, 0, 0, 0, 13, 0, 0x300},
        {"lower class at the interval's end", {0x500, 10, 2}, 0x300, 0, 0, 0, 12, -1, 0x500},
        {"priority above 0x700", {-1, 0, 0}, 0x701, 0, 0, 0, 10, -1, -1},
        {"lowest priority when nothing held", {-1, 0, 0}, 0xFFFFFFFF, 0, 0, 0, 10, 0, -1},
        {"class 0 above the lowest", {static_cast<int32_t>(0xFFFFFFFF), 0, 3}, 0x000, 0, 0, 0, 1, 0, 0},
        {"0x700 above 0x6ff", {0x6FF, 10, 0}, 0x700, 0, 0, 0, 10, 0, 0x700},
    };
    for (const Rule &r : rules) {
        SpeakerPriorityState s{r.held.current, r.held.since, r.held.lock};
        EXPECT_EQ(speaker_priority_update(&s, r.p, r.interrupt, r.unlock, r.lock, r.now), r.want) << r.what;
        EXPECT_EQ(s.current, r.holder) << r.what;
    }
}

// The lock taken at 100 for 3 covers 103 and ends before 104. The request accepted at 104 replaces
// both the time and the interval, so nothing of the old lock is left over.
TEST(SpeakerPriority, AcceptanceStartsTheRequestsLock)
{
    SpeakerPriorityState s;
    speaker_priority_reset(&s);
    ASSERT_EQ(speaker_priority_update(&s, 0x500, 0, 0, 3, 100), 0);
    EXPECT_EQ(s.last_time, 100u);
    EXPECT_EQ(s.lock_interval, 3);
    // Within the lock even a request of the same class waits...
    EXPECT_EQ(speaker_priority_update(&s, 0x300, 0, 0, 0, 103), -1);
    // ...and after it anyone gets the speaker, with its own (no) lock.
    EXPECT_EQ(speaker_priority_update(&s, 0x300, 0, 0, 0, 104), 0);
    EXPECT_EQ(s.lock_interval, 0);
    EXPECT_EQ(speaker_priority_update(&s, 0x200, 0, 0, 0, 105), -1);
}

// The result is 1 when the speaker was freed, 0 when the holder stays and -1 for a force value
// other than 0 or 1. The end of the lock counts differently here than for a request: taken at 10
// for 3, the holder may release at 13 itself.
TEST(SpeakerPriority, Release)
{
    struct {
        const char *what;
        Held held;
        int force;
        uint32_t p, now;
        int want;
        int32_t holder;
    } cases[] = {
        {"forced", {0x500, 10, 60}, 1, 0, 11, 1, -1},
        {"the holder without a lock", {0x500, 10, 0}, 0, 0x500, 10, 1, -1},
        {"the holder within its lock", {0x500, 10, 3}, 0, 0x500, 12, 0, 0x500},
        {"the holder after its lock", {0x500, 10, 3}, 0, 0x500, 13, 1, -1},
        {"someone else", {0x500, 10, 0}, 0, 0x300, 20, 0, 0x500},
        {"bad force", {0x500, 10, 0}, 2, 0x500, 20, -1, 0x500},
    };
    for (auto &c : cases) {
        SpeakerPriorityState s{c.held.current, c.held.since, c.held.lock};
        EXPECT_EQ(speaker_priority_release(&s, c.force, c.p, c.now), c.want) << c.what;
        EXPECT_EQ(s.current, c.holder) << c.what;
    }
}

} // namespace
