// The ring-buffer service: readers attach by number and take the newest
// unit; units a reader holds are never overwritten; handles are checked.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "platform/mi/ringbuffer.h"

namespace {

// A unit's bytes are derived from its number, so a reader can check them.
void fill(uint8_t *p, uint32_t n, uint32_t tag)
{
    for (uint32_t i = 0; i < n; i++)
        p[i] = (uint8_t)(tag * 31 + i * 7);
    if (n >= 4)
        memcpy(p, &tag, 4);
}

bool intact(const uint8_t *p, uint32_t n)
{
    uint32_t tag = 0;
    if (n < 4)
        return false;
    memcpy(&tag, p, 4);
    for (uint32_t i = 4; i < n; i++)
        if (p[i] != (uint8_t)(tag * 31 + i * 7))
            return false;
    return true;
}

uint32_t tag_of(const ringbuffer_unit_t &u)
{
    uint32_t t;
    memcpy(&t, u.data, 4);
    return t;
}

int push(ringbuffer_t *rb, uint32_t size, uint32_t tag)
{
    ringbuffer_unit_t u;
    int r = ringbuffer_get_empty_buffer(rb, size, &u);
    if (r)
        return r;
    fill(u.data, size, tag);
    return ringbuffer_push_unit(rb, &u);
}

// Each test uses its own numbers: rings are process-wide.
struct Ring {
    ringbuffer_t *rb;
    Ring(uint32_t id, uint32_t size, uint32_t flags) : rb(ringbuffer_create(id, size, flags)) {}
    ~Ring()
    {
        if (rb)
            ringbuffer_destroy(rb);
    }
};

TEST(RingBuffer, ReadersAttachByNumberAndTakeTheNewestUnit)
{
    Ring r(200910, 4096, RINGBUFFER_OVERWRITE);
    ASSERT_NE(r.rb, nullptr);
    EXPECT_EQ(ringbuffer_create(200910, 4096, 1), nullptr);
    ringbuffer_reader_t a = 0, b = 0;
    ASSERT_EQ(ringbuffer_attach(200910, &a), 0);
    EXPECT_NE(a, 0u);
    ringbuffer_unit_t u;
    EXPECT_EQ(ringbuffer_get_latest_unit(a, &u), RINGBUFFER_ERR_NO_DATA);
    ASSERT_EQ(push(r.rb, 100, 1), 0);
    ASSERT_EQ(push(r.rb, 200, 2), 0);
    ASSERT_EQ(ringbuffer_get_latest_unit(a, &u), 0);
    EXPECT_EQ(u.size, 200u);
    EXPECT_EQ(tag_of(u), 2u);
    EXPECT_TRUE(intact(u.data, u.size));
    ASSERT_EQ(ringbuffer_put_unit(a, &u), 0);
    // Nothing newer for this reader; a reader attached now gets the newest.
    EXPECT_EQ(ringbuffer_get_latest_unit(a, &u), RINGBUFFER_ERR_NO_DATA);
    ASSERT_EQ(ringbuffer_attach(200910, &b), 0);
    ASSERT_EQ(ringbuffer_get_latest_unit(b, &u), 0);
    EXPECT_EQ(tag_of(u), 2u);
    ASSERT_EQ(ringbuffer_put_unit(b, &u), 0);
    EXPECT_EQ(ringbuffer_detach(&a), 0);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(ringbuffer_detach(&b), 0);
}

TEST(RingBuffer, BadArgumentsAndStaleHandlesAreRefused)
{
    Ring r(7001, 1024, RINGBUFFER_OVERWRITE);
    ringbuffer_reader_t a = 0;
    ringbuffer_unit_t u{};
    EXPECT_EQ(ringbuffer_create(7002, 0, 1), nullptr);
    EXPECT_EQ(ringbuffer_attach(7999, &a), RINGBUFFER_ERR_NO_RING);
    EXPECT_EQ(ringbuffer_attach(7001, nullptr), RINGBUFFER_ERR_INVALID);
    EXPECT_EQ(ringbuffer_get_empty_buffer(r.rb, 0, &u), RINGBUFFER_ERR_INVALID);
    EXPECT_EQ(ringbuffer_get_empty_buffer(r.rb, 1025, &u), RINGBUFFER_ERR_FULL);
    EXPECT_EQ(ringbuffer_get_latest_unit(0, &u), RINGBUFFER_ERR_INVALID);
    EXPECT_EQ(ringbuffer_get_latest_unit(0x12345, &u), RINGBUFFER_ERR_INVALID);

    ASSERT_EQ(ringbuffer_attach(7001, &a), 0);
    ringbuffer_reader_t stale = a;
    ASSERT_EQ(push(r.rb, 64, 5), 0);
    ASSERT_EQ(ringbuffer_get_latest_unit(a, &u), 0);
    ringbuffer_unit_t copy = u;
    ASSERT_EQ(ringbuffer_put_unit(a, &u), 0);
    EXPECT_EQ(ringbuffer_put_unit(a, &copy), RINGBUFFER_ERR_INVALID);   // twice
    ASSERT_EQ(ringbuffer_detach(&a), 0);
    EXPECT_EQ(ringbuffer_detach(&stale), RINGBUFFER_ERR_INVALID);
    EXPECT_EQ(ringbuffer_get_latest_unit(stale, &u), RINGBUFFER_ERR_INVALID);
    // A new reader in the old slot does not revive the old handle.
    ringbuffer_reader_t b = 0;
    ASSERT_EQ(ringbuffer_attach(7001, &b), 0);
    EXPECT_NE(b, stale);
    EXPECT_EQ(ringbuffer_get_latest_unit(stale, &u), RINGBUFFER_ERR_INVALID);
    ringbuffer_detach(&b);

    // A reservation is replaced by the next; only the last one pushes.
    ringbuffer_unit_t r1, r2;
    ASSERT_EQ(ringbuffer_get_empty_buffer(r.rb, 100, &r1), 0);
    ASSERT_EQ(ringbuffer_get_empty_buffer(r.rb, 100, &r2), 0);
    EXPECT_EQ(ringbuffer_push_unit(r.rb, &r1), RINGBUFFER_ERR_INVALID);
    r2.size = 101;
    EXPECT_EQ(ringbuffer_push_unit(r.rb, &r2), RINGBUFFER_ERR_INVALID);
    r2.size = 40;
    fill(r2.data, 40, 9);
    EXPECT_EQ(ringbuffer_push_unit(r.rb, &r2), 0);
    EXPECT_EQ(ringbuffer_push_unit(r.rb, &r2), RINGBUFFER_ERR_INVALID);
}

TEST(RingBuffer, HeldUnitIsNeverOverwritten)
{
    Ring r(7010, 1000, RINGBUFFER_OVERWRITE);
    ringbuffer_reader_t a = 0;
    ASSERT_EQ(ringbuffer_attach(7010, &a), 0);
    ASSERT_EQ(push(r.rb, 300, 1), 0);
    ringbuffer_unit_t held;
    ASSERT_EQ(ringbuffer_get_latest_unit(a, &held), 0);
    // Newer units fill the rest of the ring, then need the held one's room.
    ASSERT_EQ(push(r.rb, 300, 2), 0);
    ASSERT_EQ(push(r.rb, 300, 3), 0);
    EXPECT_EQ(push(r.rb, 300, 4), RINGBUFFER_ERR_FULL);
    EXPECT_TRUE(intact(held.data, held.size));
    EXPECT_EQ(tag_of(held), 1u);
    // The refused unit dropped nothing: the newest is still there.
    ringbuffer_unit_t u;
    ASSERT_EQ(ringbuffer_get_latest_unit(a, &u), 0);
    EXPECT_EQ(tag_of(u), 3u);
    ASSERT_EQ(ringbuffer_put_unit(a, &u), 0);
    ASSERT_EQ(ringbuffer_put_unit(a, &held), 0);
    EXPECT_EQ(push(r.rb, 300, 4), 0);
    ringbuffer_detach(&a);
}

TEST(RingBuffer, WithoutOverwriteUnreadUnitsAreKeptForAttachedReaders)
{
    Ring r(7020, 1000, 0);
    ringbuffer_reader_t a = 0;
    ASSERT_EQ(ringbuffer_attach(7020, &a), 0);
    ASSERT_EQ(push(r.rb, 400, 1), 0);
    ASSERT_EQ(push(r.rb, 400, 2), 0);
    EXPECT_EQ(push(r.rb, 400, 3), RINGBUFFER_ERR_FULL);
    // Taking the newest passes the reader over both.
    ringbuffer_unit_t u;
    ASSERT_EQ(ringbuffer_get_latest_unit(a, &u), 0);
    ASSERT_EQ(ringbuffer_put_unit(a, &u), 0);
    EXPECT_EQ(push(r.rb, 400, 3), 0);
    ringbuffer_detach(&a);
    // With nobody attached nothing holds units back.
    EXPECT_EQ(push(r.rb, 400, 4), 0);
    EXPECT_EQ(push(r.rb, 400, 5), 0);
}

TEST(RingBuffer, DestroyedRingKeepsHeldUnitsUntilPutBack)
{
    ringbuffer_t *rb = ringbuffer_create(7030, 2048, RINGBUFFER_OVERWRITE);
    ringbuffer_reader_t a = 0;
    ASSERT_EQ(ringbuffer_attach(7030, &a), 0);
    ASSERT_EQ(push(rb, 500, 11), 0);
    ringbuffer_unit_t u;
    ASSERT_EQ(ringbuffer_get_latest_unit(a, &u), 0);
    ASSERT_EQ(ringbuffer_destroy(rb), 0);
    // The number is free again and the reader's unit still reads.
    ringbuffer_t *again = ringbuffer_create(7030, 512, RINGBUFFER_OVERWRITE);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(intact(u.data, u.size));
    ringbuffer_unit_t v;
    EXPECT_EQ(ringbuffer_get_latest_unit(a, &v), RINGBUFFER_ERR_NO_RING);
    EXPECT_EQ(ringbuffer_put_unit(a, &u), 0);
    EXPECT_EQ(ringbuffer_detach(&a), 0);
    EXPECT_EQ(ringbuffer_destroy(again), 0);
    EXPECT_EQ(ringbuffer_destroy(again), RINGBUFFER_ERR_INVALID);
}

TEST(RingBuffer, RandomSizesWrapWithoutCorruption)
{
    Ring r(7040, 10000, RINGBUFFER_OVERWRITE);
    ringbuffer_reader_t a = 0, lazy = 0;
    ASSERT_EQ(ringbuffer_attach(7040, &a), 0);
    ASSERT_EQ(ringbuffer_attach(7040, &lazy), 0);
    std::mt19937 rng(42);
    ringbuffer_unit_t held{};
    bool holding = false;
    int refused = 0;
    for (uint32_t tag = 1; tag <= 3000; tag++) {
        uint32_t size = 4 + rng() % 3000;
        int rc = push(r.rb, size, tag);
        if (rc == RINGBUFFER_ERR_FULL) {
            refused++;
            ASSERT_TRUE(holding);
        } else {
            ASSERT_EQ(rc, 0);
            ringbuffer_unit_t u;
            ASSERT_EQ(ringbuffer_get_latest_unit(a, &u), 0);
            ASSERT_EQ(tag_of(u), tag);
            ASSERT_EQ(u.size, size);
            ASSERT_TRUE(intact(u.data, u.size));
            ASSERT_EQ(ringbuffer_put_unit(a, &u), 0);
        }
        // A second reader holds a unit now and then while the writer goes on.
        if (holding) {
            ASSERT_TRUE(intact(held.data, held.size)) << tag;
            if (rng() % 4 == 0) {
                ASSERT_EQ(ringbuffer_put_unit(lazy, &held), 0);
                holding = false;
            }
        } else if (rng() % 8 == 0 && ringbuffer_get_latest_unit(lazy, &held) == 0) {
            holding = true;
        }
    }
    EXPECT_GT(refused, 0);
    if (holding)
        ringbuffer_put_unit(lazy, &held);
    ringbuffer_detach(&a);
    ringbuffer_detach(&lazy);
}

TEST(RingBuffer, ConcurrentReadersSeeWholeUnits)
{
    Ring r(7050, 64 * 1024, RINGBUFFER_OVERWRITE);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, got{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; i++) {
        readers.emplace_back([&] {
            ringbuffer_reader_t h = 0;
            if (ringbuffer_attach(7050, &h) != 0) {
                bad++;
                return;
            }
            while (!done) {
                ringbuffer_unit_t u;
                if (ringbuffer_get_latest_unit(h, &u) != 0)
                    continue;
                if (!intact(u.data, u.size))
                    bad++;
                got++;
                ringbuffer_put_unit(h, &u);
            }
            ringbuffer_detach(&h);
        });
    }
    std::mt19937 rng(7);
    // On a loaded machine the readers may hardly run while the writer fills
    // the ring: it goes on (bounded) until they have seen enough units.
    for (uint32_t tag = 1; tag <= 20000 || (got <= 100 && tag <= 2000000); tag++)
        push(r.rb, 16 + rng() % 8000, tag);
    done = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(got, 100);
}

} // namespace
