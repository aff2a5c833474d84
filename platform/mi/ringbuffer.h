// Ring-buffer service of the platform: one writer hands variable-sized units
// (pictures) to any number of readers, which always take the newest one.
//
// A ring is created under a number; readers attach by that number, so they
// need no pointer from the writer. Units live in one block of `size` bytes;
// a new unit overwrites the oldest ones, except units a reader holds at that
// moment (then the new unit is refused and the writer drops it). Rings live
// in this process.
//
// Writer: ringbuffer_get_empty_buffer (room for a unit), fill unit.data,
// ringbuffer_push_unit. Reader: ringbuffer_attach, ringbuffer_get_latest_unit,
// read unit.data / unit.size, ringbuffer_put_unit, ringbuffer_detach.
// A ring destroyed while readers still hold units keeps its memory until the
// last unit is put back; detached or stale reader handles get an error.
// Thread-safe: one lock serves the whole service.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ringbuffer ringbuffer_t;
// A reader's handle: a word, 0 when not attached.
typedef uintptr_t ringbuffer_reader_t;

// A unit as handed out: where its bytes are and how many. `token` names the
// unit for ringbuffer_push_unit / ringbuffer_put_unit.
typedef struct {
    uint8_t *data;
    uint32_t size;
    uint32_t token;
} ringbuffer_unit_t;

enum {
    RINGBUFFER_ERR_INVALID = -1,  // bad argument or stale handle
    RINGBUFFER_ERR_NO_RING = -2,  // no ring with that number
    RINGBUFFER_ERR_NO_DATA = -3,  // nothing newer than what this reader had
    RINGBUFFER_ERR_FULL = -4,     // the unit does not fit now
    RINGBUFFER_ERR_EXIST = -5,    // a ring with that number exists
    RINGBUFFER_ERR_NO_MEM = -6,
};

// Flags of ringbuffer_create.
enum {
    // Overwrite the oldest units when room is needed, whether or not every
    // reader has seen them. Without it a unit that an attached reader has
    // not been handed yet is kept, and a new unit that needs its room is
    // refused with RINGBUFFER_ERR_FULL.
    RINGBUFFER_OVERWRITE = 1,
};

#define RINGBUFFER_MAX_READERS 32

// NULL when the number is taken, `size` is 0 or memory runs out.
ringbuffer_t *ringbuffer_create(uint32_t id, uint32_t size, uint32_t flags);
int ringbuffer_destroy(ringbuffer_t *rb);

// Fills *reader with a new handle. Units pushed before the attach are
// available to it too (the newest one).
int ringbuffer_attach(uint32_t id, ringbuffer_reader_t *reader);
// Detaches and sets *reader to 0; units it still holds are put back.
int ringbuffer_detach(ringbuffer_reader_t *reader);

// Reserves room for a unit of `size` bytes. A reservation not pushed is
// replaced by the next one.
int ringbuffer_get_empty_buffer(ringbuffer_t *rb, uint32_t size, ringbuffer_unit_t *unit);
// Publishes the reserved unit; unit->size may be lowered to what was written.
int ringbuffer_push_unit(ringbuffer_t *rb, ringbuffer_unit_t *unit);

// Hands the newest unit that this reader has not been handed yet and holds
// it for the reader until ringbuffer_put_unit. RINGBUFFER_ERR_NO_DATA when
// there is none.
int ringbuffer_get_latest_unit(ringbuffer_reader_t reader, ringbuffer_unit_t *unit);
int ringbuffer_put_unit(ringbuffer_reader_t reader, ringbuffer_unit_t *unit);

#ifdef __cplusplus
}
#endif
