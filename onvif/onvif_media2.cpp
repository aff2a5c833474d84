// The media2 service "tr2" (registered only with the media2 switch on).
#include "onvif/onvif_media.h"

extern "C" int soap_tr2_handle_register(void) { return 0; }
extern "C" int onvif_tr2_passthrough_register(void) { return 0; }
