// Factory fields: one reader and one writer per item of the device's factory
// identity (MAC, PIN, device id, names, QR code, Frustration-Free Setup
// items, ...), kept as key/value text in the factory-information record of
// flash partition 1 (core/facinfo) and mirrored into "/zt_manage/info",
// "/device_info/basic_info" and "/device_info/info".
//
// Each writable field may be written once per boot (a flag set when a write
// reached the flash); a second write answers 4. Writers answer 0 success,
// 1 bad value / flash failure / read-back different, 3 a PIN failing its
// check digit, 4 already written or read-back failed, -1 (write_mac only)
// read-back or conversion failed.
//
// Event loop only: the flags and the record's read-modify-write are not
// locked. Values are never logged (a PIN, a key, a certificate).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The MAC the device answers while its record holds "00-00-00-00-00-00"
// (`default_mac` of the product data).
#define FAC_DEFAULT_MAC "02-4F-52-56-41-01"
#define FAC_ZERO_MAC "00-00-00-00-00-00"

int read_mac(char *buf, size_t size);
int read_pin(char *buf, size_t size);
int read_dev_id(char *buf, size_t size);
int read_hw_id(char *buf, size_t size);
int read_hw_id_des(char *buf, size_t size);
int read_flash_sign(char *buf, size_t size);
int read_dev_name(char *buf, size_t size);
int read_hw_ver(char *buf, size_t size);
int read_qr_code(char *buf, size_t size);
int read_test_info(char *buf, size_t size);
int read_focal_length(char *buf, size_t size);
int read_codec_type(char *buf, size_t size);
int read_oem_id(char *buf, size_t size);
int read_region(char *buf, size_t size);
int read_lens_name(char *buf, size_t size);
int read_ffs_pin(char *buf, size_t size);
int read_ffs_dss_public_key(char *buf, size_t size);
int read_ffs_dev_private_key(char *buf, size_t size);
int read_ffs_dev_cert(char *buf, size_t size);

// The ISP partition's header: the 32-bit word at 72 as decimal text
// (buffer >= 9), the text at 96 with blanks as "_" (buffer >= 9); -1 for
// an erased partition.
int read_isp_version(char *buf, size_t size);
int read_isp_sw_version(char *buf, size_t size);

int write_mac(const char *value);
int write_pin(const char *value);
int write_dev_id(const char *value);
// `len` 129..256: the first 128 bytes are stored as 256 hexadecimal digits.
int write_flash_sign(const uint8_t *bytes, size_t len);
int write_hw_id_des(const char *value);
int write_dev_name(const char *value);
int write_hw_ver(const char *value);
int write_qr_code(const char *value);
int write_test_info(const char *value);
int write_focal_length(const char *value);
int write_codec_type(const char *value);
int write_oem_id(const char *value);
int write_region(const char *value);
int write_lens_name(const char *value);
int write_ffs_pin(const char *value);
int write_ffs_dss_public_key(const char *value);
int write_ffs_dev_private_key(const char *value);
int write_ffs_dev_cert(const char *value);

// Several fields in one rewrite of the record: 0, 1 (flash or read-back
// different) or 4 (a key unknown, already written, its value missing or too
// long).
int write_multi_info(const char **keys, const char **values, int count);
// Several keys in one read; values[i] must hold the field's read buffer.
int read_multi_info(char **values, const char **keys, int count);

// ISP data image (256-byte header, data): 0, 1 flash failed, 2 too long or
// digest wrong, 4 already written.
int write_isp(const uint8_t *image, size_t len);

// The check digit of an 8-digit PIN.
int pin_check_digit_valid(const char *pin);

// "AA-BB-CC-DD-EE-FF" to 6 bytes: 0 or -1.
int mac_to_hex(const char *text, uint8_t mac[6]);

// A text into a fixed slot of `cap` bytes: zero-filled, cut to cap - 1.
void fac_copy_text(char *dst, size_t cap, const char *src);

// Tests: clears the once-per-boot flags as a restart would.
void fac_fields_reset_flags(void);

#ifdef __cplusplus
}
#endif
