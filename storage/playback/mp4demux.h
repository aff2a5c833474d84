// MP4Demux: the reader of recorded MP4 data files (and of plain ISO base
// media files with H.264/H.265 video and AAC or G.711 audio). It delivers
// the samples one at a time in file order, video and audio interleaved, with
// decode and presentation times in the track's timescale, key-frame flags,
// and video turned from length-prefixed NAL units into start-code form.
//
// Built for a small device and for files that are still growing: the movie
// box is walked through a window of 131072 bytes, and every sample table is
// read through a window of at most 2560 entries refilled from the file as
// the read position moves, so memory does not grow with the recording.
// Every size and count read from the file is checked against its box, the
// window and the limits below before any memory is touched.
//
// A seek goes to a number of seconds after an event mark of the "stte" box
// (or after the start of the file) and resumes at the key frame at or before
// it; audio resumes at the first audio sample stored at or after that key
// frame.
//
// One context per reader; it is used by one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MP4DEMUX_TABLE_WINDOW = 2560,
    MP4DEMUX_MOOV_WINDOW = 131072,
    MP4DEMUX_SCRATCH = 10240,
    MP4DEMUX_MOOV_MAX = 20971520,
    MP4DEMUX_SAMPLE_MAX = 10485760,
    MP4DEMUX_INDEX_MAX = 250000,       // sync-sample numbers and first chunks above this are refused
    MP4DEMUX_MARKS_MAX = 1 << 20,
    MP4DEMUX_FLAG_WINDOW = 1,
    MP4DEMUX_SOURCE_FILE = 2,
};

// Codec codes.
enum {
    MP4DEMUX_CODEC_NONE = -1,
    MP4DEMUX_CODEC_H264 = 100,
    MP4DEMUX_CODEC_H265 = 101,
    MP4DEMUX_CODEC_AAC = 200,
    MP4DEMUX_CODEC_ALAW = 210,
    MP4DEMUX_CODEC_ULAW = 211,
};

// Results of MP4DemuxParse.
enum {
    MP4DEMUX_ERROR = -1,
    MP4DEMUX_FULL = -2,          // the last sample was not taken yet
    MP4DEMUX_PROGRESS = 0,
    MP4DEMUX_VIDEO = 1,
    MP4DEMUX_AUDIO = 2,
    MP4DEMUX_END = 3,
    MP4DEMUX_MOOV_DONE = 5,
    MP4DEMUX_STTE = 6,
};

// Seek modes.
enum { MP4DEMUX_SEEK_FILE = 0, MP4DEMUX_SEEK_MARK = 1 };

// One sample as delivered; valid until the next parse step or release.
typedef struct MP4DemuxSample {
    const uint8_t *data;
    uint32_t size;
    uint32_t kind;             // 0 video, 1 audio
    uint32_t sync;             // video: 1 key frame
    uint32_t index;            // 1-based sample number in its track
    uint32_t timescale;        // of its track
    uint64_t offset;           // in the file
    int64_t dts;               // track timescale, empty edits included
    int64_t pts;               // dts + composition offset
    uint64_t decode_end;       // end of its decode interval ("stts" time, no edits)
} MP4DemuxSample;

typedef struct MP4Demux MP4Demux;

// Allocates a context (zeroed, no tracks) or returns null.
MP4Demux *MP4DemuxCreate(void);
// Frees every buffer and the context; the descriptor is not closed.
void MP4DemuxRelease(MP4Demux *d);
// Table-window mode (MP4DEMUX_FLAG_WINDOW, the only mode built): allocates
// the windows and the scratch block. 0 or -1.
int MP4DemuxSetMode(MP4Demux *d, uint32_t flags);
// The file to read (a descriptor opened for reading) and the movie-box
// window size (0: MP4DEMUX_MOOV_WINDOW). 0 or -1.
int MP4DemuxSetFile(MP4Demux *d, int fd, uint32_t moov_window);
// Expected number of event marks (replaced by the count read).
void MP4DemuxSetMarkCount(MP4Demux *d, uint32_t count);

// One step of the parser (MP4DEMUX_* results). After MP4DEMUX_VIDEO or
// MP4DEMUX_AUDIO the sample is in MP4DemuxLastSample until it is taken
// with MP4DemuxTakeSample; a step with a sample not taken gives
// MP4DEMUX_FULL.
int MP4DemuxParse(MP4Demux *d);
const MP4DemuxSample *MP4DemuxLastSample(const MP4Demux *d);
void MP4DemuxTakeSample(MP4Demux *d);
// Parses until the movie box is done: 0, or -1.
int MP4DemuxParseUntilMoov(MP4Demux *d);
// 1 once the event marks are loaded (reads on to the "stte" box if it was
// not met before the movie box), 0 when the file has none, -1 on an error.
int MP4DemuxMarksReady(MP4Demux *d);

// Seek request, applied at the next parse step once the movie box is done.
int MP4DemuxSetSeek(MP4Demux *d, uint32_t mode, uint32_t seconds, uint32_t mark_index);
// Applies the pending seek now (the movie box must be parsed). 0 or -1.
int MP4DemuxSeek(MP4Demux *d);
// 90 kHz time of mark `index` (0 without marks or out of range).
uint32_t MP4DemuxGetMarkTime(const MP4Demux *d, uint32_t index);
uint32_t MP4DemuxGetMarkCount(const MP4Demux *d);
// The mark used by the last seek in mode 1 (0 otherwise).
uint32_t MP4DemuxGetSeekMarkTime(const MP4Demux *d);

int MP4DemuxGetVideoCodec(const MP4Demux *d);
// -1 without an audio track, and once more than 5 video samples were read in
// a row since the last audio sample.
int MP4DemuxGetAudioCodec(const MP4Demux *d);
// Width and height of the video track (0 without).
void MP4DemuxGetVideoSize(const MP4Demux *d, uint32_t *width, uint32_t *height);
// Sample count of a track (0 video, 1 audio; 0 without that track).
uint32_t MP4DemuxGetSampleCount(const MP4Demux *d, uint32_t kind);
uint32_t MP4DemuxGetTimescale(const MP4Demux *d, uint32_t kind);
// The smaller of the tracks' next-sample offsets, -1 without tracks.
int64_t MP4DemuxGetFirstMediaOffset(MP4Demux *d);
// Checks every sample of both tracks against the tables and the file size
// without reading sample data: 0 valid, -1 not.
int MP4DemuxCheckTables(MP4Demux *d);

// Lookups, 1-based sample numbers, kind 0 video / 1 audio. Each returns 0
// or -1.
int MP4DemuxGetChunkIndexBySampleIndex(MP4Demux *d, uint32_t kind, uint32_t sample, uint32_t *chunk,
                                       uint32_t *first_in_chunk);
int MP4DemuxGetSampleSizeBySampleIndex(MP4Demux *d, uint32_t kind, uint32_t sample, uint32_t *size);
int MP4DemuxGetSampleOffsetBySampleIndex(MP4Demux *d, uint32_t kind, uint32_t sample, uint64_t *offset);
int MP4DemuxGetSampleDurationBySampleIndex(MP4Demux *d, uint32_t kind, uint32_t sample, uint64_t *start,
                                           uint64_t *duration);
int MP4DemuxGetCTTSBySampleIndex(MP4Demux *d, uint32_t kind, uint32_t sample, int64_t *offset);
// First sample whose decode interval ends after `t` (the last one when none).
int MP4DemuxGetSampleIndexByTime(MP4Demux *d, uint32_t kind, uint64_t t, uint32_t *sample);
// First sample starting at or after `offset` (at most the sample count).
int MP4DemuxGetSampleIndexByOffset(MP4Demux *d, uint32_t kind, uint64_t offset, uint32_t *sample);
// Key frame at or before `sample` (1 when none).
int MP4DemuxGetSyncSampleBefore(MP4Demux *d, uint32_t sample, uint32_t *sync);
int MP4DemuxIsSyncSample(MP4Demux *d, uint32_t sample);

#ifdef __cplusplus
}
#endif
