// StgDisk's "disk_manager" thread: card add, remove and format (see
// stg_diskmgr.h).
#include "storage/card/stg_diskmgr.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "core/datastore/ds.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"
#include "platform/sdcard.h"
#include "storage/card/stg_eventctx.h"
#include "storage/card/stg_fat32.h"
#include "storage/card/stg_layout.h"
#include "storage/card/stg_memidx.h"
#include "storage/card/stg_mod.h"
#include "storage/card/stm_config.h"
#include "storage/card/stm_disk.h"
#include "storage/card/stm_file.h"
#include "storage/card/stm_log.h"
#include "storage/playback/playback.h"
#include "storage/record/mp4_storage.h"

namespace {

// Carries out card add, remove and format one at a time on a worker thread. StgDisk_PostMsg puts a
// message in g_task's queue and posts its semaphore; taskloop takes it out, looks at the disk's
// current status and calls StgDisk_Add, StgDisk_Remove or StgDisk_Format, or ignores the message.
// For a v2 card, add and format both pass through StgDisk_CardChecks, which builds the memory
// index, before the card's users are started. Remove and format stop those users before they
// unmount. The shared state is the manager's disk object, whose status decides what the next
// message may do.
struct Task {
    pthread_t thread{};
    // Set after the thread has been created and cleared after it is joined. Posting and stopping
    // test it first, so they do not touch a queue or semaphore that is not set up.
    bool started = false;
    sem_t sem;
    RingObject queue;
    std::atomic<int> running{0};
    // Raised with release and read with acquire, so a thread that sees the new count also sees
    // what the handler wrote before it. A message dropped because there is no disk object is not
    // counted.
    std::atomic<uint32_t> processed{0};
};
Task g_task;

StgDiskUsers g_users = {nullptr, nullptr};
pthread_mutex_t g_users_lock = PTHREAD_MUTEX_INITIALIZER;

// 2 GiB in bytes. StgDisk_Format refuses a card below this; a card of exactly this size passes.
constexpr uint64_t k_min_card = 2147483648ull;

stm_disk *disk() { return StgDisk_GetManager()->disk; }

// Copies the callback under the lock and calls it after unlocking, so a callback may itself call
// StgDisk_SetUsers without deadlock. In return, a callback that is replaced at that moment can
// still run once.
void run_user(bool start)
{
    pthread_mutex_lock(&g_users_lock);
    void (*fn)(void) = start ? g_users.start : g_users.stop;
    pthread_mutex_unlock(&g_users_lock);
    if (fn)
        fn();
}

void sleep_ms(int ms) { usleep((useconds_t)ms * 1000); }

const char *mount_dir() { return STM_MOUNT_DIR; }

// Takes the free size from the memory index, not from the file system: the data files are
// preallocated, so the file system's free space says nothing about room for recordings. Call it
// once the index is built.
void update_free_space()
{
    partition_info *p = stm_get_partition(1, 0);
    if (p)
        p->space_info.avail = IndxMem_GetFreeSize();
}

// What removal and format do first: nobody writes or reads the card any
// more, the open data file and the index files are closed.
void stop_users()
{
    playback_stop_client();
    playback_set_enable(0);
    run_user(false);
    // The wait follows the stop calls so that references still held can drain. A timeout is only
    // logged and the teardown goes on, because the card may already be gone.
    if (StgDisk_WaitDiskFree(5) != 0)
        STM_WARN("[STM]disk still referenced.");
    // An open recording is finished while the index is still up; the calls below take the index
    // down.
    if (mp4_storage_is_open()) {
        StgMod_FinishFile(1);
        mp4_storage_close();
    }
    IndxMem_SetCurrFileId(-1);
    EventCtx_Reset();
    IndxMem_Deinit();
    StgMod_InitMemIdx();
    stm_clear_index_info();
}

// Shared end of a successful v2 add and of a format. It reads the index info, so
// StgDisk_CardChecks must have passed first.
void add_success()
{
    stm_index_info *info = stm_get_index_info();
    stm_disk *d = disk();
    // The cast makes the product 64-bit: 500 files of 256 MiB are 134217728000 bytes, far beyond
    // 32 bits.
    d->total_capacity = (uint64_t)info->data_file_num * info->data_file_size;
    update_free_space();
    StgDisk_SetMode(1);
    playback_set_enable(1);
    orva_drop_caches();
    stm_report_capacity(d->total_capacity);
}

void *taskloop(void *)
{
    pthread_setname_np(pthread_self(), "disk_manager");
    while (g_task.running.load()) {
        // The queue decides whether there is work; the semaphore only wakes the thread. Messages
        // found without waiting leave their posts behind, and these just make sem_wait return at
        // once and the loop look again. Each pass tests running, which is how a post on an empty
        // queue ends the thread.
        if (RingObject_IsEmpty(&g_task.queue)) {
            while (sem_wait(&g_task.sem) != 0 && errno == EINTR) {
            }
            continue;
        }
        StgDiskMsg m;
        if (RingObject_Get(&g_task.queue, &m) != 0)
            continue;
        stm_disk *d = disk();
        if (!d)
            continue;
        // Read once, so the whole message is judged by the state at its start. Offline accepts
        // online, the range from unformatted to insufficient accepts offline and format, and
        // formatting accepts nothing.
        int32_t st = d->status;
        STM_INFO("[STM]disk_status(%s) msg_type(%s)", StgDisk_StatusName(st), StgDisk_MsgName(m.type));
        if (st == STM_DISK_OFFLINE) {
            if (m.type == STGDISK_MSG_ONLINE) {
                StgDisk_Add();
                StgDisk_ShowDisk();
            } else {
                STM_INFO("[STM]disk_status(offline) msg_type(%s)", StgDisk_MsgName(m.type));
            }
        } else if (st == STM_DISK_FORMATTING) {
            // StgDisk_Format sets this status and replaces it before it returns, on this same
            // thread. An offline message posted during a format therefore waits in the queue and
            // meets the final status, so it is not lost here.
            STM_INFO("[STM]disk is formatting, msg_type(%s) ignored", StgDisk_MsgName(m.type));
        } else if (st >= STM_DISK_UNFORMAT && st <= STM_DISK_INSUFFICIENT) {
            if (m.type == STGDISK_MSG_OFFLINE) {
                StgDisk_Remove();
            } else if (m.type == STGDISK_MSG_FORMAT) {
                if (StgDisk_Format() != 0)
                    STM_ERR("[STM]Format SDcard fail!");
            } else {
                STM_INFO("[STM]disk_status(%s) msg_type(%s) ignored", StgDisk_StatusName(st),
                         StgDisk_MsgName(m.type));
            }
        } else {
            STM_ERR("[STM]dis status error:%d", (int)st);
        }
        g_task.processed.fetch_add(1, std::memory_order_release);
    }
    STM_INFO("[STM]disk_manager exit!");
    return nullptr;
}

} // namespace

// Stops at the first check that fails, and the order matters because the later ones rely on the
// header that the first has filled in. On success *exc is left untouched.
extern "C" int StgDisk_CardChecks(int *exc)
{
    // The checks below read the header again and again; they take the one
    // just checked instead of opening it each time.
    struct HeaderHold {
        // Runs on every return, so the hold ends with this call whichever check fails.
        ~HeaderHold() { stm_hold_header(nullptr); }
    } hold;
    sys_info hdr;
    if (SysBin_CheckInto(&hdr) != 0) {
        STM_ERR("[STM]check sys.bin fail");
        *exc = STM_EXC_NO_INDEX;
        return -1;
    }
    stm_hold_header(&hdr);
    if (Sys01Part_Check() != 0) {
        STM_ERR("[STM]check sys01.bin fail");
        *exc = STM_EXC_SYS01;
        return -1;
    }
    // A bad CRC gives the same exception code as a bad sys.bin; the log line is what tells them
    // apart.
    if (Sys01Index_Check() != 0) {
        STM_ERR("[STM]check sys01.bin CRC fail");
        *exc = STM_EXC_NO_INDEX;
        return -1;
    }
    if (StgMod_BuildMemIdx() != 0) {
        STM_ERR("[STM]build memory index fail!");
        *exc = STM_EXC_MEMIDX;
        return -1;
    }
    return 0;
}

// Copies the struct, so the caller's own may be temporary. Null empties both slots. Setting users
// does not call start for a card that is already in.
extern "C" void StgDisk_SetUsers(const StgDiskUsers *users)
{
    pthread_mutex_lock(&g_users_lock);
    g_users = users ? *users : StgDiskUsers{nullptr, nullptr};
    pthread_mutex_unlock(&g_users_lock);
}

// The message value is the table index, so a new message needs its name at that position and a
// wider bound. 0 gives "unknown"; -1 or 4 gives "invalid".
extern "C" const char *StgDisk_MsgName(int32_t type)
{
    static const char *const names[] = {"unknown", "online", "offline", "format"};
    return type >= 0 && type <= 3 ? names[type] : "invalid";
}

extern "C" int StgDisk_TaskStart(void)
{
    if (g_task.started)
        return 0;
    if (sem_init(&g_task.sem, 0, 0) != 0 || RingObject_Init(&g_task.queue, sizeof(StgDiskMsg), STGDISK_QUEUE) != 0) {
        STM_ERR("[STM]RingObject_Init() fail!");
        return -1;
    }
    // Must be set before the thread exists: taskloop tests it first and would exit at once on 0.
    g_task.running = 1;
    if (pthread_create(&g_task.thread, nullptr, taskloop, nullptr) != 0) {
        STM_ERR("[STM]pthread_create StgDisk_Taskloop fail!");
        g_task.running = 0;
        RingObject_Deinit(&g_task.queue);
        sem_destroy(&g_task.sem);
        return -1;
    }
    g_task.started = true;
    return 0;
}

extern "C" void StgDisk_TaskStop(void)
{
    if (!g_task.started)
        return;
    // Cleared before the post, so the woken thread reads 0 and leaves. A message in progress is
    // finished first; those still queued are discarded with the queue. The join means this must
    // not be called from the disk_manager thread itself.
    g_task.running = 0;
    sem_post(&g_task.sem);
    pthread_join(g_task.thread, nullptr);
    RingObject_Deinit(&g_task.queue);
    sem_destroy(&g_task.sem);
    g_task.started = false;
}

// Queues first and posts second, so the woken thread finds the message. 0 means queued, not
// carried out; with a full queue the message is dropped and -1 returned.
extern "C" int StgDisk_PostMsg(int32_t type, int32_t value)
{
    if (!g_task.started)
        return -1;
    StgDiskMsg m = {type, value};
    if (RingObject_Add(&g_task.queue, &m) != 0) {
        STM_ERR("[STM]RingObject_Add type=%d value=%ld fail! msg queue is full.", (int)type, (long)value);
        return -1;
    }
    STM_INFO("[STM]post msg type(%d) value(%d).", (int)type, (int)value);
    sem_post(&g_task.sem);
    return 0;
}

extern "C" int StgDisk_PostFormatMsg(void)
{
    StgDiskManager *mgr = StgDisk_GetManager();
    if (!mgr->initialised || !mgr->disk || !g_task.started) {
        STM_ERR("[STM]stgmod is no init!");
        return -1;
    }
    // A format already running counts as success and no second one is queued. The status changes
    // when StgDisk_Format starts, not when the message is posted.
    if (mgr->disk->status == STM_DISK_FORMATTING) {
        STM_INFO("[STM]sdcard is formatting!");
        return 0;
    }
    if (StgDisk_PostMsg(STGDISK_MSG_FORMAT, 1) != 0) {
        STM_ERR("[STM]post msg fail!");
        return -1;
    }
    return 0;
}

extern "C" uint32_t StgDisk_Processed(void)
{
    return g_task.processed.load(std::memory_order_acquire);
}

extern "C" void StgDisk_SetFormatProgress(int32_t percent)
{
    if (disk())
        disk()->format_progress = percent;
}

// A failed detection and the code of a successful one share the return value. StgDisk_AddDiskV2
// takes 0 as nothing found and turns it into STM_DET_NORMAL.
extern "C" int StgDisk_CheckCid(void)
{
    int32_t code = 0;
    if (disk_detect(&code) != 0) {
        STM_ERR("[STM]disk_detect fail");
        return STM_DET_CHECK_FAILED;
    }
    return code;
}

// A query that fails counts as not protected, so it does not keep the card from being added.
extern "C" int StgDisk_CheckCsd(void)
{
    int32_t wp = 0;
    if (disk_write_protect_detect(&wp) != 0)
        wp = 0;
    STM_INFO("[STM]sd card write_protect: %d", (int)wp);
    return wp;
}

// Returns 1 when mounted and 0 on failure, unlike the 0 or -1 of most functions here, so callers
// test it with "!".
extern "C" int StgDisk_MountDisk(void)
{
    if (!stm_sd_dev_exists()) {
        STM_ERR("[STM]path(/dev/mmcblk0) no exist!");
        return 0;
    }
    if (stg_make_path(orva_path("/tmp").c_str(), "/mnt/harddisk_1/") != 0) {
        STM_ERR("[STM]make path(/tmp/mnt/harddisk_1) fail!");
        return 0;
    }
    // An earlier mount is detached first, or the new one would be stacked on top of it. MNT_DETACH
    // takes the mount out of the tree even while files on it are open.
    if (orva_is_mounted(mount_dir()) && orva_umount2(mount_dir(), MNT_DETACH) != 0)
        STM_ERR("[STM]umount (/tmp/mnt/harddisk_1) fail! err(%s)", strerror(errno));
    // Three tries with 600 ms between them, so at most 1200 ms of sleep. A device node that has
    // vanished ends the loop early, since waiting would not help.
    for (int i = 0; i < 3; i++) {
        // With "usefree" vfat takes the free cluster count from the FSInfo sector, which the
        // format fills in, and need not scan the whole FAT.
        if (orva_mount(STM_CARD_DEV, mount_dir(), "vfat", 0, "usefree") == 0)
            return 1;
        STM_ERR("[STM]mount err(%s)", strerror(errno));
        if (!stm_sd_dev_exists())
            break;
        if (i < 2)
            sleep_ms(600);
    }
    return 0;
}

// Success is judged by orva_is_mounted, not by the result of the unmount call, so a card that was
// not mounted also gives 1. Three failed rounds sleep 1500 ms in total.
extern "C" int StgDisk_UnmountDisk(void)
{
    if (!orva_is_mounted(mount_dir()))
        return 1;
    for (int i = 0; i < 3; i++) {
        if (orva_umount2(mount_dir(), MNT_DETACH) != 0)
            STM_ERR("[STM]umount (/tmp/mnt/harddisk_1) fail! err(%s)", strerror(errno));
        if (!orva_is_mounted(mount_dir()))
            return 1;
        sleep_ms(500);
    }
    return 0;
}

extern "C" int StgDisk_Add(void)
{
    stm_disk *d = disk();
    if (!d)
        return -1;
    if (ds_read_disk_info(d, 1, nullptr) != 0)
        STM_ERR("[STM]read disk info fail!");
    d->kind = STM_DISK_LOCAL;
    d->write_protect = 0;
    d->format_progress = 0;
    d->total_capacity = 0;
    // Online says a card is present, status says whether it is usable. Set before the mount, it
    // leaves a card that cannot be mounted online and unformatted, a state in which taskloop still
    // accepts a format.
    StgDisk_SetOnline(1);
    if (!StgDisk_MountDisk()) {
        StgDisk_SetDetectStatus(STM_DET_ABNORMAL);
        StgDisk_SetStatus(STM_DISK_UNFORMAT);
        sd_send_exception_msg(STM_EXC_MOUNT);
        STM_ERR("[STM]mount sdcard fail!");
        return -1;
    }
    // The v1 layout has its own add path, and the flag makes StgDisk_Remove take the matching way
    // out. The users are started whatever stm_add_disk returns.
    if (stg_card_is_v1_layout()) {
        StgDisk_GetManager()->v1_layout = 1;
        int r = stm_add_disk(d);
        run_user(true);
        return r;
    }
    StgDisk_GetManager()->v1_layout = 0;
    return StgDisk_AddDiskV2();
}

extern "C" int StgDisk_AddDiskV2(void)
{
    stm_disk *d = disk();
    int code = StgDisk_CheckCid();
    int wp = StgDisk_CheckCsd();
    int exc = 0;
    if (StgDisk_CardChecks(&exc) != 0) {
        sd_send_exception_msg((uint32_t)exc);
        // An illegal CID outranks the failed check; any other detection code is replaced by the
        // check failure.
        StgDisk_SetDetectStatus(code == STM_DET_CID_ILLEGAL ? STM_DET_CID_ILLEGAL : STM_DET_CHECK_FAILED);
        StgDisk_SetStatus(STM_DISK_UNFORMAT);
        orva_drop_caches();
        STM_ERR("[STM]add sdcard fail!");
        return -1;
    }
    // A full card is still a success and goes through the same steps as a normal one.
    StgDisk_SetStatus(IndxMem_IsFull() ? STM_DISK_FULL : STM_DISK_NORMAL);
    StgDisk_SetDetectStatus(code == 0 ? STM_DET_NORMAL : code);
    d->write_protect = wp;
    add_success();
    STM_INFO("[STM]add sdcard success!");
    stm_adjust_time();
    // Entries left over from before are dropped before the users start, or they could be written
    // into this card's index.
    EventCtx_Reset();
    run_user(true);
    return 0;
}

extern "C" void StgDisk_Remove(void)
{
    StgDiskManager *mgr = StgDisk_GetManager();
    // The status changes before anything is stopped, so other threads that read it see the card as
    // gone during the teardown.
    StgDisk_SetStatus(STM_DISK_OFFLINE);
    if (mgr->v1_layout) {
        run_user(false);
        stm_delete_disk(1);
    } else {
        stop_users();
    }
    // A failed unmount does not hold up the rest: the disk is still marked offline with no
    // capacity. StgDisk_MountDisk detaches a leftover mount at the next add.
    if (!StgDisk_UnmountDisk())
        STM_ERR("[STM]umount fail!");
    StgDisk_SetOnline(0);
    StgDisk_SetDetectStatus(STM_DET_OFFLINE);
    mgr->disk->total_capacity = 0;
    mgr->disk->write_protect = 0;
    mgr->v1_layout = 0;
    stm_report_capacity(0);
}

extern "C" int StgDisk_CleanDataFiles(uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        char name[96];
        // The name must match what stm_fat32_long_name gives for data file i, whose number is
        // padded to five digits: 7 becomes 00007. The open has no O_CREAT, so a missing file is an
        // error and not a new file.
        snprintf(name, sizeof name, STM_MOUNT_DIR "/xxxxxxxx_000000_" STM_FILE_PREFIX "%05u.mp4", i);
        int fd = open(orva_path(name).c_str(), O_WRONLY | O_CLOEXEC);
        static const uint8_t zero[8] = {};
        if (fd < 0 || pwrite(fd, zero, sizeof zero, 0) != (ssize_t)sizeof zero) {
            STM_ERR("[STM]open file_id(%d) fail!err(%s)", (int)i, strerror(errno));
            STM_ERR("[STM]Format clean mp4 fail!");
            if (fd >= 0)
                close(fd);
            return -1;
        }
        close(fd);
    }
    return 0;
}

// Runs with the status at formatting until it succeeds or jumps to fail, which picks the final
// status. The progress values are fixed marks for steps passed, not measurements; making the file
// system spans 5 to 60.
extern "C" int StgDisk_Format(void)
{
    stm_disk *d = disk();
    StgDisk_SetFormatProgress(0);
    StgDisk_SetStatus(STM_DISK_FORMATTING);
    StgDisk_SetDetectStatus(STM_DET_DETECTING);
    stop_users();
    int exc = 0;
    // Declared up here because C++ does not let a goto jump over an initialisation. The inner
    // blocks below keep later variables out of the way for the same reason.
    bool too_small = false, dilatant = false, quiet = false;
    partition_info p;
    if (!StgDisk_UnmountDisk()) {
        STM_ERR("[STM]umount fail!");
        exc = STM_EXC_FORMAT_BUSY;
        goto fail;
    }
    {
        uint64_t total = get_disk_total_space();
        if (total < k_min_card) {
            STM_ERR("[STM]total_space illegal:%llu", (unsigned long long)total);
            exc = STM_EXC_TOO_SMALL;
            too_small = true;
            goto fail;
        }
    }
    // A suspect card is still formatted in full. The flag takes effect after the header is
    // written, where it ends the run as a failure with a detect status of its own.
    if (disk_dilatant_detect_v2()) {
        STM_ERR("[STM]maybe dilatant sdcard!");
        dilatant = true;
    }
    StgDisk_SetFormatProgress(5);
    // The layout in p drives the rest: the size and number of files made, the files cleaned and
    // both index files. It has to come before the file system is built.
    if (Sys01Part_LayoutInit(&p) != 0) {
        STM_ERR("[STM]Format Init partition layout fail!");
        quiet = true;
        goto fail;
    }
    StgDisk_SetFormatProgress(5);
    if (do_format_with_create_data_file(STM_CARD_DEV, &p) != 0) {
        STM_ERR("[STM]make fs and create files fail!");
        STM_ERR("[STM]Format mkfs or creating data files fail!");
        exc = STM_EXC_MKFS;
        goto fail;
    }
    StgDisk_SetFormatProgress(60);
    if (!StgDisk_MountDisk()) {
        STM_ERR("[STM]Format mount filesystem fail!");
        exc = STM_EXC_FORMAT_MOUNT;
        goto fail;
    }
    StgDisk_SetFormatProgress(65);
    StgDisk_CleanDataFiles(p.data_file_num);
    StgDisk_SetFormatProgress(75);
    if (Sys01Part_Create(0, &p) != 0) {
        STM_ERR("[STM]Format creating sys01.bin fail!");
        exc = STM_EXC_SYS01_CREATE;
        goto fail;
    }
    StgDisk_SetFormatProgress(80);
    if (Sys01Part_Create(1, &p) != 0) {
        STM_ERR("[STM]Format creating sys01b.bin fail!");
        exc = STM_EXC_SYS01_CREATE;
        goto fail;
    }
    StgDisk_SetFormatProgress(90);
    // The header comes after both index files, so it appears once they are in place.
    if (SysBin_Create() != 0) {
        STM_ERR("[STM]Format creating sys00.bin fail!");
        exc = STM_EXC_SYS_CREATE;
        goto fail;
    }
    StgDisk_SetFormatProgress(95);
    if (dilatant) {
        quiet = true;
        goto fail;
    }
    {
        int ignored = 0;
        // The same checks as an add, which also build the memory index that add_success reads. The
        // code is dropped because the format reports this failure through the status alone.
        if (StgDisk_CardChecks(&ignored) != 0) {
            STM_ERR("[STM]memory index build fail!");
            quiet = true;
            goto fail;
        }
    }
    StgDisk_GetManager()->v1_layout = 0;
    add_success();
    StgDisk_SetFormatProgress(100);
    StgDisk_SetStatus(STM_DISK_NORMAL);
    StgDisk_SetDetectStatus(STM_DET_NORMAL);
    EventCtx_Reset();
    run_user(true);
    return 0;
fail:
    // An exception goes out for the steps that set a code. A failed layout, a suspect card and
    // failed final checks end without one.
    if (exc && !quiet)
        sd_send_exception_msg((uint32_t)exc);
    // Once a card is suspected, that detect status is kept whichever later step failed. The users
    // stay stopped after a failure.
    StgDisk_SetDetectStatus(dilatant ? STM_DET_DILATANT_SUSPECT : STM_DET_FAILED);
    StgDisk_SetStatus(too_small ? STM_DISK_INSUFFICIENT : STM_DISK_UNFORMAT);
    orva_drop_caches();
    (void)d;
    return -1;
}

extern "C" void StgDisk_ShowManager(void)
{
    StgDiskManager *mgr = StgDisk_GetManager();
    printf("is_init: %d\n", mgr->initialised);
    printf("disk version: %s\n", mgr->v1_layout ? "v1" : "v2");
}

extern "C" void StgDisk_ShowDisk(void)
{
    stm_disk *d = disk();
    if (!d)
        return;
    printf("disk id: %d\n", (int)d->id);
    printf("disk dir: %s\n", d->path);
    printf("mount dir: %s\n", d->mnt);
    printf("disk type: %s\n", d->kind ? "remote" : "local");
    printf("disk status: %s\n", StgDisk_StatusName(d->status));
    printf("disk is: %s\n", d->online ? "online" : "offline");
    printf("disk mode: %s\n", d->mode ? "rw" : "ro");
    printf("disk ref: %d\n", (int)StgDisk_RefCount());
    printf("det status: %d\n", (int)d->detect_status);
    // stdout may be fully buffered when it is not a terminal; the flush makes the listing appear
    // now.
    fflush(stdout);
}
