// The reading half of the recording glue: one reader context per play lane
// over the MP4 reader (storage/playback/mp4demux.h). Open a recorded file,
// seek to seconds after one of its event marks, step through its frames in
// file order with times in microseconds, query its codecs, check a file.
//
// A context belongs to the thread of its lane; no lock of the recording
// side is taken.
#pragma once

#include <stdint.h>

#include "storage/playback/mp4demux.h"
#include "storage/record/mp4_storage.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Mp4StorageReader {
    MP4Demux *demux;
    int fd;
    uint32_t marks;          // event-mark capacity the file was opened with
    uint32_t opened;
    uint32_t seek_mode;      // 1 after a seek relative to an event mark
    uint64_t dropped;        // page cache dropped below this offset
};

// One frame from mp4_storage_next_frame; valid until the next call.
typedef struct Mp4StorageFrame {
    const uint8_t *data;     // video in start-code form
    uint32_t length;
    uint64_t pts_us;
    uint32_t kind;           // 0 video, 1 audio
    uint32_t key;            // video: 1 key frame, 2 other; audio 0
    uint64_t decode_end;     // video: end of its decode interval, 90 kHz ticks
} Mp4StorageFrame;

// 0 a frame, 1 end of file, -1 read error.
int mp4_storage_next_frame(Mp4StorageReader *ctx, Mp4StorageFrame *out);
// Video 27 (H.264), 36 (H.265) or 0; audio 144 (A-law), 145 (mu-law),
// 15 (AAC) or 0.
int mp4_storage_get_codec(Mp4StorageReader *ctx, int *video, int *audio);
// Seeks to `seconds` after event mark `mark` (mode 1) or after the start of
// the file (mode 0): reading resumes at the key frame at or before it. A
// mark at or beyond the file's mark count is refused (-1).
int mp4_storage_seek(Mp4StorageReader *ctx, uint32_t mode, uint32_t seconds, uint32_t mark);
// 90 kHz time of the mark the last seek was relative to (0 otherwise).
uint32_t mp4_storage_seek_mark_time(const Mp4StorageReader *ctx);
// Video resolution of the open file.
void mp4_storage_get_video_size(const Mp4StorageReader *ctx, uint32_t *width, uint32_t *height);

#ifdef __cplusplus
}
#endif
