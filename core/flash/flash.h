// Access to the flash partitions through the flash character device.
//
// Stateless apart from a cache of four partition sizes: every call opens the
// device, issues one request and closes it again, so the device is never left
// open and concurrent callers are serialised by the device itself. Writers of
// one partition serialise among themselves (the user-configuration image and
// the factory-information store do).
//
// Results: 0 on success, -1 when the device cannot be opened or refuses the
// request (a partition it does not have, a range outside the partition); the
// size getters return 0 when the size cannot be read.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Partition numbers.
enum {
    FLASH_PART_FACTORY_INFO = 1,
    FLASH_PART_ISP = 2,
    FLASH_PART_USER_CONFIG = 3,
    FLASH_PART_ZT_HEADER = 5,
    FLASH_PART_BACKUP = 6,          // upgrade backup copy and jffs2 image
    FLASH_PART_BOOTLOADER = 7,
    FLASH_PART_KERNEL = 8,
    FLASH_PART_ROMFS = 14,
    FLASH_PART_ZT_HEADER_BACKUP = 15,
};

// Generic requests.
int flash_chrdev_write(uint32_t part, const void *buf, uint32_t len, uint32_t offset);
int flash_chrdev_read(uint32_t part, void *buf, uint32_t len, uint32_t offset);
int flash_chrdev_get_size(uint32_t part, uint32_t *size);
int flash_chrdev_erase(uint32_t part);
// Hands the driver the place of the root file system, from "/proc/mtd":
// the sizes of the partitions before "rootfs" as offset, those of "rootfs"
// and "rootfs_data" as size (both 0 when "/proc/mtd" cannot be read).
int flash_chrdev_set_rootfs_info(void);
// The partition's fingerprint as the driver computes it: byte i is the
// partition's byte at i * 1024, for `len` (1 to 16) bytes.
int flash_chrdev_query(uint32_t part, void *buf, uint32_t len);

// Wrappers with the partition built in.
int flash_write_user_config(const void *buf, uint32_t len, uint32_t offset);
int flash_read_user_config(void *buf, uint32_t len, uint32_t offset);
int flash_erase_user_config(void);
uint32_t flash_get_user_config_size(void);

int flash_write_isp(const void *buf, uint32_t len);
int flash_read_isp(void *buf, uint32_t len);
uint32_t flash_get_isp_size(void);

int flash_write_factory_info(const void *buf, uint32_t len);
int flash_read_factory_info(void *buf, uint32_t len);
uint32_t flash_get_factory_info_size(void);

int flash_read_zt_header(void *buf, uint32_t len);
int flash_write_zt_header(const void *buf, uint32_t len);
uint32_t flash_get_zt_header_size(void);

int flash_write_bootloader(const void *buf, uint32_t len);
int flash_write_kernel(const void *buf, uint32_t len);
int flash_write_romfs(const void *buf, uint32_t len);
int flash_write_backup(const void *buf, uint32_t len);
int flash_write_zt_header_backup(const void *buf, uint32_t len);

// Forgets the cached sizes. The sizes of a device never change; this is for
// a process that moves to another root (tests).
void flash_size_cache_reset(void);

#ifdef __cplusplus
}
#endif
