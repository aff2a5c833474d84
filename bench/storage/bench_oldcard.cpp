// Older-layout card figures: the card-add work on a generated card (both
// index copies checked, file records and blocks rebuilt from the entries)
// through the card's fusefat mount, and a disk-wide reverse search of one
// day with paging. Run by bench_oldcard.sh, which sets the card up and
// times fsck.fat -n on the same image beside it.
//
// usage: bench_oldcard IMAGE DAY_START
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/orva_root.h"
#include "platform/sdcard.h"
#include "storage/card/stm_v1_store.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: bench_oldcard IMAGE DAY_START\n");
        return 2;
    }
    const uint32_t day = (uint32_t)strtoul(argv[2], nullptr, 10);
    char tmpl[] = "/tmp/orva-bench-oldcard-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string root = tmpl;
    std::filesystem::create_directories(root + "/tmp/mnt/harddisk_1");
    std::filesystem::create_directories(root + "/dev");
    std::filesystem::create_symlink(std::filesystem::absolute(argv[1]), root + "/dev/mmcblk0");
    orva_set_root(root.c_str());
    if (create_and_init_shm() != 0 || orva_mount("/dev/mmcblk0", "/tmp/mnt/harddisk_1", "vfat", 0, "") != 0) {
        fprintf(stderr, "mount failed\n");
        return 1;
    }
    int rc = 0;
    auto t0 = std::chrono::steady_clock::now();
    if (check_binary_index_file(1, STM_SYS_PSEUDO_TYPE, 1) != 0 || check_binary_index_data(1, 255, 0, 0) != 0 ||
        calc_file_info_and_index_block_by_event_entry(1, 1) != 0) {
        fprintf(stderr, "card add failed\n");
        rc = 1;
    }
    double add_ms = ms_since(t0);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("card add (both copies checked, blocks rebuilt): %.1f ms, peak RSS %ld KiB\n", add_ms, ru.ru_maxrss);
    partition_info *p = stm_get_partition(1, 0);
    printf("  %u data files x %u entries\n", p ? p->data_file_num : 0, p ? p->max_entries_per_file : 0);
    // Disk-wide reverse search of one day, 50 a page: the first page, a
    // page in the middle and the total.
    char path[600];
    get_binary_index_file_path(1, 0, path, sizeof path);
    int fd = open(orva_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    stm_time_range range{day, day + 86400};
    stm_mask128 mask{};
    if (stm_disk *d = stm_get_disk(1))
        d->status = STM_DISK_NORMAL;
    for (uint32_t page : {0u, 14u, 28u, 29u}) {
        stm_event_table t;
        stm_event_table_init(&t, 50, 0, 1);
        t.paging = 1;
        t.page = page;
        auto s0 = std::chrono::steady_clock::now();
        int r = search_events_on_disk_binary(fd, 1, 0, &range, &mask, &t);
        double ms = ms_since(s0);
        printf("reverse search of one day, page %u of 50: %.2f ms, %u events, %u matching in all (rc %d), newest end %u\n",
               page, ms, t.count, t.total, r, t.first ? t.first->entry.end_time : 0);
        stm_event_table_free(&t);
    }
    close(fd);
    orva_umount2("/tmp/mnt/harddisk_1", MNT_DETACH);
    stm_free_shm();
    std::filesystem::remove_all(root);
    return rc;
}
