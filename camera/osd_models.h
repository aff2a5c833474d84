// The on-screen display's data models: "OSD" (settings, checked by the osd
// module) and "osd_capability" (static, from the default configuration).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OSD_DATE_PATH "/OSD/date"
#define OSD_WEEK_PATH "/OSD/week"
#define OSD_LOGO_PATH "/OSD/logo"
#define OSD_FONT_PATH "/OSD/font"
#define OSD_LABEL_TABLE_PATH "/OSD/label_info"
#define OSD_LABEL1_PATH "/OSD/label_info_1"
#define OSD_CAPABILITY_PATH "/osd_capability/capability"
#define OSD_LABELS_MAX 10
#define OSD_LABEL_TEXT_MAX 96

// Packed, so the fields follow one another without padding: the seven string tables take 32 + 40 +
// 48 + 64 + 80 + 80 + 80 = 424 bytes, the count two more and the eight flags 16, which gives 442.
typedef struct __attribute__((packed)) OsdCapability {
    char display_mode[4][8];
    char font_size[5][8];
    char font_color[6][8];
    // Eight entries of eight bytes, a string per entry like the tables around it; label_info_num
    // is a number instead.
    char label_info_max_length[8][8];
    char zoom_display_range[5][16];
    char azimuth_display_range[5][16];
    char preset_display_range[5][16];
    uint16_t label_info_num;
    char position_lock[2];
    char date_support[2];
    char week_support[2];
    char zoom_support[2];
    char azimuth_support[2];
    char preset_support[2];
    char link_chn_to_dev_support[2];
    char limit_size_to_64_support[2];
} OsdCapability;

// "date_default", "logo_default", "label_info_default".
typedef struct __attribute__((packed)) OsdDefaultPlace {
    uint16_t x_coor;
    uint16_t y_coor;
} OsdDefaultPlace;

// The strings listed beside the fields are the option names; the record itself holds a 32-bit
// number for the chosen one.
typedef struct __attribute__((packed)) OsdFont {
    uint32_t display;      // "ntnb", "tnb", "ntb", "tb"
    uint32_t size;         // "auto", "16*16", "32*32", "48*48", "64*64"
    uint32_t color_type;   // "auto", "user_defined"
    uint32_t color;        // "black", "white", "blue", "green", "red"
} OsdFont;

// "date", "week" and "logo".
typedef struct __attribute__((packed)) OsdPlace {
    uint16_t x_coor;
    uint16_t y_coor;
    uint32_t enabled;
} OsdPlace;

// "zoom", "azimuth" and "preset".
typedef struct __attribute__((packed)) OsdDisplay {
    uint16_t x_coor;
    uint16_t y_coor;
    uint32_t display;      // "2", "5", "10", "always_open", "always_close"
} OsdDisplay;

// Adds up to 2 + 2 + 4 + 4 + 97 + 3 = 112 bytes, so the reserved bytes count towards the fixed
// size.
typedef struct __attribute__((packed)) OsdLabel {
    uint16_t x_coor;
    uint16_t y_coor;
    uint32_t enabled;
    uint32_t link_chn_to_dev;
    // One byte longer than OSD_LABEL_TEXT_MAX, which leaves room for the terminating zero.
    char text[97];
    uint8_t reserved0;
    uint8_t align_type;
    uint8_t reserved1;
} OsdLabel;

typedef struct __attribute__((packed)) OsdState {
    uint32_t is_default_state;
} OsdState;

void osd_data_model(void);
void osd_capability_data_model(void);

#ifdef __cplusplus
}
// These checks are compiled for C++ units only. Adding, resizing or reordering a field shifts the
// stored layout and must stop the build here.
static_assert(sizeof(OsdCapability) == 442, "osd_capability");
static_assert(offsetof(OsdCapability, label_info_num) == 424, "label_info_num");
static_assert(sizeof(OsdFont) == 16, "OSD font");
static_assert(sizeof(OsdPlace) == 8, "OSD date");
static_assert(sizeof(OsdDisplay) == 8, "OSD zoom");
static_assert(sizeof(OsdLabel) == 112, "OSD label_info");
#endif
