// The discovery module `zdpd` and its listener thread "zdpd_listen".
//
// Threads: the event loop runs init, start, stop, reload and message 20489;
// "zdpd_listen" owns the socket and the request and reply buffers. The state
// both touch (the cached address and MAC, the extension-ignore window and
// the delayed answers) lives under `g_zdp.lock`: a stop frees queued answers
// only under it, so the listener never sends one that is being freed.
#include "devmgmt/zdpd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/cloud_models.h"
#include "cloud/cloud_msgs.h"
#include "core/datastore/ds.h"
#include "core/facinfo/facinfo.h"
#include "core/models/models.h"
#include "core/sslapi/sslapi.h"
#include "devmgmt/zdp_proto.h"
#include "devmgmt/zdpd_log.h"
#include "network/network_models.h"
#include "network/onboarding.h"
#include "network/wlan/wlan_models.h"
#include "platform/base64.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/netsafe.h"
#include "platform/orva_time.h"
#include "platform/rate_limit.h"

namespace {

// Bound on pending answers; add_send_timer drops the eleventh instead of queueing it, so a flood
// of requests cannot grow the list.
constexpr int kMaxDelayed = 10;
// 60,000,000 µs, in the same unit as now_us, so it can be added to a clock reading directly.
constexpr uint64_t kIgnoreUs = 60ull * 1000000ull;
// Longest plain text camera_data hands out, without the terminator. 1023 bytes pad to 1024 under
// AES-CBC and become 1368 characters in base64, which bounds the share of the reply taken by the
// data field.
constexpr size_t kDataMax = 1023;

// One reply waiting for its time. It owns a copy of the bytes, because the handler builds the
// reply on its stack, but only borrows the socket, which the listener thread opens and closes. The
// due time is on the now_us clock and the peer address stays in network order.
struct DelayedAnswer {
    int sock;
    uint64_t due_us;
    sockaddr_in peer;
    std::vector<uint8_t> reply;
};

// State of the module, kept in one static object that outlives stops and restarts. A stop leaves
// the thread and the wake pipe in place; zdpd_shutdown ends the thread.
struct ZdpState {
    std::mutex lock;
    // Under `lock`.
    uint32_t ip = 0;              // host order; 0xffffffff when unreadable
    // False until the first zdpd_get_local_ip and again after zdpd_shutdown. While it is false,
    // ignore_until means nothing and expire_ignore_locked keeps the window open.
    bool ip_known = false;
    uint8_t mac[6] = {};
    bool ignore_ext = true;
    uint64_t ignore_until = 0;
    // Both flags are needed. The listener sets list_active on its way up and could so undo a stop
    // that came just before; list_closed is cleared by zdpd_start alone, so queueing stays refused
    // in that case.
    bool list_active = true;
    bool list_closed = false;     // a stop refuses further queueing
    std::vector<DelayedAnswer> delayed;
    // A valid extension block changes this for later requests too, not just for the one that
    // carried it. The listener puts the default back when its thread starts.
    uint32_t max_delay_ms = ZDP_DEFAULT_DELAY_MS;
    // Set at start, read by the listener.
    uint8_t key[16] = {};
    uint8_t iv[16] = {};
    // Listener thread.
    bool running = false;
    pthread_t thread{};
    // Pipe that interrupts the listener's select: index 0 is read by the listener, index 1 is
    // written by the others. Both are -1 when no pipe could be made.
    int wake[2] = {-1, -1};
    uint16_t port = ZDP_PORT;
    uint16_t bound = 0;
};

ZdpState g_zdp;
uint64_t (*g_now_us)(void) = nullptr;

// All due times, the window end and the rations are measured on this clock, so a replaced clock
// moves them together.
uint64_t now_us() { return g_now_us ? g_now_us() : orva_get_us(); }

// ---- what a discovery request may cost
//
// The request carries the asker's public key and is unauthenticated (its
// source can be forged): the key's size decides the cost of the answer's
// RSA operation, so oversized keys are refused from their size fields, and
// the keyed answers of all askers together are rationed.

struct KeyedAdmission {
    // Separate from g_zdp.lock, and the two are not held together in this module, so there is no
    // lock order to keep.
    std::mutex lock;
    orva_rate answers{};
    orva_rate log{};
    uint32_t refused = 0;   // refusals not yet in the log
};
KeyedAdmission g_keyed;

// Logs a refusal within the log's ration; the next line says how many it
// left out.
void log_refusal(const char *why)
{
    std::lock_guard<std::mutex> g(g_keyed.lock);
    // Counted before the ration is asked, so the number printed includes the refusal being logged:
    // after one logged refusal and four held back, the next line that gets through says 5.
    g_keyed.refused++;
    if (!orva_rate_take(&g_keyed.log, now_us() / 1000, 1, ZDP_REFUSAL_LOG_INTERVAL_MS))
        return;
    ZDPD_LOG(2, "[ZDPD]discovery request refused (%s); %u refused since the last such line", why, g_keyed.refused);
    g_keyed.refused = 0;
}

// 0 when a request with this key may be answered now, -1 when it is
// refused (logged within the ration).
int admit_key(const char *pem)
{
    // The size check comes before the ration is touched, so an oversized key does not use up an
    // answer that another asker could have had. A request without a key skips this check but still
    // takes from the ration; get_encrypt_info_v2 turns it down later.
    if (pem && ztssl_rsa_public_key_within(pem, ZDP_KEY_MAX_BITS, ZDP_KEY_MAX_EXPONENT) == 0) {
        log_refusal("key over 2048 bits or exponent over 2^32");
        return -1;
    }
    // The result is kept outside the inner block so that the lock is released before log_refusal
    // runs. log_refusal takes the same non-recursive mutex and would deadlock under it.
    bool ok;
    {
        std::lock_guard<std::mutex> g(g_keyed.lock);
        // The ration works in milliseconds, hence now_us() / 1000 and an interval of 1000 divided
        // by the answers per second. It is shared by all askers, since a forged source address
        // would defeat a ration per address.
        ok = orva_rate_take(&g_keyed.answers, now_us() / 1000, ZDP_KEYED_BURST, 1000 / ZDP_KEYED_PER_SECOND) != 0;
    }
    if (!ok)
        log_refusal("keyed requests over their rate");
    return ok ? 0 : -1;
}

// A change under either path leads to zdpd_reload. The number of entries must agree with
// watch_count in the descriptor below, and zdpd_reload tests the same two paths.
const ds_watch k_zdpd_watches[] = {
    {WAN_STATUS_PATH, DS_WATCH_RELOAD},
    {CLOUD_BIND_PATH, DS_WATCH_RELOAD},
};

// Descriptor handed over by zdpd_register; it has static storage, so the pointer stays valid for
// the life of the process.
const ds_module_desc k_zdpd = {
    .name = "zdpd",
    .init = zdpd_init,
    .check = nullptr,
    .reload = zdpd_reload,
    .start = zdpd_start,
    .stop = zdpd_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 2,
    .watches = k_zdpd_watches,
};

// Record fields are fixed-size arrays that may be filled to the last byte without a terminator, so
// the length is bounded by the field. TEXT takes that bound from sizeof and therefore works on
// array members only, not on pointers.
std::string text_of(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }
#define TEXT(rec, f) text_of((rec).f, sizeof (rec).f)

// Uppercase hex of the MD5, or an empty string when the digest fails. Each step writes two digits
// and a terminator that the next step overwrites, so byte 0x0A gives "0A" and 33 bytes hold all 32
// digits.
std::string md5_hex(const std::string &s)
{
    uint8_t d[16];
    if (facinfo_md5(d, s.data(), s.size()) != 0)
        return {};
    char out[33];
    for (int i = 0; i < 16; i++)
        std::snprintf(out + 2 * i, 3, "%02X", d[i]);
    return std::string(out, 32);
}

std::string ip_text(uint32_t ip)
{
    char t[16];
    std::snprintf(t, sizeof t, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
    return t;
}

// A running soft-AP interface "wlan1" (an interface-flags query; under the
// namespace opt-in only, otherwise the device reads as absent).
bool softap_running()
{
    // The socket serves only as a handle for the interface query; nothing is sent on it. A failed
    // socket or query counts as no soft-AP.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", "wlan1");
    bool running = orva_net_ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING);
    close(fd);
    if (running)
        ZDPD_LOG(1, "[ZDPD]camera is under softap mode");
    return running;
}

// Joins the four stored octets into host order, so 192, 168, 1, 20 becomes 0xC0A80114, the form
// that zdp_choose_ip and ip_text work with.
uint32_t wan_ip_host(const WanStatus &w)
{
    return static_cast<uint32_t>(w.ipaddr[0]) << 24 | static_cast<uint32_t>(w.ipaddr[1]) << 16 |
           static_cast<uint32_t>(w.ipaddr[2]) << 8 | w.ipaddr[3];
}

// Fills the part of the answer that goes out unencrypted. All records are read before the first
// field is added, and one that cannot be read fails the whole answer. On -1 the result object may
// be partly filled; the caller still owns it and frees it.
int get_basic_info_v2(json_object *result, uint32_t peer_ip)
{
    ZtManageInfo z{};
    WanStatus w{};
    DeviceInfo d{};
    DeviceBasicInfo b{};
    FactoryStatus f{};
    SystemSys s{};
    SystemOnboardingStatus ob{};
    PhyStatus phy{};
    const struct {
        const char *path;
        void *buf;
        size_t size;
        const char *fail;
    } reads[] = {
        {ZT_MANAGE_INFO_PATH, &z, sizeof z, "[ZDPD]zdpd read factory info fail."},
        {WAN_STATUS_PATH, &w, sizeof w, "[ZDPD]zdpd read link status fail."},
        {DEVICE_INFO_INFO_PATH, &d, sizeof d, "[ZDPD]zdpd read device info fail."},
        {DEVICE_INFO_BASIC_PATH, &b, sizeof b, "[ZDPD]zdpd read basic info fail."},
        {FACTORY_STATUS_PATH, &f, sizeof f, "[ZDPD]zdpd read factory status fail."},
        {SYSTEM_SYS_PATH, &s, sizeof s, "[ZDPD]zdpd read system info fail."},
        {ONBOARDING_STATUS_PATH, &ob, sizeof ob, "[ZDPD]zdpd read onboarding status fail."},
        {PHY_STATUS_PATH, &phy, sizeof phy, "[ZDPD]zdpd read phy status fail."},
    };
    for (auto &r : reads) {
        // ds_read gives 0 on failure here, the opposite of most calls in this function, which give
        // 0 on success.
        if (ds_read(r.path, r.buf, r.size) == 0) {
            ZDPD_LOG(3, "%s", r.fail);
            return -1;
        }
    }
    uint32_t ip = 0;
    // A device without a usable address fails here, so no reply with a meaningless "ip" value is
    // built. The peer address matters only for the soft-AP case.
    if (zdp_choose_ip(softap_running() ? 1 : 0, peer_ip, phy.ether != 0, phy.wlan != 0, w.link_status,
                      wan_ip_host(w), &ip) != 0)
        return -1;
    std::string alias = TEXT(s, dev_alias);
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02X-%02X-%02X-%02X-%02X-%02X", z.mac[0], z.mac[1], z.mac[2], z.mac[3],
                  z.mac[4], z.mac[5]);
    // The results are OR-ed together, so one failed addition leaves r non-zero and is caught by
    // the single test further down.
    int r = 0;
    // The readable part carries the MD5 of the device id; the id itself goes into the encrypted
    // text built by camera_data.
    r |= jso_add_string(result, "device_id", md5_hex(TEXT(z, dev_id)).c_str());
    // A user-given alias wins; without one the name from the device record is used.
    r |= jso_add_string(result, "device_name", alias.empty() ? TEXT(d, device_name).c_str() : alias.c_str());
    r |= jso_add_string(result, "device_type", TEXT(b, device_type).c_str());
    r |= jso_add_string(result, "device_model", TEXT(d, device_model).c_str());
    r |= jso_add_string(result, "ip", ip_text(ip).c_str());
    r |= jso_add_string(result, "mac", mac);
    r |= jso_add_string(result, "hardware_version", TEXT(d, hw_version).c_str());
    r |= jso_add_string(result, "firmware_version", TEXT(d, sw_version).c_str());
    r |= jso_add_bool(result, "factory_default", f.status != 0);
    r |= jso_add_bool(result, "is_support_iot_cloud", 1);
    r |= jso_add_bool(result, "isResetWiFi", ob.wifi_reset != 0);
    json_object *types = jso_new_array();
    json_object *three = json_object_new_string("3");
    if (!types || !three || jso_array_add(types, three) != 0 || jso_add_obj(result, "encrypt_type", types) != 0)
        return -1;
    json_object *schm = jso_new_obj();
    if (!schm || jso_add_bool(schm, "is_support_https", 1) != 0 || jso_add_obj(result, "mgt_encrypt_schm", schm) != 0)
        return -1;
    r |= jso_add_int(result, "protocol_version", 1);
    if (r != 0) {
        ZDPD_LOG(3, "[ZDPD]zdpd_get_basic_info error");
        return -1;
    }
    return 0;
}

// The JSON text encrypted for the asker.
int camera_data(std::string *out)
{
    // These records are zeroed first, which matters for the two bind records: their reads may
    // fail, and a zeroed record has an empty user name.
    ZtManageInfo z{};
    PhyStatus phy{};
    WlanSta sta{};
    SystemLastAlarmInfo alarm{};
    uint8_t sd[4] = {};
    CloudBind bind{};
    CloudExtraBind extra{};
    if (ds_read(ZT_MANAGE_INFO_PATH, &z, sizeof z) == 0) {
        ZDPD_LOG(3, "[ZDPD]zdpd read factory info fail.");
        return -1;
    }
    if (ds_read(PHY_STATUS_PATH, &phy, sizeof phy) == 0) {
        ZDPD_LOG(3, "[ZDPD]zdpd read phy status fail.");
        return -1;
    }
    if (ds_read(WLAN_STA_PATH "0", &sta, sizeof sta) == 0) {
        ZDPD_LOG(3, "[ZDPD]zdpd read wlan_sta fail.");
        return -1;
    }
    if (ds_read(SYSTEM_LAST_ALARM_PATH, &alarm, sizeof alarm) == 0) {
        ZDPD_LOG(3, "[ZDPD]zdpd read last_alarm_info fail.");
        return -1;
    }
    if (ds_read("/sd_available/sd_available", sd, sizeof sd) == 0) {
        ZDPD_LOG(3, "[ZDPD]zdpd read sd status fail.");
        return -1;
    }
    // An unreadable bind record counts as unbound.
    ds_read(CLOUD_BIND_PATH, &bind, sizeof bind);
    ds_read(CLOUD_EXTRA_BIND_PATH, &extra, sizeof extra);
    std::string owner;
    std::string user = TEXT(bind, username), extra_user = TEXT(extra, username);
    // The main binding counts only while its reset flag is 0; otherwise the extra binding is
    // tried. With neither, owner stays an empty string. The user name leaves the device as an MD5,
    // never as text.
    if (!user.empty() && bind.reset_flag == 0)
        owner = md5_hex(user);
    else if (!extra_user.empty())
        owner = md5_hex(extra_user);
    uint32_t sd_available = 0;
    // The record is read as four raw bytes and copied into an integer, which avoids an unaligned
    // access; any non-zero value is reported as "normal".
    std::memcpy(&sd_available, sd, 4);
    std::string ssid = TEXT(sta, ssid);
    std::unique_ptr<json_object, void (*)(json_object *)> o(jso_new_obj(), jso_free_obj);
    int r = o ? 0 : -1;
    if (r == 0) {
        r |= jso_add_string(o.get(), "device_id", TEXT(z, dev_id).c_str());
        r |= jso_add_int(o.get(), "http_port", 443);
        r |= jso_add_string(o.get(), "connect_type", phy.ether == 1 ? "wired" : "wireless");
        r |= jso_add_string(o.get(), "connect_ssid", phy.ether == 0 ? ssid.c_str() : "");
        r |= jso_add_string(o.get(), "owner", owner.c_str());
        r |= jso_add_string(o.get(), "last_alarm_type", TEXT(alarm, last_alarm_type).c_str());
        r |= jso_add_int(o.get(), "last_alarm_time", alarm.last_alarm_time);
        r |= jso_add_string(o.get(), "sd_status", sd_available == 0 ? "offline" : "normal");
    }
    const char *text = r == 0 ? jso_to_string_origin(o.get()) : nullptr;
    if (!text) {
        ZDPD_LOG(3, "[ZDPD]get camera data before encrypt error");
        return -1;
    }
    // An over-long text is refused, not cut, since cut JSON could not be parsed by the asker.
    if (std::strlen(text) > kDataMax) {
        ZDPD_LOG(3, "[ZDPD]out buffer is too small");
        return -1;
    }
    *out = text;
    return 0;
}

// Hybrid encryption: the module's AES key and IV are encrypted with the asker's RSA key, and
// camera_data's text is encrypted with AES. Both go base64-coded into "encrypt_info". admit_key
// must have passed the same rsa_key beforehand, because the RSA work here has no limit of its own.
int get_encrypt_info_v2(json_object *req, json_object *result)
{
    json_object *params = jso_get(req, "params");
    if (!params || !json_object_is_type(params, json_type_object)) {
        ZDPD_LOG(2, "[ZDPD][Error] can't find params");
        return -1;
    }
    const char *pem = jso_obj_get_string_origin(params, "rsa_key");
    if (!pem) {
        ZDPD_LOG(2, "[ZDPD]can't find 'rsa_key' in params");
        return -1;
    }
    // Key in bytes 0 to 15, IV in bytes 16 to 31, wrapped as one 32-byte block. Both are copied
    // under one hold of the lock, so a start that draws new ones cannot leave a mix of old key and
    // new IV.
    uint8_t secret[32];
    {
        std::lock_guard<std::mutex> g(g_zdp.lock);
        std::memcpy(secret, g_zdp.key, 16);
        std::memcpy(secret + 16, g_zdp.iv, 16);
    }
    uint8_t wrapped[1024];
    size_t wlen = 0;
    int rc = ztssl_rsa_public_encrypt(pem, secret, sizeof secret, wrapped, sizeof wrapped, &wlen);
    if (rc != 0 || wlen == 0) {
        ZDPD_LOG(2, "[ZDPD]rsa_encrypt error");
        return -1;
    }
    std::string key_b64 = base64_encode(wrapped, wlen);
    std::string data;
    if (camera_data(&data) != 0) {
        ZDPD_LOG(3, "[ZDPD]failed to get encrypt data");
        return -1;
    }
    // PKCS#7 adds 1 to 16 bytes, a full block when the text already ends on a block boundary: 32
    // bytes need 48, and 1023 bytes need 1024.
    std::vector<uint8_t> enc((data.size() / 16 + 1) * 16);
    int elen = ztssl_aes_cbc_pkcs7_encrypt(secret, 16, secret + 16, reinterpret_cast<const uint8_t *>(data.data()),
                                          data.size(), enc.data());
    std::memset(secret, 0, sizeof secret);
    // A failed encryption is turned into an empty string here so that the test below catches it
    // together with a failed encoding.
    std::string data_b64 = elen > 0 ? base64_encode(enc.data(), static_cast<size_t>(elen)) : std::string();
    if (key_b64.empty() || data_b64.empty()) {
        ZDPD_LOG(3, "[ZDPD]base64 encode error !!!");
        return -1;
    }
    json_object *info = jso_new_obj();
    if (!info || jso_add_string(info, "sym_schm", "AES") != 0 || jso_add_string(info, "key", key_b64.c_str()) != 0 ||
        jso_add_string(info, "data", data_b64.c_str()) != 0 || jso_add_obj(result, "encrypt_info", info) != 0) {
        // Until jso_add_obj succeeds, info belongs to this function; afterwards it belongs to
        // result and must not be freed here.
        jso_free_obj(info);
        return -1;
    }
    return 0;
}

// A failed send is logged and the answer is lost; there is no retry. The listener's socket is
// non-blocking, so a send made while g_zdp.lock is held does not stall the threads waiting for it.
void send_reply(int fd, const uint8_t *reply, size_t n, const sockaddr_in &peer)
{
    if (sendto(fd, reply, n, 0, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) < 0)
        ZDPD_LOG(2, "[ZDPD]sendto error %d", errno);
}

// Queues a reply due after a random part of the maximum delay.
void add_send_timer(int fd, const uint8_t *reply, size_t n, const sockaddr_in &peer)
{
    std::lock_guard<std::mutex> g(g_zdp.lock);
    if (g_zdp.list_closed || !g_zdp.list_active)
        return;
    // One pending answer per address; the port is not compared. A second request from the same
    // host is dropped while its first answer waits, which absorbs repeated broadcasts.
    for (auto &e : g_zdp.delayed) {
        if (e.peer.sin_addr.s_addr == peer.sin_addr.s_addr) {
            char t[INET_ADDRSTRLEN] = {};
            std::snprintf(t, sizeof t, "%s", ip_text(ntohl(peer.sin_addr.s_addr)).c_str());
            ZDPD_LOG(1, "[ZDPD]already add ip(%s).\n", t);
            return;
        }
    }
    if (g_zdp.delayed.size() >= kMaxDelayed) {
        ZDPD_LOG(2, "[ZDPD]send timer full(%d).", static_cast<int>(g_zdp.delayed.size()));
        return;
    }
    timespec ts{};
    orva_clock_gettime(&ts);
    // The last octet of the address times a million plus the microseconds within the second: .23
    // at half a second gives 23,500,000. Devices with different last octets draw from separate
    // seed ranges, so those that hear the same broadcast tend not to answer at once.
    unsigned seed = (g_zdp.ip & 0xff) * 1000000u + static_cast<unsigned>(ts.tv_nsec / 1000);
    // A maximum of 0 would make the modulo below divide by zero, so the default stands in for it.
    uint32_t max = g_zdp.max_delay_ms ? g_zdp.max_delay_ms : static_cast<uint32_t>(ZDP_DEFAULT_DELAY_MS);
    uint32_t delay = static_cast<uint32_t>(rand_r(&seed)) % max;
    try {
        // The extra 1 makes the delay run from 1 ms up to the maximum. With a maximum of 200, a
        // random value of 350 leaves 150 and the answer is due after 151 ms, or 151,000 µs.
        g_zdp.delayed.push_back(DelayedAnswer{fd, now_us() + (delay + 1) * 1000ull, peer,
                                              std::vector<uint8_t>(reply, reply + n)});
    } catch (const std::bad_alloc &) {
        ZDPD_LOG(3, "[ZDPD]timer add failed, no memory.\n");
    }
}

// Ends the window in which the filters are ignored once it is over (under
// the lock). True when no window is open.
bool expire_ignore_locked(uint64_t now)
{
    // With no window open this returns true; with one open but no address known yet it returns
    // false, because no end time has been set.
    if (!g_zdp.ignore_ext || !g_zdp.ip_known)
        return !g_zdp.ignore_ext;
    if (now < g_zdp.ignore_until)
        return false;
    g_zdp.ignore_ext = false;
    ZDPD_LOG(1, "[ZDPD]Ignoring extension protocol over.");
    return true;
}

// Sends the answers that are due; the next wake in µs from now (-1 none).
int64_t send_due_answers()
{
    // The lock is held across the sends so that zdpd_stop cannot clear an entry while its bytes
    // are being sent.
    std::lock_guard<std::mutex> g(g_zdp.lock);
    uint64_t now = now_us();
    int64_t next = -1;
    // The window end counts as a wake time of its own. expire_ignore_locked returns false only
    // while now is before ignore_until, so the subtraction cannot wrap.
    if (g_zdp.ignore_ext && g_zdp.ip_known && !expire_ignore_locked(now))
        next = static_cast<int64_t>(g_zdp.ignore_until - now);
    if (!g_zdp.list_active)
        return next;
    for (size_t i = 0; i < g_zdp.delayed.size();) {
        DelayedAnswer &e = g_zdp.delayed[i];
        if (e.due_us <= now) {
            send_reply(e.sock, e.reply.data(), e.reply.size(), e.peer);
            // Erasing moves the next entry into slot i, so the index stays put; advancing it would
            // skip that entry until the next pass.
            g_zdp.delayed.erase(g_zdp.delayed.begin() + static_cast<long>(i));
            continue;
        }
        int64_t left = static_cast<int64_t>(e.due_us - now);
        // Keeps the nearest of the window end and all remaining due times: 60 s left in the window
        // and an answer due in 90 ms give a wait of 90,000 µs.
        if (next < 0 || left < next)
            next = left;
        i++;
    }
    return next;
}

// Opens the socket, then alternates between sending due answers and waiting for a request, a wake
// byte or the next due time. Any failure while setting up the socket ends the thread.
void *zdpd_listen_thread(void *)
{
    pthread_setname_np(pthread_self(), "zdpd_listen");
    {
        // zdpd_start holds this lock while it creates the thread, so the listener gets past this
        // point only once running is set.
        std::lock_guard<std::mutex> g(g_zdp.lock);
        g_zdp.max_delay_ms = ZDP_DEFAULT_DELAY_MS;
        g_zdp.ignore_ext = true;
        g_zdp.list_active = true;
    }
    // Runs before the socket exists, so address, MAC and window are in place before the first
    // request can be read.
    zdpd_get_local_ip();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g_zdp.port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ZDPD_LOG(3, "[ZDPD]Create zdpd socket error.");
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    int on = 1;
    int fl = fcntl(fd, F_GETFL);
    // Non-blocking mode matters because select may report a datagram that recvfrom then does not
    // deliver; a blocking read would hold up the delayed answers.
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        ZDPD_LOG(3, "[ZDPD]Config zdpd socket error.");
        close(fd);
        return nullptr;
    }
    int bufsz = 32768;
    // Buffer sizes are a preference: if they cannot be set, the listener logs it and carries on
    // with the system's defaults.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufsz, sizeof bufsz) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsz, sizeof bufsz) != 0)
        ZDPD_LOG(2, "[ZDPD]Set sock rcv buf error.");
    socklen_t al = sizeof a;
    // Asks the system for the port actually bound, which differs from the configured one when that
    // is 0.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &al) == 0) {
        std::lock_guard<std::mutex> g(g_zdp.lock);
        g_zdp.bound = ntohs(a.sin_port);
    }
    // One byte more than is received, for the terminator.
    static uint8_t buf[ZDP_PKT_MAX];
    for (;;) {
        // Recomputed on every pass, so a new answer, a changed window or a spurious wake needs no
        // handling of its own.
        int64_t next = send_due_answers();
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        int maxfd = fd;
        if (g_zdp.wake[0] >= 0) {
            FD_SET(g_zdp.wake[0], &rd);
            maxfd = std::max(maxfd, g_zdp.wake[0]);
        }
        timeval tv{};
        // Splits the wait into seconds and microseconds: 1,250,000 becomes 1 s and 250,000 µs.
        // Without a due time select gets no timeout and sleeps until a descriptor is ready.
        if (next >= 0) {
            tv.tv_sec = static_cast<time_t>(next / 1000000);
            tv.tv_usec = static_cast<suseconds_t>(next % 1000000);
            ZDPD_LOG(0, "[ZDPD]select timeout %d", static_cast<int>(next / 1000));
        }
        int r = select(maxfd + 1, &rd, nullptr, nullptr, next >= 0 ? &tv : nullptr);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            ZDPD_LOG(3, "[ZDPD]select error %d: %s", errno, std::strerror(errno));
            // Keeps a lasting select error from turning the loop into a busy spin that floods the
            // log.
            sleep(1);
            continue;
        }
        if (g_zdp.wake[0] >= 0 && FD_ISSET(g_zdp.wake[0], &rd)) {
            // 't': the window changed, wait again; 'q': the end (tests).
            char cmd[16];
            bool quit = false;
            ssize_t k;
            // Reads until the pipe is empty; bytes left behind would make the next select return
            // at once. The pipe is non-blocking, so the last read fails instead of waiting.
            while ((k = read(g_zdp.wake[0], cmd, sizeof cmd)) > 0)
                quit = quit || std::memchr(cmd, 'q', static_cast<size_t>(k)) != nullptr;
            if (quit)
                break;
        }
        if (r == 0 || !FD_ISSET(fd, &rd))
            continue;
        sockaddr_in peer{};
        socklen_t pl = sizeof peer;
        ssize_t n = recvfrom(fd, buf, ZDP_PKT_MAX - 1, 0, reinterpret_cast<sockaddr *>(&peer), &pl);
        if (n < 1) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            ZDPD_LOG(2, "[ZDPD]zdpd recv error.");
            continue;
        }
        buf[n] = 0;
        zdpd_handle_datagram(fd, buf, static_cast<size_t>(n), &peer, pl);
    }
    close(fd);
    return nullptr;
}

} // namespace

// Takes one datagram from header check to sent or queued reply. The order is header, extension
// filters, version and opcode, then the costly answer, so a suppressed or unsupported request is
// dropped before any RSA work. Of requests passing the header check, version 1 ones are logged and
// get no answer.
void zdpd_handle_datagram(int fd, const uint8_t *buf, size_t n, const void *peer_addr, uint32_t peer_len)
{
    if (!buf || !peer_addr || peer_len < sizeof(sockaddr_in) || n >= ZDP_PKT_MAX)
        return;
    sockaddr_in peer;
    std::memcpy(&peer, peer_addr, sizeof peer);
    ZdpHeader h{};
    if (zdp_check_request(buf, n, &h) != ZDP_CHECK_OK)
        return;
    const char *payload = reinterpret_cast<const char *>(buf + ZDP_HDR_LEN);
    // The JSON text ends at its first zero byte or at the end of the datagram, whichever comes
    // first, so a payload without a zero is not read past its end.
    size_t text_len = strnlen(payload, n - ZDP_HDR_LEN);
    size_t json_len = text_len + ZDP_HDR_LEN;
    ZDPD_LOG(0, "[ZDPD]old_length: %d recv length: %d", static_cast<int>(json_len), static_cast<int>(n));
    int mode = ZDP_ANSWER_DELAY;
    // True only if at least one byte follows the text's zero. In a 137-byte datagram with 100
    // bytes of text, json_len is 116, the zero stands at offset 116 and the extension block is the
    // 20 bytes from offset 117. Without a block the answer is a delayed one.
    if (n > json_len + 1) {
        ZdpDevice dev{};
        uint32_t delay;
        {
            // The block is evaluated on a snapshot, so the lock is not held while received data is
            // parsed. The window is brought up to date first, so that an expired one does not
            // switch off the filters for this request.
            std::lock_guard<std::mutex> g(g_zdp.lock);
            expire_ignore_locked(now_us());
            dev.ip = g_zdp.ip;
            std::memcpy(dev.mac, g_zdp.mac, 6);
            dev.ignore_ext = g_zdp.ignore_ext ? 1 : 0;
            delay = g_zdp.max_delay_ms;
        }
        mode = zdp_eval_extension(buf + json_len + 1, n - json_len - 1, &dev, &delay);
        std::lock_guard<std::mutex> g(g_zdp.lock);
        g_zdp.max_delay_ms = delay;
    }
    if (mode == ZDP_ANSWER_NONE) {
        ZDPD_LOG(1, "[ZDPD]response suppression");
        return;
    }
    ZDPD_LOG(1, mode == ZDP_ANSWER_NOW ? "[ZDPD]response immediately" : "[ZDPD]response delay");
    if (h.version == 1) {
        if (h.opcode == 2)
            ZDPD_LOG(2, "[ZDPD]not support ZDP version=0x%X anymore", h.version);
        else
            ZDPD_LOG(2, "[ZDPD]ZDP error opcode=%x", h.opcode);
        return;
    }
    if (h.opcode != 1) {
        ZDPD_LOG(2, "[ZDPD][Error] zdp error opcode=%x", h.opcode);
        return;
    }
    uint8_t reply[ZDP_PKT_MAX];
    char *text = reinterpret_cast<char *>(reply + ZDP_HDR_LEN);
    int built = zdpd_build_discovery_app_packet(payload, text_len, ntohl(peer.sin_addr.s_addr), text, ZDP_TEXT_MAX + 1);
    // admit_key has already logged the refusal within its ration; a line per request here would
    // undo that limit.
    if (built == ZDP_REFUSED)
        return;
    if (built != 0) {
        ZDPD_LOG(2, "[ZDPD]zdp operate discovery app build response packet failed.");
        ZDPD_LOG(2, "[ZDPD]zdpd handle version 2 packet error!");
        return;
    }
    size_t tl = std::strlen(text);
    if (zdp_reply_header(&h, reply + ZDP_HDR_LEN, tl, reply, sizeof reply) != 0)
        return;
    if (mode == ZDP_ANSWER_NOW)
        send_reply(fd, reply, ZDP_HDR_LEN + tl, peer);
    else
        add_send_timer(fd, reply, ZDP_HDR_LEN + tl, peer);
}

// Builds the reply text in three steps: admission of the key, the readable device fields, the
// encrypted part. Returns 0, ZDP_REFUSED for a key that was not admitted, or -1 for any other
// failure. The text after the header is taken with its length and needs no terminator.
int zdpd_build_discovery_app_packet(const char *req, size_t req_len, uint32_t peer_ip, char *out, size_t size)
{
    if (!req || !out || size == 0)
        return -1;
    std::unique_ptr<json_object, void (*)(json_object *)> in(jso_from_string_len(req, req_len), jso_free_obj);
    if (!in || !json_object_is_type(in.get(), json_type_object)) {
        // At most 128 bytes of a malformed request reach the log.
        ZDPD_LOG(2, "[ZDPD][Error] invalid json string = %.*s", static_cast<int>(std::min<size_t>(req_len, 128)),
                 req);
        return -1;
    }
    std::unique_ptr<json_object, void (*)(json_object *)> ans(jso_new_obj(), jso_free_obj);
    // A plain pointer, since ownership passes to ans at the end. Until that has happened, each
    // early return has to free it.
    json_object *result = jso_new_obj();
    if (!ans || !result) {
        jso_free_obj(result);
        return -1;
    }
    // Refused keys cost no RSA work and no answer.
    json_object *params = jso_get(in.get(), "params");
    if (admit_key(params ? jso_obj_get_string_origin(params, "rsa_key") : nullptr) != 0) {
        jso_free_obj(result);
        return ZDP_REFUSED;
    }
    if (get_basic_info_v2(result, peer_ip) != 0) {
        ZDPD_LOG(2, "[ZDPD]zdpd_get_basic_info error");
        jso_free_obj(result);
        return -1;
    }
    if (get_encrypt_info_v2(in.get(), result) != 0) {
        ZDPD_LOG(2, "[ZDPD]failed to get encrypt info");
        jso_free_obj(result);
        return -1;
    }
    if (jso_add_int(ans.get(), "error_code", 0) != 0 || jso_add_obj(ans.get(), "result", result) != 0) {
        jso_free_obj(result);
        return -1;
    }
    const char *text = jso_to_string_origin(ans.get());
    if (!text || std::strlen(text) >= size || std::strlen(text) > ZDP_TEXT_MAX) {
        ZDPD_LOG(2, "[ZDPD][Error] out buffer is too small");
        return -1;
    }
    std::memcpy(out, text, std::strlen(text) + 1);
    return 0;
}

// Refreshes the cached address and MAC and opens a new 60 s window when the address has changed.
// Runs on the listener at its start and on the event loop afterwards.
extern "C" void zdpd_get_local_ip(void)
{
    // The records are read before the lock is taken, so the listener does not wait for the
    // datastore.
    ZtManageInfo z{};
    uint8_t mac[6] = {};
    bool have_mac = ds_read(ZT_MANAGE_INFO_PATH, &z, sizeof z) != 0;
    if (have_mac)
        std::memcpy(mac, z.mac, 6);
    else
        ZDPD_LOG(2, "[ZDPD]zdpd read factory info fail.");
    WanStatus w{};
    // An unreadable address is stored as this value and compared like any other, so losing the
    // address and getting it back each count as a change.
    uint32_t ip = 0xffffffffu;
    if (ds_read(WAN_STATUS_PATH, &w, sizeof w) == 0)
        ZDPD_LOG(2, "[ZDPD]zdpd read link status fail.");
    else
        ip = wan_ip_host(w);
    bool wake = false;
    {
        std::lock_guard<std::mutex> g(g_zdp.lock);
        if (have_mac)
            std::memcpy(g_zdp.mac, mac, 6);
        // An unchanged address leaves a running window alone, so repeated notices do not prolong
        // it. The first call after start-up or zdpd_shutdown opens one whatever the address is.
        if (!g_zdp.ip_known || ip != g_zdp.ip) {
            g_zdp.ignore_ext = true;
            g_zdp.ignore_until = now_us() + kIgnoreUs;
            g_zdp.ip = ip;
            g_zdp.ip_known = true;
            wake = g_zdp.running;
        }
    }
    // The listener re-computes its wait, which ends the window.
    if (wake && g_zdp.wake[1] >= 0) {
        char c = 't';
        (void)!write(g_zdp.wake[1], &c, 1);
    }
}

extern "C" int zdpd_cloud_msg_handler(uint32_t, const void *data, uint32_t len)
{
    // The message must have exactly the expected length; this also ensures that the four bytes of
    // the kind are there to copy.
    if (!data || len != CLOUD_CLIENT_OUT_LEN)
        return -1;
    uint32_t kind;
    std::memcpy(&kind, data, 4);
    if (kind == CLOUD_OUT_KIND_BIND_STATUS)
        zdpd_get_local_ip();
    return 0;
}

extern "C" void zdpd_register(void)
{
    ds_module_node *module_node = ds_register_module("zdpd", &k_zdpd);
    if (NULL == module_node) {
        std::printf("ASSERT %s failed.\n", "NULL != module_node");
        std::fflush(stdout);
        std::abort();
    }
}

extern "C" int zdpd_init(void)
{
    ZDPD_LOG(1, "[ZDPD]Zdpd init over.");
    return 0;
}

extern "C" int zdpd_start(void)
{
    // Every return of this function is 0, so a failure below shows only in the log.
    msg_attach_handler(CLOUD_CLIENT_OUT_MSG, zdpd_cloud_msg_handler);
    uint8_t secret[32];
    if (ztssl_random(secret, sizeof secret) != 0) {
        ZDPD_LOG(3, "[ZDPD]read /dev/urandom failed, errno(%d)", errno);
        ZDPD_LOG(3, "[ZDPD]AES KEY init error");
        return 0;
    }
    {
        // Each start begins with the whole ration of keyed answers.
        std::lock_guard<std::mutex> k(g_keyed.lock);
        // Only the rations are reset; the count of unlogged refusals carries over into the next
        // log line.
        g_keyed.answers = orva_rate{};
        g_keyed.log = orva_rate{};
    }
    std::lock_guard<std::mutex> g(g_zdp.lock);
    // Every start draws a new key and IV, also when the thread is still running from before; the
    // listener uses them from its next answer on.
    std::memcpy(g_zdp.key, secret, 16);
    std::memcpy(g_zdp.iv, secret + 16, 16);
    std::memset(secret, 0, sizeof secret);
    g_zdp.list_closed = false;
    g_zdp.list_active = true;
    // The listener survives a stop, so a later start only reopens the queue and does not create a
    // second thread.
    if (g_zdp.running)
        return 0;
    // The pipe is made once and reused by later starts. Non-blocking ends let the listener drain
    // it and keep a writer from hanging on a full pipe.
    if (g_zdp.wake[0] < 0 && pipe2(g_zdp.wake, O_CLOEXEC | O_NONBLOCK) != 0)
        g_zdp.wake[0] = g_zdp.wake[1] = -1;
    if (pthread_create(&g_zdp.thread, nullptr, zdpd_listen_thread, nullptr) != 0) {
        ZDPD_LOG(3, "[ZDPD]pthread create fail.");
        return 0;
    }
    g_zdp.running = true;
    return 0;
}

// Drops the pending answers and refuses new ones, but leaves the thread and its socket alone;
// zdpd_shutdown is what ends them.
extern "C" int zdpd_stop(void)
{
    msg_detach_handler(CLOUD_CLIENT_OUT_MSG, zdpd_cloud_msg_handler);
    std::lock_guard<std::mutex> g(g_zdp.lock);
    g_zdp.list_active = false;
    g_zdp.list_closed = true;
    g_zdp.delayed.clear();
    return 0;
}

extern "C" int zdpd_reload(ds_change_notice *notice)
{
    if (!notice)
        return 0;
    for (const char *path : {WAN_STATUS_PATH, CLOUD_BIND_PATH}) {
        if (ds_path_in_changed_list(notice->ids, notice->count, path)) {
            ZDPD_LOG(1, "[ZDPD]%s msg", path);
            zdpd_get_local_ip();
            // One refresh covers both paths, so a notice naming both triggers a single one.
            break;
        }
    }
    ZDPD_LOG(1, "[ZDPD]Zdpd reload over.");
    return 0;
}

// The listener reads the port once, when it binds, so this has to be called before zdpd_start.
// Port 0 lets the system choose; zdpd_bound_port then tells which one it took.
extern "C" void zdpd_set_listen_port(uint16_t port)
{
    std::lock_guard<std::mutex> g(g_zdp.lock);
    g_zdp.port = port;
}

// Host order; 0 until the listener has bound its socket and again after zdpd_shutdown.
extern "C" uint16_t zdpd_bound_port(void)
{
    std::lock_guard<std::mutex> g(g_zdp.lock);
    return g_zdp.bound;
}

extern "C" void zdpd_get_aes(uint8_t key[16], uint8_t iv[16])
{
    std::lock_guard<std::mutex> g(g_zdp.lock);
    std::memcpy(key, g_zdp.key, 16);
    std::memcpy(iv, g_zdp.iv, 16);
}

extern "C" int zdpd_delayed_count(void)
{
    std::lock_guard<std::mutex> g(g_zdp.lock);
    return static_cast<int>(g_zdp.delayed.size());
}

// Reports the flag as it stands. It is cleared by the listener's next pass or request, not by the
// clock alone, so it can still read 1 just after the window has ended.
extern "C" int zdpd_ignoring_ext(void)
{
    std::lock_guard<std::mutex> g(g_zdp.lock);
    return g_zdp.ignore_ext ? 1 : 0;
}

extern "C" void zdpd_shutdown(void)
{
    pthread_t t;
    {
        std::lock_guard<std::mutex> g(g_zdp.lock);
        if (!g_zdp.running)
            return;
        // The handle is copied so that the join runs without the lock. The listener takes the lock
        // on every pass, and joining while holding it would deadlock.
        t = g_zdp.thread;
    }
    char c = 'q';
    (void)!write(g_zdp.wake[1], &c, 1);
    pthread_join(t, nullptr);
    std::lock_guard<std::mutex> g(g_zdp.lock);
    g_zdp.running = false;
    g_zdp.bound = 0;
    // Forgetting the address makes the next start open a fresh window even if the address is the
    // same.
    g_zdp.ip_known = false;
    // The entries name the socket the listener has just closed; a later start must not send on
    // that descriptor number.
    g_zdp.delayed.clear();
}

// Passing null restores the system clock. now_us reads the pointer without a lock, so set it while
// no listener is running.
extern "C" void zdpd_set_clock(uint64_t (*now)(void))
{
    g_now_us = now;
}
