// The older layout on a card folder: index-file names and padding, the
// header's two-phase update, copy repair, and the data-sync thread under
// a held storage lock.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <filesystem>

#include "app/models.h"
#include "platform/orva_time.h"

#include "card_fixture.h"
#include "platform/bytes.h"
#include "storage/card/stm_v1_store.h"
#include "storage/card/stm_v1_ops.h"
#include "storage/card/stm_v1_crossline.h"
#include "core/datastore/ds.h"
#include "core/models/models.h"

namespace {

class V1Store : public CardTest {};

TEST_F(V1Store, IndexFileNames)
{
    char buf[600];
    ASSERT_EQ(get_binary_index_file_path(1, 255, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/tmp/mnt/harddisk_1/sys00.bin");
    ASSERT_EQ(get_binary_index_file_path(1, 0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/tmp/mnt/harddisk_1/sys01.bin");
    ASSERT_EQ(get_backup_binary_index_file_path(1, 0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/tmp/mnt/harddisk_1/sys01b.bin");
    ASSERT_EQ(get_binary_index_file_path(1, 3, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/tmp/mnt/harddisk_1/sys04.bin");
    EXPECT_EQ(get_binary_index_file_path(1, 0, buf, 20), -1);
}

TEST_F(V1Store, PaddingWritesThePartitionAndBlankEntries)
{
    partition_info *p = stm_get_partition(1, 0);
    ASSERT_NE(p, nullptr);
    memset(p, 0, sizeof *p);
    p->enabled = 1;
    p->data_file_num = 2;
    p->max_entries_per_file = 256;
    p->total_event_entries = 512;
    p->data_entry_offset = 1856;
    p->index_entry_size = 80;
    ASSERT_EQ(create_invisible_file("/tmp/mnt/harddisk_1", "sys01.bin"), 0);
    ASSERT_EQ(_padding_index_file(1, "/tmp/mnt/harddisk_1/sys01.bin", 0), 0);
    auto img = read_file(card("sys01.bin"));
    ASSERT_EQ(img.size(), 1856u + 512 * 80);
    partition_info back;
    stm_partition_from_card(img.data(), &back);
    EXPECT_EQ(stm_partition_check_crc(&back), 0);
    EXPECT_EQ(back.data_file_num, 2u);
    uint8_t blank[80];
    stm_v1_entry_blank_card(blank);
    for (uint32_t s = 0; s < 512; s++)
        ASSERT_EQ(memcmp(img.data() + 1856 + s * 80, blank, 80), 0) << s;

    // Slots that start further on (the cards' usual 2048) are written from
    // there, the bytes before them zero, and the file checks.
    p->data_entry_offset = 2048;
    ASSERT_EQ(_padding_index_file(1, "/tmp/mnt/harddisk_1/sys01.bin", 0), 0);
    img = read_file(card("sys01.bin"));
    ASSERT_EQ(img.size(), 2048u + 512 * 80);
    for (size_t i = 1856; i < 2048; i++)
        ASSERT_EQ(img[i], 0) << i;
    for (uint32_t s = 0; s < 512; s++)
        ASSERT_EQ(memcmp(img.data() + 2048 + s * 80, blank, 80), 0) << s;
    EXPECT_EQ(_check_binary_index_data(1, "/tmp/mnt/harddisk_1/sys01.bin", 0), 0);
}

TEST_F(V1Store, InterruptedHeaderUpdateIsCompletedAndABadBackupIgnored)
{
    sys_info *s = stm_get_disk_sys_info(1);
    *s = *stm_get_default_sys_info();
    s->ver_major = 1;
    s->ver_minor = 0;
    ASSERT_EQ(write_sys_info("/tmp/mnt/harddisk_1", 1, s), 0);
    write_file(card("sys01.bin"), std::vector<uint8_t>(4096, 0));
    // Step 1 of the update only: the backup holds version 1.1.
    sys_info next = *s;
    next.ver_minor = 1;
    ASSERT_EQ(write_sys_info_b(1, &next), 0);
    ASSERT_EQ(check_sys_info_b(1), 0);
    sys_info got;
    ASSERT_EQ(read_sys_info_binary("/tmp/mnt/harddisk_1", 1, &got), 0);
    EXPECT_EQ(got.ver_minor, 1u);
    auto img = read_file(card("sys01.bin"));
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(img[1856 + i], 0) << i;
    // A backup whose CRC fails changes nothing.
    next.ver_minor = 7;
    ASSERT_EQ(write_sys_info_b(1, &next), 0);
    flip_byte(card("sys01.bin"), 1856 + 70);
    ASSERT_EQ(check_sys_info_b(1), 0);
    ASSERT_EQ(read_sys_info_binary("/tmp/mnt/harddisk_1", 1, &got), 0);
    EXPECT_EQ(got.ver_minor, 1u);
}

TEST_F(V1Store, AHeaderWithAnotherTextIsRefused)
{
    sys_info h = *stm_get_default_sys_info();
    memcpy(h.copyright, "Copyright SOMEONE ELSE", 23);
    ASSERT_EQ(write_sys_info("/tmp/mnt/harddisk_1", 1, &h), 0);
    sys_info got;
    EXPECT_EQ(read_sys_info_binary("/tmp/mnt/harddisk_1", 1, &got), -1);
    EXPECT_GE(count_logs("wrong copyright info."), 1);
}

// The data-sync thread takes its signals in normal context: while this
// thread holds storage semaphore 0 (which every sync pass takes), 1000
// signals arrive; nothing deadlocks, they are all taken once the lock is
// free, and the thread stops cleanly.
TEST_F(V1Store, ThousandSignalsWhileTheStorageLockIsHeld)
{
    stm_block_data_sync_signals();
    ASSERT_EQ(create_and_init_sem(), 0);
    ASSERT_EQ(disk_list_add_tail(1), 0);   // a listed disk: every pass syncs it
    ASSERT_EQ(init_write_data_sync_signals(), 0);
    ASSERT_EQ(stm_sem_lock(0), 0);
    const uint32_t before = stm_data_sync_signals();
    int sent = 0, syncs = 0;
    for (int i = 0; i < 1000; i++) {
        union sigval v;
        v.sival_int = 3;   // a release for no disk changes nothing
        if (sigqueue(getpid(), i % 2 ? SIGRTMIN + 6 : SIGRTMIN + 7, v) == 0) {
            sent++;
            syncs += i % 2;
        }
    }
    EXPECT_GT(sent, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // At most the one signal whose pass waits for the lock has been taken.
    EXPECT_LE(stm_data_sync_signals() - before, 1u);
    ASSERT_EQ(_sem_unlock(0), 0);
    auto t0 = std::chrono::steady_clock::now();
    while (stm_data_sync_signals() - before < (uint32_t)sent &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(stm_data_sync_signals() - before, (uint32_t)sent);
    // One pass per sync with one disk listed; the counter restarts after
    // every 100th (which also checks both index copies).
    EXPECT_EQ(stm_data_sync_passes(), (uint32_t)syncs % 100);
    cancel_write_data_sync_signals();
    stm_remove_sem();
}

} // namespace

#include "storage/card/stm_v1_files.h"

namespace {

TEST(V1Files, DataFileNames)
{
    // 2024-01-05 08:09:10 .. 08:10:00 (the zone is UTC here)
    orva_set_tz_offset(0);
    char buf[128];
    ASSERT_EQ(get_data_file_name_with_time(12, 1704442150, 1704442200, "zt", "mp4", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "20240105_080910_20240105_081000_zt00012.mp4");
    ASSERT_EQ(get_data_file_name_with_time(12, 1704442150, 0, "zt", "mp4", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "20240105_080910_zt00012.mp4");
    ASSERT_EQ(get_data_file_name_with_time(12, 0, 0, "zt", "mp4", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "xxxxxxxx_000000_zt00012.mp4");
    ASSERT_EQ(get_data_file_name(12, "orva", "mp4", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "orva00012.mp4");
    // An id of six digits makes a name of another length: refused.
    EXPECT_EQ(get_data_file_name(123456, "zt", "mp4", buf, sizeof buf), -1);
    EXPECT_EQ(get_data_file_name(1, "zt", "mp4", buf, 8), -1);
}

TEST(V1Files, Dates)
{
    orva_set_tz_offset(0);
    struct Case {
        stm_date d;
        int valid;
    } cases[] = {
        {{2024, 2, 29, 0, 0, 0}, 1}, {{2023, 2, 29, 0, 0, 0}, 0}, {{1969, 12, 31, 0, 0, 0}, 0},
        {{2024, 4, 31, 0, 0, 0}, 0}, {{2024, 12, 31, 23, 59, 59}, 1}, {{2024, 1, 1, 24, 0, 0}, 0},
        {{2000, 2, 29, 0, 0, 0}, 1}, {{1900, 2, 29, 0, 0, 0}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stm_date_valid(&c.d), c.valid) << c.d.year << "-" << c.d.month << "-" << c.d.day;
    EXPECT_EQ(stm_day_start(2024, 1, 5), 1704412800u);
    EXPECT_EQ(stm_day_end(2024, 1, 5), 1704412800u + 86399);
    EXPECT_EQ(stm_day_start(2023, 2, 29), 0u);
    stm_date back;
    ASSERT_EQ(stm_date_from_utc(1704442150, &back), 0);
    EXPECT_EQ(back.hour, 8);
    EXPECT_EQ(back.second, 10);
    char text[9];
    ASSERT_EQ(stm_date_text(2024, 1, 5, text), 0);
    EXPECT_STREQ(text, "202415");
}

TEST(V1Files, WriteAccounting)
{
    partition_info p;
    memset(&p, 0, sizeof p);
    p.space_info.avail = 1000;
    stm_file_info f;
    memset(&f, 0, sizeof f);
    int changed = 0;
    stm_v1_account_write(&p, &f, 600, 50, &changed);
    stm_v1_account_write(&p, &f, 600, 40, &changed);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(p.overlap_time, 50u);
    EXPECT_EQ(f.used_bytes, 1200u);
    EXPECT_EQ(f.end_time, 50u);
    EXPECT_EQ(p.space_info.avail, 0u);   // not below 0
    p.overlap_status = 1;
    p.space_info.avail = 500;
    stm_v1_account_write(&p, &f, 100, 60, &changed);
    EXPECT_EQ(p.space_info.avail, 500u);   // an overlapping card keeps it
}

TEST_F(V1Store, NextFileSkipsMissingFilesAndDirectories)
{
    partition_info *p = stm_get_partition(1, 0);
    memset(p, 0, sizeof *p);
    p->data_file_num = 4;
    p->cur_file_id = 0;
    // file 0 missing, file 1 a directory, files 2 and 3 regular files
    char prefix[8];
    ASSERT_EQ(stm_v1_data_prefix(prefix, sizeof prefix), 0);
    const std::string px = prefix;
    std::filesystem::create_directories(card("xxxxxxxx_000000_" + px + "00001.mp4"));
    write_file(card("20261220_080000_20261220_080020_" + px + "00002.mp4"), std::vector<uint8_t>(16, 0));
    write_file(card("xxxxxxxx_000000_" + px + "00003.mp4"), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(stm_v1_next_file(1, 0, 0), 2);
    EXPECT_EQ(p->file_in_use[0], 2);
    EXPECT_EQ(p->cur_file_id, 3);
    EXPECT_EQ(stm_v1_next_file(1, 0, 0), 3);
    // cur_file_id at the end: -1 without looking at any file (no wrap)
    EXPECT_EQ(stm_v1_next_file(1, 0, 0), -1);
}

} // namespace

namespace {

struct TmpFile {
    std::string path;
    int fd;
    TmpFile()
    {
        char t[] = "/tmp/v1w.XXXXXX";
        fd = mkstemp(t);
        path = t;
    }
    ~TmpFile()
    {
        close(fd);
        unlink(path.c_str());
    }
};

TEST(V1Writes, PartitionWriteSkipsChangesOfTheRunningFieldsOnly)
{
    TmpFile f;
    partition_info p;
    memset(&p, 0, sizeof p);
    p.data_file_num = 4;
    p.max_entries_per_file = 16;
    p.space_info.avail = 1000;
    ASSERT_EQ(write_partition_info_binary(f.fd, &p), 0);
    struct Case {
        const char *name;
        void (*change)(partition_info *);
        int rc;
    } cases[] = {
        {"nothing", [](partition_info *) {}, 1},
        {"avail", [](partition_info *x) { x->space_info.avail = 10; }, 1},
        {"cur_file_id", [](partition_info *x) { x->cur_file_id = 3; }, 1},
        {"file_in_use", [](partition_info *x) { x->file_in_use[0] = 2; x->file_in_use[1] = 1; }, 1},
        {"overlap", [](partition_info *x) { x->overlap_status = 1; }, 0},
        {"calendar", [](partition_info *x) { x->calendar[7] |= 4; }, 0},
    };
    for (const auto &c : cases) {
        partition_info q = p;
        c.change(&q);
        EXPECT_EQ(write_partition_info_binary(f.fd, &q), c.rc) << c.name;
        if (c.rc == 0) {
            ASSERT_EQ(write_partition_info_binary(f.fd, &p), 0);   // back to the base record
        }
    }
}

TEST(V1Writes, ClearingAFileBlanksItsRangeInBothCopiesAcrossTheWrap)
{
    TmpFile m, b;
    const uint32_t ring = 10;
    std::vector<uint8_t> slots(2048 + ring * 80, 0);
    for (uint32_t s = 0; s < ring; s++) {
        stm_v1_entry e;
        memset(&e, 0, sizeof e);
        e.position = s;
        e.start_time = 100 + s;
        e.file_id = s >= 7 || s < 2 ? 1 : 0;
        stm_v1_entry_set_crc(&e);
        stm_v1_entry_to_card(&e, slots.data() + 2048 + s * 80);
    }
    ASSERT_EQ(pwrite(m.fd, slots.data(), slots.size(), 0), (ssize_t)slots.size());
    ASSERT_EQ(pwrite(b.fd, slots.data(), slots.size(), 0), (ssize_t)slots.size());
    stm_index_block blk;
    ASSERT_EQ(stm_index_block_init(&blk, 0, 2, ring), 0);
    blk.range[0] = {2, 7};
    blk.range[1] = {7, 2};
    ASSERT_EQ(clear_event_entries_by_file_id(&blk, 2048, m.fd, b.fd, 1, _clear_event_entries), 0);
    ASSERT_EQ(clear_event_entries_by_file_id(&blk, 2048, m.fd, -1, 0, mark_event_entries_deleted), 0);
    for (int fd : {m.fd, b.fd}) {
        std::vector<uint8_t> got(slots.size());
        ASSERT_EQ(pread(fd, got.data(), got.size(), 0), (ssize_t)got.size());
        for (uint32_t s = 0; s < ring; s++) {
            const uint8_t *slot = got.data() + 2048 + s * 80;
            bool file1 = s >= 7 || s < 2;
            EXPECT_EQ(stm_event_slot_is_blank(slot), file1 ? 1 : 0) << s;
            if (!file1) {
                stm_v1_entry e;
                stm_v1_entry_from_card(slot, &e);
                EXPECT_EQ(stm_v1_entry_check_crc(&e), 0);
                EXPECT_EQ(e.deleted, fd == m.fd ? 1u : 0u) << s;
            }
        }
    }
    stm_index_block_free(&blk);
    // One entry marked deleted at its slot.
    stm_v1_entry e;
    memset(&e, 0, sizeof e);
    e.position = 4;
    e.disk_id = 1;
    e.start_time = 5;
    ASSERT_EQ(mark_event_deleted(b.fd, 2048, &e), 0);
    uint8_t card[80];
    ASSERT_EQ(pread(b.fd, card, 80, 2048 + 4 * 80), 80);
    stm_v1_entry got;
    stm_v1_entry_from_card(card, &got);
    EXPECT_EQ(got.deleted, 1u);
    EXPECT_EQ(got.disk_id, 0u);
    EXPECT_EQ(stm_v1_entry_check_crc(&got), 0);
}

TEST(V1Utils, ProgramsRunFromAnArgumentListWithoutAShell)
{
    const char *ok[] = {"test", "a;b", "=", "a;b", nullptr};
    EXPECT_EQ(formatted_exec(ok), 0);
    const char *no[] = {"false", nullptr};
    EXPECT_NE(formatted_exec(no), 0);
    // A shell line as one argument is a program name that does not exist.
    const char *line[] = {"true; false", nullptr};
    EXPECT_NE(formatted_exec(line), 0);
    const char *empty[] = {nullptr};
    EXPECT_EQ(formatted_exec(empty), -1);
    uint64_t a = stm_monotonic_ms();
    EXPECT_GT(a, 0u);
}

} // namespace

namespace {

TEST_F(V1Store, CalendarRebuiltFromTheIndex)
{
    orva_set_tz_offset(0);
    partition_info p;
    memset(&p, 0, sizeof p);
    p.index_entry_size = 80;
    p.data_file_num = 2;
    p.max_entries_per_file = 4;
    p.total_event_entries = 8;
    p.data_entry_offset = 2048;
    p.calendar[0] = 0xFFFFFFFF;   // stale bits go
    stm_partition_set_crc(&p);
    std::vector<uint8_t> img(2048 + 8 * 80, 0);
    stm_partition_to_card(&p, img.data());
    const uint32_t days[] = {1797753600, 1797753600 + 86400, 4102444800u /* 2100 */};
    for (uint32_t s = 0; s < 8; s++) {
        stm_v1_entry e;
        if (s < 3) {
            memset(&e, 0, sizeof e);
            e.start_time = days[s];
            e.end_time = days[s] + 10;
            e.position = s;
            stm_v1_entry_set_crc(&e);
        } else {
            stm_v1_entry_blank(&e);
        }
        stm_v1_entry_to_card(&e, img.data() + 2048 + s * 80);
    }
    write_file(card("sys01.bin"), img);
    ASSERT_EQ(rebuild_cal_index(1, 0), 0);
    partition_info *pp = stm_get_partition(1, 0);
    int d0 = stm_cal_day_of_date(2026, 12, 20), d1 = stm_cal_day_of_date(2026, 12, 21);
    int set = 0;
    for (int b = 0; b < 435 * 32; b++)
        set += stm_cal_test(pp->calendar, b);
    EXPECT_EQ(set, 2);
    EXPECT_TRUE(stm_cal_test(pp->calendar, d0));
    EXPECT_TRUE(stm_cal_test(pp->calendar, d1));
}

} // namespace

namespace {

TEST_F(V1Store, CurrentIndexWriteReachesBothCopiesAndRestoresAMissingOne)
{
    partition_info *p = stm_get_partition(1, 0);
    memset(p, 0, sizeof *p);
    p->enabled = 1;
    p->data_file_num = 2;
    p->max_entries_per_file = 8;
    p->total_event_entries = 16;
    p->data_entry_offset = 1856;
    p->index_entry_size = 80;
    for (const char *name : {"sys01.bin", "sys01b.bin"}) {
        ASSERT_EQ(create_invisible_file("/tmp/mnt/harddisk_1", name), 0);
        ASSERT_EQ(_padding_index_file(1, (std::string("/tmp/mnt/harddisk_1/") + name).c_str(), 0), 0);
    }
    ASSERT_EQ(stm_entry_cache_alloc(0, 0), 0);
    stm_v1_file ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.disk_id = 1;
    ctx.file_id = -1;
    ctx.index_fd = open(card("sys01.bin").c_str(), O_RDWR);
    ASSERT_GE(ctx.index_fd, 0);
    for (uint32_t i = 0; i < 3; i++) {
        stm_entry_node *n = get_usable_entry_node_from_cache(&ctx);
        ASSERT_NE(n, nullptr);
        n->entry.magic = 0;
        n->entry.position = 5 + i;
        n->entry.start_time = 1000 + i;
        n->entry.end_time = 1001 + i;
        n->dirty = 1;
        n->closed = i == 0;
    }
    stm_entry_cache_lock(0, 0);
    ASSERT_EQ(write_cur_index_binary(&ctx, 0), 0);
    stm_entry_cache_unlock(0, 0);
    EXPECT_EQ(stm_entry_cache_used(0, 0), 2u);   // the closed node went back
    auto m = read_file(card("sys01.bin")), b = read_file(card("sys01b.bin"));
    EXPECT_EQ(m, b);
    for (uint32_t i = 0; i < 3; i++) {
        stm_v1_entry e;
        stm_v1_entry_from_card(m.data() + 1856 + (5 + i) * 80, &e);
        EXPECT_EQ(e.start_time, 1000 + i);
        EXPECT_EQ(stm_v1_entry_check_crc(&e), 0);
    }
    // The backup gone: the next write restores it from the main file.
    std::filesystem::remove(card("sys01b.bin"));
    stm_entry_node *n = stm_entry_cache_first_used(0, 0);
    ASSERT_NE(n, nullptr);
    n->entry.end_time = 2000;
    n->dirty = 1;
    stm_entry_cache_lock(0, 0);
    EXPECT_EQ(write_cur_index_binary(&ctx, 1), 0);
    stm_entry_cache_unlock(0, 0);
    EXPECT_EQ(stm_entry_cache_used(0, 0), 0u);   // flush-all
    EXPECT_EQ(read_file(card("sys01b.bin")), read_file(card("sys01.bin")));
    close(ctx.index_fd);
    stm_entry_cache_free(0, 0);
}

} // namespace

#include <dirent.h>

#include "storage/card/stm_file.h"
#include "storage/card/stm_v1_files.h"

namespace {

int open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d && readdir(d))
        n++;
    if (d)
        closedir(d);
    return n;
}

class V1Contexts : public CardTest {
protected:
    void SetUp() override
    {
        CardTest::SetUp();
        ASSERT_EQ(create_and_init_sem(), 0);   // before the table is filled: it sets the table up
        ASSERT_EQ(stm_v1_data_prefix(prefix_, sizeof prefix_), 0);
        partition_info *p = stm_get_partition(1, 0);
        memset(p, 0, sizeof *p);
        p->enabled = 1;
        p->data_file_num = 4;
        p->max_entries_per_file = 8;
        p->total_event_entries = 32;
        p->data_entry_offset = 1856;
        p->index_entry_size = 80;
        for (const char *name : {"sys01.bin", "sys01b.bin"}) {
            ASSERT_EQ(create_invisible_file("/tmp/mnt/harddisk_1", name), 0);
            ASSERT_EQ(_padding_index_file(1, (std::string("/tmp/mnt/harddisk_1/") + name).c_str(), 0), 0);
        }
        stm_get_disk(1)->id = 1;
    }
    void TearDown() override
    {
        stm_remove_sem();
        CardTest::TearDown();
    }
    std::string video(uint32_t id) const
    {
        char buf[64];
        snprintf(buf, sizeof buf, "xxxxxxxx_000000_%s%05u.mp4", prefix_, id);
        return card(buf);
    }
    static stm_v1_file context(int file_id, int mode = 0)
    {
        stm_v1_file c;
        memset(&c, 0, sizeof c);
        c.disk_id = 1;
        c.type = 0;
        c.mode = (uint32_t)mode;
        c.file_id = file_id;
        c.data_fd = c.index_fd = -1;
        return c;
    }
    char prefix_[8] = {0};
};

// Both descriptors or none: a missing data file or a missing index file
// leaves the context closed, nothing created and no descriptor behind.
TEST_F(V1Contexts, OpenGivesBothDescriptorsOrNone)
{
    write_file(video(1), std::vector<uint8_t>(16, 0));
    const int fds = open_fds();
    stm_v1_file c = context(1);
    ASSERT_EQ(open_storage_ctx_fd_photo(&c, O_RDWR, 0), 0);
    EXPECT_GE(c.data_fd, 0);
    EXPECT_GE(c.index_fd, 0);
    EXPECT_EQ(close_storage_ctx_fd(&c), 0);
    EXPECT_EQ(c.data_fd, -1);
    EXPECT_EQ(c.index_fd, -1);
    EXPECT_EQ(close_storage_ctx_fd(&c), -1);
    EXPECT_EQ(count_logs("[STM]fd has been already closed"), 1);
    // index only
    ASSERT_EQ(open_storage_ctx_fd_photo(&c, O_RDONLY, 1), 0);
    EXPECT_EQ(c.data_fd, -1);
    EXPECT_GE(c.index_fd, 0);
    EXPECT_EQ(close_storage_ctx_fd_quiet(&c), 0);
    EXPECT_EQ(c.index_fd, -1);
    EXPECT_EQ(open_fds(), fds);

    struct Case {
        int file_id;
        bool remove_index;
        const char *why;
    } cases[] = {
        {2, false, "data file missing"},
        {-1, false, "no file id"},
        {1, true, "index file missing"},
    };
    for (const Case &k : cases) {
        if (k.remove_index)
            std::filesystem::remove(card("sys01.bin"));
        stm_v1_file h = context(k.file_id);
        EXPECT_EQ(open_storage_ctx_fd_photo(&h, O_RDWR | O_CREAT, 0), -1) << k.why;
        EXPECT_EQ(h.data_fd, -1) << k.why;
        EXPECT_EQ(h.index_fd, -1) << k.why;
        EXPECT_EQ(open_fds(), fds) << k.why;
    }
    EXPECT_FALSE(std::filesystem::exists(video(2)));
    EXPECT_FALSE(std::filesystem::exists(card("sys01.bin")));
    // without the disk's header nothing is opened
    stm_v1_file none = context(1);
    none.disk_id = STM_DISK_NONE;
    EXPECT_EQ(open_storage_ctx_fd_photo(&none, O_RDWR, 0), -1);
    EXPECT_EQ(close_storage_ctx_fd(&none), -1);
}

TEST_F(V1Contexts, SkipRule)
{
    std::filesystem::create_directories(video(1));
    write_file(video(2), std::vector<uint8_t>(64, 0));   // not an MP4 file
    const stm_type_param *pic = stm_get_type_param(1);
    ASSERT_NE(pic, nullptr);
    write_file(card(std::string(prefix_) + "00000." + pic->ext), std::vector<uint8_t>(16, 0));
    struct Case {
        int disk, type;
        uint32_t id;
        int mode;
        int skip, flag;
    } cases[] = {
        {1, 0, 0, 0, 1, 1},   // missing: skipped, flagged
        {1, 0, 1, 0, 1, 0},   // a directory
        {1, 0, 2, 0, 0, 0},   // a regular file
        {1, 0, 2, 1, 1, 0},   // ... refused by the MP4 check for writing
        {1, 1, 0, 0, 0, 0},   // picture files carry the short name
        {1, 1, 1, 0, 1, 1},
        {2, 0, 2, 0, 1, 0},   // a disk that is not registered
    };
    for (const Case &k : cases) {
        int flag = 0;
        EXPECT_EQ(check_skip_curr_file(k.disk, k.type, k.id, k.mode, &flag), k.skip)
            << k.disk << "/" << k.type << "/" << k.id << "/" << k.mode;
        EXPECT_EQ(flag, k.flag) << k.disk << "/" << k.type << "/" << k.id << "/" << k.mode;
    }
    EXPECT_EQ(count_logs("[STM]file is a dir, skip to next."), 1);
    EXPECT_EQ(count_logs("[STM]skip to next unused file."), 1);
    EXPECT_TRUE(std::filesystem::is_directory(video(1)));
    EXPECT_FALSE(std::filesystem::exists(video(0)));
}

// A sync pass writes the index state of the disk's contexts open for
// writing; a context open for reading writes nothing (its read-only index
// descriptor would otherwise fail as a bad main copy).
TEST_F(V1Contexts, SyncPassWritesTheOpenWritingContexts)
{
    ASSERT_EQ(init_stm_files_structure(), 0);
    ASSERT_EQ(disk_list_add_tail(1), 0);
    ASSERT_EQ(stm_entry_cache_alloc(0, 0), 0);
    write_file(card("sys00.bin"), std::vector<uint8_t>(512, 0));   // a header is there
    const auto before = read_file(card("sys01.bin"));
    const int id = stm_get_free_id();
    ASSERT_GE(id, 0);
    ASSERT_EQ(alloc_stm_file(id), 0);
    stm_v1_file *f = stm_get_file(id);
    ASSERT_NE(f, nullptr);
    stm_file_reset(f, 1);
    f->disk_id = 1;
    f->file_id = -1;
    ASSERT_EQ(open_storage_ctx_fd_photo(f, O_RDONLY, 1), 0);
    stm_file_link(f);
    stm_entry_node *n = get_usable_entry_node_from_cache(f);
    ASSERT_NE(n, nullptr);
    n->entry.magic = 0;
    n->entry.position = 3;
    n->entry.start_time = 5000;
    n->entry.end_time = 5010;
    n->dirty = 1;
    stm_data_sync_all();
    EXPECT_EQ(n->dirty, 1);
    EXPECT_EQ(read_file(card("sys01.bin")), before);
    EXPECT_EQ(read_file(card("sys01b.bin")), before);

    close_storage_ctx_fd(f);
    f->mode = 1;
    ASSERT_EQ(open_storage_ctx_fd_photo(f, O_RDWR, 1), 0);
    stm_data_sync_all();
    EXPECT_EQ(n->dirty, 0);
    const auto m = read_file(card("sys01.bin"));
    EXPECT_EQ(m, read_file(card("sys01b.bin")));
    stm_v1_entry e;
    stm_v1_entry_from_card(m.data() + 1856 + 3 * 80, &e);
    EXPECT_EQ(e.start_time, 5000u);
    EXPECT_EQ(stm_v1_entry_check_crc(&e), 0);
    free_stm_file(id);
    stm_entry_cache_free(0, 0);
    deinit_stm_files_structure();
}

// SIGRTMIN+7 from send_close_fd_signal, taken on the data-sync thread: the
// disk's contexts are closed and unlinked and their users dropped; another
// disk's release leaves them.
TEST_F(V1Contexts, ReleaseSignalClosesTheDisksContexts)
{
    stm_block_data_sync_signals();
    stm_module_param mp{1, 0, "v1ctx"};
    ASSERT_EQ(stm_module_init(&mp), 0);
    write_file(video(1), std::vector<uint8_t>(16, 0));
    stm_disk *d = stm_get_disk(1);
    const int id = stm_get_free_id();
    ASSERT_EQ(alloc_stm_file(id), 0);
    stm_v1_file *f = stm_get_file(id);
    stm_file_reset(f, 1);
    f->disk_id = 1;
    f->file_id = 1;
    ASSERT_EQ(open_storage_ctx_fd_photo(f, O_RDONLY, 0), 0);
    stm_disk_ref_take(d);
    stm_file_link(f);
    const int refs = d->ref;

    auto released = [&] {
        stm_files_lock();
        bool r = f->disk_id == STM_DISK_NONE;
        stm_files_unlock();
        return r;
    };
    auto wait_signals = [](uint32_t n) {
        auto t0 = std::chrono::steady_clock::now();
        while (stm_data_sync_signals() < n && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    stm_subscriber self{};
    self.pid = (uint32_t)getpid();
    const uint32_t s0 = stm_data_sync_signals();
    EXPECT_EQ(send_close_fd_signal(nullptr, 1), -1);
    stm_subscriber nobody{};
    EXPECT_EQ(send_close_fd_signal(&nobody, 1), -1);
    ASSERT_EQ(send_close_fd_signal(&self, 2), 0);
    wait_signals(s0 + 1);
    EXPECT_FALSE(released());
    ASSERT_EQ(send_close_fd_signal(&self, 1), 0);
    wait_signals(s0 + 2);
    EXPECT_TRUE(released());
    stm_files_lock();
    EXPECT_EQ(f->data_fd, -1);
    EXPECT_EQ(f->index_fd, -1);
    stm_files_unlock();
    EXPECT_EQ(d->ref, refs - 1);
    EXPECT_EQ(count_logs("[STM]send SIGPRIV_RELEASE_DISK to pid("), 2);
    free_stm_file(id);
    EXPECT_EQ(d->ref, refs - 1);   // the user was dropped once
    stm_module_deinit();
}

} // namespace

#include <sys/stat.h>

namespace {

// A card written by the generator into the card folder (1 MiB data files
// of 16 entries, 12 events over the first three), tables rebuilt.
class V1GenCard : public CardTest {
protected:
    void SetUp() override
    {
        CardTest::SetUp();
        ASSERT_EQ(create_and_init_sem(), 0);
        dir_ = card("");
        const std::string cmd = std::string("/usr/bin/python3 ") + ORVA_OLDCARD_GEN + " gen " + dir_ +
                                " --files 4 --file-size 1048576 --min-event-size 65536 --events 12 --used-files 3"
                                " >/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0);
        stm_get_disk(1)->id = 1;
        ASSERT_EQ(check_binary_index_file(1, STM_SYS_PSEUDO_TYPE, 1), 0);
        ASSERT_EQ(calc_file_info_and_index_block_by_event_entry(1, 1), 0);
        ASSERT_EQ(init_stm_files_structure(), 0);
        ASSERT_EQ(stm_entry_cache_alloc(0, 0), 0);
    }
    void TearDown() override
    {
        stm_entry_cache_free(0, 0);
        deinit_stm_files_structure();
        stm_remove_sem();
        CardTest::TearDown();
    }
    // A writing context on the video index, linked on disk 1.
    stm_v1_file *open_context(int &id)
    {
        id = stm_get_free_id();
        if (id < 0 || alloc_stm_file(id) != 0)
            return nullptr;
        stm_v1_file *f = stm_get_file(id);
        stm_file_reset(f, 1);
        f->disk_id = 1;
        f->mode = 1;
        if (open_storage_ctx_fd_photo(f, O_RDWR, 1) != 0)
            return nullptr;
        stm_file_link(f);
        return f;
    }
    // Non-blank slots of data file f in an index image.
    static int slots_of(const std::vector<uint8_t> &img, uint32_t f)
    {
        partition_info p;
        stm_partition_from_card(img.data(), &p);
        int n = 0;
        for (uint32_t s = 0; s < p.total_event_entries; s++) {
            const uint8_t *e = img.data() + p.data_entry_offset + (size_t)s * 80;
            if (stm_event_slot_is_blank(e))
                continue;
            stm_v1_entry v;
            stm_v1_entry_from_card(e, &v);
            n += v.file_id == f;
        }
        return n;
    }
    std::string dir_;
};

// The main index file restored from its backup while a context holds it:
// the check gives the context a descriptor on the new file, unless asked
// not to.
TEST_F(V1GenCard, RestoredIndexFileIsReopenedForOpenContexts)
{
    int id;
    stm_v1_file *f = open_context(id);
    ASSERT_NE(f, nullptr);
    struct stat st;
    for (int no_reopen : {1, 0}) {
        std::filesystem::remove(card("sys01.bin"));
        ASSERT_EQ(check_binary_index_file(1, 0, no_reopen), 0);
        ASSERT_EQ(read_file(card("sys01.bin")), read_file(card("sys01b.bin")));
        ASSERT_EQ(fstat(f->index_fd, &st), 0);
        if (no_reopen) {
            EXPECT_EQ(st.st_nlink, 0u) << "the context still holds the removed file";
            continue;
        }
        struct stat now;
        ASSERT_EQ(stat(card("sys01.bin").c_str(), &now), 0);
        EXPECT_EQ(st.st_ino, now.st_ino);
        EXPECT_EQ(count_logs("[STM]new fd "), 1);
    }
    // the index state now reaches the card through it
    stm_entry_cache_lock(0, 0);
    EXPECT_EQ(write_cur_index_binary(f, 0), 0);
    stm_entry_cache_unlock(0, 0);
    free_stm_file(id);
}

// Emptying the oldest data file (the one the ring reuses next): its record
// blank, its slots blank in both copies, its range empty; the other files
// keep theirs and every CRC holds. A file in the middle of the ring cannot
// be emptied and is left as it was.
TEST_F(V1GenCard, ClearAllEntriesInFile)
{
    int id;
    stm_v1_file *f = open_context(id);
    ASSERT_NE(f, nullptr);
    const auto before = read_file(card("sys01.bin"));
    const int keep1 = slots_of(before, 1), keep2 = slots_of(before, 2);
    ASSERT_GT(slots_of(before, 0), 0);
    ASSERT_GT(keep1, 0);
    EXPECT_EQ(clear_all_entries_in_file_binary(1, f, 1), -1);
    EXPECT_EQ(read_file(card("sys01.bin")), before);
    EXPECT_NE(get_file_info_entry(1, 0, 1)->magic, STM_EVENT_MAGIC_BLANK);

    ASSERT_EQ(clear_all_entries_in_file_binary(1, f, 0), 0);
    stm_file_info *fi = get_file_info_entry(1, 0, 0);
    ASSERT_NE(fi, nullptr);
    EXPECT_EQ(fi->magic, STM_EVENT_MAGIC_BLANK);
    EXPECT_EQ(stm_file_info_check_crc(fi), 0);
    stm_index_block b;
    ASSERT_EQ(stm_v1_get_block(1, 0, &b), 0);
    EXPECT_EQ(b.range[0].first_pos, b.range[0].next_pos);
    EXPECT_EQ(b.first_pos, b.range[1].first_pos);
    stm_index_block_free(&b);
    const auto m = read_file(card("sys01.bin")), k = read_file(card("sys01b.bin"));
    EXPECT_EQ(m, k);
    EXPECT_EQ(slots_of(m, 0), 0);
    EXPECT_EQ(slots_of(m, 1), keep1);
    EXPECT_EQ(slots_of(m, 2), keep2);
    const std::string chk = std::string("/usr/bin/python3 ") + ORVA_OLDCARD_GEN + " check " + dir_ + " >/dev/null";
    EXPECT_EQ(system(chk.c_str()), 0);
    // bad arguments
    EXPECT_EQ(clear_all_entries_in_file_binary(1, nullptr, 1), -1);
    EXPECT_EQ(clear_all_entries_in_file_binary(1, f, 4), -1);
    EXPECT_EQ(clear_all_entries_in_file_binary(2, f, 1), -1);
    free_stm_file(id);
}

// The block-info records read back into a caller's table; a record that
// does not hold frees the table, and a count that does not fit the file is
// refused before anything is allocated.
TEST_F(V1GenCard, BlockInfoRecordsReadIntoTheCallersTable)
{
    auto img = read_file(card("sys01.bin"));
    partition_info p;
    stm_partition_from_card(img.data(), &p);
    ASSERT_EQ(p.block_info_num, 1u);
    ASSERT_GE(p.data_entry_offset, 1856u + 16u);
    // The card keeps no records (offset 0): the rebuilt one is given.
    int fd = open(card("sys01.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    stm_block_info *table = nullptr;
    ASSERT_EQ(read_index_block_info_binary(fd, 1, 0, &table), 0);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(stm_block_info_check(&table[0], 0, 0), 0);
    EXPECT_EQ(table[0].block_count, p.index_block_num);
    const stm_block_info rebuilt = table[0];
    close(fd);

    // A file that holds its record (after the partition) reads it back; a
    // count that does not fit is refused and the table left as it was; a
    // record that does not hold frees the table.
    auto put_u32 = [](std::vector<uint8_t> &v, size_t off, uint32_t x) { put_be32(v.data() + off, x); };
    std::vector<uint8_t> held = img;
    put_u32(held, 68, 1856);   // block_info_offset
    stm_block_info_to_card(&rebuilt, held.data() + 1856);
    std::vector<uint8_t> big = held;
    put_u32(big, 60, 1u << 30);   // block_info_num
    std::vector<uint8_t> bad = held;
    bad[1856 + 4] ^= 0x40;
    struct Case {
        const char *name;
        const std::vector<uint8_t> *img;
        int rc;
        bool table_left;
    } cases[] = {{"held", &held, 0, true}, {"count too large", &big, -1, true}, {"bad record", &bad, -1, false}};
    for (const Case &k : cases) {
        write_file(card("copy.bin"), *k.img);
        fd = open(card("copy.bin").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(read_index_block_info_binary(fd, 1, 0, &table), k.rc) << k.name;
        EXPECT_EQ(table != nullptr, k.table_left) << k.name;
        if (k.rc == 0) {
            EXPECT_EQ(memcmp(&table[0], &rebuilt, sizeof rebuilt), 0) << k.name;
        }
        close(fd);
    }
    free(table);
}

} // namespace

namespace {

// The header's back-end word chooses the operations row: 0 is the binary
// index files, with every slot filled; others have none.
TEST_F(V1GenCard, IndexOperationsChosenByTheHeadersBackEnd)
{
    EXPECT_EQ(stm_get_index_ops(0), &binary_index_ops);
    EXPECT_EQ(stm_get_index_ops(1), nullptr);
    const auto *slots = reinterpret_cast<void *const *>(&binary_index_ops);
    for (size_t i = 0; i < sizeof binary_index_ops / sizeof(void *); i++)
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
    sys_info *h = stm_get_disk_sys_info(1);
    ASSERT_NE(h, nullptr);
    h->index_backend = 0;
    EXPECT_EQ(stm_disk_index_ops(1), &binary_index_ops);
    h->index_backend = 1;
    EXPECT_EQ(stm_disk_index_ops(1), nullptr);
    EXPECT_EQ(count_logs("[STM]index_fop is null"), 1);
    EXPECT_EQ(stm_disk_index_ops(3), nullptr);
    h->index_backend = 0;

    // open and close through the row
    const stm_index_ops *ops = stm_disk_index_ops(1);
    int fd = ops->open_file(1, 0, nullptr, O_RDONLY);
    ASSERT_GE(fd, 0);
    partition_info p;
    ASSERT_EQ(ops->read_partition(1, "/tmp/mnt/harddisk_1/sys01b.bin", 0, &p), 0);
    EXPECT_EQ(p.data_file_num, 4u);
    ops->close_file(fd);
    ops->close_file(-1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// The type's blocks copied into a caller's table in the shared-table form
// ((data_file_num + 6) x 8 bytes a block); they read back as the block held,
// CRC included. A partition that counts other blocks than held is refused.
TEST_F(V1GenCard, BlockDataCopiedIntoTheCallersTable)
{
    stm_index_block held;
    ASSERT_EQ(stm_v1_get_block(1, 0, &held), 0);
    uint8_t *table = nullptr;
    size_t size = 0;
    ASSERT_EQ(read_index_block_data_binary(-1, 1, 0, &table, &size), 0);
    ASSERT_EQ(size, (4u + 6u) * 8u);
    stm_index_block back;
    ASSERT_EQ(stm_index_block_from_image(table, size, &back), 0);
    EXPECT_EQ(stm_index_block_check_crc(&back), 0);
    EXPECT_EQ(back.crc, held.crc);
    EXPECT_EQ(back.first_pos, held.first_pos);
    EXPECT_EQ(back.next_pos, held.next_pos);
    EXPECT_EQ(back.block_entry_num, 64u);
    EXPECT_EQ(memcmp(back.range, held.range, 4 * sizeof(stm_range)), 0);
    for (size_t i = 36; i < 48; i++)
        EXPECT_EQ(table[i], 0) << "reserved byte " << i;
    stm_index_block_free(&back);
    stm_index_block_free(&held);

    partition_info *p = stm_get_partition(1, 0);
    const uint32_t blocks = p->index_block_num;
    p->index_block_num = 2;
    uint8_t *kept = table;
    EXPECT_EQ(read_index_block_data_binary(-1, 1, 0, &table, &size), -1);
    EXPECT_EQ(table, kept);
    p->index_block_num = blocks;
    EXPECT_EQ(read_index_block_data_binary(-1, 1, 2, &table, &size), -1);   // no crossline tables
    EXPECT_EQ(read_index_block_data_binary(-1, 1, 0, nullptr, &size), -1);
    free(table);
    // a truncated image is refused
    EXPECT_NE(stm_index_block_from_image(kept, 40, &back), 0);
}

// Per data file: its record, and all its entries (in slot order, a buffer
// of size / 80 entries at a time); a file without events gives none.
TEST_F(V1GenCard, FileRecordAndAllEventsOfAFile)
{
    const auto img = read_file(card("sys01.bin"));
    int fd = open(card("sys01.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    stm_file_info fi;
    stm_file_ref ref{fd, 1, 1, 0};
    ASSERT_EQ(read_file_info_binary(&ref, &fi), 0);
    EXPECT_EQ(memcmp(&fi, get_file_info_entry(1, 0, 1), sizeof fi), 0);
    stm_file_ref closed{-1, 1, 1, 0}, beyond{fd, 1, 4, 0};
    EXPECT_EQ(read_file_info_binary(&closed, &fi), -1);
    EXPECT_EQ(read_file_info_binary(&beyond, &fi), -1);

    uint8_t *buf = nullptr;
    for (uint32_t f = 0; f < 4; f++) {
        ref.file_id = f;
        int n = read_all_events_in_file_binary(&ref, &buf, 0);
        EXPECT_EQ(n, slots_of(img, f)) << "file " << f;
        uint32_t last = 0;
        for (int i = 0; i < n; i++) {
            stm_v1_entry e;
            stm_v1_entry_from_card(buf + (size_t)i * 80, &e);
            EXPECT_EQ(e.file_id, f);
            EXPECT_GE(e.start_time, last);
            last = e.start_time;
        }
    }
    ref.file_id = 0;
    ASSERT_GT(slots_of(img, 0), 2);
    EXPECT_EQ(read_all_events_in_file_binary(&ref, &buf, 2 * 80), 2);
    EXPECT_EQ(read_all_events_in_file_binary(&ref, &buf, 40), -1);
    EXPECT_EQ(read_all_events_in_file_binary(&closed, &buf, 0), -1);
    free(buf);
    close(fd);
}

// Marking a file's entries deleted: every slot of its range in both copies
// carries the deleted word with a valid CRC, the other files' slots are
// untouched, and the searches no longer find them.
TEST_F(V1GenCard, FileEntriesMarkedDeletedInBothCopies)
{
    int id;
    stm_v1_file *f = open_context(id);
    ASSERT_NE(f, nullptr);
    const auto before = read_file(card("sys01.bin"));
    const int n1 = slots_of(before, 1);
    ASSERT_GT(n1, 0);
    ASSERT_EQ(mark_all_entries_deleted_by_file_id(1, f, 1), 0);
    const auto m = read_file(card("sys01.bin")), k = read_file(card("sys01b.bin"));
    EXPECT_EQ(m, k);
    partition_info p;
    stm_partition_from_card(m.data(), &p);
    int deleted = 0;
    for (uint32_t s = 0; s < p.total_event_entries; s++) {
        const size_t off = p.data_entry_offset + (size_t)s * 80;
        if (stm_event_slot_is_blank(m.data() + off))
            continue;
        stm_v1_entry e;
        stm_v1_entry_from_card(m.data() + off, &e);
        EXPECT_EQ(stm_v1_entry_check_crc(&e), 0);
        EXPECT_EQ(e.deleted, e.file_id == 1 ? 1u : 0u) << "slot " << s;
        if (e.file_id != 1) {
            EXPECT_EQ(memcmp(m.data() + off, before.data() + off, 80), 0);
        }
        deleted += e.deleted != 0;
    }
    EXPECT_EQ(deleted, n1);
    stm_event_table t;
    ASSERT_EQ(stm_event_table_init(&t, 100, 0, 0), 0);
    int fd = open(card("sys01.bin").c_str(), O_RDONLY);
    ASSERT_EQ(search_events_on_disk_binary(fd, 1, 0, nullptr, nullptr, &t), 0);
    EXPECT_EQ((int)t.count, 12 - n1);
    close(fd);
    stm_event_table_free(&t);
    EXPECT_EQ(mark_all_entries_deleted_by_file_id(1, f, 4), -1);
    EXPECT_EQ(mark_all_entries_deleted_by_file_id(2, f, 1), -1);
    // one entry by its disk and type; an entry of no known disk is refused
    stm_v1_entry e;
    stm_v1_entry_from_card(m.data() + p.data_entry_offset, &e);
    e.disk_id = 0;
    EXPECT_EQ(mark_event_deleted_of_type(f->index_fd, 0, &e), -1);
    EXPECT_EQ(count_logs("[STM]fail to get disk."), 1);
    free_stm_file(id);
}

} // namespace

namespace {

std::vector<stm_v1_entry> entries_of(const uint8_t *buf, int n)
{
    std::vector<stm_v1_entry> v((size_t)(n > 0 ? n : 0));
    for (int i = 0; i < n; i++)
        stm_v1_entry_from_card(buf + (size_t)i * 80, &v[(size_t)i]);
    return v;
}

// All blocks of the type read through one request: the whole ring oldest
// first (or newest first), cut at the request's capacity, which is left as
// it was; paging passes over the skipped entries and counts them.
TEST_F(V1GenCard, EventsOfAllBlocksReadThroughOneRequest)
{
    int fd = open(card("sys01.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    stm_file_ref ref{fd, 1, 0, 0};
    uint8_t *buf = nullptr;
    event_filter any;
    memset(&any, 0, sizeof any);
    struct Case {
        const char *name;
        uint32_t capacity, skip, reverse;
        int want;
    } cases[] = {{"all", 100, 0, 0, 12}, {"cut", 5, 0, 0, 5}, {"newest first", 100, 0, 1, 12},
                 {"page 2 of 5", 5, 5, 0, 5}, {"last page", 5, 10, 0, 2}};
    std::vector<stm_v1_entry> all;
    for (const Case &k : cases) {
        event_search_ctx req;
        memset(&req, 0, sizeof req);
        req.capacity = k.capacity;
        req.all_files = 1;
        req.entry_filter = &any;
        req.skip = k.skip;
        req.reverse = k.reverse;
        req.use_temp_buffer = k.skip != 0;
        req.temp_entries = k.capacity;
        int n = read_events_with_filter(&ref, &buf, 0, &req);
        ASSERT_EQ(n, k.want) << k.name;
        EXPECT_EQ(req.capacity, k.capacity) << k.name;
        auto got = entries_of(buf, n);
        if (all.empty()) {
            all = got;
            for (size_t i = 1; i < all.size(); i++)
                EXPECT_LE(all[i - 1].start_time, all[i].start_time) << "oldest first";
            continue;
        }
        for (int i = 0; i < n; i++) {
            const stm_v1_entry &want = k.reverse ? all[all.size() - 1 - (size_t)i] : all[k.skip + (size_t)i];
            EXPECT_EQ(got[(size_t)i].position, want.position) << k.name << " " << i;
        }
        if (k.skip) {
            EXPECT_EQ(req.seen, 12u) << k.name;
        }
    }
    free(buf);
    close(fd);
}

// One data file's wanted events into the general event table: its disk set
// and the CRC recomputed; a time range that touches the file only at its
// last second, or a mask of other types, adds none; a full table ends the
// search with success; a file record that fails its CRC is an error.
TEST_F(V1GenCard, EventsOfOneFileCollectedIntoTheTable)
{
    const auto img = read_file(card("sys01.bin"));
    int fd = open(card("sys01.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    stm_file_ref ref{fd, 1, 1, 0};
    const stm_file_info fi = *get_file_info_entry(1, 0, 1);
    const int in_file = slots_of(img, 1);
    ASSERT_GT(in_file, 1);
    stm_mask128 theirs{}, other{};
    uint8_t *buf = nullptr;
    ASSERT_EQ(read_all_events_in_file_binary(&ref, &buf, 0), in_file);
    for (const stm_v1_entry &e : entries_of(buf, in_file)) {
        theirs.w[0] |= (uint32_t)e.mask_low;
        theirs.w[1] |= (uint32_t)(e.mask_low >> 32);
    }
    free(buf);
    // the header as loaded from this card: the device's record sizes
    sys_info *h = stm_get_disk_sys_info(1);
    ASSERT_NE(h, nullptr);
    h->file_entry_size = stm_get_default_sys_info()->file_entry_size;
    h->event_entry_size = stm_get_default_sys_info()->event_entry_size;
    other.w[3] = 0x80000000u;   // type 127: never recorded here
    const stm_time_range whole{fi.start_time, fi.end_time}, at_end{fi.end_time, fi.end_time + 100},
        before_start{fi.start_time - 100, fi.start_time};
    struct Case {
        const char *name;
        const stm_time_range *range;
        const stm_mask128 *mask;
        uint32_t maximum;
        int want;   // -1: all of the file's events
    } cases[] = {{"any", nullptr, nullptr, 100, -1},        {"whole range", &whole, nullptr, 100, -1},
                 {"their type", nullptr, &theirs, 100, -1}, {"touches the end only", &at_end, nullptr, 100, 0},
                 {"ends at the start", &before_start, nullptr, 100, 0},
                 {"other type", nullptr, &other, 100, 0},   {"full table", nullptr, nullptr, 2, 2}};
    for (const Case &k : cases) {
        stm_event_table t;
        ASSERT_EQ(stm_event_table_init(&t, k.maximum, 0, 0), 0);
        EXPECT_EQ(search_and_collect_event_in_file_binary(&ref, k.range, k.mask, &t), 0) << k.name;
        EXPECT_EQ((int)t.count, k.want < 0 ? in_file : k.want) << k.name;
        for (stm_event_node *n = t.first; n; n = n->next) {
            EXPECT_EQ(n->entry.file_id, 1u) << k.name;
            EXPECT_EQ(n->entry.disk_id, 1u) << k.name;
            EXPECT_EQ(stm_v1_entry_check_crc(&n->entry), 0) << k.name;
        }
        stm_event_table_free(&t);
    }
    // the disk-wide paths see the same events of that file
    stm_event_table t;
    ASSERT_EQ(stm_event_table_init(&t, 100, 0, 0), 0);
    for (uint32_t f = 0; f < 4; f++) {
        ref.file_id = f;
        ASSERT_EQ(search_and_collect_event_in_file_binary(&ref, nullptr, nullptr, &t), 0) << f;
    }
    EXPECT_EQ(t.count, 12u);
    stm_event_table_empty(&t);
    ref.file_id = 1;
    get_file_info_entry(1, 0, 1)->crc ^= 1;
    EXPECT_EQ(search_and_collect_event_in_file_binary(&ref, nullptr, nullptr, &t), -1);
    EXPECT_EQ(count_logs("[STM]crc fail for disk(1), finfo(1) of finfo(video)"), 1);
    // a card of another record size: the record's CRC is not its own
    h->file_entry_size = 20;
    EXPECT_EQ(search_and_collect_event_in_file_binary(&ref, nullptr, nullptr, &t), 0);
    EXPECT_EQ((int)t.count, in_file);
    stm_event_table_empty(&t);
    h->file_entry_size = stm_get_default_sys_info()->file_entry_size;
    get_file_info_entry(1, 0, 1)->crc ^= 1;
    stm_file_ref closed{-1, 1, 1, 0}, beyond{fd, 1, 9, 0};
    EXPECT_EQ(search_and_collect_event_in_file_binary(&closed, nullptr, nullptr, &t), -1);
    EXPECT_EQ(search_and_collect_event_in_file_binary(&beyond, nullptr, nullptr, &t), -1);
    EXPECT_EQ(t.count, 0u);
    stm_event_table_free(&t);
    close(fd);
}

} // namespace

namespace {

// A crossline partition on disk 1: two data files of 8 entries, its index
// files padded, the context on file 0 with both descriptors.
class V1Crossline : public CardTest {
protected:
    void SetUp() override
    {
        CardTest::SetUp();
        ASSERT_EQ(create_and_init_sem(), 0);
        char prefix[8] = {0};
        ASSERT_EQ(stm_v1_data_prefix(prefix, sizeof prefix), 0);
        row_ = stm_get_type_param(STM_CROSSLINE_TYPE);
        ASSERT_NE(row_, nullptr);
        saved_ = *row_;
        row_->min_event_size = 4096;
        p_ = stm_get_partition(1, STM_CROSSLINE_TYPE);
        memset(p_, 0, sizeof *p_);
        p_->enabled = 1;
        p_->data_file_num = 2;
        p_->max_entries_per_file = 8;
        p_->total_event_entries = 16;
        p_->data_entry_offset = 1856;   // the padding writes the slots behind the partition
        p_->index_entry_size = 80;
        p_->data_file_size = 65536;
        p_->space_info.avail = 100000;
        names_.push_back("sys03.bin");
        if (row_->backup)
            names_.push_back("sys03b.bin");
        for (const std::string &name : names_) {
            ASSERT_EQ(create_invisible_file("/tmp/mnt/harddisk_1", name.c_str()), 0);
            ASSERT_EQ(_padding_index_file(1, ("/tmp/mnt/harddisk_1/" + name).c_str(), STM_CROSSLINE_TYPE), 0);
        }
        write_file(card("sys00.bin"), std::vector<uint8_t>(124, 0));
        for (uint32_t f = 0; f < 2; f++) {
            char buf[64];
            snprintf(buf, sizeof buf, "%s%05u.bin", prefix, f);
            data_[f] = card(buf);
            write_file(data_[f], std::vector<uint8_t>(65536, 0));
        }
        stm_disk *d = stm_get_disk(1);
        d->id = 1;
        d->online = 1;
        stm_get_disk_sys_info(1)->index_backend = 0;
        memset(&ctx_, 0, sizeof ctx_);
        ctx_.disk_id = 1;
        ctx_.type = STM_CROSSLINE_TYPE;
        ctx_.channel = 0;
        ctx_.file_id = 0;
        ctx_.data_fd = ctx_.index_fd = -1;
        ASSERT_EQ(open_storage_ctx_fd_photo(&ctx_, O_RDWR, 0), 0);
        stm_crossline_entry_reset(0);
    }
    void TearDown() override
    {
        close_storage_ctx_fd_quiet(&ctx_);
        stm_crossline_entry_reset(0);
        *row_ = saved_;
        stm_remove_sem();
        CardTest::TearDown();
    }
    // The entry at slot `id` of an index file.
    stm_v1_entry slot(const std::string &name, uint32_t id)
    {
        auto img = read_file(card(name));
        stm_v1_entry e;
        stm_v1_entry_from_card(img.data() + p_->data_entry_offset + 80 * (size_t)id, &e);
        return e;
    }
    stm_type_param *row_ = nullptr;
    stm_type_param saved_{};
    partition_info *p_ = nullptr;
    std::vector<std::string> names_;
    std::string data_[2];
    stm_v1_file ctx_{};
};

// Records of one stream grow one entry (seq, length, time span), the file
// record and the partition's free space follow, and the entry reaches its
// slot (entry_count mod 512) in every index copy with its CRC after each
// record.
TEST_F(V1Crossline, RecordsGrowOneEntryWrittenAtItsSlot)
{
    ctx_.finfo.entry_count = 3;
    ctx_.finfo.used_bytes = 12288;
    const stm_crossline_record recs[] = {{1000, 1010, 300}, {995, 1020, 200}, {1021, 1030, 100}};
    uint32_t total = 0;
    for (const auto &r : recs) {
        ASSERT_EQ(update_crossline_info(&r, 0, &ctx_, r.length), 0);
        total += r.length;
        for (const std::string &name : names_) {
            stm_v1_entry e = slot(name, 3);
            EXPECT_EQ(e.length, total) << name;
            EXPECT_EQ(stm_v1_entry_check_crc(&e), 0) << name;
        }
    }
    const stm_v1_entry *e = stm_crossline_entry(0);
    EXPECT_EQ(e->entry_id, 3u);
    EXPECT_EQ(e->data_offset, 12288u);
    EXPECT_EQ(e->seq, 3u);
    EXPECT_EQ(e->start_time, 995u);
    EXPECT_EQ(e->end_time, 1030u);
    EXPECT_EQ(ctx_.finfo.entry_count, 4u);   // one entry for the stream
    EXPECT_EQ(ctx_.finfo.used_bytes, 12288u + 600u);
    EXPECT_EQ(ctx_.finfo.start_time, 995u);
    EXPECT_EQ(ctx_.finfo.end_time, 1030u);
    EXPECT_EQ(p_->space_info.avail, 100000u - 600u);
    for (const std::string &name : names_) {
        EXPECT_EQ(slot(name, 2).magic, STM_EVENT_MAGIC_BLANK) << name;
        EXPECT_EQ(slot(name, 4).magic, STM_EVENT_MAGIC_BLANK) << name;
    }
    // the free space stops at 0
    p_->space_info.avail = 50;
    ASSERT_EQ(update_crossline_info(&recs[0], 0, &ctx_, 300), 0);
    EXPECT_EQ(p_->space_info.avail, 0u);

    // the entry count after its largest value goes on at 512
    stm_crossline_entry_reset(0);
    ctx_.finfo.entry_count = UINT32_MAX;
    ctx_.finfo.used_bytes = 0;
    ASSERT_EQ(update_crossline_info(&recs[0], 0, &ctx_, 300), -1);   // slot 511 is beyond this file
    EXPECT_EQ(ctx_.finfo.entry_count, 512u);
    EXPECT_EQ(stm_crossline_entry(0)->entry_id, 511u);
}

TEST_F(V1Crossline, RecordsRefusedWithoutADiskOrRecord)
{
    const stm_crossline_record r{1000, 1010, 300};
    EXPECT_EQ(update_crossline_info(nullptr, 0, &ctx_, 1), -1);
    stm_get_disk(1)->online = 0;
    EXPECT_EQ(update_crossline_info(&r, 0, &ctx_, 300), -1);
    EXPECT_EQ(count_logs("[STM]disk or sys_info is null"), 1);
    stm_get_disk(1)->online = 1;
    std::filesystem::remove(card("sys00.bin"));
    EXPECT_EQ(update_crossline_info(&r, 0, &ctx_, 300), -1);
    EXPECT_EQ(count_logs("[STM]check index file failed"), 1);
    EXPECT_EQ(stm_crossline_entry(0)->magic, STM_EVENT_MAGIC_BLANK);
    EXPECT_EQ(p_->space_info.avail, 100000u);
    EXPECT_EQ(handle_cross_day_crossline_data(&r, nullptr), -1);
    EXPECT_EQ(do_crossline_overlap(1, nullptr), -1);
}

// A record of another day (days turn at 16:00 UTC) closes the open entry:
// the data offset goes to the next entry's place, or to the file's end when
// the entry held the file's last slot. A record of the same day changes
// nothing.
TEST_F(V1Crossline, ARecordOfAnotherDayClosesTheEntry)
{
    const uint32_t day_end = 1704470399;   // 2024-01-05 15:59:59 UTC
    struct Case {
        const char *name;
        uint32_t count_before;   // the entry takes count_before mod 512
        uint32_t next_start;
        bool closes;
        uint32_t used;           // used_bytes after
        off_t offset;            // data offset after
    } cases[] = {
        {"same day", 2, day_end - 3600, false, 12345, 777},
        {"next day", 2, day_end + 1, true, 3 * 4096, 3 * 4096},
        {"last slot", 7, day_end + 1, true, 65536, 777},
    };
    for (const Case &k : cases) {
        stm_crossline_entry_reset(0);
        ctx_.finfo.entry_count = k.count_before;
        ctx_.finfo.used_bytes = 0;
        const stm_crossline_record first{day_end - 7200, day_end - 7100, 100};
        ASSERT_EQ(update_crossline_info(&first, 0, &ctx_, 100), 0) << k.name;
        ctx_.finfo.used_bytes = 12345;
        ASSERT_EQ(lseek(ctx_.data_fd, 777, SEEK_SET), 777);
        const stm_crossline_record next{k.next_start, k.next_start + 10, 100};
        ASSERT_EQ(handle_cross_day_crossline_data(&next, &ctx_), 0) << k.name;
        EXPECT_EQ(stm_crossline_entry(0)->magic == STM_EVENT_MAGIC_BLANK, k.closes) << k.name;
        EXPECT_EQ(ctx_.finfo.used_bytes, k.used) << k.name;
        EXPECT_EQ(lseek(ctx_.data_fd, 0, SEEK_CUR), k.offset) << k.name;
        // the closed entry stays on the card as written after the last record
        EXPECT_EQ(slot(names_[0], k.count_before).length, 100u) << k.name;
    }
}

// The ring starts again at file 0: the context moves there with both
// descriptors (the old ones closed), offset 0, and the partition's next file
// is 1.
TEST_F(V1Crossline, OverlapStartsAgainAtTheFirstFile)
{
    close_storage_ctx_fd_quiet(&ctx_);
    ctx_.file_id = 1;
    ASSERT_EQ(open_storage_ctx_fd_photo(&ctx_, O_RDWR, 0), 0);
    ASSERT_EQ(lseek(ctx_.data_fd, 4096, SEEK_SET), 4096);
    p_->cur_file_id = 2;
    p_->file_in_use[0] = 1;
    const int fds = open_fds();
    ASSERT_EQ(do_crossline_overlap(1, &ctx_), 0);
    EXPECT_EQ(ctx_.file_id, 0);
    EXPECT_EQ(p_->cur_file_id, 1);
    EXPECT_EQ(p_->file_in_use[0], 0);
    EXPECT_EQ(open_fds(), fds);
    struct stat a, b;
    ASSERT_EQ(fstat(ctx_.data_fd, &a), 0);
    ASSERT_EQ(stat(data_[0].c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(lseek(ctx_.data_fd, 0, SEEK_CUR), 0);
    EXPECT_GE(ctx_.index_fd, 0);
    EXPECT_EQ(stm_get_disk(1)->status, STM_DISK_NORMAL);
    // without its data file the context is left closed
    std::filesystem::remove(data_[0]);
    EXPECT_EQ(do_crossline_overlap(1, &ctx_), -1);
    EXPECT_EQ(ctx_.data_fd, -1);
    EXPECT_EQ(ctx_.index_fd, -1);
}

} // namespace

namespace {

// Creating the store: the index files of every type with index blocks,
// padded from the disk's partition (backup byte for byte the same), then
// the header with this device's MAC; a type whose file cannot be made
// fails the whole creation before any header is written.
TEST_F(V1Contexts, StoreCreatedWithIndexFilesAndHeader)
{
    ASSERT_GT(stm_type_block_infos(0), 0u);
    // this device's factory MAC, from the data store
    orva_models_register();
    ASSERT_EQ(ds_modeling(), 0);
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(ds_write(ZT_MANAGE_INFO_PATH, mac, sizeof mac), (int)sizeof mac);
    std::filesystem::remove(card("sys01.bin"));
    std::filesystem::remove(card("sys01b.bin"));
    stm_disk *d = stm_get_disk(1);
    d->format_progress = 0;
    ASSERT_EQ(binary_index_ops.create(1, 0, nullptr), 0);
    const auto m = read_file(card("sys01.bin"));
    EXPECT_EQ(m.size(), 1856u + 32u * 80u);
    if (stm_get_type_param(0)->backup) {
        EXPECT_EQ(read_file(card("sys01b.bin")), m);
    }
    partition_info back;
    stm_partition_from_card(m.data(), &back);
    EXPECT_EQ(stm_partition_check_crc(&back), 0);
    EXPECT_EQ(back.data_file_num, 4u);
    EXPECT_EQ(read_file(card("sys00.bin")).size(), 124u);
    sys_info h;
    ASSERT_EQ(read_sys_info_binary("/tmp/mnt/harddisk_1", 1, &h), 0);
    EXPECT_EQ(h.ver_major, stm_get_default_sys_info()->ver_major);
    EXPECT_EQ(memcmp(h.mac, mac, 6), 0);
    uint32_t types = 0;
    for (int t = 0; t < STM_TYPE_COUNT; t++)
        types += stm_type_block_infos(t) != 0;
    EXPECT_EQ(d->format_progress, (int32_t)(2 * types));

    std::filesystem::remove(card("sys00.bin"));
    std::filesystem::remove(card("sys01.bin"));
    std::filesystem::create_directory(card("sys01.bin"));
    EXPECT_EQ(create_binary_index_file(1, 0, nullptr), -1);
    EXPECT_EQ(count_logs("[STM]create index file error."), 1);
    EXPECT_FALSE(std::filesystem::exists(card("sys00.bin")));
    std::filesystem::remove(card("sys01.bin"));
}

} // namespace

#include "storage/card/stm_v1_write.h"

namespace {

// The generated card with a picture partition beside its video one: three
// 8 KiB picture files of four slots each ("sys02.bin" and its backup),
// under a kind table that gives the picture type an index (the camera's
// own table keeps none).
class V1PhotoCard : public V1GenCard {
protected:
    static constexpr uint32_t kFiles = 3, kSlots = 4, kFileSize = 8192;
    void SetUp() override
    {
        V1GenCard::SetUp();
        if (HasFatalFailure())
            return;
        saved_kinds_ = *stm_get_kind_table();
        stm_kind_table *k = stm_get_kind_table();
        k->kinds[1].enabled = 1;
        k->kinds[1].type = STM_TYPE_PICTURE;
        k->kinds[1].info_index = 0;
        k->kinds[1].blocks = 1;
        k->assigned[STM_TYPE_PICTURE] = 1;
        for (int ev : {2, 3})
            k->event_kind[STM_TYPE_PICTURE][ev] = 1;
        partition_info *p = stm_get_partition(1, STM_TYPE_PICTURE);
        memset(p, 0, sizeof *p);
        p->enabled = 1;
        p->cur_file_id = 0;
        p->space_info.total = p->space_info.avail = p->space_info.capacity = kFiles * kFileSize;
        p->index_entry_size = 80;
        p->data_file_size = kFileSize;
        p->data_file_num = kFiles;
        p->block_info_num = 1;
        p->index_block_num = 1;
        p->data_entry_offset = 2048;
        p->max_entries_per_file = kSlots;
        p->total_event_entries = kFiles * kSlots;
        p->file_in_use[0] = p->file_in_use[1] = -1;
        char path[600];
        for (bool backup : {false, true}) {
            ASSERT_EQ((backup ? get_backup_binary_index_file_path : get_binary_index_file_path)(1, STM_TYPE_PICTURE, path,
                                                                                                sizeof path),
                      0);
            std::string name = std::filesystem::path(path).filename();
            ASSERT_EQ(create_invisible_file(STM_MOUNT_DIR, name.c_str()), 0);
            ASSERT_EQ(_padding_index_file(1, path, STM_TYPE_PICTURE), 0);
        }
        char prefix[8], name[64];
        ASSERT_EQ(stm_v1_data_prefix(prefix, sizeof prefix), 0);
        for (uint32_t f = 0; f < kFiles; f++) {
            ASSERT_EQ(get_data_file_name(f, prefix, "pic", name, sizeof name), 0);
            write_file(card(name), std::vector<uint8_t>(kFileSize, 0));
            pic_files_.push_back(card(name));
        }
        ASSERT_EQ(calc_file_info_and_index_block_by_event_entry(1, 1), 0);
        stm_disk *d = stm_get_disk(1);
        d->mode = 1;
        d->status = STM_DISK_NORMAL;
        g_disk_manager->type_disk[STM_TYPE_PICTURE] = 1;
        g_disk_manager->loop = 1;
        stm_v1_install_type_ops();
        stm_v1_install_write_ops();
    }
    void TearDown() override
    {
        *stm_get_kind_table() = saved_kinds_;
        V1GenCard::TearDown();
    }
    // One picture through its own descriptor, as the recorder takes them.
    int write_picture(const std::vector<uint8_t> &data, uint32_t t, stm_v1_entry *out, uint64_t mask = 1ull << 2)
    {
        int fd = stm_open(0, STM_TYPE_PICTURE, 0, 1);
        if (fd < 0)
            return -100;
        StmPhotoRequest req{};
        req.data = data.data();
        req.length = (uint32_t)data.size();
        req.start_time = t;
        req.kind = 2;
        req.mask[0] = mask;
        req.mask[1] = 1ull << 3;   // type 67
        uint8_t result[80] = {};
        int rc = stm_write_photo(fd, &req, result);
        stm_close_photo(fd);
        if (rc == 0 && out)
            *out = from_mem(result);
        return rc;
    }
    // The 80-byte result in memory order, as the recorder reads it.
    static stm_v1_entry from_mem(const uint8_t *r)
    {
        auto u32 = [r](size_t o) {
            uint32_t v;
            memcpy(&v, r + o, 4);
            return v;
        };
        stm_v1_entry e{};
        e.data_offset = u32(4);
        e.length = u32(8);
        e.file_id = u32(20);
        e.entry_id = u32(24);
        e.position = u32(28);
        e.start_time = u32(32);
        e.end_time = u32(36);
        memcpy(&e.mask_low, r + 48, 8);
        e.pic_kind = u32(60);
        e.mask_high[0] = u32(64);
        e.mask_high[1] = u32(68);
        return e;
    }
    // The written slots of both picture index files, which must agree.
    std::vector<stm_v1_entry> picture_entries()
    {
        char path[600];
        get_binary_index_file_path(1, STM_TYPE_PICTURE, path, sizeof path);
        auto m = read_file(card(std::filesystem::path(path).filename()));
        get_backup_binary_index_file_path(1, STM_TYPE_PICTURE, path, sizeof path);
        auto b = read_file(card(std::filesystem::path(path).filename()));
        EXPECT_EQ(m, b);
        partition_info p;
        stm_partition_from_card(m.data(), &p);
        EXPECT_EQ(stm_partition_check_crc(&p), 0);
        std::vector<stm_v1_entry> out;
        for (uint32_t s = 0; s < kFiles * kSlots; s++) {
            const uint8_t *e = m.data() + 2048 + (size_t)s * 80;
            if (stm_event_slot_is_blank(e))
                continue;
            stm_v1_entry v;
            stm_v1_entry_from_card(e, &v);
            EXPECT_EQ(stm_v1_entry_check_crc(&v), 0) << "slot " << s;
            EXPECT_EQ(v.position, s);
            out.push_back(v);
        }
        return out;
    }
    int run_checker() const
    {
        const std::string chk = std::string("/usr/bin/python3 ") + ORVA_OLDCARD_GEN + " check " + dir_ + " >/dev/null";
        return system(chk.c_str());
    }
    std::vector<uint8_t> picture(uint32_t n, uint8_t seed) const
    {
        std::vector<uint8_t> v(n);
        for (uint32_t i = 0; i < n; i++)
            v[i] = (uint8_t)(seed + i * 7);
        return v;
    }
    std::vector<uint8_t> bytes_at(uint32_t file, uint32_t off, uint32_t len) const
    {
        auto f = read_file(pic_files_[file]);
        return std::vector<uint8_t>(f.begin() + off, f.begin() + off + len);
    }
    stm_kind_table saved_kinds_{};
    std::vector<std::string> pic_files_;
};

// Pictures land one after another in the picture file, each with one
// closed entry in both index copies: its offset, length, time, mask (the
// high half too), kind and slot; a new descriptor goes on in the same file.
TEST_F(V1PhotoCard, PicturesAndTheirEntries)
{
    const auto a = picture(1000, 1), b = picture(1500, 2), c = picture(700, 3);
    stm_v1_entry ea, eb, ec;
    ASSERT_EQ(write_picture(a, 1797753600, &ea), 0);
    ASSERT_EQ(write_picture(b, 1797753660, &eb), 0);
    ASSERT_EQ(write_picture(c, 1797753720, &ec, (1ull << 2) | (1ull << 51)), 0);
    struct Want {
        const stm_v1_entry *e;
        const std::vector<uint8_t> *data;
        uint32_t offset, entry_id, t;
    } want[] = {{&ea, &a, 0, 0, 1797753600}, {&eb, &b, 1000, 1, 1797753660}, {&ec, &c, 2500, 2, 1797753720}};
    for (const Want &w : want) {
        EXPECT_EQ(w.e->file_id, 0u);
        EXPECT_EQ(w.e->entry_id, w.entry_id);
        EXPECT_EQ(w.e->data_offset, w.offset);
        EXPECT_EQ(w.e->length, w.data->size());
        EXPECT_EQ(w.e->start_time, w.t);
        EXPECT_EQ(w.e->end_time, w.t);
        EXPECT_EQ(w.e->pic_kind, 2u);
        EXPECT_EQ(bytes_at(0, w.offset, (uint32_t)w.data->size()), *w.data);
    }
    EXPECT_EQ(ea.mask_high[0], 1u << 3);
    EXPECT_EQ(ec.mask_high[0], 0u) << "with type 51 the high words are not mask bits";
    auto on_card = picture_entries();
    ASSERT_EQ(on_card.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(on_card[i].data_offset, want[i].offset);
        EXPECT_EQ(on_card[i].length, want[i].data->size());
        EXPECT_EQ(on_card[i].mask_low & (1ull << 2), 1ull << 2);
        EXPECT_EQ(on_card[i].pic_kind, 2u);
        EXPECT_EQ(on_card[i].position, want[i].e->position);
    }
    const stm_file_info *fi = get_file_info_entry(1, STM_TYPE_PICTURE, 0);
    ASSERT_NE(fi, nullptr);
    EXPECT_EQ(fi->entry_count, 3u);
    EXPECT_EQ(fi->used_bytes, 3200u);
    EXPECT_EQ(fi->start_time, 1797753600u);
    EXPECT_EQ(stm_open_count(), 0);
    // The generator's checker agrees; a picture file cut short is caught.
    EXPECT_EQ(run_checker(), 0);
    std::filesystem::resize_file(pic_files_[0], 2000);
    EXPECT_NE(run_checker(), 0);
}

// A picture that no longer fits (bytes or slots) goes to the next file;
// with every file used the oldest is overwritten, its old entries gone;
// without overwriting a full card refuses the picture; a picture larger than a
// data file and bad requests are refused.
TEST_F(V1PhotoCard, NextFileOverwriteAndRefusals)
{
    stm_v1_entry e;
    const uint32_t t0 = 1797753600;
    // 5000 + 5000 do not fit into 8192: one a file.
    for (uint32_t i = 0; i < 3; i++) {
        ASSERT_EQ(write_picture(picture(5000, (uint8_t)i), t0 + i * 60, &e), 0) << i;
        EXPECT_EQ(e.file_id, i);
        EXPECT_EQ(e.data_offset, 0u);
    }
    // The ring is used up: file 0 is overwritten.
    ASSERT_EQ(write_picture(picture(5000, 9), t0 + 600, &e), 0);
    EXPECT_EQ(e.file_id, 0u);
    EXPECT_EQ(e.data_offset, 0u);
    EXPECT_EQ(e.entry_id, 0u);
    EXPECT_EQ(bytes_at(0, 0, 5000), picture(5000, 9));
    auto on_card = picture_entries();
    ASSERT_EQ(on_card.size(), 3u);
    for (const stm_v1_entry &x : on_card) {
        if (x.file_id == 0) {
            EXPECT_EQ(x.start_time, t0 + 600) << "the overwritten picture's entry is gone";
        }
    }
    // Four slots a file: small pictures fill file 0's slots, then file 1.
    for (uint32_t i = 0; i < 3; i++)
        ASSERT_EQ(write_picture(picture(10, 1), t0 + 700 + i, &e), 0);
    EXPECT_EQ(e.file_id, 0u);
    ASSERT_EQ(write_picture(picture(10, 1), t0 + 800, &e), 0);
    EXPECT_EQ(e.file_id, 1u) << "a file with every slot used is finished";
    EXPECT_EQ(e.data_offset, 0u);
    EXPECT_EQ(e.entry_id, 0u);
    EXPECT_EQ(picture_entries().size(), 6u);   // file 0's four, file 1's new one, file 2's

    // The card is full (it was overwritten): without overwriting it takes
    // no more pictures, and nothing changes on it.
    g_disk_manager->loop = 0;
    const size_t before = picture_entries().size();
    EXPECT_EQ(write_picture(picture(7000, 4), t0 + 999, &e), -1);
    EXPECT_EQ(count_logs("[STM]disk status not normal."), 1);
    EXPECT_EQ(picture_entries().size(), before);
    g_disk_manager->loop = 1;
    EXPECT_EQ(write_picture(picture(kFileSize + 1, 4), t0 + 1000, &e), -1);

    int fd = stm_open(0, STM_TYPE_PICTURE, 0, 1);
    ASSERT_GE(fd, 0);
    uint8_t result[80];
    StmPhotoRequest empty{};
    EXPECT_EQ(stm_write_photo(fd, &empty, result), -1);
    EXPECT_EQ(stm_write_photo(fd, nullptr, result), -1);
    stm_close_photo(fd);
    const auto data = picture(10, 1);
    StmPhotoRequest req{data.data(), 10, t0, 0, {4, 0}};
    EXPECT_EQ(stm_write_photo(fd, &req, result), -1) << "a closed descriptor";
    EXPECT_EQ(count_logs("[STM]invalid file."), 1);
    EXPECT_EQ(run_checker(), 0);
}

// msg_push keeps no index on this card: its picture is refused and no
// descriptor is left open.
TEST_F(V1PhotoCard, MsgPushWithoutAnIndexStoresNothing)
{
    int fd = stm_open(0, STM_TYPE_MSG_PUSH, 0, 1);
    ASSERT_GE(fd, 0);
    const auto data = picture(10, 1);
    StmPhotoRequest req{data.data(), 10, 1797753600, 0, {4, 0}};
    uint8_t result[80];
    EXPECT_EQ(stm_write_photo(fd, &req, result), -1);
    stm_close_photo(fd);
    EXPECT_EQ(stm_open_count(), 0);
}

} // namespace

namespace {

// The time the writer hands the detection-snapshot index when it takes a
// data file over: on a wrapped ring (recorded in the order 1, 2, 3, 0) the
// start of the file after the one taken, the oldest recording left; on a
// ring that has not wrapped nothing is overwritten and nothing is cleaned.
class V1WrappedCard : public CardTest {
protected:
    void gen(const char *extra)
    {
        ASSERT_EQ(create_and_init_sem(), 0);
        sem_made_ = true;
        const std::string cmd = std::string("/usr/bin/python3 ") + ORVA_OLDCARD_GEN + " gen " + card("") +
                                " --files 4 --file-size 1048576 --min-event-size 65536 --events 12 --used-files 4 " +
                                extra + " >/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0);
        stm_get_disk(1)->id = 1;
        ASSERT_EQ(check_binary_index_file(1, STM_SYS_PSEUDO_TYPE, 1), 0);
        ASSERT_EQ(calc_file_info_and_index_block_by_event_entry(1, 1), 0);
    }
    void TearDown() override
    {
        if (sem_made_)
            stm_remove_sem();
        CardTest::TearDown();
    }
    uint32_t clean_time(int file)
    {
        stm_v1_file f{};
        f.disk_id = 1;
        f.type = STM_TYPE_VIDEO;
        f.file_id = file;
        return stm_v1_snapshot_clean_time(&f);
    }
    bool sem_made_ = false;
};

TEST_F(V1WrappedCard, CleanTimeIsTheStartOfTheOldestRecordingLeft)
{
    gen("--wrap");
    const uint32_t start[4] = {1797753798, 1797753600, 1797753666, 1797753732};   // per file
    struct {
        int taken;
        uint32_t clean;
    } cases[] = {{1, start[2]}, {2, start[3]}, {3, start[0]}, {0, start[1]}, {-1, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(clean_time(c.taken), c.clean) << "file " << c.taken;
    EXPECT_EQ(stm_v1_snapshot_clean_time(nullptr), 0u);
}

TEST_F(V1WrappedCard, NothingIsCleanedBeforeTheRingWraps)
{
    gen("");
    for (int f = 0; f < 4; f++)
        EXPECT_EQ(clean_time(f), 0u) << "file " << f;
}

} // namespace
