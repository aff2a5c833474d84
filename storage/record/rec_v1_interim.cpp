// Interim older-layout entries of the recorder (see rec_v1_interim.h).
#include "storage/record/rec_v1_interim.h"

#include "storage/card/stm_log.h"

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
