// The HTTPS time query. One managed connection, made when first needed and
// kept between rounds; every failure closes it and waits (10 s when the
// connection could not be made or the name did not resolve, 2 to 128 s
// otherwise) before the next round; no failure stops the machine.
#include "network/ztntp.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/conn/tcp_connection.h"
#include "core/datastore/ds_request.h"
#include "core/models/models.h"
#include "network/sntpc.h"
#include "platform/time_calibration.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

#define ZTNTP_LOG(level, ...) msg_debug(0, 21, (level), __func__, __LINE__, __VA_ARGS__)
#define ZTNTP_PUSH(...) msg_push_log(4, __func__, __LINE__, __VA_ARGS__)

namespace {

// The name-resolution failures of a managed connection.
constexpr int k_dns_err_first = 1000, k_dns_err_last = 1009;

// State shared by the timer, the connection callbacks and the message handler. counter and target
// form the current wait, and state says what its end means: the next attempt in ZTNTP_WAITING, a
// missing answer in ZTNTP_CONNECTED.
struct Query {
    int state = ZTNTP_START;
    int counter = 0;
    int target = 0;
    // Nonzero from a successful tcp_connection_start until a callback or a stop clears it. It
    // keeps the timer from starting the same connection again on each tick spent in ZTNTP_CONNECT.
    int connecting = 0;
    int initial_wait = 1;
    // Negative means no timer is registered; stop_zt_ntp tests this before adding one.
    int timer = -1;
    tcp_connection *conn = nullptr;
    std::string host;
    bool host_loaded = false;
};

Query g;

// Reads the host from the JSON file once and caches it. A missing file or key is cached too, as an
// empty string, so the file is read again only after ztntp_reset.
const char *host_name()
{
    if (!g.host_loaded) {
        g.host_loaded = true;
        std::string path = orva_path(TIME_SERVICES_PATH);
        json_object *root = jso_from_file(path.c_str());
        const char *h = root ? jso_obj_get_string_origin(root, "ztntp_host") : nullptr;
        // h points into root, so the text has to be copied before root is freed.
        g.host = h ? h : "";
        jso_free_obj(root);
        if (g.host.empty())
            ZTNTP_LOG(3, "[ZTNTP]no time service host in %s", TIME_SERVICES_PATH);
    }
    return g.host.c_str();
}

// Begins a new wait by zeroing the counter that zt_ntp_timer advances once per tick. Callers set
// g.state themselves to say what the wait is for.
void wait_for(int seconds)
{
    g.counter = 0;
    g.target = seconds > 86400 ? 86400 : seconds;
}

// Gives 2 to 128: the remainder is 0 to 126, plus 2. Reseeding from the microsecond clock spreads
// the retries.
int random_short()
{
    std::srand(static_cast<unsigned>(orva_get_us() % 1000000));
    return 2 + std::rand() % 127;
}

// Closes the connection but keeps the object in g.conn, so the next round starts the same object
// again instead of building one. Only ztntp_reset frees it.
void close_conn()
{
    if (g.conn)
        ztssl_conn_close(g.conn);
}

void stop_timer()
{
    if (g.timer >= 0 && inet_del_timer(g.timer) != 0)
        ZTNTP_LOG(3, "[ZTNTP]Delete timer error.");
    g.timer = -1;
}

int on_connected(tcp_connection *c);
int on_readable(tcp_connection *c);
int on_failed(tcp_connection *c);

// One tick of the state machine. A round goes START, WAITING, CONNECT, and then on_connected moves
// it to CONNECTED; an answer, a failure or a time-out leads back to WAITING. With initial_wait 1,
// the first tick sets the wait, the second finds counter 1 equal to target 1, and the third
// connects.
void zt_ntp_timer(void *)
{
    switch (g.state) {
    case ZTNTP_START:
        wait_for(g.initial_wait);
        g.state = ZTNTP_WAITING;
        break;
    case ZTNTP_WAITING:
        close_conn();
        if (g.counter == g.target)
            g.state = ZTNTP_CONNECT;
        break;
    // The state stays here while the connection is being made; on_connected or on_failed moves it
    // on. A failure to create or start the connection is handled below with a wait of 10.
    case ZTNTP_CONNECT: {
        bool failed = false;
        if (!g.conn) {
            g.conn = tcp_connection_new(host_name(), ZTNTP_PORT, 1, ZTNTP_CA_PATH, on_connected, on_readable,
                                        on_failed, nullptr);
            if (g.conn) {
                // The clock may still be wrong: dates do not count.
                ztssl_conn_tolerate_cert_time(g.conn);
            } else {
                ZTNTP_LOG(3, "[ZTNTP]New ztntp connection failed., retry in [%d]s.", 10);
                failed = true;
            }
        }
        if (!failed && !g.connecting) {
            if (tcp_connection_start(g.conn) == -1) {
                ZTNTP_LOG(3, "[ZTNTP]Start ztntp connection failed, retry in [%d]s.", 10);
                failed = true;
            } else {
                g.connecting = 1;
            }
        }
        if (failed) {
            wait_for(10);
            g.state = ZTNTP_WAITING;
        }
        break;
    }
    case ZTNTP_CONNECTED:
        ZTNTP_LOG(1, "[ZTNTP]Connect success, wait valid data.");
        // on_connected set the target to 10, so this is the deadline for the answer. Once it
        // passes, the round is given up and retried after a random wait.
        if (g.counter >= g.target) {
            close_conn();
            wait_for(random_short());
            g.state = ZTNTP_WAITING;
        }
        break;
    default:
        g.state = ZTNTP_START;
        break;
    }
    // Runs after the switch, so a wait begun inside this tick already counts 1 when the next tick
    // looks at it.
    g.counter = (g.counter + 1) % 86400;
}

// Copies a fixed-size field that may fill its array without a terminator; strnlen keeps the read
// inside the array.
std::string text_of(const char *field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

// Sized for the worst case url_encode insists on, three bytes per character plus the terminator.
// For "a b" that is 10 bytes, of which 5 remain after the resize: "a%20b".
std::string encoded(const std::string &s)
{
    std::string out(s.size() * 3 + 1, '\0');
    int n = url_encode(s.c_str(), out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Sends the request as soon as the connection is up. Success starts the answer deadline in
// ZTNTP_CONNECTED; a request that cannot be built or sent ends the round with a random wait.
int on_connected(tcp_connection *c)
{
    g.connecting = 0;
    static char req[ZTNTP_PATH_MAX + 512];
    int n = ztntp_build_request(host_name(), req, sizeof req);
    if (n < 0) {
        ZTNTP_LOG(3, "[ZTNTP]get_request_params failed.");
    } else if (ztssl_conn_send(c, req, n) < 1) {
        ZTNTP_LOG(3, "[ZTNTP]Failed to send http msg.");
    } else {
        ZTNTP_LOG(1, "[ZTNTP]send %d data success:%s.", n, req);
        wait_for(10);
        g.state = ZTNTP_CONNECTED;
        return 0;
    }
    close_conn();
    wait_for(random_short());
    g.state = ZTNTP_WAITING;
    return -1;
}

// The first non-empty read settles the round, because ztntp_handle_answer closes the connection
// whatever it finds. An empty or failed read changes neither state nor counter, so the deadline in
// zt_ntp_timer keeps running.
int on_readable(tcp_connection *c)
{
    static char buf[ZTNTP_RECV_MAX + 1];
    int n = ztssl_conn_recv(c, buf, ZTNTP_RECV_MAX);
    if (n < 0) {
        ZTNTP_LOG(3, "[ZTNTP]receive data error:%d.", n);
        return -1;
    }
    if (n == 0)
        return 0;
    return ztntp_handle_answer(buf, static_cast<size_t>(n));
}

int on_failed(tcp_connection *c)
{
    g.connecting = 0;
    // Taken before the close, since it selects the wait below: 1000 to 1009 gives 10, anything
    // else a random one.
    int err = c ? c->error_type : 0;
    close_conn();
    ZTNTP_LOG(2, "[ZTNTP]connection failed: %d", err);
    wait_for(err >= k_dns_err_first && err <= k_dns_err_last ? 10 : random_short());
    g.state = ZTNTP_WAITING;
    return 0;
}

// Takes milliseconds and returns 0 both when the clock was set and when it was already close
// enough, so either counts as a successful round.
int sync_system_time(int64_t ms)
{
    int64_t secs = ms / 1000;
    int64_t now = static_cast<int64_t>(orva_time(nullptr));
    // A difference of exactly 300 seconds is still left alone; 301 in either direction sets the
    // clock.
    if (secs - now <= 300 && now - secs <= 300) {
        ZTNTP_LOG(1, "[ZTNTP]no need to sync time.");
        return 0;
    }
    if (orva_set_time(static_cast<time_t>(secs)) != 0) {
        ZTNTP_LOG(3, "[ZTNTP]ntp set time error.");
        return -1;
    }
    ZTNTP_PUSH("[ZTNTP]ntp sync from server.");
    // Announced only when the clock was really changed. The source is this module's own, which
    // neither branch of stop_zt_ntp acts on, so the message does not stop the query.
    TimeCalibration m{TIME_CAL_RESULT_SET, TIME_CAL_SRC_ZTNTP};
    uint8_t b[TIME_CALIBRATION_LEN];
    time_calibration_encode(&m, b);
    msg_send(MSG_TIME_CALIBRATION, b, sizeof b);
    return 0;
}

} // namespace

extern "C" {

// Only init is filled in: it attaches the message handler, and the querying itself begins when a
// message asks for it.
const ds_module_desc ztntp_main = {
    .name = "ztntp",
    .init = ztntp_init,
    .check = nullptr,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 0,
    .watches = nullptr,
};

// Percent-encodes every byte except letters, digits and - . _ *, and returns the length without
// the terminator. The buffer must hold the worst case even if less would do: 3 input bytes need
// 10.
int url_encode(const char *in, char *out, size_t out_size)
{
    if (!in || !out) {
        ZTNTP_LOG(3, "[ZTNTP]url_encode error.");
        return -1;
    }
    size_t len = std::strlen(in);
    if (out_size < len * 3 + 1)
        return -1;
    static const char k_hex[] = "0123456789ABCDEF";
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15 after the shift; 0xE4
        // becomes %E4.
        unsigned char ch = static_cast<unsigned char>(in[i]);
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
            ch == '.' || ch == '_' || ch == '*') {
            out[o++] = static_cast<char>(ch);
        } else {
            out[o++] = '%';
            out[o++] = k_hex[ch >> 4];
            out[o++] = k_hex[ch & 15];
        }
    }
    out[o] = '\0';
    return static_cast<int>(o);
}

// Checks the answer in order: a JSON object, error_code present and zero, a result object, then
// ntpTime. The first check that fails decides the return value. error_code is written only for a
// nonzero code, ms only on success.
int ztntp_answer_parse(const char *data, size_t len, int64_t *ms, int *error_code)
{
    if (!data)
        return ZTNTP_ANSWER_IGNORED;
    std::string text(data, strnlen(data, len));
    // Skips the HTTP headers by looking for the first brace followed by a quote; the status line
    // is not examined.
    size_t start = text.find("{\"");
    if (start == std::string::npos)
        return ZTNTP_ANSWER_IGNORED;
    json_object *root = jso_from_string_len(text.c_str() + start, text.size() - start);
    if (!root || !json_object_is_type(root, json_type_object)) {
        jso_free_obj(root);
        return ZTNTP_ANSWER_IGNORED;
    }
    int rc = ZTNTP_ANSWER_OK;
    int64_t code = 0;
    json_object *result = nullptr;
    if (!jso_get(root, "error_code") || jso_obj_get_int(root, "error_code", &code) != 0) {
        rc = ZTNTP_ANSWER_NO_ERROR_CODE;
    } else if (code != 0) {
        if (error_code)
            *error_code = static_cast<int>(code);
        rc = ZTNTP_ANSWER_ERROR_CODE;
    } else if (!(result = jso_get(root, "result")) || !json_object_is_type(result, json_type_object)) {
        rc = ZTNTP_ANSWER_NO_RESULT;
    } else if (!jso_get(result, "ntpTime")) {
        rc = ZTNTP_ANSWER_NO_TIME;
    }
    // result belongs to root and must not be used after this; the time is read from text, which is
    // a separate copy.
    jso_free_obj(root);
    if (rc != ZTNTP_ANSWER_OK)
        return rc;
    // The key with its quotes and colon is 10 characters, hence the offset. strtoll needs digits
    // after it: "ntpTime":1700000000999 gives that number, while a quoted value gives 0 and so
    // ZTNTP_ANSWER_BAD_TIME.
    size_t at = text.find("\"ntpTime\":", start);
    long long v = at == std::string::npos ? 0 : std::strtoll(text.c_str() + at + 10, nullptr, 10);
    if (v == 0)
        return ZTNTP_ANSWER_BAD_TIME;
    if (ms)
        *ms = v;
    return ZTNTP_ANSWER_OK;
}

// Builds the GET request from four datastore records and returns its length, or -1 if a record
// cannot be read or the text does not fit.
int ztntp_build_request(const char *host, char *out, size_t out_size)
{
    ZtManageInfo z{};
    ZtHeader h{};
    SystemSys sys{};
    DeviceInfo d{};
    if (!host || !out || ds_read(ZT_MANAGE_INFO_PATH, &z, sizeof z) == 0 ||
        ds_read("/zt_header/zt_header", &h, sizeof h) == 0 || ds_read(SYSTEM_SYS_PATH, &sys, sizeof sys) == 0 ||
        ds_read(DEVICE_INFO_INFO_PATH, &d, sizeof d) == 0) {
        msg_debug(0, 21, 3, "get_request_params", __LINE__, "[ZTNTP]read ds info failed.");
        return -1;
    }
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02X-%02X-%02X-%02X-%02X-%02X", z.mac[0], z.mac[1], z.mac[2], z.mac[3], z.mac[4],
                  z.mac[5]);
    char fw_id[33];
    // Each pass writes two digits and a terminator, which the next pass overwrites; 16 bytes make
    // 32 digits plus the last terminator, 33 in all.
    for (int i = 0; i < 16; i++)
        std::snprintf(fw_id + 2 * i, 3, "%02x", h.fw_id[i]);
    std::string path = "/getNtpTime?deviceId=" + encoded(text_of(z.dev_id, sizeof z.dev_id)) +
                       "&mac=" + encoded(mac) + "&deviceName=" + encoded(text_of(z.dev_name, sizeof z.dev_name)) +
                       "&alias=" + encoded(text_of(sys.dev_alias, sizeof sys.dev_alias)) +
                       "&model=" + encoded(text_of(d.device_model, sizeof d.device_model)) +
                       "&hwVer=" + encoded(text_of(z.hw_ver, sizeof z.hw_ver)) + "&fwId=" + encoded(fw_id) +
                       "&fwVer=" + encoded(text_of(d.sw_version, sizeof d.sw_version)) + " HTTP/1.1";
    // The limit covers the query string and the trailing " HTTP/1.1" together.
    if (path.size() >= ZTNTP_PATH_MAX)
        return -1;
    int n = std::snprintf(out, out_size,
                          "GET %s\r\nHOST: %s\r\nUser-Agent: device/IPC\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n",
                          path.c_str(), host);
    // snprintf returns the length it wanted, so a value of out_size or more means the request was
    // cut short and must not be sent.
    return n > 0 && static_cast<size_t>(n) < out_size ? n : -1;
}

// Ends the round for every outcome. After a success the next query waits 13665 to 20864 seconds,
// roughly four to six hours; otherwise it waits 2 to 128.
int ztntp_handle_answer(const char *data, size_t len)
{
    int64_t ms = 0;
    int code = 0;
    int r = ztntp_answer_parse(data, len, &ms, &code);
    switch (r) {
    case ZTNTP_ANSWER_IGNORED: ZTNTP_LOG(2, "[ZTNTP]Data ignored."); break;
    case ZTNTP_ANSWER_NO_ERROR_CODE: ZTNTP_LOG(2, "[ZTNTP]parse error_code failed."); break;
    case ZTNTP_ANSWER_ERROR_CODE: ZTNTP_LOG(2, "[ZTNTP]error code:%d.", code); break;
    case ZTNTP_ANSWER_NO_RESULT: ZTNTP_LOG(2, "[ZTNTP]result does not exist."); break;
    case ZTNTP_ANSWER_NO_TIME: ZTNTP_LOG(2, "[ZTNTP]ntpTime does not exist."); break;
    case ZTNTP_ANSWER_BAD_TIME: ZTNTP_LOG(2, "[ZTNTP]Time str transfer to long error."); break;
    default: ZTNTP_LOG(1, "[ZTNTP]ntp time:%" PRId64 ".", ms); break;
    }
    bool ok = r == ZTNTP_ANSWER_OK && sync_system_time(ms) == 0;
    if (ok) {
        std::srand(static_cast<unsigned>(orva_get_us() % 1000000));
        wait_for(13665 + std::rand() % 7200);
    } else {
        wait_for(random_short());
    }
    g.state = ZTNTP_WAITING;
    close_conn();
    return ok ? 0 : -1;
}

int ztntp_init(void)
{
    if (msg_attach_handler(MSG_TIME_CALIBRATION, stop_zt_ntp) != 0) {
        ZTNTP_LOG(3, "[ZTNTP]msg_attach_handler fail");
        return -1;
    }
    ZTNTP_PUSH("[ZTNTP]Init over");
    return 0;
}

// Also starts the query, despite its name. A date set by hand or a successful SNTP sync stops it,
// and a failed SNTP sync starts it. A repeated failure finds the timer registered and leaves the
// running round undisturbed; other messages are ignored.
int stop_zt_ntp(uint32_t, const void *data, uint32_t len)
{
    TimeCalibration m{};
    if (time_calibration_decode(data, len, &m) != 0) {
        std::printf("[warning] !mbuf || mlen != sizeof(TIME_CALIBRATION), return ERROR.\n");
        return -1;
    }
    if (m.source == TIME_CAL_SRC_SET_DATE || (m.source == TIME_CAL_SRC_SNTP && m.result == TIME_CAL_RESULT_SET)) {
        stop_timer();
        // Stopping may interrupt an attempt, and a flag left set would keep the next run from
        // starting the connection.
        g.connecting = 0;
        close_conn();
        ZTNTP_LOG(1, "[ZTNTP]stopped by source %u", m.source);
    } else if (m.source == TIME_CAL_SRC_SNTP && m.result == TIME_CAL_RESULT_FAILED && g.timer < 0) {
        g.state = ZTNTP_START;
        g.counter = 0;
        g.target = 0;
        g.connecting = 0;
        g.initial_wait = 1;
        g.timer = inet_add_timer(zt_ntp_timer, nullptr, 1, -1);
        if (g.timer < 0)
            ZTNTP_LOG(3, "[ZTNTP]add timer failed");
        else
            ZTNTP_LOG(1, "[ZTNTP]started");
    }
    return 0;
}

void ztntp_get_state(ztntp_state_view *out)
{
    if (!out)
        return;
    out->state = g.state;
    out->counter = g.counter;
    out->target = g.target;
    out->connecting = g.connecting;
    out->timer_running = g.timer >= 0;
    out->has_connection = g.conn != nullptr;
}

const char *ztntp_host(void)
{
    return host_name();
}

// The timer goes first, since its callback uses the connection freed next. The fresh Query also
// forgets the cached host, so the next use reads the file again.
void ztntp_reset(void)
{
    stop_timer();
    if (g.conn)
        ztssl_conn_free(g.conn);
    g = Query{};
}

} // extern "C"
