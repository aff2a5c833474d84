// The PTZ and imaging rows' translations without a network or a store: the
// JSON each request becomes (sentinels, thresholds, preset names, tours,
// 3D zoom, the configuration update), the status mapping, the error table,
// and the spaces and node writers over capability records of their own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "onvif/onvif_ptz.h"
#include "onvif/soap.h"
#include "platform/jso.h"

#include <json-c/json.h>

namespace {

// Owns one soap handle for its lifetime: the member initialiser creates it and the destructor
// frees it. The request text is a member, not a local of request(), so the buffer handed to the
// parser stays valid as long as the handle is in use.
struct Ctx {
    soap *s = new_soap();
    std::string text;
    ~Ctx() { free_soap(s); }
    // The request element with `inner` as its content.
    void request(const std::string &inner)
    {
        // The envelope declares the tptz and tt prefixes, so the inner fragments can use both
        // without declaring them. The wrapper element is tptz:Req for each request function tested
        // here, so the results do not depend on the operation's own element name.
        text = "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
               "xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
               "<e:Body><tptz:Req>" +
               inner + "</tptz:Req></e:Body></e:Envelope>";
        soap_init(s);
        // ASSERT_EQ returns from the enclosing function on failure, which is why request() has to
        // return void. It leaves only request(), so a caller goes on after a failed parse with the
        // failure recorded.
        ASSERT_EQ(soap_xml_parse(s, text.data(), text.size()), 0);
    }
    std::string subcode2() const
    {
        // Both the fault record and its second subcode may be absent, and building a std::string
        // from a null pointer is undefined, so each is tested first. No fault and a fault without
        // a second subcode both give an empty string.
        return s->fault_data && s->fault_data->soap_env_subcode_2 ? s->fault_data->soap_env_subcode_2 : "";
    }
    // Only the record itself is tested here: a fault is taken to carry a first subcode, while the
    // second is optional.
    std::string subcode1() const { return s->fault_data ? s->fault_data->soap_env_subcode_1 : ""; }
};

// Runs fn on the request; the JSON made (compact), or "FAULT:<subcodes>", or
// "FAIL" for a failure without a fault.
std::string run(ptz_request_fn fn, const std::string &inner)
{
    Ctx c;
    c.request(inner);
    // Starts null so that a function that fails before making an object can be told from one that
    // made it, and so that the release below is harmless, since json_object_put accepts null.
    json_object *req = nullptr;
    int r = fn(c.s, &req);
    std::string out;
    // Success needs both a zero return and an object. A zero return without an object falls
    // through to the fault and FAIL branches.
    if (r == 0 && req)
        out = json_object_to_json_string_ext(req, JSON_C_TO_STRING_PLAIN);
    else if (c.s->fault_data)
        out = "FAULT:" + c.subcode1() + (c.subcode2().empty() ? "" : "/" + c.subcode2());
    else
        out = "FAIL";
    // The printed text belongs to the JSON object, so the object is released only after the text
    // was copied into out. The comparison is on plain text, so the order in which a request
    // function adds its keys is part of what the tests fix.
    json_object_put(req);
    return out;
}

// Copies without a length check, so the text and its terminator must fit the field. Bytes behind
// the terminator keep their old content, which is why tests that replace a longer text clear the
// field first.
void set_text(char *field, const char *text) { std::strcpy(field, text); }

// A capability: pan, tilt and zoom from -1 to 1 (zoom 0 to 1), speeds 1,
// configurable home, 8 presets, 4 tours, patterns.
ptz_capability_section full_board()
{
    // Value-initialised, so fields not set below are zero or empty text. Tests take a copy and
    // blank single fields to describe a lesser board.
    ptz_capability_section k{};
    set_text(k.pan_range[0], "-1");
    set_text(k.pan_range[1], "1");
    set_text(k.tilt_range[0], "-1");
    set_text(k.tilt_range[1], "1");
    set_text(k.zoom_range[0], "0");
    set_text(k.zoom_range[1], "1");
    set_text(k.pan_speed_max, "1");
    set_text(k.tilt_speed_max, "1");
    set_text(k.zoom_speed_max, "1");
    set_text(k.home_mode, "configurable");
    k.preset_supported = 1;
    k.preset_number_max = 8;
    k.tour_supported = 1;
    k.tour_number_max = 4;
    k.pattern_supported = 1;
    k.pattern_number_max = 4;
    return k;
}

// The request functions take no capability argument; they read the record from the process-wide
// cache. Loading it before each test and emptying it afterwards keeps a test that swaps the record
// from influencing the next one.
class Ptz : public ::testing::Test {
protected:
    void SetUp() override { load(full_board()); }
    void TearDown() override { onvif_ptz_cache_fill(nullptr, 0); }
    // Callers pass temporaries and locals, and SetUp's record is gone before the test body starts,
    // so the tests rest on the cache holding the content and not the address.
    static void load(const ptz_capability_section &k) { onvif_ptz_cache_fill(&k, sizeof k); }
};

// One request fragment and the result expected from run(), in run's notation. The pointers own
// nothing, so a string behind them must outlive the table.
struct Case {
    const char *inner, *want;
};

TEST_F(Ptz, AbsoluteMoveSentinelsAndSections)
{
    const Case cases[] = {
        {"<tptz:Position><tt:Zoom x=\"0.5\"/></tptz:Position>", R"({"method":"do","ptz":{"absolute_move":{"position_zoom":"0.500000"}}})"},
        // 0 is a position, not the sentinel.
        {"<tptz:Position><tt:PanTilt x=\"0\" y=\"0\"/></tptz:Position>",
         R"({"method":"do","ptz":{"absolute_move":{"position_pan":"0.000000","position_tilt":"0.000000"}}})"},
        {"<tptz:Position><tt:PanTilt x=\"0.1\" y=\"0.2\"/></tptz:Position><tptz:Speed><tt:PanTilt x=\"0.9\" y=\"0.8\"/></tptz:Speed>",
         R"({"method":"do","ptz":{"absolute_move":{"position_pan":"0.100000","position_tilt":"0.200000","speed_pan":"0.900000","speed_tilt":"0.800000"}}})"},
        // A vector without attributes is no vector; nothing else positions.
        {"<tptz:Position><tt:PanTilt></tt:PanTilt></tptz:Position>", "FAULT:ter:InvalidArgVal"},
        // Outside a section a vector counts for nothing.
        {"<tt:PanTilt x=\"0.3\" y=\"0.3\"/>", "FAULT:ter:InvalidArgVal"},
        // An attribute that is no number leaves the sentinel: not given.
        {"<tptz:Position><tt:PanTilt x=\"abc\" y=\"0.5\"/></tptz:Position>",
         R"({"method":"do","ptz":{"absolute_move":{"position_tilt":"0.500000"}}})"},
        {"<tptz:Position><tt:PanTilt x=\"-1024\" y=\"-1024.005\"/></tptz:Position>", "FAULT:ter:InvalidArgVal"},
    };
    // The fragment is streamed into the message because the loop shares one source line, and the
    // fragment is what identifies the failing row.
    for (const Case &c : cases)
        EXPECT_EQ(run(tptz_absolute_move_request, c.inner), c.want) << c.inner;
}

// A relative move needs at least one axis whose size is above the threshold: 0.005 and exactly
// 0.01 are refused, 0.02 and -0.5 pass. Once one axis passes, the six keys are written together,
// with 0.000000 for what was not given, unlike the absolute move, which drops such keys.
TEST_F(Ptz, RelativeMoveThresholdAndAllKeys)
{
    const Case cases[] = {
        {"<tptz:Translation><tt:PanTilt x=\"0.005\" y=\"-0.005\"/></tptz:Translation>", "FAULT:ter:InvalidArgVal"},
        {"<tptz:Translation><tt:PanTilt x=\"0.01\" y=\"0\"/></tptz:Translation>", "FAULT:ter:InvalidArgVal"},
        {"<tptz:Translation><tt:PanTilt x=\"0.02\" y=\"0\"/></tptz:Translation>",
         R"({"method":"do","ptz":{"relative_move":{"translation_pan":"0.020000","translation_tilt":"0.000000","translation_zoom":"0.000000","speed_pan":"0.000000","speed_tilt":"0.000000","speed_zoom":"0.000000"}}})"},
        {"<tptz:Translation><tt:Zoom x=\"-0.5\"/></tptz:Translation><tptz:Speed><tt:Zoom x=\"1\"/></tptz:Speed>",
         R"({"method":"do","ptz":{"relative_move":{"translation_pan":"0.000000","translation_tilt":"0.000000","translation_zoom":"-0.500000","speed_pan":"0.000000","speed_tilt":"0.000000","speed_zoom":"1.000000"}}})"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(tptz_relative_move_request, c.inner), c.want) << c.inner;
}

TEST_F(Ptz, ContinuousMoveStopAndHome)
{
    // The duration is converted to milliseconds, so PT2S becomes "2000". The next case has no
    // Timeout and shows that the key is then left out, while the three velocities are still
    // written.
    EXPECT_EQ(run(tptz_continuous_move_request, "<tptz:Velocity><tt:PanTilt x=\"0.5\" y=\"0\"/></tptz:Velocity><tptz:Timeout>PT2S</tptz:Timeout>"),
              R"({"method":"do","ptz":{"continuous_move":{"velocity_pan":"0.500000","velocity_tilt":"0.000000","velocity_zoom":"0.000000","timeout":"2000"}}})");
    EXPECT_EQ(run(tptz_continuous_move_request, "<tptz:Velocity><tt:Zoom x=\"-1\"/></tptz:Velocity>"),
              R"({"method":"do","ptz":{"continuous_move":{"velocity_pan":"0.000000","velocity_tilt":"0.000000","velocity_zoom":"-1.000000"}}})");
    // A duration that cannot be read fails the request without raising a fault, hence FAIL and not
    // a subcode.
    EXPECT_EQ(run(tptz_continuous_move_request, "<tptz:Timeout>soon</tptz:Timeout>"), "FAIL");

    // The single PanTilt flag sets both pan and tilt. Zoom is not in the request and goes out as
    // "0".
    EXPECT_EQ(run(tptz_stop_request, "<tptz:PanTilt>TRUE</tptz:PanTilt>"), R"({"method":"do","ptz":{"stop":{"pan":"1","tilt":"1","zoom":"0"}}})");
    EXPECT_EQ(run(tptz_stop_request, "<tptz:PanTilt>false</tptz:PanTilt><tptz:Zoom>true</tptz:Zoom>"),
              R"({"method":"do","ptz":{"stop":{"pan":"0","tilt":"0","zoom":"1"}}})");
    // The flag is accepted in all lower or all upper case; mixed case is an error, the same rule
    // PtzText checks on the conversion itself.
    EXPECT_EQ(run(tptz_stop_request, "<tptz:PanTilt>True</tptz:PanTilt>"), "FAIL");

    // Without a Speed element the sentinel -1024 itself goes out for the three speeds. As soon as
    // Speed is given, unusable axes are dropped instead, as the next case shows.
    EXPECT_EQ(run(tptz_goto_home_position_request, "<tptz:ProfileToken>p</tptz:ProfileToken>"),
              R"({"method":"do","preset":{"goto_home_position":{"speed_pan":"-1024.000000","speed_tilt":"-1024.000000","speed_zoom":"-1024.000000"}}})");
    // A given speed of 0 is left out.
    EXPECT_EQ(run(tptz_goto_home_position_request, "<tptz:Speed><tt:PanTilt x=\"0\" y=\"0.5\"/><tt:Zoom x=\"1\"/></tptz:Speed>"),
              R"({"method":"do","preset":{"goto_home_position":{"speed_tilt":"0.500000","speed_zoom":"1.000000"}}})");
    // The body is irrelevant to this request: an unknown element still gives the command, and the
    // outcome depends on the board's home mode.
    EXPECT_EQ(run(tptz_set_home_position_request, "<x/>"), R"({"method":"do","ptz":{"set_home_position":{"type":"current"}}})");

    // One home mode with the results expected for setting and for going home. A fixed home can be
    // visited but not overwritten; without a home mode both are refused.
    struct Home {
        const char *mode, *set, *go;
    } homes[] = {
        {"fixed", "FAULT:ter:Action/ter:CannotOverwriteHome", "ok"},
        {"none", "FAULT:ter:ActionNotSupported", "FAULT:ter:ActionNotSupported"},
        {"", "FAULT:ter:ActionNotSupported", "FAULT:ter:ActionNotSupported"},
    };
    for (const Home &h : homes) {
        ptz_capability_section k = full_board();
        // The field still holds "configurable", which is longer than the replacements, so it is
        // cleared to leave no remains behind the new text.
        std::memset(k.home_mode, 0, sizeof k.home_mode);
        set_text(k.home_mode, h.mode);
        load(k);
        EXPECT_EQ(run(tptz_set_home_position_request, "<x/>"), h.set) << h.mode;
        std::string go = run(tptz_goto_home_position_request, "<x/>");
        // A search limited to position 0 tests for a leading "FAULT". A fault is compared in full,
        // while any other result is reduced to "ok", because only acceptance matters here and the
        // JSON was checked above.
        EXPECT_EQ(go.rfind("FAULT", 0) == 0 ? go : "ok", h.go) << h.mode;
    }
    // An empty cache is a different case from a board whose mode is "none": the fault then also
    // names NoSuchService. This comes last because it drops the record the earlier checks need.
    onvif_ptz_cache_fill(nullptr, 0);
    EXPECT_EQ(run(tptz_set_home_position_request, "<x/>"), "FAULT:ter:ActionNotSupported/ter:NoSuchService");
}

// A name yields a slot number when it is a bare number or a number behind one of the accepted
// prefixes, and the number lies between 1 and the slot count. So "8" passes with 8 slots but "9"
// does not, and "1a" fails on its trailing letter. "1234" is refused even with 9999 slots, so the
// slot count is not the only limit.
TEST_F(Ptz, PresetNameRules)
{
    struct {
        const char *name;
        uint32_t slots;
        const char *token;
    } cases[] = {
        {"Preset7", 8, "7"}, {"Preset0", 8, ""}, {"12", 256, "12"}, {"0", 256, ""},    {"300", 256, ""},
        {"1234", 9999, ""},  {"HIK_5", 8, "5"},  {"door", 8, ""},   {"9", 8, ""},      {"8", 8, "8"},
        {"", 8, ""},         {"1a", 8, ""},
    };
    for (const auto &c : cases) {
        // Not initialised on purpose of the check: a name without a number must still make the
        // function write an empty string, or the comparison would read leftover bytes.
        char out[33];
        tptz_preset_token_from_name(c.name, c.slots, out, sizeof out);
        EXPECT_STREQ(out, c.token) << c.name;
    }
    // A name that holds a slot number supplies the id as well, and the name is sent along
    // unchanged.
    EXPECT_EQ(run(tptz_set_preset_request, "<tptz:PresetName>Preset7</tptz:PresetName>"),
              R"({"method":"do","preset":{"set_preset":{"save_ptz":"1","id":"7","name":"Preset7"}}})");
    // The token is reduced to its number: "Preset4" becomes id "4". No name was given, so none is
    // sent.
    EXPECT_EQ(run(tptz_set_preset_request, "<tptz:PresetToken>Preset4</tptz:PresetToken>"),
              R"({"method":"do","preset":{"set_preset":{"save_ptz":"1","id":"4"}}})");
    // "door" gives no slot number, so the request carries the name alone and no id.
    EXPECT_EQ(run(tptz_set_preset_request, "<tptz:PresetName>door</tptz:PresetName>"),
              R"({"method":"do","preset":{"set_preset":{"save_ptz":"1","name":"door"}}})");
    // The two spellings are compared with each other and not with a fixed text: the rule checked
    // is that the prefix makes no difference, here for a number above the board's 8 presets.
    EXPECT_EQ(run(tptz_goto_preset_request, "<tptz:PresetToken>Preset9</tptz:PresetToken>"),
              run(tptz_goto_preset_request, "<tptz:PresetToken>9</tptz:PresetToken>"));
    // Repeated tokens are collected into one id array in the order given, so a single request
    // removes several presets.
    EXPECT_EQ(run(tptz_remove_preset_request, "<tptz:PresetToken>2</tptz:PresetToken><tptz:PresetToken>5</tptz:PresetToken>"),
              R"({"method":"do","preset":{"remove_preset":{"id":["2","5"]}}})");
    // Removal takes bare numbers only. The prefixed spelling that set and goto accept counts as an
    // unknown token here.
    EXPECT_EQ(run(tptz_remove_preset_request, "<tptz:PresetToken>Preset3</tptz:PresetToken>"), "FAULT:ter:InvalidArgVal/ter:NoToken");
    std::string many;
    // Builds 33 distinct tokens. The fault expected for them has no second subcode, which tells it
    // from the NoToken answer to a single bad token.
    for (int i = 1; i <= 33; i++)
        many += "<tptz:PresetToken>" + std::to_string(i) + "</tptz:PresetToken>";
    EXPECT_EQ(run(tptz_remove_preset_request, many), "FAULT:ter:InvalidArgVal");
    ptz_capability_section k = full_board();
    // Clearing the flag alone is enough to refuse the request, although the preset count of 8
    // stays in the record.
    k.preset_supported = 0;
    load(k);
    EXPECT_EQ(run(tptz_set_preset_request, "<tptz:PresetName>1</tptz:PresetName>"), "FAULT:ter:ActionNotSupported/ter:NoSuchService");
}

TEST_F(Ptz, StatusMapping)
{
    // Expected codes are 0 for idle, 1 for moving and 2 for unknown. Pan and tilt share one code:
    // either one moving gives 1, and an unrecognised tilt gives 2. A missing zoom status gives 2.
    // The tilt flag says whether the board has a tilt axis; without one, pan alone decides.
    struct {
        const char *status;
        bool tilt;
        int pan_tilt, zoom;
    } cases[] = {
        {R"({"status_pan":"moving","status_tilt":"idle","status_zoom":"idle"})", true, 1, 0},
        {R"({"status_pan":"idle","status_tilt":"idle","status_zoom":"moving"})", true, 0, 1},
        {R"({"status_pan":"idle","status_tilt":"spinning","status_zoom":"idle"})", true, 2, 0},
        {R"({"status_pan":"idle","status_tilt":"unknown"})", true, 2, 2},
        // Names are exact; a pan text that is none of them counts as idle
        // when tilt speaks too.
        {R"({"status_pan":"Moving","status_tilt":"idle","status_zoom":"idle"})", true, 0, 0},
        {R"({"status_pan":"idle"})", false, 0, 2},
        {R"({"status_pan":"moving"})", false, 1, 2},
        {R"({})", false, 2, 2},
    };
    for (const auto &c : cases) {
        ptz_capability_section k = full_board();
        // Blanking both tilt limits is what turns the record into a pan-only board.
        if (!c.tilt)
            std::memset(k.tilt_range, 0, sizeof k.tilt_range);
        load(k);
        // Fetched again in each round, after load(), because the mapping depends on the record
        // that is current.
        const ptz_capability *cap = nullptr;
        ASSERT_TRUE(onvif_get_ptz_capability(&cap));
        json_object *st = json_tokener_parse(c.status);
        // -1 is none of the expected codes, so an output that was never written shows up as a
        // failure.
        int pt = -1, z = -1;
        tptz_status_move(cap, st, &pt, &z);
        EXPECT_EQ(pt, c.pan_tilt) << c.status;
        EXPECT_EQ(z, c.zoom) << c.status;
        json_object_put(st);
    }
}

TEST_F(Ptz, Set3DZoomValues)
{
    // Maps -1 to 1 linearly onto 0 to 10000, that is (v + 1) * 5000: 0.25 gives 1.25 * 5000 =
    // 6250. The inputs are exact in binary, so rounding plays no part in these values.
    const struct {
        float v;
        int want;
    } values[] = {{-1.0f, 0}, {0.0f, 5000}, {1.0f, 10000}, {-0.5f, 2500}, {0.5f, 7500}, {0.25f, 6250}};
    for (const auto &v : values)
        EXPECT_EQ(tptz_3dzoom_value(v.v), v.want) << v.v;
    // Each coordinate is mapped on its own: -0.5 becomes 2500 and 0.5 becomes 7500, with x as pan
    // and y as tilt.
    EXPECT_EQ(run(tptz_set_3DZoom_request, "<StartPoint x=\"-0.5\" y=\"0.5\"/><EndPoint x=\"0.5\" y=\"-0.5\"/>"),
              R"({"method":"do","ptz":{"position3D":{"start_position_pan":"2500","start_position_tilt":"7500","end_position_pan":"7500","end_position_tilt":"2500"}}})");
    // Points that are missing count as 0 and land on the middle value 5000, so a request without
    // either point is accepted.
    EXPECT_EQ(run(tptz_set_3DZoom_request, "<Other/>"),
              R"({"method":"do","ptz":{"position3D":{"start_position_pan":"5000","start_position_tilt":"5000","end_position_pan":"5000","end_position_tilt":"5000"}}})");
    // An explicit -1024 is refused even though y is valid. Here one good axis does not make up for
    // the other, unlike in the absolute move.
    EXPECT_EQ(run(tptz_set_3DZoom_request, "<StartPoint x=\"-1024\" y=\"0\"/>"), "FAULT:ter:InvalidArgVal");
}

TEST_F(Ptz, Tours)
{
    // A tour without any TourSpot means deletion. The stored name is built from the token, so the
    // Name element in the request has no effect.
    EXPECT_EQ(run(tptz_modify_preset_tour_request, "<tptz:PresetTour token=\"2\"><tt:Name>x</tt:Name></tptz:PresetTour>"),
              R"({"method":"delete","tour":{"name":"tour_2"}})");
    // Spots become parallel arrays: the entries at one index belong together. The first spot gives
    // id "1", speeds 0.5, 0.5 and 0.3 and a stay of 5000 ms; the second fills index 1 of each
    // array.
    EXPECT_EQ(run(tptz_modify_preset_tour_request,
                  "<tptz:PresetTour token=\"2\"><tt:TourSpot><tt:PresetDetail><tt:PresetToken>1</tt:PresetToken></tt:PresetDetail>"
                  "<tt:Speed><tt:PanTilt x=\"0.5\" y=\"0.5\"/><tt:Zoom x=\"0.3\"/></tt:Speed><tt:StayTime>PT5S</tt:StayTime></tt:TourSpot>"
                  "<tt:TourSpot><tt:PresetDetail><tt:PresetToken>4</tt:PresetToken></tt:PresetDetail><tt:Speed><tt:PanTilt x=\"1.0\" y=\"0.2\"/>"
                  "<tt:Zoom x=\"0.6\"/></tt:Speed><tt:StayTime>PT10S</tt:StayTime></tt:TourSpot></tptz:PresetTour>"),
              R"({"method":"do","tour":{"modify_tour":{"id":"2","name":"tour_2","spot":{"id":["1","4"],"speed_pan":["0.500000","1.000000"],"speed_tilt":["0.500000","0.200000"],"speed_zoom":["0.300000","0.600000"],"stay_time":["5000","10000"]}}}})");
    // Without attributes the number stays 0 and goes out unchecked.
    EXPECT_EQ(run(tptz_modify_preset_tour_request, "<tptz:PresetTour></tptz:PresetTour>"), R"({"method":"delete","tour":{"name":"tour_0"}})");
    // With a spot present the token is checked. 9 is a number above the board's 4 tours and gives
    // the plain fault; the letter in the next case is no number and gives NoToken.
    EXPECT_EQ(run(tptz_modify_preset_tour_request, "<tptz:PresetTour token=\"9\"><tt:TourSpot/></tptz:PresetTour>"), "FAULT:ter:InvalidArgVal");
    EXPECT_EQ(run(tptz_modify_preset_tour_request, "<tptz:PresetTour token=\"b\"><tt:TourSpot/></tptz:PresetTour>"),
              "FAULT:ter:InvalidArgVal/ter:NoToken");
    // An unreadable stay time fails without a fault, like the Timeout of a continuous move.
    EXPECT_EQ(run(tptz_modify_preset_tour_request, "<tptz:PresetTour token=\"1\"><tt:StayTime>never</tt:StayTime></tptz:PresetTour>"), "FAIL");

    // The operation is accepted in lower or upper case and sent in lower case. An operation
    // outside the known set gives the plain fault, while a bad tour token, be it 5 on a board with
    // 4 tours or a letter, adds NoToken.
    const Case ops[] = {
        {"<tptz:PresetTourToken>1</tptz:PresetTourToken><tptz:Operation>pause</tptz:Operation>",
         R"({"method":"do","tour":{"operate_tour":{"id":"1","action":"pause"}}})"},
        {"<tptz:PresetTourToken>4</tptz:PresetTourToken><tptz:Operation>START</tptz:Operation>",
         R"({"method":"do","tour":{"operate_tour":{"id":"4","action":"start"}}})"},
        {"<tptz:PresetTourToken>1</tptz:PresetTourToken><tptz:Operation>Resume</tptz:Operation>", "FAULT:ter:InvalidArgVal"},
        {"<tptz:PresetTourToken>5</tptz:PresetTourToken><tptz:Operation>Start</tptz:Operation>", "FAULT:ter:InvalidArgVal/ter:NoToken"},
        {"<tptz:PresetTourToken>x</tptz:PresetTourToken><tptz:Operation>Start</tptz:Operation>", "FAULT:ter:InvalidArgVal/ter:NoToken"},
    };
    for (const Case &c : ops)
        EXPECT_EQ(run(tptz_operate_preset_tour_request, c.inner), c.want) << c.inner;
    // The name goes out as an array here even for one tour, whereas the deletion through modify
    // sends a plain string.
    EXPECT_EQ(run(tptz_remove_preset_tour_request, "<tptz:PresetTourToken>3</tptz:PresetTourToken>"),
              R"({"method":"delete","tour":{"name":["tour_3"]}})");
    // Tours count from 1, so 0 is a bad token.
    EXPECT_EQ(run(tptz_remove_preset_tour_request, "<tptz:PresetTourToken>0</tptz:PresetTourToken>"), "FAULT:ter:InvalidArgVal/ter:NoToken");
}

TEST_F(Ptz, PatternTokens)
{
    // The prefix alone names no pattern. A complete token is passed on whole, prefix included,
    // unlike preset tokens, which are reduced to their number.
    EXPECT_EQ(run(tptz_run_pattern_request, "<PatternToken>PatternNo_</PatternToken>"), "FAULT:ter:InvalidArgVal/ter:NoToken");
    EXPECT_EQ(run(tptz_run_pattern_request, "<PatternToken>PatternNo_1</PatternToken>"),
              R"({"method":"do","pattern":{"operate_pattern":{"id":"PatternNo_1","action":"start"}}})");
    ptz_capability_section k = full_board();
    k.pattern_supported = 0;
    load(k);
    EXPECT_EQ(run(tptz_run_pattern_request, "<PatternToken>PatternNo_1</PatternToken>"), "FAULT:ter:ActionNotSupported/ter:NoSuchService");
}

TEST_F(Ptz, ConfigurationUpdate)
{
    // Holds each section the translation knows. In the result XRange of the pan/tilt limits
    // becomes the pan keys, YRange the tilt keys, and XRange of the zoom limits the zoom keys,
    // with Min as left and Max as right. Giving limits also sets "enabled".
    const std::string full =
        "<tptz:PTZConfiguration token=\"PTZTOKEN\"><tt:Name>PTZ</tt:Name><tt:UseCount>2</tt:UseCount>"
        "<tt:DefaultPTZSpeed><tt:PanTilt x=\"0.5\" y=\"0.5\"/><tt:Zoom x=\"1.0\"/></tt:DefaultPTZSpeed>"
        "<tt:DefaultPTZTimeout>PT5S</tt:DefaultPTZTimeout>"
        "<tt:PanTiltLimits><tt:Range><tt:URI>u</tt:URI><tt:XRange><tt:Min>-1</tt:Min><tt:Max>1</tt:Max></tt:XRange>"
        "<tt:YRange><tt:Min>-1</tt:Min><tt:Max>1</tt:Max></tt:YRange></tt:Range></tt:PanTiltLimits>"
        "<tt:ZoomLimits><tt:Range><tt:URI>u</tt:URI><tt:XRange><tt:Min>0</tt:Min><tt:Max>1</tt:Max></tt:XRange></tt:Range></tt:ZoomLimits>"
        "<tt:Extension><tt:PTControlDirection><tt:EFlip><tt:Mode>OFF</tt:Mode></tt:EFlip><tt:Reverse><tt:Mode>AUTO</tt:Mode></tt:Reverse>"
        "</tt:PTControlDirection></tt:Extension></tptz:PTZConfiguration><tptz:ForcePersistence>true</tptz:ForcePersistence>";
    // A section object appears once one of its members was seen, even if nothing is written into
    // it: a timeout of PT0S leaves an empty basic_config. The mode Extended goes out as "off". A
    // missing or different token is NoConfig, and a vector or EFlip outside its parent fails
    // without a fault. ForcePersistence must be a valid flag but does not reach the JSON.
    const Case cases[] = {
        {full.c_str(),
         R"({"ptz":{"basic_config":{"speed_pan_default":"0.500000","speed_tilt_default":"0.500000","speed_zoom_default":"1.000000","timeout_default":"5000","eflip_mode":"off","reverse_mode":"auto"},"limit_config":{"key_position_pan_left":"-1.000000","key_position_pan_right":"1.000000","key_position_tilt_left":"-1.000000","key_position_tilt_right":"1.000000","key_position_zoom_left":"0.000000","key_position_zoom_right":"1.000000","enabled":"1"}},"method":"set"})"},
        {"<tptz:PTZConfiguration token=\"PTZTOKEN\"><tt:Name>PTZ</tt:Name></tptz:PTZConfiguration>", R"({"ptz":{},"method":"set"})"},
        {"<tptz:PTZConfiguration><tt:Name>PTZ</tt:Name></tptz:PTZConfiguration>", "FAULT:ter:InvalidArgVal/ter:NoConfig"},
        {"<tptz:PTZConfiguration token=\"other\"></tptz:PTZConfiguration>", "FAULT:ter:InvalidArgVal/ter:NoConfig"},
        {"<tptz:PTZConfiguration token=\"PTZTOKEN\"><tt:PanTilt x=\"1\" y=\"1\"/></tptz:PTZConfiguration>", "FAIL"},
        {"<tptz:PTZConfiguration token=\"PTZTOKEN\"><tt:DefaultPTZTimeout>PT0S</tt:DefaultPTZTimeout></tptz:PTZConfiguration>",
         R"({"ptz":{"basic_config":{}},"method":"set"})"},
        {"<tptz:PTZConfiguration token=\"PTZTOKEN\"><tt:Extension><tt:PTControlDirection><tt:Reverse><tt:Mode>Extended</tt:Mode>"
         "</tt:Reverse></tt:PTControlDirection></tt:Extension></tptz:PTZConfiguration>",
         R"({"ptz":{"basic_config":{"reverse_mode":"off"}},"method":"set"})"},
        {"<tptz:PTZConfiguration token=\"PTZTOKEN\"><tt:EFlip><tt:Mode>ON</tt:Mode></tt:EFlip></tptz:PTZConfiguration>", "FAIL"},
        {"<tptz:PTZConfiguration token=\"PTZTOKEN\"></tptz:PTZConfiguration><tptz:ForcePersistence>yes</tptz:ForcePersistence>", "FAIL"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(tptz_set_configuration_request, c.inner), c.want) << c.inner;
    // Repeated members beyond what one configuration holds: refused.
    std::string many = "<tptz:PTZConfiguration token=\"PTZTOKEN\">";
    for (int i = 0; i < 31; i++)
        many += "<tt:DefaultPTZSpeed></tt:DefaultPTZSpeed>";
    EXPECT_EQ(run(tptz_set_configuration_request, many + "</tptz:PTZConfiguration>"), "FAIL");
}

TEST_F(Ptz, ErrorTable)
{
    // A null value marks codes that must leave the soap without a fault; for the others the fault
    // value and the second subcode are compared.
    const struct {
        int code;
        const char *value, *sub2;
    } cases[] = {
        {-64321, "SOAP-ENV:Sender", "ter:NoToken"},          {-64317, "SOAP-ENV:Sender", "ter:InvalidVelocity"},
        {-64310, "SOAP-ENV:Receiver", "ter:ConfigurationConflict"}, {-64306, "SOAP-ENV:Receiver", "ter:TooManyPresets"},
        {-64305, "SOAP-ENV:Receiver", "ter:MovingPTZ"},      {-64313, nullptr, nullptr},
        {-64308, nullptr, nullptr},                          {-40106, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        // A fresh handle per row, so a fault raised by an earlier code cannot satisfy or spoil a
        // later row.
        Ctx x;
        soap_init(x.s);
        onvif_ptz_error_fault(x.s, c.code);
        if (!c.value) {
            EXPECT_EQ(x.s->fault_data, nullptr) << c.code;
            continue;
        }
        // Stops the test on a null record, since the lines below read through the pointer.
        ASSERT_NE(x.s->fault_data, nullptr) << c.code;
        EXPECT_STREQ(x.s->fault_data->soap_env_value, c.value);
        EXPECT_EQ(x.subcode2(), c.sub2);
    }
    Ctx x;
    soap_init(x.s);
    // Reaches the same table by way of an answer: the writer sees the error code, returns -1 and
    // leaves the fault with its subcode and reason text.
    json_object *ans = json_tokener_parse(R"({"error_code":-64317})");
    EXPECT_EQ(tptz_generate_json_to_xml(x.s, ans, "tptz:AbsoluteMoveResponse"), -1);
    EXPECT_EQ(x.subcode2(), "ter:InvalidVelocity");
    EXPECT_STREQ(x.s->fault_data->soap_env_reason, "Velocity out of bounds");
    json_object_put(ans);
}

// Writes the spaces of a given record. It replaces the cached record on the way, and the caller's
// fixture clears it afterwards. The checks inside are EXPECT and not ASSERT because the function
// returns a string.
std::string spaces(const ptz_capability_section &k)
{
    onvif_ptz_cache_fill(&k, sizeof k);
    const ptz_capability *c = nullptr;
    EXPECT_TRUE(onvif_get_ptz_capability(&c));
    onvif_buf b{};
    onvif_create_buf(&b, 1024);
    EXPECT_EQ(soap_out_tt_ptz_spaces(&b, c, "tt:Spaces"), 0);
    // The written text runs from start up to, but not including, cur. It is copied before the
    // buffer is freed.
    std::string out(b.start, b.cur);
    onvif_free_buf(&b);
    return out;
}

TEST_F(Ptz, SpacesOfABoard)
{
    ptz_capability_section k = full_board();
    // With the tilt and zoom limits blank the board can only pan, so neither a YRange nor any zoom
    // element may appear in the output.
    std::memset(k.tilt_range, 0, sizeof k.tilt_range);
    std::memset(k.zoom_range, 0, sizeof k.zoom_range);
    std::memset(k.pan_speed_max, 0, sizeof k.pan_speed_max);
    set_text(k.pan_speed_max, "0.9");
    std::string s = spaces(k);
    EXPECT_NE(s.find("<tt:XRange>"), std::string::npos);
    EXPECT_EQ(s.find("YRange"), std::string::npos) << s;
    EXPECT_EQ(s.find("Zoom"), std::string::npos) << s;
    // Speeds and ranges are written truncated toward zero.
    EXPECT_NE(s.find("<tt:PanTiltSpeedSpace><tt:URI>http://www.onvif.org/ver10/tptz/PanTiltSpaces/GenericSpeedSpace</tt:URI>"
                     "<tt:XRange><tt:Min>0</tt:Min><tt:Max>0</tt:Max></tt:XRange></tt:PanTiltSpeedSpace>"),
              std::string::npos)
        << s;
    // A velocity space runs from minus the top speed to plus the top speed, while the speed space
    // above starts at 0. With 0.9 both ends are cut to 0, and the lower one must not print as
    // "-0".
    EXPECT_NE(s.find("<tt:ContinuousPanTiltVelocitySpace><tt:URI>http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace</tt:URI>"
                     "<tt:XRange><tt:Min>0</tt:Min><tt:Max>0</tt:Max></tt:XRange></tt:ContinuousPanTiltVelocitySpace>"),
              std::string::npos)
        << s;
    // Nothing but zoom: zoom spaces only.
    ptz_capability_section z{};
    // Only the upper limit is set and the lower one stays empty; that is enough for the zoom axis
    // to count as present.
    set_text(z.zoom_range[1], "4");
    set_text(z.zoom_speed_max, "2");
    s = spaces(z);
    EXPECT_EQ(s.find("PanTilt"), std::string::npos) << s;
    EXPECT_NE(s.find("<tt:ContinuousZoomVelocitySpace><tt:URI>http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace</tt:URI>"
                     "<tt:XRange><tt:Min>-2</tt:Min><tt:Max>2</tt:Max></tt:XRange>"),
              std::string::npos)
        << s;
}

TEST_F(Ptz, NodeHomeAttributes)
{
    // The attribute exists only for a board with a home: "true" when it is fixed, "false" when it
    // can be changed. Both modes report HomeSupported as true; "none" and an empty mode leave the
    // attribute out and report false.
    const struct {
        const char *mode, *attr, *home;
    } cases[] = {
        {"fixed", " FixedHomePosition=\"true\"", "true"},
        {"configurable", " FixedHomePosition=\"false\"", "true"},
        {"none", "", "false"},
        {"", "", "false"},
    };
    for (const auto &c : cases) {
        ptz_capability_section k = full_board();
        std::memset(k.home_mode, 0, sizeof k.home_mode);
        set_text(k.home_mode, c.mode);
        load(k);
        const ptz_capability *cap = nullptr;
        ASSERT_TRUE(onvif_get_ptz_capability(&cap));
        onvif_buf b{};
        onvif_create_buf(&b, 1024);
        ASSERT_EQ(soap_out_tptz_node(&b, cap), 0);
        std::string s(b.start, b.cur);
        onvif_free_buf(&b);
        // Matching at position 0 with the closing bracket in the pattern shows that the tag
        // carries no attributes besides those listed.
        EXPECT_EQ(s.rfind(std::string("<tptz:PTZNode token=\"PTZNODETOKEN\"") + c.attr + ">", 0), 0u) << s;
        EXPECT_NE(s.find(std::string("<tt:HomeSupported>") + c.home + "</tt:HomeSupported>"), std::string::npos) << c.mode;
    }
}

TEST(PtzText, Conversions)
{
    // 7 is not a result expected below, so a conversion that reports success without writing its
    // output is noticed.
    int b = 7, i = 7;
    float f = 7;
    EXPECT_EQ(onvif_string_to_bool("true", &b), 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(onvif_string_to_bool("FALSE", &b), 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(onvif_string_to_bool("True", &b), -1);
    EXPECT_EQ(onvif_string_to_bool(nullptr, &b), -1);
    // Empty text counts as zero for integers and floats and is not an error.
    EXPECT_EQ(onvif_string_to_int("", &i), 0);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(onvif_string_to_int("-12", &i), 0);
    EXPECT_EQ(i, -12);
    i = 5;
    // On failure the output keeps its former value, so a caller may preset a default such as the 5
    // here. Trailing characters make the whole text invalid.
    EXPECT_EQ(onvif_string_to_int("12a", &i), -1);
    EXPECT_EQ(i, 5);
    // A number beyond the range of int is refused, not clamped.
    EXPECT_EQ(onvif_string_to_int("99999999999", &i), -1);
    EXPECT_EQ(onvif_string_to_float("0.25", &f), 0);
    EXPECT_FLOAT_EQ(f, 0.25f);
    EXPECT_EQ(onvif_string_to_float("", &f), 0);
    EXPECT_FLOAT_EQ(f, 0.0f);
    EXPECT_EQ(onvif_string_to_float("x", &f), -1);
}

} // namespace
namespace {
// The configuration as this device writes it (a blank before the equals
// sign of y) reads back.
TEST_F(Ptz, ConfigurationReadsItsOwnSpelling)
{
    // The extra space attribute is skipped, and without a Zoom element no zoom speed is sent.
    // ProfilePart checks that the writer does produce this spelling.
    EXPECT_EQ(run(tptz_set_configuration_request,
                  "<tptz:PTZConfiguration token=\"PTZTOKEN\"><tt:DefaultPTZSpeed><tt:PanTilt space=\"s\" x=\"0.500000\" y =\"0.250000\"></tt:PanTilt></tt:DefaultPTZSpeed></tptz:PTZConfiguration>"),
              R"({"ptz":{"basic_config":{"speed_pan_default":"0.500000","speed_tilt_default":"0.250000"}},"method":"set"})");
}
} // namespace
namespace {

// A reply writer over an answer: the body written, or "FAIL"/"FAULT:...".
std::string write(int (*fn)(soap *, json_object *), const char *answer)
{
    Ctx c;
    // No request is parsed here, so the handle has to be initialised directly before a writer uses
    // its output buffer.
    soap_init(c.s);
    json_object *a = json_tokener_parse(answer);
    int r = fn(c.s, a);
    // The answer is released before the buffer is read, so the expected text must already have
    // been copied into xml_buf by the writer.
    json_object_put(a);
    if (r == 0)
        return std::string(c.s->xml_buf.start, c.s->xml_buf.cur);
    // Only the second subcode is reported, so the expected strings are shorter than those of
    // run().
    return c.s->fault_data ? "FAULT:" + c.subcode2() : "FAIL";
}

TEST_F(Ptz, PresetAnswers)
{
    // Slot 3 named by letters keeps its default name; the read-only entry
    // for slot 5 changes nothing.
    std::string r = write(tptz_get_presets_json_to_xml,
                          R"({"error_code":0,"preset":{"preset":{"id":[3,5],"name":["door","HIK_5"],"read_only":[0,1],)"
                          R"("position_pan":["0.5","0.9"],"position_tilt":["0.25","0.9"],"position_zoom":["0.1","0.9"]}}})");
    // The entry fills slot 3 with its position although its name was not taken over.
    EXPECT_NE(r.find("<tptz:Preset token=\"3\"><tt:Name>Preset3</tt:Name><tt:PTZPosition><tt:PanTilt x=\"0.500000\" y=\"0.250000\""),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("<tptz:Preset token=\"5\"><tt:Name>Preset5</tt:Name><tt:PTZPosition><tt:PanTilt x=\"-1.000000\" y=\"0.000000\""),
              std::string::npos)
        << r;
    // The reply lists the board's slots up to its preset count of 8, whether or not the answer
    // mentions them, and stops there.
    EXPECT_NE(r.find("<tptz:Preset token=\"8\">"), std::string::npos);
    EXPECT_EQ(r.find("<tptz:Preset token=\"9\">"), std::string::npos);
    // An id above the 8 slots fails the whole reply; it is not skipped.
    EXPECT_EQ(write(tptz_get_presets_json_to_xml, R"({"error_code":0,"preset":{"preset":{"id":[9],"name":["9"]}}})"), "FAIL");
    // A non-zero error code becomes a fault through the table, while an answer with no error_code
    // at all, as in the next case, fails without one.
    EXPECT_EQ(write(tptz_get_presets_json_to_xml, R"({"error_code":-64321})"), "FAULT:ter:NoToken");
    EXPECT_EQ(write(tptz_get_presets_json_to_xml, R"({"preset":{}})"), "FAIL");

    EXPECT_NE(write(tptz_set_preset_json_to_xml, R"({"error_code":0,"id":"4"})").find("<tptz:SetPresetResponse><tptz:PresetToken>4</tptz:PresetToken>"),
              std::string::npos);
    // Without an "id" the response is empty (declaring its prefix here,
    // where no envelope declares it).
    r = write(tptz_set_preset_json_to_xml, R"({"error_code":0})");
    EXPECT_NE(r.find("<tptz:SetPresetResponse xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\"></tptz:SetPresetResponse>"),
              std::string::npos)
        << r;
    EXPECT_EQ(write(tptz_set_preset_json_to_xml, R"({"error_code":-64307})"), "FAULT:ter:PresetExist");

    r = write(tptz_get_status_json_to_xml,
              R"({"error_code":0,"motor":{"status":{"position_pan":"0.25","position_tilt":"x","status_pan":"idle","status_tilt":"idle","status_zoom":"moving"}}})");
    // The position "x" is not a number and the zoom position is missing; both are written as 0.
    // Pan and tilt are both idle and give one IDLE, and zoom is reported separately.
    EXPECT_NE(r.find("<tt:PanTilt x=\"0.250000\" y=\"0.000000\"></tt:PanTilt><tt:Zoom x=\"0.000000\"></tt:Zoom></tt:Position>"
                     "<tt:MoveStatus><tt:PanTilt>IDLE</tt:PanTilt><tt:Zoom>MOVING</tt:Zoom></tt:MoveStatus><tt:Error>0</tt:Error>"),
              std::string::npos)
        << r;
    EXPECT_EQ(write(tptz_get_status_json_to_xml, R"({"error_code":0,"other":{}})"), "FAIL");
    EXPECT_EQ(write(tptz_get_status_json_to_xml, R"({"error_code":-64317})"), "FAIL");   // not mapped here
}

} // namespace
namespace {

// What a media profile carries: the configuration under the profile's tag
// with PTZ, nothing without.
TEST_F(Ptz, ProfilePart)
{
    // The order matters: the first round uses the record from SetUp, the second empties the cache
    // and nothing reloads it.
    for (bool present : {true, false}) {
        if (!present)
            onvif_ptz_cache_fill(nullptr, 0);
        onvif_buf b{};
        onvif_create_buf(&b, 1024);
        // Success is expected in both rounds, since a device without PTZ is a normal case that
        // merely adds nothing to the profile.
        ASSERT_EQ(onvif_profile_ptz_configuration(&b, "tr2:PTZ"), 0);
        std::string s(b.start, b.cur);
        onvif_free_buf(&b);
        if (present) {
            EXPECT_EQ(s.rfind("<tr2:PTZ token=\"PTZTOKEN\"><tt:Name>PTZ</tt:Name><tt:UseCount>2</tt:UseCount>", 0), 0u) << s;
            // Without a readable basic configuration: speeds 0, PT0S, empty modes.
            EXPECT_NE(s.find("x=\"0.000000\" y =\"0.000000\""), std::string::npos) << s;
            EXPECT_NE(s.find("<tt:DefaultPTZTimeout>PT0S</tt:DefaultPTZTimeout>"), std::string::npos) << s;
            EXPECT_NE(s.find("<tt:EFlip><tt:Mode></tt:Mode></tt:EFlip>"), std::string::npos) << s;
            EXPECT_NE(s.find("</tr2:PTZ>"), std::string::npos);
        } else {
            EXPECT_EQ(s, "");
        }
    }
}

} // namespace
