// Event pictures for the download (see rec_pic.h).
#include "storage/record/rec_pic.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "storage/card/stg_disk.h"
#include "storage/card/stg_mod.h"
#include "storage/card/stm_log.h"
#include "storage/record/snapshot_index.h"
#include "platform/orva_root.h"

// Reads the whole picture file into one heap block that passes to the caller. A missing index
// entry, a file that cannot be opened or is empty, or a failed allocation gives -1 with *out left
// all zero.
extern "C" int rec_get_snapshot_v1(uint32_t event_id, RecSnapshot *out)
{
    if (!out)
        return -1;
    memset(out, 0, sizeof *out);
    char path[256];
    if (SnapshotIndexMod_SnapshotPath(event_id, path, sizeof path) != 0)
        return -1;
    FILE *f = fopen(orva_path(path).c_str(), "rb");
    if (!f)
        return -1;
    // Starts at -1 so that a failed fseek ends in the same branch as an empty file.
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        size = ftell(f);
    rewind(f);
    if (size <= 0) {
        STM_ERR("[STM]snapshot(%s) size = 0", path);
        fclose(f);
        return -1;
    }
    // Rounds down to 16 and adds 16: 100 bytes give 112, and 96 give 112 too. At least one zero
    // byte from calloc thus follows the picture.
    const size_t buf_size = (size_t)size / 16 * 16 + 16;
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, buf_size));
    if (!buf) {
        STM_ERR("[STM]Malloc failed\n");
        fclose(f);
        return -1;
    }
    const size_t got = fread(buf, 1, (size_t)size, f);
    fclose(f);
    out->data = buf;
    out->size = (uint32_t)got;
    out->valid = 1;
    STM_INFO("[STM]snapshot_size(%d=%dKB) buf_size(%d) read_size(%d) pad_size(%d).", (int)size, (int)(size / 1024),
             (int)buf_size, (int)got, (int)(buf_size - (size_t)size));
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
    // The buffer is handed on without a copy, so freeing it falls to the caller.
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
