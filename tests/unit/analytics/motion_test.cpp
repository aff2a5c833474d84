// Objects, trajectories, the motion settings and the motion decision: the
// labelling edge cases, coasting and the trajectory limit, levels from the
// sensitivity, the 63-label cut, refused stored regions and the 64-box cap.
#include <cstring>
#include <vector>

#include "ams_fixture.h"
#include "analytics/nodes/md.h"
#include "analytics/nodes/object.h"
#include "core/datastore/ds.h"
#include "platform/bytes.h"
#include "platform/msg.h"

namespace {

// A bit mask of w x h with the given pixels set.
struct Mask {
    // The row stride is the width rounded up to whole bytes, (w + 7) / 8, and bits fill from the
    // lowest one. With w = 80 a row takes 10 bytes, and pixel (10, 1) is bit 2 of byte 11.
    uint32_t w, h;
    std::vector<uint8_t> bits;
    Mask(uint32_t w_, uint32_t h_) : w(w_), h(h_), bits((size_t)h_ * ((w_ + 7) / 8)) {}
    void set(uint32_t x, uint32_t y) { bits[(size_t)y * ((w + 7) / 8) + x / 8] |= (uint8_t)(1u << (x % 8)); }
    // The square covers x to x + n - 1 in both directions. There is no clipping, so the caller
    // must keep it inside the mask.
    void square(uint32_t x, uint32_t y, uint32_t n)
    {
        for (uint32_t j = y; j < y + n; j++)
            for (uint32_t i = x; i < x + n; i++)
                set(i, j);
    }
};

// Runs the detector on one mask and returns just the objects it reported. The detector writes into
// buf through rec.objects, so buf needs its full OBJECT_MAX size before the call and is cut to
// rec.count after it.
std::vector<ObjectInfo> objects_of(ObjectDetection *d, const Mask &m)
{
    std::vector<ObjectInfo> buf(OBJECT_MAX);
    ObjectRecord rec{};
    rec.objects = buf.data();
    FgRecord fg{};
    fg.fg_data = const_cast<uint8_t *>(m.bits.data());
    fg.fg_count = 0;
    // The record carries the number of set pixels beside the bits, so it is counted here to keep
    // both in agreement.
    for (uint8_t b : m.bits)
        fg.fg_count += (uint32_t)__builtin_popcount(b);
    EXPECT_EQ(object_detection_process(&rec, &fg, d), 0);
    buf.resize(rec.count);
    return buf;
}

// Both corners belong to the box: box_object(10, 10, 29, 29) is 20 pixels wide and high. The
// centre is the halved corner sum rounded down, here 19.
ObjectInfo box_object(int x0, int y0, int x1, int y1)
{
    ObjectInfo o{};
    o.box = AmsRect{(int16_t)x0, (int16_t)y0, (int16_t)x1, (int16_t)y1};
    o.cx = (uint16_t)((x0 + x1) / 2);
    o.cy = (uint16_t)((y0 + y1) / 2);
    return o;
}

} // namespace

TEST(ObjectTest, SquareBlobQuadAndCentre)
{
    ObjectDetection *d = object_detection_create(80, 45);
    ASSERT_NE(d, nullptr);
    // The three positions are near the origin, in the middle, and against the far corner. The last
    // square covers x 70 to 79 and y 35 to 44, which are the last column and row of the 80 x 45
    // mask.
    for (auto [x, y] : {std::pair{3u, 4u}, {40u, 20u}, {70u, 35u}}) {
        object_detection_reset(d);
        Mask m(80, 45);
        m.square(x, y, 10);
        auto o = objects_of(d, m);
        ASSERT_EQ(o.size(), 1u);
        EXPECT_EQ(o[0].box.x0, (int)x);
        EXPECT_EQ(o[0].box.y0, (int)y);
        EXPECT_EQ(o[0].box.x1, (int)x + 9);
        EXPECT_EQ(o[0].box.y1, (int)y + 9);
        // The expected quad of an upright square is top left, top right, bottom left, and then the
        // top left again instead of the fourth corner.
        const AmsPoint want[4] = {{(int16_t)x, (int16_t)y}, {(int16_t)(x + 9), (int16_t)y},
                                  {(int16_t)x, (int16_t)(y + 9)}, {(int16_t)x, (int16_t)y}};
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(o[0].quad[k].x, want[k].x) << k;
            EXPECT_EQ(o[0].quad[k].y, want[k].y) << k;
        }
        // The expected centre is not the box middle, x + 4. It equals the mean of the three
        // different quad corners: (x + x + 9 + x) / 3 = x + 3, and likewise for y.
        EXPECT_EQ(o[0].cx, x + 3);
        EXPECT_EQ(o[0].cy, y + 3);
    }
    object_detection_destroy(d);
}

TEST(ObjectTest, CornerTouchingIsOneComponentAndEmptyMaskNone)
{
    ObjectDetection *d = object_detection_create(64, 32);
    Mask m(64, 32);
    m.square(2, 2, 4);
    m.square(6, 6, 4);   // meets the first only at a corner
    m.square(30, 10, 3); // apart
    auto o = objects_of(d, m);
    // Three squares give two objects because pixels (5, 5) and (6, 6) are diagonal neighbours. The
    // joined box therefore runs from 2 to 9, the far edge of the second square.
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[0].box.x0, 2);
    EXPECT_EQ(o[0].box.x1, 9);
    Mask empty(64, 32);
    EXPECT_TRUE(objects_of(d, empty).empty());
    object_detection_destroy(d);
}

TEST(ObjectTest, TooManyLabelsGiveNoObjects)
{
    // A step of two leaves a clear pixel between all set ones, even diagonally, so 32 x 32 pixels
    // stay 1024 separate components. The expected answer is an empty list, not the first
    // OBJECT_MAX objects.
    ObjectDetection *d = object_detection_create(64, 64);
    Mask m(64, 64);
    for (uint32_t y = 0; y < 64; y += 2)
        for (uint32_t x = 0; x < 64; x += 2)
            m.set(x, y);   // 1024 single pixels
    EXPECT_TRUE(objects_of(d, m).empty());
    object_detection_destroy(d);
}

class TrajTest : public ::testing::Test {
protected:
    TrajCommon c{};
    // Backing store for the records that update() hands over. It is a member so that the pointer
    // in a record does not refer to a list that died with the call.
    std::vector<ObjectInfo> objs = std::vector<ObjectInfo>(OBJECT_MAX);
    uint64_t pts = 0;
    void SetUp() override
    {
        c.mask_w = 160;
        c.mask_h = 90;
        ASSERT_EQ(trajectory_common_init(&c, 0, 3, 40, 40, 64), 0);
    }
    void TearDown() override { trajectory_common_deinit(&c); }
    // Feeds one record, with a time stamp one higher than the last. An empty list stands for a
    // record in which every trajectory misses. The list must not be longer than OBJECT_MAX.
    void update(const std::vector<ObjectInfo> &list)
    {
        ObjectRecord rec{};
        rec.pts = ++pts;
        std::copy(list.begin(), list.end(), objs.begin());
        rec.objects = objs.data();
        rec.count = (uint8_t)std::min<size_t>(list.size(), OBJECT_MAX);
        ASSERT_EQ(trajectory_update_common(&rec, &c), 0);
    }
};

TEST_F(TrajTest, FollowsAMovingBoxWithOneId)
{
    // The box moves 2 pixels right per record, which is the velocity expected below. Thirty
    // records are more than the queue holds, so the oldest six must drop out while the newest,
    // with x0 = 68, stays last.
    for (int k = 0; k < 30; k++)
        update({box_object(10 + 2 * k, 10, 30 + 2 * k, 30)});
    ASSERT_EQ(c.desc->active, 1);
    const Trajectory &t = c.desc->traj[c.desc->list[0]];
    EXPECT_EQ(t.count, 24);   // the queue keeps the newest 24
    EXPECT_EQ(t.last->box.x0, 10 + 2 * 29);
    EXPECT_EQ(t.vx, 2);
    EXPECT_EQ(t.vy, 0);
}

TEST_F(TrajTest, CoastsForTwoRecordsAndEndsAtTheThird)
{
    // One real object and two misses make a count of 3, as each missed record adds a copy of the
    // last object. The third miss in a row removes the trajectory.
    update({box_object(10, 10, 30, 30)});
    update({});
    update({});
    ASSERT_EQ(c.desc->active, 1);
    EXPECT_EQ(c.desc->traj[c.desc->list[0]].count, 3);   // the last object repeated
    update({});
    EXPECT_EQ(c.desc->active, 0);
}

TEST_F(TrajTest, SixtyFifthObjectIsNotTracked)
{
    std::vector<ObjectInfo> many;
    // An 8 x 8 grid of 4-pixel boxes, 20 apart across and 11 down, fits the 160 x 90 mask without
    // overlap, so each box starts a trajectory of its own.
    for (int k = 0; k < 64; k++)
        many.push_back(box_object((k % 8) * 20, (k / 8) * 11, (k % 8) * 20 + 3, (k / 8) * 11 + 3));
    update(many);
    EXPECT_EQ(c.desc->active, 64);
    // Reading the next id must not use it up, since the test reads it twice and expects the same
    // value. An equal value shows that the refused object took no id.
    uint32_t id = trajectory_next_id();
    update({box_object(150, 80, 155, 85)});   // all 64 miss once, the new one finds no slot
    EXPECT_EQ(c.desc->active, 64);
    EXPECT_EQ(trajectory_next_id(), id);
}

TEST(MdLevelTest, LevelsAndRows)
{
    // The level is the sensitivity divided by ten, rounded up and held to 1 to 10, and the row is
    // one less. So 10 still gives level 1, 11 gives level 2, and 55 gives level 6 and row 5.
    const struct {
        uint32_t s;
        uint8_t level;
        uint32_t row;
    } k[] = {{0, 1, 0}, {1, 1, 0}, {10, 1, 0}, {11, 2, 1}, {50, 5, 4}, {55, 6, 5}, {91, 10, 9}, {100, 10, 9},
             {101, 10, 9}, {255, 10, 9}};
    for (const auto &e : k) {
        EXPECT_EQ(md_level_of(e.s), e.level) << e.s;
        EXPECT_EQ(md_sensitivity_row(e.s), e.row) << e.s;
    }
}

// Brings up the motion node for device 0 on top of the AmsTest fixture, and takes it down first,
// before the fixture itself goes. The tests read and change the node's own state through s, which
// is to be used only between those two steps.
class MdTest : public AmsTest {
protected:
    MdDevState *s = nullptr;
    void SetUp() override
    {
        AmsTest::SetUp();
        ASSERT_EQ(md_init_dev(0), 0);
        s = md_state(0);
    }
    void TearDown() override
    {
        md_deinit_dev(0);
        AmsTest::TearDown();
    }
};

TEST_F(MdTest, DefaultsLoadAtSensitivity50)
{
    EXPECT_EQ(s->md_width, 160);
    EXPECT_EQ(s->md_height, 90);
    EXPECT_EQ(s->level, 5);
    EXPECT_EQ(s->sensitivity_raw, 50);
    EXPECT_EQ(s->end_frames, 5);
    EXPECT_EQ(s->enable_mask.load(), 0xff);
    EXPECT_GT(s->table.md_area_thresh, 0.0);
    // Index 4 is the row of sensitivity 50, as md_sensitivity_row gives it. The cast rounds the
    // table value to float before the two are compared.
    EXPECT_DOUBLE_EQ(s->fg_overlap_ratio, (float)s->sad_overlap_fg_ratio[4]);
    // The fresh device's first detection region (full frame, the motion
    // bit) stands in for the motion rectangles; the other three carry the
    // other detectors' bits only.
    EXPECT_EQ(s->rect_count, 0);
    ASSERT_EQ(s->polygon_count, 1);
    ASSERT_EQ(s->polygons[0].count, 4);
    // The stored full frame ends up in mask pixels, with corners at 160 and 90 themselves and not
    // at the last pixel, 159 and 89.
    const AmsPoint full[] = {{0, 0}, {160, 0}, {160, 90}, {0, 90}};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(s->polygons[0].points[k].x, full[k].x) << k;
        EXPECT_EQ(s->polygons[0].points[k].y, full[k].y) << k;
    }
}

TEST_F(MdTest, StoredRegionWithTwelvePointsIsRefused)
{
    // The section is 72 bytes of little-endian words: the point count at 0, eight x and y pairs
    // from 4 to 67, and one more word at 68. A count of 12 is more than the eight pairs there is
    // room for.
    uint8_t sec[72] = {};
    put_le32(sec, 12);
    for (int k = 0; k < 8; k++) {
        put_le32(sec + 4 + 8 * k, (uint32_t)(1000 * k));
        put_le32(sec + 8 + 8 * k, (uint32_t)(500 * k));
    }
    put_le32(sec + 68, 1);
    ds_table_node *t = ds_find_table("detection_region", "region_info");
    ASSERT_NE(t, nullptr);
    for (const char *n : {"region_info_1", "region_info_2"}) {
        ds_section_node *sn = ds_alloc_section(n);
        ASSERT_NE(sn, nullptr);
        ASSERT_EQ(ds_add_section(t, sn), 0);
    }
    // ds_write reports success with a nonzero value here, unlike ds_add_section and
    // md_load_region, which return 0.
    ASSERT_NE(ds_write("/detection_region/region_info_1", sec, sizeof sec), 0);
    // Just the count changes between the two sections, so a difference in how they load can come
    // from nothing else.
    put_le32(sec, 4);
    ASSERT_NE(ds_write("/detection_region/region_info_2", sec, sizeof sec), 0);
    ASSERT_EQ(md_load_region(0), 0);
    EXPECT_EQ(s->polygon_count, 1);   // the second one only
    EXPECT_EQ(s->polygons[0].count, 4);
}

TEST_F(MdTest, SixtyFourMovingTrajectoriesAndALargeObjectGiveSixtyFourBoxes)
{
    // The trajectories are filled by hand instead of through trajectory updates, to get all 64
    // slots moving at once. List entries name the slots, so slot list[k] is filled and active is
    // raised to cover them.
    TrajDesc &d = *s->traj_ctx.desc;
    for (int k = 0; k < 64; k++) {
        Trajectory &t = d.traj[d.list[k]];
        for (int j = 0; j < 4; j++) {
            // Each trajectory moves 10 pixels right per object. The rows repeat after eight
            // trajectories, so many have identical boxes, and each must still give a box of its
            // own.
            ObjectInfo o = box_object(10 * j, (k % 8) * 10, 10 * j + 8, (k % 8) * 10 + 8);
            object_queue_insert(&o, &t.queue);
        }
        t.static_time = 1000;
    }
    d.active = 64;
    for (int j = 0; j < TRAJ_HISTORY; j++)
        d.stamps[j] = 1;
    MdBoxRecord r{};
    md_select_moving_objects(s, &r, 0);
    EXPECT_EQ(r.box_count, 64);
    MdBox large{0, 0, 100, 80};
    // At the cap the append reports -1 and leaves the record as it was, so the count that is
    // packed stays 64.
    EXPECT_EQ(md_box_append(&r, &large), -1);
    EXPECT_EQ(r.box_count, 64);
    uint8_t wire[MD_BOX_RECORD_LEN];
    md_box_record_pack(&r, wire);
    EXPECT_EQ(get_le16(wire + 516), 64);
}

TEST_F(MdTest, SixtyThreeLabelsCutTheRestOfThePicture)
{
    std::memset(s->gmm.refined_mask, 0, 160 * 90);
    for (int k = 0; k < 80; k++)
        s->gmm.refined_mask[(k / 40) * 2 * 160 + (k % 40) * 4] = 1;   // isolated pixels, rows 0 and 2
    // Row 0 takes labels 1 to 40 and row 2 goes on from 41, so label 63 falls on k = 62, at x =
    // (62 % 40) * 4 = 88. Its component is at index 62, label minus one, and its right edge is
    // exclusive.
    EXPECT_EQ(md_label_components(s), 63u);
    // Label 63 went to pixel 62 (row 2, x = 88); nothing after it is left.
    EXPECT_EQ(s->gmm.refined_mask[2 * 160 + 88], 1);
    EXPECT_EQ(s->gmm.refined_mask[2 * 160 + 92], 0);
    EXPECT_EQ(s->comps[62].box.left, 88);
    EXPECT_EQ(s->comps[62].box.right, 89);
}

TEST_F(MdTest, BlobDensityRaisedAtHighSensitivity)
{
    // A 250-pixel blob (25 x 10) whose blocks are 12 of 16 set: D = 0.75.
    std::memset(s->gmm.fg_mask, 0, 160 * 90);
    // Every fourth column stays clear, so each aligned 4 x 4 block has 12 pixels set. That puts
    // the density just above the 0.7 set below.
    for (int y = 20; y < 32; y++)
        for (int x = 40; x < 64; x++)
            s->gmm.fg_mask[y * 160 + x] = (x % 4) != 3;
    std::vector<uint8_t> diff(80 * 45, 1);
    // The state only borrows this vector. The pointer is cleared at the end because diff is
    // destroyed when the test body returns, before TearDown runs the node's deinit.
    s->fg_mask_bytes = diff.data();
    MdComponent c{{40, 20, 64, 32}, 250};
    for (auto [sens, listed] : {std::pair{75, true}, {85, false}}) {
        s->sensitivity_raw = (uint8_t)sens;
        // All three ratios get the same value, so the outcome does not depend on which of them
        // applies. The count of 250 is well over the area threshold of 20, which leaves the
        // density to decide.
        s->table.pd_fg_area_ratio = s->table.ve_fg_area_ratio = s->table.other_fg_area_ratio = 0.7;
        s->table.md_blob_area_thresh = 20;
        s->large_seen = 0;
        // At 75 the density 0.75 passes the limit of 0.7; at 85 the same blob must fail, so the
        // limit has risen above 0.75. The count of 0 in the second round also shows that a call
        // does not add to the previous list.
        md_filter_blobs(s, 1, &c, 0);
        EXPECT_EQ(s->objects.count, listed ? 1 : 0) << sens;
    }
    s->fg_mask_bytes = nullptr;
}

// Frames of a moving square handed to the node as the frame source and the
// frame difference would: the box ring gets a unit on every processed frame
// above the area threshold and a last one with no boxes after end_frames
// frames at or below it.
TEST_F(MdTest, BoxRingFollowsTheMotion)
{
    ringbuffer_reader_t reader = 0;
    ASSERT_EQ(ringbuffer_attach(MD_BOX_RING_ID, &reader), 0);
    // The picture is 640 x 360 and the difference map has one cell per 8 x 8 pixels, 80 x 45. The
    // same map is given as bytes and as bits, the latter 10 bytes per row.
    std::vector<uint8_t> y(640 * 360), bytes(80 * 45), bits(45 * 10);
    VframeDesc v{};
    v.y = y.data();
    FgRecord fg{};
    fg.fg_data = bits.data();
    fg.fg_corse_data = bytes.data();
    // A negative value means there is no earlier frame, so the first frame reports no difference.
    int prev_x = -1;
    auto frame = [&](int x, uint64_t pts) {
        std::fill(y.begin(), y.end(), 90);
        for (int j = 150; j < 210; j++)
            std::memset(y.data() + j * 640 + x, 200, 60);
        std::fill(bytes.begin(), bytes.end(), 0);
        std::fill(bits.begin(), bits.end(), 0);
        // Marks the cells from the left edge of the leftmost square to the right edge of the
        // other. A move from 40 to 56 marks columns 40 / 8 = 5 to (56 + 59) / 8 = 14, in rows 18
        // to 26.
        if (prev_x >= 0 && prev_x != x)
            for (int by = 150 / 8; by <= 209 / 8; by++)
                for (int bx = std::min(x, prev_x) / 8; bx <= (std::max(x, prev_x) + 59) / 8; bx++) {
                    bytes[by * 80 + bx] = 1;
                    bits[by * 10 + bx / 8] |= (uint8_t)(1u << (bx % 8));
                }
        prev_x = x;
        // Both records need the same time stamp, as the node works only on a matching pair. The
        // second trigger then completes the pair and the frame is processed within that call.
        v.pts = fg.pts = pts;
        fg.fg_count = 1;
        md_trigger_dev(0, &v, 1, nullptr);
        md_trigger_dev(0, &fg, 2, nullptr);
    };
    // Takes the newest unread unit, or returns false when there is none. The record is parsed
    // before the unit is put back, while its data is still held.
    auto unit = [&](MdBoxRecord *r) {
        ringbuffer_unit_t u{};
        if (ringbuffer_get_latest_unit(reader, &u) != 0)
            return false;
        EXPECT_EQ(u.size, (uint32_t)MD_BOX_RECORD_LEN);
        EXPECT_EQ(md_box_record_parse(u.data, u.size, r), 0);
        ringbuffer_put_unit(reader, &u);
        return true;
    };
    uint64_t pts = 1000;
    for (int k = 0; k < 5; k++)
        frame(40, pts += 200);   // the background learns
    MdBoxRecord r{};
    int above = 0, pushed = 0;
    // The first step repeats x = 40 and so shows no movement; the other 24 move by 16. The last
    // position is 424, so the square ends at 483, well inside the picture.
    for (int k = 0; k < 25; k++) {
        frame(40 + 16 * k, pts += 200);
        bool is_above = s->record.motion_ratio > s->table.md_area_thresh;
        bool got = unit(&r);
        // The check goes one way only: frames at or below the threshold can still bring units
        // until end_frames of them have passed, so a unit there is no error.
        if (is_above) {
            above++;
            EXPECT_TRUE(got) << k;
        }
        pushed += got;
    }
    EXPECT_GT(above, 10);
    EXPECT_TRUE(s->box_active.load());
    // The square stands still: boxes stop, and after end_frames frames at
    // or below the threshold the last unit carries no box.
    int last_at = -1;
    for (int k = 0; k < 15; k++) {
        frame(40 + 16 * 24, pts += 200);
        // An empty record alone is not enough. The closing unit is the one after which box_active
        // is off, and at that frame the count of quiet frames must have just reached end_frames.
        if (unit(&r) && r.box_count == 0 && !s->box_active) {
            EXPECT_EQ(s->ring_off_frames, s->end_frames);
            last_at = k;
        }
    }
    EXPECT_GE(last_at, 0);
    // After the closing unit the ring must stay silent, so nothing is left to read once the loop
    // has ended.
    EXPECT_FALSE(unit(&r));
    EXPECT_EQ(s->alarm_on.load(), 0);
    ringbuffer_detach(&reader);
}

TEST(TrajScoreTest, EqualBoxesScore256AndOthersLess)
{
    // The reference is 20 x 20. The shifted box still shares 15 x 20 of its 400 pixels, and the
    // small one covers 10 x 10, or 100. Those two get ranges, while the identical and the separate
    // box have exact scores.
    const ObjectInfo L = box_object(10, 10, 29, 29);
    const struct {
        ObjectInfo o;
        int lo, hi;
    } k[] = {
        {box_object(10, 10, 29, 29), 256, 256},
        {box_object(15, 10, 34, 29), 100, 255},   // shifted by a quarter
        {box_object(10, 10, 19, 19), 50, 120},    // a quarter of the size, inside
        {box_object(40, 40, 59, 59), 96, 96},     // apart: size similarity only, 768 >> 3
    };
    for (const auto &e : k) {
        int sc = trajectory_match_score(&e.o, &L);
        EXPECT_GE(sc, e.lo) << e.o.box.x0;
        EXPECT_LE(sc, e.hi) << e.o.box.x0;
    }
}

TEST_F(TrajTest, ContendedObjectGoesToItsOwnBestTrajectory)
{
    // The two boxes start 8 pixels apart. The next object, at x = 17, is 7 from the first and 1
    // from the second, so both could claim it and the closer one must win.
    update({box_object(10, 10, 29, 29), box_object(18, 10, 37, 29)});
    ASSERT_EQ(c.desc->active, 2);
    uint32_t first = c.desc->traj[c.desc->list[0]].id, second = c.desc->traj[c.desc->list[1]].id;
    // One object near both, nearer the second; the first misses this record.
    update({box_object(17, 10, 36, 29)});
    ASSERT_EQ(c.desc->active, 2);
    // The trajectories are told apart by id, so the test does not rely on their order in the list.
    // The loser coasts on a repeated object, which shows as fake = 1.
    for (uint32_t p = 0; p < 2; p++) {
        const Trajectory &t = c.desc->traj[c.desc->list[p]];
        if (t.id == second) {
            EXPECT_EQ(t.fake, 0);
        } else {
            EXPECT_EQ(t.id, first);
            EXPECT_EQ(t.fake, 1);
        }
    }
}

TEST_F(MdTest, PirRemapTable)
{
    PirSysConfig pir = get<PirSysConfig>(PIR_SYS_CONFIG_PATH);
    // PIR 35 is row 3 (md_sensitivity_step_pir_level_4); motion 55 is entry 5.
    EXPECT_EQ(md_pir_remap(&pir, 35, 55), pir.step[3][5]);
    EXPECT_EQ(md_pir_remap(&pir, 0, 0), pir.step[0][0]);
    EXPECT_EQ(md_pir_remap(&pir, 100, 100), pir.step[9][9]);
    // Out of range values are held to the last row: 250 uses row 9, and motion 1 falls into entry
    // 0 just as 0 does.
    EXPECT_EQ(md_pir_remap(&pir, 250, 1), pir.step[9][0]);
    for (int r = 0; r < 10; r++)
        for (int e = 0; e < 10; e++) {
            EXPECT_GE(pir.step[r][e], 1);
            EXPECT_LE(pir.step[r][e], 100);
        }
}

TEST_F(MdTest, TallThinBoxAtNightIsNoMotion)
{
    MdBoxRecord r{};
    // Box edges are inclusive, so thin is 10 x 81 pixels and wide is 20 x 21. By day thin alone
    // gives 810 / 14400 = 0.05625.
    const MdBox thin{10, 0, 19, 80}, wide{40, 0, 59, 20};
    md_box_append(&r, &thin);
    const float day = md_motion_ratio(s, &r);
    EXPECT_NEAR(day, 10.0f * 81 / (160 * 90), 1e-6);
    s->ir_on = 1;
    EXPECT_EQ(md_motion_ratio(s, &r), 0.0f);
    md_box_append(&r, &wide);
    // With the infrared light on, just the thin box is left out. The wide one still counts, giving
    // 420 / 14400, about 0.029.
    EXPECT_NEAR(md_motion_ratio(s, &r), 20.0f * 21 / (160 * 90), 1e-6);
    s->ir_on = 0;
}

class NodeSkipTest : public AmsTest {};

TEST_F(NodeSkipTest, ObjectAndTrajectoryNodesSkipByTheirFrequencies)
{
    // The first value selects the input channel, 3, and the second is the frequency used in the
    // sums below. The settings are written before the nodes start, and the trajectory node is
    // restarted later to take up a changed one.
    put(OBJECT_SYS_CONFIG_PATH, ObjectSysConfig{3, 5, 0});
    BgmSysConfig b = get<BgmSysConfig>(BGM_SYS_CONFIG_PATH);
    b.bgm_freq = 1;
    put(BGM_SYS_CONFIG_PATH, b);
    TrajSysConfig t = get<TrajSysConfig>(TRAJ_SYS_CONFIG_PATH);
    t.traj_freq = 3;
    put(TRAJ_SYS_CONFIG_PATH, t);
    ASSERT_EQ(object_init_dev(0), 0);
    ASSERT_EQ(trajectory_init_dev(0), 0);
    subscribe(6);
    subscribe(7);
    // An empty mask for 160 x 90 pixels at 20 bytes per row. Records go out even without objects,
    // so the counts below measure the skipping alone.
    std::vector<uint8_t> bits(90 * 20);
    FgRecord fg{};
    fg.fg_data = bits.data();
    for (int k = 0; k < 12; k++) {
        fg.pts = 100 + k;
        object_trigger(0, &fg, 3, nullptr);
        object_trigger(0, &fg, 2, nullptr);   // not the configured input
    }
    // (5 + 1) / (1 + 1) = 3: every third record of channel 3.
    EXPECT_EQ(count(6), 4);
    // Channel 6 feeds the trajectory node: (3 + 1) / (5 + 1) = 0, no skip.
    EXPECT_EQ(count(7), 4);
    trajectory_deinit_dev(0);
    put(OBJECT_SYS_CONFIG_PATH, ObjectSysConfig{3, 1, 0});
    ASSERT_EQ(trajectory_init_dev(0), 0);   // (3 + 1) / (1 + 1) = 2: every second
    ObjectRecord rec{};
    std::vector<ObjectInfo> objs(OBJECT_MAX);
    rec.objects = objs.data();
    // Forgets what the first half published, so that channel 7 is counted from zero. Here the
    // records go straight to the trajectory node, without the object node.
    seen.clear();
    for (int k = 0; k < 6; k++)
        trajectory_trigger_dev(0, &rec, 6, nullptr);
    EXPECT_EQ(count(7), 3);
    trajectory_deinit_dev(0);
    object_deinit_dev(0);
}

TEST_F(MdTest, OnlyPairedFramesAreProcessedAndMdFreqSkips)
{
    std::vector<uint8_t> y(640 * 360, 90), bytes(80 * 45), bits(45 * 10);
    VframeDesc v{};
    v.y = y.data();
    FgRecord fg{};
    fg.fg_data = bits.data();
    fg.fg_corse_data = bytes.data();
    // With stamps 1 and 2 nothing may be processed. The difference record is kept, though, and the
    // later frame with stamp 2 is matched to it without sending it again.
    v.pts = 1;
    fg.pts = 2;
    md_trigger_dev(0, &v, 1, nullptr);
    md_trigger_dev(0, &fg, 2, nullptr);
    EXPECT_EQ(s->frames_done, 0u);
    v.pts = 2;   // the frame record completes the pair
    md_trigger_dev(0, &v, 1, nullptr);
    EXPECT_EQ(s->frames_done, 1u);
    // A value of 2 skips two pairs after each processed one. The six pairs with stamps 3 to 8 thus
    // add two to the one already done.
    s->md_freq = 2;
    for (uint64_t p = 3; p < 9; p++) {
        v.pts = fg.pts = p;
        md_trigger_dev(0, &v, 1, nullptr);
        md_trigger_dev(0, &fg, 2, nullptr);
    }
    EXPECT_EQ(s->frames_done, 3u);   // every third of six
}

namespace {
// The handler is a plain function with no context argument, so the ids it receives are collected
// in a global, which the test clears before use.
std::vector<uint32_t> g_md_msgs;
int on_md_msg(uint32_t id, const void *, uint32_t len)
{
    g_md_msgs.push_back(id);
    if (id == MSG_MD_START) {
        EXPECT_EQ(len, (uint32_t)MD_BOX_RECORD_LEN);
    }
    return 0;
}
} // namespace

// A square crossing the frame, then standing: one start, one end; with the
// low-light mode on and an AI detector on, one low-light start as well, and
// only one between two inits.
TEST_F(MdTest, StartEndAndOneLowLightStart)
{
    g_md_msgs.clear();
    for (uint32_t id : {MSG_MD_START, MSG_MD_END, MSG_MD_LOW_LIGHT_START})
        msg_attach_handler(id, on_md_msg);
    const uint8_t on = 2;
    ASSERT_EQ(md_low_light_mode_cb(MSG_MD_LOW_LIGHT_MODE, &on, 1), 0);
    // A message without a payload byte is refused with -1. The mode set by the call before it must
    // remain, as the low-light start below depends on it.
    EXPECT_EQ(md_low_light_mode_cb(MSG_MD_LOW_LIGHT_MODE, &on, 0), -1);
    s->ai_det_on = 1;
    std::vector<uint8_t> y(640 * 360), bytes(80 * 45), bits(45 * 10);
    VframeDesc v{};
    v.y = y.data();
    FgRecord fg{};
    fg.fg_data = bits.data();
    fg.fg_corse_data = bytes.data();
    int prev_x = -1;
    uint64_t pts = 1000;
    auto frame = [&](int x) {
        std::fill(y.begin(), y.end(), 90);
        for (int j = 150; j < 210; j++)
            std::memset(y.data() + j * 640 + x, 200, 60);
        std::fill(bytes.begin(), bytes.end(), 0);
        std::fill(bits.begin(), bits.end(), 0);
        if (prev_x >= 0 && prev_x != x)
            for (int by = 150 / 8; by <= 209 / 8; by++)
                for (int bx = std::min(x, prev_x) / 8; bx <= (std::max(x, prev_x) + 59) / 8; bx++) {
                    bytes[by * 80 + bx] = 1;
                    bits[by * 10 + bx / 8] |= (uint8_t)(1u << (bx % 8));
                }
        prev_x = x;
        v.pts = fg.pts = (pts += 200);
        md_trigger_dev(0, &v, 1, nullptr);
        md_trigger_dev(0, &fg, 2, nullptr);
    };
    for (int k = 0; k < 5; k++)
        frame(40);
    for (int r = 0; r < 2; r++) {
        for (int k = 0; k < 25; k++)
            frame(40 + 16 * k);
        for (int k = 0; k < 15; k++)
            frame(40 + 16 * 24);
        // Forgets the last position so that the jump from 424 back to 40 is not marked as a
        // difference. Otherwise columns 5 to 60 would be set at once and look like one more
        // movement.
        prev_x = -1;
        for (int k = 0; k < 5; k++)
            frame(40);   // back to the start between the runs
    }
    run_for(100);
    int starts = 0, ends = 0, low = 0;
    for (uint32_t id : g_md_msgs) {
        starts += id == MSG_MD_START;
        ends += id == MSG_MD_END;
        low += id == MSG_MD_LOW_LIGHT_START;
    }
    // Both runs must give their own start and end, while the low-light start comes in the first
    // run only, as the node is not initialised again between them.
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(ends, 2);
    EXPECT_EQ(low, 1);
    EXPECT_EQ(s->low_light_state, 3);
    for (uint32_t id : {MSG_MD_START, MSG_MD_END, MSG_MD_LOW_LIGHT_START})
        msg_detach_handler(id, on_md_msg);
}

// The component labelling (which steps over empty runs of the mask) against
// a plain 8-connected flood fill: the same boxes and pixel counts, in the
// order of each component's first pixel, over a table of masks with fewer
// than 63 components (blobs at the borders, diagonal chains, runs of exactly
// 8 and 9 empty pixels between set ones, a full mask, an empty one).
TEST_F(MdTest, ComponentsMatchAFloodFill)
{
    const int W = 160, H = 90;
    // The right and lower edges are exclusive, to match the box of MdComponent. A single pixel at
    // (5, 5) has x0 = 5 and x1 = 6.
    struct Comp {
        int x0, y0, x1, y1;
        uint32_t n;
    };
    auto flood = [&](const std::vector<uint8_t> &m) {
        std::vector<int> visited(W * H, 0);
        std::vector<Comp> out;
        // The raster scan starts each fill at the component's first pixel, which fixes the order
        // of the result.
        for (int i = 0; i < W * H; i++) {
            if (!m[i] || visited[i])
                continue;
            Comp c{W, H, -1, -1, 0};
            // An explicit stack replaces recursion, which could go 14400 levels deep on the full
            // mask. Pixels are marked when pushed, not when popped, so each enters the stack once
            // and n counts it once.
            std::vector<int> stack{i};
            visited[i] = 1;
            while (!stack.empty()) {
                int p = stack.back();
                stack.pop_back();
                int x = p % W, y = p / W;
                c.x0 = std::min(c.x0, x), c.y0 = std::min(c.y0, y);
                c.x1 = std::max(c.x1, x + 1), c.y1 = std::max(c.y1, y + 1);
                c.n++;
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++) {
                        int nx = x + dx, ny = y + dy;
                        if (nx < 0 || ny < 0 || nx >= W || ny >= H || !m[ny * W + nx] || visited[ny * W + nx])
                            continue;
                        visited[ny * W + nx] = 1;
                        stack.push_back(ny * W + nx);
                    }
            }
            out.push_back(c);
        }
        return out;
    };
    uint32_t seed = 7;
    // A linear congruential generator with a fixed seed, so each run tests the same masks. The
    // upper half is returned because the low bits of such a generator repeat after short periods.
    auto rnd = [&]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    std::vector<std::vector<uint8_t>> masks;
    masks.emplace_back(W * H, 0);
    masks.emplace_back(W * H, 1);
    {
        std::vector<uint8_t> m(W * H, 0);
        // Rows 0 and 44 step by 10 and leave 9 clear pixels, while row 89 steps by 9 and leaves 8.
        // That makes 16 + 16 + 17 = 49 components, under the limit of 63.
        for (int y : {0, 44, 89})   // set pixels 9 and 10 apart along rows: gaps of 8 and 9
            for (int x = y % 9; x < W; x += (y % 2 ? 9 : 10))
                m[y * W + x] = 1;
        masks.push_back(m);
    }
    {
        std::vector<uint8_t> m(W * H, 0);
        for (int k = 0; k < 40; k++)   // a diagonal chain and a U that joins late
            m[(10 + k) * W + 20 + k] = 1;
        // The two arms of the U look like separate components until row 69 connects them, so
        // labels given out earlier have to be merged.
        for (int y = 30; y < 70; y++)
            m[y * W + 100] = m[y * W + 130] = 1;
        for (int x = 100; x <= 130; x++)
            m[69 * W + x] = 1;
        for (int y = 0; y < H; y++)   // border columns
            m[y * W] = m[y * W + W - 1] = 1;
        masks.push_back(m);
    }
    for (int t = 0; t < 6; t++) {   // random rectangles
        std::vector<uint8_t> m(W * H, 0);
        // Twelve rectangles can form at most twelve components, and fewer where they overlap or
        // touch. They are clipped at the right and lower borders.
        for (int b = 0; b < 12; b++) {
            int x = rnd() % W, y = rnd() % H, w = 1 + rnd() % 20, h = 1 + rnd() % 15;
            for (int j = y; j < std::min(H, y + h); j++)
                for (int i = x; i < std::min(W, x + w); i++)
                    m[j * W + i] = 1;
        }
        masks.push_back(m);
    }
    for (size_t k = 0; k < masks.size(); k++) {
        SCOPED_TRACE(k);
        auto want = flood(masks[k]);
        // From 63 components on, the labelling may cut off the rest of the picture, which the
        // flood fill does not do, so the comparison holds only below that.
        ASSERT_LT(want.size(), 63u);
        std::memcpy(s->gmm.refined_mask, masks[k].data(), W * H);
        ASSERT_EQ(md_label_components(s), want.size());
        // The labelling lists components by label, which follow the
        // raster order of their first pixel as the flood fill's do.
        for (size_t c = 0; c < want.size(); c++) {
            const MdComponent &got = s->comps[c];
            EXPECT_EQ(got.box.left, want[c].x0) << c;
            EXPECT_EQ(got.box.top, want[c].y0) << c;
            EXPECT_EQ(got.box.right, want[c].x1) << c;
            EXPECT_EQ(got.box.bottom, want[c].y1) << c;
            EXPECT_EQ(got.count, want[c].n) << c;
        }
    }
}
