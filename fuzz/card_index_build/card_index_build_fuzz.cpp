// The in-memory index build over an index file: the input is "sys01.bin" of
// a card whose header is the current one (the backup copy is missing), then
// the calendar rebuild, a search and a picture lookup over what was built.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/msg.h"
#include "platform/orva_root.h"
#include "storage/card/stg_layout.h"
#include "storage/card/stg_memidx.h"
#include "storage/card/stm_disk_table.h"
#include "storage/card/stm_log.h"

namespace {

std::string setup()
{
    char tmpl[] = "/tmp/orva-fuzz-card-XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    std::string root = tmpl;
    std::filesystem::create_directories(root + STM_MOUNT_DIR);
    orva_set_root(root.c_str());
    msg_set_debug_level(STM_LOG_MODULE, 99);
    create_and_init_shm();
    stm_init_sys_info_defaults();
    SysBin_Create();
    atexit([] {
        IndxMem_Deinit();
        std::filesystem::remove_all(orva_root());
    });
    return root + STM_MOUNT_DIR "/sys01.bin";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string index = setup();
    FILE *f = fopen(index.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    stm_clear_index_info();
    if (StgMod_BuildMemIdx() == 0) {
        IndxMem_RebuildCalendar();
        IndxMem *m = IndxMem_Get();
        StgSearchReq req = {0, 0, m->earliest ? m->earliest : 1, (m->earliest ? m->earliest : 1) + 3600, 0, 0, 10};
        StgSearchResult res;
        if (StgMod_Search(&req, &res) == 0)
            free(res.events);
        event_entry e;
        IndxMem_FindPicEvent(m->earliest, &e);
        StgSearchBuf_Clear();
    }
    IndxMem_Deinit();
    return 0;
}
