// StgDisk: manager record, availability, disk reference (see stg_disk.h).
#include "storage/card/stg_disk.h"

#include <time.h>
#include <unistd.h>

#include "storage/card/stg_diskmgr.h"
#include "storage/card/stm_log.h"

namespace {

// Keeps the single manager record of the card store and answers from it whether the card can be
// written and whether it is in use. StgDisk_Init ties the record to disk 1 and starts the task;
// before that and after StgDisk_Exit the disk pointer is null, and the setters and reference calls
// do nothing. StgDisk_WaitDiskFree polls the count that users of the card raise and drop.
StgDiskManager g_mgr;

} // namespace

extern "C" StgDiskManager *StgDisk_GetManager(void)
{
    return &g_mgr;
}

extern "C" int StgDisk_Init(void)
{
    if (g_mgr.initialised)
        return 0;
    stm_disk *d = stm_get_disk(1);
    if (!d) {
        STM_ERR("[STM]get disk(1) fail!");
        return -1;
    }
    if (d->id == STM_DISK_NONE)
        d->id = 1;
    // Both fields are set before the task starts, so that its thread can find them from its first
    // step; a failed start takes them back.
    g_mgr.disk = d;
    g_mgr.running = 1;
    if (StgDisk_TaskStart() != 0) {
        g_mgr.running = 0;
        g_mgr.disk = nullptr;
        return -1;
    }
    g_mgr.initialised = 1;
    STM_INFO("[STM]init!");
    return 0;
}

extern "C" void StgDisk_Exit(void)
{
    if (!g_mgr.initialised)
        return;
    // running is cleared before the stop and the disk pointer only after it, so the pointer stays
    // valid while the task winds down.
    g_mgr.running = 0;
    StgDisk_TaskStop();
    g_mgr.initialised = 0;
    g_mgr.disk = nullptr;
    STM_INFO("[STM]exit!");
}

extern "C" int StgDisk_IsAvailable(void)
{
    if (!g_mgr.initialised || !g_mgr.disk) {
        STM_ERR("[STM]StgDisk no init!");
        return -1;
    }
    if (g_mgr.disk->mode != 1) {
        STM_ERR("[STM]No write permission!");
        return -1;
    }
    int32_t s = g_mgr.disk->status;
    if (s != STM_DISK_NORMAL && s != STM_DISK_FULL) {
        STM_ERR("[STM]SD status(%d)!", (int)s);
        return -1;
    }
    return 0;
}

// Works on the disk held by the record at this moment, so a take and its release balance only if
// both fall between init and exit.
extern "C" void StgDisk_RefTake(void)
{
    if (g_mgr.disk)
        stm_disk_ref_take(g_mgr.disk);
}

extern "C" void StgDisk_RefRelease(void)
{
    if (g_mgr.disk)
        stm_disk_ref_release(g_mgr.disk);
}

extern "C" int32_t StgDisk_RefCount(void)
{
    // Without a disk or a table the count reads as 0, which lets StgDisk_WaitDiskFree return at
    // once.
    if (!g_mgr.disk || !g_disk_manager)
        return 0;
    pthread_mutex_lock(&g_disk_manager->lock);
    int32_t v = g_mgr.disk->ref;
    pthread_mutex_unlock(&g_disk_manager->lock);
    return v;
}

extern "C" int StgDisk_WaitDiskFree(uint32_t seconds)
{
    if (seconds > 30)
        seconds = 30;
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        int32_t cnt = StgDisk_RefCount();
        struct timespec t1;
        clock_gettime(CLOCK_MONOTONIC, &t1);
        // The nanosecond part may be negative and still comes out right: from 10.9 s to 12.1 s is
        // 2000 - 800 = 1200 ms.
        uint32_t ms = (uint32_t)((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000);
        // The count is tested before the deadline, so a wait of 0 seconds still makes one check.
        if (cnt <= 0) {
            if (ms)
                STM_INFO("[STM]wait cnt(%u) time(%u ms)", (unsigned)cnt, ms);
            return 0;
        }
        if (ms >= seconds * 1000u) {
            STM_INFO("[STM]wait cnt(%u) time(%u ms)", (unsigned)cnt, ms);
            return 1;
        }
        usleep(10000);
    }
}

extern "C" const char *StgDisk_StatusName(int32_t s)
{
    // Indexed by status value, so the order matters: 2 is "normal". The bound 6 below must follow
    // the length.
    static const char *const names[] = {"offline", "unformat", "normal", "full", "broken", "formatting", "insufficient"};
    return s >= 0 && s <= 6 ? names[s] : "invalid";
}

extern "C" void StgDisk_SetStatus(int32_t status)
{
    if (!g_mgr.disk)
        return;
    // Logged before the store, while the old status is still there to print; an unchanged status
    // logs nothing.
    if (g_mgr.disk->status != status)
        STM_INFO("[STM]disk status: %s(%d)->%s(%d)", StgDisk_StatusName(g_mgr.disk->status), (int)g_mgr.disk->status,
                 StgDisk_StatusName(status), (int)status);
    g_mgr.disk->status = status;
}

extern "C" void StgDisk_SetDetectStatus(int32_t value)
{
    if (!g_mgr.disk)
        return;
    if (g_mgr.disk->detect_status != value)
        STM_INFO("[STM]disk detect_status:%d -> %d", (int)g_mgr.disk->detect_status, (int)value);
    g_mgr.disk->detect_status = value;
}

extern "C" void StgDisk_SetMode(int32_t mode)
{
    if (g_mgr.disk)
        g_mgr.disk->mode = mode;
}

extern "C" void StgDisk_SetOnline(int32_t online)
{
    if (!g_mgr.disk)
        return;
    if (g_mgr.disk->online != online)
        STM_INFO("[STM]disk online: %s", online ? "off -> on" : "on -> off");
    g_mgr.disk->online = online;
}

extern "C" int StgDisk_IsV1Layout(void)
{
    return g_mgr.v1_layout;
}
