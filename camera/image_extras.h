// Two parts of the image module kept beside it: the white-lamp reverse
// (the user inverts the white lamp against the automatic decision for
// `wtl_force_time` seconds, actions "reverse_wtl_status" and
// "get_wtl_status") and the area-compensation and white-balance region lists
// (actions "add_ac_regions" and "add_wb_regions", and their mirroring when
// the picture is flipped). Event loop only.
#pragma once

#include <stdint.h>

#include <json-c/json.h>

#include "camera/image_model.h"
#include "camera/libimage.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ds_request;

#define IMAGE_ERR_TOO_FREQUENT (-40109)

// ---- white-lamp reverse

// The handle the reverse works through (NULL at stop).
void image_wtl_reverse_set_handle(LibImageHandle *handle);
void image_wtl_reverse_register(void);
int image_wtl_reverse_running(void);
// The last automatic day/night decision (message 0x7017): 1 day, 0 night.
void image_wtl_reverse_decision(uint32_t day);
// A change of "/image/switch" from `old` to `now` while a reverse may run:
// the force time moves its end; 1 when the light-centre reload of a new
// night vision mode is to be skipped.
int image_wtl_reverse_switch_changed(const ImageSwitch *old, const ImageSwitch *now);
// The lens mask switched on, or a real change of the common parameters.
void image_wtl_reverse_lens_mask_on(void);
void image_wtl_reverse_common_changed(void);
int reverse_wtl_status(struct ds_request *req, json_object *param);
int get_wtl_status(struct ds_request *req, json_object *param);
// The end of a reverse (its timer's expiry, or an early end).
void reverse_wtl_timer_handle(void);

// ---- region lists

// Registers the actions the board's capabilities allow.
void image_regions_register(const ImageCap *cap);
int add_ac_regions(struct ds_request *req, json_object *param);
int add_wb_regions(struct ds_request *req, json_object *param);
// Mirrors the stored regions from flip type `old` to `now`; 0 when the
// new flip type is to be remembered, -1 when the old one stays.
int image_regions_mirror(const ImageCap *cap, uint32_t old, uint32_t now);
// The grid text "%d*%d": columns and rows (0 and 0 when absent); -1 for an
// empty text.
int image_regions_grid(const char *text, int *cols, int *rows);
// A region in grid cells: 1 inside the grid.
int image_region_valid(int x, int y, int w, int h, int cols, int rows);
// Mirrors one region (8-bit arithmetic) by a flip type.
void image_region_flip(ImageRegion *r, int cols, int rows, uint32_t flip);

#ifdef __cplusplus
}
#endif
