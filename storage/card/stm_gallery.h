// The face-ID gallery search of older-layout cards: gallery entries (event
// type 39, face id in the word at 64, thumbnail id at 68) kept in index
// blocks of kind 5, one block of 200 entries per face; the search with its
// result cache and paging; the action "storage"/"face_gallery_event_search".
//
// With the built-in kind table kind 5 is never enabled: the action answers
// -1 on the camera. The collection and paging below take their entries from
// a block reader: the card's (the gallery blocks of the video index file)
// or a test's. A kind table that enables kind 5 (tests) drives the card's.
//
// The date list holds each day once. Days are told apart by their numeric
// date; the text is the unpadded "%d%d%d" of year, month and day (the phone
// application reads it that way), so 2024-01-15 and 2024-11-05 give two
// elements that read alike ("2024115").
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "storage/card/stm_v1.h"

#ifdef __cplusplus
#include <array>
#include <string>
#include <vector>
extern "C" {
#endif

enum {
    STM_GALLERY_EVENT_TYPE = 39,
    STM_GALLERY_KIND = 5,
    STM_GALLERY_BLOCK_ENTRIES = 200,
    STM_GALLERY_MAX = 5000,
};

int stm_gallery_register_action(void);
void stm_gallery_unregister_action(void);

// The gallery block of a face among the kind's `count` consecutive blocks
// (`block_size` bytes apart): the block whose sub is the face id, else the
// first free one (sub 0), now given to the face; NULL when neither exists
// ("[STM]face id %d gallery not found matched index block").
stm_index_block *locate_face_gallery_index_block_data(void *first, uint32_t count, size_t block_size,
                                                      uint32_t face_id);

// The disk that holds the video type (under storage semaphore 0), or -1.
int get_face_gallery_disk_id(void);
// Read-only descriptor of the disk's video index file, or -1; its close.
int open_face_gallery_index_file(int disk);
int close_face_gallery_index_file(int disk, int fd);

#ifdef __cplusplus
}

// One kind-5 block as the search sees it: its face id (sub) and its
// entries in ring order (card order images).
struct StmGalleryBlock {
    uint32_t face_id;
    std::vector<std::array<uint8_t, STM_V1_ENTRY_SIZE>> entries;
};

struct StmGalleryQuery {
    int32_t face_id;            // -1: every face
    uint32_t start;
    uint32_t end;
};

struct StmGalleryCache {
    bool valid = false;
    StmGalleryQuery query = {0, 0, 0};
    std::vector<stm_v1_entry> found;
    std::vector<uint32_t> date_keys;        // yyyymmdd, for the dedupe
    std::vector<std::string> dates;         // unpadded texts, one per day
    std::vector<uint32_t> faces;
};

// Reads the kind-5 blocks of the card (or a test's): false when the card has
// none (kind 5 not enabled, no disk, no index).
using StmGalleryReader = bool (*)(std::vector<StmGalleryBlock> &out);

// Collects the entries of the query into the cache (at most 5000).
void stm_gallery_collect(const std::vector<StmGalleryBlock> &blocks, const StmGalleryQuery &q, StmGalleryCache &c);
// Adds t's local date to the cache's date list once. False for a date whose
// text would be longer than 8 characters.
bool stm_gallery_add_date(StmGalleryCache &c, uint32_t t);
// Paging: the first index and the count (min(found - s, m)), or -1 when s is
// at or past the end.
int stm_gallery_page(const StmGalleryCache &c, uint32_t s, uint32_t m, uint32_t *first);
// The search as the action runs it: the cache is reused for s > 0 and the
// same query. 0, or -1 when the reader has no gallery.
int stm_gallery_search(StmGalleryReader reader, const StmGalleryQuery &q, uint32_t s, uint32_t m,
                       StmGalleryCache &c, uint32_t *first, int *count);
// The card's reader: the gallery blocks of the video type's disk, read
// from its main index file.
bool stm_gallery_card_reader(std::vector<StmGalleryBlock> &out);
// The reader the action uses (replaceable by tests; nullptr restores it).
void stm_gallery_set_reader(StmGalleryReader reader);
#endif
