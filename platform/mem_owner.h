// Accounting of the large buffers by owner: each allocation site of a frame
// pool, an encoder's pictures, a stream buffer or another large block names
// its owner and address range here, and mem_owner_write() lists the ranges
// in a text file that bench/memory reads together with the process's page
// map (which pages of each range are resident).
//
// File format, one line a range, then one total a line:
//   range OWNER START_HEX LENGTH
//   total OWNER BYTES COUNT
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum MemOwner {
    MEM_OWNER_CHIP_FRAMES = 0,    // the simulated chip's frame pool
    MEM_OWNER_CHIP_ENCODER,       // the simulated encoders' own pictures and buffers
    MEM_OWNER_STREAM_BUFFERS,     // the stream buffers' pools and rings
    MEM_OWNER_PERSON_DETECTOR,    // the person detector's channel pyramid and feature buffers
    MEM_OWNER_CHIP_SENSOR,        // the simulated sensor's scene planes (background and noise)
    MEM_OWNER_COUNT
} MemOwner;

// The owner's name in the file ("chip_frames", ...).
const char *mem_owner_name(int owner);
// Records [p, p + len) for owner; a range already recorded at p is replaced.
void mem_owner_add(int owner, const void *p, size_t len);
// Forgets the range at p (nothing when none is recorded there).
void mem_owner_remove(const void *p);
// Live bytes and ranges of an owner.
uint64_t mem_owner_bytes(int owner, uint32_t *count);
// Writes the file (a temporary name, then renamed) when anything changed
// since the last write, or always with force; 0 on success or nothing to do.
int mem_owner_write(const char *path, int force);

#ifdef __cplusplus
}
#endif
