// STM file layer: module init and deinit, format entry (see stm_file.h).
#include "storage/card/stm_file.h"

#include <stdio.h>
#include <unistd.h>

#include "storage/card/stg_diskmgr.h"
#include "storage/card/stm_log.h"
#include "storage/card/stm_disk.h"
#include "storage/card/stm_v1_store.h"
#include "storage/card/stm_v1_pool.h"
#include "storage/card/stm_v1_files.h"
#include "storage/card/stm_v1_write.h"
#include "platform/utils.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"
#include "storage/record/mp4_storage.h"

namespace {

// Brings the card store up and down and moves a card in and out of service. Init builds the file
// structures, installs the v1 operations and opens the semaphores, then takes the write credential
// and sync signals only if the module writes some type. The mask and flag kept here tell deinit
// what to undo. Adding a card sets its status first and then enters it in the disk list and the
// type table under storage semaphore 0; deleting reverses this before the disk is dropped.
// Formatting is only posted from here.
uint32_t g_mask = 0;
uint32_t g_reserved = 0;
int g_inited = 0;

} // namespace

extern "C" int stm_module_init(const stm_module_param *p)
{
    if (!p || !p->name)
        return -1;
    if (init_stm_files_structure() != 0) {
        STM_ERR("[STM]fail to init storage context pool.");
        return -1;
    }
    stm_v1_install_type_ops();
    stm_v1_install_write_ops();
    if (open_sem() != 0) {
        STM_ERR("[STM]fail to open sem.");
        return -1;
    }
    // A zero mask means that this module writes no type, so both the credential and the sync
    // signals are skipped.
    if (p->types_mask && register_write_cred(p->types_mask, p->name) != 0) {
        STM_ERR("[STM]fail to register write credential");
        return -1;
    }
    stm_v1_set_write_mask(p->types_mask);
    if (p->types_mask && init_write_data_sync_signals() != 0) {
        STM_ERR("[STM]fail to init write date sync signals.");
        // Undo in reverse order: the mask goes first, then the credential, which is released under
        // this process's pid.
        stm_v1_set_write_mask(0);
        unregister_write_cred(p->types_mask, (uint32_t)getpid());
        return -1;
    }
    g_reserved = p->reserved;
    if (mp4_storage_context_init() != 0) {
        STM_ERR("[STM]Fail to init mp4 storage context");
        stm_v1_set_write_mask(0);
        if (p->types_mask)
            unregister_write_cred(p->types_mask, (uint32_t)getpid());
        return -1;
    }
    // Set only after the steps above have succeeded; until then deinit returns 0 without touching
    // anything.
    g_mask = p->types_mask;
    g_inited = 1;
    return 0;
}

extern "C" int stm_module_deinit(void)
{
    if (!g_inited)
        return 0;
    mp4_storage_context_deinit();
    if (g_mask)
        cancel_write_data_sync_signals();
    stm_v1_set_write_mask(0);
    // g_mask must still hold the registered types here, so it is cleared only at the end.
    if (g_mask)
        unregister_write_cred(g_mask, (uint32_t)getpid());
    deinit_stm_files_structure();
    g_mask = 0;
    g_inited = 0;
    return 0;
}

extern "C" int stm_format_disk(uint32_t disk_id)
{
    if (disk_id != 1) {
        STM_ERR("[STM]invalid disk_id(%u)", disk_id);
        return -1;
    }
    stm_disk *d = stm_get_disk(1);
    if (!d) {
        STM_ERR("[STM]get disk fail");
        return -1;
    }
    // A repeated request is answered as success and posts no second message.
    if (d->status == STM_DISK_FORMATTING) {
        STM_INFO("[STM]disk_id(%u) is formatting!", disk_id);
        return 0;
    }
    if (StgDisk_PostFormatMsg() != 0) {
        STM_ERR("[STM]disk_id(%u) is formatting!", disk_id);
        return -1;
    }
    // Success means the message was posted; the outcome of the format is not known at this point.
    return 0;
}

// An unusable card still gives 0, since only a null disk is an error here. Callers have to read
// d->status to learn whether the card can be used.
extern "C" int stm_add_disk(stm_disk *d)
{
    if (!d)
        return -1;
    STM_INFO("[STM]add disk %d", (int)d->id);
    d->mode = 0;
    int32_t det = 0;
    if (disk_detect(&det) != 0) {
        STM_ERR("[STM]disk_detect fail");
        set_disk_detect_status(d, STM_DET_CHECK_FAILED);
    } else {
        set_disk_detect_status(d, det);
    }
    int32_t wp = 0;
    // If the query fails, write_protect keeps its earlier value.
    if (disk_write_protect_detect(&wp) == 0) {
        STM_INFO("[STM]sd card write_protect status: %d.", (int)wp);
        d->write_protect = wp;
    }
    char dir[300];
    char sys00[320];
    // The order matters: the path is looked up only once both parts were built. A dir of at most
    // 299 characters plus the 10 of "/sys00.bin" makes 309, which fits in 320.
    if (get_data_path(d, dir, sizeof dir) != 0 ||
        snprintf(sys00, sizeof sys00, "%s/sys00.bin", dir) >= (int)sizeof sys00 ||
        access(orva_path(sys00).c_str(), F_OK) != 0) {
        STM_ERR("[STM]access sys00.bin fail!");
        set_disk_status(d, STM_DISK_UNFORMAT);
        sd_send_exception_msg(STM_EXC_V1_SYS00_MISSING);
        return 0;
    }
    if (stm_v1_add_disk_card(d) != 0) {
        // Only OFFLINE and NORMAL are replaced by UNFORMAT, so a more specific status already on
        // the disk survives.
        if (d->status == STM_DISK_OFFLINE || d->status == STM_DISK_NORMAL)
            set_disk_status(d, STM_DISK_UNFORMAT);
    } else {
        partition_info *p = stm_get_partition(d->id, 0);
        // A missing partition record counts as not full.
        bool full = p && (p->overlap_status == 1 || p->space_info.avail == 0);
        set_disk_status(d, full ? STM_DISK_FULL : STM_DISK_NORMAL);
        if (stm_sem_lock(0) == 0) {
            disk_list_add_tail(d->id);
            if (g_disk_manager)
                g_disk_manager->type_disk[0] = d->id;
            _sem_unlock(0);
        }
        STM_INFO("[STM]current disk: [video]%u, [pic]%u, [crossline]%u, [msg push pic]%u", (unsigned)d->id,
                 (unsigned)STM_DISK_NONE, (unsigned)STM_DISK_NONE, (unsigned)STM_DISK_NONE);
    }
    stm_space sp;
    if (get_disk_space(d, &sp) == 0)
        d->total_capacity = sp.total;
    STM_INFO("[STM]add disk(%d) status: %u(%s)", (int)d->id, (unsigned)d->status, stm_disk_status_name(d->status));
    stm_adjust_time();
    orva_drop_caches();
    stm_report_capacity(d->total_capacity);
    return 0;
}

extern "C" int stm_delete_disk(int disk_id)
{
    if (disk_id != 1 && disk_id != 2)
        return -1;
    stm_disk *d = stm_get_disk(disk_id);
    if (!d)
        return -1;
    if (stm_sem_lock(0) == 0) {
        disk_list_del(disk_id);
        // One disk may serve several types, so the whole table is scanned and each matching slot
        // released.
        if (g_disk_manager)
            for (int t = 0; t < STM_TYPE_COUNT; t++)
                if (g_disk_manager->type_disk[t] == disk_id)
                    g_disk_manager->type_disk[t] = STM_DISK_NONE;
        _sem_unlock(0);
    }
    // The list and the type table were cleared first, so they no longer offer this disk during the
    // wait and the removal.
    wait_disk_free(d);
    stm_v1_delete_disk(disk_id);
    stm_report_capacity(0);
    return 0;
}

extern "C" int stm_get_id_str_from_event(uint32_t disk_id, uint32_t file_id, uint32_t entry_id, char *buf,
                                         size_t size)
{
    if (!buf || !size) {
        STM_ERR("[STM]Event or str is NULL.");
        return -1;
    }
    // The widths are minimums: disk 1, file 23, entry 456 gives "00010002300456", 14 characters,
    // so buf needs 15 bytes. A text that does not fit returns -1 although buf then holds its cut
    // start.
    int n = snprintf(buf, size, "%04d%05d%05d", (int)disk_id, (int)file_id, (int)entry_id);
    return n > 0 && (size_t)n < size ? 0 : -1;
}
