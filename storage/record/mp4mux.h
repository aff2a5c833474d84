// MP4Mux: the writer of the store's data files. A data file of fixed size S
// already exists on the card; the writer lays an ISO base media file into it:
//
//   0      "ftyp" (F = 32 bytes for H.264, 28 for H.265)
//   F      "mdat" header, then the samples, up to D
//   D      "free" box (4M + 24 bytes) holding "stte", the event marks
//   R      "moov" (60N + 1500 bytes to the end of the file)
//
// with R = S - (60N + 1500) and D = R - (4M + 24). Every table of the movie
// box has a fixed room for N entries, so the movie box is rewritten in place:
// each index write appends the new entries of every table and then rewrites
// the headers and counts that cover them, and syncs once. A file cut at any
// moment reads up to its last completed index write.
//
// Times are 90 kHz ticks. Each track's time base is the time of its first
// sample, so both tracks start at 0; the edit lists carry the offset between
// them. A sample's duration is the next sample's time minus its own; a
// difference of 0 or above 2 s (180000 ticks) gives 3600 ticks (1/25 s),
// whatever the other track does, so durations stay positive and the event
// marks, 1 + the video time at the start of the marked sample, stay on the
// "stts" timeline.
//
// Only the mode with the reserved index region is built. One context per
// open file; it belongs to the thread that records (the recording glue
// holds its own lock around every call).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "media/media/bytebuf.h"
#include "media/media/frame_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MP4MUX_MODE_RESERVED_INDEX = 2,
    MP4MUX_TIMESCALE = 90000,
    MP4MUX_MOVIE_TIMESCALE = 1000,
    MP4MUX_CODEC_H264 = 100,
    MP4MUX_CODEC_H265 = 101,
    MP4MUX_CODEC_AUDIO_NONE = 200,
    MP4MUX_CODEC_ALAW = 210,
    MP4MUX_CODEC_ULAW = 211,
    MP4MUX_IOV_MAX = 150,
    MP4MUX_PARAM_MAX = 128,       // parameter sets longer than this are not kept
    MP4MUX_AUDIO_CHUNK = 20,      // samples per audio chunk at most
    MP4MUX_FALLBACK_TICKS = 3600, // 1/25 s
    MP4MUX_MAX_STEP = 180000,     // 2 s
    MP4MUX_TRACK_VIDEO = 0,
    MP4MUX_TRACK_AUDIO = 1,
};

// Results of MP4MuxPutData besides the track written.
enum {
    MP4MUX_PUT_CONFIG = 2,     // an audio configuration unit was taken
    MP4MUX_ERR_FULL = -3,      // the file cannot take the sample (D, N or M reached)
    MP4MUX_ERR_LAYOUT = -4,    // unknown track configuration
    MP4MUX_ERR_NO_TRACK = -6,  // no queue holds a unit
    MP4MUX_ERR_NO_QUEUE = -7,  // the queues were not given
    MP4MUX_ERR_BATCH = -8,     // B samples of a track are pending: write the index first
};

// Unit record flags (FrameRecord.flags of the input queues).
#define MP4MUX_FLAG_SYNC (1u << 28)
#define MP4MUX_FLAG_MARK (1u << 21)
#define MP4MUX_FLAG_DISCONT (1u << 26)
// Kind in bits 29-31: 0 sample, 1 configuration only, 2 drop.
enum { MP4MUX_KIND_SAMPLE = 0, MP4MUX_KIND_CONFIG = 1, MP4MUX_KIND_DROP = 2 };
#define MP4MUX_DTS_SAME UINT64_MAX

// The record the recorder queues with every unit (the FrameRecord of the
// input queue carries the same values: size = length, flags, time1 = pts,
// time2 = dts, value = mark_count).
typedef struct MP4MuxUnitHeader {
    uint32_t length;
    uint32_t flags;
    uint64_t pts;         // 90 kHz ticks
    uint64_t dts;         // MP4MUX_DTS_SAME: equal to pts
    uint32_t mark_count;  // events starting at this frame (with MP4MUX_FLAG_MARK)
    uint32_t reserved;
} MP4MuxUnitHeader;

// One queued sample, kept until the next index write.
typedef struct MP4MuxFrameInfo {
    uint32_t size;
    uint32_t sync;
    uint64_t pts;         // relative to the track's time base
    uint64_t dts;
    uint64_t offset;      // in the file
    uint32_t mark_count;
    uint32_t reserved;
    uint64_t mark_time;   // filled at the index write
} MP4MuxFrameInfo;

typedef struct MP4MuxTrack {
    MP4MuxFrameInfo *info;   // ring of B records
    uint32_t pending;        // records in the ring
    uint32_t samples;        // samples written into the index and pending
    uint32_t indexed;        // samples covered by the index on the card
    uint32_t chunks;         // chunks covered by the index on the card
    uint32_t syncs;          // sync samples covered by the index
    uint32_t capacity;       // samples the tables can take (<= N)
    int have_base;
    uint64_t base;           // time base (raw ticks of the first sample)
    uint64_t first_raw;      // raw time of the first sample
    uint64_t last_rel;       // relative time of the last sample put
    int have_prev;           // the last sample of the previous batch
    uint64_t prev_pts;       // its relative time
    uint64_t committed;      // sum of durations before that sample
    uint64_t sum;            // sum of the "stts" durations on the card
    // Fixed positions (absolute file offsets), computed at the first index write.
    uint64_t region;         // trak box
    uint32_t region_size;
    uint64_t pos_stts, pos_stss, pos_stsc, pos_stsz, pos_stco;
    uint32_t header_len;     // trak .. end of stsd
} MP4MuxTrack;

typedef struct MP4MuxContext {
    uint32_t n;              // sample capacity per track
    uint32_t batch;          // samples held between index writes
    uint32_t mode;
    uint32_t m;              // event-mark capacity
    uint32_t video_codec;
    uint32_t audio_codec;
    uint32_t creation_time;  // seconds since 1904
    FrameQueue *queues[2];
    int fd;                  // samples, always written forwards
    char path[256];          // the file, for the descriptor of the index writes
    int index_fd;            // headers and tables (-1 none)
    uint64_t index_last_end; // end of the last write through it
    uint64_t file_size;      // S
    uint64_t pos_d, pos_r;   // D and R
    uint32_t ftyp_size;      // F
    int layout_done;
    int index_started;       // the first index write has happened
    // Samples: file position of the pending vector and the end of data.
    uint64_t write_pos;
    uint64_t data_end;
    struct iovec iov[MP4MUX_IOV_MAX];
    uint8_t iov_len_prefix[MP4MUX_IOV_MAX][4];
    uint32_t iov_count;
    uint64_t iov_bytes;
    // Event marks.
    uint32_t marks;          // used (written and pending)
    uint32_t marks_indexed;
    // Parameter sets kept for the sample description.
    uint8_t vps[MP4MUX_PARAM_MAX], sps[MP4MUX_PARAM_MAX], pps[MP4MUX_PARAM_MAX];
    uint32_t vps_len, sps_len, pps_len;
    uint32_t width, height;
    uint32_t hvcc_min_spatial, hvcc_chroma, hvcc_luma_depth, hvcc_chroma_depth;
    // Audio configuration.
    uint32_t audio_rate;
    uint32_t audio_channels;
    uint32_t audio_bits;
    uint32_t audio_off;      // write 0xFF bytes in place of the payload
    uint8_t *ff_buf;
    uint32_t ff_len;
    // Edit lists, fixed at the first index write.
    uint32_t delay_ms[2];    // empty edit per track (0: none)
    uint32_t edts_size[2];
    MP4MuxTrack track[2];
    ByteBuf box;             // box-building buffer, max(1500, 13 B)
} MP4MuxContext;

int MP4MuxInit(uint32_t n, uint32_t batch, uint32_t mode, MP4MuxContext *ctx);
void MP4MuxDeinit(MP4MuxContext *ctx);

int MP4MuxSetAudioCodec(uint32_t codec, MP4MuxContext *ctx);
int MP4MuxSetVideoCodec(uint32_t codec, MP4MuxContext *ctx);
int MP4MuxSetEventMarkCapacity(uint32_t m, MP4MuxContext *ctx);
int MP4MuxSetCreationTime(uint32_t t1904, MP4MuxContext *ctx);
int MP4MuxSetQueues(FrameQueue *video, FrameQueue *audio, MP4MuxContext *ctx);
// -1 when size is 0.
int MP4MuxSetFile(int fd, uint64_t size, MP4MuxContext *ctx);
// The file's path (with the camera root applied). Given, the headers and
// tables go through a descriptor of their own, opened again whenever a write
// goes back before the end of the previous one: the FUSE FAT driver of the
// stand-in card misplaces a write that goes back within one cluster on the
// same descriptor.
int MP4MuxSetPath(const char *path, MP4MuxContext *ctx);
// With set, audio samples are written as 0xFF bytes of the same length.
void MP4MuxSetAudioOff(int off, MP4MuxContext *ctx);
// D, R and the track regions from S, N and M: 0, -4 for an unknown track
// configuration or a file too small for the rooms.
int MP4MuxComputeLayout(MP4MuxContext *ctx);
// Builds "ftyp" and the "mdat" header into the box buffer.
int MP4MuxBuildHeader(MP4MuxContext *ctx);
// Writes the built header at the start of the file (and blanks a movie box
// left by an earlier recording), then syncs. 0 or -1.
int MP4MuxWriteInfoByteArray(MP4MuxContext *ctx);
// Track 0 video, 1 audio, -1 the track whose unit is due first.
int MP4MuxPutData(int track, MP4MuxContext *ctx);
int MP4MuxWriteIndex(MP4MuxContext *ctx);
// Adds one piece to the pending vector; 150 pieces are written at once.
int put_data_into_iovec(const void *data, uint32_t length, MP4MuxContext *ctx);
// Writes the pending vector. 0 or -1.
int MP4MuxFlush(MP4MuxContext *ctx);

// Queries.
uint64_t MP4MuxGetDataEnd(const MP4MuxContext *ctx);
uint64_t MP4MuxGetDataLimit(const MP4MuxContext *ctx);
// 1 when `units` more samples of one track would pass the sample capacity,
// or the event marks are used up.
int MP4MuxIsFrameCountFull(uint32_t units, const MP4MuxContext *ctx);

#ifdef __cplusplus
}
#endif
