// The osd module: keeps the OSD settings, checks changes to them, and draws
// the date and time, the logo and label 1 on the main, minor and third
// streams through the overlay library (osd_overlay.h); redraws a stream when
// the media layer restarts it, clears or redraws all on a PTZ status
// message, shows "Privacy Mode is on" instead while the lens mask is on and
// draws nothing in factory mode or on the stain-test station.
#pragma once

#include <stdint.h>

#include "core/datastore/ds.h"
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OSD_PRIVACY_TEXT "Privacy Mode is on"

#define OSD_ERR_DISPLAY -62101
#define OSD_ERR_SIZE -62102
#define OSD_ERR_COLOR_TYPE -62103
#define OSD_ERR_COLOR -62104
#define OSD_ERR_COORD -62106
#define OSD_ERR_TEXT -62107
#define OSD_ERR_STORE -40101

void osd_main(void);
int osd_init(void);
int osd_start(void);
int osd_stop(void);
int osd_reload(ds_change_notice *notice);
int osd_check(ds_bin_area *candidate);
int osd_reconfig(void);
int osd_set_single_stream(uint32_t stream);
int osd_clean_single_stream(uint32_t stream);
// The bitmap files chosen for a frame height (NULL for a height without).
const char *osd_time_file(uint32_t height);
const char *osd_logo_file(uint32_t height);

#ifdef __cplusplus
}
#endif
