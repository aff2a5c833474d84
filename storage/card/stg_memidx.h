// IndxMem: the in-memory picture of the current-layout index (per data file:
// in use, events, time span, bytes used; the calendar of recording days; the
// sequence counter; the current data file and picture position; the open
// descriptors of both index files), and the event search with its cache.
//
// One instance in the process. It is changed by the record thread and the
// disk-manager thread, which hold the disk reference around index work; the
// search cache has a mutex of its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "storage/card/stm_records.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    STM_CAL_YEARS = 38,         // 2000 .. 2037
    STM_CAL_WORDS = STM_CAL_YEARS * 12,
    STM_SEARCH_MAX = 2048,
    STM_SEARCH_MAX_RANGE = 89999,
};

typedef struct IndxMemFile {
    uint32_t used;
    uint32_t file_id;
    uint32_t event_nums;
    uint64_t used_size;
    uint32_t earliest;
    uint32_t latest;
} IndxMemFile;

typedef struct IndxMem {
    int created;
    int built;
    uint32_t file_nums;
    uint32_t entries_per_file;
    uint32_t file_size;
    uint32_t total_entries;
    uint32_t entry_offset;
    uint32_t pic_file_nums;
    uint64_t total;
    uint64_t capacity;
    uint64_t free;
    IndxMemFile *files;
    uint32_t calendar[STM_CAL_WORDS];
    int fd_main;
    int fd_backup;
    int32_t overlap_status;
    int full;
    uint32_t last_seq;
    uint32_t used_files;
    uint32_t total_events;
    int32_t cur_file;
    uint32_t pic_file;
    uint64_t pic_offset;
    uint32_t earliest;
    uint32_t latest;
    int32_t oldest_file;
    int32_t newest_file;
} IndxMem;

// The process's instance (for dumps and tests).
IndxMem *IndxMem_Get(void);

int StgMod_InitMemIdx(void);
int StgMod_BuildMemIdx(void);
int IndxMem_Build(void);
void IndxMem_Deinit(void);
int IndxMem_WriteEvent(event_entry *entry);
int IndxMem_WritePic(event_entry *entry, const void *jpeg, uint32_t length);
int IndxMem_DeleteFile(int file_id);
int IndxMem_SetCurrFileId(int file_id);
int IndxMem_UpdateCurrFileUsedSize(uint32_t bytes);
int IndxMem_SetOverlapStatus(int value);
int IndxMem_GetNextFileId(int wrap, char *path, size_t size);
int IndxMem_RebuildCalendar(void);
int IndxMem_FindPicEvent(uint32_t start_time, event_entry *out);
void IndxMem_ShowFile(int file_id);

// Queries.
uint64_t IndxMem_GetCurrFileRemain(void);
uint64_t IndxMem_GetFreeSize(void);
uint32_t IndxMem_GetEarliestTime(void);
uint32_t IndxMem_GetCalendar(int year, int month);
int IndxMem_HasCurrFile(void);
int IndxMem_IsFull(void);
uint64_t IndxMem_GetTotalCapacity(void);
// Marks the local day of `t` in a calendar of STM_CAL_WORDS words; years
// outside 2000 .. 2037 are ignored.
void stm_calendar_mark(uint32_t *calendar, uint32_t t);

// Event search.
enum { STM_SEARCH_BRIEF = 0, STM_SEARCH_DETECTION = 1, STM_SEARCH_TIMED = 2 };
typedef struct StgSearchReq {
    uint32_t type;
    uint32_t reserved;
    uint32_t start;
    uint32_t end;
    uint32_t descending;
    uint32_t first;
    uint32_t last;
} StgSearchReq;
typedef struct StgSearchResult {
    uint32_t type;
    uint32_t cached;            // events in the cache
    uint32_t timed;
    uint32_t detection;
    uint32_t count;             // events returned
    uint32_t capacity;          // of the result buffer, in events
    event_entry *events;        // malloc'd, the caller frees it; NULL when none
} StgSearchResult;
int StgMod_Search(const StgSearchReq *req, StgSearchResult *out);
// 1 when the cache holds a detection event starting at `start_time` with a
// picture (entry filled), else 0.
int StgSearchBuf_Lookup(uint32_t start_time, event_entry *out);
void StgSearchBuf_Clear(void);
// Tests: age the cache by `seconds`.
void StgSearchBuf_Age(uint32_t seconds);

#ifdef __cplusplus
}
#endif
