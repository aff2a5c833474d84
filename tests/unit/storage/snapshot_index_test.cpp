// The detection-snapshot index: the clip rules over an injected clock
// (40-second slot expiry, priorities, the 180-second cut, rings, gaps), the
// packed UTC time, the little-endian day files and their readers, and the
// files written by a sync, searched and trimmed, in a root of their own.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/orva_root.h"
#include "storage/record/snapshot_index.h"

namespace {

// Clip times are passed in as arguments, so this counter only ages the detection reports. It
// starts at 1000 and has no relation to T0.
uint32_t g_now = 1000;
uint32_t test_clock(void) { return g_now; }

// 2024-01-05 08:09:10 UTC.
constexpr uint32_t T0 = 1704442150;

// The index keeps its state in globals, so the fixture clears it on both sides of a test and takes
// test_clock out again, leaving later suites unaffected by g_now.
struct SnapClips : ::testing::Test {
    void SetUp() override
    {
        g_now = 1000;
        snapshot_set_clock(test_clock);
        snapshot_state_reset();
    }
    void TearDown() override
    {
        snapshot_state_reset();
        snapshot_set_clock(nullptr);
    }
    // The returned count bounds the copy, so the part of the array that was never written is not
    // read.
    std::vector<DetClip> queued()
    {
        DetClip c[32];
        int n = snapshot_take_queued(c, 32);
        return std::vector<DetClip>(c, c + n);
    }
};

// Follows one clip through its states: a type report moves idle to prepare, the first time span
// moves it to process, and a span whose last argument is 1 queues it and returns to idle.
TEST_F(SnapClips, StartPrepareProcessAndFinal)
{
    DetClip c;
    EXPECT_EQ(snapshot_clip_state(&c, nullptr), SNAP_CLIP_IDLE);
    // With no detection active a time span must not open a clip, so the state checked on the next
    // line is still idle.
    SnapshotIndex_UpdateEventTime(T0, T0 + 2, 0);   // idle: nothing
    EXPECT_EQ(snapshot_clip_state(nullptr, nullptr), SNAP_CLIP_IDLE);
    ASSERT_EQ(SnapshotIndex_UpdateEventType(2, 1), 0);
    EXPECT_EQ(snapshot_clip_state(&c, nullptr), SNAP_CLIP_PREPARE);
    EXPECT_EQ(c.type, 2u);
    // A type takes bit type - 1 of the bitmap, so type 2 sets bit 1.
    EXPECT_EQ(c.bitmap, 1ull << 1);
    ASSERT_EQ(SnapshotIndex_UpdateEventTime(T0, T0 + 2, 0), 0);
    int changed = 0;
    EXPECT_EQ(snapshot_clip_state(&c, &changed), SNAP_CLIP_PROCESS);
    EXPECT_EQ(c.start, T0);
    EXPECT_EQ(changed, 1);
    ASSERT_EQ(SnapshotIndex_UpdateEventTime(T0 + 2, T0 + 4, 0), 0);
    ASSERT_EQ(SnapshotIndex_UpdateEventTime(T0 + 4, T0 + 6, 1), 0);   // no detection left
    EXPECT_EQ(snapshot_clip_state(nullptr, nullptr), SNAP_CLIP_IDLE);
    auto q = queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].start, T0);
    // The clip runs from the start of the first span to the end of the last one, so the final span
    // still counts: T0 to T0 + 6.
    EXPECT_EQ(q[0].end, T0 + 6);
    EXPECT_EQ(q[0].type, 2u);
    // Wrong times are refused.
    EXPECT_EQ(SnapshotIndex_UpdateEventTime(0, 5, 0), -1);
    // An end before its start is refused, just like the zero start above.
    EXPECT_EQ(SnapshotIndex_UpdateEventTime(T0 + 5, T0, 0), -1);
}

TEST_F(SnapClips, PrioritiesAndExpiry)
{
    // The last two rows sit on either side of the expiry limit. With reports at 1000 and 1041 the
    // first is 41 seconds old and dropped, so type 2 wins; at 1040 it still counts and type 6
    // stays on top.
    struct Case {
        const char *what;
        uint32_t first, second;
        uint32_t age;     // seconds between the two reports
        uint32_t want;    // top type after both
    } cases[] = {
        {"pd outranks md", 2, 6, 0, 6},
        {"md does not outrank pd", 6, 2, 0, 6},
        {"ring outranks pd", 6, 10, 10, 10},
        {"equal priorities: the first of the table", 8, 6, 0, 6},
        {"an expired pd no longer counts", 6, 2, 41, 2},
        {"40 seconds still count", 6, 2, 40, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // State and clock both go back to the start for each row, otherwise a type reported by an
        // earlier row could still be active and win.
        snapshot_state_reset();
        g_now = 1000;
        SnapshotIndex_UpdateEventType(c.first, 1);
        g_now += c.age;
        SnapshotIndex_UpdateEventType(c.second, 1);
        EXPECT_EQ(snapshot_top_type(), c.want);
    }
    // Nothing active: the last reported type.
    snapshot_state_reset();
    SnapshotIndex_UpdateEventType(6, 1);
    SnapshotIndex_UpdateEventType(6, 0);
    // Type 2 was never switched on here, yet a report of 0 is enough to make it the last type,
    // even though type 6 has the higher priority.
    SnapshotIndex_UpdateEventType(2, 0);
    EXPECT_EQ(snapshot_top_type(), 2u);
}

// Spans of 2 seconds covering 400 seconds must come out as 180 + 180 + 40, each clip starting
// exactly where the one before ended so that no second is lost.
TEST_F(SnapClips, ContinuousRecordingIsCutEvery180Seconds)
{
    SnapshotIndex_UpdateEventType(2, 1);
    uint32_t t = T0;
    for (; t < T0 + 400; t += 2) {
        g_now = 1000 + (t - T0);   // the detector keeps reporting
        // Repeating the report every 2 seconds keeps the slot far below its 40-second expiry while
        // the clock moves on. The cuts therefore come from clip length alone.
        SnapshotIndex_UpdateEventType(2, 1);
        SnapshotIndex_UpdateEventTime(t, t + 2, 0);
    }
    // The loop leaves t at T0 + 400, the end of its last span. This empty span only carries the
    // final flag and queues the 40-second remainder.
    SnapshotIndex_UpdateEventTime(t, t, 1);
    auto q = queued();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].start, T0);
    EXPECT_EQ(q[0].end, T0 + 180);
    EXPECT_EQ(q[1].start, T0 + 180);
    EXPECT_EQ(q[1].end, T0 + 360);
    EXPECT_EQ(q[2].start, T0 + 360);
    EXPECT_EQ(q[2].end, T0 + 400);
}

TEST_F(SnapClips, GapsAndRings)
{
    struct Case {
        const char *what;
        uint32_t next_start;
        size_t queued;    // clips finished by the second span
    } gaps[] = {
        {"4 seconds after the end continues", 4, 0},
        {"5 seconds after the end starts a new clip", 5, 1},
        {"a step back starts a new clip", 0, 1},
    };
    for (const Case &c : gaps) {
        SCOPED_TRACE(c.what);
        snapshot_state_reset();
        SnapshotIndex_UpdateEventType(2, 1);
        SnapshotIndex_UpdateEventTime(T0, T0 + 10, 0);
        // A next_start of 0 marks the step back: the span then begins at T0 + 5, inside the first
        // one. Otherwise it is the gap after the end at T0 + 10, so 4 gives T0 + 14.
        const uint32_t s = c.next_start ? T0 + 10 + c.next_start : T0 + 5;
        SnapshotIndex_UpdateEventTime(s, s + 2, 0);
        // Only the first clip can be in the queue. The one opened by the second span is still
        // running and is not counted.
        EXPECT_EQ(queued().size(), c.queued);
    }
    struct Ring {
        const char *what;
        uint32_t length;
        size_t queued;
        uint32_t type;
    } rings[] = {
        {"a ring on a 30-second clip starts a new one", 30, 1, 10},
        {"a ring on a 29-second clip joins it", 29, 0, 10},
    };
    for (const Ring &r : rings) {
        SCOPED_TRACE(r.what);
        snapshot_state_reset();
        SnapshotIndex_UpdateEventType(2, 1);
        SnapshotIndex_UpdateEventTime(T0, T0 + r.length, 0);
        // No time span comes with the ring, so a split has to use the end already known: the old
        // clip closes at T0 + 30 and the new one starts there.
        SnapshotIndex_UpdateEventType(10, 1);
        auto q = queued();
        EXPECT_EQ(q.size(), r.queued);
        DetClip c;
        snapshot_clip_state(&c, nullptr);
        // The type is 10 in both rows, because a ring also outranks type 2 inside a joined clip.
        // The bitmap below is what tells the two cases apart.
        EXPECT_EQ(c.type, r.type);
        if (r.queued) {
            EXPECT_EQ(q[0].end, T0 + r.length);
            EXPECT_EQ(c.start, T0 + r.length);
            EXPECT_EQ(c.bitmap, 1ull << 9);
        } else {
            // A joined clip keeps the bit of the earlier detection beside the ring's, whereas a
            // split clip starts with the ring's bit alone.
            EXPECT_EQ(c.bitmap, (1ull << 9) | (1ull << 1));
        }
    }
}

TEST_F(SnapClips, ClipEndQueuesAChangedClip)
{
    SnapshotIndex_UpdateEventType(2, 1);
    SnapshotIndex_UpdateEventTime(T0, T0 + 3, 0);
    // Ends the clip without a final time span: the open clip is queued and the detection slots are
    // emptied as well.
    SnapshotIndex_ClipEventEnd();
    EXPECT_EQ(snapshot_clip_state(nullptr, nullptr), SNAP_CLIP_IDLE);
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_EQ(snapshot_top_type(), 2u);   // slots cleared: the last type
}

TEST(SnapshotRecords, PackedTimeIsUtcWhateverTheZone)
{
    // 2024-01-05 08:09:10 UTC: year 124, month 0, day 5, hour 8, minute 9.
    const uint32_t want = 124u | (0u << 9) | (5u << 13) | (8u << 18) | (9u << 23);
    // Seconds have no place in the packed word, so the 10 seconds of T0 do not show in the
    // expected value.
    EXPECT_EQ(snapshot_pack_time(T0), want);
    char dir[32];
    ASSERT_EQ(snapshot_hour_dir(T0, dir, sizeof dir), 0);
    EXPECT_STREQ(dir, "20240105/08/");
    // 23:59 on 31 December: month 11, day 31, hour 23, minute 59.
    const uint32_t eve = 1704067140;   // 2023-12-31 23:59:00 UTC
    // Months count from 0, so December is 11. These near-maximum values would spill into a
    // neighbouring field if a shift were wrong.
    EXPECT_EQ(snapshot_pack_time(eve), 123u | (11u << 9) | (31u << 13) | (23u << 18) | (59u << 23));
    // The text needs 12 characters and a terminator. A buffer of 8 is refused rather than filled
    // with a shortened path.
    EXPECT_EQ(snapshot_hour_dir(T0, dir, 8), -1);
}

TEST(SnapshotRecords, OverviewAndDayReaders)
{
    SnapOverview o;
    // A blank overview has next at -1, not 0, because 0 is a real slot number.
    snapshot_overview_blank(&o);
    EXPECT_EQ(o.next, -1);
    o.total = 3;
    o.next = 3;
    o.first = 0;
    o.current = 2;
    o.first_time = T0;
    o.last_end = T0 + 99;
    uint8_t b[SNAP_OVERVIEW_SIZE];
    snapshot_overview_to_bytes(&o, b);
    EXPECT_EQ(b[0], 3);     // little-endian
    EXPECT_EQ(b[4], 3);
    EXPECT_EQ(b[8], 2);
    SnapOverview back;
    // Only the 20 bytes that are written to a card are offered here, although the buffer has the
    // full structure size.
    ASSERT_EQ(snapshot_overview_from_bytes(b, SNAP_OVERVIEW_WRITTEN, &back), 0);
    EXPECT_EQ(back.version, 0u);   // a 20-byte overview reads as version 0
    EXPECT_EQ(back.last_end, T0 + 99);
    EXPECT_EQ(snapshot_overview_from_bytes(b, 19, &back), -1);
    uint8_t bad[SNAP_OVERVIEW_SIZE];
    memcpy(bad, b, sizeof bad);
    bad[8] = 0xa0;   // current slot 1440
    // The two bytes read as 0x05a0, which is 5 * 256 + 160 = 1440, one past the last valid slot
    // 1439.
    bad[9] = 0x05;
    EXPECT_EQ(snapshot_overview_from_bytes(bad, sizeof bad, &back), -1);

    std::vector<uint8_t> img(SNAP_DAY_FILE_SIZE, 0);
    for (uint32_t i = 0; i < SNAP_DAY_RECORDS; i++) {
        // Starts are 60 seconds apart, so a start found in the output tells which slot it came
        // from: T0 + 300 is slot 5 and T0 + 240 is slot 4.
        SnapRecord r = {T0 + i * 60, T0 + i * 60 + 10, 2, 0};
        snapshot_record_to_bytes(&r, img.data() + i * SNAP_RECORD_SIZE);
    }
    SnapRecord out[SNAP_DAY_RECORDS];
    // Slots 0 to 2 inclusive make three records.
    EXPECT_EQ(snapshot_day_records(&o, img.data(), img.size(), out, SNAP_DAY_RECORDS), 3);
    EXPECT_EQ(out[2].start, T0 + 120);
    // A turned ring: from slot 5 through the end and round to slot 4.
    o.first = 5;
    o.current = 4;
    // Slots 5 to 1439 give 1435 records and slots 0 to 4 give 5 more. The total field still says
    // 3, so the count follows first and current.
    EXPECT_EQ(snapshot_day_records(&o, img.data(), img.size(), out, SNAP_DAY_RECORDS), 1440);
    EXPECT_EQ(out[0].start, T0 + 300);
    EXPECT_EQ(out[1439].start, T0 + 240);
    EXPECT_EQ(snapshot_day_records(&o, img.data(), 100, out, SNAP_DAY_RECORDS), -1);   // short file
    o.first = o.current = -1;
    // Slots of -1 mean a day without records, which is an empty result and not an error like the
    // short file.
    EXPECT_EQ(snapshot_day_records(&o, img.data(), img.size(), out, SNAP_DAY_RECORDS), 0);
}

TEST(SnapshotRecords, DayDirectoryNamesAndTypes)
{
    // There are three outcomes: -1 for a length other than 8, 0 for eight characters that are not
    // all digits, and 1 with the number stored. The calendar is not checked, so eight zeros pass.
    struct Case {
        const char *name;
        int want;
        uint32_t value;
    } cases[] = {
        {"20240105", 1, 20240105}, {"2024010", -1, 0}, {"202401051", -1, 0},
        {"2024o105", 0, 0},        {"", -1, 0},         {"00000000", 1, 0},
    };
    for (const Case &c : cases) {
        // Starting from 7 shows that a success really stores its value, including the row where
        // that value is 0.
        uint32_t v = 7;
        EXPECT_EQ(snapshot_day_dir_name(c.name, &v), c.want) << c.name;
        if (c.want == 1) {
            EXPECT_EQ(v, c.value);
        }
    }
    EXPECT_STREQ(snapshot_type_name(2), "md");
    EXPECT_STREQ(snapshot_type_name(18), "ring answer");
    EXPECT_STREQ(snapshot_type_name(21), "invalid");
    EXPECT_EQ(SnapshotIndexMod_SwitchType(6), 26u);
    // The switch table is separate from the names: 21 is named invalid above but still maps to 2,
    // while 22 and 1 give 0.
    EXPECT_EQ(SnapshotIndexMod_SwitchType(21), 2u);
    EXPECT_EQ(SnapshotIndexMod_SwitchType(22), 0u);
    EXPECT_EQ(SnapshotIndexMod_SwitchType(1), 0u);
}

// The files of a sync in a root of their own, with a stand-in JPEG capture.
int fake_jpeg(const char *path)
{
    // The path arrives without the test root, and orva_path puts it in front so that nothing is
    // written outside the temporary directory.
    FILE *f = fopen(orva_path(path).c_str(), "wb");
    if (!f)
        return -1;
    fputs("\xff\xd8jpeg", f);
    fclose(f);
    return 0;
}

struct SnapFiles : ::testing::Test {
    std::string root;
    void SetUp() override
    {
        char t[] = "/tmp/snapidx-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        root = t;
        orva_set_root(root.c_str());
        // mkdir creates one level at a time, so the parents have to come first.
        mkdir((root + "/tmp").c_str(), 0755);
        mkdir((root + "/tmp/mnt").c_str(), 0755);
        mkdir((root + "/tmp/mnt/harddisk_1").c_str(), 0755);
        snapshot_set_card(nullptr, fake_jpeg);
        snapshot_state_reset();
    }
    void TearDown() override
    {
        snapshot_set_card(nullptr, nullptr);
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        orva_set_root(nullptr);
    }
    // Gives the real location under the temporary root. The index itself returns paths without
    // that root, as the path checks in the tests show.
    std::string card(const std::string &rel) { return root + "/tmp/mnt/harddisk_1/" + rel; }
    // A missing file gives -1, so the same call also serves to check that a file is gone.
    off_t size_of(const std::string &p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
    }
};

TEST_F(SnapFiles, UpdateWritesTheDayFilesAndTheJpeg)
{
    // Index files are named by days since 1970, T0 / 86400 = 19727, while the picture directories
    // use the calendar date.
    const uint32_t day = T0 / 86400;
    DetClip c = {2, T0, T0 + 30, 1ull << 1};
    ASSERT_EQ(SnapshotIndex_Update(&c), 0);
    EXPECT_EQ(size_of(card("snapshot/" + std::to_string(day) + ".index")), SNAP_DAY_FILE_SIZE);
    EXPECT_EQ(size_of(card("snapshot/overview" + std::to_string(day) + ".index")), SNAP_OVERVIEW_WRITTEN);
    EXPECT_GT(size_of(card("snapshot/20240105/08/1704442150_1704442180_02.jpg")), 0);
    EXPECT_EQ(SnapshotIndexMod_ClipIsExist(T0 + 10), 1);
    EXPECT_EQ(SnapshotIndexMod_ClipIsExist(T0 + 60), 0);
    char path[256];
    ASSERT_EQ(SnapshotIndexMod_SnapshotPath(T0, path, sizeof path), 0);
    EXPECT_STREQ(path, "/tmp/mnt/harddisk_1/snapshot/20240105/08/1704442150_1704442180_02.jpg");
    // The path lookup wants the exact start of a clip, unlike ClipIsExist, which accepts a time
    // inside it.
    EXPECT_EQ(SnapshotIndexMod_SnapshotPath(T0 + 1, path, sizeof path), -1);
    // The same clip grown: one record, its JPEG renamed.
    c.end = T0 + 50;
    ASSERT_EQ(SnapshotIndex_Update(&c), 0);
    EXPECT_EQ(size_of(card("snapshot/20240105/08/1704442150_1704442180_02.jpg")), -1);
    EXPECT_GT(size_of(card("snapshot/20240105/08/1704442150_1704442200_02.jpg")), 0);
    DetClip d = {6, T0 + 100, T0 + 110, 1ull << 5};
    ASSERT_EQ(SnapshotIndex_Update(&d), 0);
    SnapSearchEntry e[4];
    SnapSearchQuery q = {0, 9, 0, T0 - 10, T0 + 1000};
    SnapSearchResult r = {0, 0, 4, e};
    ASSERT_EQ(SnapshotIndexMod_Search(&q, &r), 0);
    // Two entries and not three: the grown clip replaced its own record because its start stayed
    // the same.
    ASSERT_EQ(r.total, 2u);
    EXPECT_EQ(e[0].start, T0);
    EXPECT_EQ(e[0].end, T0 + 50);
    EXPECT_EQ(e[1].type, 6u);
    q.reverse = 1;
    q.first = 0;
    ASSERT_EQ(SnapshotIndexMod_Search(&q, &r), 0);
    // In reverse order the newest clip comes first.
    EXPECT_EQ(e[0].type, 6u);
    // 25 hours or more, a reversed range or no start: refused.
    SnapSearchQuery wide = {0, 9, 0, T0, T0 + 90000};
    // The range is 90000 seconds, exactly 25 hours, so the limit itself is already refused.
    EXPECT_EQ(SnapshotIndexMod_Search(&wide, &r), -1);
    SnapSearchQuery back = {0, 9, 0, T0 + 5, T0};
    EXPECT_EQ(SnapshotIndexMod_Search(&back, &r), -1);
}

TEST_F(SnapFiles, The1441stClipOfADayTakesSlotZero)
{
    const uint32_t day0 = (T0 / 86400) * 86400;
    for (uint32_t i = 0; i <= SNAP_DAY_RECORDS; i++) {
        // The last clip starts 1 + 1440 * 50 = 72001 seconds into the day, below 86400, so all
        // 1441 clips belong to the same day files.
        DetClip c = {2, day0 + 1 + i * 50, day0 + 1 + i * 50 + 20, 2};
        ASSERT_EQ(SnapshotIndex_Update(&c), 0) << i;
    }
    EXPECT_EQ(SnapshotIndexMod_ClipIsExist(day0 + 1 + 10), 0);   // slot 0 overwritten
    EXPECT_EQ(SnapshotIndexMod_ClipIsExist(day0 + 1 + SNAP_DAY_RECORDS * 50 + 5), 1);
    // Slot 1 is untouched, so the wrap costs only the oldest clip.
    EXPECT_EQ(SnapshotIndexMod_ClipIsExist(day0 + 1 + 50 + 5), 1);
}

TEST_F(SnapFiles, DeletionTrimsTheDayAndRemovesOldDays)
{
    const uint32_t d0 = (T0 / 86400) * 86400;   // 2024-01-05 00:00
    // Three days before, and the morning of the day.
    DetClip old = {2, d0 - 3 * 86400 + 3600, d0 - 3 * 86400 + 3610, 2};
    DetClip a = {2, d0 + 8 * 3600, d0 + 8 * 3600 + 10, 2};
    DetClip b = {2, d0 + 11 * 3600, d0 + 11 * 3600 + 10, 2};
    ASSERT_EQ(SnapshotIndex_Update(&old), 0);
    ASSERT_EQ(SnapshotIndex_Update(&a), 0);
    ASSERT_EQ(SnapshotIndex_Update(&b), 0);
    mkdir(card("snapshot/2024o105").c_str(), 0755);   // not a date: left
    // The cut is at 10:00, between the clip at 08:00, which goes, and the one at 11:00, which
    // stays.
    ASSERT_EQ(SnapshotIndex_Del(d0 + 10 * 3600), 0);
    EXPECT_EQ(size_of(card("snapshot/overview" + std::to_string(old.start / 86400) + ".index")), -1);
    EXPECT_EQ(size_of(card("snapshot/20240102")), -1);        // two days or more before: removed
    EXPECT_GT(size_of(card("snapshot/20240105")), 0);
    EXPECT_GT(size_of(card("snapshot/2024o105")), 0);
    EXPECT_EQ(SnapshotIndexMod_ClipIsExist(a.start + 1), 0);  // trimmed
    EXPECT_EQ(SnapshotIndexMod_ClipIsExist(b.start + 1), 1);
}

// The packed time and the hour directory are UTC's with the camera's zone
// at UTC+8, the environment is never changed for them, and another thread's
// localtime_r meanwhile races with nothing (run under ThreadSanitizer by
// scripts/tsan-storage.sh).
TEST_F(SnapFiles, ZoneFreeTimesLeaveTheEnvironmentAlone)
{
    setenv("TZ", "CST-8", 1);
    tzset();
    // The pointer is kept as well as the text, so that replacing the variable and later putting
    // the same text back can be noticed too.
    const char *tz = getenv("TZ");
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::thread other([&] {
        while (!stop.load()) {
            time_t now = time(nullptr);
            struct tm tm;
            localtime_r(&now, &tm);
            calls++;
        }
    });
    bool env_same = true;
    for (uint32_t i = 0; i < 200; i++) {
        const uint32_t t = T0 + i * 60;
        DetClip c = {2, t, t + 10, 2};
        ASSERT_EQ(SnapshotIndex_Update(&c), 0);
        // T0 is 550 seconds past 08:00, so the hour turns when i reaches 51: 550 + 3060 = 3610
        // seconds, hour 9. The shift binds before the mask, leaving the five hour bits.
        EXPECT_EQ(snapshot_pack_time(t) >> 18 & 0x1f, (8u + (550 + i * 60) / 3600) % 24) << i;
        env_same = env_same && getenv("TZ") == tz && strcmp(getenv("TZ"), "CST-8") == 0;
    }
    stop = true;
    other.join();
    EXPECT_TRUE(env_same);
    // If the other thread had never run, the loop would have shown nothing about running beside
    // localtime_r.
    EXPECT_GT(calls.load(), 0);
    // 08:09 UTC is 16:09 at UTC+8; the file is in the UTC hour's directory.
    char path[256];
    ASSERT_EQ(SnapshotIndexMod_SnapshotPath(T0, path, sizeof path), 0);
    EXPECT_STREQ(path, "/tmp/mnt/harddisk_1/snapshot/20240105/08/1704442150_1704442160_02.jpg");
    unsetenv("TZ");
    tzset();
}

} // namespace
