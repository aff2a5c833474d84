// The disk manager's thread driven through its queue on a camera root whose
// card node is a plain image file: format refusals and the format's ends
// that come before or without a mount (a card below 2 GiB, a card whose
// addresses wrap), messages ignored by state, and the removal of a card.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/msg.h"
#include "platform/orva_root.h"
#include "storage/card/stg_diskmgr.h"
#include "storage/card/stg_layout.h"
#include "storage/card/stg_memidx.h"
#include "storage/card/stm_disk.h"
#include "storage/card/stm_disk_table.h"
#include "storage/card/stm_file.h"
#include "storage/card/stm_log.h"

namespace fs = std::filesystem;

namespace {

// Starts the disk manager on a scratch root, hands it one message at a time and compares the
// disk's status, detection result and log lines with what is expected. Messages are handled on
// another thread, so post() waits for the processed counter to move before a test looks at the
// results. Log text arrives through a hook into g_logs, which this mutex guards. A test sets
// status and online first, since they decide whether a message is acted on or ignored.
std::mutex g_log_mu;
std::vector<std::string> g_logs;

// May run on the manager's thread while a test is counting. Growing the vector can move its
// contents, so both sides take the lock.
void hook(int, int, int, const char *, const char *text)
{
    std::lock_guard<std::mutex> l(g_log_mu);
    g_logs.push_back(text);
}

// Counts lines that contain the text, not occurrences: a line holding it twice adds 1.
int count_logs(const std::string &needle)
{
    std::lock_guard<std::mutex> l(g_log_mu);
    int n = 0;
    for (const std::string &s : g_logs)
        n += s.find(needle) != std::string::npos;
    return n;
}

class DiskMgrTest : public ::testing::Test {
protected:
    // The root is set before shared memory, the index and the manager come up, so that they start
    // on the scratch tree. The manager is started last because it works on the other two.
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/orva-diskmgr-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ + "/dev");
        fs::create_directories(root_ + "/tmp");
        fs::create_directories(root_ + "/proc/sys/vm");
        std::ofstream(root_ + "/proc/sys/vm/drop_caches").put('\n');
        orva_set_root(root_.c_str());
        {
            std::lock_guard<std::mutex> l(g_log_mu);
            // g_logs is global and outlives each fixture, so lines from an earlier test would
            // spoil the exact counts.
            g_logs.clear();
        }
        msg_set_log_hook(hook);
        msg_set_debug_level(STM_LOG_MODULE, 0);
        ASSERT_EQ(create_and_init_shm(), 0);
        StgMod_InitMemIdx();
        ASSERT_EQ(StgDisk_Init(), 0);
    }
    void TearDown() override
    {
        // The manager is shut down first, while the card calls, index and shared memory it uses
        // still exist.
        StgDisk_Exit();
        // Drops the table a test may have put in, so the next test does not inherit the wrapping
        // card.
        stm_set_card_io(nullptr);
        IndxMem_Deinit();
        stm_free_shm();
        msg_set_log_hook(nullptr);
        fs::remove_all(root_);
    }
    void card(uint64_t size)
    {
        std::string p = root_ + "/dev/mmcblk0";
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Only the file's length is set, so the image is sparse and a card of several GiB takes
        // almost no space. Unwritten parts read as zeros.
        ASSERT_EQ(ftruncate(fd, (off_t)size), 0);
        close(fd);
    }
    // Posts one message and waits until the thread has finished it.
    void post(int32_t type)
    {
        // Read before posting. Sampled afterwards, the counter might already include this message,
        // and the loop would wait for a change that never comes.
        uint32_t before = StgDisk_Processed();
        ASSERT_EQ(StgDisk_PostMsg(type, 1), 0);
        // At most 3000 waits of 10 ms, about 30 seconds.
        for (int i = 0; i < 3000 && StgDisk_Processed() == before; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Tells a finished message from a timeout. A failed ASSERT leaves only this helper, so the
        // calling test still goes on.
        ASSERT_NE(StgDisk_Processed(), before);
    }
    stm_disk *disk() { return stm_get_disk(1); }
    std::string root_;
};

TEST_F(DiskMgrTest, SmallCardEndsInsufficient)
{
    // 1 << 30 is 1073741824 bytes, half the 2 GiB minimum; the same number is expected in the log.
    card(1ull << 30);
    StgDisk_SetStatus(STM_DISK_UNFORMAT);
    // The disk has to be unformatted and online, because a format sent to an offline disk is
    // ignored.
    StgDisk_SetOnline(1);
    post(STGDISK_MSG_FORMAT);
    EXPECT_EQ(disk()->status, STM_DISK_INSUFFICIENT);
    EXPECT_EQ(disk()->detect_status, STM_DET_FAILED);
    EXPECT_EQ(count_logs("[STM]total_space illegal:1073741824"), 1);
    EXPECT_EQ(count_logs("[STM]sd exception type: 209"), 1);
}

// A 64 GiB card whose addresses wrap every 8 GiB, behind the card seam.
std::map<uint64_t, std::vector<uint8_t>> g_sectors;
// The descriptor is only a token: the other functions ignore it, so 7 is never used as a real
// file.
int w_open(const char *) { return 7; }
uint64_t w_size(int) { return 64ull << 30; }
ssize_t w_pwrite(int, const void *b, size_t n, off_t o)
{
    auto *p = static_cast<const uint8_t *>(b);
    // Offsets 8 GiB apart share a key. A write at 9 GiB lands on the block stored for 1 GiB and
    // replaces it, though w_size claims 64 GiB.
    g_sectors[(uint64_t)o % (8ull << 30)].assign(p, p + n);
    return (ssize_t)n;
}
ssize_t w_pread(int, void *b, size_t n, off_t o)
{
    // Looks up by exact start offset, so a read has to begin where a write began and ask for no
    // more than was written. An address never written gives zeros.
    auto it = g_sectors.find((uint64_t)o % (8ull << 30));
    if (it == g_sectors.end())
        memset(b, 0, n);
    else
        memcpy(b, it->second.data(), n);
    return (ssize_t)n;
}
// There is no cache to empty, since reads come straight from the map.
void w_drop() {}
void w_close(int) {}
const stm_card_io k_wrap = {w_open, w_size, w_pwrite, w_pread, w_drop, w_close};

TEST_F(DiskMgrTest, WrappingCardEndsUnformattedAndSuspect)
{
    card(4ull << 30);
    // The map is global, so blocks from an earlier run must not pass for data on this card.
    g_sectors.clear();
    stm_set_card_io(&k_wrap);
    // No mount here: the mount directory cannot be made.
    std::ofstream(root_ + "/tmp/mnt").put('x');
    StgDisk_SetStatus(STM_DISK_UNFORMAT);
    StgDisk_SetOnline(1);
    post(STGDISK_MSG_FORMAT);
    EXPECT_EQ(disk()->status, STM_DISK_UNFORMAT);
    EXPECT_EQ(disk()->detect_status, STM_DET_DILATANT_SUSPECT);
    // The two texts differ in "card" and "sdcard!", so neither search matches the other's line and
    // each count stands alone.
    EXPECT_EQ(count_logs("maybe dilatant card"), 1);
    EXPECT_EQ(count_logs("[STM]maybe dilatant sdcard!"), 1);
}

TEST_F(DiskMgrTest, FormatRefusals)
{
    StgDisk_SetStatus(STM_DISK_FORMATTING);
    uint32_t before = StgDisk_Processed();
    // Returns 0 although nothing is queued; the processed count at the end shows that.
    EXPECT_EQ(StgDisk_PostFormatMsg(), 0);
    EXPECT_EQ(stm_format_disk(1), 0);
    EXPECT_EQ(stm_format_disk(2), -1);
    EXPECT_EQ(count_logs("[STM]sdcard is formatting!"), 1);
    EXPECT_EQ(count_logs("[STM]disk_id(1) is formatting!"), 1);
    EXPECT_EQ(count_logs("[STM]invalid disk_id(2)"), 1);
    // A format that reaches the thread while formatting is ignored.
    post(STGDISK_MSG_FORMAT);
    // Just one message reached the thread, the one from post(). The format requests before it were
    // answered without the queue.
    EXPECT_EQ(StgDisk_Processed(), before + 1);
    EXPECT_EQ(disk()->status, STM_DISK_FORMATTING);
}

TEST_F(DiskMgrTest, MessagesByState)
{
    // Each row gives the status before, the message and the status wanted after. In four rows the
    // message must change nothing, among them type 0, which names no action.
    struct Case {
        int32_t status, type, want;
    } cases[] = {
        {STM_DISK_NORMAL, STGDISK_MSG_ONLINE, STM_DISK_NORMAL},
        {STM_DISK_OFFLINE, STGDISK_MSG_OFFLINE, STM_DISK_OFFLINE},
        {STM_DISK_OFFLINE, STGDISK_MSG_FORMAT, STM_DISK_OFFLINE},
        {STM_DISK_NORMAL, STGDISK_MSG_OFFLINE, STM_DISK_OFFLINE},
        {STM_DISK_UNFORMAT, STGDISK_MSG_OFFLINE, STM_DISK_OFFLINE},
        {STM_DISK_INSUFFICIENT, 0, STM_DISK_INSUFFICIENT},
    };
    for (const Case &c : cases) {
        StgDisk_SetStatus(c.status);
        // Keeps the online flag in step with the status, so that each row starts from a consistent
        // disk.
        StgDisk_SetOnline(c.status != STM_DISK_OFFLINE);
        post(c.type);
        EXPECT_EQ(disk()->status, c.want) << c.status << " " << c.type;
        if (c.want == STM_DISK_OFFLINE) {
            EXPECT_EQ(disk()->online, 0);
        }
    }
    // A card that is not there cannot be added: the mount fails.
    StgDisk_SetStatus(STM_DISK_OFFLINE);
    post(STGDISK_MSG_ONLINE);
    // No test card was made here, so adding it fails. The disk then ends as unformatted, not
    // offline.
    EXPECT_EQ(disk()->status, STM_DISK_UNFORMAT);
    EXPECT_EQ(disk()->detect_status, STM_DET_ABNORMAL);
    EXPECT_EQ(count_logs("[STM]invalid sd exception type:225"), 1);
}

TEST_F(DiskMgrTest, QueueAndReferences)
{
    // Users hold the reference while they work: the removal waits for it.
    StgDisk_SetStatus(STM_DISK_NORMAL);
    StgDisk_SetOnline(1);
    StgDisk_RefTake();
    std::atomic<bool> released{false};
    std::thread user([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Set before the reference is released, so a removal that truly waited must find it true.
        // One that did not wait would finish well within the 200 ms and find it false.
        released = true;
        StgDisk_RefRelease();
    });
    post(STGDISK_MSG_OFFLINE);
    EXPECT_TRUE(released.load());
    // The thread uses the local flag by reference, so it must end before the test returns.
    user.join();
    EXPECT_EQ(disk()->status, STM_DISK_OFFLINE);
    EXPECT_STREQ(StgDisk_MsgName(3), "format");
    // 3 is the last number with a name; one past it gets the fallback text.
    EXPECT_STREQ(StgDisk_MsgName(4), "invalid");
}

} // namespace
