// Requests through the JSON front end, from text to the exact answer.
#include <cstring>
#include <string>
#include <vector>

#include "model.h"
#include "platform/jso.h"

namespace {

// Sends request texts through the JSON front end and compares whole answers. Most rules sit in a
// table: cases() lists named runs of steps with rights, text and expected answer, and the
// parameterized test plays one case per fresh store, so steps build on each other within a case
// but not across cases. The Front tests cover what an answer cannot show, such as packed bytes,
// change notices, hook order and rollback, using blob(), notices() and g_hooks. The last one runs
// parsing and handling as separate calls.
constexpr uint16_t G = DS_RIGHTS_GUEST, A = DS_RIGHTS_ADMIN, R = DS_RIGHTS_ROOT;

struct Step {
    // Zero stands for a request without a session, which is refused even where guests may read.
    uint16_t rights;
    const char *request;
    // Null marks a read of "/tcam/basic" whose long expected text ExactAnswers builds itself.
    const char *answer;   // exact compact text
};
struct Case {
    // Also becomes part of the test's name, so it has to be unique and made of letters and digits.
    const char *name;
    std::vector<Step> steps;
};

// Spelled as the front end prints it, without spaces: err(-40101) gives {"error_code":-40101}.
std::string err(int code)
{
    return "{\"error_code\":" + std::to_string(code) + "}";
}

const char *const k_ok = "{\"error_code\":0}";

// Each case runs in a fresh store; its steps in order.
const std::vector<Case> &cases()
{
    // The cases fix the order of checks as well as their codes. In a full plan table even the name
    // "bogus" gives -40207, so room is checked before the form of the name; with room left, a bad
    // name gives -60304. The number in a name has to lie between 1 and the capacity of 4, so
    // plan_0 and plan_5 fail, while plan_03 passes and keeps its zero. Rights come before the
    // comparison with stored values, so a guest gets -40107 even for a value that would change
    // nothing.
    static const std::vector<Case> v = {
        {"MissingMethod",
         {{G, R"({"tcam":{"name":"basic"}})", "{\"error_code\":-40210}"},
          {A, R"({"tcam":{"name":"basic"}})", "{\"error_code\":-40210}"},
          {R, R"({"method":5,"tcam":{"name":"basic"}})", "{\"error_code\":-40210}"}}},
        {"UnknownMethod",
         {{G, R"({"method":"fetch","tcam":{"name":"basic"}})", "{\"error_code\":-40209}"},
          {R, R"({"method":"GET","tcam":{"name":"basic"}})", "{\"error_code\":-40209}"}}},
        {"SpecialMethodsAreNotTheFrontEndsOwn", {{R, R"({"method":"multipleRequest"})", "{\"error_code\":-40103}"}}},
        {"UnregisteredModuleIsAnUnknownSection",
         {{R, R"({"method":"get","nomod":{"name":"x"}})", "{\"error_code\":-40101}"},
          {G, R"({"method":"get","nomod":{"name":"x"}})", "{\"error_code\":-40101}"}}},
        {"ModuleNotStarted",
         {{R, R"({"method":"get","tidle":{"name":"s"}})", "{\"error_code\":-40109}"},
          {R, R"({"method":"set","tidle":{"s":{"v":"1"}}})", "{\"error_code\":-40109}"}}},
        {"GetOfEmptyNameListGivesTheEmptyModule", {{G, R"({"method":"get","tcam":{"name":[]}})", R"({"tcam":{},"error_code":0})"}}},
        {"GetMemberOtherThanNameOrTable",
         {{R, R"({"method":"get","tcam":{"names":"basic"}})", "{\"error_code\":-40210}"},
          {R, R"({"method":"get","tcam":{"name":["basic",3]}})", "{\"error_code\":-40210}"},
          {R, R"({"method":"get","tcam":{"name":{"a":1}}})", "{\"error_code\":-40210}"}}},
        {"GetUnknownTable", {{R, R"({"method":"get","tcam":{"table":"nope"}})", "{\"error_code\":-40106}"}}},
        {"GetRequestWithoutMembers", {{R, R"({"method":"get"})", R"({"error_code":0})"}}},
        {"Uint8KeepsTheLowByte",
         {{A, R"({"method":"set","tcam":{"basic":{"level":"300"}}})", k_ok},
          {G, R"({"method":"get","tcam":{"name":"basic"}})", nullptr}}},
        {"GuestWriteToAdminSegment",
         {{G, R"({"method":"set","tcam":{"admin_only":{"v":"5"}}})", "{\"error_code\":-40107}"},
          {G, R"({"method":"get","tcam":{"name":"admin_only"}})", "{\"error_code\":-40107}"},
          {A, R"({"method":"set","tcam":{"admin_only":{"v":"5"}}})", k_ok},
          {A, R"({"method":"get","tcam":{"name":"admin_only"}})", R"({"tcam":{"admin_only":{"v":"5"}},"error_code":0})"},
          // A guest does not even learn that the value it sends is the stored one.
          {G, R"({"method":"set","tcam":{"admin_only":{"v":"5"}}})", "{\"error_code\":-40107}"},
          {A, R"({"method":"set","tcam":{"root_only":{"v":"5"}}})", "{\"error_code\":-40107}"},
          {R, R"({"method":"set","tcam":{"root_only":{"v":"5"}}})", k_ok},
          {R, R"({"method":"get","tcam":{"name":["admin_only","root_only"]}})",
           R"({"tcam":{"admin_only":{"v":"5"},"root_only":{"v":"5"}},"error_code":0})"}}},
        {"AGetRefusedHalfWayDropsThePartialAnswer",
         {{A, R"({"method":"get","tcam":{"name":["admin_only","root_only"]}})", "{\"error_code\":-40107}"}}},
        {"ArrayKeepsAtMostItsMaximum",
         {{A, R"({"method":"set","tcam":{"basic":{"list":[7,8]}}})", k_ok},
          {G, R"({"method":"get","tcam":{"name":"basic"}})", nullptr},
          {A, R"({"method":"set","tcam":{"basic":{"list":[1,2,3,4,5,6]}}})", k_ok},
          {G, R"({"method":"get","tcam":{"name":"basic"}})", nullptr}}},
        {"SwitchAcceptsOnlyOnAndOff",
         {{A, R"({"method":"set","tcam":{"basic":{"enabled":"on"}}})", k_ok},
          {A, R"({"method":"set","tcam":{"basic":{"enabled":"On"}}})", "{\"error_code\":-40101}"},
          {A, R"({"method":"set","tcam":{"basic":{"enabled":"1"}}})", "{\"error_code\":-40101}"},
          {A, R"({"method":"set","tcam":{"basic":{"enabled":true}}})", "{\"error_code\":-40101}"},
          {A, R"({"method":"set","tcam":{"basic":{"enabled":"off"}}})", k_ok},
          {A, R"({"method":"set","tcam":{"basic":{"enabled":"on "}}})", "{\"error_code\":-40101}"}}},
        {"MultiSegmentSectionReadsAsOneObject",
         {{A, R"({"method":"set","tcam":{"multi":{"x":"1","y":"2"}}})", k_ok},
          {G, R"({"method":"get","tcam":{"name":"multi"}})", R"({"tcam":{"multi":{"x":"1","y":"2"}},"error_code":0})"}}},
        {"SetOfAnUnknownSection", {{R, R"({"method":"set","tcam":{"nosuch":{"v":"1"}}})", "{\"error_code\":-40101}"}}},
        {"AddCreatesAndFillsASection",
         {{A, R"({"method":"add","tcam":{"table":"plan","name":"plan_2","para":{"name":"night","start":"7"}}})", k_ok},
          {A, R"({"method":"get","tcam":{"table":"plan"}})",
           R"({"tcam":{"plan":[{"plan_2":{"name":"night","start":"7"}}]},"error_code":0})"},
          {A, R"({"method":"get","tcam":{"name":"plan_2"}})", R"({"tcam":{"plan_2":{"name":"night","start":"7"}},"error_code":0})"}}},
        {"AddOfAnExistingSection",
         {{A, R"({"method":"add","tcam":{"table":"plan","name":"plan_1","para":{"start":"1"}}})", k_ok},
          {A, R"({"method":"add","tcam":{"table":"plan","name":"plan_1","para":{"start":"2"}}})", "{\"error_code\":-40203}"},
          {A, R"({"method":"get","tcam":{"name":"plan_1"}})", R"({"tcam":{"plan_1":{"start":"1"}},"error_code":0})"}}},
        {"AddIntoAFullTable",
         {{A, R"({"method":"add","tcam":{"table":"plan","name":["plan_1","plan_2","plan_3","plan_4"],"para":[{},{},{},{}]}})", k_ok},
          {A, R"({"method":"add","tcam":{"table":"plan","name":"plan_03","para":{}}})", "{\"error_code\":-40207}"},
          {A, R"({"method":"add","tcam":{"table":"plan","name":"bogus","para":{}}})", "{\"error_code\":-40207}"}}},
        {"AddChecksTheSectionName",
         {{A, R"({"method":"add","tcam":{"table":"plan","name":"plan_x","para":{}}})", "{\"error_code\":-60304}"},
          {A, R"({"method":"add","tcam":{"table":"plan","name":"plan_3x","para":{}}})", "{\"error_code\":-60304}"},
          {A, R"({"method":"add","tcam":{"table":"plan","name":"plan_","para":{}}})", "{\"error_code\":-60304}"},
          {A, R"({"method":"add","tcam":{"table":"plan","name":"plan3","para":{}}})", "{\"error_code\":-60304}"},
          {A, R"({"method":"add","tcam":{"table":"plan","name":"plan_0","para":{}}})", "{\"error_code\":-60304}"},
          {A, R"({"method":"add","tcam":{"table":"plan","name":"plan_5","para":{}}})", "{\"error_code\":-60304}"},
          {A, R"({"method":"add","tcam":{"table":"plan","name":"plan_-1","para":{}}})", "{\"error_code\":-60304}"},
          {A, R"({"method":"add","tcam":{"table":"plan","name":"plan_99999999999999999999999","para":{}}})", "{\"error_code\":-60304}"},
          {A, R"({"method":"add","tcam":{"table":"plan","name":"plan_03","para":{"start":"3"}}})", k_ok},
          {A, R"({"method":"get","tcam":{"name":"plan_03"}})", R"({"tcam":{"plan_03":{"start":"3"}},"error_code":0})"}}},
        {"AddRequestShape",
         {{A, R"({"method":"add","tcam":{"name":"plan_1","para":{}}})", "{\"error_code\":-40210}"},
          {A, R"({"method":"add","tcam":{"table":"plan","name":"plan_1"}})", "{\"error_code\":-40210}"},
          {A, R"({"method":"add","tcam":{"table":"plan","name":"plan_1","para":[{}]}})", "{\"error_code\":-40210}"},
          {A, R"({"method":"add","tcam":{"table":"plan","name":["plan_1"],"para":{}}})", "{\"error_code\":-40210}"},
          {A, R"({"method":"add","tcam":{"table":"nope","name":"nope_1","para":{}}})", "{\"error_code\":-40106}"}}},
        {"AddIntoAPreallocatedTableOverwrites",
         {{G, R"({"method":"add","tcam":{"table":"slot","name":"slot_2","para":{"v":"9"}}})", k_ok},
          {G, R"({"method":"get","tcam":{"table":"slot"}})",
           R"({"tcam":{"slot":[{"slot_1":{"v":"0"}},{"slot_2":{"v":"9"}},{"slot_3":{"v":"0"}}]},"error_code":0})"}}},
        {"GuestCannotAddToAnAdminTable",
         {{G, R"({"method":"add","tcam":{"table":"plan","name":"plan_1","para":{}}})", "{\"error_code\":-40107}"},
          {A, R"({"method":"get","tcam":{"table":"plan"}})", R"({"tcam":{"plan":[]},"error_code":0})"},
          {G, R"({"method":"get","tcam":{"table":"plan"}})", "{\"error_code\":-40107}"},
          {G, R"({"method":"add","tcam":{"table":"gplan","name":"gplan_1","para":{"start":"4"}}})", k_ok}}},
        {"DeleteOfAMissingSection",
         {{A, R"({"method":"delete","tcam":{"name":"plan_1"}})", "{\"error_code\":-40205}"},
          {A, R"({"method":"delete","tcam":{"name":["plan_1"]}})", "{\"error_code\":-40205}"}}},
        {"DeleteOfAnEmptyTable",
         {{A, R"({"method":"delete","tcam":{"table":"plan"}})", "{\"error_code\":-40208}"},
          {A, R"({"method":"delete","tcam":{"table":"nope"}})", "{\"error_code\":-40106}"}}},
        {"DeleteShape",
         {{A, R"({"method":"delete","tcam":{"section":"plan_1"}})", "{\"error_code\":-40210}"},
          {A, R"({"method":"delete","tcam":{"name":[null]}})", "{\"error_code\":-40210}"},
          {A, R"({"method":"delete","tcam":{"name":7}})", "{\"error_code\":-40210}"}}},
        {"DeleteOfANormalSectionIsRefused",
         {{R, R"({"method":"delete","tcam":{"name":"basic"}})", "{\"error_code\":-40101}"},
          {R, R"({"method":"delete","tcam":{"table":"cfg"}})", "{\"error_code\":-40101}"},
          {G, R"({"method":"get","tcam":{"name":"multi"}})", R"({"tcam":{"multi":{"x":"0","y":"0"}},"error_code":0})"}}},
        {"DeleteSectionsAndTables",
         {{A, R"({"method":"add","tcam":{"table":"plan","name":["plan_1","plan_2","plan_3"],"para":[{},{},{}]}})", k_ok},
          {G, R"({"method":"delete","tcam":{"name":"plan_1"}})", "{\"error_code\":-40107}"},
          {A, R"({"method":"delete","tcam":{"name":"plan_1"}})", k_ok},
          {A, R"({"method":"get","tcam":{"table":"plan"}})",
           R"({"tcam":{"plan":[{"plan_2":{"start":"0"}},{"plan_3":{"start":"0"}}]},"error_code":0})"},
          {A, R"({"method":"delete","tcam":{"table":"plan"}})", k_ok},
          {A, R"({"method":"get","tcam":{"table":"plan"}})", R"({"tcam":{"plan":[]},"error_code":0})"},
          {A, R"({"method":"add","tcam":{"table":"plan","name":"plan_1","para":{"start":"5"}}})", k_ok},
          {A, R"({"method":"get","tcam":{"name":"plan_1"}})", R"({"tcam":{"plan_1":{"start":"5"}},"error_code":0})"}}},
        {"DoRunsActionsWithTheirRights",
         {{G, R"({"method":"do","tcam":{"ping":{}}})", "{\"error_code\":-40107}"},
          {A, R"({"method":"do","tcam":{"ping":{}}})", R"({"pong":"1","error_code":0})"},
          {G, R"({"method":"do","tcam":{"info":{}}})", R"({"info":"ok","error_code":0})"},
          {A, R"({"method":"do","tcam":{"keys":{}}})", "{\"error_code\":-40107}"},
          {R, R"({"method":"do","tcam":{"keys":{}}})", R"({"error_code":0})"},
          {A, R"({"method":"do","tcam":{"nope":{}}})", "{\"error_code\":-40106}"},
          {A, R"({"method":"do","nomod":{"ping":{}}})", "{\"error_code\":-40106}"},
          {A, R"({"method":"do","tcam":{"ping":{},"fail":{}}})", R"({"pong":"1","error_code":-52000})"},
          {A, R"({"method":"do"})", R"({"error_code":0})"}}},
        {"GlobalActions",
         {{0, R"({"method":"do","tlogin":{"user":"x"}})", R"({"stok":"x","error_code":0})"},
          {G, R"({"method":"do","guarded":{}})", "{\"error_code\":-40107}"},
          {A, R"({"method":"do","guarded":{}})", R"({"error_code":0})"}}},
        {"HooksCarryRights",
         {{G, R"({"method":"get","tcam":{"name":"live"}})", R"({"tcam":{"live":{"x":"1"}},"error_code":0})"},
          {0, R"({"method":"get","tcam":{"name":"live"}})", "{\"error_code\":-40107}"},
          {G, R"({"method":"set","tcam":{"sink":{"a":"1"}}})", "{\"error_code\":-40107}"},
          {A, R"({"method":"set","tcam":{"sink":{"a":"1"}}})", k_ok}}},
        {"RequestsWithoutSessionReadNothing",
         {{0, R"({"method":"get","tcam":{"name":"basic"}})", "{\"error_code\":-40107}"},
          {0, R"({"method":"set","tcam":{"basic":{"level":"1"}}})", "{\"error_code\":-40107}"}}},
        {"NotJson",
         {{R, "{\"method\":\"get\"", "{\"error_code\":-40210}"},
          {R, "[1,2]", "{\"error_code\":-40210}"},
          {R, "", "{\"error_code\":-40210}"},
          {R, "\"get\"", "{\"error_code\":-40210}"}}},
    };
    return v;
}

// GoogleTest finds this by argument type, so it has to stay in the namespace of Case. Failures
// then print the case name instead of raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// SetUp runs again for every Case, which is what gives each one its own store and cleared hooks.
class Requests : public DsJson, public ::testing::WithParamInterface<Case> {};

// Expected answer for basic when at most level and list were set. Unset numbers print as "0", but
// strings and arrays without content are left out: name, pwd and tags do not appear, and a null
// list drops that member too.
std::string basic_get_expect(const char *level, const char *list)
{
    return std::string(R"({"tcam":{"basic":{"level":")") + level +
           R"(","port":"0","count":"0","offs":"0","temp":"0","lat":"0","addr":"0.0.0.0","mac":"00-00-00-00-00-00",)"
           R"("mode":"auto","enabled":"off",)" +
           (list ? std::string("\"list\":") + list + "," : std::string()) +
           R"("ratio":"0","key":"00000000"}},"error_code":0})";
}

// Plays the steps of one case in order against the same store. The checks do not stop the test, so
// one wrong answer still lets the later steps run and report.
TEST_P(Requests, ExactAnswers)
{
    const Case &c = GetParam();
    int step = 0;
    for (const Step &s : c.steps) {
        std::string answer = run(s.rights, s.request);
        // Counted before the comparison, so messages and the test for step 2 below count from 1.
        step++;
        if (s.answer) {
            EXPECT_EQ(answer, s.answer) << c.name << " step " << step << " rights " << s.rights << ": " << s.request;
            continue;
        }
        // Reads of "/tcam/basic" whose expected text depends on the case.
        std::string expect;
        // A uint8 keeps 300 - 256 = 44. The other two texts belong to ArrayKeepsAtMostItsMaximum:
        // [7,8] at step 2, and at step 4 the first four of the six values sent. A new step with a
        // null answer needs its own branch here, or it falls into one of these.
        if (std::string(c.name) == "Uint8KeepsTheLowByte")
            expect = basic_get_expect("44", nullptr);
        else if (step == 2)
            expect = basic_get_expect("0", "[7,8]");
        else
            expect = basic_get_expect("0", "[1,2,3,4]");
        EXPECT_EQ(answer, expect) << c.name << " step " << step;
    }
}

// The lambda replaces the default numbering, giving names such as
// Table/Requests.ExactAnswers/NotJson that can be used in a filter.
INSTANTIATE_TEST_SUITE_P(Table, Requests, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

using Front = DsJson;

// Writes every option of basic in one request, then checks it twice: as the text a get returns,
// and as the bytes a module reads from the store.
TEST_F(Front, EveryOptionTypeRoundTrips)
{
    // Input may be looser than output: level is a bare number here, and the list mixes a number
    // with a string. 65535 and 4294967295 are the largest values their types hold.
    ASSERT_EQ(run(A, R"({"method":"set","tcam":{"basic":{"level":200,"port":"65535","count":"4294967295","offs":"-5",)"
                     R"("temp":"-300","lat":"-2000000","addr":"192.168.1.10","mac":"aa:bb:cc:0d:0e:0f","mode":"night",)"
                     R"("enabled":"on","list":[-1,"2"],"name":"cam a","pwd":"p%w","ratio":"0.1","key":"0A0b0C0d",)"
                     R"("tags":["x","yy"]}}})"),
              k_ok);
    // The answer uses one fixed form per type: numbers as strings, the MAC in capitals with
    // dashes, the hex key in small letters, list elements as bare numbers. The percent sign in pwd
    // comes back as it was sent.
    EXPECT_EQ(run(G, R"({"method":"get","tcam":{"name":"basic"}})"),
              R"({"tcam":{"basic":{"level":"200","port":"65535","count":"4294967295","offs":"-5","temp":"-300",)"
              R"("lat":"-2000000","addr":"192.168.1.10","mac":"AA-BB-CC-0D-0E-0F","mode":"night","enabled":"on",)"
              R"("list":[-1,2],"name":"cam a","pwd":"p%w","ratio":"0.1","key":"0a0b0c0d","tags":["x","yy"]}},)"
              R"("error_code":0})");
    // The packed record is the module's struct.
    TcamBasic b{};
    // The return value is the number of bytes read, here the full 128 of the struct.
    ASSERT_EQ(ds_read("/tcam/basic", &b, sizeof b), (int)sizeof b);
    EXPECT_EQ(b.level, 200);
    EXPECT_EQ(b.port, 65535);
    EXPECT_EQ(b.offs, -5);
    EXPECT_EQ(b.temp, -300);
    // The index of "night" in the model's list of modes.
    EXPECT_EQ(b.mode, 2u);
    EXPECT_EQ(b.enabled, 1u);
    EXPECT_EQ(b.list[0], -1);
    EXPECT_EQ(b.list[1], 2);
    // Elements that were not sent are zero in the struct, yet the answer above stops after two.
    // How many are in use is kept outside this record.
    EXPECT_EQ(b.list[2], 0);
    // The address is stored in the order it is written, first number first.
    EXPECT_EQ(b.addr[0], 192);
    EXPECT_EQ(b.addr[3], 10);
    EXPECT_STREQ(b.name, "cam a");
    EXPECT_STREQ(b.tags[1], "yy");
    EXPECT_DOUBLE_EQ(b.ratio, 0.1);
    // Two hex digits make one byte, so the eight digits of the key fill its four bytes.
    EXPECT_EQ(b.key[0], 0x0a);
}

// A section is checked as a whole before anything is stored, so a good option next to a bad one
// must not get through.
TEST_F(Front, InvalidValuesAreRefusedWhole)
{
    // Gives the store known contents that differ from the level "1" most of the requests below
    // carry; a partial write would then show up in the blob.
    ASSERT_EQ(run(A, R"({"method":"set","tcam":{"basic":{"level":"9","name":"keep"}}})"), k_ok);
    // Drops the notice of the set above, which would otherwise be counted at the end.
    notices();
    auto before = blob();
    // One bad option refuses the section: "level" is not written either.
    const char *bad[] = {
        R"({"method":"set","tcam":{"basic":{"level":"1","addr":"300.1.1.1"}}})",
        R"({"method":"set","tcam":{"basic":{"level":"1","addr":"1.2.3"}}})",
        R"({"method":"set","tcam":{"basic":{"level":"1","mac":"aa:bb:cc:dd:ee"}}})",
        R"({"method":"set","tcam":{"basic":{"level":"1","mac":"aa-bb-cc-dd-ee-fg"}}})",
        R"({"method":"set","tcam":{"basic":{"level":"1","mode":"Day"}}})",
        R"({"method":"set","tcam":{"basic":{"level":"1","name":"sixteen chars..."}}})",
        R"({"method":"set","tcam":{"basic":{"level":"1","name":5}}})",
        R"({"method":"set","tcam":{"basic":{"level":"1","key":"0a0b0c"}}})",
        R"({"method":"set","tcam":{"basic":{"level":"1","key":"0a0b0c0g"}}})",
        R"({"method":"set","tcam":{"basic":{"level":"1","ratio":"fast"}}})",
        R"({"method":"set","tcam":{"basic":{"level":"12abc"}}})",
        R"({"method":"set","tcam":{"basic":{"level":"1.5"}}})",
        R"({"method":"set","tcam":{"basic":{"level":{"n":1}}}})",
        R"({"method":"set","tcam":{"basic":{"level":"1","list":[1,"x"]}}})",
        R"({"method":"set","tcam":{"basic":{"level":"1","list":{"0":1}}}})",
        R"({"method":"set","tcam":{"basic":{"level":"1","tags":["eightchr"]}}})",
        R"({"method":"set","tcam":{"basic":{"level":"1","tags":[1]}}})",
    };
    // The limits are tested just past their edge: 16 characters for a name of 15, 8 for a tag of
    // 7, three bytes for a key of four. Enum names are case-sensitive, numbers may not carry a
    // fraction or trailing letters, and one bad element refuses the whole array.
    for (const char *r : bad) {
        EXPECT_EQ(run(A, r), err(-40101)) << r;
        // Compared after each request, so a stray byte is reported with the request that wrote it.
        EXPECT_EQ(blob(), before) << r;
    }
    // A refused set must not wake the listeners either.
    EXPECT_EQ(notices().size(), 0u);
}

// Feeds broken JSON and well-formed JSON of the wrong shape to the front end. Each text has to get
// an answer with an error code and leave the whole blob as it was.
TEST_F(Front, MalformedRequestsChangeNothing)
{
    // Leaves something to damage: a list table with one section, and below an array holding three
    // of its four elements.
    ASSERT_EQ(run(A, R"({"method":"add","tcam":{"table":"plan","name":"plan_1","para":{"start":"1"}}})"), k_ok);
    ASSERT_EQ(run(A, R"({"method":"set","tcam":{"basic":{"list":[1,2,3]}}})"), k_ok);
    auto before = blob();
    // Forty nested arrays as the value of a uint8 option: the request is wrong whether the parser
    // gives up on the depth or the type check sees an array.
    std::string deep_value = std::string(40, '[') + std::string(40, ']');
    std::string deep_request = R"({"method":"set","tcam":{"basic":{"level":)" + deep_value + "}}}";
    // The nesting is shallow here, so the point is that a list element has to be a number and not
    // another array.
    std::string deep_inside = R"({"method":"set","tcam":{"basic":{"list":[[[[1]]]]}}})";
    // The first entries are unbalanced or not JSON at all, including a complete object with one
    // brace too many. The rest parse, but have a member of the wrong type for their method.
    const std::string bad[] = {
        "{",
        "{\"method\":\"set\",\"tcam\":{\"basic\":{\"level\":\"1\"}}",
        "{\"method\":\"set\"}}",
        "\x01\x02",
        deep_request,
        deep_inside,
        R"({"method":"set","tcam":[]})",
        R"({"method":"set","tcam":{"basic":"x"}})",
        R"({"method":"set","tcam":{"basic":["level","1"]}})",
        R"({"method":"set","tcam":{"basic":null}})",
        R"({"method":"set","tcam":{"table":"plan","name":"plan_1","para":"x"}})",
        R"({"method":"add","tcam":{"table":"plan","name":5,"para":{}}})",
        R"({"method":"add","tcam":{"table":7,"name":"plan_2","para":{}}})",
        R"({"method":"add","tcam":{"table":"plan","name":"plan_2","para":{"start":[1]}}})",
        R"({"method":"delete","tcam":{"name":{"plan_1":1}}})",
        R"({"method":"delete","tcam":{"table":["plan",1]}})",
        R"({"method":"get","tcam":{"table":[1]}})",
        R"({"method":"do","tcam":{"ping":{}},"method":"do"})",
        // The refused option sits after a valid array: its count must not change either.
        R"({"method":"set","tcam":{"basic":{"list":[9],"mode":"bad"}}})",
        R"({"method":["set"],"tcam":{"basic":{"level":"1"}}})",
    };
    // Root rights are used so that a refusal comes from the request's form and not from missing
    // access.
    for (const std::string &r : bad) {
        // Called directly instead of through run(), so that a null answer can be told apart from
        // an answer with an unexpected code.
        json_object *a = ds_handle_text(r.data(), r.size(), R);
        ASSERT_NE(a, nullptr) << r;
        int64_t c = 0;
        // The code is read as a member of its own: finding it at all is required, whatever its
        // value.
        ASSERT_EQ(jso_obj_get_int(a, "error_code", &c), 0) << r;
        json_object_put(a);
        // The "do" text repeats its "method" key. The parser keeps one value per key, so what
        // remains is an ordinary call of "ping" that may succeed; it still has to leave the blob
        // alone.
        if (r.find("\"do\"") == std::string::npos) {
            EXPECT_NE(c, 0) << r;
        }
        EXPECT_EQ(blob(), before) << r;
    }
    // plan_1 alone is left: the adds of plan_2 were refused and must not have kept a section.
    EXPECT_EQ(ds_find_table("tcam", "plan")->section_count, 1u);
    // The array still reads out as the three elements stored.
    EXPECT_NE(run(G, R"({"method":"get","tcam":{"name":"basic"}})").find("\"list\":[1,2,3]"), std::string::npos);
}

// Follows the change notices of a write: one for a changed section, none when the value is already
// stored, and two when a list section is added.
TEST_F(Front, SetWritesNotifiesAndSkipsUnchangedValues)
{
    // Clears anything still waiting from SetUp, so the counts below start at zero.
    notices();
    ASSERT_EQ(run(A, R"({"method":"set","tcam":{"basic":{"level":"3"}}})"), k_ok);
    auto n = notices();
    // One option changed, but the notice carries the id of the section's path; there is no notice
    // per option.
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0], blob_id("/tcam/basic"));
    // The same value again: nothing written, no notice.
    ASSERT_EQ(run(A, R"({"method":"set","tcam":{"basic":{"level":"3"}}})"), k_ok);
    EXPECT_EQ(notices().size(), 0u);
    // A list section's notice names its table too.
    ASSERT_EQ(run(A, R"({"method":"add","tcam":{"table":"plan","name":"plan_1","para":{}}})"), k_ok);
    n = notices();
    // The order is part of the check: the table comes before its new section.
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0], blob_id("/tcam/plan"));
    EXPECT_EQ(n[1], blob_id("/tcam/plan_1"));
}

// An add takes its slots before the module's check callback is asked, so a refusal has to give
// them back.
TEST_F(Front, CheckCallbackRefusalRollsBackAnAdd)
{
    g_hooks.check_result = -50101;
    // plan is a watched path, which is why the add reaches check_cb; the callback's code is passed
    // on unchanged.
    EXPECT_EQ(run(A, R"({"method":"add","tcam":{"table":"plan","name":["plan_1","plan_2"],"para":[{},{}]}})"),
              err(-50101));
    // Two sections were added but the callback ran once: it judges the request, not the single
    // section.
    EXPECT_EQ(g_hooks.check, 1);
    // Both views have to agree: the table counts no section, and a lookup by name finds none.
    EXPECT_EQ(ds_find_table("tcam", "plan")->section_count, 0u);
    EXPECT_EQ(ds_lookup_section("tcam", "plan_1"), nullptr);
    // The slots are free again.
    g_hooks.check_result = 0;
    // Four adds need the table's full capacity. A single slot still held by the refused request
    // would turn this into -40207.
    EXPECT_EQ(run(A, R"({"method":"add","tcam":{"table":"plan","name":["plan_1","plan_2","plan_3","plan_4"],)"
                     R"("para":[{},{},{},{}]}})"),
              k_ok);
    EXPECT_EQ(g_hooks.check, 2);
}

// plan_1 has already passed the hook when plan_2 is refused, so the rollback has to reach back to
// sections that were fine on their own.
TEST_F(Front, PreSetHookRefusalRollsBackEveryAddedSection)
{
    g_hooks.refuse_plan = "plan_2";
    EXPECT_EQ(run(A, R"({"method":"add","tcam":{"table":"plan","name":["plan_1","plan_2"],"para":[{},{}]}})"),
              err(-60601));
    EXPECT_EQ(ds_find_table("tcam", "plan")->section_count, 0u);
    // The 2 is the method number the hook receives for an add, and the closing 1 says the section
    // belongs to a list. The entry for plan_2 is there because the hook notes the call before it
    // refuses.
    std::vector<std::string> expect = {"pre_set 2 plan_1 1", "pre_set 2 plan_2 1"};
    EXPECT_EQ(g_hooks.trail, expect);
    // A guest never reaches the hook.
    g_hooks.trail.clear();
    // Rights are checked first, so the answer is -40107 and the trail stays empty.
    EXPECT_EQ(run(G, R"({"method":"add","tcam":{"table":"plan","name":"plan_1","para":{}}})"), err(-40107));
    EXPECT_TRUE(g_hooks.trail.empty());
}

// "sink" has a set hook but no section in the model's tables, so the hook's 0 is the whole result
// and no notice follows.
TEST_F(Front, SetHookTakesItsSectionAndNothingIsWritten)
{
    notices();
    EXPECT_EQ(run(A, R"({"method":"set","tcam":{"sink":{"a":"1"}}})"), k_ok);
    EXPECT_EQ(g_hooks.sink_set, 1);
    EXPECT_EQ(notices().size(), 0u);
    // Refused for a guest before the hook runs.
    EXPECT_EQ(run(G, R"({"method":"set","tcam":{"sink":{"a":"1"}}})"), err(-40107));
    // Still 1 from the admin's request above.
    EXPECT_EQ(g_hooks.sink_set, 1);
}

// Deletes two of three sections and checks that the hooks run in a fixed order, before and after
// the names are gathered into one call.
TEST_F(Front, DeleteHooksAndOrder)
{
    // Names and parameters are paired by position, so the two arrays need the same length.
    ASSERT_EQ(run(A, R"({"method":"add","tcam":{"table":"plan","name":["plan_1","plan_2","plan_3"],"para":[{},{},{}]}})"),
              k_ok);
    // The add above left its pre_set entries in the trail.
    g_hooks.trail.clear();
    notices();
    EXPECT_EQ(run(A, R"({"method":"delete","tcam":{"name":["plan_1","plan_3"]}})"), k_ok);
    // The pre-delete hook sees the names one at a time, and it has seen them all before the delete
    // hook gets the whole array once. The closing 0 means that sections were named and not a
    // table.
    std::vector<std::string> expect = {"pre_del \"plan_1\" 0", "pre_del \"plan_3\" 0", "del [\"plan_1\",\"plan_3\"] 0"};
    EXPECT_EQ(g_hooks.trail, expect);
    auto n = notices();
    ASSERT_EQ(n.size(), 2u);   // the table's header, once per name
    EXPECT_EQ(n[0], blob_id("/tcam/plan"));
    // A guest is refused before any hook runs.
    g_hooks.trail.clear();
    EXPECT_EQ(run(G, R"({"method":"delete","tcam":{"table":"plan"}})"), err(-40107));
    EXPECT_TRUE(g_hooks.trail.empty());
    // Three added less two deleted: plan_2 has survived the guest's attempt on the whole table.
    EXPECT_EQ(ds_find_table("tcam", "plan")->section_count, 1u);
}

// Rights for the whole request are settled before the first action starts. Otherwise "ping" would
// already have run when "keys" turned out to need root.
TEST_F(Front, RefusedDoRunsNoAction)
{
    // The second action needs root: the first does not run either.
    EXPECT_EQ(run(A, R"({"method":"do","tcam":{"ping":{},"keys":{}}})"), err(-40107));
    EXPECT_TRUE(g_hooks.trail.empty());
    // With enough rights both run in the order of the request. "keys" adds nothing to the answer,
    // so "pong" stands alone beside the error code.
    EXPECT_EQ(run(R, R"({"method":"do","tcam":{"ping":{},"keys":{}}})"), R"({"pong":"1","error_code":0})");
    std::vector<std::string> expect = {"ping", "keys"};
    EXPECT_EQ(g_hooks.trail, expect);
}

// Uses ds_parse and ds_handle directly to show what passes between them in the request struct,
// which a text request hides.
TEST_F(Front, ParseAndHandleByHand)
{
    // The braces clear all members, so pointers that parsing does not fill stay null.
    ds_request req{};
    req.rights = DS_RIGHTS_ADMIN;
    // The test creates this object and releases it at the end, together with the answer that
    // ds_handle puts in the same struct.
    req.request = jso_from_string(R"({"method":"do","tlogin":{"u":"a"}})");
    ASSERT_EQ(ds_parse(&req), 0);
    EXPECT_EQ(req.method, DS_METHOD_DO);
    // A global action has no module, so its name is kept here, and the action itself is already
    // looked up when parsing ends.
    EXPECT_STREQ(req.special_module, "tlogin");
    ASSERT_NE(req.action, nullptr);
    EXPECT_EQ(ds_handle(&req), 0);
    // The action added "stok" first; the error code is appended after it has run.
    EXPECT_STREQ(jso_to_string_origin(req.answer), R"({"stok":"x","error_code":0})");
    json_object_put(req.request);
    json_object_put(req.answer);

    ds_request bad{};
    bad.request = jso_from_string(R"({"method":"login"})");
    // A method that is not one of the known ones, in a request without a module, is no parse
    // error. Its name is handed on in special_module and the method stays DS_METHOD_NONE, leaving
    // it to the caller to act on it.
    EXPECT_EQ(ds_parse(&bad), 0);
    EXPECT_STREQ(bad.special_module, "login");
    EXPECT_EQ(bad.method, DS_METHOD_NONE);
    json_object_put(bad.request);

    ds_request odd{};
    // A method number that matches nothing, with no request object behind it.
    odd.method = 9;
    // The return value is 0 although the request failed; the failure is told in the answer's error
    // code.
    EXPECT_EQ(ds_handle(&odd), 0);
    EXPECT_STREQ(jso_to_string_origin(odd.answer), R"({"error_code":-40103})");
    json_object_put(odd.answer);
    // Without a request there is nowhere to put an answer, so the return value carries the error.
    EXPECT_EQ(ds_make_response(nullptr), -1);
}

} // namespace
