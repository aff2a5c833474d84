/*
 * Turns each flash operation into one open, ioctl and close on the flash character device. The
 * generic calls pack their arguments into the four words of a request, and the wrappers below them
 * fix the partition number and, except for the user configuration, start at offset 0. The size
 * getters go through a small cache of atomics, the only state shared between calls, so callers
 * need no set-up and no particular order.
 */
#include "core/flash/flash.h"

#include "core/flash/qel_flash_dev.h"
#include "platform/orva_root.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

namespace {

// One request: open, one ioctl, close. The device is never left open.
int flash_request(unsigned long req, uintptr_t w0, uintptr_t w1, uintptr_t w2, uintptr_t w3)
{
    // The path is resolved again for each request, so a change of root takes effect on the next
    // call. The named string also keeps the pointer from c_str() valid during the open.
    std::string dev = orva_path(QEL_FLASH_DEV_PATH);
    int fd = qel_flash_open(dev.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    // For partition requests, word 0 is the partition, word 1 the buffer, word 2 the length or the
    // address of the size result, and word 3 the offset.
    qel_flash_req r = {.word = {w0, w1, w2, w3}};
    int rc = qel_flash_ioctl(fd, req, &r);
    qel_flash_close(fd);
    return rc == 0 ? 0 : -1;
}

// Sizes never change while the device runs, so the first good answer is
// kept; a failed query leaves 0 and is asked again next time.
std::atomic<uint32_t> g_size_factory_info{0};
std::atomic<uint32_t> g_size_isp{0};
std::atomic<uint32_t> g_size_user_config{0};
std::atomic<uint32_t> g_size_zt_header{0};

// Zero doubles as "not known yet". Two threads may both find 0 and both ask the device; that costs
// one extra request, so no lock is taken.
uint32_t cached_size(std::atomic<uint32_t> &cache, uint32_t part)
{
    uint32_t v = cache.load();
    if (v)
        return v;
    if (flash_chrdev_get_size(part, &v) != 0)
        v = 0;
    cache.store(v);
    return v;
}

} // namespace

extern "C" int flash_chrdev_write(uint32_t part, const void *buf, uint32_t len, uint32_t offset)
{
    // The range must lie inside the partition: with a size of 0x10000 and offset 0xfff0, 16 bytes
    // fit and 17 are refused. A length of 0 inside the range succeeds without touching the image.
    return flash_request(QEL_FLASH_REQ_WRITE, part, reinterpret_cast<uintptr_t>(buf), len, offset);
}

extern "C" int flash_chrdev_read(uint32_t part, void *buf, uint32_t len, uint32_t offset)
{
    return flash_request(QEL_FLASH_REQ_READ, part, reinterpret_cast<uintptr_t>(buf), len, offset);
}

extern "C" int flash_chrdev_get_size(uint32_t part, uint32_t *size)
{
    if (!size)
        return -1;
    return flash_request(QEL_FLASH_REQ_SIZE, part, 0, reinterpret_cast<uintptr_t>(size), 0);
}

extern "C" int flash_chrdev_erase(uint32_t part)
{
    return flash_request(QEL_FLASH_REQ_ERASE, part, 0, 0, 0);
}

extern "C" int flash_chrdev_query(uint32_t part, void *buf, uint32_t len)
{
    return flash_request(QEL_FLASH_REQ_QUERY, part, reinterpret_cast<uintptr_t>(buf), len, 0);
}

extern "C" int flash_chrdev_set_rootfs_info(void)
{
    uint32_t offset = 0, size = 0;
    FILE *f = fopen(orva_path("/proc/mtd").c_str(), "r");
    if (f) {
        // The partitions are listed in flash order: everything before the
        // root file system is its offset, the root file system and the data
        // partition after it are its extent.
        char line[64];
        while (fgets(line, sizeof line, f)) {
            // Skips the column heading of /proc/mtd, which has no "mtd" in it.
            if (!strstr(line, "mtd"))
                continue;
            unsigned part_size = 0;
            // The first column is the device name; the second is the size in hexadecimal without a
            // 0x prefix.
            if (sscanf(line, "%*s %x", &part_size) != 1)
                part_size = 0;
            // The closing quote is part of the match, so "rootfs_data" is not taken for "rootfs".
            if (strstr(line, "\"rootfs\"")) {
                size = part_size;
            } else if (strstr(line, "\"rootfs_data\"")) {
                size += part_size;
                break;
            } else {
                // For example, 0x40000 and 0x200000 ahead of a 0x600000 rootfs and a 0x100000
                // rootfs_data give offset 0x240000 and size 0x700000.
                offset += part_size;
            }
        }
        fclose(f);
    }
    return flash_request(QEL_FLASH_REQ_ROOTFS_INFO, offset, 0, size, 0);
}

extern "C" int flash_write_user_config(const void *buf, uint32_t len, uint32_t offset)
{
    return flash_chrdev_write(FLASH_PART_USER_CONFIG, buf, len, offset);
}

extern "C" int flash_read_user_config(void *buf, uint32_t len, uint32_t offset)
{
    return flash_chrdev_read(FLASH_PART_USER_CONFIG, buf, len, offset);
}

extern "C" int flash_erase_user_config(void)
{
    return flash_chrdev_erase(FLASH_PART_USER_CONFIG);
}

extern "C" uint32_t flash_get_user_config_size(void)
{
    return cached_size(g_size_user_config, FLASH_PART_USER_CONFIG);
}

extern "C" int flash_write_isp(const void *buf, uint32_t len)
{
    return flash_chrdev_write(FLASH_PART_ISP, buf, len, 0);
}

extern "C" int flash_read_isp(void *buf, uint32_t len)
{
    return flash_chrdev_read(FLASH_PART_ISP, buf, len, 0);
}

extern "C" uint32_t flash_get_isp_size(void)
{
    return cached_size(g_size_isp, FLASH_PART_ISP);
}

extern "C" int flash_write_factory_info(const void *buf, uint32_t len)
{
    // Writing fewer bytes than the partition holds leaves the rest of it as it was.
    return flash_chrdev_write(FLASH_PART_FACTORY_INFO, buf, len, 0);
}

extern "C" int flash_read_factory_info(void *buf, uint32_t len)
{
    return flash_chrdev_read(FLASH_PART_FACTORY_INFO, buf, len, 0);
}

extern "C" uint32_t flash_get_factory_info_size(void)
{
    return cached_size(g_size_factory_info, FLASH_PART_FACTORY_INFO);
}

extern "C" int flash_read_zt_header(void *buf, uint32_t len)
{
    return flash_chrdev_read(FLASH_PART_ZT_HEADER, buf, len, 0);
}

extern "C" int flash_write_zt_header(const void *buf, uint32_t len)
{
    return flash_chrdev_write(FLASH_PART_ZT_HEADER, buf, len, 0);
}

extern "C" uint32_t flash_get_zt_header_size(void)
{
    return cached_size(g_size_zt_header, FLASH_PART_ZT_HEADER);
}

extern "C" int flash_write_bootloader(const void *buf, uint32_t len)
{
    return flash_chrdev_write(FLASH_PART_BOOTLOADER, buf, len, 0);
}

extern "C" int flash_write_kernel(const void *buf, uint32_t len)
{
    return flash_chrdev_write(FLASH_PART_KERNEL, buf, len, 0);
}

extern "C" int flash_write_romfs(const void *buf, uint32_t len)
{
    return flash_chrdev_write(FLASH_PART_ROMFS, buf, len, 0);
}

extern "C" int flash_write_backup(const void *buf, uint32_t len)
{
    return flash_chrdev_write(FLASH_PART_BACKUP, buf, len, 0);
}

extern "C" int flash_write_zt_header_backup(const void *buf, uint32_t len)
{
    return flash_chrdev_write(FLASH_PART_ZT_HEADER_BACKUP, buf, len, 0);
}

extern "C" void flash_size_cache_reset(void)
{
    // The four stores are separate, and a getter already waiting for its answer can store the old
    // size afterwards, so call this while no getter is running.
    g_size_factory_info.store(0);
    g_size_isp.store(0);
    g_size_user_config.store(0);
    g_size_zt_header.store(0);
}
