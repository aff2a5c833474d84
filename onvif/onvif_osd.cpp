// The media service's OSD rows.
#include "onvif/onvif_media_internal.h"

int onvif_media::onvif_trt_osd_register(void) { return 0; }
int onvif_media::onvif_trt_osd_get_register(void) { return 0; }
