// The flash character device "/dev/qel_flash_chrdev", as this PC provides it.
//
// On the camera a kernel driver addresses the flash partitions by number and
// erases and programs them itself; the program opens the device, issues one
// ioctl per request and closes it. Here the same calls run over files under
// the root:
//
//   /etc/flash_layout        partition sizes and firmware-description texts
//                            (see rootfs/etc/flash_layout for the syntax)
//   /dev/flash/part<N>.bin   the contents of partition N, created erased
//                            (every byte 0xFF) with the layout's size at its
//                            first use
//   /dev/flash/rootfs_info   the last root file-system placement handed to
//                            the driver ("rootfs_offset: 0x..." and
//                            "rootfs_size: 0x..." lines)
//
// Like the driver, it erases before it programs: a write leaves exactly the
// bytes given, whatever the flash held before, and the rest of the partition
// as it was. Requests outside a partition, or for a partition the layout
// does not list, are refused whole. Requests to one partition are serialised
// (an exclusive lock on its image), so concurrent callers, threads or
// processes, see each request done completely or not yet.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QEL_FLASH_DEV_PATH "/dev/qel_flash_chrdev"

// Request numbers.
enum {
    QEL_FLASH_REQ_SIZE = 0x8001df04,        // {partition, 0, &u32 size}
    QEL_FLASH_REQ_READ = 0x8001df05,        // {partition, buffer, length, offset}
    QEL_FLASH_REQ_WRITE = 0x4001df06,       // {partition, buffer, length, offset}
    QEL_FLASH_REQ_ERASE = 0xdf07,           // {partition, 0, 0}
    QEL_FLASH_REQ_DESC_SIZE = 0x8001df08,   // {area, 0, &u32 size}
    QEL_FLASH_REQ_DESC_READ = 0x8001df09,   // {area, buffer, length, offset}
    QEL_FLASH_REQ_QUERY = 0x8001df0b,       // {partition, buffer, length 1..16}
    QEL_FLASH_REQ_ROOTFS_INFO = 0xdf0c,     // {offset, 0, size}
};

// Area number of the firmware-description text.
#define QEL_FLASH_DESC_AREA 2

// Highest partition or area number the device knows.
#define QEL_FLASH_MAX_PART 31

// The request record: four machine words (32 bits on the camera, so an
// address fits a word there as it does here). Unused words are 0.
typedef struct qel_flash_req {
    uintptr_t word[4];
} qel_flash_req;

// Opens the device. `path` is the mapped device path
// (orva_path(QEL_FLASH_DEV_PATH)); any other path is ENOENT, and a missing
// or malformed layout makes the device absent (ENODEV). A handle >= 0, or -1
// with errno set.
int qel_flash_open(const char *path, int flags);

// Issues one request. 0, or -1 with errno: EBADF (handle), ENOTTY (unknown
// request), EINVAL (partition or area unknown, range outside it, bad query
// length), EFAULT (null buffer or result address), EIO (image file error).
int qel_flash_ioctl(int handle, unsigned long req, qel_flash_req *arg);

// Closes a handle. 0, or -1 with EBADF.
int qel_flash_close(int handle);

// Query fingerprint: byte i is the partition's byte at i * 1024, i < 16
// (0xFF beyond the partition's end).
#define QEL_FLASH_QUERY_STRIDE 1024
#define QEL_FLASH_QUERY_LEN 16

#ifdef __cplusplus
}
#endif
