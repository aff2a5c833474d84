/*
 * Registers the speaker first, then the audio library's data model and module.
 */
#include "media/speaker/speaker_register.h"

#include "media/speaker/speaker_module.h"
#include "media/voice/audio_lib.h"

extern "C" void speaker_audio_register(void)
{
    speaker_main();
    audio_lib_data_model();
    audio_lib_main();
}
