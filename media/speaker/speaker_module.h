// The module `speaker`: it owns the speaker, arbitrates the play requests
// of every module by priority and hands the chosen job to its play thread;
// it keeps the output's volume and mute in line with "/audio_config/speaker",
// picks the output (amplifier or line-out) by configuration and by the
// line-out detect GPIO, keeps the prompt language, and offers the action
// "play_audio" of "audio_config" (built-in prompts and test tones) and the
// console object "speaker".
//
// Threads: handlers, the action, the console and the settings run on the
// event loop and never wait for the play thread.
#pragma once

#include <stdint.h>

#include "media/speaker/speaker.h"

#ifdef __cplusplus
extern "C" {
#endif

// Registers the speaker's data models and the module (registration list).
void speaker_main(void);

// MSG_AUDIO_PLAY: a payload of exactly 2428 bytes. 0 accepted, -1 refused.
int speaker_play_handle(uint32_t id, const void *data, uint32_t len);
// The same for a decoded request (the action and the console use it).
int speaker_play_request_handle(const SpeakerPlayRequest *req);

// Priority arbitration and release under the priority mutex (0 / -1).
int update_audio_priority_param(const SpeakerPlayRequest *req);
int recover_priority_handle(int force, uint32_t priority);

// MSG_SET_LANGUAGE (16 bytes, "EN" or "other") and MSG_GPIO_IRQ_EVENT.
int set_language_handle(uint32_t id, const void *data, uint32_t len);
int lineout_gpio_irq_handle(uint32_t id, const void *data, uint32_t len);

// Tests: the clock of the arbitration (NULL: the system up-time), the held
// priority (-1 none), the output GPIO, the prompt language, and a wait until
// the play thread is idle (1, or 0 after `ms`).
void speaker_set_uptime_source(uint32_t (*now)(void));
int32_t speaker_current_priority(void);
int speaker_output_gpio(void);
uint32_t speaker_language(void);
int speaker_wait_idle(int ms);

#ifdef __cplusplus
}
#endif
