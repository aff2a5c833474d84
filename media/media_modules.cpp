/*
 * Chains two registration calls in a fixed order: video_models, then avts.
 */
#include "media/media_modules.h"

#include "media/avts/avts.h"
#include "media/video_models/video_models.h"

extern "C" void media_register(void)
{
    video_models_register();
    avts_register();
}
