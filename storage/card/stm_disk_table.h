// The storage state shared by every storage thread: the disk table with its
// disk objects, card headers and partitions, the disk lists, the writer
// registry; the storage semaphore set; the fixed-size message queue
// RingObject; the mount-table helpers and stg_make_path.
//
// The disk table is one process-wide record. Reference-count changes of a
// disk take `g_disk_manager->lock`; the rest is written by the disk-manager
// thread and read as plain words elsewhere.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include "storage/card/stm_records.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    STM_DISK_NONE = 255,
    STM_DISK_COUNT = 2,
    STM_TYPE_COUNT = 4,         // video, picture, crossline, msg_push
    STM_SUBSCRIBERS = 16,
    STM_TYPE_OPS_SLOTS = 21,
    STM_SEM_KEY = 61996,
    STM_SEM_COUNT = 2,
};

// Disk list kinds.
enum { STM_DISK_LOCAL = 0, STM_DISK_REMOTE = 1 };

// Disk status, as printed: "offline", "unformat", "normal", "full", "broken",
// "formatting", "insufficient".
enum {
    STM_DISK_OFFLINE = 0,
    STM_DISK_UNFORMAT = 1,
    STM_DISK_NORMAL = 2,
    STM_DISK_FULL = 3,
    STM_DISK_BROKEN = 4,
    STM_DISK_FORMATTING = 5,
    STM_DISK_INSUFFICIENT = 6,
};

typedef struct stm_disk_list {
    uint8_t head;
    uint8_t tail;
} stm_disk_list;

// One disk object (disk ids 1 and 2). The configuration part (host .. password)
// comes from "/harddisk_manage/harddisk_N"; the rest is the disk manager's.
typedef struct stm_disk {
    uint8_t id;                 // 255 while unassigned
    uint8_t prev;               // neighbours on its list, 255 none
    uint8_t next;
    uint8_t kind;               // 0 local, 1 remote
    char host[8];
    char mnt[256];              // mount directory
    char path[256];             // disk directory
    char username[8];
    char password[8];
    int32_t status;
    int32_t detect_status;
    int32_t write_protect;
    int32_t mode;               // 1 "rw", 0 "ro"
    int32_t format_progress;    // percent
    uint64_t total_capacity;
    int32_t ref;
    int32_t online;
} stm_disk;

typedef struct stm_subscriber {
    uint32_t pid;               // 0 free
    char name[32];
    uint32_t state;
    uint8_t kind;               // 0 reader, 2 writer
    uint32_t type_mask;
} stm_subscriber;

typedef struct stm_disk_manager {
    pthread_mutex_t lock;
    stm_disk_list lists[2];
    uint8_t loop;
    uint8_t type_disk[STM_TYPE_COUNT];
    stm_disk disks[STM_DISK_COUNT];
    sys_info sys[STM_DISK_COUNT];
    partition_info partitions[STM_DISK_COUNT][STM_TYPE_COUNT];
    void *type_buffers[STM_DISK_COUNT][STM_TYPE_COUNT][3];
    stm_subscriber subscribers[STM_SUBSCRIBERS];
    uint32_t writers[STM_TYPE_COUNT];
} stm_disk_manager;

extern stm_disk_manager *g_disk_manager;

int create_and_init_shm(void);
// Frees the type buffers and the table.
void stm_free_shm(void);
int create_and_init_sem(void);
int open_sem(void);
// Removes the semaphore set (storage stop and tests).
void stm_remove_sem(void);
int _sem_lock(int num, int flags);
int stm_sem_lock(int num);
int _sem_unlock(int num);

// The disk object of disk 1 or 2, or NULL.
stm_disk *stm_get_disk(int disk_id);
// The partition of one disk and storage type, or NULL.
partition_info *stm_get_partition(int disk_id, int type);
void stm_disk_ref_take(stm_disk *d);
void stm_disk_ref_release(stm_disk *d);

// Storage type names: "video", "picture", "crossline", "msg_push".
const char *stm_get_storage_type_name(int type);

int register_write_cred(uint32_t types_mask, const char *name);
// The same for another process id (the registry's own probe of liveness
// decides for it as for this process).
int register_write_cred_pid(uint32_t types_mask, const char *name, uint32_t pid);
int unregister_write_cred(uint32_t types_mask, uint32_t pid);

typedef int (*stm_subscriber_fn)(stm_subscriber *rec, void *arg);
int iterate_subscribers(stm_subscriber_fn action, void *action_arg, stm_subscriber_fn predicate, void *pred_arg);

// The handler row of one storage type of the older layout; every slot empty
// for types outside 0 .. 3 (and, until the older layout is in, for all).
typedef int (*stm_type_op)(void *ctx, void *arg);
typedef struct stm_type_ops {
    stm_type_op op[STM_TYPE_OPS_SLOTS];
} stm_type_ops;
const stm_type_ops *stm_get_storage_type_ops(int type);
// Fills one type's row (the older layout installs its handlers).
void stm_set_storage_type_ops(int type, const stm_type_ops *ops);

// Open data file context of the store. The storage-context pool owns the
// full record; the index write needs its disk.
typedef struct stm_file {
    uint8_t disk_id;
    uint8_t type;
    int fd;
} stm_file;

// One row of the index back-end table, chosen by the card header's selector.
typedef struct stm_index_backend_ops {
    int (*check_index_file)(stm_file *file);
    int (*write_index)(stm_file *file, int flag);
    int (*write_mp4_index)(stm_file *file);
} stm_index_backend_ops;
enum { STM_INDEX_BACKENDS = 2 };
const stm_index_backend_ops *stm_get_index_backend(uint32_t selector);
void stm_set_index_backend(uint32_t selector, const stm_index_backend_ops *ops);
// Writes the current index through the card's back-end, then syncs.
int stm_write_curr_index(stm_file *file, int flag);
// The MP4 index of the current file, when the disk is online.
int stm_write_curr_mp4_index(stm_file *file);

// Disk lists.
const stm_disk_list *get_list_head(int kind);
int disk_list_add_tail(int disk_id);
int disk_list_del(int disk_id);

// RingObject: FIFO of fixed-size elements under its own mutex.
typedef struct RingObject {
    pthread_mutex_t mutex;
    uint32_t head;
    uint32_t count;
    uint32_t elem_size;
    uint32_t capacity;
    uint8_t *buf;
} RingObject;
int RingObject_Init(RingObject *q, uint32_t elem_size, uint32_t capacity);
int RingObject_Add(RingObject *q, const void *elem);
int RingObject_Get(RingObject *q, void *elem);
int RingObject_IsEmpty(RingObject *q);
void RingObject_Clear(RingObject *q);
void RingObject_Deinit(RingObject *q);

// Mount table ("/etc/mtab").
typedef struct stm_mount_state {
    int found;
    int mode;                   // 3 rw, 1 ro
} stm_mount_state;
int stm_check_mount(const char *mount_point, stm_mount_state *out);
// 1 when "/tmp/mnt/harddisk_1" is mounted (0 also on error).
int stm_sd_is_mounted(void);
// 1 when "/dev/mmcblk0" exists.
int stm_sd_dev_exists(void);

int stg_make_path(const char *root, const char *sub);

#ifdef __cplusplus
}
#endif
