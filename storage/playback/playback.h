// Playback and download of recordings: the client registry, the play
// thread with its two lanes (0 play, 1 download), the per-lane file access,
// and the life cycle of the layer. The source operations the transmit
// layer calls are in storage/stg_play.h; the search, media-list and
// detection-list actions in pb_search.h.
//
// Lock order: the registry lock, then a client's list lock, then a lane's
// state lock, then a lane's frame lock. The play thread "playback" takes no
// registry, list or state lock; it plays from its lane's own copy of the
// events it walks, so searches may replace the client's lists at any time.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "media/avdm/avdm_reader.h"
#include "storage/card/stm_records.h"
#include "storage/stg_play.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PB_CLIENT_ID_MAX = 32,
    PB_EVENTS_MAX = 2048,
    PB_EVENT_TYPES = 87,
    PB_ID_TEXT_MAX = 64,
    PB_SPEED_NORMAL = 5,
    PB_LANE_PLAY = 0,
    PB_LANE_DOWNLOAD = 1,
};

// Error codes of the playback and search actions.
enum {
    PB_EC_PARAM = -40209,
    PB_EC_NO_ID = -71101,
    PB_EC_BUSY = -71102,
    PB_EC_ID_INVALID = -71103,
    PB_EC_SEARCH = -71105,
    PB_EC_TIME = -71107,
    PB_EC_CHANNEL = -71108,
    PB_EC_NO_CHANNEL = -71109,
    PB_EC_PLAYING = -71110,
    PB_EC_BAD_PARAM = -71112,
    PB_EC_STORAGE = -71114,
    PB_EC_NO_CLIENT = -71116,
    PB_EC_STOP = -71120,
};

// The events of one search.
typedef struct EventList {
    uint32_t search_finished;
    uint32_t start;
    uint32_t end;
    uint32_t search_uptime;     // playback list: uptime second of the last search
    char date[8];               // playback list: YYYYMMDD of the searched day, no terminator
    uint32_t total;
    uint32_t count;             // at most PB_EVENTS_MAX
    event_entry *entries;       // owned by the list
} EventList;

// The one client record (sequence number 1).
typedef struct client_info {
    uint32_t seq;
    uint32_t task;              // 0 none, 1 play, 2 download
    EventList dl_list;
    EventList ev_list;
    uint64_t timestamp;
    uint32_t version;           // 1 numeric id, 2 id text
} client_info;

typedef struct PlaybackRequest {
    int32_t start_time;
    int32_t end_time;
    int32_t scale;              // speed code 1..9, 0 unchanged
    int32_t event_index;        // -1 a time range, else one entry of the list
    uint8_t type_flags[PB_EVENT_TYPES];
} PlaybackRequest;

// ---- life cycle (storage start and stop, card add and removal) ----
int playback_init(void);
int playback_exit(void);
void playback_set_enable(int flag);
int playback_stop_client(void);
// Speed code of a scale pair (0 when not listed).
uint32_t stg_playback_scale_code(uint32_t num, uint32_t den);

// ---- event lists ----
void eventlist_reset(EventList *l);
// Copies `n` entries into the list (taking a fresh array). 0 or -1.
int eventlist_assign(EventList *l, event_entry *entries, uint32_t n);

// ---- registry ----
void pb_registry_reset(void);
// Drops both lists of the client record.
void pb_registry_clear_lists(void);
uint32_t gen_client_id(uint32_t id);
int client_id_to_seq(uint32_t id);
uint32_t seq_to_client_id(uint32_t seq);
int client_id_str_to_seq(const char *text);
int set_client_id_str(uint32_t id, const char *text);
client_info *get_client_by_id(uint32_t seq);
void reset_client_info(uint32_t seq);
void play_client_clear(uint32_t seq);
void download_client_clear(uint32_t seq);
int get_playback_version(uint32_t seq);
void set_playback_version(uint32_t seq, uint32_t version);
void pb_client_set_timestamp(uint32_t seq, uint64_t ts);
uint64_t pb_client_get_timestamp(uint32_t seq);
void pb_client_set_task(uint32_t seq, uint32_t task);
// The client's list lock (sequence number 1 only).
void pb_list_lock(uint32_t seq);
void pb_list_unlock(uint32_t seq);
uint32_t pb_get_dulo_id(void);
void pb_set_dulo_id(uint32_t id);
int pb_registry_busy(void);
int pb_is_enabled(void);
void pb_set_enabled(int on);

// ---- lanes and the play thread ----
int start_play_thread(void);
int stop_play_thread(void);
int play_thread_running(void);
void pb_lanes_init(void);
void pb_lanes_release(void);
int start_play(uint32_t seq);
int start_download(uint32_t seq);
int cancel_play_thread(uint32_t seq);
int cancel_download(uint32_t seq);
int pause_or_restore_play_thread(uint32_t seq, int pause);
// 1 active, 0 idle (or a sequence number other than 1).
int pb_lane_active(uint32_t seq, int lane);
int pb_client_is_playing(uint32_t seq);
int pb_client_is_downloading(uint32_t seq);
int pb_lane_set_speed(uint32_t seq, int lane, uint32_t code);
uint32_t pb_lane_get_speed(int lane);
int pb_lane_set_type_flags(uint32_t seq, int lane, const uint8_t flags[PB_EVENT_TYPES]);
int pb_lane_set_callback(uint32_t seq, int lane, AvdmWakeCallback cb, void *priv);
// Stores {seq, start, end, event index} as the lane's request, with the
// lane's own copy of the list it is to walk (the caller holds the list
// lock; `filled` is the list's search_finished).
int pb_lane_set_request(int lane, uint32_t seq, const PlaybackRequest *req, const EventList *list);
void destroy_playback_buf(int lane);
// Under the lane's frame lock: wake a waiting play thread, clear the end
// state and free the buffers (dettach).
void pb_lane_detach(int lane);
// The frame hand-over of get-next-unit (lane locks inside). Results as
// stg_playback_get_next_unit after its argument and storage checks.
int pb_lane_take(int lane, AvdmUnitCursor *cursor, AvdmUnitDesc *unit);

// ---- tests ----
// Monotonic clock of the pump in microseconds (tests may replace it).
typedef struct PbLaneStats {
    uint32_t frames;            // frames published since the lane started
    uint32_t files_opened;
    uint64_t last_video_pts;
    uint32_t end_state;
} PbLaneStats;
void pb_lane_stats(int lane, PbLaneStats *out);

#ifdef __cplusplus
}
#endif
