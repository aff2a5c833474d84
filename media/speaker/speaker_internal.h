// Inside the speaker module: the play context (job slot, play thread and the
// audio output it owns) as the module's handlers drive it.
//
// Threads: every play_* function below runs on the event loop (the handlers,
// actions, console and settings); the play thread "audio_play" is the only
// caller of the output operations, except the clear operation that a stop
// runs while the output drains. The play mutex guards the job slot, the
// stop request, the busy and active flags, the pending volume and mute and
// the re-initialisation request; the channel and playing flags are atomics
// that the loop changes under the play mutex, so a job the thread takes and
// a stop the loop makes are always ordered.
#pragma once

#include <stdint.h>

#include "media/audio/ao.h"
#include "media/speaker/speaker.h"
#include "platform/msg.h"

// The peak level every write is limited to.
#define SPEAKER_PEAK_LIMIT 12000

namespace spk {

// What a file job plays (the slot's file fields).
struct FileJob {
    uint32_t resume;        // 0 from the start (prompts, tones), 1 from `offset` (music)
    uint32_t offset;
    const char *path;       // device path
    uint8_t notify;         // send MSG_AUDIO_PLAY_STATE when done
    uint8_t codec;          // 0 A-law, 1 µ-law, 2 and above 16-bit PCM
    uint32_t data_rate, device_rate;
    uint32_t volume;        // percent
    uint32_t volume_type;   // AO_VOLUME_TYPE_TALK selects the talk curve
    uint32_t priority;
};

// Creates the play thread over `handle` with an empty job slot. 0 or -1.
int play_init(SpeakerHandle *handle);
// Stops whatever plays, ends and joins the thread, closes the output.
void play_deinit(void);

// A new file job replaces one the thread has not taken yet.
void play_queue_file(const FileJob &job);
// Queues one stream block; -1 when the ring is full (the block is dropped).
int play_queue_stream(const uint8_t *data, uint32_t len, uint8_t codec, uint32_t data_rate, uint32_t device_rate,
                      uint32_t volume, uint32_t volume_type, uint32_t priority);
// The stream's end: the thread drains and closes the output.
void play_stop_stream(void);

// Channel switches: disabling clears the job slot and stops that channel's
// file; enabling only sets the switch.
void play_disable_prompts(void);
void play_enable_prompts(void);
bool play_prompts_enabled(void);
void play_disable_music(void);
void play_enable_music(void);
bool play_music_enabled(void);
// Stops the prompt now playing and drops a file job not yet taken, leaving
// the switches alone.
void play_preempt_prompt(void);
// Stops the prompt now playing (the output is cleared when it drains).
void play_stop_prompt(void);

bool play_output_open(void);
bool play_prompt_job(void);

// Volume and mute for the open output, applied by the play thread before
// its next write (dropped when the output closes first).
void play_request_volume(int volume, int type);
void play_request_mute(int mute);

// The GPIO the output's init gets; with `reinit` the thread switches an open
// output to it before its next job.
void play_set_output_gpio(int gpio, bool reinit);

// Tests: waits until the thread is idle with nothing queued. 1 idle, 0 not
// within `ms`.
int play_wait_idle(int ms);

} // namespace spk

extern "C" {
// The module side the play thread calls.
int recover_priority_handle(int force, uint32_t priority);
// Scales `samples` 16-bit samples by limit / peak when their greatest
// (signed) value exceeds `limit`; negative peaks are not looked at.
void speaker_peak_limit(int16_t *pcm, int samples, int limit);
}
