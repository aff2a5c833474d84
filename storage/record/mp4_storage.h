// mp4_storage: the recording glue between the recorder and the MP4 writer.
// It owns the one data file being recorded, turns the stream-buffer units of
// each GOP block into MP4 samples with the audio interleaved by time, marks
// the key frame that starts new events, writes the index when the writer
// asks for it, and tells the write path whether the next block still fits.
//
// One process-wide context under one mutex: the record thread writes; the
// write paths, the format and the card removal close.
//
// The reading half (open for reading, next frame, seeks, codec query, file
// check) sits on the MP4 reader of the playback side (mp4_storage_read.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sample kinds handed to the writer.
enum {
    MP4_KIND_AUDIO = 0,
    MP4_KIND_KEY_EVENT = 1,   // key frame that starts events
    MP4_KIND_KEY = 2,
    MP4_KIND_P = 3,
};

enum {
    MP4_STORAGE_N = 250000,
    MP4_STORAGE_B = 600,
    MP4_STORAGE_MARGIN = 128 * 1024,
};

// A block of stream-buffer units: 24-byte headers, payloads padded to 4.
typedef struct Mp4StorageBlock {
    const uint8_t *first;
    uint32_t total;
} Mp4StorageBlock;

// One unit found in a block.
typedef struct Mp4StorageUnit {
    const uint8_t *header;    // its 24-byte header
    const uint8_t *payload;
    uint32_t length;
    uint64_t pts_us;
    uint8_t kind;             // 0 video, 1 audio
    uint8_t frame_type;       // 1 key, 2 predicted, 4 virtual key
} Mp4StorageUnit;

// Walks a block: from `*offset`, fills `out` with the unit there and moves
// `*offset` to the next unit. 1 a unit, 0 at the end of the block, -1 when a
// header is cut or its length points past the block (nothing read past it).
int mp4_storage_next_unit(const Mp4StorageBlock *block, uint32_t *offset, Mp4StorageUnit *out);

int mp4_storage_context_init(void);
int mp4_storage_context_deinit(void);
// Opens `path` for recording with event-mark capacity m. 0, or a negative
// writer result; 0 without doing anything while a file is open.
int mp4_storage_mp4_init(uint32_t m, const char *path, int h265);
int mp4_storage_close(void);
// The file size S of every recorded file (the store sets it from its layout).
void mp4_storage_set_file_size(uint64_t size);
int mp4_storage_save_mp4(const Mp4StorageBlock *video, const Mp4StorageBlock *audio, uint32_t new_events);
// 1 when the open file cannot take a block of `units` units and `bytes`.
int mp4_storage_check_file_size(uint32_t units, uint32_t bytes);
int mp4_storage_index_written(void);
void mp4_storage_clear_index_written(void);
// Writes the index of the open file. 0 or -1 (0 with no file open).
int mp4_storage_write_index(void);
int mp4_storage_is_open(void);
// Bytes of sample data in the open file.
uint64_t mp4_storage_data_end(void);

// Called after every index write of the open file with the samples of
// each track that the index now covers (tools and tests).
typedef void (*Mp4StorageIndexHook)(uint32_t video_samples, uint32_t audio_samples);
void mp4_storage_set_index_hook(Mp4StorageIndexHook fn);

// Reading half (mp4_storage_read.cpp, over the MP4 reader): a reader
// context per play lane.
typedef struct Mp4StorageReader Mp4StorageReader;
// Opens `path` for reading with event-mark capacity m: 0, or -1 when the
// file cannot be opened or its movie box not be read.
int mp4_storage_open_read(uint32_t m, const char *path, Mp4StorageReader *ctx);
int mp4_storage_close_read(Mp4StorageReader *ctx);
// 0 valid, -1 invalid or unreadable.
int mp4_storage_check_file(uint32_t m, const char *path);

#ifdef __cplusplus
}
#endif
