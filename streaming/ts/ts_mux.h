// MPEG transport stream (ISO/IEC 13818-1) packer of the HTTP streaming
// protocol and of the cloud clip upload.
//
// One program: video on PID 0x44 (H.264 0x1B or H.265 0x24, PCR PID),
// G.711 audio on PID 0x45 with the stream type 0x90, PAT on PID 0, PMT on
// PID 0x12. Two kinds of marker packets on PID 0x1FFF let a client find key
// frames and their wall-clock time without parsing the video:
//   byte 0     0x47
//   bytes 1-2  0x1F 0xFF (PID 0x1FFF, no payload-unit-start)
//   byte 3     0x10 | the marker continuity counter
//   byte 4     0 interval marker, 1 key-frame marker
//   bytes 5-6  packets since the last key-frame marker (low 16 bits, BE);
//              a key-frame marker: packets from the previous one to it
//   bytes 7-14 key-frame marker: its time value (64-bit BE); else 0xFF
//   rest       0xFF
// Every key frame is preceded by a key-frame marker, the PAT and the PMT,
// and its first packet carries a PCR; an interval marker goes out whenever
// the packet count reaches a multiple of 1024.
//
// A frame may be packed in several calls: each call fills the output with
// whole 188-byte packets up to the output limit and returns the bytes of
// the frame that did not fit; the next call continues the frame.
//
// Threads: a TsPackage belongs to one thread (an HTTP session's package to
// the transmit thread). The unit-at-a-time path holds the package mutex from
// ts_package_begin_unit (or ts_package_lock) until ts_package_end_unit (or
// ts_package_unlock).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "media/avdm/avdm_reader.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TS_PACKET_SIZE 188
#define TS_PID_PAT 0x0000
#define TS_PID_PMT 0x0012
#define TS_PID_VIDEO 0x0044
#define TS_PID_AUDIO 0x0045
#define TS_PID_MARKER 0x1FFF
#define TS_STREAM_TYPE_H264 0x1B
#define TS_STREAM_TYPE_H265 0x24
#define TS_STREAM_TYPE_G711 0x90
#define TS_STREAM_ID_VIDEO 0xE0
#define TS_STREAM_ID_AUDIO 0xC0
#define TS_MARKER_INTERVAL 0
#define TS_MARKER_KEYFRAME 1
// An interval marker whenever the packet count is a multiple of this.
#define TS_MARKER_PERIOD 1024
// Output limit 0 stands for this many bytes (1,000 packets).
#define TS_DEFAULT_OUTPUT_LIMIT 188000
// Frames longer than this get PES_packet_length 0 (unbounded).
#define TS_PES_MAX_BOUNDED 65500
// Audio frames between two PCRs on the audio PID.
#define TS_AUDIO_PCR_PERIOD 100

// NAL kinds of a frame handed to the packer.
enum {
    TS_NAL_NONE = 0,
    TS_NAL_PICTURE = 1,   // a video frame that is not a key frame
    TS_NAL_IDR = 5,       // a key frame
    TS_NAL_AUDIO = 9,     // selects the audio program
};

typedef struct TsStreamEntry {
    uint32_t kind;              // 0 video, 1 audio
    uint32_t nal_kind;          // of the current frame
    uint32_t frame_len;         // bytes given to the current pack call
    uint32_t key_marker_count;  // packet count at the last key-frame marker
    uint32_t since_key;         // packets since that marker, as last written
    int64_t key_time;           // time value of the next key-frame marker
    uint64_t pts;               // 90 kHz
    uint32_t pes_cc;            // continuity counter of the PES PID
    uint32_t marker_cc;         // continuity counter of this program's markers
} TsStreamEntry;

typedef struct TsProgramCtx {
    int32_t out_limit;          // most TS bytes per pack call; 0: TS_DEFAULT_OUTPUT_LIMIT
    int32_t first_packet;       // 1 until the first pack call of a frame ran; -1 before any frame
    int32_t program_count;      // always 1
    uint32_t program_ids[1];
    uint32_t packet_count;      // the video context's counts for both programs
    struct TsProgramCtx *master;  // audio: the video context; video: null
    uint32_t frame_count;       // frames packed completely
    TsStreamEntry entry;
    uint32_t pat_cc;
    uint32_t pmt_cc;
    // the frame being packed
    const uint8_t *frame_data;
    uint32_t frame_len;
    uint32_t pes_len_value;     // frame length written into the PES header
    uint64_t frame_pts;
    // staging of the packet writer
    const uint8_t *stage_data;
    uint32_t stage_len;
    uint8_t pes_hdr[30];
    int32_t pes_pending;
    uint32_t pes_hdr_len;
    uint32_t pid;
    uint64_t total;             // PES header plus payload still to write
    uint8_t af_flags;
    uint8_t pcr[6];
    int32_t pcr_pending;
    uint32_t af_len;
    uint32_t out_count;         // TS bytes written by the current call
} TsProgramCtx;

typedef struct TsPackage {
    uint32_t video_type;        // TS_STREAM_TYPE_H264 or _H265
    uint32_t audio_type;        // TS_STREAM_TYPE_G711
    TsProgramCtx video;
    TsProgramCtx audio;
    // unit-at-a-time path only
    TsProgramCtx *current;
    pthread_mutex_t lock;
} TsPackage;

typedef struct TsFrameInfo {
    int32_t codec;              // 1 H.265, anything else H.264
    uint32_t nal_kind;          // TS_NAL_*
    uint32_t length;
    uint64_t time_ms;
    int64_t key_time;           // used for TS_NAL_IDR only
} TsFrameInfo;

typedef struct TsPackParams {
    uint32_t nal_kind;          // TS_NAL_AUDIO: audio program; else video
    const uint8_t *data;
    int32_t length;             // at least 1
    uint8_t *output;            // room for the output limit
    uint32_t out_bytes;         // out: TS bytes written
    int32_t left;               // out: bytes of `data` that did not fit
} TsPackParams;

// Clears the package for a new stream; `out_limit` is the most TS bytes one
// pack call may write (0: 188,000). Nothing for a null package or a
// negative limit.
void ts_package_init(TsPackage *pkg, int32_t out_limit);
// The next frame: selects its program, its PTS (time_ms x 90) and PES length.
void ts_package_set_frame(TsPackage *pkg, const TsFrameInfo *info);
// Packs (the rest of) the frame into p->output. 0, or -1 for a null
// argument, null data or output, or a length below 1.
int ts_package_pack(TsPackage *pkg, TsPackParams *p);

// Unit-at-a-time path over a package held in `*holder`, created on first
// use with the default output limit. kind 'I', 'P' or 'A'. 0 with the
// package mutex held, or -1 (nothing held) when it cannot be created.
int ts_package_begin_unit(char kind, uint32_t length, int32_t codec, int64_t time_ms, TsPackage **holder);
void ts_package_set_key_time(int64_t value, TsPackage **holder);
// The bytes of `data` left over (0 when the frame is done).
int32_t ts_package_pack_locked(TsPackage *pkg, const uint8_t *data, int32_t length, uint8_t *output,
                               uint32_t *out_bytes);
void ts_package_end_unit(TsPackage *pkg);
void ts_package_unlock(TsPackage *pkg);
void ts_package_lock(TsPackage *pkg);

// Clip packaging of the cloud clip upload.
typedef struct TsClipPackage {
    TsPackage *pkg;             // null until the first unit
    uint32_t ts_len;            // TS bytes written by the last call
    int32_t left;               // bytes of the current unit still to pack
    uint8_t data[TS_DEFAULT_OUTPUT_LIMIT];
} TsClipPackage;

int ts_clips_package_init(TsClipPackage **pkg);
int ts_clips_package_free(TsClipPackage **pkg);
// Whether clips carry the microphone's audio ("/audio_config/record_audio").
int clips_audio_load(void);
// Packs (the next part of) a stream-buffer unit into pkg->data; call again
// with the same unit while pkg->left is not 0. 0 or -1.
int ts_clips_get_send_data(const AvdmUnitDesc *unit, TsClipPackage *pkg, int32_t codec);

// MPEG-2 CRC-32 of table sections (polynomial 0x04C11DB7, initial value all
// ones, no reflection, no final inversion).
uint32_t ts_crc32(const uint8_t *data, size_t len);

#ifdef __cplusplus
}
#endif
