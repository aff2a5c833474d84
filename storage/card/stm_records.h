// The store's fixed-size records on the card and their CRC-32.
//
// Each record exists in three forms: the structure below (values), its
// memory-order image (numeric fields little-endian, as the device keeps them,
// which is what the record CRC covers) and its card-order image (converted
// fields big-endian). Text, MAC, the event mask and reserved bytes are raw:
// the same bytes in both images. The swap routines turn one image into the
// other in place (the same routine serves both directions).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    STM_SYS_INFO_SIZE = 124,
    STM_PARTITION_SIZE = 1856,
    STM_EVENT_ENTRY_SIZE = 80,
    STM_PIC_HEADER_SIZE = 64,
    STM_CALENDAR_WORDS = 435,
    STM_PARTITION_CRC_OFF = 1836,
    STM_EVENT_CRC_OFF = 40,
    STM_EVENT_MAGIC_BLANK = 0x7777,
};

// The card header (sys.bin): copyright text at 0..47, then the fields below.
typedef struct sys_info {
    char copyright[48];
    char software[16];
    uint32_t ver_major;
    uint32_t ver_minor;
    uint32_t ver_patch;
    uint32_t ver_date;          // yyyymmdd
    uint8_t mac[6];
    uint8_t zero[2];
    uint32_t format_word88;     // 15
    uint32_t format_word92;     // 3
    uint32_t index_backend;     // row of the index back-end table, 0 binary files
    uint32_t format_word100;    // 2
    uint32_t sys00_len;         // length of the header file
    uint32_t partition_len;
    uint32_t file_entry_size;
    uint32_t event_entry_size;
    uint32_t gop_entry_size;
} sys_info;

typedef struct stm_space_info {
    uint64_t total;
    uint64_t avail;
    uint64_t capacity;
} stm_space_info;

typedef struct partition_info {
    uint32_t enabled;
    int32_t overlap_status;
    int32_t cur_file_id;
    uint8_t reserved12[4];
    stm_space_info space_info;
    uint32_t index_file_size;
    uint32_t index_entry_size;
    uint32_t data_file_size;
    uint32_t data_file_num;
    uint32_t pic_file_num;
    uint32_t block_info_num;
    uint32_t index_block_num;
    uint32_t block_info_offset;
    uint32_t block_data_offset;
    uint32_t data_entry_offset;
    uint32_t max_entries_per_file;
    uint32_t total_event_entries;
    uint8_t reserved88[8];
    uint32_t calendar[STM_CALENDAR_WORDS];
    uint32_t crc;
    int32_t file_in_use[2];
    uint32_t overlap_time;
    uint8_t reserved1852[4];
} partition_info;

typedef struct event_entry {
    uint16_t magic;             // 0x7777 blank, 0 written
    uint16_t reserved2;
    uint32_t reserved4;
    uint32_t data_size;
    uint32_t seq;
    uint32_t kind;
    uint32_t file_id;
    uint32_t entry_id;
    uint32_t position;
    uint32_t start_time;
    uint32_t end_time;
    uint32_t crc;
    uint8_t reserved44[4];
    uint64_t event_mask;        // held big-endian in both images
    uint8_t reserved56;
    uint8_t has_pic;
    uint8_t reserved58;
    uint8_t timed;
    uint8_t reserved60[2];
    uint8_t mac[6];
    uint16_t pic_file_id;
    uint16_t pic_ext_size;
    uint32_t pic_offset;
    uint32_t pic_length;
} event_entry;

typedef struct pic_header {
    char magic[16];             // "snapshot"
    uint32_t pic_id;
    uint32_t crc;
    uint8_t zero[40];
} pic_header;

// CRC-32/BZIP2: polynomial 0x04C11DB7, MSB first, initial 0xFFFFFFFF, final
// complement.
uint32_t stm_crc32(const void *data, size_t length);
// Continues a CRC over more bytes: start with reg = 0xFFFFFFFF, end with ~reg.
uint32_t stm_crc32_update(uint32_t reg, const void *data, size_t length);

// 0 when the u32 stored at `crc_offset` of the memory-order image equals the
// CRC of the image with that field zero; -1 otherwise, for a missing record,
// or when the field is not wholly inside it. The record is left unchanged.
int stm_check_record_crc(const void *record, size_t length, uint64_t crc_offset);

// In-place swaps between memory-order and card-order images.
void stm_swap_sys_info(uint8_t img[STM_SYS_INFO_SIZE]);
void stm_swap_partition(uint8_t img[STM_PARTITION_SIZE]);
void stm_swap_event_entry(uint8_t img[STM_EVENT_ENTRY_SIZE]);
void stm_swap_pic_header(uint8_t img[STM_PIC_HEADER_SIZE]);

// Structure <-> card-order image.
void stm_sys_info_to_card(const sys_info *in, uint8_t out[STM_SYS_INFO_SIZE]);
void stm_sys_info_from_card(const uint8_t in[STM_SYS_INFO_SIZE], sys_info *out);
void stm_partition_to_card(const partition_info *in, uint8_t out[STM_PARTITION_SIZE]);
void stm_partition_from_card(const uint8_t in[STM_PARTITION_SIZE], partition_info *out);
void stm_event_entry_to_card(const event_entry *in, uint8_t out[STM_EVENT_ENTRY_SIZE]);
void stm_event_entry_from_card(const uint8_t in[STM_EVENT_ENTRY_SIZE], event_entry *out);
void stm_pic_header_to_card(const pic_header *in, uint8_t out[STM_PIC_HEADER_SIZE]);
void stm_pic_header_from_card(const uint8_t in[STM_PIC_HEADER_SIZE], pic_header *out);

// Structure <-> memory-order image (what the record CRC is computed over).
void stm_partition_to_mem(const partition_info *in, uint8_t out[STM_PARTITION_SIZE]);
void stm_event_entry_to_mem(const event_entry *in, uint8_t out[STM_EVENT_ENTRY_SIZE]);
void stm_sys_info_to_mem(const sys_info *in, uint8_t out[STM_SYS_INFO_SIZE]);

// Record CRCs: compute into the crc field, and check (0 or -1).
void stm_partition_set_crc(partition_info *p);
int stm_partition_check_crc(const partition_info *p);
void stm_event_entry_set_crc(event_entry *e);
int stm_event_entry_check_crc(const event_entry *e);

// A blank slot: zeros, the magic 0x7777 and the CRC of that image.
void stm_event_entry_blank(event_entry *e);
// The blank slot in card order.
void stm_event_entry_blank_card(uint8_t out[STM_EVENT_ENTRY_SIZE]);
// 1 when a card-order slot is blank (its first two bytes read 0x7777).
int stm_event_slot_is_blank(const uint8_t card[STM_EVENT_ENTRY_SIZE]);

// The process-wide default header; filled once at storage start from the
// values of this system and "/brand_spec/info" and "/zt_manage/info".
void stm_init_sys_info_defaults(void);
const sys_info *stm_get_default_sys_info(void);
// The per-disk copy of a card's header, for disk 1 or 2 (NULL otherwise, or
// before the disk table exists).
sys_info *stm_get_disk_sys_info(int disk_id);

// The partition dump and the event printer.
void stm_partition_show(const partition_info *p);
// Writes the event line (without the trailing tab and newline) into `out`.
int stm_event_entry_format(const event_entry *e, char *out, size_t size);

#ifdef __cplusplus
}
#endif
