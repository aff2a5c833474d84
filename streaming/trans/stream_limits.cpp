// Stream session limits: the counters every streaming server shares, their
// mirror in "/connection_count/count" and the download rate budget.
//
// One recursive mutex (g_limits) guards the counters and the maxima. A
// request is checked and counted under one hold, so two servers asking at
// the same moment can never both pass a check that only one of them fits
// in, and a refusal leaves every counter as it was. The mirror is written
// under the same hold so that it never goes back to an older state; the data
// store's own lock is the only one taken inside.
#include "streaming/trans/stream_limits.h"

#include <atomic>
#include <mutex>

#include "core/datastore/ds.h"
#include "core/models/model_desc.h"
#include "media/video_models/video_models.h"
#include "platform/msg.h"
#include "streaming/ts/stream_pack.h"

#define LIMITS_LOG(level, ...) msg_debug(1, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)

// The record is stored as raw bytes with its sizeof as length, so its size must not drift when a
// member is added or widened: five 32-bit counts make 20 bytes.
static_assert(sizeof(ConnectionCount) == 20, "connection_count/count");

namespace {

// A plain value type on purpose: SessionAllowConnection copies it, counts the new stream in the
// copy and assigns it back only when every limit holds.
struct Counters {
    int32_t main = 0;
    int32_t minor = 0;
    int32_t playback = 0;
    int32_t download = 0;
    // Either 0 or 1, set by http_set_vorncare_stream rather than counted up and down. While it is
    // 1 it takes up one place of the main stream maximum.
    int32_t vorncare = 0;
    int32_t talk = 0;
};

// Recursive because SessionAllowConnection calls SessionStream_IsUpToLimit with it held, and
// because a caller of http_limits_lock may go on to call the functions below.
std::recursive_mutex g_limits;
Counters g_c;
int32_t g_max_main = STREAM_LIMIT_DEFAULT_MAX_MAIN;
int32_t g_max_minor = STREAM_LIMIT_DEFAULT_MAX_MINOR;
// Read by the HTTP stream transmit on every pacing step without the lock.
std::atomic<uint32_t> g_budget{STREAM_RATE_BUDGET_FULL};

using Guard = std::lock_guard<std::recursive_mutex>;

// Codes 6 and 7 are held to the same maxima as 1 and 2 in the refusal test, but the counters move
// for codes 1 and 2 only.
bool is_main(int video) { return video == 1 || video == 6; }
bool is_minor(int video) { return video == 2 || video == 7; }

int32_t total(const Counters &c) { return c.main + c.minor + c.playback + c.download + c.vorncare; }

// The prefix has to be a string literal, as it is joined to the format at compile time. The
// argument c is evaluated six times, so it must have no side effects.
#define LOG_COUNTS(level, prefix, c)                                                                             \
    LIMITS_LOG((level), prefix "main(%d) minor(%d) playback(%d) download(%d) vorncare(%d) talk(%d)", (c).main,       \
               (c).minor, (c).playback, (c).download, (c).vorncare, (c).talk)

// The refusal test of SessionStream_IsUpToLimit over the given counts.
bool refused(const Counters &c, int video, int kind)
{
    // These tests ask whether the counts are full before the new stream is added, hence >= here
    // and > in SessionAllowConnection. With a main maximum of 2, one main stream plus vorncare
    // gives 2 <= 2 and a further main preview is refused.
    bool r = false;
    switch (kind) {
    case HTTP_STREAM_PREVIEW:
        if (is_main(video))
            r = g_max_main <= c.main + c.vorncare;
        else if (is_minor(video))
            r = c.minor >= g_max_minor;
        break;
    case HTTP_STREAM_PLAYBACK:
        r = c.playback >= STREAM_LIMIT_MAX_PLAYBACK;
        break;
    case HTTP_STREAM_DOWNLOAD:
        r = c.download >= STREAM_LIMIT_MAX_DOWNLOAD;
        break;
    case HTTP_STREAM_TALK:
        return c.talk > 0;   // talk is not counted against the total
    default:
        return false;        // pictures and user audio uploads are never refused
    }
    // The overall cap comes on top of each kind's own limit, so a stream with room in its own kind
    // is still refused once the sum reaches STREAM_LIMIT_TOTAL.
    if (kind == HTTP_STREAM_PREVIEW || kind == HTTP_STREAM_PLAYBACK || kind == HTTP_STREAM_DOWNLOAD)
        r = r || total(c) >= STREAM_LIMIT_TOTAL;
    return r;
}

// The result is in bytes per second, taking a kbit as 1024 bits: 1024 / 8 = 128, so 2048 kbit/s
// gives 262144.
uint32_t read_bitrate_bps(const char *path)
{
    // Both video records start with quality, a reserved byte and the 16-bit
    // bit rate in kbit/s.
    VideoMinor v{};
    // Only the bytes up to the end of the bit rate are needed, so a shorter record will do. The
    // cast keeps the comparison signed; without it a negative result would turn into a huge
    // unsigned number and pass. A stream whose rate can't be read costs nothing in the budget.
    if (ds_read(path, &v, sizeof v) < static_cast<int>(offsetof(VideoMinor, bitrate) + sizeof v.bitrate))
        return 0;
    return static_cast<uint32_t>(v.bitrate) * 128u;
}

// The caller must hold g_limits. The vorncare flag has no place in the record and is not mirrored.
void write_mirror_locked()
{
    ConnectionCount cc{};
    cc.main_stream_count = static_cast<uint32_t>(g_c.main);
    cc.minor_stream_count = static_cast<uint32_t>(g_c.minor);
    cc.playback_count = static_cast<uint32_t>(g_c.playback);
    cc.download_count = static_cast<uint32_t>(g_c.download);
    cc.talk_count = static_cast<uint32_t>(g_c.talk);
    ds_write(CONNECTION_COUNT_PATH, &cc, sizeof cc);
}

// ---- data model "connection_count" ----

const ds_option_desc k_count_opts[] = {
    MD_U32(ConnectionCount, main_stream_count, 0),
    MD_U32(ConnectionCount, minor_stream_count, 4),
    MD_U32(ConnectionCount, playback_count, 8),
    MD_U32(ConnectionCount, talk_count, 16),
};
const ds_segment_desc k_count_seg[] = {
    MD_SEG("count", DS_LIMIT_RO, DS_ACCESS_ADMIN | DS_ACCESS_ROOT, ConnectionCount, k_count_opts)};
const ds_section_desc k_count_secs[] = {{"count", 1, k_count_seg}};
const ds_table_desc k_count_tables[] = {{"count", DS_ATTR_DYNAMIC, 0, 0, 1, k_count_secs}};

// Changes the stored record only: four counts are cleared and download_count goes back as it was
// read. The counters in memory are not touched, and the next write_mirror_locked replaces all
// five.
int connection_count_start()
{
    ConnectionCount cc{};
    ds_read(CONNECTION_COUNT_PATH, &cc, sizeof cc);
    cc.main_stream_count = 0;
    cc.minor_stream_count = 0;
    cc.playback_count = 0;
    cc.talk_count = 0;
    ds_write(CONNECTION_COUNT_PATH, &cc, sizeof cc);
    return 0;
}

const ds_module_desc k_connection_count = {.name = "connection_count",
                                           .init = nullptr,
                                           .check = nullptr,
                                           .reload = nullptr,
                                           .start = connection_count_start,
                                           .stop = nullptr,
                                           .table_count = 1,
                                           .tables = k_count_tables,
                                           .watch_count = 0,
                                           .watches = nullptr};

} // namespace

extern "C" void connection_count_register(void)
{
    ds_register_module("connection_count", &k_connection_count);
}

// Lets a caller keep several calls, such as reading a count and a maximum, in one consistent step.
// Each lock needs its own unlock from the same thread, and admissions and releases elsewhere wait
// in the meantime.
extern "C" void http_limits_lock(void) { g_limits.lock(); }
extern "C" void http_limits_unlock(void) { g_limits.unlock(); }

// Returns 1 when the stream would be refused. It reserves nothing, so the answer can be out of
// date once the lock is released; only SessionAllowConnection takes a place.
extern "C" int SessionStream_IsUpToLimit(int video, int kind)
{
    Guard l(g_limits);
    if (!refused(g_c, video, kind))
        return 0;
    LOG_COUNTS(LOG_LEVEL_WARN, "[HTTP]streams is up to limit: ", g_c);
    return 1;
}

// Returns 1 when the stream is admitted and counted, 0 when refused, the opposite sense of
// SessionStream_IsUpToLimit. Each admitted stream has to be given back once through
// SessionDecreaseConnection with the same video and kind.
extern "C" int SessionAllowConnection(int video, int kind)
{
    Guard l(g_limits);
    if (SessionStream_IsUpToLimit(video, kind))
        return 0;

    Counters n = g_c;
    switch (kind) {
    case HTTP_STREAM_PREVIEW:
        if (video == 1)
            n.main++;
        else if (video == 2)
            n.minor++;
        break;
    case HTTP_STREAM_PLAYBACK:
        n.playback++;
        break;
    case HTTP_STREAM_TALK:
        n.talk++;
        break;
    case HTTP_STREAM_DOWNLOAD:
        n.download++;
        break;
    default:
        break;
    }

    // The counts the stream would leave behind must still be within every
    // maximum; otherwise it is refused and nothing is counted.
    bool full = true;
    // Each failing branch only logs and leaves full set. The chain looks at all the counts, not
    // just the one that grew: if the main maximum was lowered to 1 while two main streams run, a
    // talk request is refused here as well.
    if (n.playback > STREAM_LIMIT_MAX_PLAYBACK)
        LIMITS_LOG(LOG_LEVEL_WARN, "[HTTP]Max playback stream count is %d, current playback stream is full",
                   STREAM_LIMIT_MAX_PLAYBACK);
    else if (n.download > STREAM_LIMIT_MAX_DOWNLOAD)
        LIMITS_LOG(LOG_LEVEL_WARN, "[HTTP]Max download stream count is %d, current download stream is full",
                   STREAM_LIMIT_MAX_DOWNLOAD);
    else if (n.talk > STREAM_LIMIT_MAX_TALK)
        LIMITS_LOG(LOG_LEVEL_WARN, "[HTTP]Max talk stream count is %d, current talk stream is full",
                   STREAM_LIMIT_MAX_TALK);
    else if (total(n) > STREAM_LIMIT_TOTAL)
        LIMITS_LOG(LOG_LEVEL_WARN,
                   "[HTTP]Current main stream preview client count is %d, minor stream preview client count is "
                   "%d,playback client count is %d,download client count is %d,vorncare client count is %d, the sum "
                   "reaches to the limit %d",
                   n.main, n.minor, n.playback, n.download, n.vorncare, STREAM_LIMIT_TOTAL);
    else if (n.main + n.vorncare > g_max_main)
        LIMITS_LOG(LOG_LEVEL_WARN, "[HTTP]Max main stream count is %d, current main stream is full", g_max_main);
    else if (n.minor > g_max_minor)
        LIMITS_LOG(LOG_LEVEL_WARN, "[HTTP]Max minor stream count is %d, current minor stream is full", g_max_minor);
    else
        full = false;
    if (full)
        return 0;

    g_c = n;
    if (kind == HTTP_STREAM_PREVIEW && video == 1)
        LIMITS_LOG(LOG_LEVEL_INFO, "[HTTP]Add a main stream, current main stream preview client count is %d", g_c.main);
    else if (kind == HTTP_STREAM_PREVIEW && video == 2)
        LIMITS_LOG(LOG_LEVEL_INFO, "[HTTP]Add a minor stream, current minor stream preview client count is %d",
                   g_c.minor);
    else if (kind == HTTP_STREAM_PLAYBACK)
        LIMITS_LOG(LOG_LEVEL_INFO, "[HTTP]Add a playback client, current palyback client count is %d", g_c.playback);
    else if (kind == HTTP_STREAM_TALK)
        LIMITS_LOG(LOG_LEVEL_INFO, "[HTTP]Add a talk client, current talk client count is %d", g_c.talk);
    else if (kind == HTTP_STREAM_DOWNLOAD)
        LIMITS_LOG(LOG_LEVEL_INFO, "[HTTP]Add a download client, current download client count is %d", g_c.download);
    LOG_COUNTS(LOG_LEVEL_INFO, "[HTTP]current streams: ", g_c);
    // Playback and vorncare are charged at the main stream's bit rate. Talk and download streams
    // are not charged.
    http_update_rate_budget(static_cast<uint32_t>(g_c.main + g_c.playback + g_c.vorncare),
                            static_cast<uint32_t>(g_c.minor));
    write_mirror_locked();
    return 1;
}

// Kinds -2 and -1 act as preview and playback. A count at 0 stays there, so a surplus release
// can't make it negative; but while other streams of the kind are open, a second release for one
// stream gives away a place still in use.
extern "C" void SessionDecreaseConnection(int video, int kind)
{
    Guard l(g_limits);
    if (kind == HTTP_STREAM_PREVIEW || kind == -2) {
        if (video == 1 && g_c.main > 0) {
            g_c.main--;
            LIMITS_LOG(LOG_LEVEL_INFO, "[HTTP]Delete a main stream, current main stream preview client count is %d",
                       g_c.main);
        } else if (video == 2 && g_c.minor > 0) {
            g_c.minor--;
            LIMITS_LOG(LOG_LEVEL_INFO,
                       "[HTTP]Delete a minor stream, current minor stream preview client count is %d", g_c.minor);
        }
    } else if (kind == HTTP_STREAM_PLAYBACK || kind == -1) {
        if (g_c.playback > 0) {
            g_c.playback--;
            LIMITS_LOG(LOG_LEVEL_INFO, "[HTTP]Delete a playback client, current palyback client count is %d",
                       g_c.playback);
        }
    } else if (kind == HTTP_STREAM_DOWNLOAD) {
        if (g_c.download > 0) {
            g_c.download--;
            LIMITS_LOG(LOG_LEVEL_INFO, "[HTTP]Delete a download client, current download client count is %d",
                       g_c.download);
        }
    } else if (kind == HTTP_STREAM_TALK) {
        if (g_c.talk > 0) {
            g_c.talk--;
            LIMITS_LOG(LOG_LEVEL_INFO, "[HTTP]Delete a talk client, current talk client count is %d", g_c.talk);
        }
    }
    // Runs even when no counter moved, which also picks up a bit rate changed in the settings
    // since the last call.
    http_update_rate_budget(static_cast<uint32_t>(g_c.main + g_c.playback + g_c.vorncare),
                            static_cast<uint32_t>(g_c.minor));
    write_mirror_locked();
}

// Relaxed order is enough because the number stands alone: no other data is published through it,
// and a reader at worst paces one step by the previous value.
extern "C" uint32_t http_get_rate_budget(void) { return g_budget.load(std::memory_order_relaxed); }

// The products are 64-bit so that large counts can't wrap. One main stream at 4096 kbit/s (524288)
// and two minor at 512 (65536 each) use 655360, which is taken off STREAM_RATE_BUDGET_FULL. From
// STREAM_RATE_BUDGET_USED_MAX on, the floor applies instead of the subtraction. It takes no lock
// itself; the callers here hold g_limits, so that the budget matches the counts.
extern "C" void http_update_rate_budget(uint32_t n_main, uint32_t n_minor)
{
    const uint64_t used = static_cast<uint64_t>(n_main) * read_bitrate_bps(VIDEO_MAIN_PATH) +
                          static_cast<uint64_t>(n_minor) * read_bitrate_bps(VIDEO_MINOR_PATH);
    const uint32_t budget = used >= STREAM_RATE_BUDGET_USED_MAX ? STREAM_RATE_BUDGET_FLOOR
                                                                : STREAM_RATE_BUDGET_FULL - static_cast<uint32_t>(used);
    g_budget.store(budget, std::memory_order_relaxed);
}

// A negative value leaves that maximum as it is, so one can be set without the other. Zero is a
// real limit and refuses every such preview. Streams already running are not ended when a maximum
// drops below their count.
extern "C" void http_set_stream_limits(int32_t max_main, int32_t max_minor)
{
    Guard l(g_limits);
    if (max_main >= 0)
        g_max_main = max_main;
    if (max_minor >= 0)
        g_max_minor = max_minor;
}

// To read a matching pair with http_get_max_minor, hold http_limits_lock around both calls.
extern "C" int32_t http_get_max_main(void)
{
    Guard l(g_limits);
    return g_max_main;
}

extern "C" int32_t http_get_max_minor(void)
{
    Guard l(g_limits);
    return g_max_minor;
}

extern "C" int http_set_vorncare_stream(uint32_t, const void *data, uint32_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    Guard l(g_limits);
    // Only the first byte counts; null or empty data clears the flag. It is assigned, not added,
    // so repeated notices don't pile up, and no limit is checked.
    g_c.vorncare = p && len > 0 && p[0] != 0 ? 1 : 0;
    return 0;
}

// All values are taken under one hold and so belong to the same moment. Either pointer may be null
// if that part isn't wanted.
extern "C" void stream_limits_get_counts(ConnectionCount *out, uint32_t *vorncare)
{
    Guard l(g_limits);
    if (out) {
        out->main_stream_count = static_cast<uint32_t>(g_c.main);
        out->minor_stream_count = static_cast<uint32_t>(g_c.minor);
        out->playback_count = static_cast<uint32_t>(g_c.playback);
        out->download_count = static_cast<uint32_t>(g_c.download);
        out->talk_count = static_cast<uint32_t>(g_c.talk);
    }
    if (vorncare)
        *vorncare = static_cast<uint32_t>(g_c.vorncare);
}

// Streams still open lose their place in the counts; their later release finds 0 and changes
// nothing unless new streams have been counted by then. The stored mirror is not rewritten here.
extern "C" void stream_limits_reset(void)
{
    Guard l(g_limits);
    g_c = Counters{};
    g_max_main = STREAM_LIMIT_DEFAULT_MAX_MAIN;
    g_max_minor = STREAM_LIMIT_DEFAULT_MAX_MINOR;
    g_budget.store(STREAM_RATE_BUDGET_FULL);
}
