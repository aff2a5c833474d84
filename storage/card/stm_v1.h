// The older card layout: "sys00.bin" and one index file per storage type
// ("sys01.bin" and its backup "sys01b.bin" for video). This header holds the
// layout's records and their byte order, the index-block kinds built from
// the capability strings, the in-memory index blocks (one ring of slots
// shared by all data files of a type), the rebuild of file records and
// blocks from the entries, the entry filter and ring reads with paging, the
// general event table, the calendar of recording days, the header's access
// rules and the predecessor platform's index conversion.
//
// Everything here works on values and byte spans; the card-facing side (paths,
// descriptors, repair, the disk's state) is stm_v1_store.h. Callers hold the
// type's partition lock around the block operations.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "storage/card/stm_records.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    STM_V1_ENTRY_SIZE = 80,
    STM_V1_FILE_INFO_SIZE = 24,
    STM_V1_BLOCK_INFO_SIZE = 16,
    STM_V1_DATA_ENTRY_OFFSET = 2048,
    STM_V1_BACKUP_HDR_OFF = 1856,
    STM_V1_BACKUP_HDR_SIZE = 128,
    STM_V1_CHUNK = 819,             // entries per bulk read or write (65520 bytes)
    STM_V1_KINDS = 6,
    STM_V1_EVENT_TYPES = 87,
    STM_PRED_PARTITION_SIZE = 1824,
    STM_PRED_ENTRY_SIZE = 56,
    STM_V1_MAJOR = 1,
    STM_DEVICE_MAJOR = 2,
};

// 128-bit event mask: w[0] bits 0..31 .. w[3] bits 96..127.
typedef struct stm_mask128 {
    uint32_t w[4];
} stm_mask128;

// The older layout's 80-byte entry (values).
typedef struct stm_v1_entry {
    uint16_t magic;             // 0x7777 blank
    uint32_t data_offset;
    uint32_t length;
    uint32_t seq;
    uint32_t disk_id;
    uint32_t file_id;
    uint32_t entry_id;
    uint32_t position;
    uint32_t start_time;
    uint32_t end_time;
    uint32_t crc;
    uint32_t resv44;
    uint64_t mask_low;          // event types 0..63
    uint32_t deleted;
    uint32_t pic_kind;
    uint32_t mask_high[2];      // types 64..95, 96..127 (not mask bits with type 51 or 52)
    uint32_t resv72;
    uint32_t resv76;
} stm_v1_entry;

void stm_v1_entry_to_mem(const stm_v1_entry *e, uint8_t out[STM_V1_ENTRY_SIZE]);
void stm_v1_entry_to_card(const stm_v1_entry *e, uint8_t out[STM_V1_ENTRY_SIZE]);
void stm_v1_entry_from_card(const uint8_t in[STM_V1_ENTRY_SIZE], stm_v1_entry *out);
void stm_v1_entry_set_crc(stm_v1_entry *e);
int stm_v1_entry_check_crc(const stm_v1_entry *e);
void stm_v1_entry_blank(stm_v1_entry *e);
void stm_v1_entry_blank_card(uint8_t out[STM_V1_ENTRY_SIZE]);
// Adds event type t (0..127) to the entry's mask; types 51 and 52 keep the
// high words untouched.
void stm_v1_entry_set_type(stm_v1_entry *e, uint32_t t);

// Per data file, in the disk's shared table (never on the card).
typedef struct stm_file_info {
    uint16_t magic;             // 0x7777 blank
    uint32_t entry_count;
    uint32_t used_bytes;
    uint32_t start_time;
    uint32_t end_time;
    uint32_t crc;
} stm_file_info;
void stm_file_info_set_crc(stm_file_info *f);
int stm_file_info_check_crc(const stm_file_info *f);
void stm_file_info_to_card(const stm_file_info *f, uint8_t out[STM_V1_FILE_INFO_SIZE]);
void stm_file_info_from_card(const uint8_t in[STM_V1_FILE_INFO_SIZE], stm_file_info *out);

typedef struct stm_block_info {
    uint32_t kind;
    uint32_t first_block;
    uint32_t block_count;
    uint32_t crc;
} stm_block_info;
void stm_block_info_set_crc(stm_block_info *b);
// 0 when the CRC holds and the kind maps to block-info number `index` for
// `type` in the kind table.
int stm_block_info_check(const stm_block_info *b, int type, int index);
void stm_block_info_to_card(const stm_block_info *b, uint8_t out[STM_V1_BLOCK_INFO_SIZE]);
void stm_block_info_from_card(const uint8_t in[STM_V1_BLOCK_INFO_SIZE], stm_block_info *out);

// ---- index-block kinds

typedef struct stm_kind {
    uint32_t enabled;
    uint32_t type;              // storage type it was assigned to
    int32_t info_index;         // block-info number within that type, -1 none
    uint32_t blocks;
    stm_mask128 mask;
} stm_kind;
typedef struct stm_kind_table {
    stm_kind kinds[STM_V1_KINDS];
    uint32_t assigned[4];                        // block-info numbers per storage type
    int8_t event_kind[4][STM_V1_EVENT_TYPES];    // kind per event type, -1 none
} stm_kind_table;

// Builds the table from the 576-byte "/linkage_capability/capability" value
// and the 4156-byte "/function/module_spec" value (either may be shorter:
// missing bytes read as zero). Returns 0.
int stm_kind_table_build(stm_kind_table *t, const uint8_t *cap, size_t cap_len, const uint8_t *spec,
                         size_t spec_len);
// The mask that one capability string (up to 63 characters) selects.
void stm_capability_mask(const char *text, size_t len, stm_mask128 *out);
// event_index_block_init: reads both sections into the process-wide table.
int event_index_block_init(void);
stm_kind_table *stm_get_kind_table(void);
// Kind accessors over the process-wide table.
int stm_kind_present(int type, int kind);
uint32_t stm_kind_blocks(int type, int kind);
uint32_t stm_type_total_blocks(int type);
int stm_kind_info_index(int kind);
uint32_t stm_type_block_infos(int type);
// The kinds a storage type may use (video 0 and 5, picture 1, msg_push 2).
int stm_type_lists_kind(int type, int kind);

// ---- index blocks

enum { STM_V1_MAX_FILES = 65536 };
typedef struct stm_range {
    uint32_t first_pos;
    uint32_t next_pos;
} stm_range;
typedef struct stm_index_block {
    uint32_t kind;
    uint32_t sub;
    uint32_t data_file_num;
    uint32_t last_time;
    uint32_t base_pos;
    uint32_t block_entry_num;
    uint32_t first_pos;
    uint32_t next_pos;
    uint32_t crc;
    stm_range *range;           // data_file_num of them
} stm_index_block;
// Allocates the ranges (all zero). 0 or -1.
int stm_index_block_init(stm_index_block *b, uint32_t kind, uint32_t data_file_num, uint32_t ring);
// A ring position is 0..ring-1: the slot after the last one is slot 0.
// Every producer of a position (the add, the rebuild at card add) wraps with
// this, and the validation compares positions through it, so an end that
// falls on the last slot means the same thing everywhere.
static inline uint32_t stm_ring_pos(uint64_t pos, uint32_t ring)
{
    return ring ? (uint32_t)(pos % ring) : 0;
}
void stm_index_block_free(stm_index_block *b);
int stm_index_block_copy(stm_index_block *dst, const stm_index_block *src);
void stm_index_block_set_crc(stm_index_block *b);
int stm_index_block_check_crc(const stm_index_block *b);
// The block's record in the shared-table form: (data_file_num + 6) x 8
// bytes in memory order, the header words, 12 reserved bytes, then the
// ranges. Image to block allocates the ranges (stm_index_block_free).
size_t stm_index_block_image_size(uint32_t data_file_num);
int stm_index_block_image(const stm_index_block *b, uint8_t *out, size_t size);
int stm_index_block_from_image(const uint8_t *img, size_t size, stm_index_block *out);
// index_block_add_event_entry: takes the next slot for file f; returns the
// ring position the entry takes (before the add), or -1.
int64_t index_block_add_event_entry(stm_index_block *b, uint32_t f);
int _clear_index_block_data_by_file_id(stm_index_block *b, uint32_t data_file_num, uint32_t f);
int if_index_block_data_empty(const stm_index_block *b);
// Validation of the blocks of one type: 0, with *valid 1 and the oldest and
// newest files when every block holds; *valid 0 otherwise.
int stm_index_blocks_validate(const stm_index_block *blocks, uint32_t count, int *valid, uint32_t *oldest,
                              uint32_t *newest);

// ---- rebuild at card add

// The partition fields the rebuild sets (file_in_use[0], cur_file_id,
// space_info.avail) come back in *p. `entries` are total_event_entries
// card-order slots. files: data_file_num records. block: ranges allocated
// by the caller (stm_index_block_init with the partition's numbers).
int stm_v1_rebuild(partition_info *p, const uint8_t *entries, uint32_t slots, stm_file_info *files,
                   stm_index_block *block);

// ---- search

typedef struct stm_time_range {
    uint32_t start;
    uint32_t end;
} stm_time_range;
typedef struct event_filter {
    const stm_time_range *range;    // NULL: any time
    stm_mask128 mask;               // all zero: every type
    uint32_t no_crc_check;
} event_filter;
// 1 wanted, 0 not; the entry is in card order.
int event_search_filter_func(const uint8_t entry[STM_V1_ENTRY_SIZE], const event_filter *f);

typedef struct event_search_ctx {
    uint32_t capacity;
    uint32_t all_files;
    uint32_t file_id;
    int (*block_filter)(const stm_index_block *b, void *arg);
    void *block_filter_arg;
    const event_filter *entry_filter;
    uint32_t use_temp_buffer;
    uint32_t temp_entries;
    uint32_t skip;
    uint32_t seen;
    uint32_t reverse;
} event_search_ctx;
int stm_default_block_filter(const stm_index_block *b, void *arg);

// Reads slots [from, to) at base offset `base` of `fd` (card-order entries)
// into out (capacity entries); returns entries copied or -1.
int _read_events_in_index_block_with_filter(uint8_t *out, uint32_t capacity, int fd, uint64_t base, uint32_t from,
                                            uint32_t to, event_search_ctx *req);
// Ring read of [first, next) in a ring of `ring` slots; `full` reads the
// whole ring when first == next.
int read_events_in_index_block_with_filter(uint8_t *out, uint32_t capacity, int fd, uint64_t base, uint32_t ring,
                                           uint32_t first, uint32_t next, event_search_ctx *req, int full);
// One block: the request's all_files / file_id / time range rules; `files`
// gives the per-file records (for the time-range walk).
int read_single_block_events_with_filter(const stm_index_block *b, const stm_file_info *files,
                                         uint32_t data_entry_offset, int fd, uint8_t *out, uint32_t capacity,
                                         event_search_ctx *req);

// ---- general event table

typedef struct stm_event_node {
    struct stm_event_node *next;
    stm_v1_entry entry;
} stm_event_node;
typedef struct stm_event_table {
    uint32_t count;
    uint32_t maximum;
    uint32_t capacity;          // 0: fixed array of `maximum`
    uint8_t paging;
    uint8_t order;              // 0 ascending by start, else descending by end
    uint32_t page;
    uint32_t total;
    stm_event_node *nodes;
    stm_event_node *first;
    stm_event_node *last;
} stm_event_table;
// Growing table (initial capacity `initial`, up to `maximum`), or a fixed
// one when initial is 0. 0 or -1.
int stm_event_table_init(stm_event_table *t, uint32_t maximum, uint32_t initial, int order);
void stm_event_table_free(stm_event_table *t);
void stm_event_table_empty(stm_event_table *t);
// The new count; the count unchanged when the table is full.
uint32_t add_general_event_to_table(const stm_v1_entry *e, stm_event_table *t);

// ---- calendar of recording days (local time through the platform clock)

int stm_cal_day_of_time(uint32_t t);
int stm_cal_day_of_date(int year, int month, int day);
void stm_cal_mark(uint32_t calendar[STM_CALENDAR_WORDS], uint32_t t);
int stm_cal_test(const uint32_t calendar[STM_CALENDAR_WORDS], int day);
// ORs words first..last of src into dst (both below 436).
int stm_cal_merge(uint32_t *dst, const uint32_t *src, uint32_t first, uint32_t last);
int stm_same_day_utc8(uint32_t a, uint32_t b);
int stm_diff_month(uint32_t a, uint32_t b);

// ---- card header

// load_sys_info's rules: -1 when the major version is neither 1 nor the
// device's; else 0, with *writable from the version and, for disk 1, the
// formatter MAC against `dev_mac`.
int stm_v1_header_access(const sys_info *card, int disk_id, const uint8_t dev_mac[6], int *writable);
// 0 when the first 48 bytes equal the device's copyright text.
int stm_v1_copyright_ok(const sys_info *card, const sys_info *dev);
// The 128-byte backup header: card-order header and its CRC (big-endian).
void stm_v1_backup_header(const sys_info *h, uint8_t out[STM_V1_BACKUP_HDR_SIZE]);
// 0 and the header when the backup is present and its CRC holds, -1 else.
int stm_v1_backup_header_parse(const uint8_t in[STM_V1_BACKUP_HDR_SIZE], sys_info *out);

// ---- predecessor platform

typedef struct stm_pred_partition {
    uint32_t enabled;
    int32_t overlap_status;
    int32_t cur_file_id;
    uint64_t total, avail, capacity;
    uint32_t index_file_size, index_entry_size, data_file_size, data_file_num;
    uint32_t file_info_offset, data_entry_offset, max_entries_per_file;
    uint32_t calendar[STM_CALENDAR_WORDS];
    uint32_t crc;
    int32_t file_in_use[2];
    uint32_t overlap_time;
} stm_pred_partition;
// Parses and CRC-checks the 1824-byte record. 0 or -1.
int stm_pred_partition_parse(const uint8_t *data, size_t size, stm_pred_partition *out);
// _check_qel_binary_index_data over a whole file image: partition CRC, the
// file records and every entry inside the image, every entry's CRC. 0 valid.
int stm_pred_index_valid(const uint8_t *img, size_t size);
// Builds the converted index (1856-byte partition, entries packed from slot
// 0 in age order, blanks to total_event_entries) from a predecessor image.
// *out is malloc'ed; 0 or -1.
int stm_pred_convert(const uint8_t *img, size_t size, uint32_t block_infos, uint32_t blocks, uint8_t **out,
                     size_t *out_size);

// The index file's numbers against each other and the file size: entry
// size 80, the entry area behind the partition and inside the file, files
// times entries per file equal to the slots, at most STM_V1_MAX_FILES files.
int stm_v1_partition_sane(const partition_info *p, uint64_t file_size);

#ifdef __cplusplus
}
#endif
