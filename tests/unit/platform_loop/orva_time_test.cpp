/*
 * Checks the camera's clock and zone, the monotonic helpers, the cache drop, the running of
 * programs, and the calls that end the process for a reboot or power-off. The clock tests share a
 * fixture whose temporary root stands in for the camera's file system. After a change of root or
 * of the clock file they call orva_time_reload, so that the process takes up what the files now
 * hold. Clock readings are compared within a second or two, because time runs on between the
 * calls. The reboot test forks, since the calls it makes end their process.
 */
#include "platform/orva_time.h"

#include "temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const time_t kSept2001 = 1000000000;   // 2001-09-09 01:46:40 UTC

class OrvaTimeTest : public ::testing::Test {
protected:
    // root_ is built before SetUp runs, so this reload reads the new, empty root and drops an
    // offset or test zone left by an earlier test.
    void SetUp() override { ASSERT_EQ(orva_time_reload(), 0); }
    void TearDown() override { orva_time_reload(); }
    TempRoot root_;
};

TEST_F(OrvaTimeTest, FreshRootIsTheHostClock)
{
    // The two clocks are read one after the other, so a second may turn between the readings.
    EXPECT_LE(llabs((long long)(orva_time(nullptr) - time(nullptr))), 1);
    EXPECT_EQ(orva_get_tz_offset(), 0);
}

TEST_F(OrvaTimeTest, SetTimeMovesTheCameraClockNotTheHost)
{
    ASSERT_EQ(orva_set_time(kSept2001), 0);
    time_t cam = 0;
    EXPECT_EQ(orva_time(&cam), cam);
    EXPECT_GE(cam, kSept2001);
    EXPECT_LE(cam, kSept2001 + 2);
    // 1600000000 falls in September 2020: a host clock moved to 2001 would fail here.
    EXPECT_GT(time(nullptr), (time_t)1600000000);
    int64_t ms = get_utctime_ms();
    EXPECT_GE(ms, (int64_t)kSept2001 * 1000);
    EXPECT_LE(ms, (int64_t)(kSept2001 + 2) * 1000);

    struct timespec ts = {.tv_sec = kSept2001 + 100, .tv_nsec = 500000000};
    ASSERT_EQ(orva_set_time_ts(&ts), 0);
    struct timespec now;
    ASSERT_EQ(orva_clock_gettime(&now), 0);
    // The nanosecond part may be negative: set at .5 s and read at .2 s of the next second, the
    // sum is 1000 - 300 = 700 ms.
    int64_t diff_ms = ((int64_t)now.tv_sec - ts.tv_sec) * 1000 + (now.tv_nsec - ts.tv_nsec) / 1000000;
    EXPECT_GE(diff_ms, 0);
    EXPECT_LT(diff_ms, 1000);
    // tv_nsec must stay below 1000000000, so this is the first value past the range.
    struct timespec bad = {.tv_sec = 1, .tv_nsec = 1000000000};
    EXPECT_EQ(orva_set_time_ts(&bad), -1);

    // Times whose nanoseconds would overflow are refused, the clock kept.
    time_t before = orva_time(nullptr);
    // 9999999999999 s is about 1e22 ns, while a signed 64-bit count ends near 9.2e18.
    EXPECT_EQ(orva_set_time((time_t)9999999999999LL), -1);
    struct timespec far = {.tv_sec = (time_t)9999999999999LL, .tv_nsec = 0};
    EXPECT_EQ(orva_set_time_ts(&far), -1);
    EXPECT_LE(llabs((long long)(orva_time(nullptr) - before)), 1);

    // A time before 1970 is a negative offset and still reads back.
    ASSERT_EQ(orva_set_time(-3600), 0);
    EXPECT_LE(llabs((long long)(orva_time(nullptr) + 3600)), 1);
}

TEST_F(OrvaTimeTest, ZoneOffsetShiftsLocalTime)
{
    struct Case {
        int32_t east;
        int mday, hour, min;
    };
    // The same instant, 01:46:40 UTC on the 9th, in five zones: 5 h 30 min east gives 07:16, and 5
    // h west gives 20:46 on the 8th.
    const Case cases[] = {
        {0, 9, 1, 46},
        {8 * 3600, 9, 9, 46},
        {-5 * 3600, 8, 20, 46},
        {5 * 3600 + 1800, 9, 7, 16},
        {-12 * 3600, 8, 13, 46},
    };
    const char *tz_before = getenv("TZ");
    // A copy, with a marker for an unset variable, so that the comparison after the loop also
    // notices TZ being set or removed.
    std::string saved = tz_before ? tz_before : "(unset)";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.east);
        ASSERT_EQ(orva_set_tz_offset(c.east), 0);
        EXPECT_EQ(orva_get_tz_offset(), c.east);
        struct tm tm;
        ASSERT_NE(orva_localtime_r(&kSept2001, &tm), nullptr);
        EXPECT_EQ(tm.tm_year, 101);
        EXPECT_EQ(tm.tm_mon, 8);
        EXPECT_EQ(tm.tm_mday, c.mday);
        EXPECT_EQ(tm.tm_hour, c.hour);
        EXPECT_EQ(tm.tm_min, c.min);
        EXPECT_EQ(tm.tm_sec, 40);
        EXPECT_EQ(tm.tm_gmtoff, c.east);
        EXPECT_EQ(orva_mktime_local(&tm), kSept2001);
    }
    const char *tz_after = getenv("TZ");
    EXPECT_EQ(saved, tz_after ? tz_after : "(unset)");
    // A whole day either way is outside the range of offsets.
    EXPECT_EQ(orva_set_tz_offset(86400), -1);
    EXPECT_EQ(orva_set_tz_offset(-86400), -1);
}

TEST_F(OrvaTimeTest, MktimeNormalisesFields)
{
    ASSERT_EQ(orva_set_tz_offset(3600), 0);
    struct tm tm = {};
    tm.tm_year = 101;
    tm.tm_mon = 8;
    tm.tm_mday = 31;   // 31 September: 1 October
    tm.tm_hour = 1;
    // The call also writes the normalised date back into tm. One hour east, 1 October 01:00 is
    // midnight UTC, and t must read back as the same local hour.
    time_t t = orva_mktime_local(&tm);
    EXPECT_EQ(tm.tm_mon, 9);
    EXPECT_EQ(tm.tm_mday, 1);
    struct tm back;
    ASSERT_NE(orva_localtime_r(&t, &back), nullptr);
    EXPECT_EQ(back.tm_hour, 1);
    EXPECT_EQ(back.tm_mday, 1);
}

TEST_F(OrvaTimeTest, ClockAndZoneSurviveARestart)
{
    ASSERT_EQ(orva_set_time(kSept2001), 0);
    // POSIX zone texts count west as positive, so GMT-02:00 is two hours east, 7200 s.
    root_.write("/tmp/TZ", "GMT-02:00\n");
    std::string file = root_.read("/tmp/.orva_clock");
    EXPECT_NE(file.find("offset_ns="), std::string::npos);
    // The clock file holds the offset alone: the zone is the zone file's.
    EXPECT_EQ(file.find("tz="), std::string::npos);

    // What a process started afresh on this root reads.
    ASSERT_EQ(orva_time_reload(), 0);
    EXPECT_GE(orva_time(nullptr), kSept2001);
    EXPECT_LE(orva_time(nullptr), kSept2001 + 2);
    EXPECT_EQ(orva_get_tz_offset(), 7200);

    {
        // Construction switches the root and the end of the block switches it back to root_, but
        // neither touches the clock: hence the reload after both.
        TempRoot other;   // another camera: its own clock and zone
        ASSERT_EQ(orva_time_reload(), 0);
        EXPECT_LE(llabs((long long)(orva_time(nullptr) - time(nullptr))), 1);
        EXPECT_EQ(orva_get_tz_offset(), 0);
    }
    ASSERT_EQ(orva_time_reload(), 0);
    EXPECT_EQ(orva_get_tz_offset(), 7200);

    // The test zone lives in the process only.
    std::filesystem::remove(root_.path("/tmp/TZ"));
    // The zone file had to go first, since it takes precedence over the zone set here.
    ASSERT_EQ(orva_set_tz_offset(3600), 0);
    EXPECT_EQ(orva_get_tz_offset(), 3600);
    ASSERT_EQ(orva_time_reload(), 0);
    EXPECT_EQ(orva_get_tz_offset(), 0);
}

TEST_F(OrvaTimeTest, UnreadableClockFileMeansNoOffset)
{
    // Neither line gives an offset_ns, and the tz value must not be taken for a zone.
    root_.write("/tmp/.orva_clock", "garbage\ntz=99999999\n");
    ASSERT_EQ(orva_time_reload(), 0);
    EXPECT_EQ(orva_get_tz_offset(), 0);
    EXPECT_LE(llabs((long long)(orva_time(nullptr) - time(nullptr))), 1);
}

TEST_F(OrvaTimeTest, MonotonicHelpers)
{
    uint64_t a = orva_get_us();
    usleep(2000);
    uint64_t b = orva_get_us();
    EXPECT_GE(b - a, 2000u);
    // Uptime is in whole seconds and is read after b, so this check and the next leave one second
    // either way.
    EXPECT_LE(get_sys_uptime(), b / 1000000 + 1);
    EXPECT_GE(get_sys_uptime() + 1, b / 1000000);
    // Setting the camera's clock does not move the monotonic one.
    ASSERT_EQ(orva_set_time(kSept2001), 0);
    EXPECT_GE(orva_get_us(), b);
}

TEST_F(OrvaTimeTest, DropCaches)
{
    // No file under the root: nothing is opened on the host.
    EXPECT_EQ(orva_drop_caches(), -1);
    root_.write("/proc/sys/vm/drop_caches", "0\n");
    EXPECT_EQ(orva_drop_caches(), 0);
    EXPECT_EQ(root_.read("/proc/sys/vm/drop_caches"), "3\n");
    // A write that fails is told apart from a file that cannot be opened.
    std::filesystem::remove(root_.path("/proc/sys/vm/drop_caches"));
    // /dev/full opens normally but fails writes with ENOSPC, which leads to the -2 answer. The old
    // file is removed first because a symlink cannot be created over it.
    std::filesystem::create_symlink("/dev/full", root_.path("/proc/sys/vm/drop_caches"));
    EXPECT_EQ(orva_drop_caches(), -2);
}

TEST(OrvaSystem, ExitStatusesTable)
{
    struct Case {
        std::vector<const char *> argv;
        int expect;
    };
    // The answer is the program's exit status, 128 plus the signal number if a signal killed it (9
    // gives 137), or -1 if it could not be started.
    const Case cases[] = {
        {{"true"}, 0},
        {{"false"}, 1},
        {{"sh", "-c", "exit 3"}, 3},
        // Arguments go through as they are: no word splitting, no globbing.
        {{"test", "a b", "=", "a b"}, 0},
        {{"test", "*", "=", "*"}, 0},
        {{"sh", "-c", "kill -9 $$"}, 128 + 9},
        {{"/nonexistent/program"}, -1},
        {{"no-such-program-orva"}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv[0]);
        // The table is const, so a copy takes the null pointer that must end an argument list.
        std::vector<const char *> argv = c.argv;
        argv.push_back(nullptr);
        EXPECT_EQ(orva_system(argv.data()), c.expect);
    }
    EXPECT_EQ(orva_system(nullptr), -1);
    const char *empty[] = {nullptr};
    EXPECT_EQ(orva_system(empty), -1);
}

TEST(OrvaDevice, RebootAndPowerOffEndTheProcessWithAMarker)
{
    struct Case {
        void (*fn)(const char *);
        const char *line;
        const char *marker;
    };
    const Case cases[] = {
        {orva_reboot, "reboot: button\n", "/tmp/.orva_reboot"},
        {orva_poweroff, "poweroff: button\n", "/tmp/.orva_poweroff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.marker);
        // A new root for each case, made before the fork, so the child writes its marker where the
        // parent looks for it.
        TempRoot root;
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        fflush(stdout);   // nothing of ours may reach the child's pipe
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            unsetenv("ORVA_END_STATUS");   // the device's own status, not the tests' guard
            c.fn("button");
        }
        // While the parent holds a write end open, the read loop below would never see end of
        // file.
        close(out[1]);
        std::string printed;
        char buf[256];
        ssize_t n;
        // Reads to end of file before waiting, so the child cannot block on a full pipe while the
        // parent waits for it.
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            printed.append(buf, (size_t)n);
        close(out[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(printed, c.line);
        EXPECT_TRUE(std::filesystem::exists(root.path(c.marker)));
        EXPECT_EQ(root.read(c.marker), "button\n");
    }
}

} // namespace
