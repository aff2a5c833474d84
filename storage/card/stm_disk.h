// STM, the storage manager's disk layer as the current layout uses it: the
// names of disk states, the SD-card exceptions (message 0x47), the card
// checks (CID, write protection in the CSD, fake capacity), space and free
// recording time, unmounting, the clock set from the card, and the capacity
// report. The card checks run on the "disk_manager" thread.
//
// The older layout's rows (current-disk choice, overlap, hold and release,
// cross-disk search, seek, file checks) are entry points here that answer -1
// until that layout is in.
#pragma once

#include "platform/time_calibration.h"   // MSG_TIME_CALIBRATION, one header for every sender and receiver
#include "platform/msg.h"                // MSG_ID_REGISTER, MSG_EXCEPTION_EVENT

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "storage/card/stm_disk_table.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    STM_EXC_FIRST = 200,
    STM_EXC_LAST = 224,
};

// SD-card exception ids this store raises.
enum {
    STM_EXC_SYS01 = 201,
    STM_EXC_NO_FILE_TO_OVERWRITE = 203,
    STM_EXC_NO_INDEX = 205,
    STM_EXC_FORMAT_BUSY = 207,
    STM_EXC_TOO_SMALL = 209,
    STM_EXC_MKFS = 210,
    STM_EXC_SYS01_CREATE = 211,
    STM_EXC_SYS_CREATE = 212,
    STM_EXC_MP4_INVALID = 216,
    STM_EXC_MP4_INDEX = 217,
    STM_EXC_REGS = 218,
    STM_EXC_CID = 219,
    STM_EXC_WRITE_PROTECT = 221,
    // Outside the registered range: logged, never sent.
    STM_EXC_MOUNT = 225,
    STM_EXC_FORMAT_MOUNT = 226,
    STM_EXC_MEMIDX = 227,
};

// Detect status values.
enum {
    STM_DET_OFFLINE = 0,
    STM_DET_NORMAL = 1,
    STM_DET_DETECTING = 2,
    STM_DET_DILATANT = 3,
    STM_DET_DILATANT_SUSPECT = 4,
    STM_DET_FAILED = 5,
    STM_DET_LOW_SPEED = 6,
    STM_DET_CHECK_FAILED = 7,
    STM_DET_CID_ILLEGAL = 8,
    STM_DET_BROKEN = 9,
    STM_DET_ABNORMAL = 10,
};

// Names as the disk-management answer shows them: "offline", "unformatted",
// "normal" (2 and 3), "abnormal", "formatting", "insufficient"; other values
// "abnormal".
const char *stm_disk_status_name(int32_t status);
// "offline", "normal", "detecting", "dilatant", "dilatant_suspect",
// "failed", "low_speed", "failed", "cid_illegal", "broken", "abnormal";
// other values "NONE".
const char *stm_detect_status_name(int32_t value);
void set_disk_status(stm_disk *d, int32_t status);
void set_disk_detect_status(stm_disk *d, int32_t value);

// Sends 0x47 {id, 1} for ids 200 .. 224; other ids are only logged.
// Returns 0 when sent, -1 otherwise.
int sd_send_exception_msg(uint32_t id);

// Card registers: the 32 hexadecimal digits read from the card's sysfs
// folder. The parsers take the text as read (trailing newline allowed).
// stm_parse_cid: 1 legal, 8 illegal (begins "00"), -1 not a register text.
int stm_parse_cid(const char *text, size_t len);
// stm_parse_csd_wp: 1 write-protected (a low bit of digit 28 set), 0 not,
// -1 not a register text.
int stm_parse_csd_wp(const char *text, size_t len);
// Reads register `name` ("cid", "csd") into out (33 bytes); 0 or -1.
int stm_read_card_reg(const char *name, char out[33]);
// Detect status from the CID: 1 normal, 8 illegal (exception 219); -1 with
// exception 218 when it cannot be read or parsed.
int disk_detect(int32_t *out);
// Write protection from the CSD (exception 221 when set); -1 with 218.
int disk_write_protect_detect(int32_t *out);

// What the fake-capacity test does to the card, replaceable by a test.
typedef struct stm_card_io {
    int (*open)(const char *path);           // mapped path; read-write, direct, synchronous
    uint64_t (*size)(int fd);
    ssize_t (*pwrite)(int fd, const void *buf, size_t len, off_t off);
    ssize_t (*pread)(int fd, void *buf, size_t len, off_t off);
    void (*drop_caches)(void);
    void (*close)(int fd);
} stm_card_io;
// NULL restores the card node.
void stm_set_card_io(const stm_card_io *io);
// 1 when the card's addresses wrap (fake capacity), else 0. Destroys the
// first sector of every gibibyte.
int disk_dilatant_detect_v2(void);

typedef struct stm_space {
    uint64_t total;
    uint64_t free;
} stm_space;
// statfs of the mount directory, else the device size; the video type's
// data-file reserve is taken off the free figure.
int get_disk_space(stm_disk *d, stm_space *out);
// Unmounts the disk's mount directory through the platform's mount layer
// (lazily when forced) and clears its mounted state.
int do_umount(stm_disk *d, int force);
int get_data_path(stm_disk *d, char *buf, size_t size);
// Seconds of recording that `free_bytes` hold at the main stream's rate.
int get_record_free_duration(uint64_t free_bytes, uint32_t *out);

// Time-calibrated flag: 0 at start, 1 once a time source set the clock.
void stm_set_time_calibrated(void);
int stm_time_calibrated(void);
// Parses a kernel version text ("#1 SMP PREEMPT Tue Dec 24 10:11:12 CST
// 2024") into a local broken-down time; 0 or -1.
int stm_parse_kernel_version(const char *text, size_t len, struct tm *out);
// When no time source has set the clock: the latest of now, the kernel
// build time and the newest recording end, + 60 s, then 0x5005 {0, 0}.
int stm_adjust_time(void);

// "0B", "%.1LfGB", "%.1LfMB", "%.1LfKB" or "%lldB".
void stm_size_text(uint64_t bytes, char *buf, size_t size);
// Capacity report (telemetry item 41, subtype 6, "%.1LfGB").
void stm_report_capacity(uint64_t bytes);

// Older-layout rows (the write side is stm_v1_write).
int stm_get_cur_disk_id(int type);
int update_cur_disk(stm_disk *d, int type, int replacing);
int hold_curr_disk(void *file);
int release_curr_disk(void *file);
int wait_disk_free(stm_disk *d);
int search_event_on_all_disks(const void *req, void *result);
int check_need_seek_in_file(void *file, uint32_t t, void *reader);
int check_mp4_file(void *file, int file_id);
// 0 valid, 1 not usable, -1 failure.
int is_file_id_vaild(void *file, int file_id);

#ifdef __cplusplus
}
#endif
