// The video data models: encoder settings of the main, minor and third
// stream ("video"), what the encoders can do ("video_capability"), the video
// message switch ("video_message") and the regions of interest ("ROI").
//
// The records are the packed values of the sections, as ds_read moves them
// (host byte order). The checks run on the event loop when a write of a
// watched section asks for them; their codes become the request's
// "error_code".
#pragma once

#include <stdint.h>

#include "core/datastore/ds.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VIDEO_MAIN_PATH "/video/main"
#define VIDEO_MINOR_PATH "/video/minor"
#define VIDEO_THIRD_PATH "/video/third"
#define VIDEO_CAP_MAIN_PATH "/video_capability/main"
#define VIDEO_CAP_MINOR_PATH "/video_capability/minor"
#define VIDEO_MESSAGE_PATH "/video_message/video_message"
#define ROI_ENABLE_PATH "/ROI/roi_enable"
#define ROI_MAIN_PATH "/ROI/main_roi"
#define ROI_MINOR_PATH "/ROI/minor_roi"
#define ROI_THIRD_PATH "/ROI/third_roi"

enum video_error_code {
    VIDEO_ERR_ENCODE_TYPE = -61901,
    VIDEO_ERR_RESOLUTION = -61902,
    VIDEO_ERR_BITRATE_TYPE = -61903,
    VIDEO_ERR_FRAME_RATE = -61904,
    VIDEO_ERR_QUALITY = -61905,
    VIDEO_ERR_BITRATE = -61906,
    VIDEO_ERR_CLOUD_BITRATE = -61909,
    VIDEO_ERR_CLOUD_SMART_CODEC = -61910,
    ROI_ERR_REGION = -60903,
};

// Highest bit rate (kbit/s) of the main stream while cloud upload is on.
#define VIDEO_CLOUD_MAX_BITRATE 2048
#define ROI_MAX_LEVEL 6
#define ROI_SCALE 10000

// "/video/main". frame_rate: numerator in the low byte, denominator in the
// upper 16 bits.
typedef struct __attribute__((packed)) VideoMain {
    uint8_t quality;
    uint8_t reserved0;
    uint16_t bitrate;
    uint32_t frame_rate;
    uint32_t smart_codec;
    char encode_type[17];
    char resolution[17];
    uint8_t reserved1[2];
    uint32_t bitrate_type;   // AVDC_RC_*: "cbr" 0, "vbr" 1
    char name[17];
    uint8_t reserved2;
    uint16_t default_bitrate;
} VideoMain;

// "/video/minor" and "/video/third".
typedef struct __attribute__((packed)) VideoMinor {
    uint8_t quality;
    uint8_t reserved0;
    uint16_t bitrate;
    uint32_t frame_rate;
    char encode_type[17];
    char resolution[17];
    uint8_t reserved1[2];
    uint32_t bitrate_type;
    char name[17];
    uint8_t socialshare_auto_h264;
    uint8_t reserved2[2];
} VideoMinor;

#define VIDEO_CAP_FRAME_RATES 7
#define VIDEO_CAP_BITRATES 10
#define VIDEO_CAP_ENCODE_TYPES 5
#define VIDEO_CAP_BITRATE_TYPES 2
#define VIDEO_CAP_RESOLUTIONS 7
#define VIDEO_CAP_QUALITYS 3

// "/video_capability/main" and "/video_capability/minor"; slots beyond the
// count are zero or empty.
typedef struct __attribute__((packed)) VideoCapability {
    uint32_t frame_rates[VIDEO_CAP_FRAME_RATES];
    uint16_t bitrates[VIDEO_CAP_BITRATES];
    char encode_types[VIDEO_CAP_ENCODE_TYPES][8];
    char bitrate_types[VIDEO_CAP_BITRATE_TYPES][8];
    char resolutions[VIDEO_CAP_RESOLUTIONS][16];
    uint8_t qualitys[VIDEO_CAP_QUALITYS];
    uint8_t minor_stream_support;
} VideoCapability;

typedef struct __attribute__((packed)) VideoMessage {
    uint32_t enabled;
    uint32_t duration;
} VideoMessage;

typedef struct __attribute__((packed)) RoiEnable {
    uint32_t main_enabled;
    uint32_t minor_enabled;
    uint32_t third_enabled;
} RoiEnable;

// One entry of "main_roi", "minor_roi" or "third_roi" (named "<table>_1"):
// coordinates and sizes in 1/10000 of the picture.
typedef struct __attribute__((packed)) RoiRegion {
    uint16_t level;
    uint16_t x_coor;
    uint16_t y_coor;
    uint16_t width;
    uint16_t height;
    uint8_t reserved0[6];
    double position_pan;
    double position_tilt;
    double position_zoom;
    char name[15];
    uint8_t reserved1;
} RoiRegion;

void video_models_register(void);

int video_check(ds_bin_area *candidate);
int roi_check(ds_bin_area *candidate);

// Parses "W*H"; 0, or -1 when the text is not two decimal numbers joined by
// an asterisk.
int video_parse_resolution(const char *text, uint32_t *width, uint32_t *height);

#ifdef __cplusplus
}
static_assert(sizeof(VideoMain) == 72, "video main");
static_assert(sizeof(VideoMinor) == 68, "video minor");
static_assert(sizeof(VideoCapability) == 220, "video capability");
static_assert(sizeof(VideoMessage) == 8, "video message");
static_assert(sizeof(RoiEnable) == 12, "roi_enable");
static_assert(sizeof(RoiRegion) == 56, "roi region");
#endif
