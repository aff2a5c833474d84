// The remote debugger over a store with diagnose mode and the card flag, a
// card mount folder under the test's root, the root's log area as the
// writer's ring and a FIFO as the kernel log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/models.h"
#include "core/datastore/ds_config.h"
#include "core/models/models.h"
#include "devmgmt/diag_log.h"
#include "devmgmt/remote_debugger.h"
#include "ds_fixture.h"
#include "platform/idle_worker.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "storage/storage_api.h"

namespace {

// Each test runs the real debugger against files under its own root, choosing the card and mode
// through the store, feeding kernel lines through a FIFO and reading the log file back to check
// it.
class RemoteDebuggerTest : public DsTest {
protected:
    void SetUp() override
    {
        DsTest::SetUp();
        namespace fs = std::filesystem;
        fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::create_directories(root_ + "/tmp/mnt/harddisk_1");
        fs::create_directories(root_ + "/proc");
        // Must exist before a test starts the debugger, which opens it for reading; kernel()
        // writes to the other end.
        ASSERT_EQ(mkfifo((root_ + "/proc/kmsg").c_str(), 0600), 0);
        file_ = root_ + DIAG_LOG_PATH;
        orva_models_register();
        // Has to be registered before the modelling, because set() writes the card status that
        // this call supplies.
        storage_models_register();
        ASSERT_EQ(ds_modeling(), 0);
        ds_load_default_config();
        ASSERT_EQ(idle_worker_init(), 0);
        // The test root's card folder is a plain folder: taken as mounted.
        mounted_ = true;
        remote_debugger_set_mount_probe([](const char *) { return mounted_ ? 1 : 0; });
        remote_debugger_init();
    }
    void TearDown() override
    {
        // Logging is switched off first, while the probe, the FIFO and the test's root are still
        // there.
        remote_debugger_off();
        remote_debugger_set_mount_probe(nullptr);
        if (kfd_ >= 0)
            close(kfd_);
        msg_detach_handler(MSG_LOG_WRITTEN, share_memory_write_sd_handle);
        DsTest::TearDown();
    }

    // Only changes the store. The debugger takes the values over when it is started or gets a
    // change notice.
    void set(uint32_t sd, uint32_t diag)
    {
        ASSERT_NE(ds_write("/sd_available/sd_available", &sd, sizeof sd), 0);
        SystemSys s{};
        ds_read(SYSTEM_SYS_PATH, &s, sizeof s);
        s.diagnose_mode = diag;
        ASSERT_NE(ds_write(SYSTEM_SYS_PATH, &s, sizeof s), 0);
    }

    // A change notice of the card status, as the card driver's write sends.
    void read_and_reload()
    {
        // Laid out by hand like a change notice: a count, then that many blob ids, here a single
        // one.
        struct {
            uint32_t count;
            uint8_t ids[1][DS_BLOB_ID_LEN];
        } n{1, {}};
        ds_calc_blob_id("/sd_available/sd_available", n.ids[0]);
        ASSERT_EQ(remote_debugger_reload(reinterpret_cast<ds_change_notice *>(&n)), 0);
    }

    std::vector<uint8_t> file() const
    {
        std::ifstream f(file_, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }

    // The length is fixed at one block, because a header ends with a zero byte and a plain C
    // string would stop there.
    std::string block_text(const std::vector<uint8_t> &img, uint32_t off) const
    {
        return std::string(reinterpret_cast<const char *>(img.data() + off), DIAG_BLOCK);
    }

    // Call this only after the debugger has started: a non-blocking open for writing fails on a
    // FIFO that has no reader. The descriptor stays open until TearDown, so the reader does not
    // see an end of file between two calls.
    void kernel(const std::string &text)
    {
        if (kfd_ < 0)
            kfd_ = open((root_ + "/proc/kmsg").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(kfd_, 0);
        ASSERT_EQ(write(kfd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Plays the log writer: finds the end of the ring's text, sends the message that announces new
    // records and lets the idle worker finish, so the lines have been copied when it returns.
    void drain(uint32_t length, uint32_t window)
    {
        std::vector<uint8_t> area(LOG_AREA_SIZE);
        ASSERT_EQ(msg_log_area_copy(0, area.data(), area.size()), 0);
        size_t end = 0;
        // Records are zero-terminated and lie back to back, so the end is where an empty one would
        // start. Records of 13 and 15 characters give 14 + 16 = 30.
        while (end < area.size() && area[end])
            end += strnlen(reinterpret_cast<char *>(area.data() + end), area.size() - end) + 1;
        uint32_t m[3] = {length, static_cast<uint32_t>(end), window};
        ASSERT_EQ(share_memory_write_sd_handle(MSG_LOG_WRITTEN, m, sizeof m), 0);
        iw_drain();
    }

    std::string file_;
    int kfd_ = -1;
    // Static because the probe is a plain function pointer, so its lambda cannot capture the
    // fixture. SetUp sets it back to true for each test.
    static inline bool mounted_ = true;
};

int count(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

} // namespace

TEST_F(RemoteDebuggerTest, FileOfAnotherSizeIsReplaced)
{
    std::ofstream(file_) << std::string(1000, 'x');
    set(1, 1);
    ASSERT_EQ(remote_debugger_start(), 0);
    EXPECT_EQ(remote_debugger_logging_on(), 1);
    auto img = file();
    ASSERT_EQ(img.size(), static_cast<size_t>(DIAG_FILE_SIZE));
    // Walks all 1280 blocks: a blank one starts with a space where a written one has '(', and both
    // carry the same two end bytes.
    for (uint32_t off = 0; off < DIAG_FILE_SIZE; off += DIAG_BLOCK) {
        ASSERT_EQ(img[off], ' ') << off;
        ASSERT_EQ(img[off + 4094], 0) << off;
        ASSERT_EQ(img[off + 4095], '\n') << off;
    }
    EXPECT_EQ(count_logs("remove diagnose_log filesize(1000), default_size(5242880)"), 1);
    EXPECT_EQ(count_logs("format diagnose_log!"), 1);
    // A second init while on is refused.
    EXPECT_EQ(sd_log_handle_init(), -1);
}

// The status stored by the last run says "card in" before the card is
// mounted again: nothing is written into the bare folder, and logging
// starts once the card driver publishes the status with the card mounted.
TEST_F(RemoteDebuggerTest, StaleCardStatusWritesNothingUntilTheCardIsMounted)
{
    mounted_ = false;
    set(1, 1);
    // Starting succeeds although logging stays off, so a return of 0 does not mean that a file is
    // being written.
    ASSERT_EQ(remote_debugger_start(), 0);
    EXPECT_EQ(remote_debugger_logging_on(), 0);
    EXPECT_FALSE(std::filesystem::exists(file_));
    mounted_ = true;
    // The stored status is still 1; the notice alone makes the debugger probe the mount again.
    read_and_reload();
    EXPECT_EQ(remote_debugger_logging_on(), 1);
    EXPECT_EQ(file().size(), static_cast<size_t>(DIAG_FILE_SIZE));
}

TEST_F(RemoteDebuggerTest, HighestBlockLastWrapsToOffsetZero)
{
    // A file whose blocks are numbered 0..1279 in order.
    {
        std::vector<uint8_t> img(DIAG_FILE_SIZE);
        struct tm t {};
        t.tm_year = 126;
        t.tm_mday = 1;
        for (uint32_t i = 0; i < DIAG_BLOCKS; i++)
            diag_block_start(img.data() + i * DIAG_BLOCK, i, &t);
        std::ofstream(file_, std::ios::binary).write(reinterpret_cast<char *>(img.data()), img.size());
    }
    set(1, 1);
    ASSERT_EQ(remote_debugger_start(), 0);
    // The offset starts at 1, so a call that left it untouched could not pass for the expected 0.
    uint32_t no = 0, off = 1;
    remote_debugger_position(&no, &off, nullptr);
    EXPECT_EQ(no, static_cast<uint32_t>(DIAG_BLOCKS));
    EXPECT_EQ(off, 0u);
    // The highest block starts at 1279 * 4096 = 5238784, and one block further is the end of the
    // file, so writing returns to offset 0.
    EXPECT_EQ(count_logs("diagnose_log: id(1279), offset(5238784)"), 1);
    kernel("<6>[ 2.5] first after the wrap\n");
    // Lets the loop read the FIFO into the buffer; without it the write below would find no line
    // to store.
    run_for(100);
    ASSERT_EQ(write_log_to_file(), 0);
    auto img = file();
    std::string b0 = block_text(img, 0);
    // The position wraps but the number goes on counting, which is how a later scan tells new
    // blocks from old. The next block still holds its old number 1.
    EXPECT_EQ(b0.rfind("(1280)", 0), 0u) << b0.substr(0, 32);
    EXPECT_NE(b0.find("[KERNEL] first after the wrap\r\n"), std::string::npos);
    EXPECT_EQ(block_text(img, DIAG_BLOCK).rfind("(1)", 0), 0u);
    remote_debugger_position(&no, &off, nullptr);
    EXPECT_EQ(off, static_cast<uint32_t>(DIAG_BLOCK));
}

TEST_F(RemoteDebuggerTest, RestartGoesOnAfterTheHighestBlock)
{
    set(1, 1);
    ASSERT_EQ(remote_debugger_start(), 0);
    for (int i = 0; i < 3; i++) {
        kernel("<6>[ 1.0] block line\n");
        run_for(50);
        // Each call writes out the block as it stands and moves on, so three short lines end up in
        // blocks 0, 1 and 2.
        ASSERT_EQ(write_log_to_file(), 0);
    }
    remote_debugger_off();
    // Nothing is carried over from before the stop: the position comes from scanning the file,
    // where 2 at offset 8192 is the highest, so 3 at 12288 is next.
    ASSERT_EQ(sd_log_handle_init(), 0);
    uint32_t no = 0, off = 0;
    remote_debugger_position(&no, &off, nullptr);
    EXPECT_EQ(no, 3u);
    EXPECT_EQ(off, 3u * DIAG_BLOCK);
    EXPECT_EQ(count_logs("diagnose_log: id(2), offset(8192)"), 1);
}

TEST_F(RemoteDebuggerTest, KernelLinesFromTheFifo)
{
    set(1, 1);
    ASSERT_EQ(remote_debugger_start(), 0);
    ASSERT_GE(remote_debugger_kmsg_fd(), 0);
    // No writer yet: the FIFO does not keep the loop busy.
    int runs = 0;
    // A descriptor reported ready without data would be handled in every pass and make the count
    // 10.
    for (int i = 0; i < 10; i++)
        runs += inet_run_once(20);
    EXPECT_LE(runs, 1);
    // All three lines arrive in one write, so the reader meets the bad one in the middle of its
    // data. No expectation is set for the line after it.
    kernel("<6>[ 1.0] usb 1-1: new\n<4>no bracket here\n<6>[ 2.0] after\n");
    run_for(100);
    // The line without ']' ends that callback; the next readiness reads on.
    kernel("<6>[ 3.0] third\n");
    run_for(100);
    ASSERT_EQ(write_log_to_file(), 0);
    std::string b = block_text(file(), 0);
    EXPECT_NE(b.find("[KERNEL] usb 1-1: new\r\n"), std::string::npos);
    EXPECT_EQ(b.find("no bracket"), std::string::npos);
    EXPECT_NE(b.find("[KERNEL] third\r\n"), std::string::npos);
}

TEST_F(RemoteDebuggerTest, RingDrainResumesAfterTheLastLine)
{
    set(1, 1);
    ASSERT_EQ(remote_debugger_start(), 0);
    msg_push_log(3, __func__, __LINE__, "%s", "first record");
    drain(0, 4096);
    msg_push_log(3, __func__, __LINE__, "%s", "second record");
    // The length does not have to match the new record: the last copied line is found in the
    // window, and the drain resumes behind it.
    drain(30, 4096);
    drain(0, 4096);   // nothing new: nothing copied twice
    ASSERT_EQ(write_log_to_file(), 0);
    std::string b = block_text(file(), 0);
    EXPECT_EQ(count(b, "[first record\r\n"), 1);
    EXPECT_EQ(count(b, "[second record\r\n"), 1);
    EXPECT_LT(b.find("[first record"), b.find("[second record"));
    // A message 95 of another size, and one while logging is off.
    uint32_t m[3] = {0, 0, 0};
    EXPECT_EQ(share_memory_write_sd_handle(MSG_LOG_WRITTEN, m, 8), -1);
    set(1, 0);
    // The store change alone does not stop logging, so it is switched off here and the next start
    // has to find the mode at 0.
    remote_debugger_off();
    ASSERT_EQ(remote_debugger_start(), 0);   // reads the values again: off
    EXPECT_EQ(remote_debugger_logging_on(), 0);
    EXPECT_EQ(share_memory_write_sd_handle(MSG_LOG_WRITTEN, m, sizeof m), -1);
    EXPECT_GE(count_logs("[REMOTE_DEBUGGER]sd is not available or diagnose mode off"), 1);
}

// The periodic flush leaves a small buffer alone to avoid mostly empty blocks, whereas
// write_log_to_file stores whatever there is.
TEST_F(RemoteDebuggerTest, FlushWritesOnlyAFilledBlock)
{
    set(1, 1);
    ASSERT_EQ(remote_debugger_start(), 0);
    // In the file's form this line takes 38 bytes, far below the limit.
    kernel("<6>[ 1.0] short\n");
    run_for(50);
    write_buf_handle(nullptr);
    uint32_t no = 0, off = 0;
    remote_debugger_position(&no, &off, nullptr);
    EXPECT_EQ(off, 0u) << "under 1024 bytes: kept";
    std::string many;
    // Each line takes 81 bytes in the file's form, so 30 of them make 2430: above 1024, yet still
    // within one block.
    for (int i = 0; i < 30; i++)
        many += "<6>[ 1.0] a kernel line long enough to fill the block soon\n";
    kernel(many);
    run_for(100);
    write_buf_handle(nullptr);
    remote_debugger_position(&no, &off, nullptr);
    EXPECT_EQ(off, static_cast<uint32_t>(DIAG_BLOCK));
}

// Ring drains started from a second thread, kernel lines read by the loop and flushes on this
// thread all fill the same block buffer; a gap in its locking would show up as a damaged block.
TEST_F(RemoteDebuggerTest, DrainsKernelLinesAndFlushesAtOnce)
{
    set(1, 1);
    ASSERT_EQ(remote_debugger_start(), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 300 && !done; i++) {
            msg_push_log(3, "writer", 0, "record %d", i);
            uint32_t m[3] = {20, 0, 65536};
            // Finds the end as drain() does but does not wait for the worker, so copies are still
            // pending while the main thread reads and flushes.
            std::vector<uint8_t> area(LOG_AREA_SIZE);
            if (msg_log_area_copy(0, area.data(), area.size()) == 0) {
                size_t end = 0;
                while (end < area.size() && area[end])
                    end += strnlen(reinterpret_cast<char *>(area.data() + end), area.size() - end) + 1;
                m[1] = static_cast<uint32_t>(end);
            }
            share_memory_write_sd_handle(MSG_LOG_WRITTEN, m, sizeof m);
            usleep(500);
        }
    });
    for (int i = 0; i < 100; i++) {
        kernel("<6>[ 9.9] racing kernel line " + std::to_string(i) + "\n");
        inet_run_once(2);
        // Flushes on passes 0, 7, 14 and so on up to 98, 15 times in all, so that some fall
        // between other writers' lines.
        if (i % 7 == 0)
            write_buf_handle(nullptr);
    }
    done = true;
    // Joined before the worker is drained, so that no new work can be queued behind the drain.
    writer.join();
    iw_drain();
    run_for(50);
    ASSERT_EQ(write_log_to_file(), 0);
    // Every written block is whole: its header, its end bytes.
    auto img = file();
    uint32_t no = 0, off = 0;
    remote_debugger_position(&no, &off, nullptr);
    // Without this the loop below could run zero times and the test would pass having checked
    // nothing.
    ASSERT_GT(off, 0u);
    // Taking every block below the offset as written holds because so few lines cannot fill the
    // file and wrap the position.
    for (uint32_t o = 0; o < off; o += DIAG_BLOCK) {
        EXPECT_EQ(img[o], '(') << o;
        EXPECT_EQ(img[o + 31], 0) << o;
        EXPECT_EQ(img[o + 4094], 0) << o;
        EXPECT_EQ(img[o + 4095], '\n') << o;
    }
}
