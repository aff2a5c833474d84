// STM file layer: module init and deinit, format entry (see stm_file.h).
#include "storage/card/stm_file.h"

#include <stdio.h>
#include <unistd.h>

#include "storage/card/stg_diskmgr.h"
#include "storage/card/stm_log.h"
#include "storage/record/mp4_storage.h"

namespace {

uint32_t g_mask = 0;
uint32_t g_reserved = 0;
int g_inited = 0;

} // namespace

extern "C" int stm_module_init(const stm_module_param *p)
{
    if (!p || !p->name)
        return -1;
    // The older layout's storage-context pool and common data are set up
    // here once that layout is in.
    if (open_sem() != 0) {
        STM_ERR("[STM]fail to open sem.");
        return -1;
    }
    if (p->types_mask && register_write_cred(p->types_mask, p->name) != 0) {
        STM_ERR("[STM]fail to register write credential");
        return -1;
    }
    // The older layout's data-sync signals join here.
    g_reserved = p->reserved;
    if (mp4_storage_context_init() != 0) {
        STM_ERR("[STM]Fail to init mp4 storage context");
        if (p->types_mask)
            unregister_write_cred(p->types_mask, (uint32_t)getpid());
        return -1;
    }
    g_mask = p->types_mask;
    g_inited = 1;
    return 0;
}

extern "C" int stm_module_deinit(void)
{
    if (!g_inited)
        return 0;
    mp4_storage_context_deinit();
    // The older layout's per-type deinit handlers and data-sync signals are
    // undone here once that layout is in.
    if (g_mask)
        unregister_write_cred(g_mask, (uint32_t)getpid());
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
    if (d->status == STM_DISK_FORMATTING) {
        STM_INFO("[STM]disk_id(%u) is formatting!", disk_id);
        return 0;
    }
    if (StgDisk_PostFormatMsg() != 0) {
        STM_ERR("[STM]disk_id(%u) is formatting!", disk_id);
        return -1;
    }
    return 0;
}

extern "C" int stm_add_disk(stm_disk *d)
{
    if (!d)
        return -1;
    STM_INFO("[STM]add disk %d", (int)d->id);
    // The older layout's store takes the card here once it is in; until
    // then the card stays unformatted.
    StgDisk_SetStatus(STM_DISK_UNFORMAT);
    return -1;
}

extern "C" int stm_delete_disk(int disk_id)
{
    if (disk_id != 1 && disk_id != 2)
        return -1;
    return -1;
}

extern "C" int stm_get_id_str_from_event(uint32_t disk_id, uint32_t file_id, uint32_t entry_id, char *buf,
                                         size_t size)
{
    if (!buf || !size) {
        STM_ERR("[STM]Event or str is NULL.");
        return -1;
    }
    int n = snprintf(buf, size, "%04d%05d%05d", (int)disk_id, (int)file_id, (int)entry_id);
    return n > 0 && (size_t)n < size ? 0 : -1;
}
