// avts: brings the live media up from the configuration and keeps it in line.
//
// At init the media pipeline is loaded; at start the video and microphone
// settings become stream attributes and the stream buffers of the main
// video (0), the minor video (1) and the audio (3) are created and started;
// reload re-applies changed settings to the running streams; stop tears it
// all down, after the modules that read the buffers have been stopped. The
// microphone is kept muted while the lens mask is on, while the motor
// calibrates, while the camera pans, tilts or zooms and while it focuses.
//
// Everything here runs on the event loop.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "media/avdc/avdc_types.h"
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AVTS_PRE_SEC_PATH "/avts/avdm_pre_sec"

// Mute reasons.
enum {
    AVTS_MUTE_LENS_MASK = 0x01,
    AVTS_MUTE_MOTOR_CALI = 0x02,
    AVTS_MUTE_CONFIG = 0x04,
    AVTS_MUTE_PTZ = 0x08,
    AVTS_MUTE_AF = 0x10,
};

typedef struct __attribute__((packed)) AvtsPreSec {
    uint8_t avdm_main_pre_sec;
    uint8_t avdm_sub_pre_sec;
    uint8_t avdm_audio_pre_sec;
} AvtsPreSec;

void avts_register(void);

// Attribute builders (0, or -1 with the reason logged).
int video_stream_load_config(int stream, AvdcVideoAttr *attr);
int audio_stream_load_config(AvdcAudioAttr *attr);

// Sends the 32-byte telemetry record {type, subtype, detail}.
int stream_telemetry_report(uint32_t type, uint32_t subtype, const uint8_t detail[24]);

// True when *pid is nonzero and no such process exists.
int is_process_gone(const pid_t *pid);

// Tests: the mute reasons and the last announced state.
uint32_t avts_mute_reasons(void);
uint32_t avts_mute_announced(void);

#ifdef __cplusplus
}
static_assert(sizeof(AvtsPreSec) == 3, "avdm_pre_sec");
#endif
