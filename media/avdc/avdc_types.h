// Records that the capture layer and the consumers of its streams share: the
// media stream ids, codec codes, frame types, the stream attributes handed to
// the stream handles, and the frames that the frame callbacks receive.
//
// Frames are valid only during the callback: the packs belong to the capture
// layer and are released as soon as the callback returns, so a consumer copies
// what it keeps.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Media stream ids: one number shared by handles, the capture layer and the
// consumers.
enum {
    AVDC_STREAM_MAIN = 0,        // main video (H.264 or H.265)
    AVDC_STREAM_MINOR = 1,       // minor video (H.264 or H.265)
    AVDC_STREAM_ANALYTICS = 2,   // raw YUV pictures for analytics
    AVDC_STREAM_THIRD = 3,       // third video stream
    AVDC_STREAM_STATS = 4,       // AE/AWB statistics records (48 bytes)
    AVDC_STREAM_RESERVED = 5,
    AVDC_STREAM_DLA = 6,
    AVDC_STREAM_FOD = 7,
    AVDC_STREAM_PANEL = 8,
    AVDC_STREAM_JPEG = 9,        // JPEG snapshots
    AVDC_STREAM_MAIN_STILL = 10, // JPEG stills of the main stream's picture, at its size
    AVDC_STREAM_AUDIO_PCM = 14,  // 16-bit PCM microphone audio
    AVDC_STREAM_AUDIO_G711 = 15, // microphone audio encoded as G.711
    AVDC_STREAM_COUNT = 16,      // ids are below this
};

// Handle kinds.
enum { AVDC_KIND_VIDEO = 0, AVDC_KIND_AUDIO = 1 };

// Codec codes (video attribute `codec`, audio attribute `codec`).
enum {
    AVDC_CODEC_H264 = 0,
    AVDC_CODEC_H265 = 1,
    AVDC_CODEC_JPEG = 4,
    AVDC_CODEC_G711A = 6,
    AVDC_CODEC_G711U = 7,
};

// Frame types of a video frame.
enum {
    AVDC_FRAME_OTHER = 0,   // analytics pictures, statistics records
    AVDC_FRAME_KEY = 1,     // key (IDR) frame: starts a decodable sequence
    AVDC_FRAME_P = 2,       // predicted frame
    AVDC_FRAME_VI = 4,      // virtual key frame; may also start a GOP
};

// Rate control and quality class of a video stream.
enum { AVDC_RC_CBR = 0, AVDC_RC_VBR = 1 };
enum { AVDC_QUALITY_LOW = 0, AVDC_QUALITY_MIDDLE = 1, AVDC_QUALITY_HIGH = 2 };

// Sample-rate codes of an audio stream.
enum {
    AVDC_SAMPLE_RATE_48000 = 3,
    AVDC_SAMPLE_RATE_32000 = 5,
    AVDC_SAMPLE_RATE_16000 = 8,
    AVDC_SAMPLE_RATE_8000 = 11,
};

#define AVDC_MAX_PACKS 16

// One part of an encoded frame (an encoder may hand a frame in two).
typedef struct AvdcPack {
    uint64_t reserved;          // 0
    const uint8_t *data;
    uint32_t len;
} AvdcPack;

// What a video frame callback receives.
typedef struct AvdcVideoFrame {
    AvdcPack packs[AVDC_MAX_PACKS];
    uint32_t pack_count;        // 1 or 2 for encoded video (up to 16), 1 otherwise
    uint32_t total_len;         // sum of the pack lengths
    uint64_t pts;               // presentation time, microseconds
    uint32_t frame_type;        // AVDC_FRAME_*
} AvdcVideoFrame;

// What an audio frame callback receives.
typedef struct AvdcAudioFrame {
    const uint8_t *data;
    uint32_t len;               // bytes
    uint64_t pts;               // presentation time, microseconds
} AvdcAudioFrame;

// Frame callbacks, called on the capture thread of the stream as
// callback(user argument, frame). The result is not acted upon.
typedef int (*AvdcVideoCallback)(void *user, const AvdcVideoFrame *frame);
typedef int (*AvdcAudioCallback)(void *user, const AvdcAudioFrame *frame);

// Attributes of a video stream (25 words on the device; the callback and its
// argument are pointers here).
typedef struct AvdcVideoAttr {
    uint32_t chn;               // 0
    uint32_t stream_id;
    AvdcVideoCallback callback; // must not be null
    void *user;
    uint32_t max_width;         // largest size the stream will ever use
    uint32_t max_height;
    uint32_t reserved6;
    uint32_t width;
    uint32_t height;
    uint32_t rc_mode;           // AVDC_RC_*
    uint32_t fps_num;           // frame rate as numerator / denominator
    uint32_t fps_den;
    uint32_t quality;           // AVDC_QUALITY_* (variable bit rate)
    uint32_t bitrate;           // kbit/s
    uint32_t max_bitrate;       // kbit/s
    uint32_t codec;             // AVDC_CODEC_H264, _H265 or _JPEG
    uint32_t roi_enable;        // 0 or 1
    uint32_t roi_count;         // 0 or 1
    uint32_t roi_level;         // 1 to 6
    uint32_t roi_x;             // region in 1/10000 of the picture
    uint32_t roi_y;
    uint32_t roi_width;
    uint32_t roi_height;
    uint32_t reserved23;
    uint32_t reserved24;
} AvdcVideoAttr;

// Attributes of an audio stream (14 words on the device).
typedef struct AvdcAudioAttr {
    uint32_t chn;               // 0
    uint32_t stream_id;         // AVDC_STREAM_AUDIO_G711 or _PCM
    AvdcAudioCallback callback;
    void *user;
    uint32_t input_device;      // as configured
    uint32_t codec;             // AVDC_CODEC_G711A or _G711U
    uint32_t mute;              // 0 or 1
    uint32_t volume;            // 0 to 100
    uint32_t noise_reduction;   // 0 or 1
    uint32_t channels;          // 1 mono
    uint32_t sample_rate;       // AVDC_SAMPLE_RATE_*
    uint32_t bits_per_sample;   // 16
    void *aec_state_hook;       // echo-cancellation hook pair (AecStateHook,
    void *aec_playback_hook;    // AecPlaybackHook; both null: the defaults)
} AvdcAudioAttr;

// One image-statistics record of stream 4: the single pack of the frames
// that stream's callback receives, sampled on the main stream's thread at the
// statistics rate (1 to 25 records a second).
typedef struct AeAwbStatsRecord {
    uint32_t bright_b;      // sum of the blocks' blue * 16 * 3e8 / shutter / gain / blocks
    uint32_t bright_g;
    uint32_t bright_r;
    uint32_t mean_b;        // mean blue of the statistics blocks
    uint32_t mean_g;
    uint32_t mean_r;
    uint32_t shutter_us;
    uint32_t gain_x100;     // total gain x 100
    uint32_t mean_y;        // the exposure engine's mean luminance
    uint32_t illumination;  // scaled by the day-illumination factor, at most 100000000
    uint32_t reserved;      // 0
    uint32_t unstable;      // byte 0: 1 while the exposure is settling
} AeAwbStatsRecord;

#define AEAWB_STATS_RECORD_SIZE 48

// Echo-cancellation hooks of the microphone stream (the words aec_state_hook
// and aec_playback_hook of AvdcAudioAttr). Each returns 0 for success.
typedef struct AecStateRecord {
    uint32_t state;          // 1 initialise, 0 release
    uint32_t reserved1;
    uint32_t sample_rate;    // AVDC_SAMPLE_RATE_*
    uint32_t noise_reduction;
    uint32_t reserved4;
    uint32_t reserved5;
    uint32_t active;         // 1, 0 when releasing
    uint16_t reserved7;
    uint16_t mask;           // 0xffff, 0 when releasing
    uint16_t one;            // 1, 0 when releasing
    uint16_t reserved8;
} AecStateRecord;

// Handed to the playback hook for every captured microphone frame.
typedef struct AecPlaybackRecord {
    uint32_t reserved0;
    const uint8_t *mic_data;
    uint64_t mic_pts;        // microseconds
    const uint8_t *ref_data; // what the speaker played meanwhile, null while it is idle
    uint32_t reserved5;
    uint64_t ref_pts;
    uint32_t len;            // bytes of the microphone frame
    const uint8_t *mic_out;  // the microphone frame again (processed in place)
    uint8_t speaker_playing; // 1 while the speaker plays
    uint8_t reserved10[3];
    uint32_t reserved11;
} AecPlaybackRecord;

typedef int (*AecStateHook)(AecStateRecord *record);
typedef int (*AecPlaybackHook)(AecPlaybackRecord *record);

#ifdef __cplusplus
}
#endif
