// The writer side: unit headers, GOP blocks, refused frames, reservations
// around held blocks, aging, node growth, sequence wrap, the context life
// cycle with its source, and the alive message.
#include <cstring>
#include <string>
#include <vector>

#include "media/avdm/avdm_internal.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/utils.h"
#include "tests/unit/avdm/avdm_fixture.h"

namespace {

// Gives the room a stored unit takes: a 24-byte header plus the payload, rounded up to a multiple
// of four. A 9-byte payload needs 33 bytes and takes 36; 20000 bytes take 20024. Block sizes and
// unit offsets are in these padded bytes, while a unit descriptor's size leaves the padding out.
uint32_t unit_bytes(uint32_t len)
{
    return (len + 27u) & ~3u;
}

// Delivers exact payload bytes as a one-pack frame through the callback that the fake source was
// given at creation, so the frame enters as a real capture would. It adds nothing to `pushed`, so
// tests that compare against that list need push_video or push_gop instead. The pack points into
// `payload`, which has to outlive the call.
int push_raw(int index, const std::string &payload, uint32_t type, uint64_t pts)
{
    AvdcVideoFrame f{};
    f.packs[0].data = reinterpret_cast<const uint8_t *>(payload.data());
    f.packs[0].len = static_cast<uint32_t>(payload.size());
    f.pack_count = 1;
    f.total_len = static_cast<uint32_t>(payload.size());
    f.pts = pts;
    f.frame_type = type;
    const FakeSource &s = g_sources[index];
    return s.vattr.callback(s.vattr.user, &f);
}

// Reaches the buffer's internal state, so tests can check pool offsets, nodes and reference counts
// that the reader calls don't report.
AvdmContext *ctx_of(int index)
{
    return avdm_slot(index);
}

// ---------------------------------------------------------------- headers

struct HeaderCase {
    const char *name;
    int index;            // buffer
    uint32_t type;        // frame type of the frame looked at
    uint8_t media;
    // Expected checksum; among these cases it is nonzero for key frames alone, and other frame
    // types and audio carry 0.
    uint16_t crc;
};

class UnitHeader : public AvdmTest, public ::testing::WithParamInterface<HeaderCase> {};

// "123456789" is the check string of CRC-16/CCITT-FALSE: 0x29B1.
TEST_P(UnitHeader, ExactBytesBeforeThePayload)
{
    const HeaderCase &c = GetParam();
    const std::string payload = "123456789";
    // Eight different bytes, so a swapped or truncated timestamp in the header can't go unnoticed.
    const uint64_t pts = 0x0102030405060708ull;
    AvdmUnitCursor cur{};
    AvdmUnitDesc d{};
    if (c.index == AVDM_TYPE_AUDIO) {
        open_audio();
        AvdcAudioFrame f{.data = reinterpret_cast<const uint8_t *>(payload.data()), .len = 9, .pts = pts};
        ASSERT_EQ(g_sources[AVDC_STREAM_AUDIO_G711].aattr.callback(g_sources[AVDC_STREAM_AUDIO_G711].aattr.user, &f), 0);
    } else {
        open_video(c.index);
        // A frame of another type is stored only once a key frame has come, so one goes in first.
        // Reading it with the same cursor moves that cursor on, and the attach below then returns
        // the frame under test.
        if (c.type != AVDC_FRAME_KEY) {
            ASSERT_EQ(push_raw(c.index, "key frame", AVDC_FRAME_KEY, pts - 1), 0);
            ASSERT_EQ(avdm_attach_next_unit(c.index, &cur, &d), 0);
        }
        ASSERT_EQ(push_raw(c.index, payload, c.type, pts), 0);
    }
    ASSERT_EQ(avdm_attach_next_unit(c.index, &cur, &d), 0);
    // Header layout, high byte first: 8 bytes of pts, 4 of payload length, the media byte, the
    // frame type, 2 of checksum and 8 zero bytes. For "123456789" the length field is 0, 0, 0, 9.
    const uint8_t want[24] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0, 0, 0, 9, c.media,
                              static_cast<uint8_t>(c.index == AVDM_TYPE_AUDIO ? 0 : c.type),
                              static_cast<uint8_t>(c.crc >> 8), static_cast<uint8_t>(c.crc), 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(d.data, d.data + 24), std::vector<uint8_t>(want, want + 24));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d.data + 24), 9), payload);
    // 24 header bytes plus 9 of payload; the three padding bytes that follow in the pool are not
    // part of the size.
    EXPECT_EQ(d.size, 33u);
    EXPECT_EQ(d.pts, pts);
    EXPECT_GT(d.time, 0);
    // Ties the table's constant to the crc16 helper, so both the stored bytes and the helper must
    // agree with the published check value.
    if (c.type == AVDC_FRAME_KEY && c.index != AVDM_TYPE_AUDIO) {
        EXPECT_EQ(c.crc, crc16(payload.data(), payload.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, UnitHeader,
    ::testing::Values(HeaderCase{"MainKey", AVDM_TYPE_MAIN, AVDC_FRAME_KEY, 0, 0x29B1},
                      HeaderCase{"MinorKey", AVDM_TYPE_MINOR, AVDC_FRAME_KEY, 0, 0x29B1},
                      HeaderCase{"MainPredicted", AVDM_TYPE_MAIN, AVDC_FRAME_P, 0, 0},
                      HeaderCase{"MinorOtherType", AVDM_TYPE_MINOR, 7, 0, 0},
                      HeaderCase{"Audio", AVDM_TYPE_AUDIO, 0, 1, 0}),
    [](const auto &tp) { return std::string(tp.param.name); });

// The second unit starts where the padded first one ends: 24 + 9 = 33, rounded up to 36. Its own
// size is 24 + 10 = 34, which also shows that a payload delivered in two packs is joined behind a
// single header.
TEST_F(AvdmTest, UnitsFollowOneAnotherAtTheirReservedSize)
{
    open_video(AVDM_TYPE_MINOR);
    AvdmUnitCursor cur{};
    AvdmUnitDesc a{}, b{};
    ASSERT_EQ(push_video(AVDM_TYPE_MINOR, AVDC_FRAME_KEY, 9, 1000), 0);
    ASSERT_EQ(avdm_attach_next_unit(AVDM_TYPE_MINOR, &cur, &a), 0);
    ASSERT_EQ(push_video(AVDM_TYPE_MINOR, AVDC_FRAME_P, 10, 2000, 2), 0);   // in two packs
    ASSERT_EQ(avdm_attach_next_unit(AVDM_TYPE_MINOR, &cur, &b), 0);
    EXPECT_EQ(b.data - a.data, 36);
    EXPECT_EQ(check_unit(b), 2);
    EXPECT_EQ(b.size, 34u);
}

// ---------------------------------------------------------------- blocks

struct GopCase {
    const char *name;
    const char *frames;                // K key, P predicted
    // The last GOP is missing here, because a block is packed only when the next key frame closes
    // it. "KPPKPKPPPK" gives 3, 2 and 4, and its final K stays open.
    std::vector<uint32_t> block_units; // units of each packed block, in order
};

class GopBlocks : public AvdmTest, public ::testing::WithParamInterface<GopCase> {};

// Pushes the sequence frame by frame while one cursor collects each block as it is packed, then
// compares every descriptor and its bytes with the frames pushed. The blocks are read after their
// release; that works because these few small frames come nowhere near wrapping the main pool.
TEST_P(GopBlocks, OneBlockPerGopStartingWithAKeyFrame)
{
    const GopCase &c = GetParam();
    open_video(AVDM_TYPE_MAIN);
    AvdmBlockCursor cur{};
    std::vector<AvdmBlockDesc> blocks;
    std::vector<Pushed> stored;   // frames the buffer kept
    uint64_t pts = 5000000;
    for (const char *p = c.frames; *p; p++) {
        // Each length differs from the last, so padding varies too: 100, 107 and 114 bytes take
        // 124, 132 and 140. A unit that is misplaced or counted without its padding shows up in
        // the sums.
        uint32_t len = 100 + static_cast<uint32_t>(p - c.frames) * 7;
        bool key = *p == 'K';
        EXPECT_EQ(push_video(AVDM_TYPE_MAIN, key ? AVDC_FRAME_KEY : AVDC_FRAME_P, len, pts), 0);
        // Mirrors the buffer's rule that predicted frames are dropped until the first key frame.
        // They still return 0, so the return value alone doesn't tell whether a frame was kept.
        if (key || !stored.empty())
            stored.push_back(pushed.back());
        pts += 40000;
        AvdmBlockDesc d{};
        // Releases the block held from an earlier round before asking for the next, so no
        // reference builds up on the ring.
        if (cur.attached)
            avdm_detach_block(AVDM_TYPE_MAIN, &cur);
        while (avdm_attach_next_block(AVDM_TYPE_MAIN, &cur, &d) == 0)
            blocks.push_back(d);
    }
    ASSERT_EQ(blocks.size(), c.block_units.size());
    size_t first = 0;
    for (size_t i = 0; i < blocks.size(); i++) {
        const AvdmBlockDesc &b = blocks[i];
        SCOPED_TRACE(i);
        ASSERT_EQ(b.unit_count, c.block_units[i]);
        const Pushed &k = stored[first];
        // The key frame that closed this block. It exists even for the last packed block, since
        // without it the block would still be open, so the index stays inside `stored`.
        const Pushed &next_k = stored[first + b.unit_count];
        EXPECT_EQ(b.frame_type, static_cast<uint32_t>(AVDC_FRAME_KEY));
        EXPECT_EQ(b.first_pts, k.pts);
        EXPECT_EQ(b.video_pts, k.pts);
        // Measured from key frame to key frame, so it includes the last frame's own interval:
        // three units 40000 apart give 120000, not 80000.
        EXPECT_EQ(b.gop_duration, next_k.pts - k.pts);
        EXPECT_EQ(b.codec, static_cast<uint32_t>(AVDC_CODEC_H265));
        // The padded size of the key frame's unit, header included, not its payload length: 124
        // for 100 bytes.
        EXPECT_EQ(b.first_size, unit_bytes(k.len));
        EXPECT_LE(b.start_time, b.end_time);
        EXPECT_GT(b.start_time, 0u);
        // The units lie one after the other in the block's bytes.
        uint32_t off = 0, sum = 0;
        for (uint32_t u = 0; u < b.unit_count; u++) {
            const Pushed &f = stored[first + u];
            AvdmUnitHeader h;
            ASSERT_EQ(avdm_unit_header_read(b.data + off, b.bytes - off, &h), 0);
            AvdmUnitDesc ud{.data = b.data + off, .size = h.length + 24, .pts = h.pts, .time = 0, .reserved = {0, 0}};
            EXPECT_EQ(check_unit(ud), static_cast<int64_t>(f.serial));
            EXPECT_EQ(h.frame_type, f.type);
            off += unit_bytes(h.length);
            sum += unit_bytes(f.len);
        }
        EXPECT_EQ(b.bytes, sum);
        first += b.unit_count;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, GopBlocks,
    ::testing::Values(GopCase{"KeyPP", "KPPKPKPPPK", {3, 2, 4}},
                      GopCase{"LeadingPredictedDropped", "PPKPPKK", {3, 1}},
                      GopCase{"OnlyKeys", "KKKK", {1, 1, 1}},
                      GopCase{"OneOpenGop", "KPPPP", {}}),
    [](const auto &tp) { return std::string(tp.param.name); });

// Leading predicted frames are accepted with 0 and then dropped, so a source that starts in the
// middle of a GOP sees no error. A reader finds the buffer empty, and its single attempt is logged
// once.
TEST_F(AvdmTest, PredictedFramesBeforeTheFirstKeyFrameStoreNothing)
{
    open_video(AVDM_TYPE_MAIN);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(push_video(AVDM_TYPE_MAIN, AVDC_FRAME_P, 64, 1000 * i), 0);
    AvdmUnitCursor cur{};
    AvdmUnitDesc d{};
    EXPECT_EQ(avdm_attach_next_unit(AVDM_TYPE_MAIN, &cur, &d), AVDM_ENONE);
    EXPECT_EQ(count_logs("[AVDM]avdm0 buffer is empty"), 1);
}

// One key frame and 299 predicted ones make 300 units, more than an 8-bit count could hold. The
// extra key frame is what closes the GOP and makes it readable. Each 16-byte payload takes 40
// bytes, so the block is 12000 bytes long.
TEST_F(AvdmTest, MoreThan255UnitsInOneGopAreCounted)
{
    open_video(AVDM_TYPE_MINOR);
    uint64_t pts = 0;
    ASSERT_EQ(push_gop(AVDM_TYPE_MINOR, 299, 16, &pts), 0);
    ASSERT_EQ(push_video(AVDM_TYPE_MINOR, AVDC_FRAME_KEY, 16, pts), 0);
    AvdmBlockCursor cur{};
    AvdmBlockDesc d{};
    ASSERT_EQ(avdm_attach_next_block(AVDM_TYPE_MINOR, &cur, &d), 0);
    EXPECT_EQ(d.unit_count, 300u);
    EXPECT_EQ(d.bytes, 300u * unit_bytes(16));
}

struct BadFrameCase {
    const char *name;
    uint32_t pack_count;
    // Has to equal the sum of the pack lengths; the cases go wrong in both directions, with 4096
    // and 16 against 64.
    uint32_t total_len;     // the pack holds 64 bytes
    bool null_data;
};

class BadFrames : public AvdmTest, public ::testing::WithParamInterface<BadFrameCase> {};

// Each case is sent as a key frame, so that a wrong acceptance would store a unit. A predicted
// frame would be dropped here anyway and could hide it. The reader's AVDM_ENONE confirms that the
// refusal left nothing behind.
TEST_P(BadFrames, AreRefusedAndStoreNothing)
{
    const BadFrameCase &c = GetParam();
    open_video(AVDM_TYPE_MAIN);
    std::vector<uint8_t> p = payload_of(1, 64);
    AvdcVideoFrame f{};
    f.packs[0].data = c.null_data ? nullptr : p.data();
    f.packs[0].len = 64;
    f.pack_count = c.pack_count;
    f.total_len = c.total_len;
    f.frame_type = AVDC_FRAME_KEY;
    // `user` is the context that creation handed to the source; the callback finds its buffer
    // through it.
    EXPECT_EQ(avdm_video_recv_cb(g_sources[0].vattr.user, &f), -1);
    AvdmUnitCursor cur{};
    AvdmUnitDesc d{};
    EXPECT_EQ(avdm_attach_next_unit(AVDM_TYPE_MAIN, &cur, &d), AVDM_ENONE);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BadFrames,
    ::testing::Values(BadFrameCase{"NoPacks", 0, 64, false}, BadFrameCase{"TooManyPacks", 17, 64, false},
                      BadFrameCase{"TotalLargerThanPacks", 1, 4096, false},
                      BadFrameCase{"TotalSmallerThanPacks", 1, 16, false}, BadFrameCase{"ZeroTotal", 1, 0, false},
                      BadFrameCase{"NullData", 1, 64, true},
                      BadFrameCase{"LargerThanThePool", 1, AVDM_MAIN_POOL_SIZE + 1, false}),
    [](const auto &tp) { return std::string(tp.param.name); });

// The frame is zeroed, so its pack count is 0, and that case has a log line of its own besides the
// -1.
TEST_F(AvdmTest, FrameWithoutPacksIsLogged)
{
    open_video(AVDM_TYPE_MAIN);
    AvdcVideoFrame f{};
    EXPECT_EQ(avdm_video_recv_cb(g_sources[0].vattr.user, &f), -1);
    EXPECT_EQ(count_logs("[AVDM]pack count is 0"), 1);
}

// ---------------------------------------------------------------- reservations

// Minor buffer: pool 0x120000, reservation 0x30000. Frames of 20000 bytes take
// 20024 bytes, a GOP of five 100120.
TEST_F(AvdmTest, GrowingGopStopsAtAHeldBlockAndTheNextKeyFrameStartsOver)
{
    open_video(AVDM_TYPE_MINOR);
    const int idx = AVDM_TYPE_MINOR;
    uint64_t pts = 0;
    for (int g = 0; g < 3; g++)
        ASSERT_EQ(push_gop(idx, 4, 20000, &pts), 0);
    // The key frame of this fourth GOP packs the third, which starts at 2 * 100120 = 200240. A new
    // cursor begins at the newest packed block, so the holder gets exactly that one.
    ASSERT_EQ(push_gop(idx, 4, 20000, &pts), 0);   // packs GOP 3
    AvdmBlockCursor holder{};
    AvdmBlockDesc held{};
    ASSERT_EQ(avdm_attach_next_block(idx, &holder, &held), 0);
    ASSERT_EQ(held.data - ctx_of(idx)->pool, 200240);
    // Five frames per GOP, so index 10 is the key frame of the third.
    const uint32_t first_serial = pushed[10].serial;
    // GOPs 5 to 10 fill the pool; GOP 11 wraps to the front and grows
    // towards the held block: 10 frames fit exactly, then the rest is refused.
    for (int g = 4; g < 10; g++)
        ASSERT_EQ(push_gop(idx, 4, 20000, &pts), 0);
    // GOP 10 ends at 1001200, and a further 196608 bytes would pass the pool's end at 1179648, so
    // GOP 11 starts at offset 0. It has 200240 bytes up to the held block, which is 10 * 20024. Of
    // its 15 frames 5 are refused: the first for want of room and the other four because the one
    // before was dropped, hence four log lines.
    EXPECT_EQ(push_gop(idx, 14, 20000, &pts), 5);
    EXPECT_EQ(count_logs("[AVDM]drop P frame because previous P frame was droped"), 4);
    // A new key frame ends the dropping. No frame of this GOP is refused, although the block in
    // its way is still held.
    EXPECT_EQ(push_gop(idx, 4, 20000, &pts), 0);

    AvdmBlockCursor other{};
    AvdmBlockDesc big{};
    ASSERT_EQ(push_video(idx, AVDC_FRAME_KEY, 20000, pts), 0);
    ASSERT_EQ(avdm_attach_next_block(idx, &other, &big), 0);   // newest: GOP 12
    // GOP 11 ends at 200240, right where the held block starts, so GOP 12 skips that block's
    // 100120 bytes.
    EXPECT_EQ(big.data - ctx_of(idx)->pool, 300360);           // placed past the held block
    ASSERT_EQ(avdm_detach_block(idx, &other), 0);

    // The GOP that grew past its reservation kept its ten units.
    AvdmBlockNode *n = ctx_of(idx)->ring->newest_block->older;
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->desc.unit_count, 10u);
    EXPECT_EQ(n->desc.bytes, 200240u);
    EXPECT_EQ(n->desc.data, ctx_of(idx)->pool);

    // The held block was never touched.
    uint32_t off = 0;
    for (uint32_t u = 0; u < held.unit_count; u++) {
        AvdmUnitHeader h;
        ASSERT_EQ(avdm_unit_header_read(held.data + off, held.bytes - off, &h), 0);
        AvdmUnitDesc ud{.data = held.data + off, .size = h.length + 24, .pts = h.pts, .time = 0, .reserved = {0, 0}};
        EXPECT_EQ(check_unit(ud), first_serial + u);
        off += unit_bytes(h.length);
    }
    EXPECT_EQ(avdm_detach_block(idx, &holder), 0);
}

// With no references held, old GOPs give way to new ones. The pool has room for 11 GOPs of 100120
// bytes, and the open one needs its reservation, so the packed chain is 9 to 11 long. The walk
// proves that the survivors are the newest, without a gap.
TEST_F(AvdmTest, ReaderlessBufferWrapsAndKeepsTheNewestGops)
{
    open_video(AVDM_TYPE_MINOR);
    uint64_t pts = 0;
    for (int g = 0; g < 40; g++)
        ASSERT_EQ(push_gop(AVDM_TYPE_MINOR, 4, 20000, &pts), 0);
    // Walking the packed chain from the newest: contiguous GOPs, newest first.
    AvdmRing *r = ctx_of(AVDM_TYPE_MINOR)->ring;
    int n = 0;
    // Starts at the open GOP; each step back must then be exactly one GOP of five frames, or
    // 200000, earlier.
    uint64_t want = r->cur_block->desc.first_pts;
    for (AvdmBlockNode *b = r->newest_block; b; b = b->older, n++) {
        want -= 5 * 40000;
        EXPECT_EQ(b->desc.first_pts, want);
        EXPECT_EQ(b->desc.unit_count, 5u);
    }
    EXPECT_GE(n, 9);
    EXPECT_LE(n, 11);
    EXPECT_LE(r->node_count, 15u);   // freed nodes are reused before the ring grows
}

// Each round pushes a two-frame GOP and a key frame that packs it; the next round's key frame
// packs that lone one. Each new cursor takes the newest block, so 20 two-frame blocks are held at
// the end. The pool stays almost empty, so no other block is evicted either and the ring can only
// grow.
TEST_F(AvdmTest, HeldBlocksMakeTheBlockRingGrowInStepsOfFive)
{
    open_video(AVDM_TYPE_MAIN);
    uint64_t pts = 0;
    std::vector<AvdmBlockCursor> holders(20);
    for (auto &h : holders) {
        ASSERT_EQ(push_gop(AVDM_TYPE_MAIN, 1, 64, &pts), 0);
        ASSERT_EQ(push_video(AVDM_TYPE_MAIN, AVDC_FRAME_KEY, 64, pts), 0);
        pts += 40000;
        AvdmBlockDesc d{};
        ASSERT_EQ(avdm_attach_next_block(AVDM_TYPE_MAIN, &h, &d), 0);
    }
    // 39 packed blocks and the open one: 15 nodes grown five times.
    EXPECT_EQ(ctx_of(AVDM_TYPE_MAIN)->ring->node_count, 40u);
    // The first growth, from the starting 15 nodes to 20.
    EXPECT_GE(count_logs("[AVDM]avdm0 bdesc ring enlarge 5 to 20"), 1);
    for (auto &h : holders)
        EXPECT_EQ(avdm_detach_block(AVDM_TYPE_MAIN, &h), 0);
}

// ---------------------------------------------------------------- aging

struct AgingCase {
    const char *name;
    int aging;
    bool cleared;
};

// The aging switch outlives a single test, so TearDown sets it back to 1. Otherwise the "Off" case
// would leave aging disabled for whatever runs next, even after a failed assertion.
class Aging : public AvdmTest, public ::testing::WithParamInterface<AgingCase> {
protected:
    void TearDown() override
    {
        avdm_aging_switch().store(1);
        AvdmTest::TearDown();
    }
};

// Time here is the frames' pts, not the clock, so three minutes pass in two pushes. The limit is
// inclusive: a block 179960000 old keeps its reference, and one exactly 180000000 old loses it
// when aging is on.
TEST_P(Aging, ForgottenReferencesAreClearedAfter180Seconds)
{
    const AgingCase &c = GetParam();
    avdm_aging_switch().store(c.aging);
    open_video(AVDM_TYPE_MINOR);
    const int idx = AVDM_TYPE_MINOR;
    uint64_t pts = 1000000;
    ASSERT_EQ(push_gop(idx, 4, 100, &pts), 0);
    ASSERT_EQ(push_video(idx, AVDC_FRAME_KEY, 100, pts), 0);
    AvdmBlockCursor forgetful{};
    AvdmBlockDesc d{};
    ASSERT_EQ(avdm_attach_next_block(idx, &forgetful, &d), 0);
    // Kept apart from the cursor so that the counts can be read after the reference is cleared and
    // after the detach.
    auto *node = static_cast<AvdmBlockNode *>(forgetful.node);
    // 179.96 s after its first frame: still held.
    pts = 1000000 + 179960000;
    ASSERT_EQ(push_video(idx, AVDC_FRAME_KEY, 100, pts), 0);
    EXPECT_EQ(node->data_ref, 1);
    EXPECT_EQ(count_logs("[AVDM]gop locked"), 0);
    pts = 1000000 + 180000000;
    ASSERT_EQ(push_video(idx, AVDC_FRAME_KEY, 100, pts), 0);
    EXPECT_EQ(node->data_ref, c.cleared ? 0 : 1);
    // The log shows whole seconds of pts: 181000000 becomes 181 and the block's first pts of
    // 1000000 becomes 1.
    EXPECT_EQ(count_logs("[AVDM]gop locked curr_time(181) block_time(1) (180000000)"), c.cleared ? 1 : 0);
    // With aging on, the reference is already gone and the late detach must leave the counts at 0,
    // not take them below. With aging off, this detach is what releases it.
    EXPECT_EQ(avdm_detach_block(idx, &forgetful), 0);
    EXPECT_EQ(node->data_ref, 0);
    EXPECT_EQ(node->desc_ref, 0);
}

INSTANTIATE_TEST_SUITE_P(Switch, Aging,
                         ::testing::Values(AgingCase{"On", 1, true}, AgingCase{"Off", 0, false}),
                         [](const auto &tp) { return std::string(tp.param.name); });

// A reader whose references were aged away and whose block node was then
// reused must not release the references of the node's new readers.
TEST_F(AvdmTest, LateReleaseOfAnAgedBlockLeavesItsNewReadersAlone)
{
    open_video(AVDM_TYPE_MINOR);
    const int idx = AVDM_TYPE_MINOR;
    uint64_t pts = 0;
    ASSERT_EQ(push_gop(idx, 1, 20000, &pts), 0);
    ASSERT_EQ(push_video(idx, AVDC_FRAME_KEY, 20000, pts), 0);
    AvdmBlockCursor stale{};
    AvdmBlockDesc d{};
    ASSERT_EQ(avdm_attach_next_block(idx, &stale, &d), 0);
    auto *node = static_cast<AvdmBlockNode *>(stale.node);
    // Puts the following frames more than 180 seconds after the held block, so its reference ages
    // away and the node can be recycled.
    pts += 181000000;
    AvdmBlockCursor fresh{};
    // Pushes GOPs of 40048 bytes, about 29 to a lap of the pool, until the node comes round again.
    // It must be the newest block, because that is where a new cursor attaches, and its sequence
    // must have changed, because the same node in its first life wouldn't test anything.
    for (int i = 0; i < 400 && !fresh.attached; i++) {
        ASSERT_EQ(push_gop(idx, 1, 20000, &pts), 0);
        if (ctx_of(idx)->ring->newest_block == node && node->seq != stale.node_seq) {
            ASSERT_EQ(avdm_attach_next_block(idx, &fresh, &d), 0);
        }
    }
    ASSERT_TRUE(fresh.attached) << "the node was never reused";
    ASSERT_EQ(fresh.node, stale.node);
    // Succeeds without releasing: the cursor's sequence no longer matches the node's, so the
    // counts below still belong to `fresh`.
    EXPECT_EQ(avdm_detach_block(idx, &stale), 0);
    EXPECT_EQ(node->data_ref, 1);
    EXPECT_EQ(node->desc_ref, 1);
    EXPECT_EQ(avdm_detach_block(idx, &fresh), 0);
    EXPECT_EQ(node->data_ref, 0);
}

// ---------------------------------------------------------------- sequences

TEST_F(AvdmTest, SequencesWrapAndReadersFollowAcrossTheWrap)
{
    open_video(AVDM_TYPE_MINOR);
    const int idx = AVDM_TYPE_MINOR;
    AvdmUnitCursor ucur{};
    AvdmBlockCursor bcur{};
    AvdmUnitDesc ud{};
    AvdmBlockDesc bd{};
    uint64_t pts = 0;
    int unit_wraps = 0, block_wraps = 0, units = 0, blocks = 0;
    uint16_t last_useq = 0, last_bseq = 0;
    // Each key frame is a GOP of its own, so units and blocks both advance by one a round. 70000
    // rounds exceed the 65536 values of the 16-bit sequences. Both readers must get 0 every time,
    // so a wrap may not look like an overwrite or an empty buffer.
    for (int i = 0; i < 70000; i++, pts += 1000) {
        ASSERT_EQ(push_video(idx, AVDC_FRAME_KEY, 8, pts), 0);
        int r = avdm_attach_next_unit(idx, &ucur, &ud);
        ASSERT_EQ(r, 0) << i;
        units++;
        if (i && ucur.node_seq < last_useq)
            unit_wraps++;
        last_useq = ucur.node_seq;
        // The first key frame has no successor yet, so no block is packed.
        if (i == 0)
            continue;
        r = avdm_attach_next_block(idx, &bcur, &bd);
        ASSERT_EQ(r, 0) << i;
        // The block just packed holds the frame before this one.
        ASSERT_EQ(bd.first_pts, pts - 1000);
        blocks++;
        if (blocks > 1 && bcur.node_seq < last_bseq)
            block_wraps++;
        last_bseq = bcur.node_seq;
    }
    EXPECT_EQ(unit_wraps, 1);
    EXPECT_EQ(block_wraps, 1);
    EXPECT_EQ(check_unit(ud), static_cast<int64_t>(pushed.back().serial));
}

// ---------------------------------------------------------------- life cycle

TEST_F(AvdmTest, CreationChecksTypeAndStreamIds)
{
    AvdcVideoAttr v = video_attr(0);
    EXPECT_EQ(avdm_create_context(4, &v), -1);
    EXPECT_EQ(avdm_create_context(-1, &v), -1);
    EXPECT_EQ(avdm_create_context(0, nullptr), -1);
    // A channel other than 0 is refused even though the stream fits the buffer.
    v.chn = 1;
    EXPECT_EQ(avdm_create_context(0, &v), -1);
    v = video_attr(1);
    EXPECT_EQ(avdm_create_context(0, &v), -1);    // main buffer, minor stream
    EXPECT_EQ(count_logs("[AVDM]wrong video strm_id(1) or chn_id(0)"), 1);
    v.stream_id = 3;
    EXPECT_EQ(avdm_create_context(2, &v), 0);     // the third buffer takes 2 or 3
    AvdcAudioAttr a = audio_attr();
    a.stream_id = AVDC_STREAM_AUDIO_PCM;
    EXPECT_EQ(avdm_create_context(3, &a), -1);
    EXPECT_EQ(count_logs("[AVDM]wrong audio strm_id(14) or chn_id(0)"), 1);
    a = audio_attr();
    EXPECT_EQ(avdm_create_context(3, &a), 0);
    EXPECT_EQ(avdm_create_context(3, &a), -1);    // slot already filled
    // Neither the refused stream nor the second attempt on the filled slot reached this source's
    // create.
    EXPECT_EQ(g_sources[AVDC_STREAM_AUDIO_G711].created, 1);
}

// Follows one context from creation to destruction and shows how readers see each state:
// AVDM_ENOTRUN while it exists but isn't running, AVDM_ENONE once started and still empty,
// AVDM_EARG when the slot is empty. Creation doesn't start the source; stopping both stops and
// exits it, and freeing waits for destroy.
TEST_F(AvdmTest, ContextLifeCycleDrivesItsSource)
{
    AvdcVideoAttr v = video_attr(0);
    v.callback = nullptr;
    ASSERT_EQ(avdm_create_context(0, &v), 0);
    FakeSource &s = g_sources[0];
    EXPECT_EQ(s.created, 1);
    EXPECT_EQ(s.started, 0);
    EXPECT_EQ(s.vattr.callback != nullptr, true);   // the buffer's own callback and context
    EXPECT_NE(s.vattr.user, nullptr);
    EXPECT_EQ(s.vattr.width, 1920u);
    AvdmUnitCursor cur{};
    AvdmUnitDesc d{};
    EXPECT_EQ(avdm_attach_next_unit(0, &cur, &d), AVDM_ENOTRUN);
    EXPECT_EQ(avdm_reg_unit_cb(0, [](void *) {}, nullptr), AVDM_EARG);   // no ring yet
    ASSERT_EQ(avdm_start_context(0), 0);
    EXPECT_EQ(s.started, 1);
    EXPECT_EQ(avdm_attach_next_unit(0, &cur, &d), AVDM_ENONE);
    // Destroy is refused while running, so stop has to come first.
    EXPECT_EQ(avdm_destroy_context(0), -1);   // still running
    EXPECT_EQ(avdm_stop_context(0), 0);
    EXPECT_EQ(s.stopped, 1);
    EXPECT_EQ(s.exited, 1);
    EXPECT_EQ(avdm_attach_next_unit(0, &cur, &d), AVDM_ENOTRUN);
    EXPECT_EQ(avdm_destroy_context(0), 0);
    EXPECT_EQ(s.freed, 1);
    EXPECT_EQ(avdm_attach_next_unit(0, &cur, &d), AVDM_EARG);
    EXPECT_EQ(avdm_stop_context(0), -1);
    EXPECT_EQ(avdm_destroy_context(0), -1);
}

// When the source won't start, the start call exits it again and reports -1. The context must not
// count as running afterwards, or destroy would refuse it.
TEST_F(AvdmTest, FailedStartLeavesTheContextDestroyable)
{
    g_sources[1].start_result = -1;
    AvdcVideoAttr v = video_attr(1);
    ASSERT_EQ(avdm_create_context(1, &v), 0);
    EXPECT_EQ(avdm_start_context(1), -1);
    EXPECT_EQ(g_sources[1].exited, 1);
    EXPECT_EQ(avdm_destroy_context(1), 0);
}

TEST_F(AvdmTest, AttributeChangesAndKeyFrameRequestsReachTheSource)
{
    open_video(0);
    open_audio();
    AvdcVideoAttr v = video_attr(0, 8192);
    v.callback = nullptr;
    // An arbitrary value that shows the source's own result being passed back unchanged.
    g_sources[0].reconfig_result = 7;
    EXPECT_EQ(avdm_set_context_attr(0, &v), 7);
    EXPECT_EQ(g_sources[0].reconfigs, 1);
    // The caller's attributes carry no callback, yet the source still gets the buffer's own.
    // Passing the null on would cut the stream off from its buffer.
    EXPECT_NE(g_sources[0].vattr.callback, nullptr);
    EXPECT_EQ(g_sources[0].vattr.user, ctx_of(0));
    EXPECT_EQ(ctx_of(0)->gop_maxsize, 8192u * 256u);
    // The reservation, 8192 * 256 = 2097152 bytes, changes in the running ring as well as in the
    // context, so no restart is needed.
    EXPECT_EQ(ctx_of(0)->ring->gop_maxsize, 8192u * 256u);
    AvdcAudioAttr a = audio_attr();
    a.volume = 80;
    EXPECT_EQ(avdm_set_context_attr(3, &a), 0);
    EXPECT_EQ(g_sources[AVDC_STREAM_AUDIO_G711].set_attrs, 1);
    EXPECT_EQ(g_sources[AVDC_STREAM_AUDIO_G711].aattr.volume, 80u);
    // A bad index, a slot never created and null attributes each return 1, unlike creation, which
    // reports -1.
    EXPECT_EQ(avdm_set_context_attr(4, &v), 1);
    EXPECT_EQ(avdm_set_context_attr(1, &v), 1);
    EXPECT_EQ(avdm_set_context_attr(0, nullptr), 1);

    EXPECT_EQ(avdm_request_idr(0), 0);
    EXPECT_EQ(g_sources[0].idr, 1);
    // Audio has no key frames to ask for; the next two are an empty slot and an index out of
    // range.
    EXPECT_EQ(avdm_request_idr(3), -1);
    EXPECT_EQ(avdm_request_idr(1), -1);
    EXPECT_EQ(avdm_request_idr(9), -1);
}

struct SizeCase {
    const char *name;
    int index;
    uint32_t max_bitrate;
    uint32_t factory;
    uint32_t pool;
    uint32_t gop;
    uint32_t pre_sec;
};

class Sizes : public AvdmTest, public ::testing::WithParamInterface<SizeCase> {};

// Creation alone settles the sizes, so no context is started. The stored pre-record times are 3
// for main, 5 for minor and 7 for audio. The factory log is expected just for the main buffer,
// whose pool shrinks to 0x3E6664, or 4089444 bytes.
TEST_P(Sizes, PoolReservationAndPreRecordFromAttributesAndFactoryMode)
{
    const SizeCase &c = GetParam();
    use_store(3, 5, 7, c.factory);
    if (c.index == AVDM_TYPE_AUDIO) {
        AvdcAudioAttr a = audio_attr();
        ASSERT_EQ(avdm_create_context(c.index, &a), 0);
    } else {
        AvdcVideoAttr v = video_attr(c.index, c.max_bitrate);
        ASSERT_EQ(avdm_create_context(c.index, &v), 0);
    }
    const AvdmContext *ctx = ctx_of(c.index);
    EXPECT_EQ(ctx->buf_size, c.pool);
    EXPECT_EQ(ctx->gop_maxsize, c.gop);
    EXPECT_EQ(ctx->pre_sec, c.pre_sec);
    EXPECT_EQ(count_logs("[AVDM]factory mode, change buffer_size:4089444"),
              c.factory && c.index == AVDM_TYPE_MAIN ? 1 : 0);
}

// The usual reservation is the bit rate times 256, with a floor. Main at 4096 gets 0x100000; minor
// at 512 would get 0x20000 and is raised to 0x30000. In MainRateMasked the high bit is ignored,
// and the remaining 1024 gives 0x40000, below main's floor of 0xCCCCC. Factory mode treats main at
// 4096 specially: a larger reservation and no pre-record.
INSTANTIATE_TEST_SUITE_P(
    Attributes, Sizes,
    ::testing::Values(SizeCase{"MainDefault", 0, 0, 0, 0x4CCCCC, 0xCCCCC, 3},
                      SizeCase{"MainByRate", 0, 4096, 0, 0x4CCCCC, 0x100000, 3},
                      SizeCase{"MainRateMasked", 0, 0x200000 | 1024, 0, 0x4CCCCC, 0xCCCCC, 3},
                      SizeCase{"MinorDefault", 1, 512, 0, 0x120000, 0x30000, 5},
                      SizeCase{"MinorByRate", 1, 2048, 0, 0x120000, 0x80000, 5},
                      SizeCase{"ThirdHasNoPool", 2, 0, 0, 0, 0, 0},
                      SizeCase{"Audio", 3, 0, 0, 0x30000, 23520, 7},
                      SizeCase{"FactoryTestRate", 0, 4096, 1, 0x3E6664, 0x14CCCC, 0},
                      SizeCase{"FactoryOtherRate", 0, 8192, 1, 0x3E6664, 0x200000, 3},
                      SizeCase{"FactoryMinor", 1, 4096, 1, 0x120000, 0x100000, 5}),
    [](const auto &tp) { return std::string(tp.param.name); });

// use_store is not called, so the settings fall back to 0. The rate of 4096 is the one that
// factory mode would treat differently, so the full pool shows the mode is off.
TEST_F(AvdmTest, WithoutTheSectionsThereIsNoPreRecordAndNoFactoryMode)
{
    AvdcVideoAttr v = video_attr(0, 4096);
    ASSERT_EQ(avdm_create_context(0, &v), 0);
    EXPECT_EQ(ctx_of(0)->pre_sec, 0u);
    EXPECT_EQ(ctx_of(0)->buf_size, static_cast<uint32_t>(AVDM_MAIN_POOL_SIZE));
}

// The cursor is deliberately not reset or detached. After the restart it must behave like a new
// one: nothing to read in the empty buffer, then the newest unit, which is the predicted frame
// pushed last, and no overwrite reported for its old position.
TEST_F(AvdmTest, ARestartedBufferVoidsTheCursorsOfItsEarlierLife)
{
    open_video(AVDM_TYPE_MINOR);
    uint64_t pts = 0;
    ASSERT_EQ(push_gop(AVDM_TYPE_MINOR, 3, 100, &pts), 0);
    AvdmUnitCursor cur{};
    AvdmUnitDesc d{};
    ASSERT_EQ(avdm_attach_next_unit(AVDM_TYPE_MINOR, &cur, &d), 0);
    ASSERT_EQ(avdm_stop_context(AVDM_TYPE_MINOR), 0);
    ASSERT_EQ(avdm_start_context(AVDM_TYPE_MINOR), 0);
    EXPECT_EQ(avdm_attach_next_unit(AVDM_TYPE_MINOR, &cur, &d), AVDM_ENONE);   // empty again
    ASSERT_EQ(push_gop(AVDM_TYPE_MINOR, 1, 100, &pts), 0);
    ASSERT_EQ(avdm_attach_next_unit(AVDM_TYPE_MINOR, &cur, &d), 0);
    EXPECT_EQ(check_unit(d), static_cast<int64_t>(pushed.back().serial));
}

// ---------------------------------------------------------------- wake-ups

int g_unit_wakes;
// Globals, since the callbacks are plain functions; the test zeroes both before it registers
// anything.
int g_block_wakes;
// Adds the registered argument instead of 1, so the total tells which registration is in force.
void on_unit(void *arg)
{
    g_unit_wakes += *static_cast<int *>(arg);
}
void on_block(void *)
{
    g_block_wakes++;
}

// Seven frames are pushed before the first count: one dropped, then two GOPs of three. That gives
// 6 unit wakes and 1 block wake, as the second GOP is still open. Had the second registration
// replaced the first, the units would add up to 60.
TEST_F(AvdmTest, WakeCallbacksRunPerStoredUnitAndPerPackedBlock)
{
    g_unit_wakes = g_block_wakes = 0;
    open_video(AVDM_TYPE_MAIN);
    int one = 1, ten = 10;
    EXPECT_EQ(avdm_reg_unit_cb(0, nullptr, nullptr), AVDM_EARG);
    EXPECT_EQ(avdm_reg_unit_cb(0, on_unit, &one), 0);
    EXPECT_EQ(avdm_reg_unit_cb(0, on_unit, &ten), 0);   // already there: kept as it was
    EXPECT_EQ(avdm_reg_block_cb(0, on_block, nullptr), 0);
    EXPECT_EQ(push_video(0, AVDC_FRAME_P, 50, 0), 0);   // dropped, stored nothing
    uint64_t pts = 0;
    ASSERT_EQ(push_gop(0, 2, 50, &pts), 0);
    ASSERT_EQ(push_gop(0, 2, 50, &pts), 0);
    EXPECT_EQ(g_unit_wakes, 6);
    EXPECT_EQ(g_block_wakes, 1);
    EXPECT_EQ(avdm_unreg_unit_cb(0, on_unit), 0);
    // Removing a callback that is no longer registered also returns 0.
    EXPECT_EQ(avdm_unreg_unit_cb(0, on_unit), 0);
    ASSERT_EQ(push_gop(0, 2, 50, &pts), 0);
    EXPECT_EQ(g_unit_wakes, 6);
    // The third GOP's key frame packed the second one; the block callback is separate and outlives
    // the removal of the unit callback.
    EXPECT_EQ(g_block_wakes, 2);
    EXPECT_EQ(avdm_reg_block_cb(7, on_block, nullptr), AVDM_EARG);
}

// ---------------------------------------------------------------- alive

std::vector<uint32_t> g_alive;
// Keeps 4-byte messages alone, so one of another size shows up as a missing entry. memcpy reads
// the value without assuming that `data` is aligned.
int on_alive(uint32_t, const void *data, uint32_t len)
{
    if (len == 4) {
        uint32_t v;
        std::memcpy(&v, data, 4);
        g_alive.push_back(v);
    }
    return 0;
}

// At a frame rate of 2 a message is due every 20 * 2 = 40 frames, so 100 frames give two, at 40
// and 80, and the remaining 20 give none.
TEST_F(AvdmTest, AliveMessageEveryTwentyTimesTheFrameRate)
{
    g_alive.clear();
    ASSERT_EQ(msg_attach_handler(MSG_STREAM_ALIVE, on_alive), 0);
    open_video(AVDM_TYPE_MINOR, 0, 2);
    uint64_t pts = 0;
    for (int g = 0; g < 10; g++)
        ASSERT_EQ(push_gop(AVDM_TYPE_MINOR, 9, 32, &pts), 0);   // 100 frames: 2 messages
    // Messages arrive only while the event loop runs, so it is turned until both are in, with a
    // bound of 200 rounds so that a lost message fails the test instead of hanging it.
    for (int i = 0; i < 200 && g_alive.size() < 2; i++)
        inet_run_once(10);
    msg_detach_handler(MSG_STREAM_ALIVE, on_alive);
    EXPECT_EQ(g_alive, (std::vector<uint32_t>{2, 2}));
}

} // namespace
