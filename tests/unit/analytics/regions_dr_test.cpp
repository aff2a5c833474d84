// The shared detection regions on the product's defaults: the start-done
// conversion (once), the region actions and their refusals, the point-count
// check of plain writes, mirroring up to the point count, and the reload
// messages to the detectors.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ams_fixture.h"
#include "analytics/alarm/alarm_models.h"
#include "analytics/detection_region.h"
#include "analytics/nodes/md.h"
#include "core/datastore/ds.h"
#include "platform/bytes.h"
#include "platform/msg.h"

namespace {

// SetUp attaches on_restart to each of these ids, and FreshRootConvertsOnce wants a message with
// reason 2 on every one, so an id added here must also be sent by the conversion.
const uint32_t k_restart[] = {0x80c8, 0x80d8, 0x80e0, 0x80e8, 0x80ed, 0x80cc};

class DrTest : public AmsTest {
protected:
    void SetUp() override
    {
        AmsTest::SetUp();
        detection_region_register();
        // The walk comes after detection_region_register(), so controls that call adds to the
        // module list are put into state 2 as well, before dr_test_start() runs.
        list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
            list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link)
                c->state = 2;
        }
        ASSERT_EQ(dr_test_start(), 0);
        for (uint32_t id : k_restart)
            msg_attach_handler(id, on_restart);
        // The list is static and outlives each test object; without the clear, messages of an
        // earlier test or of the setup itself would count as heard.
        restarts.clear();
    }
    void TearDown() override
    {
        for (uint32_t id : k_restart)
            msg_detach_handler(id, on_restart);
        dr_test_stop();
        AmsTest::TearDown();
    }
    // Static because the message layer takes a plain function, hence the static list it fills. A
    // payload that is not 4 bytes long is not recorded, so a detector told in another format shows
    // up as not heard.
    static int on_restart(uint32_t id, const void *data, uint32_t len)
    {
        if (len == 4)
            restarts.push_back({id, get_le32(static_cast<const uint8_t *>(data))});
        return 0;
    }
    static std::vector<std::pair<uint32_t, uint32_t>> restarts;

    // Hands the start-done record straight to the handler: the tag at offset 0, zero padded, and a
    // little-endian number at offset 64. Notices are settled before returning, so callers can
    // check the store at once.
    void start_done()
    {
        uint8_t rec[68] = {};
        std::memcpy(rec, "ORVA_START_DONE", 15);
        put_le32(rec + 64, 1234);
        EXPECT_EQ(dr_start_done_handle(38, rec, sizeof rec), 0);
        settle_notices();
    }
    // Reads base_1, base_2 and so on until a read returns 0, at most 64 entries. A gap in the
    // numbering ends the list, and element k of the result is the stored entry k + 1.
    std::vector<DetectionRegion> regions(const char *base = DR_REGION_INFO_PATH)
    {
        std::vector<DetectionRegion> out;
        for (int n = 1; n <= 64; n++) {
            DetectionRegion r{};
            if (ds_read((std::string(base) + "_" + std::to_string(n)).c_str(), &r, sizeof r) == 0)
                break;
            out.push_back(r);
        }
        return out;
    }
    uint16_t map_status() { return get<DetectionRegionMapFlag>(DR_MAP_FLAG_PATH).map_status; }
    // Builds one JSON entry with four points, a square from 1000 to 6000. `num` is only the
    // claimed count, so entry("", "5") claims a point it lacks; a null `bitmap` leaves that key
    // out; `extra` goes last and may add points or repeat a key with another value.
    static std::string entry(const std::string &extra = "", const char *num = "4", const char *bitmap = "1")
    {
        return std::string("{\"point_num\":\"") + num +
               "\",\"pt1_x\":\"1000\",\"pt1_y\":\"1000\",\"pt2_x\":\"6000\",\"pt2_y\":\"1000\","
               "\"pt3_x\":\"6000\",\"pt3_y\":\"6000\",\"pt4_x\":\"1000\",\"pt4_y\":\"6000\"" +
               (bitmap ? std::string(",\"activeZone_bitmap\":\"") + bitmap + "\"" : "") + extra + "}";
    }
    int add_active(const std::string &entries, const char *list = "region_info")
    {
        return set(std::string("{\"method\":\"do\",\"detection_region\":{\"add_active_regions\":{\"") + list +
                   "\":[" + entries + "]}}}");
    }
};
std::vector<std::pair<uint32_t, uint32_t>> DrTest::restarts;

// Compares the four corners in stored order, clockwise from the top left on the 0 to 10000 scale.
// The bitmap and pt5 to pt8 are not looked at, so callers check the bitmap themselves.
bool full(const DetectionRegion &r)
{
    return r.point_num == 4 && r.pt1_x == 0 && r.pt1_y == 0 && r.pt2_x == 10000 && r.pt2_y == 0 &&
           r.pt3_x == 10000 && r.pt3_y == 10000 && r.pt4_x == 0 && r.pt4_y == 10000;
}

} // namespace

TEST_F(DrTest, FreshRootConvertsOnce)
{
    EXPECT_EQ(map_status(), 0);
    start_done();
    auto r = regions();
    ASSERT_EQ(r.size(), 4u);
    const uint32_t bitmaps[] = {1, 2, 4, 8};
    for (size_t k = 0; k < 4; k++) {
        EXPECT_TRUE(full(r[k])) << k;
        EXPECT_EQ(r[k].activeZone_bitmap, bitmaps[k]) << k;
    }
    // The map flag is 0 before a conversion and 4 after it; regions set through the action leave 8
    // instead, see ActiveRegionsReplaceTheTable.
    EXPECT_EQ(map_status(), 4);
    EXPECT_EQ(get<DetectionRegionMode>(DR_MODE_STATUS_PATH).status, 1u);
    // Every detector heard of the change, with reason 2.
    for (uint32_t id : k_restart) {
        bool heard = false;
        // Several messages may reach one id, so a single match with reason 2 is enough; order,
        // repeats and other reasons do not matter.
        for (auto &[i, reason] : restarts)
            heard |= i == id && reason == 2;
        EXPECT_TRUE(heard) << std::hex << id;
    }
    // A second start converts nothing.
    DetectionRegion mark = r[1];
    // A second conversion would put the default 10000 back here, so 9000 surviving the next start
    // proves that it was skipped.
    mark.pt2_x = 9000;
    ASSERT_NE(ds_write((std::string(DR_REGION_INFO_PATH) + "_2").c_str(), &mark, sizeof mark), 0);
    start_done();
    r = regions();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1].pt2_x, 9000u);
}

TEST_F(DrTest, CustomMotionRegionConvertsIntoItsQuadrangle)
{
    // The values are x, y, width and height. The corner opposite pt1 is therefore at 1000 + 3000 =
    // 4000 and 2000 + 4000 = 6000, which is what pt3 must hold.
    MotionRegion m{1000, 2000, 3000, 4000};
    ASSERT_NE(ds_write((std::string(MD_REGION_INFO_PATH) + "_1").c_str(), &m, sizeof m), 0);
    start_done();
    auto r = regions();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].point_num, 4u);
    EXPECT_EQ(r[0].pt1_x, 1000u);
    EXPECT_EQ(r[0].pt1_y, 2000u);
    EXPECT_EQ(r[0].pt3_x, 4000u);
    EXPECT_EQ(r[0].pt3_y, 6000u);
    EXPECT_EQ(r[0].activeZone_bitmap, 1u);
    EXPECT_EQ(r[3].activeZone_bitmap, 8u);
}

TEST_F(DrTest, ActionRefusalsDeleteNothing)
{
    // Each entry breaks a rule of its own. Bitmap 33 is 32 + 1, so the intrusion bit refuses an
    // entry even beside an allowed bit; the entry with count 9 brings pt5 to pt8 along, so that
    // those are not what is missing.
    struct Case {
        std::string entries;
        int code;
    } cases[] = {
        {entry("", "4", "32"), -40209},                       // intrusion bit
        {entry("", "4", "33"), -40209},
        {entry(",\"pt5_x\":\"1\",\"pt5_y\":\"1\",\"pt6_x\":\"1\",\"pt6_y\":\"1\",\"pt7_x\":\"1\",\"pt7_y\":\"1\","
               "\"pt8_x\":\"1\",\"pt8_y\":\"1\"",
               "9"),
         -40209},                                             // point count 9
        {entry(",\"pt6_x\":\"5\""), -40209},                  // a point beyond the count
        {entry("", "5"), -40209},                             // pt5 needed but missing
        {entry("", "4", "64"), -40209},                       // bitmap above 63
        {entry("", "4", nullptr), -40209},                    // no bitmap in custom mode
        {"{\"point_num\":\"4\"}", -40209},                    // points missing
        {entry(",\"pt1_x\":\"20000\""), -40209},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(add_active(c.entries), c.code) << c.entries;
        // An accepted action replaces the table, so four entries after every refusal show that the
        // check comes before anything is deleted.
        auto r = regions();
        EXPECT_EQ(r.size(), 4u) << c.entries;
    }
    std::string many;
    // Each of the 65 entries is valid alone, so only their number, one above 64, can be refused,
    // and it has a code of its own.
    for (int k = 0; k < 65; k++)
        many += (k ? "," : "") + entry();
    EXPECT_EQ(add_active(many), -64905);
    EXPECT_EQ(regions().size(), 4u);
    EXPECT_EQ(map_status(), 0);
}

TEST_F(DrTest, ActiveRegionsReplaceTheTable)
{
    // The second entry has count 5 and still names pt6_x, with value 0. That passes, while
    // ActionRefusalsDeleteNothing has the same key refused with value 5. Its bitmap 6 is 2 + 4,
    // one region for two detectors.
    ASSERT_EQ(add_active(entry() + "," +
                         entry(",\"pt5_x\":\"3000\",\"pt5_y\":\"7000\",\"pt6_x\":\"0\"", "5", "6")),
              0);
    auto r = regions();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].activeZone_bitmap, 1u);
    EXPECT_EQ(r[1].point_num, 5u);
    EXPECT_EQ(r[1].pt5_y, 7000u);
    EXPECT_EQ(r[1].activeZone_bitmap, 6u);
    EXPECT_EQ(map_status(), 8);
    // The motion rectangles are gone, and their removal converts nothing.
    settle_notices();
    MotionRegion m{};
    // A read of 0 bytes means the entry does not exist. The notices were settled first, so the
    // removal of the motion rectangles has already been handled when the flag and the regions are
    // checked again.
    EXPECT_EQ(ds_read((std::string(MD_REGION_INFO_PATH) + "_1").c_str(), &m, sizeof m), 0);
    EXPECT_EQ(map_status(), 8);
    EXPECT_EQ(regions().size(), 2u);
}

TEST_F(DrTest, GlobalModeWantsGlobalEntries)
{
    uint8_t v[4];
    // Mode 2 is the global mode; a fresh store has 1, as FreshRootConvertsOnce checks.
    put_le32(v, 2);
    ASSERT_NE(ds_write(DR_MODE_STATUS_PATH, v, sizeof v), 0);
    EXPECT_EQ(add_active(entry()), -40205);
    EXPECT_EQ(regions().size(), 4u);
    // The entry carries no bitmap: global mode accepts that, while custom mode refuses it with
    // -40209. The result goes into a table of its own.
    EXPECT_EQ(set("{\"method\":\"do\",\"detection_region\":{\"add_global_regions\":{\"global_region_info\":[" +
                  entry("", "4", nullptr) + "]}}}"),
              0);
    auto g = regions(DR_GLOBAL_REGION_INFO_PATH);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].pt2_x, 6000u);
}

TEST_F(DrTest, PlainSetOfABadPointCountIsRefused)
{
    for (const char *num : {"12", "3", "0"}) {
        EXPECT_EQ(set(std::string("{\"method\":\"set\",\"detection_region\":{\"region_info_1\":{\"point_num\":\"") +
                      num + "\"}}}"),
                  -40209)
            << num;
        // The refused count must not reach the store, so the default 4 is read back each time.
        EXPECT_EQ(regions()[0].point_num, 4u);
    }
    // 8 is the upper limit and passes, although the set names none of the points.
    EXPECT_EQ(set("{\"method\":\"set\",\"detection_region\":{\"region_info_1\":{\"point_num\":\"8\"}}}"), 0);
}

namespace {
// The save hook is a plain function without a context argument, so its count has to be a global.
int g_saves;
void count_save() { g_saves++; }
} // namespace

TEST_F(DrTest, MirrorChangeFlipsPointsUpToTheCount)
{
    DetectionRegion r{};
    // Six points are in use. pt7 and pt8 lie beyond the count and get values of their own, so that
    // a flip reaching too far would show.
    r.point_num = 6;
    r.pt1_x = 1000, r.pt1_y = 1000, r.pt2_x = 5000, r.pt2_y = 1000, r.pt3_x = 6000, r.pt3_y = 4000;
    r.pt4_x = 5000, r.pt4_y = 8000, r.pt5_x = 1000, r.pt5_y = 8000, r.pt6_x = 500, r.pt6_y = 4000;
    r.pt7_x = 1234, r.pt7_y = 4321, r.pt8_x = 2222, r.pt8_y = 3333;
    r.activeZone_bitmap = 1;
    ASSERT_NE(ds_write((std::string(DR_REGION_INFO_PATH) + "_1").c_str(), &r, sizeof r), 0);
    // A stored region of 12 points (written past the check) is left alone.
    DetectionRegion bad = r;
    bad.point_num = 12;
    ASSERT_NE(ds_write((std::string(DR_REGION_INFO_PATH) + "_2").c_str(), &bad, sizeof bad), 0);
    uint8_t sw[84];
    ASSERT_NE(ds_read("/image/switch", sw, sizeof sw), 0);
    // The record is read, changed and written back whole, so that only the mirror type at offset
    // 20 differs.
    put_le32(sw + 20, 1);
    ASSERT_NE(ds_write("/image/switch", sw, sizeof sw), 0);
    // Laid out as a change notice, a count followed by that many blob ids, because it is cast to
    // one for dr_reload().
    struct {
        uint32_t count;
        uint8_t ids[1][DS_BLOB_ID_LEN];
    } n{1, {}};
    ds_calc_blob_id("/image/switch", n.ids[0]);
    g_saves = 0;
    // The hook is set only around the reload, so the writes made above to prepare the test are not
    // counted as saves.
    ds_set_save_usr_cfg_hook(count_save);
    EXPECT_EQ(dr_reload(reinterpret_cast<ds_change_notice *>(&n)), 0);
    ds_set_save_usr_cfg_hook(nullptr);
    // The mirrored points are saved, as the new mirror type is.
    EXPECT_GE(g_saves, 1);
    auto got = regions();
    ASSERT_GE(got.size(), 2u);
    // Mirroring turns x into 10000 - x and keeps y: 1000 becomes 9000, 6000 becomes 4000, 500
    // becomes 9500. The points stay in their order.
    const uint32_t want_x[6] = {9000, 5000, 4000, 5000, 9000, 9500};
    const uint32_t want_y[6] = {1000, 1000, 4000, 8000, 8000, 4000};
    uint32_t pts[16];
    // Offset 4 skips point_num; the sixteen words after it are x and y in turn, so point k is at
    // 2k and 2k + 1.
    std::memcpy(pts, reinterpret_cast<const uint8_t *>(&got[0]) + 4, sizeof pts);
    for (int k = 0; k < 6; k++) {
        EXPECT_EQ(pts[2 * k], want_x[k]) << k;
        EXPECT_EQ(pts[2 * k + 1], want_y[k]) << k;
    }
    EXPECT_EQ(got[0].pt7_x, 1234u);
    EXPECT_EQ(got[0].pt8_x, 2222u);
    // A flip would have made this 9000; the entry with count 12 keeps 1000.
    EXPECT_EQ(got[1].pt1_x, 1000u);
    // Back to 0 undoes it.
    put_le32(sw + 20, 0);
    // Going back flips the same points again: 10000 - 9000 = 1000 and 10000 - 9500 = 500.
    ASSERT_NE(ds_write("/image/switch", sw, sizeof sw), 0);
    EXPECT_EQ(dr_reload(reinterpret_cast<ds_change_notice *>(&n)), 0);
    EXPECT_EQ(regions()[0].pt1_x, 1000u);
    EXPECT_EQ(regions()[0].pt6_x, 500u);
}

extern "C" int pd_load_region_for_test(uint16_t fw, uint16_t fh);

// The person node takes the regions flagged for it (bit 1) and refuses a
// stored point count outside 4..8, whatever the store holds.
TEST_F(DrTest, PersonNodeRefusesBadPointCounts)
{
    start_done();
    std::vector<DetectionRegion> rs = regions();
    // The person region is found by its flag, not by a fixed place. Stored names count from 1,
    // hence person + 1 in the path.
    int person = -1;
    for (size_t i = 0; i < rs.size(); i++)
        if (rs[i].activeZone_bitmap & 2)
            person = (int)i;
    ASSERT_GE(person, 0);
    EXPECT_EQ(pd_load_region_for_test(640, 360), 1);
    const std::string path = std::string(DR_REGION_INFO_PATH) + "_" + std::to_string(person + 1);
    // ds_write() goes past the check of a plain set, so the loader meets these counts itself. The
    // valid 4 and 8 come last and show that it loads the region again after refusals; 0xFFFFFFFF
    // would be -1 if taken as signed.
    for (uint32_t num : {0u, 3u, 9u, 12u, 0xFFFFFFFFu, 4u, 8u}) {
        DetectionRegion r = rs[person];
        r.point_num = num;
        ASSERT_EQ(ds_write(path.c_str(), &r, sizeof r), (int)sizeof r) << num;
        EXPECT_EQ(pd_load_region_for_test(640, 360), num >= 4 && num <= 8 ? 1 : 0) << num;
    }
}

namespace {

// A notice that names one path, as the store sends it.
struct OneNotice {
    // count and ids must stay the first members and in this order, since get() hands out the
    // object itself as the notice. It has to live until the call that uses it returns.
    uint32_t count = 1;
    uint8_t ids[1][DS_BLOB_ID_LEN] = {};
    explicit OneNotice(const char *path) { ds_calc_blob_id(path, ids[0]); }
    ds_change_notice *get() { return reinterpret_cast<ds_change_notice *>(this); }
};

// The same quadrangle that full() accepts, so in these tests only the bitmap tells entries apart.
std::string full_entry(uint32_t bitmap)
{
    return "{\"point_num\":\"4\",\"pt1_x\":\"0\",\"pt1_y\":\"0\",\"pt2_x\":\"10000\",\"pt2_y\":\"0\","
           "\"pt3_x\":\"10000\",\"pt3_y\":\"10000\",\"pt4_x\":\"0\",\"pt4_y\":\"10000\",\"activeZone_bitmap\":\"" +
           std::to_string(bitmap) + "\"}";
}

} // namespace

// The user deletes every motion rectangle of a camera whose detection
// regions were converted from them: no motion region is left, the motion
// node loads none (so nothing moving raises motion), the next start keeps
// it so, and a rectangle added again is converted as before.
TEST_F(DrTest, DeletedMotionTableLeavesNoMotionRegion)
{
    start_done();
    ASSERT_EQ(md_init_dev(0), 0);
    // A failed ASSERT returns from the test at once; the destructor releases the motion device on
    // that path too.
    struct MdDev {
        ~MdDev() { md_deinit_dev(0); }
    } md_dev;
    MdDevState *md = md_state(0);
    ASSERT_NE(md, nullptr);
    ASSERT_EQ(md_load_region(0), 0);
    // Of the four converted regions only the one with bit 0 counts for the motion node.
    EXPECT_EQ(md->region_count, 1);
    EXPECT_EQ(set("{\"method\":\"delete\",\"motion_detection\":{\"table\":\"region_info\"}}"), 0);
    settle_notices();
    auto r = regions();
    ASSERT_EQ(r.size(), 3u);
    for (size_t k = 0; k < 3; k++) {
        EXPECT_TRUE(full(r[k])) << k;
        // 2u << k gives 2, 4, 8: the other detectors' regions have moved up to entries 1 to 3. A
        // gap left at entry 1 would make regions() return nothing.
        EXPECT_EQ(r[k].activeZone_bitmap, 2u << k) << k;
    }
    EXPECT_EQ(map_status(), 4);
    ASSERT_EQ(md_load_region(0), 0);
    EXPECT_EQ(md->region_count, 0);
    EXPECT_EQ(md->polygon_count, 0);
    EXPECT_EQ(md->rect_count, 0);
    // The next start (the motion module has deleted the defaults again).
    start_done();
    EXPECT_EQ(regions().size(), 3u);
    ASSERT_EQ(md_load_region(0), 0);
    EXPECT_EQ(md->region_count, 0);
    // A rectangle set again: converted, the motion node has its region.
    EXPECT_EQ(set("{\"method\":\"add\",\"motion_detection\":{\"table\":\"region_info\",\"name\":[\"region_info_1\"],"
                  "\"para\":[{\"x_coor\":\"0\",\"y_coor\":\"0\",\"width\":\"5000\",\"height\":\"10000\"}]}}"),
              0);
    settle_notices();
    r = regions();
    ASSERT_EQ(r.size(), 4u);
    // The converted rectangle takes the first place again, ahead of the other detectors' regions,
    // and its right edge is 0 + 5000.
    EXPECT_EQ(r[0].activeZone_bitmap, 1u);
    EXPECT_EQ(r[0].pt2_x, 5000u);
    EXPECT_EQ(map_status(), 4);
    ASSERT_EQ(md_load_region(0), 0);
    EXPECT_EQ(md->polygon_count, 1);
}

// What the emptied motion table leaves of the stored detection regions, by
// the map flag; a start with the motion table empty (a camera whose user
// emptied it before this rule) comes to the same.
TEST_F(DrTest, EmptyMotionTableByMapFlag)
{
    // With flag 4 the motion bit is cleared and an entry left with no bit is dropped: {3, 4, 33}
    // becomes {2, 4, 32}, while a plain 1 disappears. With flags 8 and 0 nothing is touched.
    struct Case {
        uint16_t map;
        std::vector<uint32_t> stored, left;
    } cases[] = {
        {4, {1, 2, 4, 8}, {2, 4, 8}},      // the default conversion
        {4, {1, 1, 1, 2, 4, 8}, {2, 4, 8}}, // three rectangles converted
        {4, {3, 4, 33}, {2, 4, 32}},        // other detectors keep theirs
        {4, {2, 4, 8}, {2, 4, 8}},          // nothing to drop
        {8, {1, 6}, {1, 6}},                // the application's regions
        {0, {1, 2, 4, 8}, {1, 2, 4, 8}},    // not converted: the conversion decides
    };
    // Emptied once for all cases, and settled here so that the notice of this delete cannot act on
    // the regions a case stores later.
    EXPECT_EQ(set("{\"method\":\"delete\",\"motion_detection\":{\"table\":\"region_info\"}}"), 0);
    settle_notices();
    for (bool at_start : {false, true})
        for (const Case &c : cases) {
            const std::string what = std::to_string(c.map) + (at_start ? " at start" : " on the notice");
            std::string entries;
            for (uint32_t b : c.stored)
                entries += (entries.empty() ? "" : ",") + full_entry(b);
            // The add pairs names with entries by position, so both lists are built from `stored`
            // with the same length and order.
            std::string names;
            for (size_t k = 1; k <= c.stored.size(); k++)
                names += (k > 1 ? "," : "") + std::string("\"region_info_") + std::to_string(k) + "\"";
            set("{\"method\":\"delete\",\"detection_region\":{\"table\":\"region_info\"}}");
            ASSERT_EQ(set("{\"method\":\"add\",\"detection_region\":{\"table\":\"region_info\",\"name\":[" + names +
                          "],\"para\":[" + entries + "]}}"),
                      0)
                << what;
            DetectionRegionMapFlag f{c.map};
            // Written after the table is filled, so the case starts from its own flag whatever the
            // add did to it. The notices of this preparation are settled before the step under
            // test.
            ASSERT_NE(ds_write(DR_MAP_FLAG_PATH, &f, sizeof f), 0);
            settle_notices();
            if (at_start) {
                start_done();
            } else {
                OneNotice n(MD_REGION_INFO_PATH);
                EXPECT_EQ(dr_reload(n.get()), 0) << what;
                settle_notices();
            }
            std::vector<uint32_t> left;
            for (const DetectionRegion &r : regions())
                left.push_back(r.activeZone_bitmap);
            EXPECT_EQ(left, c.left) << what;
            // The flag keeps its value on both ways. Even with 0, a start that finds the motion
            // table empty leaves it 0, unlike the first start in FreshRootConvertsOnce, which sets
            // 4.
            EXPECT_EQ(map_status(), c.map) << what;
        }
}
