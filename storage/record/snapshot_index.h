// The detection-snapshot index of older-layout cards: the recorder's event
// reports fold into clips (one current clip with the dominant detection
// type), finished clips go through a queue to the thread "snapshot", which
// saves or renames each clip's JPEG and writes the day's index files under
// "/tmp/mnt/harddisk_1/snapshot/"; searches, the clip test of a moment and
// the deletion of old days read those files.
//
// Day files, D = UTC seconds / 86400, little-endian:
//   "overview<D>.index"  20 bytes written of 48 (total, next, first and
//                        current slot, first-clip time, last end)
//   "<D>.index"          1440 records of 16 bytes {start, end, type,
//                        packed start time}
// JPEGs: "snapshot/YYYYMMDD/HH/<start>_<end>_<type %02d>.jpg" (the hour
// directory and the packed time are taken in UTC).
//
// The reports take the module lock; the files are written only by the
// thread (the day cache is the thread's own).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SNAP_TYPES = 21,            // detection types 0 .. 20 (2 .. 20 used)
    SNAP_DAY_RECORDS = 1440,
    SNAP_RECORD_SIZE = 16,
    SNAP_DAY_FILE_SIZE = SNAP_DAY_RECORDS * SNAP_RECORD_SIZE,
    SNAP_OVERVIEW_SIZE = 48,
    SNAP_OVERVIEW_WRITTEN = 20,
    SNAP_SLOT_EXPIRY = 40,      // seconds an event report counts
    SNAP_CLIP_MAX = 180,        // seconds of one clip
    SNAP_CLIP_GAP = 4,          // a later span within this continues the clip
    SNAP_SEARCH_MAX = 1440,
};

enum { SNAP_MSG_SAVE = 1, SNAP_MSG_SYNC = 2, SNAP_MSG_CLEAN = 3 };
enum { SNAP_CLIP_IDLE = 0, SNAP_CLIP_PREPARE = 1, SNAP_CLIP_PROCESS = 2 };

typedef struct DetClip {
    uint32_t type;
    uint32_t start;
    uint32_t end;
    uint64_t bitmap;            // bit t - 1 for each type t in the clip
} DetClip;

typedef struct SnapRecord {
    uint32_t start;
    uint32_t end;
    uint32_t type;
    uint32_t packed;
} SnapRecord;

typedef struct SnapOverview {
    uint32_t total;
    int16_t next;
    int16_t first;
    int16_t current;
    uint32_t first_time;
    uint32_t last_end;
    uint32_t version;
} SnapOverview;

// ---- names and priorities

const char *snapshot_type_name(uint32_t type);
int snapshot_type_priority(uint32_t type);
// The debug trigger's alarm event code of a type (0 outside 2 .. 21).
uint32_t SnapshotIndexMod_SwitchType(uint32_t type);

// ---- records and files (values; no card access)

// Packed UTC date and time of t: bits 0-8 year - 1900, 9-12 month 0..11,
// 13-17 day, 18-22 hour, 23-28 minute.
uint32_t snapshot_pack_time(uint32_t t);
void snapshot_record_to_bytes(const SnapRecord *r, uint8_t out[SNAP_RECORD_SIZE]);
void snapshot_record_from_bytes(const uint8_t in[SNAP_RECORD_SIZE], SnapRecord *out);
void snapshot_overview_blank(SnapOverview *o);
void snapshot_overview_to_bytes(const SnapOverview *o, uint8_t out[SNAP_OVERVIEW_SIZE]);
// A short overview (`len` below 48, at least 20) reads with version 0;
// 0 / -1 (shorter than 20 bytes, or slots outside -1 .. 1439).
int snapshot_overview_from_bytes(const uint8_t *in, size_t len, SnapOverview *out);
// The records from the first to the current slot, in ring order, of a day
// file image (at most 1440); the count copied, or -1 when the overview's
// slots do not fit the image.
int snapshot_day_records(const SnapOverview *o, const uint8_t *img, size_t len, SnapRecord *out, int room);
// Parses a day directory name "YYYYMMDD": 1 and the number, 0 for another
// 8-character name, -1 for a name of another length.
int snapshot_day_dir_name(const char *name, uint32_t *out);
// "%04d%02d%02d/%02d/" of t's UTC date and hour into buf. 0 / -1.
int snapshot_hour_dir(uint32_t t, char *buf, size_t size);

// ---- clips (the module's state)

// The card's availability test and the JPEG capture the task uses (the
// recorder gives the card watch's and the SD snapshot capture's; without
// them the task treats the card as absent and saves no picture).
void snapshot_set_card(int (*available)(void), int (*save_jpeg_to)(const char *path));
// The clock the clip rules read (monotonic seconds); tests set their own.
void snapshot_set_clock(uint32_t (*now)(void));
// Clears the state (clips, slots, queue), as without a card.
void snapshot_state_reset(void);
int SnapshotIndex_UpdateEventType(uint32_t type, uint32_t value);
int SnapshotIndex_UpdateEventTime(uint32_t start, uint32_t end, uint32_t final);
void SnapshotIndex_ClipEventEnd(void);
// The current state, clip and changed flag (tests, the debug dump).
int snapshot_clip_state(DetClip *clip, int *changed);
// Finished clips waiting for the thread: moves up to `room` of them out.
int snapshot_take_queued(DetClip *out, int room);
// The clip's dominant type now (the highest priority active, else the last
// reported).
uint32_t snapshot_top_type(void);

// ---- the task and its files

int SnapshotIndexMod_Init(void);
void SnapshotIndexMod_Exit(void);
int SnapshotIndexMod_PostMsg(uint32_t type, uint32_t time);
// Runs one sync as the thread does (tests and tools).
int SnapshotIndex_Sync(void);
// Writes one clip into its day's files (and its JPEG). 0 / -1.
int SnapshotIndex_Update(const DetClip *clip);
// Removes the days before `t` and the older part of t's day. 0 / -1.
int SnapshotIndex_Del(uint32_t t);
int SnapshotIndexMod_ClipIsExist(uint32_t t);
// The JPEG path of the clip starting at `t` (device path). 0 / -1.
int SnapshotIndexMod_SnapshotPath(uint32_t t, char *buf, size_t size);
// Directory of the index (device path); tests point it elsewhere.
const char *snapshot_dir(void);

typedef struct SnapSearchEntry {
    uint32_t type;
    uint32_t start;
    uint32_t end;
    uint8_t zero[8];
} SnapSearchEntry;
typedef struct SnapSearchQuery {
    uint32_t first;
    uint32_t last;
    uint32_t reverse;
    uint32_t start;
    uint32_t end;
} SnapSearchQuery;
typedef struct SnapSearchResult {
    uint32_t total;
    uint32_t copied;
    uint32_t capacity;
    SnapSearchEntry *entries;
} SnapSearchResult;
int SnapshotIndexMod_Search(const SnapSearchQuery *q, SnapSearchResult *r);

// ---- the recorder's calls

void SnapshotIndex_ClipEnd(void);
// An event kind's change (kind 2 .. 20, the recorder's status).
void SnapshotIndex_EventState(uint32_t kind, uint32_t status);
// A block written: its span and whether no detection is active.
void SnapshotIndex_BlockWritten(uint32_t start, uint32_t end, uint32_t no_detection);
// The monotonic second of the last sync.
uint32_t SnapshotIndex_EventTime(void);
uint32_t SnapshotIndex_TypeOfNumber(uint32_t n);
void SnapshotIndex_Show(void);
int SnapshotIndex_Search(uint32_t t0, uint32_t t1, uint32_t i0, uint32_t i1);

#ifdef __cplusplus
}
#endif
