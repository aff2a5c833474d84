// Circular byte buffer: space accounting with one byte kept free, reads
// across the wrap, and linearisation of up to two transport packets.
#include <gtest/gtest.h>

#include <vector>

#include "media/media/ringbuf.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Drives a ring buffer through chosen read and write positions and checks its counts, pointers and
// copied bytes. Placing both positions near the end of the storage makes the wrap fall at a known
// byte, and a helper then stores a counting pattern through the write pointer and produces it.
// Peeks and linearisation must leave the held count as it was, while consume and read move it on.
// Refused calls are checked too: they answer -1, or a null pointer where a pointer is returned.
TEST(RingBuf, SpaceAccounting)
{
    // The free_space column is the run that can be written in one go, not the total room. With
    // read 3 and write 5 the total is 5 bytes, but 3 lie before the end of the storage. With read
    // 0 and write 5 that run shrinks to 2, because filling byte 7 would bring write round to 0,
    // equal to read, which means empty.
    struct Case {
        uint32_t read, write;
        int used, free_space, contiguous;
    } cases[] = {
        {0, 0, 0, 7, 0},
        {0, 5, 5, 2, 5},   // read at 0: the last byte stays free
        {3, 5, 2, 3, 2},
        {5, 3, 6, 1, 3},   // wrapped: room up to one byte before read
        {4, 4, 0, 4, 0},
        {1, 0, 7, 0, 7},   // full
        {7, 6, 7, 0, 1},
    };
    uint8_t mem[8];
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "read " << c.read << " write " << c.write);
        RingBuf r;
        ASSERT_EQ(ringbuf_init(mem, c.read, c.write, 8, &r), 0);
        EXPECT_EQ(ringbuf_used(&r), c.used);
        EXPECT_EQ(ringbuf_free_space(&r), c.free_space);
        EXPECT_EQ(ringbuf_used_contiguous(&r), c.contiguous);
        // An empty ring has no read pointer, so callers must be ready for null there; the write
        // pointer is given even when the ring is full.
        EXPECT_EQ(ringbuf_read_ptr(&r) == nullptr, c.used == 0);
        EXPECT_EQ(ringbuf_write_ptr(&r), mem + c.write);
    }
}

TEST(RingBuf, HoldsSizeMinusOneBytes)
{
    RingBuf r;
    // No storage is passed in, yet the ring becomes usable with 8 bytes of its own.
    ASSERT_EQ(ringbuf_init(nullptr, 0, 0, 8, &r), 0);
    EXPECT_EQ(ringbuf_produce(8, &r), -1);   // would make the ring look empty
    ASSERT_EQ(ringbuf_produce(7, &r), 0);
    EXPECT_EQ(ringbuf_used(&r), 7);
    EXPECT_EQ(ringbuf_free_space(&r), 0);
    EXPECT_EQ(ringbuf_produce(1, &r), -1);
    EXPECT_EQ(ringbuf_consume(8, &r), -1);
    ASSERT_EQ(ringbuf_consume(7, &r), 0);
    EXPECT_EQ(ringbuf_used(&r), 0);
    // The running totals count accepted bytes alone: the refused calls for 8 and 1 bytes leave
    // both at 7.
    EXPECT_EQ(ringbuf_total_consumed(&r), 7);
    EXPECT_EQ(r.produced, 7u);
    ringbuf_deinit(1, &r);
    EXPECT_EQ(r.base, nullptr);
}

// Writes `n` bytes of a counting pattern through the write pointer, the way a
// socket reader fills the ring.
void fill(RingBuf *r, uint32_t n, uint8_t *next)
{
    // The free space ends at the wrap, so a fill across it takes two rounds. With read and write
    // at 924 of 1024, 600 bytes go in as 100 and then 500.
    while (n) {
        int room = ringbuf_free_space(r);
        // Zero room would make the loop spin for ever, and a negative answer would turn into a
        // huge count in the cast below. The assertion leaves this helper only, not the test that
        // called it.
        ASSERT_GT(room, 0);
        uint32_t k = std::min<uint32_t>(n, (uint32_t)room);
        uint8_t *w = ringbuf_write_ptr(r);
        for (uint32_t i = 0; i < k; i++)
            w[i] = (*next)++;
        // The bytes are stored first and counted after, and the counter behind next lives with the
        // caller, so a later fill carries the pattern on.
        ASSERT_EQ(ringbuf_produce(k, r), 0);
        n -= k;
    }
}

Bytes pattern(uint8_t first, uint32_t n)
{
    // Values wrap at 256 just as the counter in fill does, so a run from 1 goes 255, 0, 1 and its
    // byte 375 is 120.
    Bytes b(n);
    for (uint32_t i = 0; i < n; i++)
        b[i] = (uint8_t)(first + i);
    return b;
}

TEST(RingBuf, LinearisesAcrossTheWrap)
{
    // `before` bytes lie in front of the wrap, the rest behind it.
    struct Case {
        // The limit is 376 bytes, two packets of 188. The pairs 376 and 377 stand on either side
        // of it, with the wrap near the start, in the middle and at the very end of the requested
        // run.
        uint32_t before;
        uint32_t n;
        int rc;
    } cases[] = {
        {1, 376, 0}, {188, 376, 0}, {375, 376, 0}, {376, 376, 0}, {100, 376, 0},
        {1, 377, -1}, {188, 377, -1}, {376, 377, -1},
        {200, 0, 0},
    };
    // 600 held bytes are more than the largest request, so a refusal of 377 comes from the limit
    // and not from a lack of data.
    constexpr uint32_t SIZE = 1024, HELD = 600;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "before " << c.before << " n " << c.n);
        std::vector<uint8_t> mem(SIZE);
        RingBuf r;
        // The value of before must be at least 1, since 0 would put both positions at SIZE, which
        // init refuses.
        uint32_t at = SIZE - c.before;
        ASSERT_EQ(ringbuf_init(mem.data(), at, at, SIZE, &r), 0);
        uint8_t next = 1;
        fill(&r, HELD, &next);
        ASSERT_EQ(ringbuf_used(&r), (int)HELD);
        ASSERT_EQ(ringbuf_used_contiguous(&r), (int)c.before);

        // Clearing the pointer first shows whether the call set it: a refused request must leave
        // it null.
        r.linear = nullptr;
        EXPECT_EQ(ringbuf_linearize(c.n, &r), c.rc);
        if (c.rc == 0) {
            // The result lands in the scratch area even when the bytes did not need joining, as
            // with before 376 and n 376, or with n 0.
            ASSERT_EQ(r.linear, r.scratch);
            EXPECT_EQ(Bytes(r.linear, r.linear + c.n), pattern(1, c.n));
        } else {
            EXPECT_EQ(r.linear, nullptr);
        }
        EXPECT_EQ(ringbuf_used(&r), (int)HELD);   // nothing consumed
    }
}

TEST(RingBuf, LinearisesOnlyHeldBytes)
{
    RingBuf r;
    ASSERT_EQ(ringbuf_init(nullptr, 0, 0, 512, &r), 0);
    uint8_t next = 0;
    fill(&r, 187, &next);
    // 188 is within the packet limit, so the single missing byte is what gets this refused; one
    // more byte makes the same call succeed.
    EXPECT_EQ(ringbuf_linearize(188, &r), -1);
    fill(&r, 1, &next);
    EXPECT_EQ(ringbuf_linearize(188, &r), 0);
    ringbuf_deinit(1, &r);
}

TEST(RingBuf, PeekAndReadAcrossTheWrap)
{
    std::vector<uint8_t> mem(16);
    RingBuf r;
    // Starting at 14 of 16 leaves two bytes before the wrap, so the four-byte peek takes 0x10 0x11
    // from the end and 0x12 0x13 from the start.
    ASSERT_EQ(ringbuf_init(mem.data(), 14, 14, 16, &r), 0);
    uint8_t next = 0x10;
    fill(&r, 6, &next);   // 0x10 0x11 | 0x12 0x13 0x14 0x15

    uint32_t be = 0;
    ASSERT_EQ(ringbuf_peek_be32(&be, &r), 0);
    EXPECT_EQ(be, 0x10111213u);
    uint8_t b = 0;
    ASSERT_EQ(ringbuf_peek_u8_at(&b, 5, &r), 0);
    EXPECT_EQ(b, 0x15);
    EXPECT_EQ(ringbuf_peek_u8_at(&b, 6, &r), -1);
    Bytes out(4);
    // The arguments are length, then offset from the read position. Offset 1 with length 4 ends at
    // byte 5 of 6, while offset 3 would need 7.
    ASSERT_EQ(ringbuf_peek_at(out.data(), 4, 1, &r), 0);
    EXPECT_EQ(out, (Bytes{0x11, 0x12, 0x13, 0x14}));
    EXPECT_EQ(ringbuf_peek_at(out.data(), 4, 3, &r), -1);   // one byte more than held
    EXPECT_EQ(ringbuf_used(&r), 6);

    EXPECT_EQ(ringbuf_read(out.data(), 7, &r), -1);
    ASSERT_EQ(ringbuf_read(out.data(), 3, &r), 0);
    // The fourth byte is still 0x14 from the earlier peek: the refused calls wrote nothing there
    // and the read copied just three.
    EXPECT_EQ(out, (Bytes{0x10, 0x11, 0x12, 0x14}));
    EXPECT_EQ(ringbuf_used(&r), 3);
    EXPECT_EQ(ringbuf_total_consumed(&r), 3);
    ASSERT_EQ(ringbuf_peek_be32(&be, &r), -1);   // three bytes left
    ASSERT_EQ(ringbuf_read(out.data(), 3, &r), 0);
    EXPECT_EQ(ringbuf_read_ptr(&r), nullptr);
}

TEST(RingBuf, NullAndBadRings)
{
    uint32_t v;
    uint8_t b;
    EXPECT_EQ(ringbuf_used(nullptr), -1);
    EXPECT_EQ(ringbuf_free_space(nullptr), -1);
    EXPECT_EQ(ringbuf_used_contiguous(nullptr), -1);
    EXPECT_EQ(ringbuf_total_consumed(nullptr), -1);
    EXPECT_EQ(ringbuf_produce(1, nullptr), -1);
    EXPECT_EQ(ringbuf_consume(0, nullptr), -1);
    EXPECT_EQ(ringbuf_peek_be32(&v, nullptr), -1);
    EXPECT_EQ(ringbuf_peek_u8_at(&b, 0, nullptr), -1);
    EXPECT_EQ(ringbuf_linearize(1, nullptr), -1);
    EXPECT_EQ(ringbuf_read_ptr(nullptr), nullptr);
    RingBuf r;
    uint8_t mem[8];
    // A position must lie below the size, so 8 in a ring of 8 is refused. A size of 1 is refused
    // as well, since with one byte kept free it could hold nothing.
    EXPECT_EQ(ringbuf_init(mem, 8, 0, 8, &r), -1);
    EXPECT_EQ(ringbuf_init(mem, 0, 0, 1, &r), -1);
    EXPECT_EQ(ringbuf_init(nullptr, 0, 0, 0, &r), -1);
}

}  // namespace
