// Audio output: the speaker (audio-out device 0, channel 0), its amplifier
// GPIOs (the sysfs lines under the camera root, through the media
// interface's GPIO calls: export, direction, value, unexport), and the mapping of a volume percentage onto the device's decibel
// scale. The speaker module reaches the device only through a speaker handle
// whose adapter table forwards to AoOps.
//
// Threads: the speaker's play thread runs the operations; the pipeline start
// runs speaker_init. Log module 12.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AO_LOG_MODULE 12

// Rate code of _init_params that only switches the amplifier (with a null
// frame-bytes pointer): a negative GPIO switches it off.
#define AO_RATE_AMP_SWITCH 16
// Largest write, bytes.
#define AO_MAX_WRITE 20480
// Volume types: 1 talk (its own curve), every other the system curve.
#define AO_VOLUME_TYPE_TALK 1

// The audio-out operations table, in slot order.
typedef struct AoOps {
    int (*_get_playback_volume)(int *volume);
    int (*_set_playback_volume)(int volume, int type);
    int (*set_mute)(int mute);
    int (*nop)(void);
    int (*_init_params)(int rate_code, int *frame_bytes, int gpio);
    int (*_write_sound)(const void *pcm, uint32_t len);
    int (*drain)(void);
    int (*_clear_buffer)(void);
    int (*_close_device_impl)(void);
} AoOps;

#define AO_OPS_SLOTS 9

// Stores the address of the one static table; 0.
int ao_get_ops(const AoOps **out);

// A speaker handle: its table has the same nine entries, each calling the
// slot of the loaded AoOps (-1 when none is loaded or the slot is empty).
typedef struct SpeakerHandle {
    const AoOps *ops;
} SpeakerHandle;

// Loads AoOps once; 0, -1 when no table comes.
int speaker_driver_load(void);
SpeakerHandle *speaker_handle_create(void);
int speaker_handle_free(SpeakerHandle *handle);

// Pipeline start: forces both amplifiers off. 0, -1 without "/gpio/gpio_cfg".
int speaker_init(void);
int speaker_exit(void);

// The volume curve: decibels of the audio-out scale for a percentage
// (1 to 100) from {max, min, default dB, percent at which the default is
// reached}; clamped to [min, max] and truncated towards zero.
typedef struct AoVolumeParam {
    int32_t max_ao_volume;
    int32_t min_ao_volume;
    int32_t default_ao_volume;
    int32_t default_ao_user_volume;
} AoVolumeParam;
int calculate_volume_2_dbvalue(const AoVolumeParam *param, int volume);

int ao_set_mute(int mute);
void speaker_amp_enable(void);
void speaker_amp_disable(void);

// Read-outs for tests: the amplifier lines (-1 / 999 when none).
int ao_first_amp_gpio(void);
int ao_second_amp_gpio(void);

#ifdef __cplusplus
}
#endif
