// Crossline records on an older-layout card: one entry per channel held in
// memory while a record stream is open (blank, magic 0x7777, when none is),
// grown by every record, written at its slot after every record, and closed
// when a record starts on another day (days from 16:00 UTC); the ring of
// data files starts again at file 0 when it is full.
#pragma once

#include <stdint.h>

#include "storage/card/stm_v1_pool.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { STM_CROSSLINE_TYPE = 2, STM_CROSSLINE_ENTRIES = 512 };

// One record handed in by the crossline producer.
typedef struct stm_crossline_record {
    uint32_t start_time;
    uint32_t end_time;
    uint32_t length;            // payload bytes
} stm_crossline_record;

// The pending entry of a channel (0 or 1; NULL otherwise), and its reset to
// a blank entry.
stm_v1_entry *stm_crossline_entry(uint32_t channel);
void stm_crossline_entry_reset(uint32_t channel);

// Adds one record of `length` bytes to the channel's entry (a new one when
// it is blank), the context's file record and the partition's free space,
// then writes the index with force 1. 0 / -1.
int update_crossline_info(const stm_crossline_record *rec, int unused, stm_v1_file *ctx, uint32_t length);
// A record of another day than the open entry: the data offset moves to the
// next entry's place ((entry_count mod 512) x min_event_size; the file's end
// when the entry is its last slot) and the entry is blanked. 0 / -1.
int handle_cross_day_crossline_data(const stm_crossline_record *rec, stm_v1_file *ctx);
// Starts the ring again at file 0: the context's files opened on it (the
// ones held closed first), the data offset at 0. 0 / -1.
int do_crossline_overlap(int disk, stm_v1_file *ctx);
// Writes the channel's entry (CRC, card order) at data_entry_offset + 80 x
// entry_id. 0 / -1.
int _write_crossline_entry(int fd, const stm_v1_file *ctx);

#ifdef __cplusplus
}
#endif
