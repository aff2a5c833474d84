// The stream transmit layer: streams, endpoints, the history ring, catch-up
// and the transmit thread "rtsp". See trans.h for the threads and the lock
// order; in short:
//
//   g_life  (plain mutex)  serialises init / start / deinit against each
//                          other; never taken by the transmit thread.
//   g_lock  (recursive)    the layer lock: the stream list, every endpoint
//                          list, every TransStream / TransEndpoint field and
//                          the module state below. Taken by every public call
//                          and by the thread for each whole pass.
//   then, inside the ops and callbacks: a server's session-table lock, the
//   stream buffers' buffer and reference locks, the storage locks, the
//   session-limits lock.
//
// The wake path (trans_notify_new_unit, called by the stream buffers with
// their writer locks held) takes no lock at all: it reads one published
// pointer and sends a datagram on a socket that is never closed.
#include "streaming/trans/trans.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "media/avdm/avdm.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/utils.h"
#include "streaming/trans/trans_internal.h"

#define TRANS_LOG_MODULE 1
#define TRANS_LOG(level, ...) msg_debug(TRANS_LOG_MODULE, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// Packets of one unit kept for the in-step endpoints, at most; the rest of a
// larger unit goes out packet by packet as it is built.
constexpr int TRANS_KEPT_PACKETS = 2048;

// Where the wake datagrams go. Published once per distinct path and never
// freed, so an encoder thread may still be using an older one.
struct WakeTarget {
    sockaddr_un addr;
    socklen_t len;
};

struct TransModule {
    int state = TRANS_STATE_NONE;
    list_head streams;
    int sock = -1;                     // the bound wake socket the thread reads
    pthread_t thread{};
    bool have_thread = false;
    uint8_t unit_callbacks_registered = 0;
    trans_stream_ops live{};
    trans_stream_ops playback{};
    const trans_stream_ops *live_override = nullptr;
    const trans_stream_ops *playback_override = nullptr;
    trans_fill_set_hook rtsp_fill = nullptr;
    trans_serve_hook rtsp_serve = nullptr;
    trans_fill_set_hook http_fill = nullptr;
    trans_serve_hook http_serve = nullptr;
    trans_bad_fd_hook http_bad_fd = nullptr;
    int walking = 0;                   // the thread is inside a stream pass
    void *kept[TRANS_KEPT_PACKETS];    // the packets of the unit being sent (callback 9)
};

pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t g_life = PTHREAD_MUTEX_INITIALIZER;
TransModule g;
bool g_list_ready = false;

// Read by the thread's loop and cleared by trans_deinit from another thread.
std::atomic<uint8_t> g_running{0};
// The sending end of the wake path: an unbound datagram socket created once
// and never closed, so a late wake from an encoder thread never writes to a
// descriptor that has been closed and reused.
std::atomic<int> g_wake_fd{-1};
std::atomic<WakeTarget *> g_wake_target{nullptr};
// The thread's id while it runs, for the deinit-from-the-thread check.
std::atomic<bool> g_thread_live{false};
std::atomic<pthread_t> g_thread_id{};

struct Locked {
    Locked() { pthread_mutex_lock(&g_lock); }
    ~Locked() { pthread_mutex_unlock(&g_lock); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

void ensure_list()
{
    if (!g_list_ready) {
        list_init(&g.streams);
        g_list_ready = true;
    }
}

int prev_slot(int i) { return (i + TRANS_HISTORY_LEN - 1) % TRANS_HISTORY_LEN; }
int next_slot(int i) { return (i + 1) % TRANS_HISTORY_LEN; }
int newest_slot(const TransStream *s) { return prev_slot(s->write); }

// Whether history index `pos` holds one of the stream's entries.
bool slot_in_history(const TransStream *s, int pos)
{
    if (s->count <= 0 || pos < 0 || pos >= TRANS_HISTORY_LEN)
        return false;
    int off = (pos - s->start + TRANS_HISTORY_LEN) % TRANS_HISTORY_LEN;
    return off < s->count;
}

TransStream *find_stream(int id, bool need_owner)
{
    ensure_list();
    list_for_each_entry(s, &g.streams, TransStream, link) {
        if (s->id == id)
            return need_owner && s->ref_cnt <= 0 ? nullptr : s;
    }
    return nullptr;
}

int smallest_free_stream_id()
{
    for (int id = 0;; id++) {
        bool used = false;
        list_for_each_entry(s, &g.streams, TransStream, link) {
            if (s->id == id) {
                used = true;
                break;
            }
        }
        if (!used)
            return id;
    }
}

uint32_t smallest_free_ep_id()
{
    for (uint32_t id = 0;; id++) {
        bool used = false;
        list_for_each_entry(s, &g.streams, TransStream, link) {
            list_for_each_entry(e, &s->endpoints, TransEndpoint, link) {
                if (!e->closing && !e->detached && e->desc && e->desc->ep_id == id) {
                    used = true;
                    break;
                }
            }
            if (used)
                break;
        }
        if (!used)
            return id;
    }
}

void fill_ops()
{
    g.live = trans_stream_ops{};
    g.playback = trans_stream_ops{};
    if (g.live_override) {
        g.live = *g.live_override;
    } else {
        g.live.attach = avdm_reg_unit_cb;
        g.live.get_next_unit = avdm_attach_next_unit;
        g.live.request_idr = avdm_request_idr;
        g.live.hold_unit = avdm_attach_one_unit;
        g.live.release_unit = avdm_detach_one_unit;
        g.live.unit_is_valid = avdm_unit_is_valid;
        g.live.detach_cursor = avdm_detach_unit;
    }
    if (g.playback_override) {
        g.playback = *g.playback_override;
    } else {
        g.playback.attach = stg_playback_attach;
        g.playback.detach = stg_playback_dettach;
        g.playback.start_play = stg_playback_startplay;
        g.playback.attach_download = stg_download_attach;
        g.playback.detach_download = stg_download_dettach;
        g.playback.start_download = stg_download_startdownload;
        g.playback.pause = stg_playback_pause;
        g.playback.get_next_unit = stg_playback_get_next_unit;
    }
}

// Releases what an endpoint holds of its source and of the HTTP transmit
// context. Safe to run twice.
void release_endpoint(TransStream *s, TransEndpoint *e)
{
    if (e->holding) {
        if (s->ops && s->ops->release_unit)
            s->ops->release_unit(s->handle, &e->held_cursor);
        e->holding = 0;
    }
    if (s->kind == TRANS_KIND_HTTP && e->http.ctx)
        StreamTrans_DeInit(&e->http);
}

void free_endpoint(TransStream *s, TransEndpoint *e)
{
    release_endpoint(s, e);
    list_del(&e->link);
    delete e;
}

// Frees the endpoints detached while the thread was walking the lists.
void purge_detached(TransStream *s)
{
    if (s->detached_left == 0)
        return;
    s->detached_left = 0;
    list_for_each_entry_safe(e, &s->endpoints, TransEndpoint, link) {
        if (e->detached)
            free_endpoint(s, e);
    }
}

void free_stream(TransStream *s)
{
    list_for_each_entry_safe(e, &s->endpoints, TransEndpoint, link) {
        free_endpoint(s, e);
    }
    if (s->cursor.attached && s->ops && s->ops->detach_cursor)
        s->ops->detach_cursor(s->handle, &s->cursor);
    list_del(&s->link);
    delete s;
}

int trans_init_local_sock()
{
    char path[sizeof(sockaddr_un::sun_path)];
    if (orva_path(TRANS_WAKE_SOCK_PATH, path, sizeof path) < 0) {
        TRANS_LOG(LOG_LEVEL_ERROR, "TRANSudp set bind socket failed!");
        return -1;
    }
    unlink(path);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TRANS_LOG(LOG_LEVEL_ERROR, "TRANScreate sock failed!");
        return -1;
    }
    if (sock_non_block(fd) != 0) {
        TRANS_LOG(LOG_LEVEL_ERROR, "TRANSudp set nonblock socket failed!\n");
        close(fd);
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(path) + 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        TRANS_LOG(LOG_LEVEL_ERROR, "TRANSudp set bind socket failed!");
        close(fd);
        return -1;
    }
    g.sock = fd;

    // The sending end and the address the wakes go to.
    if (g_wake_fd.load() < 0) {
        int w = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (w >= 0)
            g_wake_fd.store(w);
    }
    WakeTarget *cur = g_wake_target.load();
    if (!cur || cur->len != len || std::memcmp(&cur->addr, &addr, len) != 0) {
        auto *t = new (std::nothrow) WakeTarget{addr, len};
        if (t)
            g_wake_target.store(t);   // an older target stays allocated: a writer may still read it
    }
    return 0;
}

void close_local_sock()
{
    if (g.sock < 0)
        return;
    close(g.sock);
    g.sock = -1;
    char path[sizeof(sockaddr_un::sun_path)];
    if (orva_path(TRANS_WAKE_SOCK_PATH, path, sizeof path) >= 0)
        unlink(path);
}

bool on_transmit_thread()
{
    return g_thread_live.load() && pthread_equal(pthread_self(), g_thread_id.load());
}

// ---- the RTSP pass ----

void notify_end_of_stream(TransStream *s)
{
    list_for_each_entry(e, &s->endpoints, TransEndpoint, link) {
        if (e->detached || !e->desc || !e->end_of_stream || e->desc->play_req.end_of_stream)
            continue;
        e->desc->play_req.end_of_stream = 1;
        e->end_of_stream(e->desc);
    }
}

// The oldest entry is about to leave the history: endpoints still standing
// on it (far behind, holding nothing) are moved to a decodable unit instead
// of silently landing on whatever is written into that slot next.
void drop_oldest(TransStream *s)
{
    const int dropped = s->start;
    s->start = next_slot(s->start);
    s->count--;
    if (s->none_behind)
        return;
    list_for_each_entry(e, &s->endpoints, TransEndpoint, link) {
        if (e->detached || e->holding || e->pos != dropped)
            continue;
        e->pos = trans_find_resync_slot(s);
        if (s->cbs.discontinuity && e->desc)
            s->cbs.discontinuity(e->desc, s);
    }
}

// The result `sr` of a send to an in-step endpoint: a failure marks it and
// is reported once for the unit. True when it was sent.
bool took(TransStream *s, TransEndpoint *e, int sr)
{
    if (sr != 0 && s->cbs.send_failed) {
        TRANS_LOG(LOG_LEVEL_WARN, "send error ret :%d \n", sr);
        e->failed = 1;
        s->cbs.send_failed(s, e);
        return false;
    }
    e->failed = 0;
    s->pending = 0;
    return true;
}

// One packet of the newest unit to an endpoint that is in step with it.
// False when the endpoint takes no more of the unit in this turn: it is
// behind (lagging: the catch-up serves it), its send failed, or it is gone.
bool send_in_step(TransStream *s, TransEndpoint *e, int newest, void *packet, bool last)
{
    if (e->detached || !e->desc)
        return false;
    if (e->pos != newest || s->pending || e->holding) {
        e->lagging = 1;
        return false;
    }
    if (e->failed)
        return false;
    e->desc->cur_unit = s->unit;
    e->desc->send_data = packet;
    e->desc->last_packet = last ? 1 : 0;
    return took(s, e, e->send ? e->send(e->desc, s) : 0);
}

// The whole kept unit to an in-step endpoint in one call, when it takes
// units so. False: it is to get the packets one by one.
bool unit_in_step(TransStream *s, TransEndpoint *e, int newest, void *const *packets, int n)
{
    if (!e->send_unit || e->detached || !e->desc || e->pos != newest || s->pending || e->holding || e->failed)
        return false;
    e->desc->cur_unit = s->unit;
    e->desc->send_data = packets[n - 1];
    e->desc->last_packet = 1;
    const int sr = e->send_unit(e->desc, s, packets, n);
    if (sr == TRANS_UNIT_BY_PACKET)
        return false;
    took(s, e, sr);
    return true;
}

// One stream's turn of the RTSP pass. Returns 1 when it did work.
int rtsp_turn(TransStream *s)
{
    int work = 0;
    const trans_stream_ops *ops = s->ops;
    const trans_stream_cbs &cb = s->cbs;

    if (!s->pending) {
        if (!ops || !ops->get_next_unit)
            return 0;
        AvdmUnitDesc fresh{};
        int r = ops->get_next_unit(s->handle, &s->cursor, &fresh);
        if (r == TRANS_SOURCE_EOS) {
            notify_end_of_stream(s);
            return 0;
        }
        if (r != 0)
            return 0;

        s->codec = s->cursor.codec;
        TransHistorySlot *slot = &s->history[s->write];
        slot->unit = fresh;
        slot->codec = s->codec;
        slot->cursor = s->cursor;
        slot->tag = 0;
        s->count++;
        if (s->key_awaited && cb.is_key_unit && cb.is_key_unit(&slot->unit, slot->codec))
            s->key_awaited = 0;
        s->write = next_slot(s->write);
        // Keep one slot free so that `write` never meets `start` with a
        // full ring: 99 entries at most.
        if (s->write == s->start)
            drop_oldest(s);
        s->unit = &slot->unit;

        if (!cb.prepare || cb.prepare(s) != 0 || !cb.next_packet || s->count == 0) {
            work = 1;
        } else {
            if (cb.unit_tag)
                slot->tag = cb.unit_tag(nullptr, s);

            const int newest = newest_slot(s);
            // The unit's packets are built once and kept, then every in-step
            // endpoint takes all of them in turn: one endpoint's records and
            // socket are touched once per unit, not once per packet. What
            // cannot be kept goes out as it is built, to every endpoint per
            // packet (each endpoint still gets its packets in order).
            int pr = cb.next_packet(s);
            int kept = 0;
            bool all_kept = false;
            if (cb.keep_packet) {
                while (kept < TRANS_KEPT_PACKETS) {
                    void *k = cb.keep_packet(s, kept);
                    if (!k)
                        break;
                    g.kept[kept++] = k;
                    if (pr != TRANS_PACKET_MORE) {
                        all_kept = true;
                        break;
                    }
                    pr = cb.next_packet(s);
                }
            }
            if (kept > 0) {
                // One walk: each endpoint's flags are cleared, it takes the
                // unit, and (when the whole unit was kept) it moves on. The
                // records of the endpoints that come next are fetched while
                // this one's socket works.
                list_for_each_entry(e, &s->endpoints, TransEndpoint, link) {
                    TransEndpoint *next = nullptr;
                    if (e->link.next != &s->endpoints) {
                        next = list_entry(e->link.next, TransEndpoint, link);
                        // The one after it: its link and its descriptor's
                        // pointer lie in its first two cache lines.
                        const char *after = reinterpret_cast<const char *>(next->link.next);
                        __builtin_prefetch(after);
                        __builtin_prefetch(after + 64);
                        __builtin_prefetch(next->desc);
                    }
                    e->failed = 0;
                    e->lagging = 0;
                    if (!all_kept || !unit_in_step(s, e, newest, g.kept, kept)) {
                        for (int i = 0; i < kept; i++) {
                            if (!send_in_step(s, e, newest, g.kept[i], all_kept && i == kept - 1))
                                break;
                        }
                    }
                    if (all_kept && !e->lagging && !e->failed)
                        e->pos = next_slot(e->pos);
                    if (next && next->warm && next->desc && !next->detached)
                        next->warm(next->desc);
                }
            } else {
                list_for_each_entry(e, &s->endpoints, TransEndpoint, link) {
                    e->failed = 0;
                    e->lagging = 0;
                }
            }
            while (!all_kept) {
                const bool last = pr != TRANS_PACKET_MORE;
                list_for_each_entry(e, &s->endpoints, TransEndpoint, link) {
                    send_in_step(s, e, newest, s->packet, last);
                }
                if (last)
                    break;
                pr = cb.next_packet(s);
            }

            purge_detached(s);
            if (list_empty(&s->endpoints) && s->ref_cnt <= 0) {
                s->start = s->write = s->count = 0;
            } else if (!all_kept) {
                list_for_each_entry(e, &s->endpoints, TransEndpoint, link) {
                    if (!e->lagging && !e->failed)
                        e->pos = next_slot(e->pos);
                }
            }
            work = 1;
        }
    } else {
        if (s->count > 0)
            s->unit = &s->history[newest_slot(s)].unit;
        list_for_each_entry(e, &s->endpoints, TransEndpoint, link) {
            e->lagging = 1;
        }
    }

    int r = trans_catch_up(s, 1);
    while (r == TRANS_EC_CATCHING_UP)
        r = trans_catch_up(s, 0);
    uint8_t none_behind = 1;
    list_for_each_entry(e, &s->endpoints, TransEndpoint, link) {
        if (!e->detached && !e->holding && e->pos != s->write) {
            none_behind = 0;
            break;
        }
    }
    s->none_behind = none_behind;
    return work;
}

// `serve_rtsp`: run the RTSP server's serve hook too. The thread leaves it
// out of the pass it runs at once after one that fetched a unit (only to
// take what else came meanwhile): that pass has no ready socket to hand
// over, and the sessions' own work (time-outs, output the socket did not
// take, held audio) is done by the next pass, which always runs the hook.
// So the sessions are walked once per unit rather than twice.
int run_pass_locked(fd_set *read_set, bool serve_rtsp = true)
{
    if (g.rtsp_serve && serve_rtsp)
        g.rtsp_serve(read_set);
    if (g.http_serve)
        g.http_serve(read_set);

    ensure_list();
    g.walking = 1;
    // HTTP streams: their own transmit runs per endpoint.
    list_for_each_entry(s, &g.streams, TransStream, link) {
        if (s->kind != TRANS_KIND_HTTP)
            continue;
        list_for_each_entry(e, &s->endpoints, TransEndpoint, link) {
            if (!e->detached)
                StreamTrans_Process(&e->http);
        }
    }
    list_for_each_entry_safe(s, &g.streams, TransStream, link) {
        trans_rm_empty_stream(s);
    }

    int work = 0;
    list_for_each_entry_safe(s, &g.streams, TransStream, link) {
        if (s->kind == TRANS_KIND_RTSP && rtsp_turn(s))
            work = 1;
        trans_rm_empty_stream(s);
    }
    g.walking = 0;
    return work;
}

void *trans_thread_main(void *)
{
    pthread_setname_np(pthread_self(), TRANS_THREAD_NAME);
    int sock;
    {
        Locked l;
        sock = g.sock;
    }
    if (sock < 0)
        return nullptr;

    int work = 0;
    bool served = true;   // the last pass ran the RTSP serve hook
    while (g_running.load()) {
        fd_set rs, ws;
        FD_ZERO(&rs);
        FD_ZERO(&ws);
        FD_SET(sock, &rs);
        // Never two passes in a row without the hook (a source that always
        // has more must not keep the sessions waiting).
        const bool follow_up = work != 0 && served;
        if (!work) {
            int max_fd = sock;
            {
                Locked l;
                if (g.rtsp_fill)
                    max_fd = g.rtsp_fill(max_fd, &rs, &ws);
                if (g.http_fill)
                    max_fd = g.http_fill(max_fd, &rs, &ws);
            }
            fd_set rs_built = rs;
            timeval tv{1, 0};
            int n = select(max_fd + 1, &rs, &ws, nullptr, &tv);
            if (n < 0) {
                if (errno == EBADF) {
                    Locked l;
                    if (g.http_bad_fd)
                        g.http_bad_fd(&rs_built);
                }
                continue;
            }
            // A time-out (n == 0) still runs a pass: it bounds the wait when
            // a wake datagram was lost, and the servers' hooks get their turn.
            if (n > 0 && FD_ISSET(sock, &rs)) {
                char buf[32];
                // Wakes are only a signal: take every queued one.
                for (int i = 0; i < 64 && recv(sock, buf, sizeof buf, 0) > 0; i++) {
                }
            }
        }
        if (!g_running.load())
            break;
        // The hooks see only their own sockets ready.
        FD_CLR(sock, &rs);
        Locked l;
        work = run_pass_locked(&rs, !follow_up);
        served = !follow_up;
    }
    return nullptr;
}

} // namespace

// ---- hooks ----

extern "C" int trans_set_rtsp_fill_set_hook(trans_fill_set_hook hook)
{
    Locked l;
    g.rtsp_fill = hook;
    return 0;
}

extern "C" int trans_set_rtsp_serve_hook(trans_serve_hook hook)
{
    Locked l;
    g.rtsp_serve = hook;
    return 0;
}

extern "C" int trans_set_http_fill_set_hook(trans_fill_set_hook hook)
{
    Locked l;
    g.http_fill = hook;
    return 0;
}

extern "C" int trans_set_http_serve_hook(trans_serve_hook hook)
{
    Locked l;
    g.http_serve = hook;
    return 0;
}

extern "C" int trans_set_http_bad_fd_hook(trans_bad_fd_hook hook)
{
    Locked l;
    g.http_bad_fd = hook;
    return 0;
}

extern "C" void trans_lock(void) { pthread_mutex_lock(&g_lock); }
extern "C" void trans_unlock(void) { pthread_mutex_unlock(&g_lock); }

// ---- life cycle ----

extern "C" int trans_init(void)
{
    // While the thread runs the layer is initialised; and a deinit may be
    // joining the thread with g_life held.
    if (on_transmit_thread())
        return 0;
    pthread_mutex_lock(&g_life);
    {
        Locked l;
        if (g.state == TRANS_STATE_NONE) {
            g.state = TRANS_STATE_INIT;
            ensure_list();
            if (g.sock < 0)
                trans_init_local_sock();
            TRANS_LOG(LOG_LEVEL_INFO, "TRANStransmit inits.\n");
        }
    }
    pthread_mutex_unlock(&g_life);
    return 0;
}

extern "C" int trans_start(void)
{
    if (on_transmit_thread()) {
        Locked l;
        return g.state == TRANS_STATE_STARTED ? 0 : -1;
    }
    trans_init();
    pthread_mutex_lock(&g_life);
    int rc = 0;
    {
        Locked l;
        if (g.state != TRANS_STATE_STARTED) {
            g.state = TRANS_STATE_STARTED;
            fill_ops();
            // Set before the thread exists, so a deinit that follows at once
            // cannot be undone by the thread's start.
            g_running.store(1);
            pthread_t t;
            if (pthread_create(&t, nullptr, trans_thread_main, nullptr) != 0) {
                TRANS_LOG(LOG_LEVEL_ERROR, "TRANStransmit thread create failed.\n");
                g_running.store(0);
                g.state = TRANS_STATE_INIT;
                rc = -1;
            } else {
                g.thread = t;
                g.have_thread = true;
                g_thread_id.store(t);
                g_thread_live.store(true);
                if (!g.unit_callbacks_registered && g.live.attach) {
                    for (int idx : {TRANS_TYPE_MAIN, TRANS_TYPE_MINOR, TRANS_TYPE_AUDIO})
                        g.live.attach(idx, trans_notify_new_unit, nullptr);
                    g.unit_callbacks_registered = 1;
                }
                TRANS_LOG(LOG_LEVEL_INFO, "TRANStransmit starts.\n");
            }
        }
    }
    pthread_mutex_unlock(&g_life);
    return rc;
}

extern "C" int trans_stop_unit_wakeups(void)
{
    Locked l;
    if (g.unit_callbacks_registered) {
        g.unit_callbacks_registered = 0;
        for (int idx : {TRANS_TYPE_MAIN, TRANS_TYPE_MINOR, TRANS_TYPE_AUDIO})
            avdm_unreg_unit_cb(idx, trans_notify_new_unit);
    }
    return 0;
}

extern "C" int trans_deinit(void)
{
    if (on_transmit_thread()) {
        TRANS_LOG(LOG_LEVEL_ERROR, "TRANSdeinit from the transmit thread refused.\n");
        return -1;
    }
    pthread_mutex_lock(&g_life);
    pthread_t t{};
    bool join = false;
    {
        Locked l;
        if (g.state == TRANS_STATE_NONE) {
            pthread_mutex_unlock(&g_life);
            return 0;
        }
        g.state = TRANS_STATE_NONE;
        g_running.store(0);
        join = g.have_thread;
        t = g.thread;
        g.have_thread = false;
    }
    if (join) {
        trans_notify_new_unit(nullptr);   // out of select at once
        pthread_join(t, nullptr);
        g_thread_live.store(false);
    }
    {
        Locked l;
        ensure_list();
        list_for_each_entry_safe(s, &g.streams, TransStream, link) {
            // Owners that never unregistered leave storage clients behind.
            if (s->ref_cnt > 0 && s->ops) {
                if (s->type == TRANS_TYPE_PLAYBACK && s->ops->detach)
                    s->ops->detach(s->handle);
                else if (s->type == TRANS_TYPE_DOWNLOAD && s->ops->detach_download)
                    s->ops->detach_download(s->handle);
            }
            free_stream(s);
        }
        close_local_sock();
        TRANS_LOG(LOG_LEVEL_INFO, "TRANStransmit deinits.");
    }
    pthread_mutex_unlock(&g_life);
    return 0;
}

extern "C" void trans_notify_new_unit(void *)
{
    int fd = g_wake_fd.load();
    WakeTarget *t = g_wake_target.load();
    if (fd < 0 || !t)
        return;
    const char b = 1;
    // Non-blocking: a full socket drops the wake, the thread's time-out covers it.
    (void)sendto(fd, &b, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&t->addr), t->len);
}

// ---- streams ----

extern "C" int trans_register_stream_vtype(uint32_t kind, uint32_t type, const trans_stream_cbs *cbs, void *arg)
{
    trans_stream_cbs c = cbs ? *cbs : trans_stream_cbs{};
    Locked l;
    ensure_list();
    int handle = -1;
    const trans_stream_ops *ops = nullptr;
    if (type <= TRANS_TYPE_AUDIO) {
        list_for_each_entry(s, &g.streams, TransStream, link) {
            if (s->type == type && s->ref_cnt > 0 && s->cbs.prepare == c.prepare &&
                s->cbs.next_packet == c.next_packet) {
                TRANS_LOG(LOG_LEVEL_INFO, "TRANSstream %d already registered to TRANSMIT.\n", s->id);
                s->ref_cnt++;
                TRANS_LOG(LOG_LEVEL_INFO, "TRANSstream [%d] ref cnt increased to [%d].\n", s->id, s->ref_cnt);
                return s->id;
            }
        }
        handle = static_cast<int>(type);
        ops = &g.live;
    } else if (type == TRANS_TYPE_PLAYBACK || type == TRANS_TYPE_DOWNLOAD) {
        auto attach = type == TRANS_TYPE_PLAYBACK ? g.playback.attach : g.playback.attach_download;
        if (!attach) {
            TRANS_LOG(LOG_LEVEL_ERROR, "TRANSnot register type: %d.\n", static_cast<int>(type));
            return -1;
        }
        handle = attach(static_cast<int>(type), trans_notify_new_unit, arg);
        if (handle < 0)
            return -1;
        ops = &g.playback;
    } else {
        TRANS_LOG(LOG_LEVEL_ERROR, "TRANSinvalid stream type: %d.\n", static_cast<int>(type));
        return -1;
    }

    auto *s = new (std::nothrow) TransStream{};
    if (!s) {
        TRANS_LOG(LOG_LEVEL_ERROR, "TRANSmemory alloc failed.\n");
        if (type == TRANS_TYPE_PLAYBACK && g.playback.detach)
            g.playback.detach(handle);
        else if (type == TRANS_TYPE_DOWNLOAD && g.playback.detach_download)
            g.playback.detach_download(handle);
        return -1;
    }
    list_init(&s->endpoints);
    s->kind = kind;
    s->ref_cnt = 1;
    s->id = smallest_free_stream_id();
    s->type = type;
    s->cbs = c;
    s->ops = ops;
    s->handle = handle;
    s->arg = arg;
    list_add_tail(&s->link, &g.streams);
    return s->id;
}

extern "C" int trans_register_rtsp_stream(uint32_t type, const trans_stream_cbs *cbs, void *arg)
{
    return trans_register_stream_vtype(TRANS_KIND_RTSP, type, cbs, arg);
}

extern "C" int trans_register_http_stream(uint32_t type, const trans_stream_cbs *cbs, void *arg)
{
    return trans_register_stream_vtype(TRANS_KIND_HTTP, type, cbs, arg);
}

extern "C" int trans_unregister_stream(int id)
{
    Locked l;
    TransStream *s = find_stream(id, true);
    if (!s) {
        TRANS_LOG(LOG_LEVEL_WARN, "TRANSstream %d not found.\n", id);
        return TRANS_EC_NOT_FOUND;
    }
    if (s->ops) {
        if (s->type == TRANS_TYPE_PLAYBACK && s->ops->detach)
            s->ops->detach(s->handle);
        else if (s->type == TRANS_TYPE_DOWNLOAD && s->ops->detach_download)
            s->ops->detach_download(s->handle);
    }
    list_for_each_entry(e, &s->endpoints, TransEndpoint, link) {
        e->closing = 1;
    }
    if (s->ref_cnt > 0)
        s->ref_cnt--;
    TRANS_LOG(LOG_LEVEL_INFO, "TRANSstream [%d] ref cnt decreased to [%d].\n", s->id, s->ref_cnt);
    return 0;
}

// ---- endpoints ----

extern "C" int trans_attach_to_stream(trans_endpoint_desc *desc, const trans_endpoint_ops *ops)
{
    if (!desc || !ops) {
        TRANS_LOG(LOG_LEVEL_WARN, "[warning] !desc || !ops, return TRANS_EC_ERROR.");
        return TRANS_EC_ERROR;
    }
    Locked l;
    TransStream *s = find_stream(static_cast<int>(desc->stream_id), true);
    if (!s) {
        TRANS_LOG(LOG_LEVEL_WARN, "TRANSstream %d not found.\n", static_cast<int>(desc->stream_id));
        return TRANS_EC_NOT_FOUND;
    }
    auto *e = new (std::nothrow) TransEndpoint{};
    if (!e) {
        TRANS_LOG(LOG_LEVEL_ERROR, "TRANSmemory alloc failed.\n");
        return TRANS_EC_ERROR;
    }
    desc->ep_id = smallest_free_ep_id();
    e->pos = s->write;
    e->send = ops->send;
    e->end_of_stream = ops->end_of_stream;
    e->warm = ops->warm;
    e->send_unit = ops->send_unit;
    e->desc = desc;
    if (s->kind == TRANS_KIND_HTTP)
        StreamTrans_Init(&e->http, static_cast<uint32_t>(s->handle), static_cast<HttpStreamCtx *>(desc->owner));
    list_add_tail(&e->link, &s->endpoints);
    return static_cast<int>(desc->ep_id);
}

extern "C" int trans_deteach_from_stream(trans_endpoint_desc *desc)
{
    if (!desc) {
        TRANS_LOG(LOG_LEVEL_WARN, "[warning] !desc, return TRANS_EC_ERROR.");
        return TRANS_EC_ERROR;
    }
    Locked l;
    TransStream *s = find_stream(static_cast<int>(desc->stream_id), false);
    if (!s) {
        TRANS_LOG(LOG_LEVEL_WARN, "TRANSstream %d not found.\n", static_cast<int>(desc->stream_id));
        return TRANS_EC_NOT_FOUND;
    }
    // By the descriptor itself: endpoint ids of closing endpoints are given
    // out again, so on a stream shared by several owners two endpoints may
    // carry the same id, and an id match alone would take the wrong one.
    list_for_each_entry_safe(e, &s->endpoints, TransEndpoint, link) {
        if (e->detached || e->desc != desc)
            continue;
        if (g.walking) {
            // The thread is walking this list (we are called from one of its
            // callbacks): let go of everything that refers to the caller's
            // records now, free the record once the walk is over.
            release_endpoint(s, e);
            e->desc = nullptr;
            e->detached = 1;
            s->detached_left++;
        } else {
            free_endpoint(s, e);
        }
    }
    return 0;
}

namespace {

// A key frame for desc's stream: asked for at once, or for a join (`join`)
// only when no key frame an earlier join forced is still on its way.
int request_key_frame(trans_endpoint_desc *desc, bool join)
{
    if (!desc)
        return TRANS_EC_ERROR;
    Locked l;
    TransStream *s = find_stream(static_cast<int>(desc->stream_id), true);
    if (!s) {
        TRANS_LOG(LOG_LEVEL_WARN, "TRANSstream %d not found.\n", static_cast<int>(desc->stream_id));
        return TRANS_EC_NOT_FOUND;
    }
    if (!s->ops || !s->ops->request_idr)
        return TRANS_EC_ERROR;
    if (!join)
        return s->ops->request_idr(s->handle);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // A request the encoder never answered stops holding joins back after
    // the wait: the next join asks again.
    if (s->key_awaited && now - s->key_forced_ms < TRANS_JOIN_KEY_WAIT_MS) {
        s->keys_coalesced++;
        return 0;
    }
    int r = s->ops->request_idr(s->handle);
    s->keys_forced++;
    if (r == 0 && s->cbs.is_key_unit) {
        s->key_awaited = 1;
        s->key_forced_ms = now;
    }
    return r;
}

} // namespace

extern "C" int trans_join_iframe(trans_endpoint_desc *desc)
{
    return request_key_frame(desc, true);
}

extern "C" int trans_set_iframe_force(trans_endpoint_desc *desc)
{
    return request_key_frame(desc, false);
}

extern "C" int trans_pause(trans_endpoint_desc *desc)
{
    if (!desc)
        return TRANS_EC_ERROR;
    Locked l;
    TransStream *s = find_stream(static_cast<int>(desc->stream_id), true);
    if (!s) {
        TRANS_LOG(LOG_LEVEL_WARN, "TRANSstream %d not found.\n", static_cast<int>(desc->stream_id));
        return TRANS_EC_NOT_FOUND;
    }
    if (!s->ops || !s->ops->pause)
        return TRANS_EC_ERROR;
    return s->ops->pause(s->handle);
}

namespace {

int start_request(trans_endpoint_desc *desc, bool download)
{
    if (!desc)
        return TRANS_EC_ERROR;
    Locked l;
    TransStream *s = find_stream(static_cast<int>(desc->stream_id), true);
    if (!s) {
        TRANS_LOG(LOG_LEVEL_WARN, "TRANSstream %d not found.\n", static_cast<int>(desc->stream_id));
        return TRANS_EC_NOT_FOUND;
    }
    desc->play_req.stream_handle = static_cast<uint8_t>(s->handle & 0xff);
    int (*fn)(StgPlayRequest *) = nullptr;
    if (s->ops)
        fn = download ? s->ops->start_download : s->ops->start_play;
    if (!fn)
        return 0;
    return fn(&desc->play_req);
}

} // namespace

extern "C" int trans_start_play(trans_endpoint_desc *desc) { return start_request(desc, false); }
extern "C" int trans_start_download(trans_endpoint_desc *desc) { return start_request(desc, true); }

extern "C" int trans_hold_unit(TransStream *stream, TransEndpoint *endpoint)
{
    if (!stream || !endpoint) {
        TRANS_LOG(LOG_LEVEL_WARN, "[warning] !stream || !endpoint return.");
        return TRANS_EC_ERROR;
    }
    Locked l;
    const trans_stream_ops *ops = stream->ops;
    if (!ops || (endpoint->holding && ops->release_unit) || !ops->hold_unit)
        return 0;
    if (endpoint->pos < 0 || endpoint->pos >= TRANS_HISTORY_LEN)
        return TRANS_EC_ERROR;
    const TransHistorySlot &slot = stream->history[endpoint->pos];
    stream->none_behind = 0;
    endpoint->held_cursor = slot.cursor;
    endpoint->held_unit = slot.unit;
    endpoint->holding = 1;
    int r = ops->hold_unit(stream->handle, &endpoint->held_cursor);
    // A reference that was not taken must never be given back.
    if (r != 0)
        endpoint->holding = 0;
    return r;
}

extern "C" int trans_set_stream_pending(TransStream *stream, TransEndpoint *endpoint)
{
    if (!stream || !endpoint) {
        TRANS_LOG(LOG_LEVEL_WARN, "[warning] !stream || !endpoint return.");
        return TRANS_EC_ERROR;
    }
    Locked l;
    stream->pending = 1;
    return 0;
}

// ---- catch-up and history ----

extern "C" int trans_find_resync_slot(TransStream *s)
{
    Locked l;
    const int newest = newest_slot(s);
    if (!s->cbs.is_key_unit || !s->ops || !s->ops->unit_is_valid || s->count <= 0)
        return newest;
    for (int i = newest; i != s->start; i = prev_slot(i)) {
        TransHistorySlot &slot = s->history[i];
        if (s->ops->unit_is_valid(s->handle, &slot.cursor) != 0)
            break;
        if (s->cbs.is_key_unit(&slot.unit, slot.codec))
            return i;
    }
    return newest;
}

extern "C" int trans_catch_up(TransStream *s, int first)
{
    if (!s) {
        TRANS_LOG(LOG_LEVEL_WARN, "[warning] !stream, return ERROR.");
        return TRANS_EC_ERROR;
    }
    Locked l;
    s->none_behind = 0;   // endpoints may move back
    const trans_stream_cbs &cb = s->cbs;
    if (!cb.prepare || !cb.next_packet)
        return TRANS_EC_ERROR;
    if (s->count <= 0)
        return 0;   // nothing to replay (and no slot worth reading)
    const trans_stream_ops *ops = s->ops;
    int result = 0;

    list_for_each_entry(e, &s->endpoints, TransEndpoint, link) {
        if (e->detached || !e->desc || !e->lagging)
            continue;
        if (first) {
            e->catching_up = 1;
            e->units_this_pass = 0;
            e->packets_this_pass = 0;
        }
        if (!e->catching_up)
            continue;

        AvdmUnitCursor *cursor;
        if (e->holding) {
            s->unit = &e->held_unit;
            s->codec = e->held_cursor.codec;
            cursor = &e->held_cursor;
        } else {
            if (!slot_in_history(s, e->pos)) {
                // Standing on the slot the next unit goes to: in step again
                // with the next fetch.
                e->catching_up = 0;
                continue;
            }
            TransHistorySlot &slot = s->history[e->pos];
            s->unit = &slot.unit;
            s->codec = slot.codec;
            cursor = &slot.cursor;
        }

        if (ops && ops->unit_is_valid && ops->unit_is_valid(s->handle, cursor) != 0) {
            if (e->holding) {
                // The held copy is gone; holding on to it would replay the
                // same dead unit for ever.
                if (ops->release_unit)
                    ops->release_unit(s->handle, &e->held_cursor);
                e->holding = 0;
            }
            e->pos = trans_find_resync_slot(s);
            if (cb.discontinuity)
                cb.discontinuity(e->desc, s);
            continue;
        }

        if (cb.prepare(s) != 0)
            continue;
        if (cb.begin_endpoint)
            cb.begin_endpoint(e->desc, s);

        bool failed = false;
        for (int i = 0; i < TRANS_CATCHUP_UNIT_PACKETS; i++) {
            int pr = cb.next_packet(s);
            if (e->detached || !e->desc)
                break;
            e->desc->cur_unit = s->unit;
            e->desc->send_data = s->packet;
            e->desc->last_packet = pr != TRANS_PACKET_MORE ? 1 : 0;
            int sr = e->send ? e->send(e->desc, s) : 0;
            if (sr != 0) {
                failed = true;
                break;
            }
            e->packets_this_pass++;
            if (pr != TRANS_PACKET_MORE)
                break;
        }
        if (e->detached || !e->desc) {
            if (cb.end_turn)
                cb.end_turn(s);
            continue;
        }

        e->units_this_pass++;
        if (e->packets_this_pass >= TRANS_CATCHUP_MAX_PACKETS || e->units_this_pass >= TRANS_CATCHUP_MAX_UNITS ||
            e->pos == newest_slot(s))
            e->catching_up = 0;

        if (failed && cb.send_failed) {
            e->catching_up = 0;
            cb.send_failed(s, e);
        } else {
            if (e->holding && ops && ops->release_unit) {
                const TransHistorySlot &oldest = s->history[s->start];
                if (static_cast<int16_t>(e->held_cursor.node_seq - oldest.cursor.node_seq) < 0) {
                    e->pos = trans_find_resync_slot(s);
                    if (cb.resync)
                        cb.resync(e->desc, s, s->history[e->pos].tag);
                } else {
                    e->pos = next_slot(e->pos);
                }
                ops->release_unit(s->handle, &e->held_cursor);
                e->holding = 0;
            } else {
                e->pos = next_slot(e->pos);
            }
            s->pending = 0;
        }
        if (e->catching_up)
            result = TRANS_EC_CATCHING_UP;
        if (cb.end_turn)
            cb.end_turn(s);
    }
    return s->count != 0 ? result : 0;
}

extern "C" int trans_rm_empty_stream(TransStream *s)
{
    if (!s) {
        TRANS_LOG(LOG_LEVEL_WARN, "[warning] !stream return.");
        return -1;
    }
    Locked l;
    purge_detached(s);
    if (!list_empty(&s->endpoints) || s->ref_cnt > 0)
        return 0;
    TRANS_LOG(LOG_LEVEL_INFO, "TRANSstream [%d] to be destroyed, ref_cnt = %d.\n", s->id, s->ref_cnt);
    free_stream(s);
    return 1;
}

// ---- internals for tests ----

extern "C" int trans_run_pass(void)
{
    fd_set rs;
    FD_ZERO(&rs);
    Locked l;
    return run_pass_locked(&rs);
}

extern "C" void trans_set_source_ops(const trans_stream_ops *live, const trans_stream_ops *playback)
{
    Locked l;
    g.live_override = live;
    g.playback_override = playback;
    fill_ops();
}

extern "C" TransStream *trans_find_stream(int id)
{
    Locked l;
    return find_stream(id, false);
}

extern "C" int trans_stream_count(void)
{
    Locked l;
    ensure_list();
    int n = 0;
    list_for_each_entry(s, &g.streams, TransStream, link) {
        (void)s;
        n++;
    }
    return n;
}

extern "C" int trans_get_state(void)
{
    Locked l;
    return g.state;
}

// ---- network helpers ----

extern "C" int net_get_local_ipv4(char (*addrs)[64], char *names, int max)
{
    if (!addrs || max <= 0)
        return 0;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    int n = 0;
    for (ifaddrs *i = list; i && n < max; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN];
        const auto *in = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) || std::strcmp(text, "127.0.0.1") == 0)
            continue;
        std::snprintf(addrs[n], 64, "%s", text);
        if (names)
            std::snprintf(names, 64, "%s", i->ifa_name ? i->ifa_name : "");
        n++;
    }
    freeifaddrs(list);
    return n;
}
