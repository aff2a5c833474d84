// Frame queue: at most 19 entries, copy-mode space accounting across the
// wrap of its data buffer, entry splitting, record flags, and the unwrapping
// of 32-bit and 33-bit media times.
#include <gtest/gtest.h>

#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "media/media/frame_queue.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Parentheses matter here: Bytes(n, tag) is n copies of tag, while braces would make a list of the
// two values. Distinct tags let a test tell by content which entry it reads.
Bytes frame(uint8_t tag, uint32_t n) { return Bytes(n, tag); }

// An empty queue gives an empty vector, since framebuf_head_data is null then and no range may be
// built from it. An entry of size 0 with a non-null start gives the same result, so a test that
// must tell the two apart needs framebuf_count.
Bytes head_bytes(const FrameQueue *q)
{
    const uint8_t *d = framebuf_head_data(q);
    return d ? Bytes(d, d + framebuf_head_size(q)) : Bytes{};
}

// Both modes get the same 20 pushes of 10 bytes, tagged 1 to 20. The tags at the two ends then
// show whether the last push was refused or pushed out the oldest entry; the count is 19 either
// way.
TEST(FrameQueue, NineteenEntriesAtMost)
{
    struct Case {
        const char *mode;
        uint32_t size;
        int rc_20th;
        uint8_t oldest_after;   // tag of the oldest entry after the 20th push
    } cases[] = {
        {"copy", 4096, -1, 1},   // refused
        {"record-only", 0, 0, 2},   // the oldest is evicted
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        FrameQueue q;
        ASSERT_EQ(framebuf_init(nullptr, c.size, &q), 0);
        // Built before the first push and kept until the queue is done: with size 0 the queue has
        // no buffer of its own, so its entries refer to these bytes.
        std::vector<Bytes> frames;
        for (int i = 1; i <= 20; i++)
            frames.push_back(frame((uint8_t)i, 10));
        // The full flag is read before each push, so it must stay 0 with 0 to 18 entries and turn
        // to 1 with the 19th.
        for (int i = 0; i < 19; i++) {
            ASSERT_EQ(framebuf_is_full(&q), 0);
            ASSERT_EQ(framebuf_push(frames[i].data(), 10, &q), 0);
        }
        EXPECT_EQ(framebuf_count(&q), 19u);
        EXPECT_EQ(framebuf_is_full(&q), 1);
        EXPECT_EQ(framebuf_push(frames[19].data(), 10, &q), c.rc_20th);
        EXPECT_EQ(framebuf_count(&q), 19u);
        EXPECT_EQ(head_bytes(&q), frame(c.oldest_after, 10));
        EXPECT_EQ(Bytes(framebuf_last_data(&q), framebuf_last_data(&q) + 10),
                  frame(c.rc_20th == 0 ? 20 : 19, 10));
        // Splitting the newest 10-byte entry at 5 would need one more record. Unlike a push, a
        // commit evicts nothing in record-only mode, so both rows expect -1.
        EXPECT_EQ(framebuf_commit(5, &q), -1);   // no slot left for the rest
        framebuf_deinit(1, &q);
    }
}

TEST(FrameQueue, PushedRecord)
{
    FrameQueue q;
    ASSERT_EQ(framebuf_init(nullptr, 64, &q), 0);
    // The clock a new queue has before any framebuf_set_clock.
    EXPECT_EQ(q.clock, 90000u);
    EXPECT_EQ(framebuf_head_entry(&q), nullptr);
    EXPECT_EQ(framebuf_head_data(&q), nullptr);
    EXPECT_EQ(framebuf_head_size(&q), 0u);
    ASSERT_EQ(framebuf_push("abc", 3, &q), 0);
    FrameRecord *r = framebuf_last_entry(&q);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r, framebuf_head_entry(&q));
    EXPECT_EQ(r->size, 3u);
    // A plain push marks its record as kind 1. The kind sits in the top three bits, 29 to 31, so
    // the next check masks these off and wants the other 29 bits to be zero.
    EXPECT_EQ(frameinfo_get_kind(r), 1u);
    EXPECT_EQ(r->flags & ~(7u << 29), 0u);
    // -1 stands for an unknown time, which is what a push leaves until framebuf_set_last_info
    // fills the record.
    EXPECT_EQ(r->time1, -1);
    EXPECT_EQ(r->time2, -1);
    EXPECT_EQ(r->value, 0);
    EXPECT_EQ(framebuf_last_index(&q), 0u);
    framebuf_deinit(1, &q);
}

TEST(FrameQueue, CopyModeFreeSpaceAndWrap)
{
    // A 100-byte buffer: entries fill it, the oldest go, and new entries wrap
    // to the front while the data stays intact.
    FrameQueue q;
    ASSERT_EQ(framebuf_init(nullptr, 100, &q), 0);
    EXPECT_EQ(framebuf_free_space(1, &q), 99u);
    // Even an empty buffer takes one byte less than its size: 99 of 100. A push of the full 100 is
    // therefore refused.
    EXPECT_EQ(framebuf_push(frame(9, 100).data(), 100, &q), -1);

    ASSERT_EQ(framebuf_push(frame(1, 40).data(), 40, &q), 0);   // [0, 40)
    ASSERT_EQ(framebuf_push(frame(2, 40).data(), 40, &q), 0);   // [40, 80)
    // Room at the end is 20, at the front 0: one byte kept back.
    EXPECT_EQ(framebuf_free_space(1, &q), 19u);
    // The 20 bytes up to the end would hold this entry exactly, but the byte kept back leaves 19,
    // so it is refused and nothing changes.
    EXPECT_EQ(framebuf_push(frame(3, 20).data(), 20, &q), -1);
    ASSERT_EQ(framebuf_pop(&q), 0);                              // oldest [40, 80)
    EXPECT_EQ(framebuf_free_space(1, &q), 39u);                  // front room 40
    // An entry lies in one piece. 30 bytes do not fit into the 20 at the end, so it starts at
    // offset 0 and [80, 100) stays unused for now.
    ASSERT_EQ(framebuf_push(frame(3, 30).data(), 30, &q), 0);   // goes to [0, 30)
    EXPECT_EQ(framebuf_free_space(1, &q), 9u);                   // wrapped: 40 - 30 - 1
    EXPECT_EQ(framebuf_push(frame(4, 10).data(), 10, &q), -1);
    // 9 is the most that fits: the entry ends at 39, one byte before the oldest entry at 40. The
    // refused push of 10 would have closed that gap.
    ASSERT_EQ(framebuf_push(frame(4, 9).data(), 9, &q), 0);     // [30, 39)

    EXPECT_EQ(head_bytes(&q), frame(2, 40));
    ASSERT_EQ(framebuf_pop(&q), 0);
    EXPECT_EQ(head_bytes(&q), frame(3, 30));
    ASSERT_EQ(framebuf_consume(10, &q), 0);   // partly used: the entry stays
    EXPECT_EQ(head_bytes(&q), frame(3, 20));
    // 25 is more than the 20 bytes left in this entry. The surplus 5 are not taken from the next
    // entry, which still shows its full 9 bytes.
    ASSERT_EQ(framebuf_consume(25, &q), 0);   // used up: popped
    EXPECT_EQ(head_bytes(&q), frame(4, 9));
    ASSERT_EQ(framebuf_pop(&q), 0);
    EXPECT_EQ(framebuf_pop(&q), -1);
    EXPECT_EQ(framebuf_consume(1, &q), -1);
    framebuf_deinit(1, &q);
}

// The first argument of framebuf_free_space picks the question: 1 asks what a new entry may take,
// 0 by how much the newest may grow. A growing entry must stay in one piece, so when the end is
// too short its old bytes move along to the front.
TEST(FrameQueue, GrowingEntryMovesToTheFront)
{
    FrameQueue q;
    ASSERT_EQ(framebuf_init(nullptr, 100, &q), 0);
    ASSERT_EQ(framebuf_push(frame(1, 50).data(), 50, &q), 0);   // [0, 50)
    ASSERT_EQ(framebuf_push(frame(2, 40).data(), 40, &q), 0);   // [50, 90)
    ASSERT_EQ(framebuf_pop(&q), 0);
    // The newest entry [50, 90) grows by 20: 10 left at the end, so it moves
    // to the front; the front room counts its own 40 bytes.
    EXPECT_EQ(framebuf_free_space(0, &q), 9u);   // max(10, 50 - 40) - 1
    ASSERT_EQ(framebuf_push(frame(3, 5).data(), 5, &q), 0);     // [90, 95)
    EXPECT_EQ(framebuf_free_space(0, &q), 44u);  // max(5, 50 - 5) - 1
    // 30 more bytes do not fit into the 5 after offset 95, so the entry moves. Its 5 + 30 = 35
    // bytes go to [0, 35), below the oldest entry at 50.
    ASSERT_EQ(framebuf_reserve(frame(4, 30).data(), 30, 0, &q), 0);
    EXPECT_EQ(framebuf_last_size(&q), 35u);
    // The moved entry must hold its 5 old bytes first and the 30 added ones after them, which
    // shows that the move copied the old part.
    Bytes expect = frame(3, 5);
    Bytes more = frame(4, 30);
    expect.insert(expect.end(), more.begin(), more.end());
    EXPECT_EQ(Bytes(framebuf_last_data(&q), framebuf_last_data(&q) + 35), expect);
    EXPECT_EQ(framebuf_last_data(&q), q.buf);   // moved to offset 0
    EXPECT_EQ(head_bytes(&q), frame(2, 40));    // the oldest is untouched
    framebuf_deinit(1, &q);
}

TEST(FrameQueue, CommitSplitsTheNewestEntry)
{
    struct Case {
        const char *mode;
        uint32_t size;
    } cases[] = {{"copy", 256}, {"record-only", 0}};
    const std::string data = "0123456789";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        FrameQueue q;
        ASSERT_EQ(framebuf_init(nullptr, c.size, &q), 0);
        // The third argument 1 opens a new entry; 0, as in the tests around this one, adds to the
        // newest.
        ASSERT_EQ(framebuf_reserve(data.data(), 10, 1, &q), 0);
        // The first 4 bytes become a closed entry and the other 6 the new newest one. The commit
        // of 100 is cut down to those 6, which leaves entries of 4, 6 and 0 bytes.
        ASSERT_EQ(framebuf_commit(4, &q), 0);
        ASSERT_EQ(framebuf_commit(100, &q), 0);   // the whole rest; an empty entry opens
        ASSERT_EQ(framebuf_count(&q), 3u);
        EXPECT_EQ(std::string((const char *)framebuf_head_data(&q), framebuf_head_size(&q)), "0123");
        EXPECT_EQ(framebuf_last_size(&q), 0u);
        ASSERT_EQ(framebuf_pop(&q), 0);
        EXPECT_EQ(std::string((const char *)framebuf_head_data(&q), framebuf_head_size(&q)), "456789");
        ASSERT_EQ(framebuf_consume(2, &q), 0);
        EXPECT_EQ(std::string((const char *)framebuf_head_data(&q), framebuf_head_size(&q)), "6789");
        framebuf_deinit(1, &q);
    }
}

TEST(FrameQueue, AdvanceLastStart)
{
    FrameQueue q;
    ASSERT_EQ(framebuf_init(nullptr, 0, &q), 0);
    EXPECT_EQ(framebuf_advance_last_start(1, &q), -1);
    const char *text = "headerpayload";
    ASSERT_EQ(framebuf_push(text, 13, &q), 0);
    // Skips the 6 letters of "header" and leaves 13 - 6 = 7 bytes. The later 100 is more than
    // those 7, and the size must stop at 0 rather than wrap below it.
    ASSERT_EQ(framebuf_advance_last_start(6, &q), 0);
    EXPECT_EQ(std::string((const char *)framebuf_last_data(&q), framebuf_last_size(&q)), "payload");
    ASSERT_EQ(framebuf_advance_last_start(100, &q), 0);
    EXPECT_EQ(framebuf_last_size(&q), 0u);
    EXPECT_EQ(framebuf_reserve(text, 3, 0, &q), -1);   // a referenced entry cannot grow
}

TEST(FrameQueue, RecordFlags)
{
    FrameRecord r{};
    frameinfo_set_kind(5, &r);
    frameinfo_set_flag28(1, &r);
    frameinfo_set_flag25(1, &r);
    frameinfo_set_flag24(1, &r);
    EXPECT_EQ(r.flags, (5u << 29) | (1u << 28) | (1u << 25) | (1u << 24));
    EXPECT_EQ(frameinfo_get_kind(&r), 5u);
    // Clearing one field must leave its neighbours alone: with bit 25 and the kind gone, bits 28
    // and 24 are still set.
    frameinfo_set_flag25(0, &r);
    frameinfo_set_kind(0, &r);
    EXPECT_EQ(r.flags, (1u << 28) | (1u << 24));
    EXPECT_EQ(frameinfo_get_flag26(&r), 0u);
    r.flags |= 1u << 26;
    EXPECT_EQ(frameinfo_get_flag26(&r), 1u);

    // The low half comes first, the high half second. The 32-bit setter below extends the sign
    // instead: 0xFFFFFFFE is stored as -2, while 0x7FFFFFFF stays positive.
    frameinfo_set_ts64(0x89ABCDEF, 0x01234567, &r);
    EXPECT_EQ(r.value, 0x0123456789ABCDEFll);
    frameinfo_set_ts32(0xFFFFFFFE, &r);
    EXPECT_EQ(r.value, -2);
    frameinfo_set_ts32(0x7FFFFFFF, &r);
    EXPECT_EQ(r.value, 0x7FFFFFFF);

    FrameQueue q;
    ASSERT_EQ(framebuf_init(nullptr, 0, &q), 0);
    EXPECT_EQ(framebuf_set_last_flag28(1, &q), -1);
    ASSERT_EQ(framebuf_push("x", 1, &q), 0);
    ASSERT_EQ(framebuf_set_last_flag28(1, &q), 0);
    // Setting flag 28 keeps the kind 1 that the push gave the record.
    EXPECT_EQ(framebuf_last_entry(&q)->flags, (1u << 29) | (1u << 28));
    ASSERT_EQ(framebuf_set_option(7, &q), 0);
    EXPECT_EQ(q.option, 7u);
}

// ------------------------------------------------------------- unwrapping

struct UnwrapCase {
    // Becomes part of the test's name, so it must be unique and use letters, digits and
    // underscores only.
    const char *name;
    uint32_t clock;
    std::vector<int64_t> raw;
    // Matched to raw by index, so both lists of a row need the same length.
    std::vector<int64_t> expect;
};

// The cast comes before the shift because shifting a 32-bit int by 32 is undefined.
constexpr int64_t P32 = int64_t(1) << 32;
constexpr int64_t P33 = int64_t(1) << 33;

// In the first row 100 follows 4294967000, which lies 296 ticks before 2^32, so it must come out
// as 100 + 4294967296 = 4294967396. The width of the wrap follows from the times before it: values
// just under 2^32 add 2^32, values just under 2^33 add 2^33.
std::vector<UnwrapCase> unwrap_cases()
{
    return {
        {"rtp_32bit_wrap", 90000, {4294967000, 100}, {4294967000, 4294967396}},
        {"rtp_32bit_steady",
         90000,
         {P32 - 7200, P32 - 3600, P32 - 96, 3504, 7104},
         {P32 - 7200, P32 - 3600, P32 - 96, P32 + 3504, P32 + 7104}},
        {"ts_33bit_wrap",
         90000,
         {P33 - 7200, P33 - 3600, 0, 3600},
         {P33 - 7200, P33 - 3600, P33, P33 + 3600}},
        // A frame from before the wrap arriving after it (presentation order
        // differs from decoding order) keeps the mapping of before the wrap.
        {"rtp_32bit_late_frame_before_wrap",
         90000,
         {P32 - 3000, 600, P32 - 1200, 4200},
         {P32 - 3000, P32 + 600, P32 - 1200, P32 + 4200}},
        {"ts_33bit_late_frame_before_wrap",
         90000,
         {P33 - 3000, 600, P33 - 1200, 4200},
         {P33 - 3000, P33 + 600, P33 - 1200, P33 + 4200}},
        // Going back a little in time is no wrap.
        {"small_step_back", 90000, {90000, 86400, 93600}, {90000, 86400, 93600}},
        // One time far off does not move the mapping.
        {"single_jump", 90000, {1000, 4600, 900000000, 8200}, {1000, 4600, 900000000, 8200}},
        {"jump_after_wrap", 90000, {P32 - 1000, 2600, 900000000, 6200},
         {P32 - 1000, P32 + 2600, 900000000, P32 + 6200}},
        // 8 kHz audio: the wrap is still recognised within 16 s.
        {"audio_8k_32bit_wrap", 8000, {P32 - 160, 160, 480}, {P32 - 160, P32 + 160, P32 + 480}},
    };
}

// Test names and failure messages show the case by its name.
void PrintTo(const UnwrapCase &c, std::ostream *os) { *os << c.name; }

class UnwrapTest : public ::testing::TestWithParam<UnwrapCase> {};

TEST_P(UnwrapTest, TimesComeOutContinuous)
{
    const UnwrapCase &c = GetParam();
    FrameQueue q;
    ASSERT_EQ(framebuf_init(nullptr, 0, &q), 0);
    ASSERT_EQ(framebuf_set_clock(c.clock, &q), 0);
    static const uint8_t byte = 0;
    // Each round pushes one entry, sets its times, reads them back and pops it, so the head is the
    // entry just pushed. The wrap mapping has to outlive the pops, since the queue is empty
    // between rounds.
    for (size_t i = 0; i < c.raw.size(); i++) {
        SCOPED_TRACE(testing::Message() << "time #" << i);
        ASSERT_EQ(framebuf_push(&byte, 1, &q), 0);
        FrameRecord rec{.size = 1, .flags = 0, .time1 = c.raw[i], .time2 = c.raw[i] + 10, .value = 0};
        ASSERT_EQ(framebuf_set_last_info(&rec, &q), 0);
        FrameRecord out;
        ASSERT_EQ(framebuf_get_head_info(&out, &q), 0);
        EXPECT_EQ(out.time1, c.expect[i]);
        EXPECT_EQ(out.time2, c.expect[i] + 10);   // moved with time 1
        ASSERT_EQ(framebuf_pop(&q), 0);
    }
}

// The generator replaces the default index in the test name with the row's name.
INSTANTIATE_TEST_SUITE_P(Cases, UnwrapTest, ::testing::ValuesIn(unwrap_cases()),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(FrameQueue, UnknownTimesStayUnknown)
{
    FrameQueue q;
    ASSERT_EQ(framebuf_init(nullptr, 0, &q), 0);
    static const uint8_t byte = 0;
    FrameRecord rec{.size = 1, .flags = 0, .time1 = P32 - 100, .time2 = -1, .value = 0};
    ASSERT_EQ(framebuf_push(&byte, 1, &q), 0);
    ASSERT_EQ(framebuf_set_last_info(&rec, &q), 0);
    // The entry without times stands between two timed ones: it must read back as -1, unshifted,
    // and must not disturb the mapping, so that the 200 after it still becomes 2^32 + 200.
    ASSERT_EQ(framebuf_push(&byte, 1, &q), 0);   // pushed without times
    rec.time1 = 200;
    ASSERT_EQ(framebuf_push(&byte, 1, &q), 0);
    ASSERT_EQ(framebuf_set_last_info(&rec, &q), 0);
    FrameRecord out;
    ASSERT_EQ(framebuf_get_head_info(&out, &q), 0);
    EXPECT_EQ(out.time2, -1);
    framebuf_pop(&q);
    ASSERT_EQ(framebuf_get_head_info(&out, &q), 0);
    EXPECT_EQ(out.time1, -1);
    framebuf_pop(&q);
    ASSERT_EQ(framebuf_get_head_info(&out, &q), 0);
    EXPECT_EQ(out.time1, P32 + 200);
    framebuf_pop(&q);
    EXPECT_EQ(framebuf_get_head_info(&out, &q), -1);
}

}  // namespace
