// Disk table, storage semaphores, writer registry, RingObject, mount table.
#include "storage/card/stm_disk_table.h"

#include <errno.h>
#include <limits.h>
#include <mntent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "platform/orva_root.h"
#include "storage/card/stm_log.h"

// Allocates the one heap record holding disks, partitions, disk lists and writer registrations,
// and turns 1-based disk ids into pointers into it. create_and_init_sem is the start-up entry: it
// builds the record first, then creates or joins a System V semaphore set whose id lives outside
// the record. Until the record exists, disk, partition and list lookups give NULL, and registry
// calls give -1. Index writes go from a file's disk id through the card header's selector to a row
// of g_backends, which has to be installed beforehand. The ring queue and the mount and path
// helpers use none of this state.
stm_disk_manager *g_disk_manager = nullptr;

namespace {

// Id of the semaphore set, -1 while not open. It outlives stm_free_shm, so the table can be
// rebuilt without reopening the set.
int g_sem_id = -1;
const char *const k_type_names[STM_TYPE_COUNT] = {"video", "picture", "crossline", "msg_push"};
stm_type_ops g_type_ops[STM_TYPE_COUNT];
const stm_type_ops k_empty_ops = {};
// Row 0 (binary index files) belongs to the older layout's store, which fills it.
stm_index_backend_ops g_backends[STM_INDEX_BACKENDS];

bool pid_alive(uint32_t pid)
{
    // kill with pid 0 would address the caller's whole process group and succeed, so a free record
    // has to be ruled out first.
    if (pid == 0)
        return false;
    // Signal 0 only probes. A failure other than ESRCH, such as EPERM for another user's process,
    // still means the process exists.
    return kill((pid_t)pid, 0) == 0 || errno != ESRCH;
}

void clear_record(stm_subscriber *r)
{
    memset(r, 0, sizeof *r);
}

// Clears only slots that hold this pid, so a mask wider than what the process owns cannot evict
// another writer.
void release_writer_slots(uint32_t mask, uint32_t pid)
{
    for (int t = 0; t < STM_TYPE_COUNT; t++)
        if ((mask & (1u << t)) && g_disk_manager->writers[t] == pid)
            g_disk_manager->writers[t] = 0;
}

// Unregisters and clears every record whose process has gone.
void clean_stale()
{
    for (stm_subscriber &r : g_disk_manager->subscribers) {
        if (r.pid && !pid_alive(r.pid)) {
            // OR-ing in 0xF covers all four types whatever the record's mask says; the pid match
            // in release_writer_slots keeps other writers' slots intact. This must come before
            // clear_record, which wipes the pid and mask used here.
            release_writer_slots(r.type_mask | 0xF, r.pid);
            clear_record(&r);
        }
    }
}

stm_subscriber *free_record()
{
    for (stm_subscriber &r : g_disk_manager->subscribers)
        if (r.pid == 0)
            return &r;
    return nullptr;
}

// Adds delta to one semaphore: -1 takes it and waits while it is 0, +1 gives it back.
int sem_op(int num, int delta, int flags)
{
    if (g_sem_id < 0)
        return -1;
    struct sembuf op;
    op.sem_num = (unsigned short)num;
    op.sem_op = (short)delta;
    // SEM_UNDO makes the kernel reverse a process's net change when it exits, so a holder that
    // dies does not leave the semaphore taken. Lock and unlock both pass through here, so a
    // matched pair leaves nothing to undo.
    op.sem_flg = (short)(SEM_UNDO | flags);
    // A signal can interrupt the wait; only EINTR is retried. With IPC_NOWAIT in flags, a taken
    // semaphore gives EAGAIN and so -1 at once.
    while (semop(g_sem_id, &op, 1) != 0) {
        if (errno != EINTR)
            return -1;
    }
    return 0;
}

} // namespace

extern "C" int create_and_init_shm(void)
{
    // A second call starts from an empty table. Pointers obtained from the earlier one through
    // stm_get_disk or stm_get_partition are dangling afterwards.
    if (g_disk_manager)
        stm_free_shm();
    g_disk_manager = static_cast<stm_disk_manager *>(calloc(1, sizeof(stm_disk_manager)));
    if (!g_disk_manager) {
        STM_ERR("[STM]malloc g_disk_manager error.");
        return -1;
    }
    stm_disk_manager *m = g_disk_manager;
    pthread_mutex_init(&m->lock, nullptr);
    // calloc left zeros, but "no disk" is STM_DISK_NONE (255), so list ends, type choices and disk
    // links are set explicitly. The list code tests for 255, not 0.
    for (stm_disk_list &l : m->lists)
        l.head = l.tail = STM_DISK_NONE;
    for (uint8_t &t : m->type_disk)
        t = STM_DISK_NONE;
    for (stm_disk &d : m->disks) {
        d.id = STM_DISK_NONE;
        d.prev = d.next = STM_DISK_NONE;
    }
    // Zero is a possible file id, so the in-use entries start at -1.
    for (auto &disk : m->partitions)
        for (partition_info &p : disk)
            p.file_in_use[0] = p.file_in_use[1] = -1;
    return 0;
}

// The table owns the type buffers, so they go first, while the table that points to them still
// exists. No thread may hold or wait for the lock here, since the mutex is destroyed.
extern "C" void stm_free_shm(void)
{
    if (!g_disk_manager)
        return;
    for (auto &disk : g_disk_manager->type_buffers)
        for (auto &type : disk)
            for (void *&b : type) {
                free(b);
                b = nullptr;
            }
    pthread_mutex_destroy(&g_disk_manager->lock);
    free(g_disk_manager);
    g_disk_manager = nullptr;
}

// Joins an existing set and never creates one; with no set present semget fails and the result is
// -1. Once an id is held, further calls return 0 without touching the kernel.
extern "C" int open_sem(void)
{
    if (g_sem_id >= 0)
        return 0;
    int id = semget(orva_ipc_key(STM_SEM_KEY), STM_SEM_COUNT, 0664);
    if (id < 0) {
        STM_ERR("[STM]fail to open sem: %s", strerror(errno));
        return -1;
    }
    g_sem_id = id;
    STM_INFO("[STM]exit open sem(semid:%d, flag:0x%x).", id, 0664);
    return 0;
}

// On success both the table and the semaphore id are ready; each failure path after the table is
// built frees it again.
extern "C" int create_and_init_sem(void)
{
    if (create_and_init_shm() != 0)
        return -1;
    // The set from an earlier call is kept as it is, so only the table is new.
    if (g_sem_id >= 0)
        return 0;
    // IPC_EXCL tells the creator from a joiner. Only the creator may set the values; setting them
    // to 1 on an existing set would release a semaphore someone holds.
    int id = semget(orva_ipc_key(STM_SEM_KEY), STM_SEM_COUNT, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        STM_INFO("[STM]creating initial sem...");
        // Value 1 makes each semaphore a free binary lock.
        for (int i = 0; i < STM_SEM_COUNT; i++) {
            if (semctl(id, i, SETVAL, 1) != 0) {
                STM_ERR("[STM]fail to init sem(sem_id:%d  sem_num:%d)", id, i);
                // Removes the partly initialised set, so that a later attempt can create it afresh
                // instead of finding it through EEXIST.
                semctl(id, 0, IPC_RMID);
                stm_free_shm();
                return -1;
            }
        }
        g_sem_id = id;
        return 0;
    }
    if (errno == EEXIST) {
        STM_INFO("[STM]sem exists.");
        if (open_sem() == 0)
            return 0;
    } else {
        STM_ERR("[STM]sem creating failed: %s", strerror(errno));
    }
    stm_free_shm();
    return -1;
}

// Removal affects every process using the set: waiters wake with an error, and their _sem_lock
// returns -1.
extern "C" void stm_remove_sem(void)
{
    if (g_sem_id >= 0)
        semctl(g_sem_id, 0, IPC_RMID);
    g_sem_id = -1;
}

extern "C" int _sem_lock(int num, int flags)
{
    if (sem_op(num, -1, flags) != 0) {
        STM_ERR("[STM]sem:%d lock failed.", num);
        return -1;
    }
    return 0;
}

extern "C" int stm_sem_lock(int num)
{
    return _sem_lock(num, 0);
}

extern "C" int _sem_unlock(int num)
{
    if (sem_op(num, 1, 0) != 0) {
        STM_ERR("[STM]sem:%d unlock failed.", num);
        return -1;
    }
    return 0;
}

// Ids are 1-based, so id 1 is disks[0] and id 2 is disks[1]. Both 0 and STM_DISK_NONE fall outside
// the range and give NULL.
extern "C" stm_disk *stm_get_disk(int disk_id)
{
    if (!g_disk_manager || disk_id < 1 || disk_id > STM_DISK_COUNT)
        return nullptr;
    return &g_disk_manager->disks[disk_id - 1];
}

extern "C" partition_info *stm_get_partition(int disk_id, int type)
{
    if (!g_disk_manager || disk_id < 1 || disk_id > STM_DISK_COUNT || type < 0 || type >= STM_TYPE_COUNT)
        return nullptr;
    return &g_disk_manager->partitions[disk_id - 1][type];
}

extern "C" void stm_disk_ref_take(stm_disk *d)
{
    if (!d || !g_disk_manager)
        return;
    pthread_mutex_lock(&g_disk_manager->lock);
    d->ref++;
    pthread_mutex_unlock(&g_disk_manager->lock);
}

extern "C" void stm_disk_ref_release(stm_disk *d)
{
    if (!d || !g_disk_manager)
        return;
    pthread_mutex_lock(&g_disk_manager->lock);
    // The count stops at zero, so an extra release does not drive it negative.
    if (d->ref > 0)
        d->ref--;
    pthread_mutex_unlock(&g_disk_manager->lock);
}

extern "C" const char *stm_get_storage_type_name(int type)
{
    return type >= 0 && type < STM_TYPE_COUNT ? k_type_names[type] : "unknown";
}

// Takes one subscriber record, then one writer slot per requested type, all or nothing. A mask of
// 0 registers a reader, which takes no slot. Registering again with the same pid uses a further
// record.
extern "C" int register_write_cred_pid(uint32_t mask, const char *name, uint32_t pid)
{
    if (!g_disk_manager) {
        STM_ERR("[STM]shm not ready.");
        return -1;
    }
    // Slots of dead processes are freed first; otherwise a writer that crashed would still block
    // its types.
    clean_stale();
    stm_subscriber *r = free_record();
    if (!r) {
        clean_stale();
        r = free_record();
    }
    if (!r) {
        STM_ERR("[STM]fail to register another instance.");
        return -1;
    }
    clear_record(r);
    r->pid = pid;
    const char *n = name ? name : "annonymous";
    snprintf(r->name, sizeof r->name, "%s", n);
    if (mask == 0) {
        r->kind = 0;
        r->type_mask = 0;
        return 0;
    }
    uint32_t taken = 0;
    for (int t = 0; t < STM_TYPE_COUNT; t++) {
        if (!(mask & (1u << t)))
            continue;
        uint32_t &slot = g_disk_manager->writers[t];
        // A slot already held by this pid is no conflict, so a process may register for the same
        // type again.
        if (slot == 0 || slot == pid) {
            slot = pid;
            taken |= 1u << t;
            continue;
        }
        STM_ERR("[STM]write cred conflict on type %s with pid %u.", k_type_names[t], slot);
        // Rolls back this call's slots. With mask 0x3, video free and picture held elsewhere,
        // taken is 0x1 at this point, so video is given up again and the record is cleared.
        release_writer_slots(taken, pid);
        clear_record(r);
        return -1;
    }
    r->kind = 2;
    // Bits above the four types were skipped by the loop and are dropped here too.
    r->type_mask = mask & 0xF;
    return 0;
}

extern "C" int register_write_cred(uint32_t mask, const char *name)
{
    return register_write_cred_pid(mask, name, (uint32_t)getpid());
}

// A pid of 0 stands for the calling process. Slots are released by mask, for types this pid holds.
extern "C" int unregister_write_cred(uint32_t mask, uint32_t pid)
{
    if (!g_disk_manager)
        return -1;
    if (pid == 0)
        pid = (uint32_t)getpid();
    release_writer_slots(mask, pid);
    // For the caller itself, all its records go, whatever the mask. Another process's record stays
    // until clean_stale finds that process gone.
    if (pid == (uint32_t)getpid()) {
        for (stm_subscriber &r : g_disk_manager->subscribers)
            if (r.pid == pid)
                clear_record(&r);
    }
    return 0;
}

// Returns how many used records passed the predicate; a null predicate accepts all, and a null
// action just counts. The action's own result is ignored.
extern "C" int iterate_subscribers(stm_subscriber_fn action, void *action_arg, stm_subscriber_fn predicate,
                                   void *pred_arg)
{
    if (!g_disk_manager) {
        STM_ERR("[STM]illegal parameters.");
        return -1;
    }
    int n = 0;
    for (stm_subscriber &r : g_disk_manager->subscribers) {
        if (r.pid == 0)
            continue;
        if (predicate && !predicate(&r, pred_arg))
            continue;
        if (action)
            action(&r, action_arg);
        n++;
    }
    return n;
}

// Never returns NULL: an unknown type gets the shared empty row. Callers still have to check the
// slot they want, as slots may be empty.
extern "C" const stm_type_ops *stm_get_storage_type_ops(int type)
{
    if (type < 0 || type >= STM_TYPE_COUNT)
        return &k_empty_ops;
    return &g_type_ops[type];
}

// The row is copied, so the caller's structure need not outlive the call. NULL empties the row.
extern "C" void stm_set_storage_type_ops(int type, const stm_type_ops *ops)
{
    if (type >= 0 && type < STM_TYPE_COUNT)
        g_type_ops[type] = ops ? *ops : k_empty_ops;
}

extern "C" const stm_index_backend_ops *stm_get_index_backend(uint32_t selector)
{
    return selector < STM_INDEX_BACKENDS ? &g_backends[selector] : nullptr;
}

extern "C" void stm_set_index_backend(uint32_t selector, const stm_index_backend_ops *ops)
{
    if (selector < STM_INDEX_BACKENDS)
        g_backends[selector] = ops ? *ops : stm_index_backend_ops{};
}

extern "C" int stm_write_curr_index(stm_file *file, int flag)
{
    if (!file) {
        STM_ERR("[STM]file is null");
        return -1;
    }
    sys_info *s = stm_get_disk_sys_info(file->disk_id);
    if (!s) {
        STM_ERR("[STM]sys_info is null");
        return -1;
    }
    stm_disk *d = stm_get_disk(file->disk_id);
    if (!d || !d->online) {
        STM_ERR("[STM]disk is null or offline");
        return -1;
    }
    const stm_index_backend_ops *b = stm_get_index_backend(s->index_backend);
    // check_index_file has to accept the file before anything is written. A selector beyond the
    // table gives a null row and ends here as well.
    if (!b || !b->check_index_file || !b->write_index || b->check_index_file(file) != 0) {
        STM_ERR("[STM]check_index_file failed");
        return -1;
    }
    int ret = b->write_index(file, flag);
    // Flushes the whole system's dirty data before returning, also when write_index failed; ret
    // still carries the back-end's result.
    sync();
    return ret;
}

// Unlike stm_write_curr_index, this neither runs check_index_file nor syncs. A back-end without an
// MP4 handler gives -1.
extern "C" int stm_write_curr_mp4_index(stm_file *file)
{
    if (!file)
        return -1;
    stm_disk *d = stm_get_disk(file->disk_id);
    sys_info *s = stm_get_disk_sys_info(file->disk_id);
    if (!d || !d->online || !s)
        return -1;
    const stm_index_backend_ops *b = stm_get_index_backend(s->index_backend);
    return b && b->write_mp4_index ? b->write_mp4_index(file) : -1;
}

extern "C" const stm_disk_list *get_list_head(int kind)
{
    if (!g_disk_manager || (kind != STM_DISK_LOCAL && kind != STM_DISK_REMOTE)) {
        STM_ERR("[STM]Disk type(%d) is not supported.", kind);
        return nullptr;
    }
    return &g_disk_manager->lists[kind];
}

// Links a disk at the end of the list for its kind. Links are disk ids, not pointers: adding 1 and
// then 2 gives head 1, tail 2, disk 1 next 2 and disk 2 prev 1.
extern "C" int disk_list_add_tail(int disk_id)
{
    stm_disk *d = stm_get_disk(disk_id);
    if (!d || d->kind > STM_DISK_REMOTE)
        return -1;
    stm_disk_list &l = g_disk_manager->lists[d->kind];
    bool linked = d->prev != STM_DISK_NONE || d->next != STM_DISK_NONE;
    // A disk alone on its list has no neighbours, so its links look unlinked; only the list head
    // reveals it.
    for (const stm_disk_list &x : g_disk_manager->lists)
        linked = linked || x.head == disk_id;
    if (linked) {
        STM_ERR("[STM]Disk(%d) may have been added to the list already.", disk_id);
        return -1;
    }
    if (l.tail == STM_DISK_NONE) {
        l.head = l.tail = (uint8_t)disk_id;
        d->prev = d->next = STM_DISK_NONE;
    } else {
        stm_get_disk(l.tail)->next = (uint8_t)disk_id;
        d->prev = l.tail;
        d->next = STM_DISK_NONE;
        l.tail = (uint8_t)disk_id;
    }
    return 0;
}

extern "C" int disk_list_del(int disk_id)
{
    stm_disk *d = stm_get_disk(disk_id);
    if (!d)
        return -1;
    if (d->kind <= STM_DISK_REMOTE) {
        stm_disk_list &l = g_disk_manager->lists[d->kind];
        // A linked disk is either the head or has a predecessor. The list is found through
        // d->kind, so the kind must not change while the disk is linked.
        if (l.head == disk_id || d->prev != STM_DISK_NONE) {
            if (d->prev != STM_DISK_NONE)
                stm_get_disk(d->prev)->next = d->next;
            else
                l.head = d->next;
            if (d->next != STM_DISK_NONE)
                stm_get_disk(d->next)->prev = d->prev;
            else
                l.tail = d->prev;
            // Resetting both links is what lets disk_list_add_tail accept the disk again.
            d->prev = d->next = STM_DISK_NONE;
            return 0;
        }
    }
    STM_ERR("[STM]Disk(%d) is not on any list.", disk_id);
    return -1;
}

extern "C" int RingObject_Init(RingObject *q, uint32_t elem_size, uint32_t capacity)
{
    if (!q || elem_size == 0 || capacity == 0)
        return -1;
    memset(q, 0, sizeof *q);
    q->buf = static_cast<uint8_t *>(calloc(capacity, elem_size));
    if (!q->buf)
        return -1;
    pthread_mutex_init(&q->mutex, nullptr);
    q->elem_size = elem_size;
    q->capacity = capacity;
    return 0;
}

// Copies elem_size bytes in. A full queue rejects the new element with -1 rather than overwriting
// the oldest or waiting.
extern "C" int RingObject_Add(RingObject *q, const void *elem)
{
    if (!q || !q->buf || !elem)
        return -1;
    pthread_mutex_lock(&q->mutex);
    int ret = -1;
    if (q->count < q->capacity) {
        memcpy(q->buf + (size_t)q->head * q->elem_size, elem, q->elem_size);
        q->head = (q->head + 1) % q->capacity;
        q->count++;
        ret = 0;
    }
    pthread_mutex_unlock(&q->mutex);
    return ret;
}

extern "C" int RingObject_Get(RingObject *q, void *elem)
{
    if (!q || !q->buf || !elem)
        return -1;
    pthread_mutex_lock(&q->mutex);
    int ret = -1;
    if (q->count > 0) {
        // head is the next write position, so the oldest element lies count places behind it.
        // Adding capacity first keeps the unsigned sum from going below zero: with capacity 4,
        // head 1 and count 3, (1 + 4 - 3) % 4 = 2, and the elements sit at 2, 3 and 0.
        uint32_t at = (q->head + q->capacity - q->count) % q->capacity;
        memcpy(elem, q->buf + (size_t)at * q->elem_size, q->elem_size);
        q->count--;
        ret = 0;
    }
    pthread_mutex_unlock(&q->mutex);
    return ret;
}

extern "C" int RingObject_IsEmpty(RingObject *q)
{
    if (!q || !q->buf)
        return 1;
    pthread_mutex_lock(&q->mutex);
    int empty = q->count == 0;
    pthread_mutex_unlock(&q->mutex);
    return empty;
}

extern "C" void RingObject_Clear(RingObject *q)
{
    if (!q || !q->buf)
        return;
    pthread_mutex_lock(&q->mutex);
    q->count = 0;
    q->head = 0;
    pthread_mutex_unlock(&q->mutex);
}

// No other thread may still be using the queue, since its mutex is destroyed.
extern "C" void RingObject_Deinit(RingObject *q)
{
    if (!q || !q->buf)
        return;
    free(q->buf);
    pthread_mutex_destroy(&q->mutex);
    // The null buf makes later Add and Get calls return -1, IsEmpty return 1, and a second Deinit
    // do nothing.
    memset(q, 0, sizeof *q);
}

extern "C" int stm_check_mount(const char *mount_point, stm_mount_state *out)
{
    if (!mount_point || !out)
        return -1;
    out->found = 0;
    out->mode = 0;
    std::string mtab = orva_path("/etc/mtab");
    std::string want = orva_path(mount_point);
    // The table names the directory as the kernel resolved it.
    char resolved[PATH_MAX];
    // If the directory cannot be resolved, the unresolved path is compared instead.
    if (realpath(want.c_str(), resolved))
        want = resolved;
    // Mount table entries carry no trailing slash, so "/mnt/x/" has to become "/mnt/x" to match; a
    // lone "/" is kept.
    while (want.size() > 1 && want.back() == '/')
        want.pop_back();
    FILE *f = setmntent(mtab.c_str(), "r");
    if (!f) {
        printf("optn dir(/etc/mtab) fail! error:%s\n", strerror(errno));
        return -1;
    }
    struct mntent ent;
    char buf[4096];
    while (getmntent_r(f, &ent, buf, sizeof buf)) {
        if (want != ent.mnt_dir)
            continue;
        // The scan goes on after a match, so when several mounts are stacked on one directory the
        // later entry's rw or ro option decides the mode.
        out->found = 1;
        if (hasmntopt(&ent, "rw"))
            out->mode = 3;
        else if (hasmntopt(&ent, "ro"))
            out->mode = 1;
    }
    endmntent(f);
    return 0;
}

extern "C" int stm_sd_is_mounted(void)
{
    stm_mount_state st;
    if (stm_check_mount("/tmp/mnt/harddisk_1", &st) != 0)
        return 0;
    return st.found;
}

extern "C" int stm_sd_dev_exists(void)
{
    return access(orva_path("/dev/mmcblk0").c_str(), F_OK) == 0;
}

// Creates the missing directories of root + sub. root must already exist, and the two are joined
// without adding a separator. Text after the last slash is taken as a file name and not created:
// "/mnt" with "/a/b/c.mp4" makes "/mnt/a/" and "/mnt/a/b/" only.
extern "C" int stg_make_path(const char *root, const char *sub)
{
    if (!root || !sub)
        return -1;
    struct stat st;
    if (stat(root, &st) != 0)
        return -1;
    std::string full = std::string(root) + sub;
    if (stat(full.c_str(), &st) == 0)
        return 0;
    std::string s(sub);
    for (size_t i = 0; i < s.size(); i++) {
        // A slash at index 0 only separates sub from root, which is already known to exist.
        if (s[i] != '/' || i == 0)
            continue;
        std::string dir = std::string(root) + s.substr(0, i + 1);
        if (stat(dir.c_str(), &st) == 0)
            continue;
        // EEXIST is accepted because another thread or process may create the directory between
        // the stat and the mkdir.
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            STM_ERR("[STM]root(%s) sub(%s) mkdir(%s) fail!", root, sub, strerror(errno));
            return -1;
        }
    }
    return 0;
}
