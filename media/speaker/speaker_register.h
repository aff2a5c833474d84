// Registration of the speaker and the voice library: the speaker's data
// models and module `speaker`, then the `audio_lib` data model and module.
// Called once from the process's registration list.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void speaker_audio_register(void);

#ifdef __cplusplus
}
#endif
