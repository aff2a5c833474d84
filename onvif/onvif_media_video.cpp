// The media service's video source and encoder rows.
#include "onvif/onvif_media_internal.h"

int onvif_media::onvif_trt_video_register(void) { return 0; }
