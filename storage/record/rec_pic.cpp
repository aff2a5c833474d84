// Event pictures for the download (see rec_pic.h).
#include "storage/record/rec_pic.h"

#include <string.h>

#include "storage/card/stg_disk.h"
#include "storage/card/stg_mod.h"
#include "storage/card/stm_log.h"

extern "C" int rec_get_snapshot_v1(uint32_t, RecSnapshot *out)
{
    if (!out)
        return -1;
    memset(out, 0, sizeof *out);
    // The detection-snapshot files of the older layout are read here once
    // its snapshot index exists; until then there is no picture.
    return 0;
}

extern "C" int rec_get_snapshot_v2(uint32_t event_id, RecSnapshot *out)
{
    if (!out)
        return -1;
    memset(out, 0, sizeof *out);
    StgPicResult pic;
    if (StgMod_ReadPic(event_id, &pic) != 0) {
        STM_INFO("[STM]no picture for event %u", (unsigned)event_id);
        return 0;
    }
    out->data = pic.buf;
    out->size = pic.len;
    out->valid = 1;
    return 0;
}

extern "C" int rec_get_snapshot(uint32_t event_id, RecSnapshot *out)
{
    if (!out)
        return -1;
    return StgDisk_IsV1Layout() ? rec_get_snapshot_v1(event_id, out) : rec_get_snapshot_v2(event_id, out);
}
