// The SNTP client and the date actions of module "system".
//
// One query at a time over UDP to one server of a table of ten: entry 0 is
// the configured "/system/ntp" server, entries 1 to 9 are the product's
// fixed servers (TIME_SERVICES_PATH). A one-second timer counts down to the
// next action; while trying, the wait doubles up to 24 s (attempts 4, 7, 13,
// 25, 25 ... s apart) and walks through the table; after a success the next
// query is a day later.
#include "network/sntpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/datastore/ds_request.h"
#include "core/models/model_desc.h"
#include "core/models/models.h"
#include "network/network_models.h"
#include "platform/time_calibration.h"
#include "platform/dns_query.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

// Keeps the system clock right by asking time servers and by taking dates from requests. The tick
// in timer_cb leads to attempt, which sends at once through socket_setting or first resolves a
// name and sends from dns_ok; sock_handle passes the answer to sntpc_handle_reply, which sets the
// clock and marks the client synced. These steps share the one Client object g, whose countdown
// and state decide what the next tick does. sntpc_init has to run before sntpc_start because it
// fills the fixed server entries; later, sntpc_reload turns changed records into restarts or a
// mode switch.
#define SNTPC_LOG(level, ...) msg_debug(0, 14, (level), __func__, __LINE__, __VA_ARGS__)
#define SNTPC_PUSH(...) msg_push_log(4, __func__, __LINE__, __VA_ARGS__)

namespace {

// ---- data model

const ds_option_desc k_interval_opts[] = {MD_I32(SntpIntervalConfig, silent_retry_interval, 0)};
// The descriptors nest: table, section, segment, option. The literal 1 in the section and in the
// table is the length of the array named after it, so it has to grow with that array.
const ds_segment_desc k_interval_seg[] = {
    MD_SEG("interval_config", DS_LIMIT_RO, DS_ACCESS_ADMIN, SntpIntervalConfig, k_interval_opts)};
const ds_section_desc k_interval_sec[] = {{"interval_config", 1, k_interval_seg}};
const ds_table_desc k_tables[] = {{"interval_config", DS_ATTR_STATIC, 0, 0, 1, k_interval_sec}};

// Each path here has its own branch in sntpc_reload; a path added without a branch there would
// have no effect.
const ds_watch k_watches[] = {
    {SYSTEM_BASIC_PATH, DS_WATCH_RELOAD},
    {SYSTEM_NTP_PATH, DS_WATCH_RELOAD},
    {CLOUD_STORAGE_UPLOAD_ENABLE_PATH, DS_WATCH_RELOAD},
    {WAN_STATUS_PATH, DS_WATCH_RELOAD},
};

// ---- state

struct Server {
    std::string host;
    // 1 when the host does not parse as a dotted IPv4 address and therefore needs a DNS lookup
    // before sending.
    int is_name = 0;
    uint32_t addr_be = 0;   // resolved address, 0 = not cached
};

// The whole client state. Default member values are the state before sntpc_init, and sntpc_reset
// goes back to them by assigning a new object.
struct Client {
    Server servers[SNTPC_SERVER_COUNT];
    // Entry to ask next. socket_setting advances it as soon as a request is out, so it no longer
    // names the server being waited for; sent_index does.
    int index = 0;
    // Entry that gave the last accepted time; the daily query starts there instead of at a random
    // one.
    int last_good = 0;
    int sent_index = -1;     // entry the open request went to
    // Destination of the latest request in network byte order; a reply from another address is
    // refused.
    uint32_t last_addr_be = 0;
    uint32_t timing_mode = 0;
    std::string zone_id;
    int state = 0;
    // Ticks left before timer_cb acts. The tick that finds 0 does the work, so a value of 3 means
    // action on the fourth tick.
    int countdown = 0;
    int retry_interval = 3;
    int dns_pending = 0;
    // Entry being resolved, -1 for none. The DNS callbacks compare it with their own index to drop
    // answers to an abandoned lookup.
    int dns_index = -1;
    std::string dns_name;
    int silent_retry_interval = 30;
    // One-shot permission for sntpc_boot_set_date; an SNTP success or a set_date request that gets
    // past its first checks withdraws it.
    int boot_set_date_allowed = 1;
    // Last link state seen, kept so that sntpc_reload can tell a link that comes up from a
    // repeated notice.
    int link_up = 0;
    int sock = -1;
    int sock_watch = -1;
    int timer = -1;
};

Client g;

// addr_be may be null when only the yes or no matters; it is written only on success, in network
// byte order.
bool is_ipv4_literal(const std::string &s, uint32_t *addr_be)
{
    in_addr a{};
    if (s.empty() || inet_pton(AF_INET, s.c_str(), &a) != 1)
        return false;
    if (addr_be)
        *addr_be = a.s_addr;
    return true;
}

std::string addr_text(uint32_t addr_be)
{
    char buf[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = addr_be;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

void set_server(int i, const char *host)
{
    Server &s = g.servers[i];
    s.host = host ? host : "";
    if (i == 0 && s.host.empty())
        s.host = "0.0.0.0";
    s.is_name = is_ipv4_literal(s.host, nullptr) ? 0 : 1;
    s.addr_be = 0;
}

// Entries 1 to 9 from the product data; a missing file leaves them empty
// (each then fails as a name that does not resolve).
void load_fixed_servers()
{
    std::string path = orva_path(TIME_SERVICES_PATH);
    json_object *root = jso_from_file(path.c_str());
    json_object *list = root ? jso_get(root, "sntp_servers") : nullptr;
    for (int i = 1; i < SNTPC_SERVER_COUNT; i++) {
        // Entry 0 belongs to the configured server, so array element 0 lands in entry 1 and
        // element 8 in entry 9.
        json_object *e = list ? jso_array_get_idx(list, static_cast<size_t>(i - 1)) : nullptr;
        const char *h = e ? jso_get_string_origin(e) : nullptr;
        set_server(i, h ? h : "");
    }
    if (!list)
        SNTPC_LOG(3, "[SNTPC]no fixed servers in %s", TIME_SERVICES_PATH);
    // Freeing the tree here is fine for the table because set_server has copied the host texts
    // into its own strings.
    jso_free_obj(root);
}

int read_upload_enable()
{
    uint32_t v = 0;
    // A failed or short read counts as "upload off", so the date actions stay usable.
    if (ds_read(CLOUD_STORAGE_UPLOAD_ENABLE_PATH, &v, sizeof v) != static_cast<int>(sizeof v))
        return 0;
    return v != 0;
}

// Returns 0 when the record can't be read, which callers treat like a missing link, since they
// test for 1.
int link_status_now()
{
    WanStatus ws{};
    if (ds_read(WAN_STATUS_PATH, &ws, sizeof ws) == 0)
        return 0;
    return ws.link_status;
}

void send_calibration(uint32_t result, uint32_t source)
{
    TimeCalibration m{result, source};
    uint8_t b[TIME_CALIBRATION_LEN];
    time_calibration_encode(&m, b);
    msg_send(MSG_TIME_CALIBRATION, b, sizeof b);
}

// Stops and frees the lookup by name, so dns_name has to stay intact until both calls are done.
// Clearing dns_pending also makes a late callback return without effect.
void cancel_dns()
{
    if (g.dns_pending && !g.dns_name.empty()) {
        dns_query_stop(g.dns_name.c_str());
        dns_query_free(g.dns_name.c_str());
    }
    g.dns_pending = 0;
    g.dns_index = -1;
    g.dns_name.clear();
}

void close_socket()
{
    // A running lookup is dropped too: otherwise its dns_ok would open a new socket after the
    // client was meant to be idle.
    cancel_dns();
    if (g.sock >= 0) {
        // The watch is removed before the close, so the event loop does not keep a descriptor
        // number that the system may hand out again.
        inet_del_socket(g.sock);
        close(g.sock);
    }
    g.sock = -1;
    g.sock_watch = -1;
}

void next_index()
{
    g.index = g.index >= SNTPC_SERVER_COUNT - 1 ? 0 : g.index + 1;
}

void sock_handle(int fd, void *);

// Opens a fresh socket and sends the request; the index moves on whatever
// happens.
void socket_setting(uint32_t addr_be)
{
    // Starting with a new socket drops late answers to the previous request. Unlike close_socket,
    // this leaves a pending lookup alone.
    if (g.sock >= 0) {
        inet_del_socket(g.sock);
        close(g.sock);
        g.sock = -1;
        g.sock_watch = -1;
    }
    // Remembered before next_index runs, so that a success is credited to the entry that was
    // asked.
    g.sent_index = g.index;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1, buf = 32768;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        msg_push_log(2, __func__, __LINE__, "[SNTPC]Set sock opt error.");
        if (fd >= 0)
            close(fd);
        next_index();
        return;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf) != 0) {
        msg_push_log(2, __func__, __LINE__, "[SNTPC]Set sock rcv buf error.");
        close(fd);
        next_index();
        return;
    }
    // Only after the watch exists are fd and watch stored in g; the failure paths before that
    // close fd themselves and leave g without a socket. The next try then comes from the timer.
    int watch = inet_add_socket(fd, sock_handle, nullptr, 0);
    if (watch < 0) {
        msg_push_log(2, __func__, __LINE__, "[SNTPC]Inet add socket error.");
        close(fd);
        next_index();
        return;
    }
    g.sock = fd;
    g.sock_watch = watch;
    uint8_t req[SNTPC_REQUEST_LEN];
    sntp_request_build(req);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(SNTPC_PORT);
    to.sin_addr.s_addr = addr_be;
    // A failed send is only logged. The socket stays open and the countdown leads to the next
    // entry, just as with a server that does not answer.
    if (sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
        SNTPC_LOG(2, "[SNTPC]send to %s failed: %s", addr_text(addr_be).c_str(), strerror(errno));
    g.last_addr_be = addr_be;
    // Has to come before next_index, because the log reads the host through g.index.
    SNTPC_PUSH("[SNTPC]send svr: %s(ip:%d)", g.servers[g.index].host.c_str(), static_cast<int>(addr_be));
    next_index();
}

// Continues attempt once the name is resolved. user carries the entry's index, and a callback that
// does not match the pending lookup is ignored.
void dns_ok(uint32_t addr_be, void *user)
{
    int i = static_cast<int>(reinterpret_cast<intptr_t>(user));
    if (!g.dns_pending || i != g.dns_index)
        return;
    // Copied because dns_name is cleared before the name is used for the free call and the log.
    std::string name = g.dns_name;
    g.dns_pending = 0;
    g.dns_index = -1;
    g.dns_name.clear();
    dns_query_free(name.c_str());
    g.servers[i].addr_be = addr_be;
    SNTPC_PUSH("[SNTPC]Sntp Dns Qurey (%s->%s) success.", name.c_str(), addr_text(addr_be).c_str());
    // The address is used once: the next use of the entry resolves again.
    g.servers[i].addr_be = 0;
    // retry_ntp_process can pick another index while a lookup runs; setting it back makes
    // socket_setting record and log the entry the address belongs to.
    g.index = i;
    socket_setting(addr_be);
}

// Gives up on the entry but sends nothing itself; the following entry is tried when the countdown
// next runs out.
void dns_fail(void *user, int error_type)
{
    int i = static_cast<int>(reinterpret_cast<intptr_t>(user));
    if (!g.dns_pending || i != g.dns_index)
        return;
    SNTPC_LOG(2, "[SNTPC]Sntp Dns Query of %s failed: %d", g.dns_name.c_str(), error_type);
    dns_query_free(g.dns_name.c_str());
    g.dns_pending = 0;
    g.dns_index = -1;
    g.dns_name.clear();
    // The index is moved only if it still points at the failed entry, so a restart that chose
    // another one in the meantime is not skipped over.
    if (g.index == i)
        next_index();
}

// Makes one try with the entry at g.index. Without a link it returns with the index unchanged, and
// the timer keeps calling it at the growing interval.
void attempt()
{
    if (link_status_now() != 1) {
        SNTPC_LOG(0, "[SNTPC]no link, no query");
        return;
    }
    if (g.index == 0 && g.servers[0].host == "0.0.0.0")
        g.index = 1;
    Server &s = g.servers[g.index];
    uint32_t addr = 0;
    if (!s.is_name && is_ipv4_literal(s.host, &addr)) {
        socket_setting(addr);
        return;
    }
    if (s.addr_be) {
        addr = s.addr_be;
        s.addr_be = 0;
        socket_setting(addr);
        return;
    }
    if (g.dns_pending)
        return;
    // The lookup is recorded before it starts, so a callback arriving during the start call would
    // already pass the check in dns_ok or dns_fail.
    g.dns_pending = 1;
    g.dns_index = g.index;
    g.dns_name = s.host;
    if (dns_query_start(s.host.c_str(), dns_ok, dns_fail, reinterpret_cast<void *>(static_cast<intptr_t>(g.index))) !=
        0) {
        g.dns_pending = 0;
        g.dns_index = -1;
        g.dns_name.clear();
        next_index();
    }
}

// Gives 1 to 9, never the configured entry 0: a random value of 17 leaves 8 modulo 9 and so
// selects entry 9.
int random_fixed_index()
{
    return std::rand() % (SNTPC_SERVER_COUNT - 1) + 1;
}

void timer_cb(void *);

// Does nothing when a timer already runs, so restarts cannot stack up timers that would count down
// twice as fast.
int add_timer()
{
    if (g.timer < 0)
        g.timer = inet_add_timer(timer_cb, nullptr, 1, -1);
    return g.timer < 0 ? -1 : 0;
}

// Prepares a new round of tries but sends nothing; the callers run attempt next. Since the start
// is a random fixed entry, the configured server comes later: from entry 7 the order is 7, 8, 9,
// 0, which reaches it after 4 + 7 + 13 = 24 s if each request goes out unanswered.
void process_reset()
{
    g.state = SNTPC_TRYING;
    add_timer();
    g.countdown = 3;
    g.retry_interval = 3;
    g.index = random_fixed_index();
}

// Full start: besides the reset it forgets the last good server and drops a pending lookup, which
// would otherwise make attempt return early for a name.
void process_start()
{
    std::srand(static_cast<unsigned>(orva_time(nullptr)) ^ static_cast<unsigned>(orva_get_us()));
    process_reset();
    g.last_good = 0;
    cancel_dns();
    attempt();
}

// Ends both sources of activity. sntpc_reload takes a missing socket together with a missing timer
// as the sign that process_start is needed.
void process_stop()
{
    close_socket();
    if (g.timer >= 0)
        inet_del_timer(g.timer);
    g.timer = -1;
}

void retry_ntp_process()
{
    SNTPC_PUSH("[SNTPC]retry ntp process");
    process_reset();
    attempt();
}

void timer_cb(void *)
{
    if (g.countdown > 0) {
        g.countdown--;
        return;
    }
    // The time for the last request is up, so its socket and any unfinished lookup go before a new
    // try; a pending lookup would block attempt.
    close_socket();
    // The day after a success is over: go back to trying, with the server that worked last and the
    // shortest interval.
    if (g.state == SNTPC_SYNCED) {
        g.state = SNTPC_TRYING;
        g.countdown = 3;
        g.retry_interval = 3;
        g.index = g.last_good;
    } else if (g.state == SNTPC_MANUAL) {
        // The countdown stays 0 and the timer keeps ticking here without sending, until a switch
        // to NTP mode resets it.
        return;
    } else {
        // Doubles from 3 to 6, 12 and 24; 48 would exceed 30, so the interval then stays at 24.
        if (g.retry_interval * 2 <= 30)
            g.retry_interval *= 2;
        g.countdown = g.retry_interval;
    }
    attempt();
}

void sock_handle(int fd, void *)
{
    uint8_t buf[SNTPC_REQUEST_LEN];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    // The buffer holds just the basic packet; recvfrom cuts a longer datagram to that length, so
    // extra fields behind it do not matter.
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n < 0) {
        // Nothing to read or an interrupted call is no failure: the request stays open and the
        // countdown is not touched.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        g.countdown = 3;
        return;
    }
    sntpc_handle_reply(buf, static_cast<size_t>(n), from.sin_addr.s_addr);
}

int set_clock(time_t t, uint32_t source)
{
    (void)source;
    return orva_set_time(t);
}

// The "seconds_from_1970" of an action's parameters: 0 with the value, or
// the action's error code.
int param_seconds(json_object *param, int64_t *out)
{
    if (!param || !json_object_is_type(param, json_type_object))
        return SNTPC_ERR_PARAM;
    if (!jso_get(param, "seconds_from_1970"))
        return SNTPC_ERR_MISSING_SECONDS;
    if (jso_obj_get_int(param, "seconds_from_1970", out) != 0)
        return SNTPC_ERR_BAD_SECONDS;
    // The clock's seconds are 32 bits wide ("clock_status", SNTP).
    if (*out > static_cast<int64_t>(UINT32_MAX))
        return SNTPC_ERR_BAD_SECONDS;
    return 0;
}

} // namespace

extern "C" {

// Carries only the data model. sntpc_main below has the behaviour and no tables; sntpc_start reads
// the values through SNTP_CONFIG_PATH.
const ds_module_desc sntp_config_data_model = {
    .name = "sntp_config",
    .init = nullptr,
    .check = nullptr,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = md::count(k_tables),
    .tables = k_tables,
    .watch_count = 0,
    .watches = nullptr,
};

const ds_module_desc sntpc_main = {
    .name = "sntpc",
    .init = sntpc_init,
    .check = nullptr,
    .reload = sntpc_reload,
    .start = sntpc_start,
    .stop = sntpc_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = md::count(k_watches),
    .watches = k_watches,
};

void sntp_request_build(uint8_t out[SNTPC_REQUEST_LEN])
{
    std::memset(out, 0, SNTPC_REQUEST_LEN);
    out[0] = 0x1b;   // leap indicator 0, version 3, mode 3 (client)
}

int sntp_reply_parse(const uint8_t *data, size_t len, uint32_t *unix_seconds)
{
    // The transmit time stamp is the last 8 of the 48 bytes.
    if (!data || len < SNTPC_REQUEST_LEN)
        return -1;
    // The first byte holds leap indicator, version and mode from the top. For example, 0x1c gives
    // li 0 and version 3 and passes, while 0x24 gives version 4 and is refused. Leap indicator 3
    // means the server's own clock is not synchronised.
    unsigned li = data[0] >> 6, vn = (data[0] >> 3) & 7;
    if (li == 3 || vn < 1 || vn > 3)
        return -1;
    // Whole seconds, most significant byte first; the fraction in bytes 44 to 47 is dropped. Zero
    // means that no time was given.
    uint32_t tx = (uint32_t)data[40] << 24 | (uint32_t)data[41] << 16 | (uint32_t)data[42] << 8 | data[43];
    if (tx == 0)
        return -1;
    // Modulo 2^32: the times of NTP era 1 (from 2036) come out right too.
    if (unix_seconds)
        *unix_seconds = tx - SNTPC_NTP_EPOCH_DIFF;
    return 0;
}

// Takes the time only if the packet parses, comes from the address asked last and the clock
// accepts it. Each failure sets the countdown to 3 and leaves the socket open, so a proper answer
// can still arrive until the timer closes it four ticks later.
void sntpc_handle_reply(const uint8_t *data, size_t len, uint32_t from_be)
{
    uint32_t t = 0;
    if (sntp_reply_parse(data, len, &t) != 0) {
        SNTPC_LOG(2, "[SNTPC]reply of %zu bytes refused", len);
        g.countdown = 3;
        return;
    }
    SNTPC_PUSH("[SNTPC]recived from %d.", static_cast<int>(from_be));
    if (from_be != g.last_addr_be) {
        SNTPC_PUSH("[SNTPC]send ip: %d, recive ip: %d", static_cast<int>(g.last_addr_be), static_cast<int>(from_be));
        g.countdown = 3;
        return;
    }
    SNTPC_PUSH("[SNTPC]set time: %u", t);
    int r = set_clock(static_cast<time_t>(t), TIME_CAL_SRC_SNTP);
    if (r != 0) {
        SNTPC_PUSH("[SNTPC]sntpc time set ERROR: %d", r);
        g.countdown = 3;
        return;
    }
    SNTPC_LOG(1, "[SNTPC]sntpc time set");
    send_calibration(TIME_CAL_RESULT_SET, TIME_CAL_SRC_SNTP);
    // 86400 s is one day. The value is set together with the synced state, because timer_cb uses
    // the state to choose the last good server when the countdown ends.
    g.countdown = 86400;
    g.state = SNTPC_SYNCED;
    if (g.sent_index >= 0)
        g.last_good = g.sent_index;
    g.boot_set_date_allowed = 0;
    // Comes last, as it closes the socket whose handler may be running; sock_handle does not use
    // the descriptor after this call.
    close_socket();
}

int sntpc_init(void)
{
    load_fixed_servers();
    ds_register_get_json("system", "clock_status", "clock_status", sntpc_clock_status_get);
    ds_register_action("system", "set_date", sntpc_set_date);
    ds_register_action("system", "boot_set_date", sntpc_boot_set_date);
    if (msg_attach_handler(MSG_TIME_CALIBRATION, sntpc_time_calibration_cb) != 0)
        SNTPC_LOG(3, "[SNTPC]msg_attach_handler fail");

    orva_hwclock_s();
    uint32_t source = TIME_CAL_SRC_HWCLOCK;
    // If the time is still implausible after the hardware clock step, the modification date of a
    // file serves as a lower estimate until a better source answers. If that fails too, init
    // returns -1 without announcing a time.
    if (orva_time(nullptr) < SNTPC_MIN_PLAUSIBLE) {
        struct stat st{};
        std::string path = orva_path(SNTPC_FIXTIME_PATH);
        if (stat(path.c_str(), &st) != 0) {
            SNTPC_LOG(3, "[SNTPC]stat %s failed.", SNTPC_FIXTIME_PATH);
            return -1;
        }
        int r = set_clock(st.st_mtime, TIME_CAL_SRC_FILE_DATE);
        if (r != 0) {
            SNTPC_LOG(3, "[SNTPC]set time erro: %d", r);
            return -1;
        }
        source = TIME_CAL_SRC_FILE_DATE;
    }
    send_calibration(TIME_CAL_RESULT_SET, source);
    SNTPC_PUSH("[SNTPC]Init over");
    return 0;
}

int sntpc_start(void)
{
    SNTPC_LOG(1, "[SNTPC]sntpc start.");
    SystemBasic basic{};
    SystemNtp ntp{};
    if (ds_read(SYSTEM_BASIC_PATH, &basic, sizeof basic) == 0) {
        SNTPC_LOG(3, "[SNTPC]Sntpc read config err, init fail.");
        return -1;
    }
    if (ds_read(SYSTEM_NTP_PATH, &ntp, sizeof ntp) == 0) {
        SNTPC_LOG(3, "[SNTPC]Sntpc read config error, init fail.");
        return -1;
    }
    SntpIntervalConfig ic{};
    ds_read(SNTP_CONFIG_PATH, &ic, sizeof ic);
    // ic starts zeroed and the read result is not checked, so a failed read also ends in the
    // default of 30.
    g.silent_retry_interval = ic.silent_retry_interval > 0 ? ic.silent_retry_interval : 30;
    SNTPC_PUSH("[SNTPC]sntpc_silent_retry_intvl : %d s ", g.silent_retry_interval);
    // The record's text may fill its field without a terminator; strnlen bounds the copy.
    set_server(0, std::string(ntp.server, strnlen(ntp.server, sizeof ntp.server)).c_str());
    SNTPC_LOG(1, g.servers[0].is_name ? "[SNTPC]Sntpc: init server is domain name."
                                      : "[SNTPC]Sntpc: init server is not domain name.");
    g.timing_mode = basic.timing_mode;
    SNTPC_LOG(1, "[SNTPC]timing mode %u", static_cast<unsigned>(g.timing_mode));
    // Taken now so that the first WAN notice is compared with the real state and does not count as
    // a link coming up.
    g.link_up = link_status_now() == 1;
    if (g.timing_mode == 1) {
        process_start();
    } else {
        // Any mode other than 1 starts as manual, with neither timer nor socket.
        process_stop();
        g.state = SNTPC_MANUAL;
    }
    g.zone_id.assign(basic.zone_id, strnlen(basic.zone_id, sizeof basic.zone_id));
    SNTPC_PUSH("[SNTPC]Start over");
    return 0;
}

int sntpc_stop(void)
{
    // The query process keeps running: the clock matters while stopping.
    SNTPC_PUSH("[SNTPC]sntpc stop");
    return 0;
}

int sntpc_reload(ds_change_notice *notice)
{
    if (!notice)
        return -1;
    int rc = 0;
    if (ds_path_in_changed_list(notice->ids, notice->count, SYSTEM_BASIC_PATH)) {
        SystemBasic basic{};
        if (ds_read(SYSTEM_BASIC_PATH, &basic, sizeof basic) == 0) {
            SNTPC_LOG(3, "[SNTPC]Read config %s error, reload fail", SYSTEM_BASIC_PATH);
            return DS_ERR_INTERNAL;
        }
        // Collects a mode change and a zone change from the same notice, so that both lead to a
        // single retry.
        bool retry = false;
        if (basic.timing_mode != g.timing_mode) {
            if (basic.timing_mode == 0) {
                SNTPC_PUSH("[SNTPC]Set timing mode to MANUAL");
                g.state = SNTPC_MANUAL;
                g.timing_mode = 0;
            } else if (basic.timing_mode == 1) {
                SNTPC_PUSH("[SNTPC]Set timing mode to NTP");
                g.timing_mode = 1;
                // True after a manual start. If the mode was switched to manual later, the timer
                // still exists and the retry below is enough.
                if (g.sock < 0 && g.timer < 0)
                    process_start();
                retry = true;
            } else {
                // An unknown mode is reported as an error and the current one stays in force.
                rc = -1;
            }
        }
        std::string zone(basic.zone_id, strnlen(basic.zone_id, sizeof basic.zone_id));
        if (zone != g.zone_id) {
            SNTPC_PUSH("[SNTPC]system_basic.zone_id change");
            g.zone_id = zone;
            if (g.timing_mode == 1)
                retry = true;
        }
        if (retry)
            retry_ntp_process();
    }
    if (ds_path_in_changed_list(notice->ids, notice->count, SYSTEM_NTP_PATH)) {
        SystemNtp ntp{};
        if (ds_read(SYSTEM_NTP_PATH, &ntp, sizeof ntp) == 0) {
            SNTPC_LOG(3, "[SNTPC]Read config %s error, reload fail", SYSTEM_NTP_PATH);
            rc = -1;
        } else {
            std::string server(ntp.server, strnlen(ntp.server, sizeof ntp.server));
            if (server.empty())
                server = "0.0.0.0";
            if (server != g.servers[0].host) {
                SNTPC_PUSH("[SNTPC]system_ntp.server change");
                set_server(0, server.c_str());
                if (g.timing_mode == 1) {
                    // Stopping first closes the request sent to the old server, whose answer would
                    // otherwise be credited to the new entry 0.
                    process_stop();
                    process_start();
                }
            }
        }
    }
    if (ds_path_in_changed_list(notice->ids, notice->count, WAN_STATUS_PATH)) {
        int link = link_status_now();
        SNTPC_PUSH("[SNTPC]link_status change to :%d", link);
        // Only a link that comes up restarts trying, and only in NTP mode:
        // other notices of the record (and manual mode) leave the client be.
        if (link == 1 && !g.link_up && g.timing_mode == 1) {
            // Ends even a day-long wait: the next try comes on the fourth tick, with the index
            // where it was.
            g.countdown = 3;
            g.retry_interval = 3;
            g.state = SNTPC_TRYING;
        }
        g.link_up = link == 1;
    }
    if (ds_path_in_changed_list(notice->ids, notice->count, CLOUD_STORAGE_UPLOAD_ENABLE_PATH)) {
        SystemBasic basic{};
        if (read_upload_enable() && ds_read(SYSTEM_BASIC_PATH, &basic, sizeof basic) != 0 &&
            basic.timing_mode != 1) {
            // The mode is written to the record instead of g.timing_mode, so the switch goes
            // through the SYSTEM_BASIC_PATH branch above, which also starts the client.
            basic.timing_mode = 1;
            ds_advanced_write(SYSTEM_BASIC_PATH, &basic, sizeof basic, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
        }
    }
    return rc;
}

int sntpc_time_calibration_cb(uint32_t, const void *data, uint32_t len)
{
    TimeCalibration m{};
    if (time_calibration_decode(data, len, &m) != 0)
        return -1;
    // A time from the cloud postpones the next query to half a day from now, 43200 s. Other
    // sources, including this client's own messages, leave the countdown alone.
    if (m.result == TIME_CAL_RESULT_SET && m.source == TIME_CAL_SRC_CLOUD)
        g.countdown = 43200;
    return 0;
}

int sntpc_set_date(ds_request *req, json_object *param)
{
    if (!req || !param)
        return SNTPC_ERR_PARAM;
    // With upload enabled the request is answered as a success, but the clock is left alone.
    if (read_upload_enable())
        return 0;
    // Cleared before the parameters are checked, so even a malformed request ends the chance for
    // boot_set_date.
    g.boot_set_date_allowed = 0;
    int64_t secs = 0;
    int r = param_seconds(param, &secs);
    if (r != 0)
        return r;
    if (secs < SNTPC_MIN_PLAUSIBLE)
        return SNTPC_ERR_BAD_SECONDS;
    int64_t diff = secs - static_cast<int64_t>(orva_time(nullptr));
    uint32_t result = TIME_CAL_RESULT_UNCHANGED;
    // Differences up to 5 s either way are left uncorrected: 5 keeps the clock, 6 sets it. The
    // calibration message goes out in both cases, with the result telling which it was.
    if (diff < -5 || diff > 5) {
        int e = set_clock(static_cast<time_t>(secs), TIME_CAL_SRC_SET_DATE);
        if (e != 0) {
            SNTPC_LOG(3, "[SNTPC]set time erro: %d", e);
            return -1;
        }
        result = TIME_CAL_RESULT_SET;
    }
    send_calibration(result, TIME_CAL_SRC_SET_DATE);
    return 0;
}

// Like sntpc_set_date but effective at most once, and it sends a calibration message only when the
// clock was really set.
int sntpc_boot_set_date(ds_request *req, json_object *param)
{
    if (!req || !param)
        return SNTPC_ERR_PARAM;
    // Returning here because of enabled upload does not use up the permission; a request that gets
    // past this point does, even with bad parameters.
    if (!g.boot_set_date_allowed || read_upload_enable())
        return 0;
    g.boot_set_date_allowed = 0;
    int64_t secs = 0;
    int r = param_seconds(param, &secs);
    if (r != 0)
        return r;
    if (secs < SNTPC_MIN_PLAUSIBLE)
        return SNTPC_ERR_BAD_SECONDS;
    int64_t diff = secs - static_cast<int64_t>(orva_time(nullptr));
    if (diff < -5 || diff > 5) {
        int e = set_clock(static_cast<time_t>(secs), TIME_CAL_SRC_BOOT_SET_DATE);
        if (e != 0) {
            SNTPC_LOG(3, "[SNTPC]set time erro: %d", e);
            return -1;
        }
        send_calibration(TIME_CAL_RESULT_SET, TIME_CAL_SRC_BOOT_SET_DATE);
    }
    return 0;
}

int sntpc_clock_status_get(ds_request *, json_object *answer)
{
    if (!answer)
        return DS_ERR_INTERNAL;
    time_t now = orva_time(nullptr);
    struct tm tm{};
    char text[80] = "";
    // If the conversion fails, local_time is answered as an empty text while the seconds are still
    // given.
    if (orva_localtime_r(&now, &tm))
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (jso_add_int(answer, "seconds_from_1970", static_cast<int64_t>(now)) != 0 ||
        jso_add_string(answer, "local_time", text) != 0)
        return DS_ERR_INTERNAL;
    return 0;
}

void sntpc_get_state(sntpc_state_view *out)
{
    if (!out)
        return;
    out->state = g.state;
    out->countdown = g.countdown;
    out->retry_interval = g.retry_interval;
    out->index = g.index;
    out->last_good = g.last_good;
    out->boot_set_date_allowed = g.boot_set_date_allowed;
    out->timer_running = g.timer >= 0;
    out->socket_open = g.sock >= 0;
    out->last_addr_be = g.last_addr_be;
    out->silent_retry_interval = g.silent_retry_interval;
}

// The pointer refers to the table's own string and holds only until that entry is set again or the
// client is reset.
const char *sntpc_server_host(int i)
{
    return i >= 0 && i < SNTPC_SERVER_COUNT ? g.servers[i].host.c_str() : "";
}

void sntpc_reset(void)
{
    // Has to precede the assignment, which would otherwise lose the socket and timer numbers and
    // leave both open. The server table is empty afterwards until sntpc_init runs again.
    process_stop();
    g = Client{};
}

} // extern "C"
