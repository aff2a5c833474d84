// Motion regions and ONVIF ActiveCells: the 22 x 18 cell grid over the
// 10000 x 10000 frame, PackBits-compressed and Base64-encoded.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct json_object;

#ifdef __cplusplus
extern "C" {
#endif

enum { MD_CELL_COLS = 22, MD_CELL_ROWS = 18, MD_CELL_BYTES = 50, MD_CELL_RECTS_MAX = 32 };

// PackBits (TIFF): the encoded length; at most n + (n + 127) / 128 bytes.
int onvif_packbits_encode(const uint8_t *in, int n, uint8_t *out);
// The decoded length, or -1 when it would pass out_size (or the data ends
// inside a block); with out NULL it only counts.
int onvif_packbits_decode(const uint8_t *in, int n, uint8_t *out, int out_size);
// New ActiveCells text (malloc) from a "region_info" JSON array, or NULL.
char *md_get_active_cells_alloc(struct json_object *region_info);
// The same from the records "/motion_detection/region_info_1".. md_reg_num.
char *md_get_active_cells_alloc_no_json(void);

// One covering rectangle in cells (inclusive).
typedef struct md_cell_rect {
    int c0, r0, c1, r1;
} md_cell_rect;
// The set cells of a 50-byte bitmap covered greedily in row-major order:
// the rectangles' count (at most `max`).
int md_cells_to_rects(const uint8_t *bitmap, md_cell_rect *out, int max);
// A rectangle as a region of the frame (x, y, width, height).
void md_rect_to_region(const md_cell_rect *r, int *x, int *y, int *w, int *h);
// Sets the cells of one region (10000 x 10000 frame) in a 50-byte bitmap;
// an empty region sets none.
void md_region_to_cells(uint8_t bitmap[MD_CELL_BYTES], int x, int y, int width, int height);
// ActiveCells text to the "do" request text of add_md_regions (malloc'd
// into *out): 0, or -1 for text that is no valid cell bitmap.
int md_parse_active_cells_alloc(const char *cells, char **out);

#ifdef __cplusplus
}
#endif
