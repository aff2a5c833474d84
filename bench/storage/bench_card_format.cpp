// The FAT32 writer alone on an image: layout from the card size, then the
// file system with every data and picture file preallocated. Prints the
// wall time and the bytes this process wrote.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/orva_root.h"
#include "storage/card/stg_fat32.h"
#include "storage/card/stg_layout.h"

namespace fs = std::filesystem;

static long long wchar()
{
    std::ifstream in("/proc/self/io");
    std::string k;
    long long v;
    while (in >> k >> v)
        if (k == "wchar:")
            return v;
    return -1;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: bench_card_format IMAGE\n");
        return 2;
    }
    char tmpl[] = "/tmp/orva-bench-card-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string root = tmpl;
    fs::create_directories(root + "/dev");
    fs::create_symlink(fs::absolute(argv[1]), root + "/dev/mmcblk0");
    orva_set_root(root.c_str());
    stm_init_sys_info_defaults();
    partition_info p;
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    long long w0 = wchar();
    int rc = Sys01Part_LayoutInit(&p) == 0 ? do_format_with_create_data_file("/dev/mmcblk0", &p) : -1;
    long long w1 = wchar();
    clock_gettime(CLOCK_MONOTONIC, &b);
    fs::remove_all(root);
    double s = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
    printf("writer: rc %d, %.3f s, %lld bytes written, %u data files, %u picture files\n", rc, s, w1 - w0,
           p.data_file_num, p.pic_file_num);
    return rc == 0 ? 0 : 1;
}
