// Picture store: event pictures packed into the files "zt%05u.pic" that the
// format preallocates. A picture is its 64-byte header at `offset` and the
// JPEG data at offset + ext_size.
#pragma once

#include <stdint.h>

#include "storage/card/stm_records.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct stm_pic_location {
    uint32_t pic_file_id;
    uint32_t pic_id;
    uint32_t offset;
    uint32_t ext_size;
    uint32_t length;
} stm_pic_location;

int Snapshot_Add(const stm_pic_location *loc, const void *data);
// `buffer` holds at least loc->length bytes.
int Snapshot_Get(const stm_pic_location *loc, void *buffer);
int Snapshot_NextId(int curr_id);
// Checks a picture header read from the card against the wanted id: 0, or -1
// for a wrong magic or id.
int stm_parse_pic_header(const uint8_t card[STM_PIC_HEADER_SIZE], uint32_t want_id, pic_header *out);

#ifdef __cplusplus
}
#endif
