// Logging: the debug thresholds, the test hook, and the persistent records in
// the System V log areas as the local server reads them back.
#include "tests/unit/platform_bus/bus_fixture.h"

#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <string>
#include <vector>

namespace {

// One call of the log hook. The strings are copied, so they stay valid after the hook returns.
struct Line {
    int module, submodule, level;
    std::string func, text;
};
std::vector<Line> g_lines;

void hook(int module, int submodule, int level, const char *func, const char *text)
{
    g_lines.push_back(Line{module, submodule, level, func, text});
}

// An empty variable counts as unset and gives the warning level. Text that is not a number becomes
// 0 through atoi.
int default_threshold()
{
    const char *env = getenv("ORVA_DEBUG_LEVEL");
    return env && *env ? atoi(env) : LOG_LEVEL_WARN;
}

// The records of a log area, in order, read the way the local server does.
std::vector<std::string> read_area(key_t base, bool *well_formed = nullptr)
{
    // An area holds terminated strings back to back, and an empty string ends the list. For
    // "ab\0c\0\0" the loop reads "ab" at 0 and "c" at 3, then finds length 0 at 5 and reports the
    // area as well formed.
    std::vector<std::string> out;
    // With size 0 and no create flag this only looks up an existing segment. If there is none, the
    // result is empty and well_formed is left untouched, so callers set it to false beforehand.
    int id = shmget(orva_ipc_key(base), 0, 0);
    if (id < 0)
        return out;
    void *p = shmat(id, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void *>(-1))
        return out;
    const char *a = static_cast<const char *>(p);
    size_t pos = 0;
    bool ok = false;
    while (pos < LOG_AREA_SIZE) {
        // The search is bounded by what is left of the area. If no terminator is found, pos + n
        // equals LOG_AREA_SIZE and the loop ends with ok still false.
        size_t n = strnlen(a + pos, LOG_AREA_SIZE - pos);
        if (pos + n >= LOG_AREA_SIZE)
            break;   // runs off the end: not well formed
        if (n == 0) {
            ok = true;
            break;
        }
        out.emplace_back(a + pos, n);
        pos += n + 1;
    }
    // Detaching is fine here because the records were copied into out.
    shmdt(p);
    if (well_formed)
        *well_formed = ok;
    return out;
}

class LogTest : public BusTest {
protected:
    // The hook goes in after the base fixture is up, so lines logged during that setup stay out of
    // g_lines. The tests compare exact line counts and depend on this.
    void SetUp() override
    {
        g_lines.clear();
        BusTest::SetUp();
        msg_set_log_hook(hook);
    }
    void TearDown() override
    {
        msg_set_log_hook(nullptr);
        BusTest::TearDown();
    }
};

struct ThresholdCase {
    const char *name;
    int module_level;   // -1: left at the default
    int submod_level;   // -1: not set
    int level;
    // Concerns standard error only; the hook is expected to get the line in either case.
    bool printed;
};

class LogThreshold : public LogTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(LogThreshold, PrintsFromTheThresholdUpAndTheHookSeesEverything)
{
    const ThresholdCase &c = GetParam();
    // A module id of its own per case: thresholds are process-wide.
    static int next_module = 100;
    int module = next_module++;
    if (c.module_level >= 0) {
        ASSERT_EQ(msg_set_debug_level(module, c.module_level), 0);
    }
    if (c.submod_level >= 0) {
        ASSERT_EQ(msg_set_submod_debug_level(module, 19, c.submod_level), 0);
    }
    testing::internal::CaptureStderr();
    msg_debug(module, 19, c.level, "some_func", 42, "[T]value %d of %s", 7, "x");
    std::string err = testing::internal::GetCapturedStderr();
    // Comparing the search result with the flag checks both directions: the text must appear when
    // printed is true and must be absent when it is false.
    EXPECT_EQ(err.find("[T]value 7 of x") != std::string::npos, c.printed) << err;
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].module, module);
    EXPECT_EQ(g_lines[0].submodule, 19);
    EXPECT_EQ(g_lines[0].level, c.level);
    EXPECT_EQ(g_lines[0].func, "some_func");
    EXPECT_EQ(g_lines[0].text, "[T]value 7 of x");
}

// A line is printed when its level is at or above the threshold, and a submodule threshold
// overrides the module's. In "submodule_opens" the module's 3 would hide level 1, but the
// submodule's 1 lets it through; in "submodule_closes" the module's 0 would print level 2, but the
// submodule's 3 hides it.
INSTANTIATE_TEST_SUITE_P(Cases, LogThreshold,
                         ::testing::Values(ThresholdCase{"error_at_warn", 2, -1, 3, true},
                                           ThresholdCase{"warn_at_warn", 2, -1, 2, true},
                                           ThresholdCase{"info_at_warn", 2, -1, 1, false},
                                           ThresholdCase{"base_at_base", 0, -1, 0, true},
                                           ThresholdCase{"error_silenced", 4, -1, 3, false},
                                           ThresholdCase{"submodule_opens", 3, 1, 1, true},
                                           ThresholdCase{"submodule_closes", 0, 3, 2, false}),
                         [](const auto &case_info) { return std::string(case_info.param.name); });

TEST_F(LogTest, DefaultThresholdComesFromTheEnvironmentOrIsWarning)
{
    // This id must not be given a level elsewhere in the process, or the default would no longer
    // apply. LogThreshold counts up from 100 and so stays clear of it.
    int module = 90;
    int t = default_threshold();
    testing::internal::CaptureStderr();
    msg_debug(module, LOG_SUBMOD_NONE, t, "f", 1, "at-threshold");
    // At threshold 0 there is no lower level to try.
    if (t > 0)
        msg_debug(module, LOG_SUBMOD_NONE, t - 1, "f", 1, "below-threshold");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("at-threshold"), std::string::npos);
    EXPECT_EQ(err.find("below-threshold"), std::string::npos);
    EXPECT_EQ(msg_set_debug_level(module, -1), -1);
}

TEST_F(LogTest, PushLogWritesRecordsToTheAreas)
{
    // The clock is read before and after the pushes, so the timestamps are checked against a range
    // and a second ticking over in between does no harm.
    time_t before = orva_time(nullptr);
    testing::internal::CaptureStderr();
    msg_push_log(4, "orva_print_start", 10, "[ORVA]Main progress start ...");
    msg_push_log(2, "f", 11, "[DS]broken %s", "thing");
    msg_push_log(3, "f", 12, "[OP]done");
    std::string err = testing::internal::GetCapturedStderr();
    time_t after = orva_time(nullptr);
    EXPECT_NE(err.find("[ORVA]Main progress start ..."), std::string::npos);
    EXPECT_NE(err.find("[DS]broken thing"), std::string::npos);

    bool ok = false;
    std::vector<std::string> main_log = read_area(LOG_MAIN_SHM_KEY, &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(main_log.size(), 3u);
    const char *texts[] = {"[ORVA]Main progress start ...", "[DS]broken thing", "[OP]done"};
    const int types[] = {4, 2, 3};
    for (size_t i = 0; i < 3; i++) {
        int type = -1;
        long long sec = -1;
        int off = 0;
        // A record is "<type>seconds[text", so a text that starts with a tag shows two brackets in
        // a row. For "<4>1234[[OP]done" the scan stores 4 and 1234, and %n stores 8, the start of
        // "[OP]done". %n is not counted in the return value, and off stays 0 if the separator is
        // missing, which is why it is checked separately.
        ASSERT_EQ(sscanf(main_log[i].c_str(), "<%d>%lld[%n", &type, &sec, &off), 2) << main_log[i];
        ASSERT_GT(off, 0) << main_log[i];
        EXPECT_EQ(type, types[i]);
        EXPECT_GE(sec, static_cast<long long>(before));
        EXPECT_LE(sec, static_cast<long long>(after));
        EXPECT_EQ(main_log[i].substr(static_cast<size_t>(off)), texts[i]);
    }
    // Only the abnormal record goes to the error area too.
    std::vector<std::string> err_log = read_area(LOG_ERR_SHM_KEY, &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(err_log.size(), 1u);
    // The copy in the error area must match the main record byte for byte, timestamp included.
    EXPECT_EQ(err_log[0], main_log[1]);

    // Both semaphores are left free, one count each.
    for (key_t k : {LOG_MAIN_SEM_KEY, LOG_ERR_SEM_KEY}) {
        int semid = semget(orva_ipc_key(k), 0, 0);
        ASSERT_GE(semid, 0);
        EXPECT_EQ(semctl(semid, 0, GETVAL), 1);
    }
    // The hook sees persistent lines as well.
    ASSERT_EQ(g_lines.size(), 3u);
    // Persistent lines reach the hook with module -1 and with the record type in the level
    // argument.
    EXPECT_EQ(g_lines[0].module, -1);
    EXPECT_EQ(g_lines[0].level, 4);
    EXPECT_EQ(g_lines[0].func, "orva_print_start");
}

TEST_F(LogTest, FullAreaDropsTheOldestRecords)
{
    // Each message is 510 characters: "rec ", five digits, a space and the padding. The running
    // number shows which records survived.
    std::string pad(500, 'p');
    const int count = 400;   // about three areas' worth
    testing::internal::CaptureStderr();
    for (int i = 0; i < count; i++)
        msg_push_log(4, "f", 1, "rec %05d %s", i, pad.c_str());
    testing::internal::GetCapturedStderr();

    bool ok = false;
    std::vector<std::string> recs = read_area(LOG_MAIN_SHM_KEY, &ok);
    ASSERT_TRUE(ok);
    ASSERT_GT(recs.size(), 100u);
    ASSERT_LT(recs.size(), static_cast<size_t>(count));
    // Starts at 1 for the empty string that closes the list; each record then adds its length and
    // its terminator.
    size_t used = 1;
    int expect = -1;
    for (const std::string &r : recs) {
        used += r.size() + 1;
        size_t at = r.find("rec ");
        ASSERT_NE(at, std::string::npos) << r;
        // Skips the four characters of "rec ". atoi reads decimal despite the leading zeros and
        // stops at the space.
        int n = atoi(r.c_str() + at + 4);
        // The first surviving record may have any number, since older ones were dropped. From then
        // on each must be one higher than the last, so a gap or a repeat fails.
        if (expect >= 0) {
            EXPECT_EQ(n, expect) << "records are not consecutive";
        }
        expect = n + 1;
        EXPECT_EQ(r.substr(r.size() - pad.size()), pad);
    }
    // After the loop expect is one past the last number read, so 400 means that record 399 is
    // there.
    EXPECT_EQ(expect, count) << "the newest record is missing";
    EXPECT_LE(used, static_cast<size_t>(LOG_AREA_SIZE));
    // Nearly full: only what the next record would not fit in is left over.
    EXPECT_GT(used + recs.back().size() + 1, static_cast<size_t>(LOG_AREA_SIZE) - 2);
}

TEST_F(LogTest, OverlongTextIsCutNotSpilled)
{
    // Far longer than the 4096 byte bound checked below. It is passed through "%s", so the cut has
    // to happen on the formatted result.
    std::string huge(200000, 'h');
    testing::internal::CaptureStderr();
    msg_push_log(4, "f", 1, "%s", huge.c_str());
    msg_push_log(4, "f", 1, "after");
    testing::internal::GetCapturedStderr();
    bool ok = false;
    std::vector<std::string> recs = read_area(LOG_MAIN_SHM_KEY, &ok);
    ASSERT_TRUE(ok);
    // Exactly two records means that the cut text left no remainder behind as extra records, and
    // that the next push still started a record of its own.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_LT(recs[0].size(), 4096u);
    EXPECT_NE(recs[1].find("[after"), std::string::npos);
}

} // namespace
