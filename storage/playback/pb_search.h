// The playback side's searches: list loading shared with the start
// operations, and the "playback", "dulo_playback", "media" and
// "system"."get_user_id" actions (pb_search.cpp, pb_media.cpp).
//
// Every action runs on the event loop and holds the client's list lock
// while it searches or reads its lists.
#pragma once

#include <stdint.h>

#include "storage/playback/playback.h"

#ifdef __cplusplus
extern "C" {
#endif

// Loads the client's playback list for (start, end): searched again when
// never filled, for another range, or with `refresh` when the last search
// is more than 7 s old. 0, -71103 without a client record, -71105 when the
// search fails. Takes the list lock.
int stg_playback_load_playlist(uint32_t seq, uint32_t start, uint32_t end, int refresh);
// Searches every event of (start, end) into `list` (the caller holds the
// list lock). The number found, or -1.
int pb_search_into_list(uint32_t seq, EventList *list, uint32_t start, uint32_t end, uint32_t media_kind);
// Searches the day of (start, end) into the playback list unless the same
// search ran less than 6 s ago; pauses a running playback around it. 0 or
// a negative code. The caller holds the list lock.
int check_search_event(uint32_t seq, uint32_t start, uint32_t end);

// Registers (and removes) every action of the playback side.
int playback_register_actions(void);
void playback_unregister_actions(void);
void playback_search_reset(void);
// The actions in registration order (tools and fuzzing); null past the end.
struct ds_request;
struct json_object;
typedef int (*pb_action_fn)(struct ds_request *req, struct json_object *param);
pb_action_fn pb_action_handler(unsigned index, const char **module, const char **action);

// Month calendar: day count and bitmap (bit 0 the first day). 0 or -1.
int pb_month_calendar(int year, int month, uint32_t *days, uint32_t *bitmap);
// Local midnight of a time.
uint32_t pb_local_midnight(uint32_t t);
// Type number of an event: the highest set bit of its mask (0 for 0 or 1).
int pb_event_type_number(uint64_t mask);

// Event-type helpers of the entry mask (types below 64 in the 64-bit mask
// at byte 48, types 64..127 in the words at 64 and 68 unless bit 51 or 52
// is set, where those words hold other data; 128 and above are refused).
int event_entry_has_type(const event_entry *e, uint32_t type);
// An empty mask matches everything; else any common bit matches.
int event_entry_match_mask(const event_entry *e, const uint64_t mask[2]);
int event_entry_assign_type(event_entry *e, uint32_t type);
// The 64-bit high half of an entry (0 when bit 51 or 52 is set).
uint64_t event_entry_high_mask(const event_entry *e);
// The second-part size of a two-part event of type 51 (0 when not one).
uint32_t event_entry_second_part(const event_entry *e);

#ifdef __cplusplus
}
#endif
