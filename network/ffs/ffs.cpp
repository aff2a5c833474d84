// The module `ffs` (see ffs.h).
#include "network/ffs/ffs.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <json-c/json.h>

#include "cloud/cloud_models.h"
#include "cloud/cloud_msgs.h"
#include "cloud/http_client.h"
#include "cloud/http_head.h"
#include "cloud/vorn_care/cloud_token.h"
#include "cloud/webservice_bind.h"
#include "core/conn/tcp_connection.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "network/ffs/ffs_model.h"
#include "network/ffs/ffs_port.h"
#include "network/nifc.h"
#include "network/onboarding.h"
#include "network/wlan/wlan_manager.h"
#include "platform/bytes.h"
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

// A macro rather than a function, so that __func__ and __LINE__ name the place that logs.
#define FFS_LOG(level, ...) msg_push_log((level), __func__, __LINE__, __VA_ARGS__)

namespace {

const uint32_t k_accept_kind = CLOUD_OUT_KIND_SERVICE_TOKEN_ANY;
const uint32_t k_token_req_kind = 1;
const uint32_t k_bind_notice_kind = 5;
const int k_answer_buf = 4096;
const int k_read_size = 2048;
// Limit for both plain and chunked answer bodies. Buffers that hold a body have one byte more, for
// the closing NUL.
const uint32_t k_body_max = 1024;
const int k_request_max = 1024;

// The exchange a connection carries.
enum Exchange { EX_SDAE = 1, EX_STATE = 2, EX_FINISHED = 3 };

// The token for the cloud service together with the server it is valid for.
// ffs_cloud_client_msg_notify_callback fills it, token_valid judges it, and the exchanges take
// host, port and token from it.
struct ServiceToken {
    vorn_care_token t;           // token, URL, host, port, valid, lifetime, time stamp
    uint32_t last_request = 0;   // uptime of the last token request
    // True from a sent request until a token arrives. last_request counts only while this is set,
    // so the first request after boot or after a new token is not held back.
    bool requested = false;
    uint32_t accept_kind = k_accept_kind;
    uint32_t request_kind = k_token_req_kind;
};

// The state of one binding run, worked on by the event loop once the provisioning thread has
// handed over. The usual path is WAIT_URL, WAIT_TOKEN, SDAE, POLL_STATE, ACCOUNT, FINISHED, DONE.
// Answers and messages change `state` and ask for a tick, and bind_step acts on the new state. A
// poll answer of DONE jumps straight to the last step, and FALLBACK takes over when a state runs
// out of tries.
struct Context {
    int timer;
    char account_token[128];
    char email[65];
    char friendly_name[128];
    char account_id[33];
    char session_token[128];
    char token_signature[128];
    char alexa_endpoint[64];
    char webservice_url[512];
    int url_received;
    // Set when an SDAE exchange is opened. The first POLL_STATE step clears it and pauses three
    // seconds instead of polling at once.
    int sdae_sent;
    int outcome;        // 1 linking, 2 linked, 3 done, -1 error
    int state;
    int prev_state;
    ServiceToken *token;
    tcp_connection *conn;
    // Steps in a row that found the state unchanged. Reaching FFS_RETRY_MAX ends the binding.
    int retry;
    // Separate count for the waiting states, which hold `retry` at 0 so that they may last longer
    // than FFS_RETRY_MAX steps. It restarts at a state change.
    int attempts;
    // Answer collection of the open exchange.
    Exchange exchange;
    char answer[k_answer_buf + 1];
    int answer_len;
    int reads;
    // Device identity for the exchanges.
    char dev_id[41];
    char device_type[101];
    char device_model[65];
    // Twelve hex digits without separators and the NUL, exactly 13 bytes.
    char device_mac[13];
};

// The timer must start as -1, because 0 counts as a live handle. With a zeroed context the first
// cloud_reset would delete timer 0, which is not ours.
Context g = [] {
    Context c{};
    c.timer = -1;
    return c;
}();
ServiceToken g_token;
std::atomic<int> g_enabled{0};
// Makes onboarding a one-time affair: it stays set after a run ends, so a second start status is
// refused. The console command does not look at it.
std::atomic<int> g_started{0};
std::atomic<int> g_running{0};
std::atomic<int> g_setup_joined{0};
std::atomic<int> g_cloud_started{0};
// Differs from g_running, which drops as soon as provisioning itself is over. This one stays set
// until the thread has released its context, and it is what keeps cmd_start from running two
// threads.
std::atomic<int> g_thread_alive{0};
// Allows one return to the soft access point, shared by the thread's failure path and onboarding
// status 2. Whichever comes first uses it up. The fallback of the bind machine does not depend on
// it.
int g_fallback_once = 1;
// The session token and gateway are written by the provisioning thread
// while the loop may read them for logging or a console restart.
std::mutex g_ctx_mutex;

void send_u32(uint32_t id, uint32_t v)
{
    msg_send(id, &v, sizeof v);
}

void led(uint32_t state)
{
    send_u32(MSG_LED_STATE, state);
}

// Copies at most size - 1 characters and terminates the result, so a 33-byte field keeps 32. A
// null source gives an empty string. The source needs no NUL if it has at least size - 1 readable
// bytes.
void copy_text(char *dst, size_t size, const char *src)
{
    if (!size)
        return;
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n)
        memcpy(dst, src, n);
    dst[n] = '\0';
}

void close_conn()
{
    if (g.conn) {
        ztssl_conn_free(g.conn);
        g.conn = nullptr;
    }
}

void bind_step(void *);

// Replaces the pending step instead of adding one, so one bind_step timer is outstanding at a
// time. A later tick_now therefore cuts this wait short.
void arm_seconds(uint32_t s)
{
    if (g.timer >= 0)
        inet_del_timer(g.timer);
    g.timer = inet_add_timer(bind_step, nullptr, s, 1);
}

void tick_now()
{
    if (g.timer >= 0)
        inet_del_timer(g.timer);
    g.timer = inet_add_high_precision_timer(bind_step, nullptr, 100, 1);
}

// Stops the machine: no timer, no connection, counters at zero. The session token, account data,
// device identity and service token stay as they are, so a console restart does not lose them
// here.
void cloud_reset()
{
    if (g.timer >= 0)
        inet_del_timer(g.timer);
    g.timer = -1;
    g.state = FFS_BIND_IDLE;
    g.prev_state = FFS_BIND_IDLE;
    g.retry = 0;
    g.attempts = 0;
    g_cloud_started = 0;
    close_conn();
}

// Back to the soft access point: onboarding not finished, Wi-Fi reset.
void fallback_to_softap()
{
    SystemOnboardingStatus st{};
    ds_read(ONBOARDING_STATUS_PATH, &st, sizeof st);
    // The record is read first and written back whole, so that the change touches this one field.
    st.finished = 0;
    ds_write(ONBOARDING_STATUS_PATH, &st, sizeof st);
    msg_send(MSG_RESET_WIFI, nullptr, 0);
}

// ---- service token

void token_request(int force)
{
    uint32_t now = get_sys_uptime();
    // The unsigned difference stays right when the uptime counter wraps. The bind machine calls
    // this once a second while it waits, and this check thins those calls out to one request per
    // interval.
    if (g_token.requested && now - g_token.last_request < CLOUD_TOKEN_REQ_MIN_INTERVAL_S)
        return;
    uint8_t buf[CLOUD_CLIENT_CTRL_LEN];
    if (cloud_token_req_pack(FFS_SERVICE_NAME, force, buf, sizeof buf) < 0)
        return;
    // The packed message carries its kind in the first four bytes, little-endian. It is
    // overwritten here with the kind kept in g_token.
    put_le32(buf, g_token.request_kind);
    msg_send(MSG_CLOUD_CLIENT_CTRL, buf, sizeof buf);
    g_token.requested = true;
    g_token.last_request = now;
    FFS_LOG(4, "[FFS]send token req msg to cloud client\n");
}

// Not a pure test: without a usable token it also asks for one, within the rate limit. The caller
// just tries again on its next step.
int token_valid()
{
    if (g_token.t.valid && vorn_care_token_valid_at(&g_token.t, get_sys_uptime()))
        return 1;
    token_request(0);
    return 0;
}

// ---- binding

int renew_device_config()
{
    wlan_manager_set_init_status(0, 0, 1, 1, -1);
    wlan_manager_save_config();
    onboarding_mark_finished();

    CloudBind bind{};
    ds_read(CLOUD_BIND_PATH, &bind, sizeof bind);
    copy_text(bind.username, sizeof bind.username, g.email);
    copy_text(bind.account_id, sizeof bind.account_id, g.account_id);
    ds_advanced_write(CLOUD_BIND_PATH, &bind, sizeof bind, DS_FLAG_NOTIFY | DS_FLAG_SAVE);

    CloudDeviceStatus ds{};
    ds_read(CLOUD_DEVICE_STATUS_PATH, &ds, sizeof ds);
    ds.bind_status = 1;
    ds_advanced_write(CLOUD_DEVICE_STATUS_PATH, &ds, sizeof ds, DS_FLAG_NOTIFY | DS_FLAG_SAVE);

    // The name is optional in the LINKED answer. Without one the device keeps the alias it has.
    if (g.friendly_name[0]) {
        SystemSys sys{};
        ds_read("/system/sys", &sys, sizeof sys);
        copy_text(sys.dev_alias, sizeof sys.dev_alias, g.friendly_name);
        ds_advanced_write("/system/sys", &sys, sizeof sys, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
    }

    // The root account keeps its password: one derived from the owner's
    // e-mail and the MAC (both easy to learn) would be a guessable login.
    // The owner sets one through the application.

    FfsBind fb{1};
    ds_advanced_write(FFS_BIND_PATH, &fb, sizeof fb, DS_FLAG_SAVE);
    led(30);
    uint8_t ctrl[CLOUD_CLIENT_CTRL_LEN];
    cloud_client_ctrl_pack(k_bind_notice_kind, ctrl, sizeof ctrl);
    msg_send(MSG_CLOUD_CLIENT_CTRL, ctrl, sizeof ctrl);
    send_u32(MSG_FFS_PROGRESS, FFS_PROGRESS_BOUND);
    return 0;
}

// ---- exchanges

int send_request(const char *head, const char *body)
{
    int hl = (int)strlen(head), bl = body ? (int)strlen(body) : 0;
    if (ztssl_conn_send(g.conn, head, hl) != hl)
        return -1;
    if (bl && ztssl_conn_send(g.conn, body, bl) != bl)
        return -1;
    return 0;
}

int post(const char *path, const char *body)
{
    char head[k_request_max];
    int n = snprintf(head, sizeof head,
                     "POST %s HTTP/1.1\r\nHost:%s\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                     "Cache-Control: no-cache\r\n\r\n",
                     path, g_token.t.host, "application/json; charset=utf-8", (int)strlen(body));
    // snprintf returns the length it needed, not what it wrote. A result of 1024 or more means
    // that the head was cut, and a cut head must not be sent.
    if (n < 0 || n >= (int)sizeof head) {
        FFS_LOG(3, "[FFS]Not enough buffer.");
        return -1;
    }
    return send_request(head, body);
}

// Hands the cloud the signed session token together with the device's identity and service token.
// The region URL and the Alexa endpoint are left out when unknown, not sent empty.
int sdae_request()
{
    json_object *o = json_object_new_object();
    json_object_object_add(o, "sessionToken", json_object_new_string(g.session_token));
    json_object_object_add(o, "signature", json_object_new_string(g.token_signature));
    json_object_object_add(o, "deviceId", json_object_new_string(g.dev_id));
    json_object_object_add(o, "deviceType", json_object_new_string(g.device_type));
    json_object_object_add(o, "deviceMac", json_object_new_string(g.device_mac));
    json_object_object_add(o, "deviceToken", json_object_new_string(g_token.t.token));
    json_object_object_add(o, "model", json_object_new_string(g.device_model));
    if (g.url_received && g.webservice_url[0])
        json_object_object_add(o, "regionUrl", json_object_new_string(g.webservice_url));
    if (g.alexa_endpoint[0])
        json_object_object_add(o, "alexaEventGatewayEndpoint", json_object_new_string(g.alexa_endpoint));
    int r = post(FFS_SDAE_PATH, json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN));
    // The serialized text belongs to the object, so the object may be released only after post has
    // sent it. The values added to it go with it.
    json_object_put(o);
    return r;
}

int state_request()
{
    // URL encoding can turn one byte into three characters, as a space into %20. An id of 40
    // characters thus needs up to 120 and the NUL.
    char token[3 * CLOUD_OUT_TOKEN_LEN + 1], id[3 * 40 + 1];
    if (http_url_encode(g_token.t.token, token, sizeof token) < 0 || http_url_encode(g.dev_id, id, sizeof id) < 0)
        return -1;
    char head[k_request_max];
    int n = snprintf(head, sizeof head,
                     "GET %s?deviceToken=%s&deviceId=%s HTTP/1.1\r\nHost:%s\r\n"
                     "Content-Type: application/json; charset=utf-8\r\nCache-Control: no-cache\r\n\r\n",
                     FFS_STATE_PATH, token, id, g_token.t.host);
    if (n < 0 || n >= (int)sizeof head) {
        FFS_LOG(3, "[FFS]Not enough buffer.");
        return -1;
    }
    return send_request(head, nullptr);
}

int finished_request()
{
    json_object *o = json_object_new_object();
    json_object_object_add(o, "deviceId", json_object_new_string(g.dev_id));
    json_object_object_add(o, "deviceToken", json_object_new_string(g_token.t.token));
    int r = post(FFS_FINISHED_PATH, json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN));
    json_object_put(o);
    return r;
}

// Whatever the end of an exchange (answer, refusal, close), the
// connection goes and the machine steps at once.
void exchange_end()
{
    close_conn();
    tick_now();
}

int on_connected(tcp_connection *c)
{
    // An event from a connection that has already been replaced or closed must not touch the
    // current exchange. The other two callbacks check the same.
    if (c != g.conn)
        return 0;
    g.answer_len = 0;
    g.reads = 0;
    int r = -1;
    switch (g.exchange) {
    case EX_SDAE: r = sdae_request(); break;
    case EX_STATE: r = state_request(); break;
    case EX_FINISHED: r = finished_request(); break;
    }
    // The state is unchanged here, so the tick repeats the same exchange and counts it as a retry.
    if (r < 0)
        exchange_end();
    return 0;
}

// Turns a complete answer into the next state. The two parsers set g.state themselves when they
// accept the body, and otherwise the machine repeats its step.
void answer_done(const char *body)
{
    switch (g.exchange) {
    case EX_SDAE: g.outcome = ffs_sdae_answer(body) == 0 ? 1 : -1; break;
    case EX_STATE: g.outcome = ffs_state_answer(body); break;
    // The body is not looked at: a complete answer with status 200 is enough to finish.
    case EX_FINISHED:
        g.outcome = 3;
        g.state = FFS_BIND_DONE;
        break;
    }
}

// Collects the answer over as many reads as it takes and parses it from the start after each.
// exchange_end frees the connection, so `c` must not be used after that call.
int on_readable(tcp_connection *c)
{
    if (c != g.conn)
        return 0;
    int space = k_answer_buf - g.answer_len;
    if (space <= 0) {
        FFS_LOG(3, "[FFS]No enough space.");
        exchange_end();
        return 0;
    }
    // Reads no more than the buffer still holds. With 3000 bytes collected, 1096 are free and the
    // read asks for 1096 instead of 2048.
    int n = ztssl_conn_recv(c, g.answer + g.answer_len, space < k_read_size ? space : k_read_size);
    if (n <= 0) {
        FFS_LOG(3, "[FFS]ssl recv failed.");
        g.outcome = -1;
        exchange_end();
        return 0;
    }
    g.answer_len += n;
    g.reads++;
    char body[k_body_max + 1];
    uint32_t body_len = 0;
    int r = ffs_http_answer_parse(g.answer, (uint32_t)g.answer_len, body, sizeof body, &body_len);
    if (r == 0)
        return 0;   // more bytes to come
    if (r > 0)
        answer_done(body);
    else
        g.outcome = -1;
    exchange_end();
    return 0;
}

int on_failed(tcp_connection *c)
{
    if (c != g.conn)
        return 0;
    // A close before the whole answer arrived counts as a failed attempt.
    g.outcome = -1;
    exchange_end();
    return 0;
}

// Starts a TLS exchange with the token's server and returns before it is connected; on_connected
// then sends the request that g.exchange selects. That field and g.conn must be set before the
// start, because the callbacks rely on both. On failure g.conn is null and the caller's 15-second
// timer leads to the next try.
int open_exchange(Exchange ex)
{
    close_conn();
    g.exchange = ex;
    g.answer_len = 0;
    g.reads = 0;
    g.conn = tcp_connection_new(g_token.t.host, (uint32_t)g_token.t.port, 1, FFS_CLOUD_CA_PATH, on_connected,
                                on_readable, on_failed, nullptr);
    if (!g.conn || tcp_connection_start(g.conn) < 0) {
        close_conn();
        return -1;
    }
    return 0;
}

void webservice_bind_process()
{
    // Without an account token there is nothing to bind. The ACCOUNT state then repeats until its
    // retries run out.
    if (!g.account_token[0])
        return;
    FFS_LOG(4, "[FFS]account token received (%zu characters)", strlen(g.account_token));
    uint8_t buf[WEBSERVICE_TOKEN_LEN] = {};
    // The zero-filled buffer and the copy limit of one byte less leave the token terminated, and
    // no stack contents go out in the rest of the message.
    memcpy(buf, g.account_token, strnlen(g.account_token, sizeof buf - 1));
    msg_send(MSG_WEBSERVICE_BIND, buf, sizeof buf);
}

// The bind state machine; a timer callback on the event loop.
void bind_step(void *)
{
    // The timer that called us is spent. Forgetting its handle first keeps the arm functions below
    // from deleting it, or another timer that has taken over its number.
    g.timer = -1;
    if (!g_cloud_started) {
        arm_seconds(1);
        return;
    }
    // The first step in a state has retry 0 and each repeat adds one. A failing SDAE exchange is
    // thus opened FFS_RETRY_MAX times, and the step after that falls back without opening another.
    if (g.state == g.prev_state) {
        g.retry++;
    } else {
        g.retry = 0;
        g.attempts = 0;
    }
    g.prev_state = g.state;
    if (g.retry >= FFS_RETRY_MAX && g.state != FFS_BIND_FALLBACK) {
        FFS_LOG(3, "[FFS]retry reach max counts..., stop ffs bind\n");
        g.state = FFS_BIND_FALLBACK;
        tick_now();
        return;
    }
    switch (g.state) {
    case FFS_BIND_IDLE:
        arm_seconds(1);
        break;
    case FFS_BIND_WAIT_URL:
        // Waiting is limited by `attempts` here: the steps come one second apart, and the 60th
        // sets retry to the maximum, so the check after the switch falls back. The token is
        // requested already now, to have it ready for the next state. The reply to the URL message
        // moves the state on.
        g.retry = 0;
        token_request(0);
        msg_send(MSG_WEBSERVICE_URL, nullptr, 0);
        if (++g.attempts >= 60)
            g.retry = FFS_RETRY_MAX;
        arm_seconds(1);
        break;
    case FFS_BIND_WAIT_TOKEN:
        g.retry = 0;
        // An incoming token does not tick the machine; this check finds it within about a second.
        if (token_valid()) {
            g.state = FFS_BIND_SDAE;
            tick_now();
            break;
        }
        if (++g.attempts >= 60)
            g.retry = FFS_RETRY_MAX;
        arm_seconds(1);
        break;
    case FFS_BIND_SDAE:
        if (open_exchange(EX_SDAE) < 0)
            FFS_LOG(3, "[FFS]create ffs sdae connection failed");
        g.sdae_sent = 1;
        // Longest wait for an answer. The end of the exchange replaces this timer with a quick
        // tick. If nothing comes, the step runs again and open_exchange drops the old connection
        // first.
        arm_seconds(15);
        break;
    case FFS_BIND_POLL_STATE:
        // Gives the cloud three seconds to act on the SDAE request before the first poll. Later
        // steps skip this, and a LINKING answer leads to the next poll without the pause.
        if (g.sdae_sent) {
            g.sdae_sent = 0;
            g.attempts++;
            arm_seconds(3);
            break;
        }
        if (open_exchange(EX_STATE) < 0)
            FFS_LOG(3, "[FFS]create ffs state connection failed\n");
        if (g.attempts >= 15)
            g.retry = FFS_RETRY_MAX;
        arm_seconds(15);
        break;
    case FFS_BIND_ACCOUNT:
        webservice_bind_process();
        // The result comes as a message, not on a connection. ffs_webservice_notify_callback moves
        // on to FINISHED when the bind is reported done.
        arm_seconds(15);
        break;
    case FFS_BIND_FINISHED:
        if (open_exchange(EX_FINISHED) < 0)
            FFS_LOG(3, "[FFS]create ffs finished connection failed");
        arm_seconds(15);
        break;
    case FFS_BIND_DONE:
        renew_device_config();
        cloud_reset();
        FFS_LOG(4, "[FFS]ffs success.\n");
        // Returns past the retry check below, which could otherwise start the stopped machine
        // again. The same holds for the fallback case.
        return;
    case FFS_BIND_FALLBACK:
        FFS_LOG(3, "[FFS]go back to softAP mode\n");
        fallback_to_softap();
        cloud_reset();
        // Idle from here: a new provisioning run starts the machine again.
        return;
    default:
        FFS_LOG(3, "[FFS]unsupport state:%d", g.state);
        arm_seconds(15);
        break;
    }
    // Catches the waiting states that have used up their attempts in this very step. tick_now
    // replaces the timer armed in the switch.
    if (g.retry >= FFS_RETRY_MAX) {
        FFS_LOG(3, "[FFS]retry reach max counts..., stop ffs bind\n");
        g.state = FFS_BIND_FALLBACK;
        tick_now();
    }
}

// Runs on the loop: the provisioning thread hands over here.
void cloud_start_on_loop(void *)
{
    // The reset clears g_cloud_started, so it has to come first. With prev_state at IDLE the first
    // step sees a change of state and starts with fresh counters.
    cloud_reset();
    g_cloud_started = 1;
    g.state = FFS_BIND_WAIT_URL;
    g.prev_state = FFS_BIND_IDLE;
    tick_now();
}

// ---- provisioning thread

void *ffs_module_run(void *)
{
    printf("ffs start...\n");
    fflush(stdout);
    // On the heap and owned by this thread, which frees it on both ways out.
    FfsUserContext_t *ctx = (FfsUserContext_t *)calloc(1, sizeof(FfsUserContext_t));
    if (!ctx || ffsInitializeUserContext(ctx) != FFS_SUCCESS) {
        free(ctx);
        g_running = 0;
        g_thread_alive = 0;
        return nullptr;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    srand((unsigned)tv.tv_usec);
    ffsRaspbianWifiManagerStart(ctx);
    ffsWifiManagerPostScan(ctx, ffsStartWifiScanCallback);

    ffsWifiProvisioneeTask(ctx);
    int32_t pstate = 0;
    ffsGetProvisioningState(ctx, &pstate);
    {
        std::lock_guard<std::mutex> lk(g_ctx_mutex);
        FFS_LOG(4, "[FFS]session token %s, alexa gateway %s", g.session_token[0] ? "present" : "absent",
                g.alexa_endpoint[0] ? "present" : "absent");
    }
    g_running = 0;
    if (g_setup_joined && g_fallback_once)
        led(33);

    // The order matters: the session token is signed and the bind machine started only if
    // provisioning ended in the done state. From a successful call on, the event loop carries the
    // work.
    int ok = pstate == FFS_STATE_DONE && ffs_provisioning_succeeded_with(ctx) == 0;
    if (!ok) {
        FFS_LOG(3, "ffs onboarding failed. go back to softap mode");
        if (g_setup_joined && g_fallback_once) {
            g_fallback_once = 0;
            fallback_to_softap();
        }
        send_u32(MSG_FFS_PROGRESS, FFS_PROGRESS_FAILED);
    }

    // The Wi-Fi manager works with the context, so it is stopped and its pending operation awaited
    // before the context is torn down and freed.
    ffsWifiManagerStop(ctx, ffsDeinitializeWifiManagerCallback);
    ffsWaitWifiOperation(ctx);
    ffsDeinitializeUserContext(ctx);
    free(ctx);
    printf("ffs finished\n");
    fflush(stdout);
    // Comes last, because from here on cmd_start may launch another thread.
    g_thread_alive = 0;
    return nullptr;
}

int start_thread()
{
    // Set before the thread exists. Set afterwards, it could overwrite the 0 of a thread that has
    // already finished and block later console starts.
    g_thread_alive = 1;
    pthread_t t;
    pthread_attr_t a;
    pthread_attr_init(&a);
    // Nobody joins the thread, so it has to release its own resources when it ends.
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    int r = pthread_create(&t, &a, ffs_module_run, nullptr);
    pthread_attr_destroy(&a);
    if (r != 0) {
        g_thread_alive = 0;
        g_running = 0;
        FFS_LOG(3, "create ffs thread error");
        return -1;
    }
    pthread_setname_np(t, "ffs");
    return 0;
}

// ---- console

int cmd_start(json_object *)
{
    if (g_thread_alive) {
        FFS_LOG(2, "[FFS]provisioning is running");
        return -1;
    }
    // Drops a binding that may still be in progress from an earlier run. Unlike the onboarding
    // status, the console may start provisioning again and again, as long as no thread is alive.
    cloud_reset();
    g_started = 1;
    g_running = 1;
    return start_thread();
}

const dms_cmd_entry k_cmds[] = {{"start", cmd_start}};
const dms_cmd_table k_cmd_tables[] = {{"ffs", k_cmds, 1}};
const dms_cmd_object k_cmd_object = {"ffs", k_cmd_tables, 1};

// ---- module

int ffs_init()
{
    // The reset must come before the assignment: it needs the old timer and connection handles,
    // which the fresh context overwrites.
    cloud_reset();
    g = Context{};
    g.timer = -1;
    g_token = ServiceToken{};
    g.token = &g_token;
    g_enabled = 0;
    return 0;
}

int ffs_reload(ds_change_notice *)
{
    return 0;
}

int ffs_start()
{
    g_enabled = 0;
    msg_attach_handler(MSG_ONBOARDING_STATUS, ffs_onboarding_status_callback);
    msg_attach_handler(MSG_DMS_CMD, ffs_dms_cmd_handle);
    msg_attach_handler(CLOUD_CLIENT_OUT_MSG, ffs_cloud_client_msg_notify_callback);
    msg_attach_handler(MSG_WEBSERVICE_RESULT, ffs_webservice_notify_callback);
    return 0;
}

int ffs_stop()
{
    g_enabled = 0;
    msg_detach_handler(MSG_DMS_CMD, ffs_dms_cmd_handle);
    msg_detach_handler(CLOUD_CLIENT_OUT_MSG, ffs_cloud_client_msg_notify_callback);
    msg_detach_handler(MSG_WEBSERVICE_RESULT, ffs_webservice_notify_callback);
    return 0;
}

const ds_watch k_watches[] = {{"/system/sys", DS_WATCH_RELOAD}};

// Returns null when the key is missing or its value is not a string. The text belongs to the
// object, so copy it before the object is released.
const char *json_text(json_object *o, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_string))
        return nullptr;
    return json_object_get_string(v);
}

} // namespace

extern "C" const ds_module_desc ffs_main = {
    .name = "ffs",
    .init = ffs_init,
    .check = nullptr,
    .reload = ffs_reload,
    .start = ffs_start,
    .stop = ffs_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 1,
    .watches = k_watches,
};

extern "C" void ffs_register(void)
{
    models_register_module("ffs", &ffs_main);
}

extern "C" int ffs_onboarding_status_callback(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != 4) {
        FFS_LOG(3, "[FFS]ffs_onboarding_status_callback invalid param");
        return -1;
    }
    // Status 1 starts provisioning, 2 ends it, and other values are ignored.
    uint32_t v = get_le32((const uint8_t *)data);
    if (v == 1) {
        g_enabled = 1;
        if (g_started) {
            FFS_LOG(2, "ffs onboarding only support once time");
            return -1;
        }
        g_started = 1;
        g_running = 1;
        cloud_reset();
        return start_thread();
    }
    if (v == 2) {
        if (g_running)
            g_running = 0;
        if (g_setup_joined) {
            led(33);
            // The thread's failure path checks the same flag, so a run that fails and is then
            // ended resets the Wi-Fi once, not twice.
            if (g_fallback_once) {
                g_fallback_once = 0;
                fallback_to_softap();
            }
        }
    }
    return 0;
}

extern "C" int ffs_cloud_client_msg_notify_callback(uint32_t, const void *data, uint32_t len)
{
    CloudNotifyMsg m;
    if (!data || len != CLOUD_CLIENT_OUT_LEN || cloud_notify_msg_parse((const uint8_t *)data, len, &m) < 0)
        return -1;
    // Messages for other services or of another kind are not errors, just not ours.
    if (m.kind != g_token.accept_kind || strcmp(m.service_id, FFS_SERVICE_NAME) != 0)
        return 0;
    char host[VORN_CARE_URL_MAX + 1] = {};
    int32_t port = 0;
    // Parsed into locals before the old token is cleared, so a bad URL leaves the token in use as
    // it was.
    if (parse_server_url(m.service_url, host, sizeof host, &port) < 0) {
        FFS_LOG(3, "[FFS]parse url failed: %s", m.service_url);
        return 0;
    }
    vorn_care_token &t = g_token.t;
    memset(&t, 0, sizeof t);
    copy_text(t.url, sizeof t.url, m.service_url);
    copy_text(t.host, sizeof t.host, host);
    // A port of 0 after parsing means none was given, and the HTTPS default applies.
    t.port = port ? port : 443;
    t.timestamp = m.time_obtained;
    t.expire = m.validity;
    t.valid = 1;
    copy_text(t.token, sizeof t.token, m.token);
    g_token.last_request = 0;
    // Lifts the rate limit: when this token runs out, the next request goes out at once.
    g_token.requested = false;
    FFS_LOG(4, "[FFS]service token received for %s:%d", t.host, t.port);
    return 0;
}

extern "C" int ffs_webservice_notify_callback(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != sizeof(WebServiceResultMsg)) {
        FFS_LOG(3, "[FFS]ffs_webservice_url_callback invalid param");
        return -1;
    }
    const uint8_t *p = (const uint8_t *)data;
    // The URL starts at byte 0 and takes 513 bytes, the account id follows at 513 with 34. That
    // ends at 547, and the next multiple of four is 548, where the two flags begin.
    uint32_t bind_done = get_le32(p + 548), url_valid = get_le32(p + 552);
    // Both parts count only in the state that waits for them, so a late or repeated result changes
    // nothing.
    if (g.state == FFS_BIND_WAIT_URL && url_valid == 1) {
        char url[513];
        copy_text(url, sizeof url, (const char *)p);
        copy_text(g.webservice_url, sizeof g.webservice_url, url);
        g.url_received = 1;
        FFS_LOG(4, "[FFS]g_ffs_ctx.webservice_url=%s", g.webservice_url);
        g.state = FFS_BIND_WAIT_TOKEN;
        tick_now();
    } else if (g.state == FFS_BIND_ACCOUNT && bind_done == 1) {
        char id[34];
        copy_text(id, sizeof id, (const char *)p + 513);
        copy_text(g.account_id, sizeof g.account_id, id);
        g.state = FFS_BIND_FINISHED;
        tick_now();
    }
    return 0;
}

extern "C" int ffs_dms_cmd_handle(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_cmd_object);
}

extern "C" int ffs_provisioning_running(void)
{
    return g_running;
}

extern "C" void ffs_set_setup_joined(void)
{
    g_setup_joined = 1;
}

extern "C" int ffs_store_session_token(const char *token)
{
    // A token that does not fit is refused, not cut, since a shortened one would be worthless. The
    // longest accepted has 127 characters. The endpoint below follows the same rule with 63.
    if (!token || strlen(token) > sizeof g.session_token - 1)
        return -1;
    std::lock_guard<std::mutex> lk(g_ctx_mutex);
    copy_text(g.session_token, sizeof g.session_token, token);
    return 0;
}

extern "C" int ffs_store_alexa_endpoint(const char *endpoint)
{
    if (!endpoint || strlen(endpoint) > sizeof g.alexa_endpoint - 1)
        return -1;
    std::lock_guard<std::mutex> lk(g_ctx_mutex);
    copy_text(g.alexa_endpoint, sizeof g.alexa_endpoint, endpoint);
    return 0;
}

// Signs the session token, gathers the device identity and hands over to the event loop. A failure
// at any step returns -1 before the timer is set, so the bind machine does not start with half the
// data.
extern "C" int ffs_provisioning_succeeded_with(FfsUserContext_t *ctx)
{
    {
        std::lock_guard<std::mutex> lk(g_ctx_mutex);
        if (!g.session_token[0])
            return -1;
        uint8_t der[160];
        FfsStream_t in = ffsCreateInputStream((const uint8_t *)g.session_token, (uint32_t)strlen(g.session_token));
        FfsStream_t sig = ffsCreateOutputStream(der, sizeof der);
        if (ffsSignPayload(ctx, &in, &sig) != FFS_SUCCESS)
            return -1;
        char b64[sizeof g.token_signature + 4];
        // Refuses a signature whose text exceeds 127 characters. Padded Base64 makes 124
        // characters of 93 bytes but 128 of 94.
        if (ffsEncodeBase64(der, sig.write, b64, sizeof b64) < 0 || strlen(b64) > sizeof g.token_signature - 1)
            return -1;
        copy_text(g.token_signature, sizeof g.token_signature, b64);
        printf("signature:\"%s\"\n", g.token_signature);
        fflush(stdout);
    }
    ZtManageInfo zi{};
    if (ds_read(ZT_MANAGE_INFO_PATH, &zi, sizeof zi) < 0) {
        FFS_LOG(3, "[FFS]Read factory info error");
        return -1;
    }
    DeviceBasicInfo bi{};
    if (ds_read(DEVICE_INFO_BASIC_PATH, &bi, sizeof bi) < 0) {
        FFS_LOG(3, "[FFS]read device basic info failed");
        return -1;
    }
    // Runs on the provisioning thread without the lock, so it has to be finished before the timer
    // below lets the loop read these fields.
    copy_text(g.dev_id, sizeof g.dev_id, zi.dev_id);
    copy_text(g.device_type, sizeof g.device_type, bi.device_type);
    copy_text(g.device_model, sizeof g.device_model, bi.device_model);
    snprintf(g.device_mac, sizeof g.device_mac, "%02X%02X%02X%02X%02X%02X", bi.mac[0], bi.mac[1], bi.mac[2], bi.mac[3],
             bi.mac[4], bi.mac[5]);
    // The loop owns the context from here.
    inet_add_high_precision_timer(cloud_start_on_loop, nullptr, 1, 1);
    led(5);
    return 0;
}

// Returns 1 with the body terminated and its length set, 0 if more bytes are needed, and -1 if the
// answer cannot be used. It keeps nothing between calls, so the caller passes the whole answer so
// far each time.
extern "C" int ffs_http_answer_parse(const char *buf, uint32_t len, char *body, uint32_t size, uint32_t *body_len)
{
    if (!buf || !body || size < 2 || !body_len)
        return -1;
    http_head_scan scan{};
    if (!http_head_scan_feed(&scan, (const uint8_t *)buf, len)) {
        // The status line can be judged before the head is complete.
        const void *eol = memchr(buf, '\n', len);
        // A refusal is reported as soon as the first line is there, without waiting for the rest.
        // Until then the answer is merely incomplete.
        if (eol) {
            http_head_info info{};
            if (http_head_parse(buf, (uint32_t)((const char *)eol - buf), &info) < 0) {
                FFS_LOG(3, "[FFS]Failed to parse first line of http resp.");
                return -1;
            }
            if (info.status != 200) {
                FFS_LOG(3, "[FFS]error: HTTP status code of http resp is not OK:%d.\n", info.status);
                return -1;
            }
        }
        return 0;
    }
    http_head_info info{};
    if (http_head_parse(buf, scan.head_len, &info) < 0) {
        FFS_LOG(3, "[FFS]Failed to parse first line of http resp.");
        return -1;
    }
    if (info.status != 200) {
        FFS_LOG(3, "[FFS]error: HTTP status code of http resp is not OK:%d.\n", info.status);
        return -1;
    }
    const char *b = buf + scan.head_len;
    uint32_t have = len - scan.head_len;
    if (info.chunked) {
        uint32_t n = 0;
        // The limit is the smaller of the caller's buffer and 1025 bytes, so a larger buffer does
        // not raise the body limit.
        int r = ffs_http_dechunk(b, have, body, size < k_body_max + 1 ? size : k_body_max + 1, &n);
        if (r < 0) {
            FFS_LOG(3, "[FFS]error: no enough space.\n");
            return -1;
        }
        if (r == 0)
            return 0;
        if (n == 0) {
            FFS_LOG(3, "[FFS]error: no body is found.\n");
            return -1;
        }
        *body_len = n;
        return 1;
    }
    // A body that ends only with the connection is not supported: without a length its end could
    // not be told from a broken transfer.
    if (info.other_encoding || !info.has_length) {
        FFS_LOG(3, "[FFS]Content-Length is absent from http resp.");
        return -1;
    }
    // The test for zero and below comes first, so the casts after it see a positive number. One
    // byte of the buffer is kept for the NUL.
    if (info.content_length <= 0 || (uint32_t)info.content_length > size - 1 ||
        (uint32_t)info.content_length > k_body_max) {
        FFS_LOG(3, "[FFS]No enough space.");
        return -1;
    }
    // With a head of 120 bytes and a length of 50, 169 bytes still wait and 170 complete the
    // answer. Bytes beyond that are ignored.
    if (have < (uint32_t)info.content_length)
        return 0;
    memcpy(body, b, (size_t)info.content_length);
    body[info.content_length] = '\0';
    *body_len = (uint32_t)info.content_length;
    return 1;
}

extern "C" int ffs_sdae_answer(const char *body)
{
    json_object *o = body ? json_tokener_parse(body) : nullptr;
    if (!o || !json_object_is_type(o, json_type_object)) {
        FFS_LOG(3, "[FFS]buf is not json string.\n");
        // Releasing a null object is harmless in json-c, so a failed parse needs no case of its
        // own.
        json_object_put(o);
        return -1;
    }
    json_object *st = nullptr;
    int r = -1;
    if (!json_object_object_get_ex(o, "status", &st)) {
        FFS_LOG(3, "[FFS]ffs sdae no status.\n");
    } else if (json_object_is_type(st, json_type_int) && json_object_get_int64(st) == 0) {
        g.state = FFS_BIND_POLL_STATE;
        r = 0;
    }
    json_object_put(o);
    return r;
}

// Returns 1 while linking, 2 once linked, 3 when done, and -1 for an answer that cannot be used.
// Only LINKED and DONE change g.state; after the others the machine polls again until its retries
// run out.
extern "C" int ffs_state_answer(const char *body)
{
    json_object *o = body ? json_tokener_parse(body) : nullptr;
    if (!o || !json_object_is_type(o, json_type_object)) {
        FFS_LOG(3, "[FFS]buf is not json string.\n");
        json_object_put(o);
        return -1;
    }
    int r = -1;
    const char *state = json_text(o, "state");
    if (!state) {
        FFS_LOG(3, "[FFS]no state.\n");
    } else if (strcmp(state, "LINKING") == 0) {
        r = 1;
    } else if (strcmp(state, "LINKED") == 0) {
        const char *token = json_text(o, "accountToken"), *email = json_text(o, "email");
        const char *name = json_text(o, "friendlyName");
        if (!token) {
            FFS_LOG(3, "[FFS]no accountToken.\n");
        } else if (!email) {
            FFS_LOG(3, "[FFS]no email.\n");
        } else if (strlen(token) >= sizeof g.account_token || strlen(email) >= sizeof g.email) {
            FFS_LOG(3, "[FFS]account fields too long.\n");
        } else {
            copy_text(g.account_token, sizeof g.account_token, token);
            copy_text(g.email, sizeof g.email, email);
            if (name) {
                copy_text(g.friendly_name, sizeof g.friendly_name, name);
                FFS_LOG(4, "[FFS]get friendlyName:%s\n", g.friendly_name);
            } else {
                // Clears a name from an earlier run, so that renew_device_config does not write it
                // as the alias.
                g.friendly_name[0] = '\0';
            }
            g.state = FFS_BIND_ACCOUNT;
            r = 2;
        }
    } else if (strcmp(state, "DONE") == 0) {
        g.state = FFS_BIND_DONE;
        r = 3;
    }
    // The strings found above live inside this object, so it is released after they have been
    // copied.
    json_object_put(o);
    return r;
}

extern "C" int ffs_bind_state(void)
{
    return g.state;
}

extern "C" int ffs_retry_count(void)
{
    return g.retry;
}

extern "C" const char *ffs_owner_email(void)
{
    return g.email;
}

extern "C" const char *ffs_token_signature(void)
{
    return g.token_signature;
}

extern "C" void ffs_reset_for_test(void)
{
    // ffs_init renews the context and the token but leaves the run flags alone, so those are set
    // back here one by one.
    ffs_init();
    g_started = 0;
    g_running = 0;
    g_setup_joined = 0;
    g_fallback_once = 1;
}

extern "C" void ffs_set_bind_state_for_test(int state)
{
    // Arms no timer and leaves prev_state as it is, so the next step treats this as an ordinary
    // change of state.
    g.state = state;
}
