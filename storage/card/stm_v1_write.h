// The write side of the older card layout: storage descriptors over the
// context pool (stm_open and its closes), the block write (stm_write) into
// the card's time-named data files, the picture write (stm_write_photo)
// into the picture types' data files, the video and picture entry
// handlers that open, grow and close event entries in the entry caches,
// the current-disk
// choice, taking and letting go of the disk for a writer, overwriting the
// oldest file, and the fake-capacity spot check of the data files.
//
// The record thread is the one writer; the data-sync thread may let go of
// a disk's contexts meanwhile (under the context-pool lock). Entries are
// changed under the channel's entry-cache lock, file pointers under the
// partition lock, current-disk changes under storage semaphore 0.
#pragma once

#include <stdint.h>

#include "storage/card/stm_v1_pool.h"
#include "storage/record/rec_gop_block.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { STM_FD_MAX = 1024 };
// Storage types.
enum { STM_TYPE_VIDEO = 0, STM_TYPE_PICTURE = 1, STM_TYPE_CROSSLINE = 2, STM_TYPE_MSG_PUSH = 3 };

// Descriptor 0 .. 1023, or -1 (mode above 1, no free context, or the
// type's write-open step refused a writing context).
int stm_open(uint32_t chn, uint32_t type, uint32_t flags, uint32_t mode);
// Descriptors of 1024 or more, and free ones, are ignored.
void stm_close(int fd);
void stm_close_photo(int fd);
// Open descriptors (tests).
int stm_open_count(void);

// The picture handed to stm_write_photo.
typedef struct StmPhotoRequest {
    const uint8_t *data;
    uint32_t length;
    uint32_t start_time;
    uint32_t kind;            // 0 H.264, 2 H.265 key frame
    uint64_t mask[2];         // event bits of the picture
} StmPhotoRequest;
// One picture as raw bytes into the current data file of the descriptor's
// type (picture or msg_push); `result` gets the new entry (80 bytes, memory
// order). 0, -1, or -3 for a full card without overwriting.
int stm_write_photo(int fd, const StmPhotoRequest *req, uint8_t result[80]);
// The picture row's entry: one closed entry for `req` at data offset
// `offset` of the context's file, copied into `result`. The caller holds
// the channel's entry-cache lock. 0 / -1.
int update_pic_entry(const StmPhotoRequest *req, uint8_t result[80], stm_v1_file *ctx, uint32_t offset);

// One GOP block (audio block optional) into the current data file of the
// descriptor's disk. 0, -1, or -3 for a full card without overwriting.
int stm_write(int fd, RecGopBlock *video, RecGopBlock *audio, void *result);
// 1 when an open event entry of the channel spans `seconds` or more.
int stm_open_event_longer_than(uint32_t chn, uint32_t seconds);
// Index flush: the open MP4 file's index, then a data sync. 0 / -1.
int stm_flush_index(int fd);

// ---- entry handlers of the video row

// States of a block against the open entries: 2 and 3 of an event whose
// entry started on another day (or all of them when `forced`, a new data
// file) become 1 and 4; 2 and 3 without an open entry are dropped. *count
// gets the states left; -1 when the times are wrong or none is left.
int adjust_event_status(RecGopBlock *v, uint32_t channel, int forced, uint32_t *count);
// Opens, grows and closes the channel's entries by the block's states;
// `bytes` were written at data offset `offset`. The caller holds the
// channel's entry-cache lock.
int update_event_entry(const RecGopBlock *v, stm_v1_file *ctx, uint32_t bytes, uint32_t offset);
int handle_new_event(uint32_t type, const RecGopBlock *v, uint32_t bytes, uint32_t offset, stm_v1_file *ctx);
stm_entry_node *new_event_entry(uint32_t type, stm_v1_file *ctx, uint32_t offset);
// 0, or -1 ("exceed max value") for a type of 128 or more.
int stm_v1_entry_assign_type(stm_v1_entry *e, uint32_t type);
// Opens the face-gallery entry of gallery state `g` for block `v` (a
// type-39 entry with the face id and thumbnail id in the words at 64 and
// 68) in the face's gallery block: the state becomes 2 with the node.
// 0 / -1. The caller holds the channel's entry-cache lock.
int new_face_id_gallery_event_entry(const RecGopBlock *v, stm_gallery_state *g, stm_v1_file *ctx, uint32_t offset);
// Closes the open entries whose event ended (state 3) in `v`, and the
// gallery entries whose face is gone (status 3).
int update_event_entry_end_status(stm_v1_file *ctx, const RecGopBlock *v);

// ---- disks

// Chooses the type's current disk (see stm_disk.h). 0 / -1.
int stm_v1_update_cur_disk(int disk, int type, int replacing);
int stm_v1_hold_curr_disk(stm_v1_file *ctx);
int stm_v1_release_curr_disk(stm_v1_file *ctx);
// Overwrites the oldest usable file: it becomes the context's file. The
// file id, or -1 (status abnormal and exception 203 when none is left).
int do_overlap(int disk, stm_v1_file *ctx);
// The picture twins: no entries of a video file to close, no calendar,
// and a partition without a file to overwrite is not a broken card.
int stm_v1_hold_curr_disk_photo(stm_v1_file *ctx);
int stm_v1_release_curr_disk_photo(stm_v1_file *ctx);
int do_overlap_photo(int disk, stm_v1_file *ctx);
// 0 good, 1 not checked, -1 suspect.
int check_dilatant_sd(stm_v1_file *ctx);
// Where the ring has wrapped, the writer that takes a file over drops the
// recording that was in it: the detection-snapshot index is told to clean
// the days before the oldest recording left, the start of the file after
// this one. That start, or 0 when nothing is overwritten (no wrap, no
// recording in the next file).
uint32_t stm_v1_snapshot_clean_time(const stm_v1_file *ctx);

// Installs the write handlers into the storage-type rows.
void stm_v1_install_write_ops(void);

#ifdef __cplusplus
}
#endif
