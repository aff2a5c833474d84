// Interim form of the older card layout's entries that the recorder calls
// and that is not built yet: the picture write (stm_write_photo fails: no
// older-layout picture writer exists yet). The older-layout work that builds
// the picture writer replaces this file and rec_v1_interim.cpp. Descriptors
// and the block write are stm_v1_write.h, the detection-snapshot index
// snapshot_index.h.
#pragma once

#include <stdint.h>

#include "storage/card/stm_v1_write.h"
#include "storage/record/snapshot_index.h"
#include "storage/record/rec_gop_block.h"

#ifdef __cplusplus
extern "C" {
#endif

// The picture handed to stm_write_photo.
typedef struct StmPhotoRequest {
    const uint8_t *data;
    uint32_t length;
    uint32_t start_time;
    uint32_t kind;            // 0 H.264, 2 H.265 key frame
    uint64_t mask[2];         // event bit of the type
} StmPhotoRequest;
int stm_write_photo(int fd, const StmPhotoRequest *req, uint8_t result[80]);

#ifdef __cplusplus
}
#endif
