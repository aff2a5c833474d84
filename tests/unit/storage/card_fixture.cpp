/*
 * Gives each test its own camera root under /tmp and removes it afterwards. SetUp redirects the
 * paths, empties and hooks the log capture, and creates the shared memory before the index state
 * is initialised; TearDown releases them in roughly the opposite order. make_card then puts a
 * small card into the mount folder, with both index copies, the header and the media files, and
 * finishes with the check. The captured lines are static and guarded by one mutex, shared by the
 * hook and count_logs.
 */
#include "card_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

std::vector<std::string> CardTest::logs;

namespace {
std::mutex g_logs_lock;
void log_hook(int, int, int, const char *, const char *text)
{
    // Log lines may arrive from other threads while a test is counting.
    std::lock_guard<std::mutex> l(g_logs_lock);
    CardTest::logs.emplace_back(text);
}
} // namespace

int CardTest::count_logs(const std::string &needle)
{
    std::lock_guard<std::mutex> l(g_logs_lock);
    int n = 0;
    for (auto &s : logs)
        if (s.find(needle) != std::string::npos)
            n++;
    return n;
}

void CardTest::SetUp()
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/orva-card-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + STM_MOUNT_DIR);
    std::filesystem::create_directories(root_ + "/dev");
    orva_set_root(root_.c_str());
    orva_set_tz_offset(0);
    {
        // The block ends the lock before further calls are made. log_hook takes the same mutex,
        // which is not recursive, so a line logged by this thread while holding it would never
        // return.
        std::lock_guard<std::mutex> l(g_logs_lock);
        logs.clear();
    }
    msg_set_log_hook(log_hook);
    ASSERT_EQ(create_and_init_shm(), 0);
    stm_init_sys_info_defaults();
    stm_clear_index_info();
    StgMod_InitMemIdx();
    StgSearchBuf_Clear();
}

void CardTest::TearDown()
{
    IndxMem_Deinit();
    StgSearchBuf_Clear();
    stm_clear_index_info();
    stm_free_shm();
    msg_set_log_hook(nullptr);
    orva_set_root(nullptr);
    std::filesystem::remove_all(root_);
}

partition_info CardTest::small_partition(uint32_t files, uint32_t per_file, uint32_t pics, uint32_t file_size) const
{
    partition_info p;
    memset(&p, 0, sizeof p);
    p.enabled = 1;
    p.index_entry_size = 80;
    p.data_file_size = file_size;
    p.data_file_num = files;
    p.pic_file_num = pics;
    // The cast makes the product 64 bits wide. With the default arguments the capacity is 5 MiB,
    // total and avail are 4 MiB, and there are 32 event entries.
    p.space_info.capacity = (uint64_t)(files + pics) * file_size;
    p.space_info.total = p.space_info.avail = (uint64_t)files * file_size;
    p.data_entry_offset = 2048;
    p.max_entries_per_file = per_file;
    p.total_event_entries = files * per_file;
    p.file_in_use[0] = p.file_in_use[1] = -1;
    // Has to stay last: a field changed afterwards would no longer agree with the checksum.
    stm_partition_set_crc(&p);
    return p;
}

void CardTest::make_card(uint32_t files, uint32_t per_file, uint32_t pics, uint32_t file_size)
{
    part_ = small_partition(files, per_file, pics, file_size);
    ASSERT_EQ(Sys01Part_Create(0, &part_), 0);
    ASSERT_EQ(Sys01Part_Create(1, &part_), 0);
    ASSERT_EQ(SysBin_Create(), 0);
    for (uint32_t i = 0; i < files; i++) {
        char name[64];
        snprintf(name, sizeof name, "xxxxxxxx_000000_zt%05u.mp4", i);
        // Data files hold a single byte, while the picture files below are extended to their full
        // size. File 3 is called "xxxxxxxx_000000_zt00003.mp4".
        std::ofstream(card(name)).put('\0');
    }
    for (uint32_t i = 0; i < pics; i++) {
        char name[64];
        snprintf(name, sizeof name, "zt%05u.pic", i);
        std::filesystem::path p = card(name);
        std::ofstream(p).put('\0');
        std::filesystem::resize_file(p, file_size);
    }
    ASSERT_EQ(Sys01Part_Check(), 0);
}

std::string CardTest::card(const std::string &name) const
{
    return root_ + STM_MOUNT_DIR "/" + name;
}

std::vector<uint8_t> CardTest::read_file(const std::string &path) const
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void CardTest::write_file(const std::string &path, const std::vector<uint8_t> &data) const
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
}

void CardTest::flip_byte(const std::string &path, uint64_t offset) const
{
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t b = 0;
    ASSERT_EQ(pread(fd, &b, 1, (off_t)offset), 1);
    // XOR with a non-zero value is certain to change the byte, and a second flip at the same
    // offset restores it.
    b ^= 0x5A;
    ASSERT_EQ(pwrite(fd, &b, 1, (off_t)offset), 1);
    close(fd);
}

event_entry CardTest::new_event(uint32_t f, uint32_t start, uint32_t end, bool timed) const
{
    event_entry e;
    stm_event_entry_blank(&e);
    e.kind = 1;
    e.file_id = f;
    e.start_time = start;
    e.end_time = end;
    e.timed = timed ? 1 : 0;
    // A timed event has no event bits; any other gets bit 1, the value 2.
    e.event_mask = timed ? 0 : 1u << 1;
    return e;
}
