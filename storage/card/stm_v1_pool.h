// The older layout's storage-context pool (ids 0 .. 1023 over a record
// array of 64 that doubles when needed), the per-channel and per-type event
// entry caches, the open-event table and the partition locks.
//
// Lock order: storage semaphore 0, then the context-list lock
// (stm_files_lock), then an entry-cache lock. The pool lock guards ids and
// the array; partition locks guard partition changes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "storage/card/stm_v1.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { STM_POOL_IDS = 1024, STM_POOL_INITIAL = 64, STM_CACHE_CHANNELS = 2 };

typedef struct stm_v1_file {
    int32_t data_fd;
    uint32_t channel;
    uint32_t type;
    uint32_t mode;              // 1 write: freeing closes the index descriptor too
    uint32_t flags;
    uint32_t unused;
    uint32_t disk_id;           // 255 none
    int32_t file_id;
    int32_t index_fd;
    uint32_t changed;
    stm_file_info finfo;
    struct stm_v1_file *prev, *next;
} stm_v1_file;

int init_stm_files_structure(void);
void deinit_stm_files_structure(void);
// The lowest free id at or above the hint, marked used; -1 when none.
int stm_get_free_id(void);
int alloc_stm_file(int id);
void free_stm_file(int id);
stm_v1_file *stm_get_file(int id);
// Records the array holds (tests).
uint32_t stm_pool_capacity(void);
void stm_file_reset(stm_v1_file *f, int mode);
// Links a context into its disk's list of open contexts.
void stm_file_link(stm_v1_file *f);
// Takes a context off its disk's list (its disk stays set).
void stm_file_unlink(stm_v1_file *f);
void stm_files_lock(void);
void stm_files_unlock(void);
// Walks the open contexts of a disk under the list lock.
void stm_files_for_disk(uint32_t disk, void (*fn)(stm_v1_file *f, void *arg), void *arg);
// Runs fn on every open context of the disk under the list lock, then
// unlinks it from the disk and sets its disk to 255.
void stm_files_detach_disk(uint32_t disk, void (*fn)(stm_v1_file *f, void *arg), void *arg);
void stm_partition_lock(int disk, int type);
void stm_partition_unlock(int disk, int type);

typedef struct stm_entry_node {
    stm_v1_entry entry;
    uint8_t closed;
    uint8_t dirty;
    uint32_t self;
    uint32_t prev;
    uint32_t next;
} stm_entry_node;

// Capacity from the type's row: overlay factor x (write interval / minimum
// event duration).
uint32_t stm_entry_cache_capacity(int type);
int stm_entry_cache_alloc(int channel, int type);
void stm_entry_cache_free(int channel, int type);
void stm_entry_cache_lock(int channel, int type);
void stm_entry_cache_unlock(int channel, int type);
stm_entry_node *stm_entry_cache_node(int channel, int type, uint32_t index);
void stm_entry_cache_release_all(int channel, int type);
uint32_t stm_entry_cache_used(int channel, int type);
// A free node moved to the used list; when none is free the type's flush
// (slots 20 and 6 of its handler row) runs first; NULL when still none.
stm_entry_node *get_usable_entry_node_from_cache(stm_v1_file *ctx);
// Puts a used node back on the free list (after its write, when closed).
void stm_entry_cache_put(int channel, int type, stm_entry_node *n);

// Open-event table (event types 0 .. 86, channels 0 .. 1).
stm_entry_node *stm_open_event_get(uint32_t event_type, uint32_t channel);
void stm_open_event_set(uint32_t event_type, uint32_t channel, stm_entry_node *n);
void stm_open_event_close(uint32_t event_type, uint32_t channel);
// Closes every open entry of the channel, its face-gallery entries included.
void stm_open_event_close_all(uint32_t channel);

// Face-gallery states, STM_GALLERY_SLOTS per channel: what face recognition
// reports of a known face (status 1 seen, 2 still seen, 3 gone) and the
// entry kept for it. The entry handlers of the video row read and clear
// them under the channel's entry-cache lock.
enum { STM_GALLERY_SLOTS = 105 };
typedef struct stm_gallery_state {
    uint32_t active;
    uint32_t face_id;
    uint32_t thumbnail_id;
    uint32_t start_time;
    uint32_t end_time;
    uint32_t status;            // 1 new, 2 goes on (the entry open), 3 ends
    stm_entry_node *node;
} stm_gallery_state;
// Slot i of the channel, or NULL.
stm_gallery_state *stm_gallery_state_of(uint32_t channel, uint32_t i);
// Marks the entry of slot i closed and clears the slot.
void stm_gallery_state_close(uint32_t channel, uint32_t i);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif
// Installs the handler rows of the storage types 0 .. 3 that this store
// has: 0 close a channel's open events (video) or blank its pending entry
// (crossline; arg the channel), 9 and 10 allocate and free
// the entry cache (video, picture, msg_push; the context), 14 limit of
// entries per file read (crossline: arg a uint32 in/out), 16 bytes to
// account (msg_push: arg {u32 length in/out, u32 data-file size}), 17 next
// data file (the context), 18 loop overwrite allowed, 19 index after every
// record (msg_push). Slots whose operation belongs to the recording side
// stay empty.
void stm_v1_install_type_ops(void);
#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif
// Used nodes in list order (under the cache lock): the first, and the one
// after `n`; NULL at the end.
stm_entry_node *stm_entry_cache_first_used(int channel, int type);
stm_entry_node *stm_entry_cache_next_used(int channel, int type, const stm_entry_node *n);
#ifdef __cplusplus
}
#endif
