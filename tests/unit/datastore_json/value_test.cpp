// The option converters on one segment, below the front end.
#include <cstring>
#include <string>

#include "model.h"
#include "platform/jso.h"

namespace {

using Values = DsJson;

ds_segment_node *basic_seg()
{
    ds_section_node *s = ds_lookup_section("tcam", "basic");
    return list_first_entry(&s->segments, ds_segment_node, link);
}

uint32_t to_bin(const char *json, TcamBasic *b)
{
    JsoPtr o(jso_from_string(json));
    return ds_to_bin_via_rule(o.get(), reinterpret_cast<uint8_t *>(b), basic_seg());
}

std::string from_bin(const TcamBasic &b)
{
    json_object *o = nullptr;
    if (ds_from_bin_via_rule(reinterpret_cast<const uint8_t *>(&b), &o, basic_seg()) != 0)
        return "(failed)";
    std::string s = jso_to_string_origin(o);
    json_object_put(o);
    return s;
}

TEST_F(Values, ResultBits)
{
    TcamBasic b{};
    // Nothing named: every member missing, nothing converted.
    EXPECT_EQ(to_bin("{}", &b), DS_TRANS_MISSING | DS_TRANS_NONE);
    EXPECT_EQ(to_bin(R"({"level":"1"})", &b), DS_TRANS_DONE | DS_TRANS_MISSING);
    EXPECT_EQ(to_bin(R"({"level":"x"})", &b), DS_TRANS_INVALID | DS_TRANS_MISSING | DS_TRANS_NONE);
    // Every option named and valid.
    EXPECT_EQ(to_bin(R"({"level":"1","port":"1","count":"1","offs":"1","temp":"1","lat":"1","addr":"1.1.1.1",)"
                     R"("mac":"00-00-00-00-00-01","mode":"day","enabled":"on","list":[],"name":"","pwd":"",)"
                     R"("ratio":"1","key":"00000000","tags":[]})",
                     &b),
              DS_TRANS_DONE);
}

TEST_F(Values, InvalidMembersKeepTheirValueOthersAreStillConverted)
{
    TcamBasic b{};
    b.mode = 1;
    b.enabled = 1;
    b.level = 7;
    uint32_t r = to_bin(R"({"mode":"dusk","enabled":"ON","level":"8"})", &b);
    EXPECT_TRUE(r & DS_TRANS_INVALID);
    EXPECT_TRUE(r & DS_TRANS_DONE);
    EXPECT_EQ(b.mode, 1u);
    EXPECT_EQ(b.enabled, 1u);
    EXPECT_EQ(b.level, 8);
}

TEST_F(Values, IntegersWrapToTheirWidth)
{
    struct {
        const char *in;
        const char *field;
        const char *out;
    } cases[] = {
        {R"({"level":"300"})", "level", "44"},   {R"({"level":300})", "level", "44"},
        {R"({"level":"-1"})", "level", "255"},   {R"({"offs":"200"})", "offs", "-56"},
        {R"({"temp":"40000"})", "temp", "-25536"}, {R"({"port":"-1"})", "port", "65535"},
        {R"({"count":"4294967296"})", "count", "0"}, {R"({"lat":"2147483648"})", "lat", "-2147483648"},
        {R"({"count":"+7"})", "count", "7"},     {R"({"level":true})", "level", "1"},
    };
    for (auto &c : cases) {
        TcamBasic b{};
        ASSERT_TRUE(to_bin(c.in, &b) & DS_TRANS_DONE) << c.in;
        std::string out = from_bin(b);
        std::string want = std::string("\"") + c.field + "\":\"" + c.out + "\"";
        EXPECT_NE(out.find(want), std::string::npos) << c.in << " -> " << out;
    }
}

TEST_F(Values, EnumIndexBeyondItsNamesFailsTheWholeSegment)
{
    TcamBasic b{};
    b.mode = 3;   // three names
    EXPECT_EQ(from_bin(b), "(failed)");
    b.mode = 2;
    EXPECT_NE(from_bin(b).find("\"mode\":\"night\""), std::string::npos);
    // Through the front end the get fails with nothing else in the answer.
    b.mode = 7;
    ASSERT_EQ(ds_write("/tcam/basic", &b, sizeof b), (int)sizeof b);
    EXPECT_EQ(run(DS_RIGHTS_ROOT, R"({"method":"get","tcam":{"name":["multi","basic"]}})"), "{\"error_code\":-40101}");
}

TEST_F(Values, TextsFillTheirFieldAndEmptyOnesAreLeftOut)
{
    TcamBasic b{};
    EXPECT_EQ(to_bin(R"({"name":"fifteen chars.."})", &b) & DS_TRANS_DONE, DS_TRANS_DONE);
    EXPECT_STREQ(b.name, "fifteen chars..");
    EXPECT_EQ(b.pwd[0], 0);
    EXPECT_TRUE(to_bin(R"({"name":"sixteen chars..."})", &b) & DS_TRANS_INVALID);
    EXPECT_STREQ(b.name, "fifteen chars..");
    // A shorter text clears what the longer one left behind.
    ASSERT_TRUE(to_bin(R"({"name":"ab"})", &b) & DS_TRANS_DONE);
    EXPECT_EQ(std::memcmp(b.name, "ab\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
    ASSERT_TRUE(to_bin(R"({"name":""})", &b) & DS_TRANS_DONE);
    EXPECT_EQ(from_bin(b).find("\"name\""), std::string::npos);
    // A field a module filled without a terminator reads out at its size.
    std::memset(b.name, 'z', sizeof b.name);
    EXPECT_NE(from_bin(b).find("\"name\":\"zzzzzzzzzzzzzzz\""), std::string::npos);
}

TEST_F(Values, ArrayCountIsSharedByTheOption)
{
    TcamBasic b{};
    ASSERT_TRUE(to_bin(R"({"list":[5,6]})", &b) & DS_TRANS_DONE);
    EXPECT_EQ(b.list[0], 5);
    EXPECT_EQ(b.list[2], 0);
    EXPECT_NE(from_bin(b).find("\"list\":[5,6]"), std::string::npos);
    TcamBasic c{};
    c.list[0] = 1;
    c.list[1] = 2;
    c.list[2] = 3;
    // c was never converted, yet reads out with the count of the last conversion.
    EXPECT_NE(from_bin(c).find("\"list\":[1,2]"), std::string::npos);
    // An element that fails leaves the stored elements as they were.
    EXPECT_TRUE(to_bin(R"({"list":[9,9,"x"]})", &b) & DS_TRANS_INVALID);
    EXPECT_EQ(b.list[0], 5);
    // Past the array's end elements are written empty.
    ASSERT_TRUE(to_bin(R"({"tags":["a","b","c"]})", &b) & DS_TRANS_DONE);
    ASSERT_TRUE(to_bin(R"({"tags":["q"]})", &b) & DS_TRANS_DONE);
    EXPECT_STREQ(b.tags[0], "q");
    EXPECT_STREQ(b.tags[1], "");
    EXPECT_STREQ(b.tags[2], "");
    // Undone counts: a refused request leaves the count as it was.
    size_t mark = ds_array_count_begin();
    ASSERT_TRUE(to_bin(R"({"list":[1,2,3,4]})", &b) & DS_TRANS_DONE);
    ds_array_count_end(mark, 1);
    EXPECT_NE(from_bin(b).find("\"list\":[1,2]"), std::string::npos);
}

} // namespace
