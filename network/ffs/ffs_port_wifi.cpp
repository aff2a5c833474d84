// The port's Wi-Fi side (see ffs_port.h): the Wi-Fi manager task and its
// queue, background and directed scans, connection attempts through the
// Wi-Fi manager, and the lists the task hands to the SDK.
#include "network/ffs/ffs_port.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/datastore/ds.h"
#include "network/ffs/ffs.h"
#include "network/network_models.h"
#include "network/wlan/wlan_manager.h"
#include "network/wlan/wlan_scan.h"
#include "platform/devcmd.h"
#include "platform/dns_query.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

// Runs Wi-Fi work on one task so that slow scans and connection attempts happen off the caller's
// thread. Callers copy an event into a small ring guarded by a mutex and two semaphores; the task
// takes it out, runs it and then calls the event's callback. The blocking connect calls post an
// event, sleep on wifi_sem until that callback posts it, and then read the shared connection state
// for the outcome. Scan results have their own mutex and feed both the SDK's iteration and the
// check made before connecting. The start function must succeed before an event can be posted.
#define PLOG(level, ...) ffsRaspbianLog((level), __func__, __LINE__, __VA_ARGS__)

namespace {

const char *result_text(FFS_RESULT r)
{
    return ffsGetResultString(r);
}

void sleep_ms(unsigned ms)
{
    usleep(ms * 1000u);
}

const char *state_text(int32_t s)
{
    switch (s) {
    case FFS_WIFI_FAILED: return "FAILED";
    case FFS_WIFI_IDLE: return "IDLE";
    case FFS_WIFI_DISCONNECTED: return "DISCONNECTED";
    case FFS_WIFI_UNAUTHENTICATED: return "UNAUTHENTICATED";
    case FFS_WIFI_AUTHENTICATED: return "AUTHENTICATED";
    case FFS_WIFI_ASSOCIATED: return "ASSOCIATED";
    }
    return "UNKNOWN";
}

// Both names carry the same key as eight hex digits, so they stay identical for start and destroy
// as long as they are kept in the context. The leading slash is the portable form of a POSIX named
// semaphore.
void queue_names(FfsWifiContext *w)
{
    unsigned k = (unsigned)orva_ipc_key(0x46465300);
    snprintf(w->queue_write_name, sizeof w->queue_write_name, "/%s_write.%08x", FFS_QUEUE_NAME, k);
    snprintf(w->queue_read_name, sizeof w->queue_read_name, "/%s_read.%08x", FFS_QUEUE_NAME, k);
}

// Copes with a half-opened pair: a null pointer is skipped, and each pointer is cleared after
// closing, so a second call does nothing. The task must have ended first, because it sleeps on
// queue_read.
void queue_destroy(FfsWifiContext *w)
{
    if (w->queue_write) {
        sem_close(w->queue_write);
        sem_unlink(w->queue_write_name);
        w->queue_write = nullptr;
    }
    if (w->queue_read) {
        sem_close(w->queue_read);
        sem_unlink(w->queue_read_name);
        w->queue_read = nullptr;
    }
}

// This field carries the result of an operation to the blocking calls, which read it once wifi_sem
// wakes them.
void set_state(FfsUserContext_t *ctx, int32_t s)
{
    ctx->wifi.state = s;
}

int wait_sem(sem_t *s)
{
    // A signal handler can interrupt sem_wait with EINTR; that is not a real wake-up, so the wait
    // starts again. Other errors give -1.
    while (sem_wait(s) != 0) {
        if (errno != EINTR)
            return -1;
    }
    return 0;
}

// The station configuration of the Wi-Fi manager for a network.
int sta_config_for(const FfsWifiConfiguration_t *c, WlanStaConfig *out)
{
    // Clearing first leaves the key empty for an open network and zeroes the fields not set below.
    memset(out, 0, sizeof *out);
    snprintf(out->ssid, sizeof out->ssid, "%s", c->ssid);
    switch (c->security) {
    case FFS_WIFI_SECURITY_OPEN:
        out->security = 0;
        out->encryption = 0;
        break;
    case FFS_WIFI_SECURITY_WPA_PSK:
        snprintf(out->key, sizeof out->key, "%s", c->key);
        out->security = 4;     // psk-mixed
        out->encryption = 3;   // auto
        break;
    case FFS_WIFI_SECURITY_WEP:
        snprintf(out->key, sizeof out->key, "%s", c->key);
        out->security = 1;     // wep
        out->encryption = 0;
        break;
    default:
        PLOG(3, "Key management type %d not supported by WPA supplicant", (int)c->security);
        return -1;
    }
    return 0;
}

// Hands the network to the Wi-Fi manager and returns once the request is accepted; association is
// polled by attempt_connection. The file name is not opened here: it only tells the user's network
// from the setup network.
int connect_with_supplicant(FfsUserContext_t *ctx, const FfsWifiConfiguration_t *c, const char *file)
{
    PLOG(1, "Connect with WPA supplicant on interface %s using driver %s and configuration file %s",
         ctx->wifi.interface, ctx->wifi.driver, file);
    WlanStaConfig sta;
    if (sta_config_for(c, &sta) < 0)
        return -1;
    PLOG(1, "SSID \"%s\", security %d", c->ssid, (int)c->security);
    // Only a setup network takes this branch: it switches the manager's mode, changes the LED and
    // reports progress before joining. The user's network goes straight to the status check.
    if (strcmp(file, FFS_USER_NETWORK_CONF) != 0) {
        wlan_manager_switch_mode(1);
        uint32_t led = 32;
        msg_send(MSG_LED_STATE, &led, sizeof led);
        ffs_set_setup_joined();
        uint32_t progress = FFS_PROGRESS_SETUP_JOINED;
        msg_send(MSG_FFS_PROGRESS, &progress, sizeof progress);
    }
    int on = 0;
    // Waits up to 20 x 500 ms, about 10 seconds, for the station to report status 1, since a mode
    // switch may just have been requested.
    for (int i = 0; i < 20; i++) {
        uint32_t st = 0;
        wlan_manager_sta_get_status(0, &st);
        PLOG(0, "sta status=%u", st);
        if (st == 1) {
            on = 1;
            break;
        }
        sleep_ms(500);
    }
    if (!on) {
        PLOG(3, "WLAN sta is not ON, error!");
        return -1;
    }
    // Drops an existing association first, so the status polled later belongs to the new request.
    wlan_manager_sta_disconnect(0);
    if (wlan_manager_sta_connect(0, &sta) != 0)
        return -1;
    PLOG(1, "wlan_manager_sta_connect OK!");
    return 0;
}

// Tries up to five times with a 200 ms pause, because name lookups can fail for a moment after the
// link comes up. One address is enough; the addresses themselves are discarded.
int resolve_host(const char *host)
{
    for (int i = 0; i < 5; i++) {
        PLOG(1, "Attempting to resolve host name: \"%s\"", host);
        uint32_t addrs[4];
        int n = dns_resolve_blocking(host, addrs, 4);
        if (n > 0)
            return 0;
        // A plain "not found" is retried without a warning; other results, including zero
        // addresses, are logged before the retry.
        if (n != -DNS_ERR_NOT_FOUND)
            PLOG(2, "Error %d getting address info (%s)", n, "resolver");
        sleep_ms(200);
    }
    return -1;
}

void add_attempt(FfsUserContext_t *ctx, const FfsWifiConfiguration_t *c)
{
    FfsWifiContext *w = &ctx->wifi;
    // When the history is full, the oldest entry is shifted out, so the list keeps the latest
    // attempts in order, oldest at index 0.
    if (w->attempt_count >= FFS_ATTEMPTS_MAX) {
        memmove(&w->attempts[0], &w->attempts[1], sizeof w->attempts[0] * (FFS_ATTEMPTS_MAX - 1));
        w->attempt_count--;
    }
    FfsConnectionAttempt &a = w->attempts[w->attempt_count++];
    snprintf(a.ssid, sizeof a.ssid, "%s", c->ssid);
    a.security = c->security;
    // State and failure are taken from the context, so this must run after the attempt has settled
    // both.
    a.state = w->state;
    a.failure = w->failure;
}

// One connection attempt. Returns FFS_SUCCESS once associated with an
// address and the DSS host resolved.
FFS_RESULT attempt_connection(FfsUserContext_t *ctx, const FfsWifiConfiguration_t *c, const char *file,
                              const char *dss_host)
{
    FfsWifiContext *w = &ctx->wifi;
    // The context remembers which network was tried, but the key is blanked in that copy. The
    // attempt itself goes on using the key from c.
    w->connection = *c;
    w->connection.key[0] = '\0';
    w->failure = ffs_failure_none;
    // The single-pass loop lets a failing step break out to the shared ending, so failed attempts
    // enter the history just like successful ones.
    do {
        if (!ffsWifiScanListIsValid(ctx)) {
            PLOG(1, "Scan list is invalid, perform a background scan");
            ffsRaspbianPerformBackgroundScan(ctx);
        }
        // The list must match on both SSID and security, while the directed scan below compares
        // the SSID alone. A network listed with a different security type can therefore still
        // proceed after a directed scan.
        if (!ffsWifiScanListContains(ctx, c->ssid, c->security)) {
            int found = 0;
            // Five tries with three seconds before each one but the first, so up to 12 seconds of
            // pauses plus the scans. A scan error (-1) counts as not found, as only 1 ends the
            // loop.
            for (int i = 0; i < 5 && !found; i++) {
                if (i)
                    sleep_ms(3000);
                PLOG(1, "Network not in scan list, perform directed scan");
                char line[64];
                snprintf(line, sizeof line, "ifconfig %s up", w->interface);
                orva_devcmd(line);
                found = ffsRaspbianPerformDirectedScan(ctx, c->ssid) == 1;
            }
            if (!found) {
                PLOG(3, "Network not found by directed scans");
                w->failure = ffs_failure_ap_not_found;
                set_state(ctx, FFS_WIFI_FAILED);
                break;
            }
        }
        if (connect_with_supplicant(ctx, c, file) < 0) {
            PLOG(3, "Internal error connecting to Wi-Fi");
            w->failure = ffs_failure_internal;
            set_state(ctx, FFS_WIFI_FAILED);
            break;
        }
        set_state(ctx, FFS_WIFI_AUTHENTICATED);
        int assoc = 0;
        // Polls for up to 60 x 500 ms, about 30 seconds. Status 0 to 2 reads as still
        // authenticating, 3 as associated and 4 or more as failed. A failed reading does not end
        // the loop, so a later 3 still counts as success.
        for (int i = 0; i < 60; i++) {
            uint32_t st = 0;
            wlan_manager_sta_get_connect_status(0, &st);
            int32_t s = st <= 2 ? FFS_WIFI_AUTHENTICATED : st == 3 ? FFS_WIFI_ASSOCIATED : FFS_WIFI_FAILED;
            set_state(ctx, s);
            if (s == FFS_WIFI_ASSOCIATED) {
                PLOG(1, "Network state %s", state_text(s));
                assoc = 1;
                break;
            }
            sleep_ms(500);
        }
        if (!assoc) {
            PLOG(3, "Wi-Fi state listener timed out with state %d", (int)w->state);
            PLOG(3, "Wi-Fi connection failed");
            // Set after the timeout message, which logs the last state polled, and overwrites that
            // state with FAILED.
            w->failure = ffs_failure_limited_connectivity;
            set_state(ctx, FFS_WIFI_FAILED);
            break;
        }
        int up = 0;
        // Association alone gives no address, so the WAN status in the data store is polled for up
        // to another 30 seconds until link_status is 1. A failed read counts as not up yet.
        for (int i = 0; i < 60; i++) {
            WanStatus ws{};
            if (ds_read(WAN_STATUS_PATH, &ws, sizeof ws) >= 0 && ws.link_status == 1) {
                up = 1;
                break;
            }
            sleep_ms(500);
        }
        if (!up) {
            PLOG(3, "DHCP failed");
            w->failure = ffs_failure_limited_connectivity;
            set_state(ctx, FFS_WIFI_FAILED);
            break;
        }
        PLOG(1, "IP requested");
        sleep_ms(1000);
        // A null or empty host name skips the lookup, and the attempt then succeeds on link status
        // alone.
        if (dss_host && dss_host[0] && resolve_host(dss_host) < 0) {
            PLOG(3, "Could not resolve host name");
            w->failure = ffs_failure_limited_connectivity;
            set_state(ctx, FFS_WIFI_FAILED);
            break;
        }
        PLOG(1, "Host name resolved");
        set_state(ctx, FFS_WIFI_ASSOCIATED);
    } while (0);
    // Recorded before the return value is chosen, so the history holds the same final state that
    // decides between success and error.
    add_attempt(ctx, c);
    if (w->state != FFS_WIFI_ASSOCIATED) {
        PLOG(2, "Wi-Fi connection attempt failed");
        return FFS_ERROR;
    }
    return FFS_SUCCESS;
}

const char *dss_host_of(FfsUserContext_t *)
{
    return ffs_sdk_dss_host();
}

// Runs on the Wi-Fi task, one event at a time. The return value goes to the event's callback; stop
// is set only by the stop event, and the caller leaves its loop after that callback has run.
FFS_RESULT run_event(FfsUserContext_t *ctx, FfsWifiEvent *ev, int *stop)
{
    FfsWifiContext *w = &ctx->wifi;
    switch (ev->event) {
    case FFS_EV_STOP:
        *stop = 1;
        return FFS_SUCCESS;
    case FFS_EV_SCAN: {
        char line[64];
        snprintf(line, sizeof line, "ifconfig %s up", w->interface);
        PLOG(1, "Bring up interface %s", w->interface);
        orva_devcmd(line);
        FFS_RESULT r = FFS_ERROR;
        // Up to four scans, ending at the first success.
        for (int i = 0; i < 4 && r != FFS_SUCCESS; i++)
            r = ffsRaspbianPerformBackgroundScan(ctx);
        // Posted after failure too, so a thread waiting for the scan is released whatever the
        // result. This comes before the event's callback.
        if (ctx->scan_sem)
            sem_post(ctx->scan_sem);
        return r;
    }
    case FFS_EV_CONNECT_ONE:
        return attempt_connection(ctx, &ev->config,
                                  ev->user_network ? FFS_USER_NETWORK_CONF : FFS_SETUP_NETWORK_CONF, dss_host_of(ctx));
    case FFS_EV_CONNECT_CONFIGURED:
        set_state(ctx, FFS_WIFI_DISCONNECTED);
        // Works through the configured list from the front until one network associates or the
        // list is empty. Each tried entry is removed whether it worked or not: with A, B, C where
        // B succeeds, only C remains.
        while (w->state != FFS_WIFI_ASSOCIATED) {
            // Checked between attempts, so an attempt already under way finishes before the
            // cancellation takes effect.
            if (!ffs_provisioning_running()) {
                PLOG(2, "Reset to exit ffs, exit connecting");
                return FFS_ERROR;
            }
            if (w->config_count == 0) {
                PLOG(2, "No more networks to try connecting to");
                return FFS_ERROR;
            }
            // A copy, because the entry's slot is overwritten when the list is shifted below.
            FfsWifiConfiguration_t c = w->configs[0];
            PLOG(1, "Attempt to connect to Wi-Fi network");
            set_state(ctx, FFS_WIFI_DISCONNECTED);
            attempt_connection(ctx, &c, FFS_USER_NETWORK_CONF, dss_host_of(ctx));
            memmove(&w->configs[0], &w->configs[1], sizeof w->configs[0] * (size_t)(w->config_count - 1));
            w->config_count--;
        }
        return FFS_SUCCESS;
    case FFS_EV_DISCONNECT:
        // Changes only the recorded state, which is what the connection state query and the
        // blocking calls look at.
        set_state(ctx, FFS_WIFI_DISCONNECTED);
        return FFS_SUCCESS;
    }
    return FFS_ERROR;
}

void *wifi_task(void *arg)
{
    FfsUserContext_t *ctx = (FfsUserContext_t *)arg;
    FfsWifiContext *w = &ctx->wifi;
    for (;;) {
        if (wait_sem(w->queue_read) < 0)
            break;
        pthread_mutex_lock(&w->queue_mutex);
        // The event is copied out under the lock, so its slot can be reused while the handler
        // runs.
        FfsWifiEvent ev = w->queue[w->queue_head];
        w->queue_head = (w->queue_head + 1) % 3;
        w->queue_count--;
        pthread_mutex_unlock(&w->queue_mutex);
        // Frees the writer's turn before the event is run, so another event can be queued during a
        // long scan or connection attempt.
        sem_post(w->queue_write);
        int stop = 0;
        FFS_RESULT r = run_event(ctx, &ev, &stop);
        // Runs on this task, after the handler has finished. A callback that waits for another
        // Wi-Fi operation would block the only thread able to complete it.
        if (ev.callback)
            ev.callback(ctx, r);
        if (stop)
            break;
    }
    return nullptr;
}

} // namespace

// Calling it again while the task runs does nothing and succeeds. Otherwise the semaphores and
// ring are prepared first, because the new thread waits on queue_read at once.
extern "C" FFS_RESULT ffsRaspbianWifiManagerStart(FfsUserContext_t *ctx)
{
    FfsWifiContext *w = &ctx->wifi;
    if (w->task_started)
        return FFS_SUCCESS;
    queue_names(w);
    // Names left behind by a process that ended without cleaning up would make the O_EXCL opens
    // below fail.
    sem_unlink(w->queue_write_name);
    sem_unlink(w->queue_read_name);
    // queue_write starts at 1 and queue_read at 0: one writer may enter, and the reader sleeps
    // until something is queued. A second writer waits until the task has taken the first event
    // out.
    w->queue_write = sem_open(w->queue_write_name, O_CREAT | O_EXCL, 0600, 1);
    w->queue_read = sem_open(w->queue_read_name, O_CREAT | O_EXCL, 0600, 0);
    if (w->queue_write == SEM_FAILED || w->queue_read == SEM_FAILED) {
        // SEM_FAILED is not a null pointer, so it is turned into one before queue_destroy, which
        // closes whatever is non-null.
        if (w->queue_write == SEM_FAILED)
            w->queue_write = nullptr;
        if (w->queue_read == SEM_FAILED)
            w->queue_read = nullptr;
        queue_destroy(w);
        return FFS_ERROR;
    }
    w->queue_head = w->queue_count = 0;
    if (pthread_create(&w->task, nullptr, wifi_task, ctx) != 0) {
        queue_destroy(w);
        return FFS_ERROR;
    }
    pthread_setname_np(w->task, "ffs_wifi");
    // Set last, because posting is refused until this flag is up.
    w->task_started = 1;
    return FFS_SUCCESS;
}

// Copies the event, so the caller's object may go out of scope on return. It can block until the
// task has emptied the previous slot, and returns when the event is queued, not when it has run.
extern "C" FFS_RESULT ffsWifiManagerPost(FfsUserContext_t *ctx, const FfsWifiEvent *ev)
{
    FfsWifiContext *w = &ctx->wifi;
    if (!w->task_started || wait_sem(w->queue_write) < 0)
        return FFS_ERROR;
    pthread_mutex_lock(&w->queue_mutex);
    int full = w->queue_count >= 3;
    if (!full) {
        // The free slot follows the queued ones and wraps round: with head 2 and count 1 it is (2
        // + 1) % 3 = 0.
        w->queue[(w->queue_head + w->queue_count) % 3] = *ev;
        w->queue_count++;
    }
    pthread_mutex_unlock(&w->queue_mutex);
    if (full) {
        // Nothing was queued, so the writer's turn is given back; otherwise the next post would
        // block.
        sem_post(w->queue_write);
        return FFS_OVERRUN;
    }
    sem_post(w->queue_read);
    return FFS_SUCCESS;
}

extern "C" FFS_RESULT ffsWifiManagerPostScan(FfsUserContext_t *ctx, ffs_wifi_callback cb)
{
    FfsWifiEvent ev{};
    ev.event = FFS_EV_SCAN;
    ev.callback = cb;
    return ffsWifiManagerPost(ctx, &ev);
}

// The stop event goes through the queue, so work queued earlier finishes first. If no task runs,
// the callback is called directly on the caller's thread. Must not be called from the Wi-Fi task,
// which cannot join itself.
extern "C" FFS_RESULT ffsWifiManagerStop(FfsUserContext_t *ctx, ffs_wifi_callback cb)
{
    FfsWifiContext *w = &ctx->wifi;
    if (!w->task_started) {
        if (cb)
            cb(ctx, FFS_SUCCESS);
        return FFS_SUCCESS;
    }
    FfsWifiEvent ev{};
    ev.event = FFS_EV_STOP;
    ev.callback = cb;
    FFS_RESULT r = ffsWifiManagerPost(ctx, &ev);
    if (r == FFS_SUCCESS) {
        // The semaphores are destroyed only after the join, since the task still uses them until
        // it returns.
        pthread_join(w->task, nullptr);
        w->task_started = 0;
        queue_destroy(w);
    }
    return r;
}

extern "C" int ffsWaitWifiOperation(FfsUserContext_t *ctx)
{
    return ctx && ctx->wifi_sem ? wait_sem(ctx->wifi_sem) : -1;
}

// Only logs. It does not post wifi_sem, so a thread waiting for a scan relies on scan_sem instead.
extern "C" void ffsStartWifiScanCallback(FfsUserContext_t *, FFS_RESULT result)
{
    PLOG(1, "Wi-Fi scan complete with result %s", result_text(result));
}

extern "C" void ffsWifiManagerOperationCallback(FfsUserContext_t *ctx, FFS_RESULT result)
{
    PLOG(1, "Wi-Fi manager operation completed with result %s", result_text(result));
    // The blocking calls sleep on this semaphore, so without this post they would not return. The
    // result itself is only logged; they judge by the connection state.
    if (!ctx->wifi_sem || sem_post(ctx->wifi_sem) != 0)
        PLOG(3, "Unable to post to Wi-Fi operation semaphore");
}

extern "C" void ffsDeinitializeWifiManagerCallback(FfsUserContext_t *ctx, FFS_RESULT result)
{
    PLOG(1, "Deinitialize Wi-Fi manager complete with result %s", result_text(result));
    if (!ctx->wifi_sem || sem_post(ctx->wifi_sem) != 0)
        PLOG(3, "Failed to post to Wi-Fi semaphore");
}

// ---- scans

extern "C" int ffsOstrelProcessBssid(const char *text, uint8_t out[6])
{
    if (!text || sscanf(text, "%02hhx-%02hhx-%02hhx-%02hhx-%02hhx-%02hhx", &out[0], &out[1], &out[2], &out[3],
                        &out[4], &out[5]) != 6) {
        // The Wi-Fi manager's lists write colons; accept them as well.
        if (!text || sscanf(text, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", &out[0], &out[1], &out[2], &out[3],
                            &out[4], &out[5]) != 6) {
            PLOG(3, "failed to parse BSSID: \"%s\"", text ? text : "");
            return -1;
        }
    }
    return 0;
}

// Replaces the shared list with what the Wi-Fi manager reports and rewinds the read position.
// Called from the Wi-Fi task both for scan events and before a connection when the list is out of
// date.
extern "C" FFS_RESULT ffsRaspbianPerformBackgroundScan(FfsUserContext_t *ctx)
{
    FfsWifiContext *w = &ctx->wifi;
    PLOG(1, "Start background Wi-Fi scan");
    const uint32_t cap = FFS_SCAN_MAX;
    // One block holds the list header followed by room for FFS_SCAN_MAX entries; the vector frees
    // it on each return path.
    std::vector<uint8_t> mem(sizeof(WlanApList) + cap * sizeof(WlanApEntry));
    WlanApList *list = (WlanApList *)mem.data();
    list->count = 0;
    list->capacity = cap;
    pthread_mutex_lock(&w->scan_mutex);
    w->scan_count = 0;
    w->scan_next = 0;
    pthread_mutex_unlock(&w->scan_mutex);
    // Runs without scan_mutex, so readers are not held up by a slow scan; meanwhile they see an
    // empty list.
    if (wlan_manager_get_ap_list(list, cap) != 0) {
        PLOG(3, "wlan_manager_get_ap_list failed");
        return FFS_ERROR;
    }
    FFS_RESULT r = FFS_SUCCESS;
    pthread_mutex_lock(&w->scan_mutex);
    w->scan_time = clock();
    w->scan_done = 1;
    // Bounded by cap as well as by the reported count, so a larger count cannot read past the
    // allocated block.
    for (uint32_t i = 0; i < list->count && i < cap; i++) {
        const WlanApEntry &e = list->entries[i];
        FfsWifiScanResult_t s{};
        snprintf(s.ssid, sizeof s.ssid, "%s", e.ssid);
        // An unreadable address ends the copy with an error, but the entries already stored stay
        // in the list.
        if (ffsOstrelProcessBssid(e.bssid, s.bssid) < 0) {
            r = FFS_ERROR;
            break;
        }
        // Auth 0 is open and 1 is WEP; other values are treated as WPA-PSK.
        s.security = e.auth == 0 ? FFS_WIFI_SECURITY_OPEN : e.auth == 1 ? FFS_WIFI_SECURITY_WEP
                                                                          : FFS_WIFI_SECURITY_WPA_PSK;
        s.signal = e.rssi;
        w->scan[w->scan_count++] = s;
    }
    int n = w->scan_count;
    pthread_mutex_unlock(&w->scan_mutex);
    PLOG(1, "Wi-Fi scan list size: %d", n);
    return r;
}

extern "C" int ffsWifiScanListIsValid(FfsUserContext_t *ctx)
{
    FfsWifiContext *w = &ctx->wifi;
    pthread_mutex_lock(&w->scan_mutex);
    int done = w->scan_done;
    clock_t t = w->scan_time;
    pthread_mutex_unlock(&w->scan_mutex);
    if (!done) {
        PLOG(1, "Background scan not performed");
        return 0;
    }
    return clock() - t < 25000000;
}

extern "C" int ffsWifiScanListContains(FfsUserContext_t *ctx, const char *ssid, int32_t security)
{
    FfsWifiContext *w = &ctx->wifi;
    int found = 0;
    pthread_mutex_lock(&w->scan_mutex);
    for (int i = 0; i < w->scan_count && !found; i++)
        found = strcmp(w->scan[i].ssid, ssid) == 0 && w->scan[i].security == security;
    pthread_mutex_unlock(&w->scan_mutex);
    return found;
}

// The read position lives in the context, so all callers share one pass and a new scan restarts
// it. At the end, done becomes 1, entry is left untouched and the result is still success.
extern "C" FFS_RESULT ffsWifiScanListGetNext(FfsUserContext_t *ctx, FfsWifiScanResult_t *entry, int *done)
{
    if (!ctx || !entry || !done)
        return FFS_ERROR;
    FfsWifiContext *w = &ctx->wifi;
    pthread_mutex_lock(&w->scan_mutex);
    *done = w->scan_next >= w->scan_count;
    if (!*done)
        *entry = w->scan[w->scan_next++];
    pthread_mutex_unlock(&w->scan_mutex);
    return FFS_SUCCESS;
}

extern "C" int ffs_directed_scan_command(const char *ifname, const char *ssid, char *out, size_t size)
{
    if (!ifname || !ssid || !out)
        return -1;
    std::string q;
    // The SSID goes inside single quotes in a shell command, so a quote in it is written as '\'' :
    // it's becomes 'it'\''s'. A 32-byte name made only of quotes grows to 4 x 32 = 128 characters,
    // which is the limit here.
    for (const char *p = ssid; *p && q.size() < 4 * 32; p++) {
        if (*p == '\'')
            q += "'\\''";
        else
            q += *p;
    }
    int n = snprintf(out, size, "iwlist %s scan essid '%s'", ifname, q.c_str());
    // A command that did not fit is rejected rather than run cut short.
    return n > 0 && (size_t)n < size ? n : -1;
}

extern "C" int ffsRaspbianProcessSsid(const char *line, char *out, size_t size)
{
    const char *p = line ? strstr(line, "ESSID:\"") : nullptr;
    // Searches for the last quote, so quotes inside the name are kept. The 7 skips ESSID:" and
    // also prevents the opening quote from being taken as the closing one.
    const char *end = p ? strrchr(p + 7, '"') : nullptr;
    if (!p || !end || !out || size == 0) {
        PLOG(3, "failed to parse SSID: \"%s\"", line ? line : "");
        return -1;
    }
    p += 7;
    size_t o = 0;
    while (p < end && o + 1 < size) {
        unsigned char c = 0;
        // Turns a \xNN escape into one byte, so Caf\xc3\xa9 yields five bytes. The four characters
        // must lie before the closing quote; anything else is copied as it stands.
        if (p[0] == '\\' && p + 4 <= end && p[1] == 'x' && sscanf(p, "\\x%02hhx", &c) == 1) {
            out[o++] = (char)c;
            p += 4;
        } else {
            out[o++] = *p++;
        }
    }
    out[o] = '\0';
    return 0;
}

// Returns 1 when the SSID was seen, 0 when it was not and -1 when the command could not be built.
// It compares names only, and does not touch the shared scan list.
extern "C" int ffsRaspbianPerformDirectedScan(FfsUserContext_t *ctx, const char *ssid)
{
    PLOG(1, "Start directed Wi-Fi scan");
    char line[256];
    if (ffs_directed_scan_command(ctx->wifi.interface, ssid, line, sizeof line) < 0)
        return -1;
    std::vector<char> text(64 * 1024);
    orva_devcmd_read(line, text.data(), text.size());
    if (strstr(text.data(), "No scan results"))
        return 0;
    int found = 0;
    char *save = nullptr;
    for (char *l = strtok_r(text.data(), "\n", &save); l && !found; l = strtok_r(nullptr, "\n", &save)) {
        while (*l == ' ' || *l == '\t')
            l++;
        if (strncmp(l, "ESSID", 5) != 0)
            continue;
        // Room for a 32-byte SSID and its terminator.
        char got[33];
        if (ffsRaspbianProcessSsid(l, got, sizeof got) == 0 && strcmp(got, ssid) == 0)
            found = 1;
    }
    PLOG(1, "Directed scan %s the given SSID", found ? "found" : "did not find");
    return found;
}

// ---- configurations and connections

extern "C" int ffs_network_conf_text(const FfsWifiConfiguration_t *c, char *out, size_t size)
{
    if (!c || !out)
        return -1;
    // WEP is written as NONE too, since key_mgmt names only the key management method.
    const char *mgmt = c->security == FFS_WIFI_SECURITY_WPA_PSK ? "WPA-PSK" : "NONE";
    // The key stays in memory only: nothing reads these files back.
    int n = snprintf(out, size, "network={\n\tssid=\"%s\"\n\tkey_mgmt=%s\n\tscan_ssid=%d\n\tpriority=%d\n}\n",
                     c->ssid, mgmt, c->hidden ? 1 : 0, (int)c->priority);
    return n > 0 && (size_t)n < size ? n : -1;
}

extern "C" FFS_RESULT ffsWifiConfigurationListPush(FfsUserContext_t *ctx, const FfsWifiConfiguration_t *config)
{
    if (!ctx || !config || ctx->wifi.config_count >= FFS_CONFIG_MAX)
        return FFS_ERROR;
    ctx->wifi.configs[ctx->wifi.config_count++] = *config;
    return FFS_SUCCESS;
}

// Blocks until the attempt has ended, so it must not be called from the Wi-Fi task, which would be
// waiting for itself.
extern "C" FFS_RESULT ffsConnectToWifi(FfsUserContext_t *ctx, const FfsWifiConfiguration_t *config, int user_network)
{
    if (!ctx || !config)
        return FFS_ERROR;
    const char *file = user_network ? FFS_USER_NETWORK_CONF : FFS_SETUP_NETWORK_CONF;
    char text[256];
    // The file is not needed for the attempt, which takes its settings from the event; a failed
    // write therefore does not stop the connection.
    if (ffs_network_conf_text(config, text, sizeof text) > 0) {
        int fd = open(orva_path(std::string_view(file)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // The mode given to open applies only when the file is created, so an existing file is
            // set to 0600 here.
            fchmod(fd, 0600);
            ssize_t w = write(fd, text, strlen(text));
            (void)w;
            close(fd);
        }
    }
    // The HTTP connection is torn down before the network changes under it; a failure is logged
    // and the attempt goes on.
    if (ffsHttpDestroy(ctx) != FFS_SUCCESS)
        PLOG(3, "Failed to deinitialize http connection");
    FfsWifiEvent ev{};
    ev.event = FFS_EV_CONNECT_ONE;
    ev.callback = ffsWifiManagerOperationCallback;
    ev.config = *config;
    ev.user_network = user_network;
    if (ffsWifiManagerPost(ctx, &ev) != FFS_SUCCESS)
        return FFS_ERROR;
    if (ffsWaitWifiOperation(ctx) < 0) {
        PLOG(3, "Failed to wait on network connection semaphore");
        return FFS_ERROR;
    }
    return ctx->wifi.state == FFS_WIFI_ASSOCIATED ? FFS_SUCCESS : FFS_ERROR;
}

extern "C" FFS_RESULT ffsConnectToConfiguredNetworks(FfsUserContext_t *ctx)
{
    if (ffsHttpDestroy(ctx) != FFS_SUCCESS)
        PLOG(3, "Failed to deinitialize http connection");
    FfsWifiEvent ev{};
    ev.event = FFS_EV_CONNECT_CONFIGURED;
    ev.callback = ffsWifiManagerOperationCallback;
    if (ffsWifiManagerPost(ctx, &ev) != FFS_SUCCESS || ffsWaitWifiOperation(ctx) < 0)
        return FFS_ERROR;
    return ctx->wifi.state == FFS_WIFI_ASSOCIATED ? FFS_SUCCESS : FFS_ERROR;
}

extern "C" FFS_RESULT ffsRemoveWifiConfiguration(FfsUserContext_t *ctx, const char *ssid)
{
    if (!ctx || !ssid)
        return FFS_ERROR;
    PLOG(1, "Remove configurations with SSID '%.*s'", 32, ssid);
    FfsWifiContext *w = &ctx->wifi;
    // The connection field names the last network tried, so the state is needed as well to know
    // that it is the one in use.
    if (strcmp(w->connection.ssid, ssid) == 0 && w->state == FFS_WIFI_ASSOCIATED) {
        FfsWifiEvent ev{};
        ev.event = FFS_EV_DISCONNECT;
        ev.callback = ffsWifiManagerOperationCallback;
        if (ffsWifiManagerPost(ctx, &ev) != FFS_SUCCESS || ffsWaitWifiOperation(ctx) < 0) {
            PLOG(3, "Failed to wait on network disconnection semaphore");
            return FFS_ERROR;
        }
    }
    // Closes the gaps in place while keeping the order, and removes duplicates too: removing A
    // from A, B, A leaves B with a count of 1.
    int o = 0;
    for (int i = 0; i < w->config_count; i++) {
        if (strcmp(w->configs[i].ssid, ssid) == 0) {
            PLOG(1, "Removing matching SSID");
            continue;
        }
        w->configs[o++] = w->configs[i];
    }
    w->config_count = o;
    return FFS_SUCCESS;
}

extern "C" FFS_RESULT ffsGetWifiConnectionState(FfsUserContext_t *ctx, int32_t *state)
{
    if (!ctx || !state)
        return FFS_ERROR;
    *state = ctx->wifi.state;
    return FFS_SUCCESS;
}

// Hands out the oldest attempt and removes it, so each one is reported once. Returns 0 when none
// is left.
extern "C" int ffsGetNextConnectionAttempt(FfsUserContext_t *ctx, FfsConnectionAttempt *out)
{
    FfsWifiContext *w = &ctx->wifi;
    if (w->attempt_count == 0)
        return 0;
    *out = w->attempts[0];
    memmove(&w->attempts[0], &w->attempts[1], sizeof w->attempts[0] * (size_t)(w->attempt_count - 1));
    w->attempt_count--;
    return 1;
}

extern "C" int ffsNextConnectionAttemptReport(FfsUserContext_t *ctx, FfsConnectionAttemptReport *out)
{
    FfsConnectionAttempt a;
    // The pointers are tested before the attempt is taken, so a call with a null argument does not
    // lose an entry.
    if (!ctx || !out || !ffsGetNextConnectionAttempt(ctx, &a))
        return 0;
    memset(out, 0, sizeof *out);
    snprintf(out->ssid, sizeof out->ssid, "%s", a.ssid);
    out->security = a.security;
    out->state = a.state;
    // An attempt without a failure code is reported with an empty string instead of passing a null
    // pointer to %s.
    snprintf(out->code, sizeof out->code, "%s", a.failure.code ? a.failure.code : "");
    return 1;
}
