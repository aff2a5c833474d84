// Interim older-layout entries of the recorder (see rec_v1_interim.h).
#include "storage/record/rec_v1_interim.h"

#include <pthread.h>

#include "storage/card/stm_disk_table.h"
#include "storage/card/stm_log.h"

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
uint8_t g_used[STM_FD_MAX];

const char *type_name(uint32_t t)
{
    return t < STM_TYPE_COUNT ? stm_get_storage_type_name((int)t) : "unknown";
}

void release(int fd)
{
    if (fd < 0 || fd >= STM_FD_MAX)
        return;
    pthread_mutex_lock(&g_lock);
    g_used[fd] = 0;
    pthread_mutex_unlock(&g_lock);
}

} // namespace

extern "C" int stm_open(uint32_t chn, uint32_t type, uint32_t flags, uint32_t mode)
{
    if (mode > 1) {
        STM_ERR("[STM]invalid file mode(0x%x)", (unsigned)mode);
        return -1;
    }
    int fd = -1;
    pthread_mutex_lock(&g_lock);
    for (int i = 0; i < STM_FD_MAX && fd < 0; i++) {
        if (!g_used[i]) {
            g_used[i] = 1;
            fd = i;
        }
    }
    pthread_mutex_unlock(&g_lock);
    if (fd < 0) {
        STM_ERR("[STM]fail to alloc stm_fd.");
        return -1;
    }
    STM_INFO("[STM][%d] stm_fd is allocated. channel = %d, type = %s, flags = 0x%x, mode = 0x%x", fd, (int)chn,
             type_name(type), (unsigned)flags, (unsigned)mode);
    // The type's write-open handler would be asked here; no row has one yet.
    return fd;
}

extern "C" void stm_close(int fd)
{
    release(fd);
}

extern "C" void stm_close_photo(int fd)
{
    release(fd);
}

extern "C" int stm_open_count(void)
{
    int n = 0;
    pthread_mutex_lock(&g_lock);
    for (uint8_t u : g_used)
        n += u;
    pthread_mutex_unlock(&g_lock);
    return n;
}

extern "C" int stm_write(int fd, RecGopBlock *v, RecGopBlock *, void *)
{
    if (!v || fd < 0) {
        STM_ERR("[STM]invalid params.");
        return -1;
    }
    STM_ERR("[STM]no valid disk");
    return -1;
}

extern "C" int stm_write_photo(int fd, const StmPhotoRequest *req, uint8_t result[80])
{
    if (!req || !result || fd < 0) {
        STM_ERR("[STM]invalid params.");
        return -1;
    }
    // Event pictures of this kind live in the older layout's picture type;
    // a card of the current layout has none.
    STM_ERR("[STM]no valid disk");
    return -1;
}

extern "C" int stm_open_event_longer_than(uint32_t, uint32_t)
{
    return 0;
}

extern "C" int stm_flush_index(int)
{
    return 0;
}

extern "C" int SnapshotIndexMod_Init(void)
{
    return 0;
}

extern "C" void SnapshotIndexMod_Exit(void) {}
extern "C" void SnapshotIndex_ClipEnd(void) {}
extern "C" void SnapshotIndex_EventState(uint32_t, uint32_t) {}
extern "C" void SnapshotIndex_BlockWritten(uint32_t, uint32_t, uint32_t) {}

extern "C" uint32_t SnapshotIndex_EventTime(void)
{
    return 0;
}

extern "C" uint32_t SnapshotIndex_TypeOfNumber(uint32_t n)
{
    return n;
}

extern "C" void SnapshotIndex_Show(void) {}

extern "C" int SnapshotIndex_Search(uint32_t, uint32_t, uint32_t, uint32_t)
{
    return -1;
}
