// Types shared by every module of the simulated media interface.
//
// The media interface is the camera's own C API over the image pipeline
// (sensor, video input, video processing engine, scaler, encoders, regions,
// ISP), the audio input and output and the amplifier GPIOs. On this PC it is
// backed by a simulated sensor and real software encoders; see
// docs/media-interface.md for what every call does here.
//
// Conventions of every call:
// - 0 on success, otherwise a negative error code built with MI_ERR (module
//   and reason are readable in a "%x" print: 0x8002000b is reason 0x0b of
//   module 2). Callers pass these codes on unchanged.
// - Every call is logged in the call log and may be made to fail on purpose
//   (platform/mi/mi_debug.h).
// - All calls are thread-safe.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Module ids, as they appear in bind records and chn-port addresses.
typedef enum {
    MI_MOD_SYS = 0,
    MI_MOD_VENC = 2,
    MI_MOD_RGN = 3,
    MI_MOD_AI = 4,
    MI_MOD_AO = 5,
    MI_MOD_VIF = 6,
    MI_MOD_VPE = 7,
    MI_MOD_DIVP = 12,
    MI_MOD_SNR = 13,
    MI_MOD_ISP = 14,
    MI_MOD_GPIO = 15,
} mi_module_t;

// Address of one output or input of a module: {module, device, channel, port}.
typedef struct {
    uint32_t module;
    uint32_t dev;
    uint32_t chn;
    uint32_t port;
} mi_chn_port_t;

typedef struct {
    uint32_t x, y, width, height;
} mi_rect_t;

// Error reasons (low 16 bits of an error code).
enum {
    MI_E_INVALID = 0x01,      // an argument is out of range
    MI_E_NULL = 0x02,         // a required pointer is null
    MI_E_NOT_INIT = 0x03,     // the module or device is not initialised/enabled
    MI_E_UNEXIST = 0x04,      // no such channel, port, region or binding
    MI_E_EXIST = 0x05,        // already created / already bound
    MI_E_NOT_PERM = 0x06,     // not allowed in the present state
    MI_E_NO_MEM = 0x07,       // out of memory
    MI_E_BUSY = 0x08,         // in use by another binding or holder
    MI_E_NO_DATA = 0x09,      // nothing queued (try again later)
    MI_E_FULL = 0x0a,         // queue or buffer full
    MI_E_NOT_SUPPORT = 0x0b,  // valid but not supported by this implementation
    MI_E_IO = 0x0c,           // a file could not be read or written
    MI_E_TIMEOUT = 0x0d,      // a blocking call timed out
    MI_E_SIZE = 0x0e,         // the caller's storage is too small
};

#define MI_OK 0
#define MI_ERR(module, reason) ((int)(0x80000000u | ((uint32_t)(module) << 16) | (uint32_t)(reason)))

// Decomposes an error code; -1 for a code that was not built with MI_ERR.
int mi_err_module(int err);
int mi_err_reason(int err);
// Short text of a code's reason ("no data", "invalid argument" ...), never null.
const char *mi_err_str(int err);

// Pixel formats. Video frames of the pipeline are YUV 4:2:0 semi-planar
// (NV12: the Y plane, then one plane of interleaved U/V pairs).
enum {
    MI_PIXEL_YUV420SP = 11,   // NV12
    MI_PIXEL_BAYER_BASE = 20, // raw Bayer: 20 + 12 * precision + bayer order
};
#define MI_PIXEL_BAYER(precision, order) (MI_PIXEL_BAYER_BASE + 12 * (precision) + (order))

// Sample-rate independent audio frame, used by the audio input and output.
typedef struct {
    uint8_t *data;      // 16-bit little-endian PCM, interleaved when stereo
    uint32_t len;       // bytes
    uint64_t pts_us;    // capture (input) time on the media clock
    uint64_t seq;       // frame number of the input
} mi_audio_frame_t;

// Public attributes of an audio input or output device.
typedef struct {
    uint32_t sample_rate;        // Hz: 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000
    uint32_t bit_width;          // MI_AUDIO_BIT_WIDTH_*
    uint32_t sound_mode;         // MI_AUDIO_SOUND_MODE_*
    uint32_t frame_num;          // frames the device buffers
    uint32_t samples_per_frame;  // per channel
    uint32_t chn_cnt;            // channels of the device (1)
} mi_audio_pub_attr_t;

enum { MI_AUDIO_BIT_WIDTH_16 = 0, MI_AUDIO_BIT_WIDTH_24 = 1 };
enum { MI_AUDIO_SOUND_MODE_MONO = 0, MI_AUDIO_SOUND_MODE_STEREO = 1, MI_AUDIO_SOUND_MODE_QUEUE = 3 };

#ifdef __cplusplus
}
#endif
