// Detection-snapshot index (see snapshot_index.h).
#include "storage/record/snapshot_index.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"
#include "platform/utils.h"
#include "storage/card/stg_layout.h"
#include "storage/card/stm_disk_table.h"
#include "storage/card/stm_log.h"

#define SNAP_LOG(...) STM_INFO(__VA_ARGS__)
#define SNAP_ERR(...) STM_ERR(__VA_ARGS__)

namespace {

// The priority decides which of several simultaneous events names a clip; the code is what
// SnapshotIndexMod_SwitchType returns.
struct TypeRow {
    const char *name;
    int priority;
    uint32_t code;
};
// Indexed by the event type number, so rows must not be reordered or inserted: the state machine
// also uses 10 (ring), 17 (ring missed) and 18 (ring answer) as plain numbers.
const TypeRow k_types[SNAP_TYPES] = {
    {"invalid", 0, 0},          {"invalid", 0, 0},        {"md", 2, 2},         {"tamper", 3, 3},
    {"crossing", 20, 4},        {"intrusion", 20, 5},     {"pd", 10, 26},       {"baby cry", 30, 73},
    {"vd", 10, 27},             {"pet", 10, 70},          {"ring", 50, 45},     {"bark", 5, 74},
    {"meow", 5, 75},            {"glass", 30, 76},        {"smoke", 30, 77},    {"package deliver", 21, 85},
    {"package pickup", 22, 86}, {"ring missed", 51, 45},  {"ring answer", 51, 45}, {"expression", 0, 2},
    {"hpr", 40, 2},
};
// Indexed by the SNAP_CLIP_* state, and must follow its order.
const char *const k_states[] = {"idle", "prepare", "process"};

uint32_t default_clock(void)
{
    return get_sys_uptime();
}

// The last value reported for one event type and the clock reading at that time. Value 0 means the
// event is not active.
struct Slot {
    uint32_t value;
    uint32_t when;
};

// The clip being built and what feeds it, guarded by lock. Events and block times change it, and
// SnapshotIndex_Sync takes finished clips from queue. changed says that clip holds something not
// yet queued or written to the index.
struct State {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    int state = SNAP_CLIP_IDLE;
    DetClip clip = {};
    int changed = 0;
    // The fallback of top_type_locked when no slot is active.
    uint32_t last_type = 0;
    Slot slots[SNAP_TYPES] = {};
    std::vector<DetClip> queue;     // sync_clips, at most 25
    uint32_t (*now)(void) = default_clock;
};
State g_st;
constexpr size_t k_queue_max = 25;

// The thread, its message queue and the day cache.
struct Task {
    int inited = 0;
    // 0 not started, 1 running, 2 asked to stop.
    int run = 0;
    pthread_t thread;
    sem_t sem;
    RingObject msgs;
    // Uptime of the last sync; read from other threads, hence the atomic accesses.
    uint32_t last_sync = 0;
    // -1 matches no answer of 0 or 1, so the first message logs the card's availability.
    int available = -1;
    // day cache
    int day = -1;
    // The overview and newest record of the cached day. They have no lock, so the functions that
    // change them are meant for the task thread while it runs, or for times when it does not.
    SnapOverview ov;
    SnapRecord last;
    int have_last = 0;
};
Task g_task;

// Search buffer.
struct SearchBuf {
    // Keeps the matches of one time window, so that later pages of a search read the same list and
    // need not go through the day files again.
    int inited = 0;
    uint32_t start = 0, end = 0;
    std::vector<SnapSearchEntry> entries;
};
SearchBuf g_search;
pthread_mutex_t g_search_lock = PTHREAD_MUTEX_INITIALIZER;

// A device path; it must pass through mapped() before a file call. The closing slash is relied on
// where names are appended.
std::string g_dir = STM_MOUNT_DIR "/snapshot/";

// The card's availability and the JPEG capture (set by the recorder).
int (*g_available)(void) = nullptr;
int (*g_save_jpeg)(const char *path) = nullptr;

int save_jpeg(const char *path)
{
    return g_save_jpeg ? g_save_jpeg(path) : -1;
}

bool utc(uint32_t t, struct tm *out)
{
    time_t tt = (time_t)t;
    return gmtime_r(&tt, out) != nullptr;
}

void set_state(int s)
{
    if (s != g_st.state)
        SNAP_LOG("[SnapshotIdx] clip state: %s -> %s", k_states[g_st.state], k_states[s]);
    g_st.state = s;
}

// Needs g_st.lock held, like the other *_locked helpers. The test now > s.when comes first because
// the subtraction is unsigned: a clock behind the stored time would otherwise wrap and expire a
// fresh slot.
void expire_locked()
{
    const uint32_t now = g_st.now();
    for (Slot &s : g_st.slots)
        if (s.value && now > s.when && now - s.when > SNAP_SLOT_EXPIRY)
            s.value = 0;
}

// The strict comparison lets the lower number win a tie: crossing (4) and intrusion (5) both have
// 20, so 4 is taken. Starting from -1 lets "expression" with priority 0 win when it is alone.
uint32_t top_type_locked()
{
    uint32_t best = 0;
    int prio = -1;
    for (uint32_t t = 2; t < SNAP_TYPES; t++)
        if (g_st.slots[t].value && k_types[t].priority > prio) {
            best = t;
            prio = k_types[t].priority;
        }
    return best ? best : g_st.last_type;
}

// Type t uses bit t - 1, so an active ring (10) gives 0x200. SnapshotIndex_UpdateEventType uses
// the same numbering.
uint64_t active_bitmap_locked()
{
    uint64_t m = 0;
    for (uint32_t t = 1; t < SNAP_TYPES; t++)
        if (g_st.slots[t].value)
            m |= 1ull << (t - 1);
    return m;
}

// At the limit the new clip is turned away and the older ones stay.
bool queue_locked(const DetClip &c)
{
    if (g_st.queue.size() >= k_queue_max)
        return false;
    g_st.queue.push_back(c);
    return true;
}

std::string mapped(const std::string &dev)
{
    return orva_path(dev.c_str());
}

// Days are counted from the epoch in UTC: a clip starting at 1700000000 belongs to day 19675, so
// its records go to "19675.index" and its summary to "overview19675.index".
std::string day_file(int day)
{
    char b[32];
    snprintf(b, sizeof b, "%d.index", day);
    return g_dir + b;
}
std::string overview_file(int day)
{
    char b[40];
    snprintf(b, sizeof b, "overview%d.index", day);
    return g_dir + b;
}

// Reads up to limit bytes. A shorter file still gives true, with out cut to what was read, and a
// read error ends it the same way, so callers must check the size. False means the file could not
// be opened.
bool read_all(const std::string &dev, std::vector<uint8_t> &out, size_t limit)
{
    int fd = open(mapped(dev).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.assign(limit, 0);
    size_t done = 0;
    while (done < limit) {
        ssize_t n = read(fd, out.data() + done, limit - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    close(fd);
    out.resize(done);
    return true;
}

bool load_overview(int day, SnapOverview *o)
{
    std::vector<uint8_t> b;
    if (!read_all(overview_file(day), b, SNAP_OVERVIEW_SIZE))
        return false;
    return snapshot_overview_from_bytes(b.data(), b.size(), o) == 0;
}

// The records of a day from its overview; false when unreadable.
bool load_records(int day, const SnapOverview &o, std::vector<SnapRecord> &out)
{
    std::vector<uint8_t> img;
    if (!read_all(day_file(day), img, SNAP_DAY_FILE_SIZE)) {
        SNAP_ERR("[SnapshotIdx]open %d.index fail!", day);
        return false;
    }
    // Made large enough for the whole ring, then cut to the number of records found.
    out.resize(SNAP_DAY_RECORDS);
    int n = snapshot_day_records(&o, img.data(), img.size(), out.data(), SNAP_DAY_RECORDS);
    if (n < 0)
        return false;
    out.resize((size_t)n);
    return true;
}

int write_at(const std::string &dev, const uint8_t *data, size_t len, off_t off, bool create_day)
{
    const std::string m = mapped(dev);
    int fd = open(m.c_str(), O_RDWR | O_CLOEXEC);
    // A new day file is filled with zeros to its full size first, so that the record slots all
    // exist from the start and a wrapped ring can be read as a whole. The overview is written
    // without this.
    if (fd < 0 && create_day) {
        fd = open(m.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0755);
        if (fd < 0) {
            SNAP_ERR("[SnapshotIdx]create %s fail!", dev.c_str());
            return -1;
        }
        std::vector<uint8_t> zero(16384, 0);
        for (size_t done = 0; done < SNAP_DAY_FILE_SIZE;) {
            size_t n = SNAP_DAY_FILE_SIZE - done < zero.size() ? SNAP_DAY_FILE_SIZE - done : zero.size();
            if (pwrite(fd, zero.data(), n, (off_t)done) != (ssize_t)n) {
                close(fd);
                return -1;
            }
            done += n;
        }
    } else if (fd < 0) {
        fd = open(m.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0755);
        if (fd < 0) {
            SNAP_ERR("[SnapshotIdx]open %s error:%s\n", dev.c_str(), strerror(errno));
            return -1;
        }
    }
    int rc = pwrite(fd, data, len, off) == (ssize_t)len ? 0 : -1;
    // Pushes the bytes out to the card before the close, rather than leaving them in the page
    // cache for a card that may be pulled.
    fsync(fd);
    close(fd);
    return rc;
}

// Path_Prepare: every prefix of `sub` under `root`.
int path_prepare(const std::string &root, const std::string &sub)
{
    struct stat st;
    // The root itself is not created: without it the call fails.
    if (stat(mapped(root).c_str(), &st) != 0)
        return -1;
    if (stat(mapped(root + sub).c_str(), &st) == 0)
        return 0;
    // Creates one level at each slash: "snapshot/20231114/22/" makes "snapshot", then the date,
    // then the hour. The closing slash is needed, or the last level would be skipped. A directory
    // that appeared meanwhile is accepted.
    for (size_t i = 0; i < sub.size(); i++) {
        if (sub[i] != '/')
            continue;
        std::string p = root + sub.substr(0, i);
        if (mkdir(mapped(p).c_str(), 0755) != 0 && errno != EEXIST) {
            SNAP_ERR("[SnapshotIdx]root(%s) sub(%s) mkdir(%s) fail!", root.c_str(), sub.c_str(), p.c_str());
            return -1;
        }
    }
    return 0;
}

std::string hour_dir(uint32_t t)
{
    char b[32];
    if (snapshot_hour_dir(t, b, sizeof b) != 0)
        return std::string();
    return b;
}

// The hour directory of t with the snapshot directory itself, which a
// card's first clip creates.
int prepare_hour_dir(uint32_t t)
{
    return path_prepare(STM_MOUNT_DIR "/", "snapshot/" + hour_dir(t));
}

// DetSnapshot_Find: the first file of t's hour directory named from t.
bool find_jpeg(uint32_t t, std::string &out)
{
    const std::string dir = g_dir + hour_dir(t);
    DIR *d = opendir(mapped(dir).c_str());
    if (!d) {
        SNAP_LOG("[SnapshotIdx]opnt path %s fail!", dir.c_str());
        return false;
    }
    char want[16];
    // The end time and type in a name change while a clip grows, so the search goes by the start
    // alone. The underscore keeps a start from matching a longer number with the same leading
    // digits.
    snprintf(want, sizeof want, "%u_", (unsigned)t);
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, want, strlen(want)) != 0)
            continue;
        struct stat st;
        std::string p = dir + e->d_name;
        if (stat(mapped(p).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            out = p;
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// The name carries the record: start 1700000000, end 1700000030, type 10 give
// "20231114/22/1700000000_1700000030_10.jpg" below the snapshot directory.
std::string jpeg_name(const SnapRecord &r)
{
    char b[64];
    snprintf(b, sizeof b, "%u_%u_%02u.jpg", (unsigned)r.start, (unsigned)r.end, (unsigned)r.type);
    return g_dir + hour_dir(r.start) + b;
}

// Brings the picture's name in line with the record. A file already taken for this start is
// renamed, so the picture from the clip's beginning is kept; a new capture is made only when none
// is found.
int det_snapshot_update(const SnapRecord &r)
{
    const std::string target = jpeg_name(r);
    std::string old;
    if (find_jpeg(r.start, old)) {
        if (old == target)
            return 0;
        if (rename(mapped(old).c_str(), mapped(target).c_str()) != 0) {
            SNAP_ERR("[SnapshotIdx]rename (%s)->(%s) fail!", old.c_str(), target.c_str());
            return -1;
        }
        return 0;
    }
    if (prepare_hour_dir(r.start) != 0) {
        SNAP_ERR("[SnapshotIdx]init path(%s) fail!", hour_dir(r.start).c_str());
        return -1;
    }
    if (save_jpeg(target.c_str()) != 0) {
        SNAP_ERR("[SnapshotIdx]wrapper_save_snapshot (%s)fail!", target.c_str());
        return -1;
    }
    return 0;
}

// Handles SNAP_MSG_SAVE, posted when a clip begins. End and type are not settled then, so a new
// file gets "_0_00" in their place and det_snapshot_update renames it later. An existing file for
// the same start is written again under its present name.
int det_snapshot_save(uint32_t t)
{
    std::string path;
    if (!find_jpeg(t, path)) {
        if (prepare_hour_dir(t) != 0) {
            SNAP_ERR("[SnapshotIdx]init path(%s) fail!", hour_dir(t).c_str());
            return -1;
        }
        char b[40];
        snprintf(b, sizeof b, "%u_0_00.jpg", (unsigned)t);
        path = g_dir + hour_dir(t) + b;
    }
    if (save_jpeg(path.c_str()) != 0) {
        SNAP_ERR("[SnapshotIdx](%s) fail!", path.c_str());
        return -1;
    }
    SNAP_LOG("[SnapshotIdx](%s) success!", path.c_str());
    return 0;
}

// Day -1 equals no real day, so the next SnapshotIndex_Update loads from the card.
void cache_reset()
{
    g_task.day = -1;
    g_task.have_last = 0;
    snapshot_overview_blank(&g_task.ov);
}

int load_day(int day)
{
    cache_reset();
    SnapOverview o;
    // A day without a readable overview begins blank; it is still cached as loaded, and the first
    // clip fills it.
    if (!load_overview(day, &o))
        snapshot_overview_blank(&o);
    g_task.ov = o;
    g_task.day = day;
    // An overview that names a current slot needs that record too, since updates compare against
    // it; slot 4 requires five records in the file. If they are missing the cache is dropped, and
    // its day of -1 tells SnapshotIndex_Update of the failure.
    if (o.current >= 0) {
        std::vector<uint8_t> img;
        if (!read_all(day_file(day), img, SNAP_DAY_FILE_SIZE) ||
            img.size() < (size_t)(o.current + 1) * SNAP_RECORD_SIZE) {
            SNAP_ERR("[SnapshotIdx]Load index(%d) data (%d.index) fail!", (int)o.current, day);
            SNAP_ERR("[SnapshotIdx]SnapshotIndex_Load day(%d) fail!", day);
            cache_reset();
            return -1;
        }
        snapshot_record_from_bytes(img.data() + (size_t)o.current * SNAP_RECORD_SIZE, &g_task.last);
        g_task.have_last = 1;
    }
    return 0;
}

void *task_loop(void *)
{
    prctl(PR_SET_NAME, "snapshot", 0, 0, 0);
    while (__atomic_load_n(&g_task.run, __ATOMIC_ACQUIRE) == 1) {
        uint32_t msg[2];
        // The queue is tried before waiting, so a backlog is worked off without sleeping.
        // Semaphore counts left over from that just find the queue empty and lead back to the
        // wait.
        if (RingObject_Get(&g_task.msgs, msg) != 0) {
            sem_wait(&g_task.sem);
            continue;
        }
        // Tested again after taking a message, so that an exit is not held up by what is still
        // queued.
        if (__atomic_load_n(&g_task.run, __ATOMIC_ACQUIRE) != 1)
            break;
        int avail = g_available ? g_available() : 0;
        if (avail != g_task.available) {
            SNAP_LOG("[SnapshotIdx]snapshot available(%d)!", avail);
            g_task.available = avail;
        }
        // Without a card the message is dropped together with the waiting clips. The day cache
        // goes too, because the next card may hold other files for the same day.
        if (!avail) {
            cache_reset();
            pthread_mutex_lock(&g_st.lock);
            g_st.queue.clear();
            g_st.changed = 0;
            set_state(SNAP_CLIP_IDLE);
            pthread_mutex_unlock(&g_st.lock);
            continue;
        }
        if (msg[0] == SNAP_MSG_SYNC) {
            SnapshotIndex_Sync();
            __atomic_store_n(&g_task.last_sync, get_sys_uptime(), __ATOMIC_RELEASE);
        } else if (msg[0] == SNAP_MSG_CLEAN && msg[1] > 0) {
            SNAP_LOG("[SnapshotIdx]clean snapthot: time(%ld)!", (long)msg[1]);
            // SnapshotIndex_Del rewrites the overview on the card; a cached copy from before would
            // put the old values back at the next update.
            cache_reset();
            if (SnapshotIndex_Del(msg[1]) != 0)
                SNAP_ERR("[SnapshotIdx]clean snapthot fail! time=%ld", (long)msg[1]);
        } else if (msg[0] == SNAP_MSG_SAVE) {
            det_snapshot_save(msg[1]);
        }
    }
    SNAP_LOG("[SnapshotIdx]snapshot stop!");
    SNAP_LOG("[SnapshotIdx]snapshot taskloop exit!");
    return nullptr;
}

// Takes an already mapped path and empties a directory before removing it. lstat does not follow
// links, so a link inside is removed itself and its target stays. If an entry could not be
// removed, the final rmdir fails and reports it.
int remove_tree(const std::string &m)
{
    DIR *d = opendir(m.c_str());
    if (!d)
        return unlink(m.c_str());
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        std::string p = m + "/" + e->d_name;
        struct stat st;
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            remove_tree(p);
        else
            unlink(p.c_str());
    }
    closedir(d);
    return rmdir(m.c_str());
}

} // namespace

// ---------------------------------------------------------------- names

extern "C" const char *snapshot_type_name(uint32_t type)
{
    return type >= 2 && type < SNAP_TYPES ? k_types[type].name : "invalid";
}

extern "C" int snapshot_type_priority(uint32_t type)
{
    return type < SNAP_TYPES ? k_types[type].priority : 0;
}

// Accepts 2 to 21: 21 has its own answer, 2, and the others come from the table, for example 6
// (pd) gives 26. Ring and its missed and answered forms all give 45.
extern "C" uint32_t SnapshotIndexMod_SwitchType(uint32_t type)
{
    if (type < 2 || type > 21)
        return 0;
    SNAP_LOG("[SnapshotIdx]debug trigger event: %s", snapshot_type_name(type));
    return type == 21 ? 2 : k_types[type].code;
}

// ---------------------------------------------------------------- records

extern "C" uint32_t snapshot_pack_time(uint32_t t)
{
    // The zone-free meaning of the packed time: UTC, from gmtime_r(); the
    // process environment is never touched for it.
    struct tm tm;
    if (!utc(t, &tm))
        return 0;
    // From the low end: 9 bits of years since 1900, 4 of month from 0, 5 of day, 5 of hour, 6 of
    // minute; seconds are dropped. 2023-11-14 22:13 packs 123, 10, 14, 22 and 13.
    return ((uint32_t)tm.tm_year & 0x1ff) | (((uint32_t)tm.tm_mon & 0xf) << 9) | (((uint32_t)tm.tm_mday & 0x1f) << 13) |
           (((uint32_t)tm.tm_hour & 0x1f) << 18) | (((uint32_t)tm.tm_min & 0x3f) << 23);
}

// Little-endian words at fixed offsets, so the file does not depend on the compiler's struct
// layout. snapshot_record_from_bytes must mirror any change.
extern "C" void snapshot_record_to_bytes(const SnapRecord *r, uint8_t out[SNAP_RECORD_SIZE])
{
    put_le32(out, r->start);
    put_le32(out + 4, r->end);
    put_le32(out + 8, r->type);
    put_le32(out + 12, r->packed);
}

extern "C" void snapshot_record_from_bytes(const uint8_t in[SNAP_RECORD_SIZE], SnapRecord *out)
{
    out->start = get_le32(in);
    out->end = get_le32(in + 4);
    out->type = get_le32(in + 8);
    out->packed = get_le32(in + 12);
}

// -1 marks a slot number as unset; slot 0 is a real record, so zeroing alone would not do.
extern "C" void snapshot_overview_blank(SnapOverview *o)
{
    memset(o, 0, sizeof *o);
    o->next = o->first = o->current = -1;
}

extern "C" void snapshot_overview_to_bytes(const SnapOverview *o, uint8_t out[SNAP_OVERVIEW_SIZE])
{
    memset(out, 0, SNAP_OVERVIEW_SIZE);
    put_le32(out, o->total);
    // The slot numbers take 16 bits each, so the unset -1 is stored as 0xffff and comes back
    // through the int16_t cast when read.
    put_le16(out + 4, (uint16_t)o->next);
    put_le16(out + 6, (uint16_t)o->first);
    put_le16(out + 8, (uint16_t)o->current);
    put_le32(out + 12, o->first_time);
    put_le32(out + 16, o->last_end);
    put_le32(out + 20, o->version);
}

extern "C" int snapshot_overview_from_bytes(const uint8_t *in, size_t len, SnapOverview *out)
{
    if (!in || !out || len < SNAP_OVERVIEW_WRITTEN)
        return -1;
    SnapOverview o;
    memset(&o, 0, sizeof o);
    o.total = get_le32(in);
    o.next = (int16_t)get_le16(in + 4);
    o.first = (int16_t)get_le16(in + 6);
    o.current = (int16_t)get_le16(in + 8);
    o.first_time = get_le32(in + 12);
    o.last_end = get_le32(in + 16);
    // The version lies beyond the part that must be present, so a shorter image is accepted and
    // reads as version 0.
    o.version = len >= 24 ? get_le32(in + 20) : 0;
    // first and current are used as indexes into the day image, so values outside -1 ..
    // SNAP_DAY_RECORDS - 1 reject the overview. out is left untouched then.
    auto slot_ok = [](int16_t s) { return s >= -1 && s < SNAP_DAY_RECORDS; };
    if (!slot_ok(o.first) || !slot_ok(o.current))
        return -1;
    *out = o;
    return 0;
}

// Copies the day's records in ring order, from first through current. With first 3 and current 1
// the slots are 3 up to the last one, then 0 and 1. Returns the number copied, at most room; an
// overview without records gives 0.
extern "C" int snapshot_day_records(const SnapOverview *o, const uint8_t *img, size_t len, SnapRecord *out, int room)
{
    if (!o || !img || !out || room < 0)
        return -1;
    if (o->first < 0 || o->current < 0)
        return 0;
    // A wrapped ring needs the complete image, an unwrapped one only the slots up to current.
    const size_t need = (size_t)(o->first > o->current ? SNAP_DAY_RECORDS : o->current + 1) * SNAP_RECORD_SIZE;
    if (len < need)
        return -1;
    int n = 0;
    int s = o->first;
    for (int k = 0; k < SNAP_DAY_RECORDS && n < room; k++) {
        snapshot_record_from_bytes(img + (size_t)s * SNAP_RECORD_SIZE, &out[n++]);
        if (s == o->current)
            break;
        s = (s + 1) % SNAP_DAY_RECORDS;
    }
    return n;
}

// Three results: -1 for null or a length other than 8, 0 for eight characters that are not all
// digits, 1 for a date, so "20231114" gives 20231114. SnapshotIndex_Del logs the 0 case and passes
// over -1 silently.
extern "C" int snapshot_day_dir_name(const char *name, uint32_t *out)
{
    if (!name || strlen(name) != 8)
        return -1;
    uint32_t v = 0;
    for (int i = 0; i < 8; i++) {
        if (name[i] < '0' || name[i] > '9')
            return 0;
        v = v * 10 + (uint32_t)(name[i] - '0');
    }
    if (out)
        *out = v;
    return 1;
}

// Gives "YYYYMMDD/HH/" in UTC, for example "20231114/22/" for 1700000000. A text that does not fit
// is an error, not a shortened path.
extern "C" int snapshot_hour_dir(uint32_t t, char *buf, size_t size)
{
    struct tm tm;
    if (!buf || !utc(t, &tm))
        return -1;
    int n = snprintf(buf, size, "%04d%02d%02d/%02d/", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

// ---------------------------------------------------------------- clips

extern "C" void snapshot_set_card(int (*available)(void), int (*save_jpeg_to)(const char *path))
{
    g_available = available;
    g_save_jpeg = save_jpeg_to;
}

extern "C" void snapshot_set_clock(uint32_t (*now)(void))
{
    pthread_mutex_lock(&g_st.lock);
    g_st.now = now ? now : default_clock;
    pthread_mutex_unlock(&g_st.lock);
}

// Clears the clip, slots, queue and day cache, but keeps the clock set by snapshot_set_clock.
extern "C" void snapshot_state_reset(void)
{
    cache_reset();
    pthread_mutex_lock(&g_st.lock);
    g_st.state = SNAP_CLIP_IDLE;
    memset(&g_st.clip, 0, sizeof g_st.clip);
    g_st.changed = 0;
    g_st.last_type = 0;
    memset(g_st.slots, 0, sizeof g_st.slots);
    g_st.queue.clear();
    pthread_mutex_unlock(&g_st.lock);
}

// Records an event report and moves the clip on. An idle machine is started by a non-zero value;
// the clip then waits in PREPARE, without times, until SnapshotIndex_UpdateEventTime brings the
// first block. While a clip is open, reports add their bit, and a higher priority takes over the
// type.
extern "C" int SnapshotIndex_UpdateEventType(uint32_t type, uint32_t value)
{
    if (type < 1 || type >= SNAP_TYPES)
        return -1;
    pthread_mutex_lock(&g_st.lock);
    STM_LOG(LOG_LEVEL_BASE, "[SnapshotIdx]type(%d)", (int)type);
    const uint32_t now = g_st.now();
    // A missed or answered ring ends the ring itself, so slot 10 is cleared at once and need not
    // expire.
    if (type == 17 || type == 18) {
        g_st.slots[10].value = 0;
        g_st.slots[10].when = now;
    }
    g_st.slots[type].value = value;
    g_st.slots[type].when = now;
    g_st.last_type = type;
    expire_locked();
    const uint64_t bit = 1ull << (type - 1);
    int rc = 0;
    switch (g_st.state) {
    case SNAP_CLIP_IDLE:
        if (value) {
            g_st.clip.type = type;
            g_st.clip.bitmap |= bit;
            set_state(SNAP_CLIP_PREPARE);
        }
        break;
    case SNAP_CLIP_PREPARE:
        g_st.clip.bitmap |= bit;
        if (snapshot_type_priority(type) > snapshot_type_priority(g_st.clip.type))
            g_st.clip.type = type;
        break;
    case SNAP_CLIP_PROCESS:
        if (type == g_st.clip.type)
            break;
        // A ring gets its own clip once the running one has lasted 30 seconds. With start 100 and
        // end 130 the old clip is queued and a ring clip begins at 130; with end 129 the ring
        // merely takes over the type below.
        if (type == 10 && g_st.clip.end > g_st.clip.start + 29) {
            queue_locked(g_st.clip);
            DetClip n = {10, g_st.clip.end, g_st.clip.end, bit};
            g_st.clip = n;
            g_st.changed = 1;
            // Unlocked before posting, so the message queue is not entered with the state lock
            // held.
            pthread_mutex_unlock(&g_st.lock);
            SnapshotIndexMod_PostMsg(SNAP_MSG_SAVE, n.start);
            return 0;
        }
        if (!(g_st.clip.bitmap & bit)) {
            g_st.clip.bitmap |= bit;
            g_st.changed = 1;
        }
        // Within a running clip the type can only rise: pd (10) replaces md (2), but a later bark
        // (5) just adds its bit.
        if (snapshot_type_priority(type) > snapshot_type_priority(g_st.clip.type)) {
            g_st.clip.type = type;
            g_st.changed = 1;
        }
        break;
    default:
        SNAP_ERR("[SnapshotIdx]clip_state error!");
        rc = -1;
    }
    pthread_mutex_unlock(&g_st.lock);
    return rc;
}

// Fits one block of recorded time into the clip. It starts a prepared clip, extends a running one,
// cuts one that has grown too long, or begins another after a time jump. final closes the clip and
// queues it.
extern "C" int SnapshotIndex_UpdateEventTime(uint32_t start, uint32_t end, uint32_t final)
{
    if (start == 0 || end == 0 || start > end) {
        SNAP_ERR("[SnapshotIdx]param error");
        return -1;
    }
    pthread_mutex_lock(&g_st.lock);
    // Nothing to time: no event has opened a clip, or the closing block came before a prepared
    // clip received its first times. Both count as success.
    if (g_st.state == SNAP_CLIP_IDLE || (final && g_st.state != SNAP_CLIP_PROCESS)) {
        pthread_mutex_unlock(&g_st.lock);
        return 0;
    }
    if (!final && g_st.state > SNAP_CLIP_PROCESS) {
        SNAP_ERR("[SnapshotIdx]status error");
        pthread_mutex_unlock(&g_st.lock);
        return -1;
    }
    expire_locked();
    // Start times that need a picture are gathered here and posted after the lock is dropped.
    std::vector<uint32_t> posts;
    if (g_st.state == SNAP_CLIP_PREPARE) {
        g_st.clip.start = start;
        g_st.clip.end = end;
        set_state(SNAP_CLIP_PROCESS);
        g_st.changed = 1;
        posts.push_back(start);
    } else if (g_st.state == SNAP_CLIP_PROCESS) {
        // The block continues the clip if it starts at the clip's end or up to SNAP_CLIP_GAP
        // later. Anything else, including a start before that end, is treated as a time jump.
        if (start >= g_st.clip.end && start <= g_st.clip.end + SNAP_CLIP_GAP) {
            // Reached once the clip spans at least SNAP_CLIP_MAX seconds. The finished part ends
            // exactly at start + SNAP_CLIP_MAX and the next begins in that same second, so the two
            // leave no gap.
            if (g_st.clip.end > g_st.clip.start + SNAP_CLIP_MAX - 1) {
                const uint32_t cut = g_st.clip.start + SNAP_CLIP_MAX;
                SNAP_LOG("[SnapshotIdx]new clip!start(%ld) end(%ld) interval(%ld)", (long)g_st.clip.start, (long)cut,
                         (long)SNAP_CLIP_MAX);
                DetClip done = g_st.clip;
                done.end = cut;
                if (!queue_locked(done))
                    SNAP_ERR("[SnapshotIdx]add event fail!");
                g_st.clip.start = cut;
                // The new part is named after the events active now, not those of the part just
                // closed; with none active, the last reported type is used.
                g_st.clip.type = top_type_locked();
                g_st.clip.bitmap = active_bitmap_locked() | (1ull << (g_st.clip.type ? g_st.clip.type - 1 : 0));
                posts.push_back(cut);
            }
            g_st.clip.end = end;
            g_st.changed = 1;
        } else {
            SNAP_LOG("[SnapshotIdx] time jump! new start time(%ld) last end time(%ld) jump(%lds)!", (long)start,
                     (long)g_st.clip.end, (long)start - (long)g_st.clip.end);
            // Without changes the old clip has already been handed to the index, so queueing it
            // again would be pointless.
            if (g_st.changed)
                queue_locked(g_st.clip);
            const uint32_t top = top_type_locked();
            DetClip n = {top, start, end, active_bitmap_locked() | (top ? 1ull << (top - 1) : 0)};
            g_st.clip = n;
            g_st.changed = 1;
            posts.push_back(start);
        }
    } else {
        SNAP_ERR("[SnapshotIdx]error event status!");
        pthread_mutex_unlock(&g_st.lock);
        return -1;
    }
    int rc = 0;
    if (final && g_st.changed) {
        // If the queue is full the clip stays open with changed set, so a later call can still
        // hand it over. Only a queued clip returns the machine to idle.
        if (!queue_locked(g_st.clip)) {
            SNAP_ERR("[SnapshotIdx]add event fail!");
            rc = -1;
        } else {
            SNAP_LOG("[SnapshotIdx]add event(%ld_%ld_%02d) to sync_clip!", (long)g_st.clip.start, (long)g_st.clip.end,
                     (int)g_st.clip.type);
            set_state(SNAP_CLIP_IDLE);
            g_st.changed = 0;
            memset(&g_st.clip, 0, sizeof g_st.clip);
        }
    }
    pthread_mutex_unlock(&g_st.lock);
    for (uint32_t t : posts)
        SnapshotIndexMod_PostMsg(SNAP_MSG_SAVE, t);
    return rc;
}

// Ends the clip unconditionally. Unlike a final block it also clears the event slots, and it drops
// the clip even when the queue is full. A clip still in PREPARE has no times and leaves no record.
extern "C" void SnapshotIndex_ClipEventEnd(void)
{
    pthread_mutex_lock(&g_st.lock);
    if (g_st.state == SNAP_CLIP_PROCESS && g_st.changed && !queue_locked(g_st.clip))
        SNAP_ERR("[SnapshotIdx] SnapshotIndex_ClipEventEnd add event fail!");
    g_st.changed = 0;
    memset(&g_st.clip, 0, sizeof g_st.clip);
    memset(g_st.slots, 0, sizeof g_st.slots);
    set_state(SNAP_CLIP_IDLE);
    pthread_mutex_unlock(&g_st.lock);
    STM_LOG(LOG_LEVEL_BASE, "[SnapshotIdx] clip end!");
}

extern "C" int snapshot_clip_state(DetClip *clip, int *changed)
{
    pthread_mutex_lock(&g_st.lock);
    if (clip)
        *clip = g_st.clip;
    if (changed)
        *changed = g_st.changed;
    int s = g_st.state;
    pthread_mutex_unlock(&g_st.lock);
    return s;
}

// Hands out the oldest clips first and removes them, so a caller must deal with what it receives.
extern "C" int snapshot_take_queued(DetClip *out, int room)
{
    pthread_mutex_lock(&g_st.lock);
    int n = 0;
    while (n < room && !g_st.queue.empty()) {
        out[n++] = g_st.queue.front();
        g_st.queue.erase(g_st.queue.begin());
    }
    pthread_mutex_unlock(&g_st.lock);
    return n;
}

// Old slots are expired first, so an event long past does not win by its priority.
extern "C" uint32_t snapshot_top_type(void)
{
    pthread_mutex_lock(&g_st.lock);
    expire_locked();
    uint32_t t = top_type_locked();
    pthread_mutex_unlock(&g_st.lock);
    return t;
}

// ---------------------------------------------------------------- files

extern "C" const char *snapshot_dir(void)
{
    return g_dir.c_str();
}

// Writes one clip to the index: its picture, the day's overview, then the record. A clip with the
// start of the last record is that record grown longer, and its slot is rewritten; another start
// takes a new slot. Works on the day cache without a lock.
extern "C" int SnapshotIndex_Update(const DetClip *c)
{
    if (!c || c->start == 0 || c->end < c->start) {
        SNAP_ERR("[SnapshotIdx]event time error!");
        return -1;
    }
    const std::string root = STM_MOUNT_DIR "/";
    if (path_prepare(root, "snapshot/") != 0) {
        SNAP_ERR("[SnapshotIdx]prepare dir(%s) fail!", g_dir.c_str());
        return -1;
    }
    const int day = (int)(c->start / 86400);
    if (g_task.day != day)
        load_day(day);
    // Still another day means load_day failed; going on would mix two days' slots.
    if (g_task.day != day)
        return -1;
    // The clip is already indexed in exactly this form, so the card is left alone.
    if (g_task.have_last && g_task.last.start == c->start && g_task.last.end == c->end && g_task.last.type == c->type)
        return 0;
    SnapRecord r = {c->start, c->end, c->type, snapshot_pack_time(c->start)};
    int rc = 0;
    // A missing picture makes the result -1 but does not keep the clip out of the index.
    if (det_snapshot_update(r) != 0) {
        SNAP_ERR("[SnapshotIdx]update snapshot fail");
        rc = -1;
    }
    SnapOverview &o = g_task.ov;
    const bool fresh_clip = !g_task.have_last || g_task.last.start != c->start;
    const SnapRecord before = g_task.last;
    const bool had = g_task.have_last;
    if (fresh_clip) {
        // The first clip of the day: the ring begins at slot 0 and the overview notes its start
        // time.
        if (o.next < 0) {
            o.total = 0;
            o.next = 0;
            o.first = 0;
            o.first_time = c->start;
        }
        // The clip takes the slot next points to, and next moves on round the ring: from the last
        // slot, SNAP_DAY_RECORDS - 1, it goes to 0.
        o.current = (int16_t)(o.next % SNAP_DAY_RECORDS);
        o.next = (int16_t)((o.next + 1) % SNAP_DAY_RECORDS);
        // Tested before counting the new clip: with the ring already full, the slot just taken
        // held the oldest record.
        if (o.total >= SNAP_DAY_RECORDS)
            o.first = o.next;   // the ring turned: the oldest slot was overwritten
        o.total++;
    }
    o.last_end = c->end;
    uint8_t ob[SNAP_OVERVIEW_SIZE];
    snapshot_overview_to_bytes(&o, ob);
    if (write_at(overview_file(day), ob, SNAP_OVERVIEW_WRITTEN, 0, false) != 0) {
        SNAP_ERR("[SnapshotIdx]write overview(%d) fail", day);
        rc = -1;
    }
    uint8_t rb[SNAP_RECORD_SIZE];
    snapshot_record_to_bytes(&r, rb);
    // For a grown clip current has not moved, so this overwrites its earlier record.
    if (write_at(day_file(day), rb, sizeof rb, (off_t)o.current * SNAP_RECORD_SIZE, true) != 0) {
        SNAP_ERR("[SnapshotIdx]write index data(%d) fail", (int)o.current);
        rc = -1;
    }
    STM_LOG(LOG_LEVEL_BASE, "[SnapshotIdx]version(%d) date(%d) time(%ld-%ld) type(%d)", (int)o.version, day,
            (long)r.start, (long)r.end, (int)r.type);
    if (fresh_clip && had)
        SNAP_LOG("[SnapshotIdx]last_event(%ld_%ld_%02d) new_event(%ld_) total(%d)", (long)before.start,
                 (long)before.end, (int)before.type, (long)r.start, (int)o.total);
    g_task.last = r;
    g_task.have_last = 1;
    return rc;
}

// Indexes the finished clips in queue order, then the one still running, so that its record on the
// card grows while it lasts. One failure does not stop the others.
extern "C" int SnapshotIndex_Sync(void)
{
    DetClip clips[k_queue_max];
    int n = snapshot_take_queued(clips, (int)k_queue_max);
    int rc = 0;
    for (int i = 0; i < n; i++)
        if (SnapshotIndex_Update(&clips[i]) != 0) {
            SNAP_ERR("[SnapshotIdx]SnapshotIndex_Update event fail!");
            rc = -1;
        }
    pthread_mutex_lock(&g_st.lock);
    // Copied and marked as unchanged under the lock, and written without it, so card access does
    // not hold up event reports. A change made during the write sets changed again and is picked
    // up by the next sync.
    DetClip cur = g_st.clip;
    const bool changed = g_st.state == SNAP_CLIP_PROCESS && g_st.changed;
    g_st.changed = 0;
    pthread_mutex_unlock(&g_st.lock);
    if (changed && SnapshotIndex_Update(&cur) != 0)
        rc = -1;
    return rc;
}

// Looks on the card, not in the day cache, and just in the day that t falls in. Both ends of a
// clip count as inside. last_end settles times after the day's last clip without reading the
// records.
extern "C" int SnapshotIndexMod_ClipIsExist(uint32_t t)
{
    const int day = (int)(t / 86400);
    SnapOverview o;
    int found = 0;
    if (load_overview(day, &o) && t <= o.last_end) {
        std::vector<SnapRecord> recs;
        if (load_records(day, o, recs))
            for (const SnapRecord &r : recs)
                if (r.start <= t && t <= r.end) {
                    found = 1;
                    break;
                }
    }
    SNAP_LOG("[SnapshotIdx]clip(%u) is_exist(%d)!", (unsigned)t, found);
    return found;
}

// Tries the index first, for a record starting exactly at t whose file exists. Otherwise it looks
// for a file by its start time, which also finds a picture whose clip is not indexed yet. A path
// too long for buf gives -1 and copies nothing.
extern "C" int SnapshotIndexMod_SnapshotPath(uint32_t t, char *buf, size_t size)
{
    if (!buf || !size)
        return -1;
    const int day = (int)(t / 86400);
    SnapOverview o;
    std::string path;
    if (!load_overview(day, &o)) {
        SNAP_LOG("[SnapshotIdx]load overview%d.index fail!", day);
    } else {
        std::vector<SnapRecord> recs;
        if (load_records(day, o, recs))
            for (const SnapRecord &r : recs)
                if (r.start == t) {
                    std::string p = jpeg_name(r);
                    struct stat st;
                    if (stat(mapped(p).c_str(), &st) == 0)
                        path = p;
                    break;
                }
    }
    if (path.empty() && !find_jpeg(t, path))
        return -1;
    if (path.size() >= size)
        return -1;
    memcpy(buf, path.c_str(), path.size() + 1);
    return 0;
}

extern "C" int SnapshotIndexMod_Search(const SnapSearchQuery *q, SnapSearchResult *r)
{
    // The window must be shorter than 90000 seconds, that is 25 hours; it can still touch three
    // days, such as 23:30 to 00:20 two dates later.
    if (!q || !r || q->start == 0 || q->end <= q->start || q->end - q->start >= 90000)
        return -1;
    struct stat st;
    if (stat(mapped(g_dir).c_str(), &st) != 0)
        return -1;
    pthread_mutex_lock(&g_search_lock);
    SearchBuf &b = g_search;
    if (!b.inited) {
        b.inited = 1;
        b.entries.reserve(SNAP_SEARCH_MAX);
        SNAP_LOG("[SnapshotIdx]init ok! max_num(%d)", SNAP_SEARCH_MAX);
    }
    // The list is built again for a first page or another window; other pages reuse it, so entries
    // do not shift while a caller pages through them.
    if (q->first == 0 || q->start != b.start || q->end != b.end) {
        b.entries.clear();
        for (uint32_t day = q->start / 86400; day <= q->end / 86400; day++) {
            SnapOverview o;
            if (!load_overview((int)day, &o))
                continue;
            std::vector<SnapRecord> recs;
            if (!load_records((int)day, o, recs))
                continue;
            for (const SnapRecord &x : recs) {
                // Clips that overlap the window count. One that ends exactly at its start, or
                // begins exactly at its end, does not.
                if (!(x.start < q->end && x.end > q->start))
                    continue;
                if (b.entries.size() >= SNAP_SEARCH_MAX) {
                    SNAP_LOG("[SnapshotIdx]search buf is full! nums(%d) max_nums(%d)!", (int)b.entries.size(),
                             SNAP_SEARCH_MAX);
                    break;
                }
                SnapSearchEntry e;
                memset(&e, 0, sizeof e);
                e.type = x.type;
                e.start = x.start;
                e.end = x.end;
                b.entries.push_back(e);
            }
        }
        b.start = q->start;
        b.end = q->end;
        SNAP_LOG("[SnapshotIdx]search(%u-%u) nums(%d)!", (unsigned)q->start, (unsigned)q->end, (int)b.entries.size());
    }
    const uint32_t total = (uint32_t)b.entries.size();
    r->total = total;
    r->copied = 0;
    // first and last are both included, and capacity limits the copy. With reverse the positions
    // count from the end: of 5 entries, position 0 is entry 4. Without an entries array just the
    // total is reported.
    for (uint32_t i = q->first; i <= q->last && i < total && r->copied < r->capacity && r->entries; i++)
        r->entries[r->copied++] = b.entries[q->reverse ? total - 1 - i : i];
    pthread_mutex_unlock(&g_search_lock);
    return 0;
}

// Clears out what is older than t. Index files of earlier days are deleted, the day of t has its
// ring start moved forward, and picture directories go by their date, up to two days before t: a t
// on 2024-03-05 removes 20240303 and earlier.
extern "C" int SnapshotIndex_Del(uint32_t t)
{
    const int day_t = (int)(t / 86400);
    struct tm tm;
    if (!utc(t - 172800, &tm))
        return -1;
    const uint32_t limit = (uint32_t)((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
    SNAP_LOG("[SnapshotIdx]end day:%d invalid date:%d", day_t, (int)limit);
    const std::string dirm = mapped(g_dir);
    DIR *d = opendir(dirm.c_str());
    if (!d)
        return -1;
    // The names are gathered before anything is removed, so the directory does not change while it
    // is being read.
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        names.push_back(e->d_name);
    closedir(d);
    int rc = 0;
    for (const std::string &name : names) {
        const std::string p = dirm + name;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            continue;
        int day = -1;
        if (S_ISREG(st.st_mode) && sscanf(name.c_str(), "overview%d.index", &day) == 1 && day >= 0) {
            if (day < day_t) {
                // Day files are found through their overview. If the overview cannot be removed,
                // the day file is left as well, and the pair can be found again by a later clean.
                if (unlink(p.c_str()) != 0 || unlink(mapped(day_file(day)).c_str()) != 0) {
                    SNAP_ERR("[SnapshotIdx]remove %s fail!", name.c_str());
                    rc = -1;
                }
            } else if (day == day_t) {
                SnapOverview o;
                std::vector<SnapRecord> recs;
                if (!load_overview(day, &o)) {
                    SNAP_ERR("[SnapshotIdx]load day:%d fail!", day);
                    continue;
                }
                if (!load_records(day, o, recs))
                    continue;
                size_t k = 0;
                // Records are in ring order, so the ones to drop are the leading ones that start
                // before t.
                while (k < recs.size() && recs[k].start < t)
                    k++;
                // Nothing is old enough, so the overview need not be written.
                if (k == 0)
                    continue;
                if (k == recs.size()) {
                    o.first = o.next;
                    o.total = o.total >= k ? o.total - (uint32_t)k : 0;
                    o.first_time = 0;
                } else {
                    // The record slots themselves stay as they are; moving first takes them out of
                    // the range that is read. With first 3 and k 2 the ring now starts at slot 5,
                    // wrapping at the end.
                    o.first = (int16_t)((o.first + (int)k) % SNAP_DAY_RECORDS);
                    o.total = o.total >= k ? o.total - (uint32_t)k : 0;
                    o.first_time = recs[k].start;
                }
                uint8_t ob[SNAP_OVERVIEW_SIZE];
                snapshot_overview_to_bytes(&o, ob);
                write_at(overview_file(day), ob, SNAP_OVERVIEW_WRITTEN, 0, false);
            }
        } else if (S_ISDIR(st.st_mode)) {
            uint32_t date = 0;
            int k = snapshot_day_dir_name(name.c_str(), &date);
            if (k == 0) {
                SNAP_LOG("[SnapshotIdx]path is %s, invalid path name!", name.c_str());
            } else if (k == 1 && date <= limit) {
                SNAP_LOG("[SnapshotIdx]invalid date(%d) current file date(%d), try remove(%s)", (int)limit, (int)date,
                         name.c_str());
                remove_tree(p);
            }
        }
    }
    return rc;
}

// ---------------------------------------------------------------- the task

extern "C" int SnapshotIndexMod_Init(void)
{
    if (g_task.inited)
        return 0;
    // Done before the thread exists, so it starts from an empty state and cache.
    snapshot_state_reset();
    cache_reset();
    if (sem_init(&g_task.sem, 0, 0) != 0)
        return -1;
    // Room for 50 messages of two words, type and time.
    if (RingObject_Init(&g_task.msgs, 2 * sizeof(uint32_t), 50) != 0) {
        SNAP_ERR("[SnapshotIdx]RingObject_Init() fail!");
        sem_destroy(&g_task.sem);
        return -1;
    }
    // Must be set before the thread starts, or its loop would end on the first test.
    __atomic_store_n(&g_task.run, 1, __ATOMIC_RELEASE);
    if (pthread_create(&g_task.thread, nullptr, task_loop, nullptr) != 0) {
        SNAP_ERR("[SnapshotIdx]pthread_create SnapshotIndexMod_TaskLoop fail!");
        RingObject_Deinit(&g_task.msgs);
        sem_destroy(&g_task.sem);
        g_task.run = 0;
        return -1;
    }
    // Set last, because SnapshotIndexMod_PostMsg uses it to tell whether the queue and semaphore
    // exist.
    g_task.inited = 1;
    SNAP_LOG("[SnapshotIdx]init!");
    return 0;
}

extern "C" void SnapshotIndexMod_Exit(void)
{
    if (!g_task.inited)
        return;
    __atomic_store_n(&g_task.run, 2, __ATOMIC_RELEASE);
    // Wakes a thread that is waiting on an empty queue; without it the join could hang. The
    // semaphore and the queue may be destroyed only after the join.
    sem_post(&g_task.sem);
    pthread_join(g_task.thread, nullptr);
    sem_destroy(&g_task.sem);
    RingObject_Deinit(&g_task.msgs);
    snapshot_state_reset();
    cache_reset();
    g_task.inited = 0;
    g_task.run = 0;
    SNAP_LOG("[SnapshotIdx]exit!");
}

extern "C" int SnapshotIndexMod_PostMsg(uint32_t type, uint32_t time)
{
    if (!g_task.inited)
        return -1;
    uint32_t msg[2] = {type, time};
    // The message goes in before the semaphore is posted, so a woken thread finds it. With a full
    // queue it is dropped and -1 returned; nothing waits for room.
    if (RingObject_Add(&g_task.msgs, msg) != 0) {
        printf("RingObject_Add type=%d time=%ld fail! msg queue is full.\n", (int)type, (long)time);
        return -1;
    }
    STM_LOG(LOG_LEVEL_BASE, "[SnapshotIdx]post msg(%d) time(%ld).", (int)type, (long)time);
    sem_post(&g_task.sem);
    return 0;
}

// ---------------------------------------------------------------- the recorder's calls

extern "C" void SnapshotIndex_ClipEnd(void)
{
    SnapshotIndex_ClipEventEnd();
}

extern "C" void SnapshotIndex_EventState(uint32_t kind, uint32_t status)
{
    if (!g_task.inited || kind < 1 || kind >= SNAP_TYPES)
        return;
    // The end of a ring comes as a status of kind 10: 0 is passed on as type 18, answered, and 6
    // as type 17, missed. Both clear the ring's slot and, with priority 51 against 50, take over
    // the type of an open ring clip.
    if (kind == 10 && status == 0)
        SnapshotIndex_UpdateEventType(18, 0);
    else if (kind == 10 && status == 6)
        SnapshotIndex_UpdateEventType(17, 0);
    else
        SnapshotIndex_UpdateEventType(kind, status);
}

extern "C" void SnapshotIndex_BlockWritten(uint32_t start, uint32_t end, uint32_t no_detection)
{
    // A block without detection is the clip's final one.
    SnapshotIndex_UpdateEventTime(start, end, no_detection);
}

extern "C" uint32_t SnapshotIndex_EventTime(void)
{
    // Uptime seconds of the last finished sync, whether or not it succeeded; 0 until there has
    // been one.
    return __atomic_load_n(&g_task.last_sync, __ATOMIC_ACQUIRE);
}

extern "C" uint32_t SnapshotIndex_TypeOfNumber(uint32_t n)
{
    return SnapshotIndexMod_SwitchType(n);
}

extern "C" void SnapshotIndex_Show(void)
{
    printf("\n************** [snapshot index] **************\n");
    printf("is_init:\t %d\n", g_task.inited);
    if (g_task.inited) {
        DetClip c;
        int changed = 0;
        // Works on a copy, so the lock is not held while the clip is printed.
        int s = snapshot_clip_state(&c, &changed);
        printf("==== current clip ====\n");
        printf("state:\t %s\n", s >= 0 && s <= 2 ? k_states[s] : "invalid");
        if (s != SNAP_CLIP_IDLE) {
            printf("type:\t %s\n", snapshot_type_name(c.type));
            printf("time:\t %ld -> %ld (%lds)\n", (long)c.start, (long)c.end, (long)c.end - (long)c.start);
            char bits[65];
            // Printed with the highest bit first, so type 10 is the tenth digit from the right.
            for (int i = 0; i < 64; i++)
                bits[i] = (c.bitmap >> (63 - i)) & 1 ? '1' : '0';
            bits[64] = 0;
            printf("bitmap:\t %s\n", bits);
        }
        printf("==== current events ====\n");
        pthread_mutex_lock(&g_st.lock);
        for (uint32_t t = 2; t < SNAP_TYPES; t++)
            if (g_st.slots[t].value)
                printf("%s:\t %d\n", snapshot_type_name(t), (int)g_st.slots[t].value);
        printf("last event type:\t %s\n", snapshot_type_name(g_st.last_type));
        pthread_mutex_unlock(&g_st.lock);
        printf("==== today cache ====\n");
        printf("today:\t %d\n", g_task.day);
        printf("version:\t%d\n", (int)g_task.ov.version);
        printf("total:\t %d\n", (int)g_task.ov.total);
        printf("old index:\t %d\n", (int)g_task.ov.first);
        printf("curr index:\t %d\n", (int)g_task.ov.current);
        printf("next index:\t %d\n", (int)g_task.ov.next);
        if (g_task.have_last)
            printf("%s:\t %ld -> %ld (%lds)\n", snapshot_type_name(g_task.last.type), (long)g_task.last.start,
                   (long)g_task.last.end, (long)g_task.last.end - (long)g_task.last.start);
    }
    printf("**********************************************\n");
}

// Prints the entries i0 to i1 of the window t0 to t1. As in SnapshotIndexMod_Search, i0 of 0 reads
// the card anew, and another start index may show the list kept from before.
extern "C" int SnapshotIndex_Search(uint32_t t0, uint32_t t1, uint32_t i0, uint32_t i1)
{
    std::vector<SnapSearchEntry> out(SNAP_SEARCH_MAX);
    SnapSearchQuery q = {i0, i1, 0, t0, t1};
    SnapSearchResult r = {0, 0, SNAP_SEARCH_MAX, out.data()};
    if (SnapshotIndexMod_Search(&q, &r) != 0) {
        printf("search error!\n");
        return -1;
    }
    printf(" time: %u -> %u\n index: %u -> %u\n total: %u\n count: %u\n", (unsigned)t0, (unsigned)t1, (unsigned)i0,
           (unsigned)i1, (unsigned)r.total, (unsigned)r.copied);
    printf("\n seq\t time\t type\t bitmap\n");
    for (uint32_t i = 0; i < r.copied; i++)
        printf(" %03d\t %lu-%lu\t %d\t \n", (int)i, (unsigned long)out[i].start, (unsigned long)out[i].end,
               (int)out[i].type);
    return 0;
}
