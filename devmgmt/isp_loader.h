// The ISP partition (flash partition 2): the image-tuning archive of the
// sensor, and the reader of its 256-byte header that the start-up loader,
// the firmware checks and the factory tools share. The same layout is the
// ISP block of a firmware image.
//
// Header, multi-byte fields big-endian:
//   0  4  not read
//   4 64  device name (factory dev_name, '_', factory hw_ver)
//  68  4  compression type (1: gzip-compressed tar archive)
//  72  4  version word
//  76  4  data length
//  80 16  MD5 of the data
//  96 64  software version
// 160 96  not read
// 256     data
// An erased partition (header all 0xFF) counts as "default".
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ISP_HEADER_LEN = 256,
    ISP_DEV_NAME_LEN = 64,
    ISP_SW_VERSION_LEN = 64,
    ISP_COMPRESS_TAR_GZ = 1,
};

typedef struct IspHeader {
    char dev_name[ISP_DEV_NAME_LEN + 1];     // always terminated
    uint32_t compress_type;
    uint32_t version;
    uint32_t data_len;
    uint8_t md5[16];
    char sw_version[ISP_SW_VERSION_LEN + 1]; // always terminated
    int erased;                              // every header byte 0xFF
} IspHeader;

// Reads a header from the first `len` bytes of `buf`. 0, or -1 when fewer
// than ISP_HEADER_LEN bytes are given.
int isp_header_parse(const uint8_t *buf, size_t len, IspHeader *out);

// Reads the header of the partition (the raw 256 bytes into `raw` when it is
// not null). 0, or -1 when the flash cannot be read.
int isp_header_read(IspHeader *out, uint8_t *raw);

// Whether the MD5 of `data` (`len` bytes) equals the header's.
int isp_data_md5_ok(const IspHeader *hdr, const uint8_t *data, size_t len);

// The start-up loader (runs from the registration list, before any module
// starts): unpacks the partition's archive under the root's "/tmp", runs the
// platform's loader script and registers the image data models, which are
// registered whatever the partition held. Every failure only logs. 0.
int system_load_isp(void);

#ifdef __cplusplus
}
#endif
