// The speaker's sections of the audio models: "speaker", "speaker_algo" and
// "language_info" of `audio_config`, and "device_speaker" of
// `audio_capability`. The records are the packed values as ds_read moves
// them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AUDIO_SPEAKER_PATH "/audio_config/speaker"
#define AUDIO_SPEAKER_ALGO_PATH "/audio_config/speaker_algo"
#define AUDIO_LANGUAGE_PATH "/audio_config/language_info"
#define AUDIO_DEVICE_SPEAKER_PATH "/audio_capability/device_speaker"
#define AUDIO_CAPABILITY_PATH "/audio_capability/capability"

// "/audio_config/speaker" check: a volume above 100.
#define SPEAKER_ERR_VOLUME (-64206)

enum { SPEAKER_OUT_LINE = 0, SPEAKER_OUT_SPEAKER = 1, SPEAKER_OUT_AUTO = 2 };
enum { SPEAKER_LANG_EN = 0, SPEAKER_LANG_OTHER = 1 };

typedef struct __attribute__((packed)) AudioSpeaker {
    uint8_t volume;
    uint8_t reserved[3];
    uint32_t mute;
    uint32_t output_device_type;   // "LineOut", "SpeakerOut", "Auto"
} AudioSpeaker;

typedef struct __attribute__((packed)) AudioSpeakerAlgo {
    uint32_t ns;
    uint32_t hs;
} AudioSpeakerAlgo;

typedef struct __attribute__((packed)) AudioLanguageInfo {
    uint32_t language;   // "EN", "other"
} AudioLanguageInfo;

typedef struct __attribute__((packed)) AudioDeviceSpeaker {
    char decode_type[16][16];
    char sampling_rate[8][8];
    char channels[8];
    char volume[2];
    char mute[2];                  // "1" when the speaker can be muted
    char output_device_type[2];
    uint8_t system_volume;         // default prompt volume, percent
} AudioDeviceSpeaker;

#ifdef __cplusplus
static_assert(sizeof(AudioSpeaker) == 12, "speaker");
static_assert(sizeof(AudioSpeakerAlgo) == 8, "speaker_algo");
static_assert(sizeof(AudioLanguageInfo) == 4, "language_info");
static_assert(sizeof(AudioDeviceSpeaker) == 335, "device_speaker");
#endif

// Check of "/audio_config/speaker" writes. 0 or SPEAKER_ERR_VOLUME.
struct ds_bin_area;
int speaker_config_check(struct ds_bin_area *candidate);

#ifdef __cplusplus
}
#endif
