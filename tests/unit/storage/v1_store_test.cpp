// The older layout on a card folder: index-file names and padding, the
// header's two-phase update, copy repair, and the data-sync thread under
// a held storage lock.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "card_fixture.h"
#include "platform/bytes.h"
#include "storage/card/stm_v1_store.h"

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
