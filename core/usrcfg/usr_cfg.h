// The user-configuration image "ORVA-CONFIG": every value of the
// configuration tables, packed as one JSON text per table, compressed with
// zlib (level 9) and encrypted with DES-CBC, kept twice in the
// user-configuration flash partition.
//
// Image (little-endian words):
//   0   14  "ORVA-CONFIG", zero-padded
//   14  1   0
//   15  1   1
//   16  4   number of texts
//   20  4   length of the zlib stream
//   24  4   size of the uncompressed area: 28 + the texts with their
//           terminators (a saved image), or the copy size (an image built
//           from given texts)
//   28  n   the zlib stream, zero-padded to a multiple of 8, DES-CBC
//           encrypted (key from "/tmp/base-files/etc/encrypt_key", a fixed
//           IV); the header stays clear
//
// The partition holds two copies, UC[0] in its first half and UC[1] in its
// second. Every save writes one copy, reads it back, then the other, so a
// save cut short by a power loss always leaves one readable copy; start-up
// loads the first readable copy and rewrites the other from it.
//
// The encryption keeps the image's format, not its secrets: the key file is
// the same on every device, so nothing stored here is private.
//
// Threads: saves run on the idle worker (or the caller's thread for the
// blocking forms), the load on the init thread before any module starts.
// One lock of this file serialises every access to the partition.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define USR_CFG_MAGIC "ORVA-CONFIG"
#define USR_CFG_MAGIC_LEN 14
#define USR_CFG_HEADER 28
#define USR_CFG_COPIES 2
#define USR_CFG_KEY_PATH "/tmp/base-files/etc/encrypt_key"
// While this file exists no save job writes the flash.
#define USR_CFG_RECOVERY_MARKER "/tmp/recovery_mode"

// One text given to ds_save_multi_usr_cfg: a JSON value for module/table.
typedef struct ds_usr_cfg_record {
    char module[32];
    char table[48];
    const char *text;
    uint32_t text_len;    // including the terminator; 0 skips the record
} ds_usr_cfg_record;

// The decrypted, uncompressed texts of one image: `count` NUL-terminated
// texts laid end to end in data[0..len); data[len] is always 0.
typedef struct usr_cfg_texts {
    uint8_t *data;
    uint32_t len;
    uint32_t count;
} usr_cfg_texts;

// ---------------------------------------------------------------- saving

// Queues one save job on the idle worker. 0, or -1 when the worker refuses.
int ds_queue_save_usr_cfg(void);
// The save job itself, on the caller's thread; logs a failure. 0 or -1.
int ds_save_usr_cfg_block(void);
int iw_save_usr_cfg(void);

// Size of the uncompressed area of the configuration as it stands (28 + the
// texts with their terminators), or -1. The caller holds the blob lock.
int ds_pack_usr_cfg(void);
// Builds an image of the configuration in buffer[0..size), where `size` is
// what ds_pack_usr_cfg gave; filter 1 leaves out what the configuration
// export must not carry (segments with flag 0x80, options with flag bit 0).
// The image length, or -1. The caller holds the blob lock.
//
// A very small configuration compresses to more bytes than it has: such an
// image does not fit `size`. ds_pack_config_ex takes a buffer of
// ds_pack_config_capacity(size) bytes, which always suffices.
int ds_pack_config(uint8_t *buffer, uint32_t size, int filter);
int ds_pack_config_ex(uint8_t *buffer, uint32_t capacity, uint32_t size, int filter);
uint32_t ds_pack_config_capacity(uint32_t size);

// Writes a fresh image made only of the given texts to both copies (the
// reset that keeps a few settings). 0 or -1.
int ds_save_multi_usr_cfg(const ds_usr_cfg_record *records, uint32_t count);

// ---------------------------------------------------------------- loading

// Start-up load (declared in core/datastore/ds_config.h as well): applies
// the first readable copy and makes the other equal to it. 0, or -1 when
// neither copy can be read (the defaults stay). Saves are taken from then on.
int ds_load_usr_cfg(void);

// Decrypts, checks, uncompresses and applies one image in buffer[0..size)
// (the buffer is not changed). 0 or -1.
int ds_parse_config(const uint8_t *buffer, uint32_t size);

// The texts of one image in image[0..size), bounds-checked, without applying
// them. 0 with *out filled (free with usr_cfg_texts_free), or -1.
int usr_cfg_unpack(const uint8_t *image, uint32_t size, usr_cfg_texts *out);
void usr_cfg_texts_free(usr_cfg_texts *texts);

// Length of the image at the start of image[0..size): 28 + its encrypted
// payload, or 0 when the header does not describe one that fits.
uint32_t usr_cfg_image_length(const uint8_t *image, uint32_t size);

// ---------------------------------------------------------------- helpers

// DES-CBC in place over `length` rounded down to 8 (mode 0 encrypt, 1
// decrypt); the last length mod 8 bytes become zero. The key is read once
// (again after a failure). 0 or -1.
int des_core(uint8_t *buffer, uint32_t length, int mode);
int ds_encrypt_config(uint8_t *buffer, uint32_t length);
int ds_decrypt_config(uint8_t *buffer, uint32_t length);

// zlib level 9 of source[0..length) into destination, whose capacity goes
// in *capacity; on success the whole capacity is zeroed, the stream copied
// and *capacity set to its length. Source and destination may overlap. 0 or -1.
int ds_compress(const uint8_t *source, uint32_t length, uint8_t *destination, uint32_t *capacity);

// Bytes of one copy: half the partition (0 when its size is unknown).
uint32_t usr_cfg_copy_size(void);

// Tests: where the copies are read and written. NULL restores the flash
// partition. The key is forgotten so that the next use reads it again.
typedef struct usr_cfg_flash_ops {
    int (*read)(void *buf, uint32_t len, uint32_t offset);
    int (*write)(const void *buf, uint32_t len, uint32_t offset);
    uint32_t (*size)(void);
} usr_cfg_flash_ops;
void usr_cfg_set_flash_ops(const usr_cfg_flash_ops *ops);
void usr_cfg_forget_key(void);

#ifdef __cplusplus
}
#endif
