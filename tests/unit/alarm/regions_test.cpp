// The region actions through the front end: what each member refuses (and
// that a refusal changes nothing), a store that refuses the add (the
// previous regions come back and the add's error is the answer), and who may
// run them.
#include <json-c/json.h>

#include "alarm_fixture.h"
#include "analytics/alarm/alarm_common.h"
#include "analytics/alarm/alarm_models.h"
#include "core/datastore/ds.h"
#include "platform/jso.h"

namespace {

// Builds one four-point region as JSON text. pts must hold all eight numbers, and extra must begin
// with a comma because it is appended behind the last point.
std::string quad(const char *pts = "1000,1000,5000,1000,5000,5000,1000,5000", const char *extra = "")
{
    int v[8];
    std::sscanf(pts, "%d,%d,%d,%d,%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
    std::string s = "{\"id\":\"1\"";
    // Even i is an x and odd i a y, two per point: i = 5 gives 5 / 2 + 1 = 3 and the suffix _y,
    // thus pt3_y.
    for (int i = 0; i < 8; i++)
        s += ",\"pt" + std::to_string(i / 2 + 1) + (i % 2 ? "_y" : "_x") + "\":\"" + std::to_string(v[i]) + "\"";
    return s + extra + "}";
}

// quad() with the arguments swapped and a valid set of intrusion members as default, so that a
// case can spoil one member and keep the good points.
std::string id_entry(const char *extra = ",\"sensitivity\":\"50\",\"threshold\":\"3\",\"percentage\":\"20\"",
                     const char *pts = "1000,1000,5000,1000,5000,5000,1000,5000")
{
    return quad(pts, extra);
}

// Wraps the entries in a complete request. An empty string gives an empty region list.
std::string action(const char *model, const std::string &entries, const char *name = "add_regions")
{
    return std::string("{\"method\":\"do\",\"") + model + "\":{\"" + name + "\":{\"region_info\":[" + entries +
           "]}}}";
}

// The copies are identical, including the id "1"; the actions accept regions with equal ids.
std::string repeat(const std::string &e, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? "," : "") + e;
    return s;
}

// Sections of a list table that can be read, "<prefix>_1" on.
uint32_t stored_regions(const char *table_path)
{
    uint32_t n = 0;
    uint8_t buf[96];
    // Goes on past a missing section, so a gap in the numbering does not cut the count short, and
    // looks well beyond the 4 regions the intrusion table holds.
    for (int i = 1; i <= 64; i++)
        n += ds_read((std::string(table_path) + "_" + std::to_string(i)).c_str(), buf, sizeof buf) != 0;
    return n;
}

} // namespace

// Each case spoils one thing in an otherwise valid request, so the code tells which check refused
// it. One valid region is stored first, so that a refusal which emptied or rewrote the table would
// show.
TEST_F(AlarmTest, IntrusionRefusals)
{
    ASSERT_EQ(request(action("intrusion_detection", id_entry(",\"sensitivity\":\"50\",\"threshold\":\"3\","
                                                             "\"percentage\":\"20\",\"people_enabled\":\"on\""))),
              0);
    const std::string before = answer("{\"method\":\"get\",\"intrusion_detection\":{\"table\":\"region_info\"}}");
    struct Case {
        std::string entries;
        int code;
    } cases[] = {
        {repeat(id_entry(), 9), -64905},
        {id_entry(",\"sensitivity\":\"50\",\"threshold\":\"3\",\"percentage\":\"20\"",
                  "1000,1000,5000,5000,1000,5000,5000,1000"),
         -64906},   // bow-tie
        {id_entry(",\"sensitivity\":\"50\",\"threshold\":\"11\",\"percentage\":\"20\""), -64903},
        {id_entry(",\"sensitivity\":\"0\",\"threshold\":\"3\",\"percentage\":\"20\""), -64902},
        {id_entry(",\"sensitivity\":\"50\",\"threshold\":\"3\",\"percentage\":\"101\""), -64904},
        {id_entry(",\"sensitivity\":\"50\",\"threshold\":\"3\""), -40209},
        {id_entry(",\"sensitivity\":\"50\",\"threshold\":\"3\",\"percentage\":\"2\",\"people_enabled\":\"yes\""),
         -64906},
        {id_entry(",\"sensitivity\":\"50\",\"threshold\":\"3\",\"percentage\":\"2\"",
                  "1000,1000,15000,1000,5000,5000,1000,5000"),
         -64906},
    };
    // All the cases run against the same stored region; the comparison after them covers every
    // refusal at once.
    for (const Case &c : cases)
        EXPECT_EQ(request(action("intrusion_detection", c.entries)), c.code) << c.entries;
    // Here the list itself has the wrong name, regions instead of region_info, and the answer is
    // the same as for a missing member.
    EXPECT_EQ(request("{\"method\":\"do\",\"intrusion_detection\":{\"add_regions\":{\"regions\":[]}}}"), -40209);
    EXPECT_EQ(answer("{\"method\":\"get\",\"intrusion_detection\":{\"table\":\"region_info\"}}"), before);
}

TEST_F(AlarmTest, RefusedAddRestoresPreviousRegions)
{
    ASSERT_EQ(request(action("intrusion_detection", repeat(id_entry(), 2))), 0);
    // The region ids are ours: the stored ones differ from any new ones.
    ASSERT_EQ(request("{\"method\":\"set\",\"intrusion_detection\":{\"region_info_2\":{\"id\":\"7\"}}}"), 0);
    const std::string before = answer("{\"method\":\"get\",\"intrusion_detection\":{\"table\":\"region_info\"}}");
    // Makes sure the marker is really stored. The new entries all have id 1, so only the 7 can
    // prove that the old regions came back.
    ASSERT_NE(before.find("\"id\":\"7\""), std::string::npos) << before;
    // The action takes 8, the table holds 4.
    EXPECT_EQ(request(action("intrusion_detection", repeat(id_entry(), 5))), -40207);
    EXPECT_EQ(answer("{\"method\":\"get\",\"intrusion_detection\":{\"table\":\"region_info\"}}"), before);
    // Two, not four: the new regions that still fitted before the table was full have been taken
    // out again.
    EXPECT_EQ(stored_regions(INTRUSION_REGION_PATH), 2u);
}

// Six entries pass the limit of the action but not that of the table. There is nothing to put
// back, so the entries already added must simply go.
TEST_F(AlarmTest, RefusedAddOnAnEmptyTableLeavesItEmpty)
{
    EXPECT_EQ(request(action("intrusion_detection", repeat(id_entry(), 6))), -40207);
    EXPECT_EQ(stored_regions(INTRUSION_REGION_PATH), 0u);
}

// The second request names no switches, so the new regions take them from the region stored first.
// The third is read to show that all the new ones get them, not just the one replacing the first.
TEST_F(AlarmTest, IntrusionAddTakesSwitchesOfTheFirstRegion)
{
    ASSERT_EQ(request(action("intrusion_detection",
                             id_entry(",\"sensitivity\":\"50\",\"threshold\":\"3\",\"percentage\":\"20\","
                                      "\"ebike_enabled\":\"on\",\"constant_alarm_enabled\":\"on\""))),
              0);
    ASSERT_EQ(request(action("intrusion_detection", repeat(id_entry(), 3))), 0);
    IntrusionRegion r{};
    ASSERT_NE(ds_read(INTRUSION_REGION_PATH "_3", &r, sizeof r), 0);
    EXPECT_EQ(r.ebike_enabled, 1u);
    EXPECT_EQ(r.constant_alarm_enabled, 1u);
    EXPECT_EQ(r.people_enabled, 0u);
}

TEST_F(AlarmTest, LineCrossingDirections)
{
    // pt is the x of the first point; one case uses it to go just over 10000.
    auto line = [](const char *dir, const char *pt = "2000") {
        return std::string("{\"id\":\"1\",\"pt1_x\":\"") + pt +
               "\",\"pt1_y\":\"1000\",\"pt2_x\":\"8000\",\"pt2_y\":\"9000\",\"sensitivity\":\"60\",\"direction\":\"" +
               dir + "\"}";
    };
    EXPECT_EQ(request(action("linecrossing_detection", line("both"))), 0);
    EXPECT_EQ(request(action("linecrossing_detection", line("AtoB") + "," + line("BtoA"))), 0);
    EXPECT_EQ(request(action("linecrossing_detection", line("left"))), -64915);
    EXPECT_EQ(request(action("linecrossing_detection", line("both", "10001"))), -64906);
    // Five lines are already too many here, whereas the intrusion action counts up to 8.
    EXPECT_EQ(request(action("linecrossing_detection", repeat(line("both"), 5))), -64905);
    LinecrossingRegion r{};
    // The three refused requests came after the pair was stored, so region 2 must still be the
    // BtoA line, whose direction is kept as 1.
    ASSERT_NE(ds_read(LINECROSSING_REGION_PATH "_2", &r, sizeof r), 0);
    EXPECT_EQ(r.direction, 1u);
    EXPECT_EQ(r.pt2_y, 9000);
}

// Parking and people answer crossing sides with -60302, where intrusion uses -64906. The code
// -64902, a bad sensitivity for intrusion, stands for a bad threshold here.
TEST_F(AlarmTest, ParkingAndPeopleChecks)
{
    const char *ok = ",\"sensitivity\":\"50\",\"threshold\":\"10\"";
    EXPECT_EQ(request(action("parking_detection", quad("1000,1000,5000,1000,5000,5000,1000,5000", ok))), 0);
    EXPECT_EQ(request(action("parking_detection",
                             quad("1000,1000,5000,1000,5000,5000,1000,5000", ",\"sensitivity\":\"50\",\"threshold\":\"4\""))),
              -64902);
    EXPECT_EQ(request(action("parking_detection", quad("1000,1000,5000,5000,1000,5000,5000,1000", ok))), -60302);
    // Read after two refusals: a threshold of 10 shows that the first request is still stored.
    ParkingRegion p{};
    ASSERT_NE(ds_read(PARKING_REGION_PATH "_1", &p, sizeof p), 0);
    EXPECT_EQ(p.threshold, 10);
    EXPECT_EQ(p.pt3_y, 5000);

    // The people action is registered by the person alarm; its rules are here.
    JsoPtr bad(jso_from_string(("{\"region_info\":[" + quad("0,0,10000,10000,0,10000,10000,0") + "]}").c_str()));
    // Called directly and not through request(), with the action's parameters as the JSON object.
    // The points make a bow-tie whose sides cross at 5000,5000.
    EXPECT_EQ(add_people_regions(nullptr, bad.get()), -60302);
    JsoPtr many(jso_from_string(("{\"region_info\":[" + repeat(quad(), 9) + "]}").c_str()));
    EXPECT_EQ(add_people_regions(nullptr, many.get()), -64905);
    JsoPtr good(jso_from_string(("{\"region_info\":[" + repeat(quad(), 3) + "]}").c_str()));
    EXPECT_EQ(add_people_regions(nullptr, good.get()), 0);
    EXPECT_EQ(stored_regions(PEOPLE_REGION_PATH), 3u);
}

TEST_F(AlarmTest, MotionRegions)
{
    auto rect = [](int x, int w) {
        return "{\"x_coor\":\"" + std::to_string(x) + "\",\"y_coor\":\"0\",\"width\":\"" + std::to_string(w) +
               "\",\"height\":\"10000\"}";
    };
    const std::string before = answer("{\"method\":\"get\",\"motion_detection\":{\"table\":\"region_info\"}}");
    // Both numbers are in range by themselves, but 9000 + 2000 = 11000 passes the right edge at
    // 10000.
    EXPECT_EQ(request(action("motion_detection", rect(9000, 2000), "add_md_regions")), -60302);
    EXPECT_EQ(answer("{\"method\":\"get\",\"motion_detection\":{\"table\":\"region_info\"}}"), before);
    // A missing list and a region with missing members get different codes: -40205 here, -40209
    // below.
    EXPECT_EQ(request("{\"method\":\"do\",\"motion_detection\":{\"add_md_regions\":{}}}"), -40205);
    EXPECT_EQ(request(action("motion_detection", "{\"x_coor\":\"1\"}", "add_md_regions")), -40209);
    // The second region ends at 5000 + 5000 = 10000, exactly on the edge, which is still allowed.
    EXPECT_EQ(request(action("motion_detection", rect(0, 3000) + "," + rect(5000, 5000), "add_md_regions")), 0);
    // The add replaces the table: the region it held before is gone and only the two new ones are
    // counted.
    EXPECT_EQ(stored_regions(MOTION_REGION_PATH), 2u);
}

// The region lists are empty on purpose: the answer must depend on the caller, here 3, and not on
// what a region contains.
TEST_F(AlarmTest, ActionsNeedRoot)
{
    for (const char *m : {"intrusion_detection", "linecrossing_detection", "parking_detection"})
        EXPECT_EQ(request(action(m, ""), 3), -40107) << m;
    EXPECT_EQ(request(action("motion_detection", "", "add_md_regions"), 3), -40107);
}
