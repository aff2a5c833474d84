// Firmware image format and the checks that decide whether an image may be
// written: header magic and length, signature (fw_verify.h), HwID list,
// vendor and zone, firmware id, which parts changed, and the extension
// blocks (the ISP block). Every offset and length taken from the image is
// checked against the bytes received before it is used.
//
// Header (`FirmwareHeader`), big-endian:
//   0   4  layout code (512: RSA-2048 layout, else RSA-1024)
//   4  20  product magic
//  24   2  header length L (offset of the bootloader part)
//  26   2  vendor_id          28  2  zone_code
//  30   2  fw_contents: high byte bit 0 bootloader, bit 1 kernel, bit 2 romfs,
//          bit 4 ISP block; the high nibble and the low byte name
//          extension-block types
//  32 128/256  signature, least-significant byte first
// 160/288  2  HwID count N; the list of N 16-byte HwIDs from 178/306
// Body from L: bootloader (the device's uboot_len), device header
// (zthead_len), kernel, romfs, jffs2 data, then at header + 2 * zthead_len +
// kernel + romfs + jffs2 the extension block.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    FW_ZT_HEADER_LEN = 232,
    FW_MIN_LEN_2048 = 308,
    FW_MIN_LEN_1024 = 180,
    FW_EXT_ISP = 0x10,
    FW_EXT_DATA_OFFSET = 1024,
};

// API error codes of the checks.
enum {
    FW_ERR_INTERNAL = -40101,
    FW_ERR_FLASH = -50904,
    FW_ERR_HWID = -50906,
    FW_ERR_ZONE = -50907,
    FW_ERR_VENDOR = -50908,
    FW_ERR_SAME = -50910,
    FW_ERR_NOT_SUPPORTED = -50911,
};

extern const uint8_t k_fw_product_magic[20];

// The fields of a 232-byte device header that the checks and the writer use
// (all words big-endian in the bytes).
typedef struct FwZtHeader {
    uint8_t magic_num[19];
    uint16_t vendor_id, zone_code;
    uint32_t uboot_offset, uboot_len, zthead_offset, zthead_len;
    uint32_t kernel_offset, kernel_len, romfs_len, jffs2_len, jffs2RealFsLen;
    uint8_t factory_info_crc[16], radio_crc[16], uboot_crc[16], firmware_crc[16], fw_id[16];
} FwZtHeader;

// Reads a device header from `len` bytes. 0, -1 when fewer than 232.
int fw_zt_header_parse(const uint8_t *p, size_t len, FwZtHeader *out);

// The device identity, built for each check.
typedef struct origin_info {
    uint32_t zthead_len;
    uint32_t reserved[2];
    uint32_t uboot_offset, uboot_len, zthead_offset, kernel_offset;
    uint16_t vendor_id, zone_code;
    uint8_t mac[6];
    char dev_name[128];   // factory dev_name, '_', factory hw_ver
    uint8_t fw_id[16];
    uint8_t hw_id[16];
    uint8_t factory_info_crc[16], radio_crc[16], uboot_crc[16], firmware_crc[16];
} origin_info;

// From "/zt_header/zt_header" and "/zt_manage/info". 0 or -40101.
int origin_info_init(origin_info *id);

// What the checks decided, for the writer.
typedef struct fw_decision {
    int bootloader_changed;
    int kernel_romfs_changed;
    int no_bootloader;
    int isp_needs_write;        // the ISP block is to be written
    const uint8_t *isp_entry;   // its 256-byte header and data, inside the image
    uint32_t isp_entry_len;
} fw_decision;

// 0 when the image may be written, else an error code. The pre-check flag
// skips the extension blocks of RSA-2048 images and decrypts only the
// header region. `out` (may be null) receives the decisions.
int check_firmware(uint8_t *image, size_t length, const origin_info *id, int precheck, fw_decision *out);

// Runs check_firmware with the pre-check flag over a whole upload and puts
// back the bytes its decryption changed. 0, an error code, -40101 for a
// missing image.
int fw_check_before_upgrade(uint8_t *image, size_t length);

// Compares the partition's fingerprint (byte i is partition byte i * 1024)
// with byte i * 1024 of `data` (`len` bytes; bytes beyond it count as
// different). 0 with *changed set, -1 when the fingerprint cannot be read.
int chk_fw_md5_conflict(uint32_t part, const uint8_t *data, size_t len, int *changed);

int calc_md5(const uint8_t *data, size_t len, uint8_t out[16]);

// Fuzzing: a stand-in for the signature check (0 valid), so the walks past
// it see crafted images. Null restores the real check.
typedef int (*fw_signature_hook)(uint8_t *image, size_t length, int precheck, size_t header_end);
void fw_check_set_signature_hook(fw_signature_hook hook);

// The ISP extension check over the block's entries (`ext`, `ext_len` bytes
// of the image from the block's marker). 0 (with the decision filled) or an
// error code.
int chk_fw_isp(const uint8_t *ext, size_t ext_len, const origin_info *id, fw_decision *d);

// Writes the selected ISP entry over the whole partition. 0, -40101 or
// -50904 (no entry).
int upgrade_fw_isp(const uint8_t *entry, uint32_t len);

#ifdef __cplusplus
}
#endif
