// In-memory index and the event search.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "storage/card/stg_snapshot.h"

namespace {

// Checks the in-memory index that mirrors the card's event index, and the event search built on
// it. Tests record events and pictures through the index, then often drop it with IndxMem_Deinit
// and build it again, so that what the build reads from the card can be compared with what was
// written. The index is shared state reached through IndxMem_Get, and record makes a file current
// before it writes an event there. The search tests add a second shared state, a result cache with
// an age, which serves later pages and lookups by start time.
class MemIdx : public CardTest {
protected:
    void build(uint32_t files = 4, uint32_t per_file = 8, uint32_t pics = 1)
    {
        make_card(files, per_file, pics);
        ASSERT_EQ(StgMod_BuildMemIdx(), 0);
    }
    // Records one event in file f (the file made current first).
    event_entry record(uint32_t f, uint32_t start, uint32_t end, bool timed = false)
    {
        EXPECT_EQ(IndxMem_SetCurrFileId((int)f), 0);
        event_entry e = new_event(f, start, end, timed);
        // EXPECT is used because ASSERT cannot leave a function that returns a value. The write
        // fills in seq, entry_id and position, so the returned copy carries them.
        EXPECT_EQ(IndxMem_WriteEvent(&e), 0);
        return e;
    }
};

// timegm reads the fields as UTC whatever zone is set, which mktime would not do. struct tm counts
// years from 1900 and months from 0, so utc(2000, 1, 1) sets them to 100 and 0.
uint32_t utc(int y, int mon, int d, int h = 12)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    return (uint32_t)timegm(&tm);
}

TEST_F(MemIdx, BuildCountsWrittenEventsAndStopsAtTheFirstBlankSlot)
{
    build();
    record(0, 1000, 1100);
    record(0, 1200, 1300);
    record(2, 5000, 5100, true);
    IndxMem_Deinit();
    ASSERT_EQ(StgMod_BuildMemIdx(), 0);
    IndxMem *m = IndxMem_Get();
    EXPECT_EQ(m->used_files, 2u);
    EXPECT_EQ(m->total_events, 3u);
    EXPECT_EQ(m->last_seq, 3u);
    EXPECT_EQ(m->files[0].event_nums, 2u);
    EXPECT_EQ(m->files[0].earliest, 1000u);
    EXPECT_EQ(m->files[0].latest, 1300u);
    EXPECT_EQ(m->oldest_file, 0);
    EXPECT_EQ(m->newest_file, 2);
    EXPECT_EQ(m->earliest, 1000u);
    EXPECT_EQ(m->latest, 5100u);
    // Files 0 and 2 are used, so 4 - 2 = 2 whole files of 1 MiB count as free; what the used ones
    // have left is not added after a build.
    EXPECT_EQ(m->free, 2ull << 20);
    EXPECT_FALSE(m->full);
}

TEST_F(MemIdx, FileWhoseFirstSlotIsBlankIsUnused)
{
    build();
    // Writes the slot directly, because IndxMem_WriteEvent numbers a new entry itself and would
    // start file 1 at its slot 0.
    int fd = Sys01Index_Open(0, O_RDWR);
    event_entry e = new_event(1, 10, 20);
    e.magic = 0;
    e.seq = 9;
    e.entry_id = 1;
    ASSERT_EQ(Sys01Index_Write(fd, 8 + 1, &e), 0);   // slot 1 of file 1; slot 0 blank
    close(fd);
    IndxMem_Deinit();
    ASSERT_EQ(StgMod_BuildMemIdx(), 0);
    EXPECT_EQ(IndxMem_Get()->files[1].used, 0u);
    EXPECT_EQ(IndxMem_Get()->total_events, 0u);
}

TEST_F(MemIdx, BuildFallsBackToTheBackup)
{
    build();
    record(1, 100, 200);
    IndxMem_Deinit();
    flip_byte(card("sys01.bin"), 60);   // main partition CRC
    ASSERT_EQ(StgMod_BuildMemIdx(), 0);
    EXPECT_EQ(count_logs("[STM]Memory index(0) build fail!"), 1);
    // The event survives because IndxMem_WriteEvent had stored it in the backup index as well.
    EXPECT_EQ(IndxMem_Get()->total_events, 1u);
}

TEST_F(MemIdx, WriteEventNumbersNewEntriesAndRefusesFullFiles)
{
    build(2, 2, 1);
    event_entry a = record(1, 10, 20);
    EXPECT_EQ(a.magic, 0);
    EXPECT_EQ(a.seq, 1u);
    EXPECT_EQ(a.entry_id, 0u);
    EXPECT_EQ(a.position, 2u);
    record(1, 30, 40);
    event_entry c = new_event(1, 50, 60);
    EXPECT_EQ(IndxMem_WriteEvent(&c), -1);
    EXPECT_EQ(count_logs("[STM]file_id(1) event_nums(2) file_entrys(2)"), 1);
    event_entry bad = new_event(2, 1, 2);
    EXPECT_EQ(IndxMem_WriteEvent(&bad), -1);
    // An update of a written entry goes to its own slot, whatever position it says.
    a.end_time = 25;
    // Position 0 is a slot of file 0. The write works the slot out from the file and entry ids
    // instead, 1 * 2 + 0 = 2, so slot 0 stays blank.
    a.position = 0;
    ASSERT_EQ(IndxMem_WriteEvent(&a), 0);
    event_entry back[4];
    int fd = Sys01Index_Open(1, O_RDONLY);
    ASSERT_EQ(Sys01Index_Read(fd, 0, 4, back), 0);
    close(fd);
    EXPECT_EQ(back[0].magic, 0x7777);
    EXPECT_EQ(back[2].end_time, 25u);
    EXPECT_EQ(Sys01Index_Check(), 0);
}

TEST_F(MemIdx, CalendarWordOfEachMonthAndNothingPastDecember2037)
{
    build();
    record(0, utc(2037, 12, 31), utc(2037, 12, 31, 13));
    record(1, utc(2000, 1, 1), utc(2000, 1, 1, 13));
    record(2, utc(2024, 3, 5), utc(2024, 3, 5, 13));
    IndxMem *m = IndxMem_Get();
    // One word per month, with day d in bit d - 1: 31 December is bit 30, and December 2037 is the
    // last word.
    EXPECT_EQ(m->calendar[STM_CAL_WORDS - 1], 1u << 30);
    EXPECT_EQ(IndxMem_GetCalendar(2037, 12), 1u << 30);
    EXPECT_EQ(IndxMem_GetCalendar(2000, 1), 1u);
    EXPECT_EQ(IndxMem_GetCalendar(2024, 3), 1u << 4);
    EXPECT_EQ(IndxMem_GetCalendar(2024, 2), 0u);
    EXPECT_EQ(IndxMem_GetCalendar(2024, 4), 0u);
    EXPECT_EQ(IndxMem_GetCalendar(2038, 1), 0u);
    EXPECT_EQ(IndxMem_GetCalendar(2037, 13), 0u);
    // Counting bits over the whole array catches a mark in a wrong month, which the single lookups
    // could miss.
    uint32_t marked = 0;
    for (uint32_t w : m->calendar)
        marked += __builtin_popcount(w);
    EXPECT_EQ(marked, 3u);
    // A recording of 2038 marks nothing.
    record(3, utc(2038, 1, 2), utc(2038, 1, 2, 13));
    marked = 0;
    for (uint32_t w : m->calendar)
        marked += __builtin_popcount(w);
    EXPECT_EQ(marked, 3u);
}

// The build marks local days with the zone in force: around the local
// midnights of the spring change (CET to CEST, 28 March 2027), events marked
// on the day the zone gives them, as one-at-a-time marking does.
TEST_F(MemIdx, BuiltCalendarMarksLocalDaysAcrossMidnightAndTheClockChange)
{
    build();
    // A POSIX zone rule, where the sign is reversed: CET-1 is one hour ahead of UTC. Summer time
    // starts on the last Sunday of March at 02:00, so 21:30 UTC on the 28th is already 23:30.
    const std::string rule = "CET-1CEST,M3.5.0,M10.5.0/3\n";
    write_file(root_ + "/tmp/TZ", std::vector<uint8_t>(rule.begin(), rule.end()));
    const uint32_t starts[] = {
        utc(2027, 3, 27, 22) + 1800,   // 23:30 on the 27th (CET)
        utc(2027, 3, 27, 23) + 1800,   // 00:30 on the 28th
        utc(2027, 3, 28, 21) + 1800,   // 23:30 on the 28th (CEST)
        utc(2027, 3, 28, 22) + 1800,   // 00:30 on the 29th
        utc(2027, 4, 30, 22) + 1800,   // 00:30 on 1 May
    };
    uint32_t one_by_one[STM_CAL_WORDS] = {};
    for (uint32_t t : starts) {
        record(0, t, t + 60);
        stm_calendar_mark(one_by_one, t);
    }
    IndxMem_Deinit();
    ASSERT_EQ(StgMod_BuildMemIdx(), 0);
    // File 0 spans more than a month, yet the build also marks the days between its ends, 28 and
    // 29 March; IndxMem_RebuildCalendar in the next test does not.
    EXPECT_EQ(IndxMem_GetCalendar(2027, 3), (1u << 26) | (1u << 27) | (1u << 28));
    // In UTC the last event falls on 30 April, so a mark here would mean that the zone was
    // ignored.
    EXPECT_EQ(IndxMem_GetCalendar(2027, 4), 0u);
    EXPECT_EQ(IndxMem_GetCalendar(2027, 5), 1u);
    EXPECT_EQ(memcmp(IndxMem_Get()->calendar, one_by_one, sizeof one_by_one), 0);
}

TEST_F(MemIdx, RebuiltCalendarMarksOnlyEndsOfLongFiles)
{
    build();
    // File 0: events from 1 to 3 January, more than a day apart end to end.
    record(0, utc(2027, 1, 1), utc(2027, 1, 1, 13));
    record(0, utc(2027, 1, 2), utc(2027, 1, 2, 13));
    record(0, utc(2027, 1, 3), utc(2027, 1, 3, 13));
    // File 1: two days less than a day apart: each event's day.
    record(1, utc(2027, 2, 1, 20), utc(2027, 2, 1, 21));
    record(1, utc(2027, 2, 2, 6), utc(2027, 2, 2, 7));
    ASSERT_EQ(IndxMem_RebuildCalendar(), 0);
    // In a file longer than a day only the days at its two ends are marked, so bit 1, for 2
    // January, stays clear. File 1 spans 11 hours and keeps both days.
    EXPECT_EQ(IndxMem_GetCalendar(2027, 1), (1u << 0) | (1u << 2));
    EXPECT_EQ(IndxMem_GetCalendar(2027, 2), (1u << 0) | (1u << 1));
}

TEST_F(MemIdx, PictureAfterOneEndingAtByte1000StartsAt1024)
{
    build(2, 8, 2);
    event_entry e = new_event(0, 500, 600);
    std::vector<uint8_t> jpeg(1000 - 64, 0xAB);
    ASSERT_EQ(IndxMem_WritePic(&e, jpeg.data(), (uint32_t)jpeg.size()), 0);
    EXPECT_EQ(e.pic_offset, 0u);
    // Each picture takes 64 extra bytes: 64 + 936 = 1000. The index keeps this true end, and
    // rounding up to 1024 happens when the next picture is placed.
    EXPECT_EQ(IndxMem_Get()->pic_offset, 1000u);
    event_entry f = new_event(0, 700, 800);
    ASSERT_EQ(IndxMem_WritePic(&f, jpeg.data(), 10), 0);
    EXPECT_EQ(f.pic_offset, 1024u);
    EXPECT_EQ(f.has_pic, 1);
    EXPECT_EQ(f.pic_ext_size, 64);
    EXPECT_EQ(f.pic_file_id, 0);
    // A picture that does not fit the rest of the file goes to the next one.
    std::vector<uint8_t> big((1 << 20) - 64 - 1000, 1);
    // With its 64 bytes this picture would just fill the file from byte 1000. The second picture
    // ended at 1024 + 74 = 1098, so it is 98 bytes too long and goes to file 1.
    event_entry g = new_event(0, 900, 950);
    ASSERT_EQ(IndxMem_WritePic(&g, big.data(), (uint32_t)big.size()), 0);
    EXPECT_EQ(g.pic_file_id, 1);
    EXPECT_EQ(g.pic_offset, 0u);
}

TEST_F(MemIdx, PictureEventIsFoundByItsStartTime)
{
    build();
    IndxMem_SetCurrFileId(0);
    event_entry e = new_event(0, 4242, 4300);
    std::vector<uint8_t> jpeg(300, 7);
    // The picture has to be written before the event: this call fills the picture fields of e,
    // which the event write then stores.
    ASSERT_EQ(IndxMem_WritePic(&e, jpeg.data(), 300), 0);
    ASSERT_EQ(IndxMem_WriteEvent(&e), 0);
    record(0, 4400, 4500);
    event_entry out;
    EXPECT_EQ(IndxMem_FindPicEvent(4242, &out), 1);
    EXPECT_EQ(out.pic_length, 300u);
    EXPECT_EQ(IndxMem_FindPicEvent(4400, &out), 0);
    // The build resumes the picture position after the newest picture.
    IndxMem_Deinit();
    ASSERT_EQ(StgMod_BuildMemIdx(), 0);
    EXPECT_EQ(IndxMem_Get()->pic_offset, 364u);
}

TEST_F(MemIdx, NextPictureAfterARebuildGoesBehindTheNewestPicture)
{
    build(3, 8, 1);
    // After a wrap: file 2 holds the newest picture, file 0 a newer event
    // without one, and file 0 is walked first.
    IndxMem_SetCurrFileId(2);
    event_entry a = new_event(2, 100, 200);
    std::vector<uint8_t> jpeg(500, 3);
    ASSERT_EQ(IndxMem_WritePic(&a, jpeg.data(), 500), 0);
    ASSERT_EQ(IndxMem_WriteEvent(&a), 0);
    record(0, 300, 400);
    IndxMem_Deinit();
    ASSERT_EQ(StgMod_BuildMemIdx(), 0);
    // The position follows the newest picture, 64 + 500 = 564, not the newest event. File 0's
    // event has no picture, and starting at 0 because of it would overwrite the picture of the
    // event at 100.
    EXPECT_EQ(IndxMem_Get()->pic_offset, 564u);
    event_entry b = new_event(0, 500, 600);
    ASSERT_EQ(IndxMem_WritePic(&b, jpeg.data(), 10), 0);
    EXPECT_EQ(b.pic_offset, 1024u);
    event_entry found;
    ASSERT_EQ(IndxMem_FindPicEvent(100, &found), 1);
    stm_pic_location loc = {found.pic_file_id, 100, found.pic_offset, 64, found.pic_length};
    std::vector<uint8_t> back(500);
    EXPECT_EQ(Snapshot_Get(&loc, back.data()), 0);
    EXPECT_EQ(back, jpeg);
}

TEST_F(MemIdx, DeletedFileIsForgottenAndUncounted)
{
    build(2, 4, 1);
    record(0, 10, 20);
    record(0, 30, 40);
    IndxMem_SetCurrFileId(1);   // current, no event yet
    IndxMem *m = IndxMem_Get();
    EXPECT_EQ(m->used_files, 2u);
    // Full means that no unused file is left; both files still have blank slots.
    EXPECT_TRUE(m->full);
    ASSERT_EQ(IndxMem_DeleteFile(0), 0);
    ASSERT_EQ(IndxMem_DeleteFile(1), 0);
    EXPECT_EQ(m->used_files, 0u);
    EXPECT_EQ(m->total_events, 0u);
    IndxMem_SetCurrFileId(1);
    EXPECT_EQ(m->used_files, 1u);
    IndxMem_Deinit();
    ASSERT_EQ(StgMod_BuildMemIdx(), 0);
    // Still unused after a build from the card, so the deletion had changed the index files and
    // not just the memory.
    EXPECT_EQ(IndxMem_Get()->files[0].used, 0u);
    EXPECT_EQ(IndxMem_DeleteFile(2), -1);
}

TEST_F(MemIdx, QueriesAndNextFile)
{
    build(3, 4, 1);
    EXPECT_EQ(IndxMem_GetTotalCapacity(), 3ull << 20);
    EXPECT_EQ(IndxMem_GetFreeSize(), 3ull << 20);
    EXPECT_FALSE(IndxMem_HasCurrFile());
    record(1, 100, 200);
    ASSERT_EQ(IndxMem_UpdateCurrFileUsedSize(1000), 0);
    EXPECT_EQ(IndxMem_GetCurrFileRemain(), (1u << 20) - 1000);
    EXPECT_EQ(IndxMem_GetFreeSize(), (2ull << 20) + (1u << 20) - 1000);
    // 5 MiB is more than a file holds; the remainder stops at 0 and does not wrap round as an
    // unsigned number.
    IndxMem_UpdateCurrFileUsedSize(5u << 20);
    EXPECT_EQ(IndxMem_GetCurrFileRemain(), 0u);
    EXPECT_EQ(IndxMem_GetEarliestTime(), 100u);
    char path[512];
    EXPECT_EQ(IndxMem_GetNextFileId(0, path, sizeof path), 2);
    IndxMem_SetCurrFileId(2);
    EXPECT_EQ(IndxMem_GetNextFileId(0, path, sizeof path), -1);
    EXPECT_EQ(IndxMem_GetNextFileId(1, path, sizeof path), 0);
    IndxMem_SetOverlapStatus(1);
    EXPECT_TRUE(IndxMem_IsFull());
    // File 0 has never been used, but once overlap is set only the rest of the current file counts
    // as free.
    EXPECT_EQ(IndxMem_GetFreeSize(), IndxMem_GetCurrFileRemain());
}

class Search : public MemIdx {
protected:
    // The caller owns the returned events and has to free them; with no match the pointer is null.
    // want is the expected return value, so refused requests go through here too.
    StgSearchResult run(uint32_t type, uint32_t start, uint32_t end, uint32_t first = 0, uint32_t last = 2047,
                        uint32_t desc = 0, int want = 0)
    {
        StgSearchReq req = {type, 0, start, end, desc, first, last};
        StgSearchResult res;
        EXPECT_EQ(StgMod_Search(&req, &res), want);
        return res;
    }
};

TEST_F(Search, RangeLimits)
{
    build();
    record(0, 1000, 1100);
    // A range of 89999 seconds is accepted and one of 90000, 25 hours, is refused. So are a start
    // of 0, an empty range and a first index above the last.
    StgSearchResult r = run(0, 900, 900 + 89999);
    EXPECT_EQ(r.count, 1u);
    free(r.events);
    run(0, 900, 900 + 90000, 0, 2047, 0, -1);
    run(0, 0, 100, 0, 2047, 0, -1);
    run(0, 500, 500, 0, 2047, 0, -1);
    run(1, 500, 600, 5, 4, 0, -1);
}

TEST_F(Search, TypesOrderAndPages)
{
    build();
    // Out of start order across files; every third one timed.
    const uint32_t starts[] = {5000, 1000, 3000, 2000, 4000, 6000};
    for (int i = 0; i < 6; i++)
        record((uint32_t)i % 4, starts[i], starts[i] + 50, i % 3 == 0);
    StgSearchResult all = run(0, 500, 10000);
    ASSERT_EQ(all.count, 6u);
    EXPECT_EQ(all.detection, 4u);
    EXPECT_EQ(all.timed, 2u);
    for (uint32_t i = 0; i < 6; i++) {
        EXPECT_EQ(all.events[i].start_time, 1000u * (i + 1));
        EXPECT_EQ(all.events[i].event_mask, all.events[i].start_time == 5000 || all.events[i].start_time == 2000
                                                ? 2u : 4u);
        EXPECT_EQ(all.events[i].seq, 0u);   // brief records carry only the location and times
    }
    free(all.events);
    // Type 1 keeps the detection events, sorted 1000, 3000, 4000, 6000; indexes 1 to 2, both
    // included, give 3000 and 4000.
    StgSearchResult page = run(1, 500, 10000, 1, 2);
    ASSERT_EQ(page.count, 2u);
    EXPECT_EQ(page.events[0].start_time, 3000u);
    EXPECT_EQ(page.events[1].start_time, 4000u);
    free(page.events);
    StgSearchResult desc = run(2, 500, 10000, 0, 0, 1);
    // Type 2 keeps the timed events, 5000 and 2000, here newest first. Both come back although the
    // first and last index are 0.
    ASSERT_EQ(desc.count, 2u);
    EXPECT_EQ(desc.events[0].start_time, 5000u);
    free(desc.events);
    StgSearchResult none = run(2, 7000, 8000);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.events, nullptr);
    // Overlap: an event that ends exactly at the range start is outside.
    StgSearchResult edge = run(0, 1050, 2000);
    // The event at 2000 starts just as the range ends and is left out as well.
    EXPECT_EQ(edge.count, 0u);
}

TEST_F(Search, LaterPageWithinTenSecondsReusesTheCache)
{
    build();
    record(0, 1000, 1010);
    record(0, 2000, 2010);
    free(run(1, 500, 5000, 0, 0).events);
    EXPECT_EQ(count_logs("[STM]search range("), 1);
    // Recorded after the cache was filled, so the later page does not count it and stays in step
    // with the first one.
    record(1, 3000, 3010);
    StgSearchResult later = run(1, 500, 5000, 1, 1);
    EXPECT_EQ(count_logs("[STM]search range("), 1);
    EXPECT_EQ(later.detection, 2u);
    free(later.events);
    // First page again after 10 s reloads and sees the new event.
    StgSearchBuf_Age(11);
    StgSearchResult fresh = run(1, 500, 5000, 0, 0);
    EXPECT_EQ(count_logs("[STM]search range("), 2);
    EXPECT_EQ(fresh.detection, 3u);
    free(fresh.events);
}

TEST_F(Search, At2048EventsTheNextIsDropped)
{
    // 2049 events at 256 a file need 9 files; the last event is alone in file 8.
    build(9, 256, 1);
    for (uint32_t i = 0; i < 2049; i++) {
        uint32_t f = i / 256;
        if (i % 256 == 0)
            IndxMem_SetCurrFileId((int)f);
        event_entry e = new_event(f, 10000 + i * 2, 10001 + i * 2);
        ASSERT_EQ(IndxMem_WriteEvent(&e), 0);
    }
    StgSearchResult r = run(0, 9000, 9000 + 89999);
    EXPECT_EQ(r.count, 2048u);
    // The first 2048 by start time are kept; the latest event, at 14096, is the one dropped.
    EXPECT_EQ(r.events[2047].start_time, 10000u + 2047 * 2);
    EXPECT_EQ(count_logs("max_nums(2048)"), 1);
    free(r.events);
}

TEST_F(Search, CacheLookupFindsDetectionPictures)
{
    build();
    IndxMem_SetCurrFileId(0);
    event_entry e = new_event(0, 1500, 1600);
    std::vector<uint8_t> jpeg(100, 1);
    ASSERT_EQ(IndxMem_WritePic(&e, jpeg.data(), 100), 0);
    ASSERT_EQ(IndxMem_WriteEvent(&e), 0);
    // This search fills the cache that the lookups read. Its result is freed at once, which the
    // cache does not depend on.
    free(run(1, 1000, 2000).events);
    event_entry out;
    EXPECT_EQ(StgSearchBuf_Lookup(1500, &out), 1);
    EXPECT_EQ(StgSearchBuf_Lookup(1501, &out), 0);
}

} // namespace
