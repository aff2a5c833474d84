// The cover module "cover": the user's privacy-cover rectangles and the lens
// mask (privacy mode), kept in the data store and applied to the video
// through the cover layer (camera_cover.h). The lens mask blanks the whole
// picture with one full-frame cover and is announced with 0x7000; every
// re-application with 0x7013. When the picture is mirrored or flipped the
// stored rectangles are mirrored with it. Everything runs on the event loop.
#pragma once

#include <stdint.h>

#include <json-c/json.h>

#include "camera/camera_cover.h"
#include "core/models/shared_sections.h"
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ds_request;
struct ds_bin_area;

#define COVER_PATH "/cover/cover"
#define COVER_REGION_TABLE_PATH "/cover/region_info"

// Error codes of the cover regions.
enum { COVER_ERR_REGION_SIZE = -60903, COVER_ERR_REGION_RANGE = -60302 };

typedef struct __attribute__((packed)) CoverInfo {
    uint32_t enabled;
} CoverInfo;

// "/cover/region_info_N", 1/10000 of the picture.
typedef struct __attribute__((packed)) CoverRegion {
    uint16_t x_coor;
    uint16_t y_coor;
    uint16_t width;
    uint16_t height;
} CoverRegion;

// Registers the data models "cover" and "lens_mask" and the module "cover".
void cover_data_model(void);
void lens_mask_data_model(void);
void cover_main(void);

int cover_init(void);
int cover_start(void);
int cover_stop(void);
int cover_reload(struct ds_change_notice *notice);
int cover_check_regions(struct ds_bin_area *candidate);
int add_cover_regions(struct ds_request *req, json_object *param);

// Mirrors a rectangle (1/10000 units) for a flip type: 0 off, 1
// left_and_right, 2 up_and_down, 3 center.
void cover_flip_region(uint16_t *x, uint16_t *y, uint16_t w, uint16_t h, uint32_t flip);
// Width and height from the "%d*%d" resolution of "/video/main"; 0 or -1.
int init_resolution(CoverAttr *attr);
// The present "/cover/region_info_N" sections, packed from rectangle 0 (a
// missing section leaves no hole); 0 or -1.
int cover_load_regions(CoverAttr *attr);
// Tests: the handle is applied (1) or not (0).
int cover_applied(void);

#ifdef __cplusplus
}
static_assert(sizeof(CoverInfo) == 4, "cover");
static_assert(sizeof(CoverRegion) == 8, "cover region");
#endif
