// MPEG transport stream reader for TS sent by clients (talk audio and user
// audio uploads): packets are taken from a RingBuf, programs found through
// the PAT and PMT, and the PES of each program's audio and video streams
// reassembled into the FrameQueues bound to its slot.
//
// The bytes come from a peer: every read is checked against the packet and
// the collected data, and a packet that does not add up (adaptation field,
// section or PES header longer than what holds it) is refused by dropping
// one byte and searching for the next sync, never read past.
//
// Frame queue convention: the newest entry of a bound queue is the frame
// being collected; every older entry is a complete frame (the payload of one
// PES, split by the NAL or ADTS splitter), whose record carries kind 0, flag
// 28, time 1 the PTS and time 2 the DTS (90 kHz), flag 24 for a video key
// frame, and, after a key-frame marker, flag 25 with the marker's time value
// as the writer's value (otherwise the value is all ones).
//
// A TsDemux has no lock; its user serialises it.
#pragma once

#include <stdint.h>

#include "media/media/frame_queue.h"
#include "media/media/ringbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TS_DEMUX_MAX_PROGRAMS 32

// Results of ts_demux_step.
typedef enum DemuxResult {
    TS_DEMUX_QUEUE_FULL = -2,   // the target queue is full; nothing consumed
    TS_DEMUX_NEED_DATA = -1,    // too little buffered, no sync, or a malformed packet (one byte dropped)
    TS_DEMUX_CONSUMED = 0,
    TS_DEMUX_VIDEO_FRAME = 1,
    TS_DEMUX_AUDIO_FRAME = 2,
    TS_DEMUX_TABLES_CHANGED = 3,
    TS_DEMUX_MARKER = 5,
    TS_DEMUX_UNKNOWN_PID = 6,
} DemuxResult;

// PES reassembly of one stream.
typedef struct TsPesAssembly {
    int32_t stream_id;          // -1 before the first PES
    uint32_t pes_len;           // PES_packet_length of the one being collected
    uint32_t payload_off;       // where its payload starts in the collected bytes
    int64_t pts;
    int64_t dts;
    uint32_t search_off;        // PES_packet_length 0: where the scan for the next start resumes
    uint32_t collecting;
    int32_t last_cc;            // -1: no packet seen yet
} TsPesAssembly;

typedef struct TsProgram {
    uint32_t number;
    uint32_t pmt_pid;
    uint32_t audio_pid;
    uint32_t audio_type;
    uint32_t video_pid;
    uint32_t video_type;
    uint32_t has_audio;
    uint32_t has_video;
    uint32_t pmt_seen;
    TsPesAssembly pes[2];       // 0 audio, 1 video
} TsProgram;

typedef struct TsActiveSlot {
    uint32_t used;
    uint32_t number;            // program number
    uint32_t audio_pid;
    uint32_t audio_type;
    uint32_t video_pid;
    uint32_t video_type;
    FrameQueue *video_q;
    FrameQueue *audio_q;
    uint32_t enabled;
} TsActiveSlot;

typedef struct TsDemux {
    RingBuf *in;
    // header of the current packet
    uint32_t transport_error;
    uint32_t unit_start;
    uint32_t priority;
    uint32_t pid;
    uint32_t scrambling;
    uint32_t af_control;
    uint32_t cc;
    uint32_t discontinuity;     // adaptation field discontinuity_indicator
    TsProgram programs[TS_DEMUX_MAX_PROGRAMS];
    uint32_t program_count;
    TsActiveSlot slots[TS_DEMUX_MAX_PROGRAMS];
    int64_t key_time;
    uint32_t key_pending;
    uint32_t nal_split_option;  // mode of the video splitter (0)
    // the packet being read, and where the packet that asked for -2 goes
    uint8_t pkt[188];
    FrameQueue *blocked_q;
    TsPesAssembly *blocked_pes;
} TsDemux;

void ts_demux_init(TsDemux *d);
// Every program's PES records to "no stream, nothing collected", every
// active slot enabled.
void ts_demux_reset(TsDemux *d);
void ts_demux_set_input(RingBuf *in, TsDemux *d);
// The queues frames of active slot `slot` go to (either may be null: that
// stream's packets are skipped). 0, or -1 for a bad slot.
int ts_demux_bind_queues(FrameQueue *video_q, FrameQueue *audio_q, uint32_t slot, TsDemux *d);
void ts_demux_deinit(TsDemux *d);

// Reads one packet (see DemuxResult).
DemuxResult ts_demux_step(TsDemux *d);

// After TS_DEMUX_QUEUE_FULL: drops the frame being collected for the stream
// whose queue was full, so that the packet can be consumed. 0, or -1 when no
// step reported a full queue.
int ts_demux_drop_partial(TsDemux *d);

// Codec id of the frame queues and splitters for a stream type: 15 → 200
// (AAC ADTS), 17 → 201, 27 → 100 (H.264), 36 → 101 (H.265), 0x90 → 210,
// 0x91 → 211 (G.711), anything else -1.
int ts_demux_codec_of(uint32_t stream_type);
// Audio stream type of an active slot (0 when none or a bad slot).
uint32_t ts_demux_audio_type(uint32_t slot, const TsDemux *d);

#ifdef __cplusplus
}
#endif
