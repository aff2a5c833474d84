// The proxied cloud API: envelopes, the pending list, the senders, their
// resends and the answer handlers (see cloud_iot_proxy.h).
#include "cloud/cloud_iot_proxy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/cloud_dst.h"
#include "cloud/cloud_upgrade.h"
#include "cloud/cloud_iot.h"
#include "cloud/cloud_iot_common.h"
#include "cloud/cloud_iot_ipc.h"
#include "cloud/cloud_log.h"
#include "cloud/device_token.h"
#include "core/sslapi/sslapi.h"
#include "media/speaker/speaker.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

// Sends the device's requests to the cloud over MQTT and acts on the answers. send_call picks a
// row of k_calls, has its builder write the JSON text, publishes it under a fresh client token and
// files a CloudPendingRequest in g_pending. cloud_iot_pending_find looks an entry up by that
// token, and the process callback stored in it handles the answer; if none comes, the entry's
// timer resends the call or, for the firmware list, gives up. Validation has to come first,
// because most other builders refuse to run without the device token it brings. The callbacks
// share the bind record and the auth state in cloud_iot_context.
#define PX_LOG(level, ...) CLOUD_IOT_LOG(level, __VA_ARGS__)
#define PX_PLOG(...) msg_push_log(2, __func__, __LINE__, __VA_ARGS__)
#define PX_PLOG_INFO(...) msg_push_log(4, __func__, __LINE__, __VA_ARGS__)

namespace {

// Longest query text without its terminating zero; query_text adds one for the buffer and refuses
// longer texts instead of sending a cut one.
constexpr int k_query_max = 511;
constexpr int k_fwver_max = 67;
// 24 * 3600 seconds: after a good answer the rule is asked for again a day later.
constexpr int k_dst_period_s = 86400;

// The entries are allocated one by one, so the pointer a timer holds stays valid while the vector
// grows. A process callback can add an entry itself (code -25001 sends a new validate call), so no
// iterator into this list may be held across a callback.
std::vector<CloudPendingRequest *> g_pending;   // oldest first
bool g_unbound_seen = false;                    // -20507 handled since start
// Cleared whenever a rule is asked for and set through cloud_iot_set_dst_obtained;
// getDstRule_process_cb does not set it directly.
bool g_dst_obtained = false;
// Makes the next firmware list that is stored successfully start a download, once.
bool g_cloud_upgrade_requested = false;
cloud_telemetry_service_info_fn g_telemetry_fn = nullptr;

// Falls back to the microsecond clock when the random source fails, so a token or a delay can
// still be made, though a less random one.
uint32_t draw()
{
    uint32_t r = 0;
    if (ztssl_random_u32(&r) != 0)
        r = static_cast<uint32_t>(orva_get_us());
    return r;
}

// cloud_iot_gen_client_token fills 16 characters and writes no terminating zero; this adds it, so
// the result can be used as a C string. The buffer has room for 32 characters, of which 16 are
// used.
void new_token(char out[33])
{
    char t[16];
    cloud_iot_gen_client_token(t);
    std::memcpy(out, t, 16);
    out[16] = 0;
}

// Returns a pointer into the given text, so it lives only as long as that text does. A text with
// neither prefix comes back unchanged.
const char *strip_scheme(const char *url)
{
    if (std::strncmp(url, "https://", 8) == 0)
        return url + 8;
    if (std::strncmp(url, "http://", 7) == 0)
        return url + 7;
    return url;
}

// ---------------------------------------------------------------- envelopes

bool have_device_token(const char *what)
{
    // Both conditions count: a token text that is still held does not help while authenticated is
    // off, and the reverse. The builders turn a false result into CLOUD_ERR_NO_DEVICE_TOKEN, which
    // send_call passes on to its caller unchanged.
    cloud_iot_ctx *c = cloud_iot_context();
    if (c->authenticated && c->auth.dev_token[0])
        return true;
    // Whether a token is held, never the token.
    PX_LOG(CLOUD_LOG_ERROR, "%s not obtained or has expired, isAuth:%d, devToken:%s\n", what, (int)c->authenticated,
           c->auth.dev_token[0] ? "(held)" : "(none)");
    return false;
}

// The query text; -1 when the firmware version does not encode.
int query_text(bool with_token, std::string &out)
{
    cloud_iot_ctx *c = cloud_iot_context();
    const CloudDeviceInfo &d = c->config.device;
    char fwver[k_fwver_max + 1];
    // Of the values in the query, this is the one that gets encoded; the others go in as they are
    // stored.
    if (http_url_encode(d.fwVer, fwver, sizeof fwver) < 0) {
        PX_LOG(CLOUD_LOG_ERROR, "fwVer url encode failed\n");
        return -1;
    }
    char q[k_query_max + 1];
    int n;
    if (with_token)
        n = std::snprintf(q, sizeof q, "deviceToken=%s&deviceId=%s&model=%s&hwVer=%s&fwId=%s&oemId=%s&fwVer=%s&deviceType=%s",
                          c->auth.dev_token, d.deviceId, d.deviceModel, d.hwVer, d.fwId, d.oemId, fwver, d.deviceType);
    else
        n = std::snprintf(q, sizeof q, "deviceId=%s&model=%s&hwVer=%s&fwId=%s&oemId=%s&fwVer=%s&deviceType=%s",
                          d.deviceId, d.deviceModel, d.hwVer, d.fwId, d.oemId, fwver, d.deviceType);
    // snprintf returns the length it wanted to write, so a cut text shows as n above 511: 511
    // characters and the zero just fill the 512 bytes, while 512 is refused.
    if (n < 0 || n > k_query_max)
        return -1;
    out.assign(q);
    // The query can hold the device token, so the stack copy is wiped once out has it.
    mbedtls_platform_zeroize(q, sizeof q);
    return 0;
}

// {"clientToken", "request": {path, queryParams, host, body}} in the call's
// member order; the body is taken over.
int envelope(const char *token, bool token_first, bool with_dev_token, const char *path, json_object *body,
             std::string &out)
{
    JsoPtr root(jso_new_obj());
    // Takes the body before the first check, so it is released on the early returns too. Callers
    // must not free or use the body after the call, whatever it returns.
    JsoPtr b(body);
    std::string query;
    if (!root || !body || query_text(with_dev_token, query) != 0)
        return -1;
    json_object *request = jso_new_obj();
    if (!request)
        return -1;
    jso_add_string(request, "path", path);
    jso_add_string(request, "queryParams", query.c_str());
    // The JSON object now has its own copy of the query, so this one, which may hold the device
    // token, is wiped.
    mbedtls_platform_zeroize(query.data(), query.size());
    // The host is the server address stored by validateDevice_process_cb, without its scheme.
    jso_add_string(request, "host", strip_scheme(cloud_iot_context()->auth.dev_token_server));
    // The ownership moves from the smart pointer to the request object; without release() the body
    // would be freed twice.
    jso_add_obj(request, "body", b.release());
    // The members are written in the order in which they are added, so this choice decides whether
    // clientToken or request comes first in the text.
    if (token_first) {
        jso_add_string(root.get(), "clientToken", token);
        jso_add_obj(root.get(), "request", request);
    } else {
        jso_add_obj(root.get(), "request", request);
        jso_add_string(root.get(), "clientToken", token);
    }
    const char *text = jso_to_string_origin(root.get());
    if (!text)
        return -1;
    // The text belongs to root and goes away with it on return, hence the copy.
    out.assign(text);
    return 0;
}

const CloudDeviceInfo &dev() { return cloud_iot_context()->config.device; }
CloudBindInfo &bind_info() { return cloud_iot_context()->config.bind; }

// Needs no device token, because this is the call that fetches one; the query is therefore built
// without it. The secret and the bind code are added only when the device has them.
int build_validate(const char *token, std::string &out)
{
    const CloudDeviceInfo &d = dev();
    json_object *b = jso_new_obj();
    if (!b)
        return -1;
    jso_add_string(b, "deviceId", d.deviceId);
    jso_add_string(b, "deviceMac", d.mac);
    jso_add_string(b, "hwId", d.hwId);
    jso_add_string(b, "alias", d.alias);
    if (d.devSecret[0])
        jso_add_string(b, "deviceSecret", d.devSecret);
    if (bind_info().bind_code[0])
        jso_add_string(b, "bindCode", bind_info().bind_code);
    return envelope(token, true, false, "/v1/validate", b, out);
}

int build_service_token(const char *token, std::string &out)
{
    if (!have_device_token("deviceToken may have"))
        return CLOUD_ERR_NO_DEVICE_TOKEN;
    json_object *b = jso_new_obj();
    json_object *ids = jso_new_array();
    // Neither object has been handed over yet, so whichever of the two was created has to be
    // released here.
    if (!b || !ids) {
        jso_free_obj(b);
        jso_free_obj(ids);
        return -1;
    }
    jso_add_string(b, "deviceId", dev().deviceId);
    const cloud_token_store *s = cloud_token_store_get();
    // Asks for the tokens of all the services in the store with one call.
    for (int i = 0; i < CLOUD_TOKEN_SERVICE_COUNT; i++)
        jso_array_add(ids, json_object_new_string(s->services[i].service_id));
    jso_add_obj(b, "serviceIds", ids);
    return envelope(token, true, true, "/common/v1/getDeviceTokenWithServiceIds", b, out);
}

int build_fw_list(const char *token, std::string &out)
{
    if (!have_device_token("deviceToken"))
        return CLOUD_ERR_NO_DEVICE_TOKEN;
    const CloudDeviceInfo &d = dev();
    json_object *b = jso_new_obj();
    if (!b)
        return -1;
    jso_add_string(b, "deviceId", d.deviceId);
    jso_add_string(b, "hwId", d.hwId);
    jso_add_string(b, "fwId", d.fwId);
    jso_add_string(b, "oemId", d.oemId);
    std::string ver(d.fwVer);
    // Sends the version up to the first space: "1.0.3 Build 7" becomes "1.0.3". Without a space,
    // find gives npos and substr keeps the whole text.
    ver = ver.substr(0, ver.find(' '));
    jso_add_string(b, "devFwCurrentVer", ver.c_str());
    return envelope(token, true, true, "/common/v1/getIntlFwList", b, out);
}

int build_verify(const char *token, std::string &out)
{
    if (!have_device_token("deviceToken"))
        return CLOUD_ERR_NO_DEVICE_TOKEN;
    if (!bind_info().bind_code[0]) {
        PX_LOG(CLOUD_LOG_ERROR, "bindCode is NULL");
        return -1;
    }
    json_object *b = jso_new_obj();
    if (!b)
        return -1;
    jso_add_string(b, "deviceId", dev().deviceId);
    jso_add_string(b, "bindCode", bind_info().bind_code);
    return envelope(token, false, true, "/common/v3/verifyBindCode", b, out);
}

// Reads the account from its own stored record, not from the bind record in memory. The
// credentials are wiped step by step: the record once it is copied, the password before returning,
// and the finished text in publish_call.
int build_bind(const char *token, std::string &out)
{
    if (!have_device_token("deviceToken"))
        return CLOUD_ERR_NO_DEVICE_TOKEN;
    // Starts as zeros, so a read that fills in nothing ends in the "no account" branch below.
    CloudExtraBind extra{};
    ds_read(CLOUD_EXTRA_BIND_PATH, &extra, sizeof extra);
    // One byte longer than the stored fields and zeroed, so the texts are terminated even if a
    // field is filled to its last byte.
    char user[sizeof extra.username + 1] = {}, pass[sizeof extra.password + 1] = {};
    std::memcpy(user, extra.username, sizeof extra.username);
    std::memcpy(pass, extra.password, sizeof extra.password);
    mbedtls_platform_zeroize(&extra, sizeof extra);
    int rc = -1;
    if (!user[0]) {
        PX_LOG(CLOUD_LOG_ERROR, "no account need to bind");
    } else if (json_object *b = jso_new_obj()) {
        jso_add_string(b, "deviceId", dev().deviceId);
        jso_add_string(b, "cloudUserName", user);
        jso_add_string(b, "cloudPassword", pass);
        rc = envelope(token, false, true, "/common/v3/bindDevice", b, out);
    }
    mbedtls_platform_zeroize(pass, sizeof pass);
    return rc;
}

int build_unbind(const char *token, std::string &out)
{
    if (!have_device_token("deviceToken"))
        return CLOUD_ERR_NO_DEVICE_TOKEN;
    json_object *b = jso_new_obj();
    if (!b)
        return -1;
    const CloudBindInfo &bi = bind_info();
    // A stored bind code takes precedence over the account name. The path has to change with it,
    // as each form goes to its own API version.
    const bool by_code = bi.bind_code[0] != 0;
    if (by_code)
        jso_add_string(b, "bindCode", bi.bind_code);
    else
        jso_add_string(b, "cloudUserName", bi.username);
    jso_add_string(b, "deviceId", dev().deviceId);
    return envelope(token, false, true, by_code ? "/common/v3/unbind" : "/common/v1/unbindDevice", b, out);
}

int build_telemetry(const char *token, std::string &out)
{
    if (!have_device_token("deviceToken"))
        return CLOUD_ERR_NO_DEVICE_TOKEN;
    json_object *b = jso_new_obj();
    json_object *names = jso_new_array();
    if (!b || !names) {
        jso_free_obj(b);
        jso_free_obj(names);
        return -1;
    }
    jso_add_string(b, "deviceId", dev().deviceId);
    jso_array_add(names, json_object_new_string("userExperienceImprove"));
    jso_add_obj(b, "serviceNameList", names);
    return envelope(token, false, true, "/common/v3/getServiceStatusInfo", b, out);
}

int build_dst(const char *token, std::string &out)
{
    if (!have_device_token("deviceToken"))
        return CLOUD_ERR_NO_DEVICE_TOKEN;
    json_object *b = jso_new_obj();
    if (!b)
        return -1;
    jso_add_string(b, "zoneId", dev().zoneId);
    return envelope(token, false, true, "/common/v1/getDstRule", b, out);
}

// Does not use envelope: this message goes to its own topic and carries just the token and a type,
// with no path, query or host. It also works without a device token.
int build_reset_nego(const char *token, std::string &out)
{
    JsoPtr root(jso_new_obj());
    if (!root)
        return -1;
    jso_add_string(root.get(), "clientToken", token);
    jso_add_string(root.get(), "type", "all");
    const char *text = jso_to_string_origin(root.get());
    if (!text)
        return -1;
    out.assign(text);
    return 0;
}

// ---------------------------------------------------------------- the calls

enum CallId {
    // These values index both k_calls and k_timeouts, so a new call needs its row at the same
    // position in both tables. CALL_COUNT must stay last, as it sizes them.
    CALL_VALIDATE, CALL_SERVICE_TOKEN, CALL_FW_LIST, CALL_VERIFY, CALL_BIND, CALL_UNBIND, CALL_TELEMETRY, CALL_DST,
    CALL_RESET_NEGO, CALL_COUNT
};

// What differs from one call to the next; send_call and call_timeout_cb hold the shared steps.
struct ProxyCall {
    int (*build)(const char *token, std::string &out);
    cloud_proxy_process_cb process;
    // Seconds until the first timeout. A negative value makes iot_cloud_set_request_callback draw
    // 10 to 16.
    int32_t first_retry;        // -1 random
    int qos;
    const char *topic;
    const char *what;           // the timeout warning's name of the call
    const char *send_fail;      // logged when the publish fails
    const char *fail;           // the sender's failure text
    const char *plog;           // the persistent line of a failure
};

// The rows stand in the order of CallId. The compiler does not check this: two swapped rows would
// send one call's text and wait with the other's callback.
const ProxyCall k_calls[CALL_COUNT] = {
    {build_validate, validateDevice_process_cb, -1, 0, "/proxy", "device validate", "mqtt send req failed\n",
     "mqtt proxy validate device failed\n", "[CloudIot]req dev valid err: %d"},
    {build_service_token, getServiceToken_process_cb, -1, 0, "/proxy", "Request Service Token",
     "mqtt send msg failed\n", "mqtt proxy get service token with serviceIds failed\n",
     "[CloudIot]req srv token err: %d"},
    {build_fw_list, get_fw_list_process_cb, 10, 0, "/proxy", "get fw list", "mqtt send req: mqtt_get_fw_list, failed\n",
     "get fw list failed\n", "[CloudIot]req fw err: %d"},
    {build_verify, verifyBindCode_process_cb, 10, 0, "/proxy", "verify bindCode",
     "mqtt send req: verifyBindCode, failed\n", "mqtt verify bind code error\n", "[CloudIot]req vrf bdcode err: %d"},
    {build_bind, bindDevice_process_cb, -1, 0, "/proxy", "bind device", "mqtt send req: bindDevice, failed\n",
     "mqtt bind device error\n", "[CloudIot]req bind err: %d"},
    {build_unbind, unbind_process_cb, -1, 0, "/proxy", "unbind device", "mqtt send req: unbindDevice, failed\n",
     "mqtt unbind device error\n", "[CloudIot]req unbind err: %d"},
    {build_telemetry, telemetry_get_service_info_process_cb, 10, 1, "/proxy", "telemetry getServiceStatusInfo",
     "mqtt send req: telemetry_get_service_info failed\n", "mqtt telemetry get service info failed\n",
     "[CloudIot]telemetry err: %d"},
    {build_dst, getDstRule_process_cb, -1, 0, "/proxy", "Request dst rule", "mqtt send req: getDstRule failed\n",
     "mqtt get DST rule error\n", "[CloudIot]req dst err: %d"},
    {build_reset_nego, reset_negotiate_process_cb, -1, 1, "/reset-nego", "reset negotiate",
     "mqtt send req failed\n", "mqtt reset negotiate failed\n", "[CloudIot]reset nego err: %d"},
};

// Builds and publishes the call with `token`: 0, or the failure code.
int publish_call(const ProxyCall &call, const char *token)
{
    // Shared by the first send and the resends, so a resend builds its text anew and picks up the
    // current device token, server and bind data.
    std::string text;
    int rc = call.build(token, text);
    if (rc != 0)
        return rc;
    rc = cloud_iot_mqtt_publish_topic(call.topic, text.c_str(), call.qos);
    // The text may hold the device token or the account password, so it is wiped whether the
    // publish worked or not.
    mbedtls_platform_zeroize(text.data(), text.size());
    if (rc != 0) {
        PX_LOG(CLOUD_LOG_ERROR, "%s", call.send_fail);
        return -1;
    }
    return 0;
}

// The timer passes nothing but the request, which does not record which call it belongs to. The
// template argument supplies that, giving each resendable call its own function. The entry stays
// in g_pending and is reused for the resend.
template <int I> void call_timeout_cb(void *arg)
{
    const ProxyCall &call = k_calls[I];
    auto *req = static_cast<CloudPendingRequest *>(arg);
    // This timer has fired; -1 keeps cloud_iot_pending_free from deleting it when the resend
    // fails.
    req->timer = -1;
    char token[33];
    new_token(token);
    // A failed resend ends the request: it is freed here and not tried again by this timer. req
    // must not be touched after that.
    if (publish_call(call, token) != 0) {
        PX_LOG(CLOUD_LOG_ERROR, "%s", call.fail);
        cloud_iot_pending_free(req);
        return;
    }
    // From here on the entry is found under the new token, so a late answer to the earlier send no
    // longer matches it.
    std::memcpy(req->client_token, token, sizeof req->client_token);
    // The next delay is worked out from the last one and stored back, so each timeout builds on
    // the one before.
    req->retry = cloud_iot_get_conn_timeout_retry(req->retry);
    PX_LOG(CLOUD_LOG_WARN, "clientToken %s %s timeout, send request now and will retry in %ds.\n", token, call.what,
           req->retry);
    req->timer = inet_add_timer(req->timeout, req, static_cast<uint32_t>(req->retry), 1);
}

// The firmware list is the one call that is not resent. Someone may be waiting for the result, so
// after the 10 seconds of its row the waiting requester gets a reply with code 500 and the entry
// is dropped.
void get_fw_list_timeout_cb(void *arg)
{
    auto *req = static_cast<CloudPendingRequest *>(arg);
    req->timer = -1;
    if (req->user)
        iot_cloud_response(nullptr, req->user, 500, 1);
    PX_LOG(CLOUD_LOG_ERROR, "get fw list timeout.\n");
    cloud_iot_pending_free(req);
}

// Same order as CallId; the third entry is the firmware list with its own handler.
const cloud_proxy_timeout_cb k_timeouts[CALL_COUNT] = {
    call_timeout_cb<CALL_VALIDATE>, call_timeout_cb<CALL_SERVICE_TOKEN>, get_fw_list_timeout_cb,
    call_timeout_cb<CALL_VERIFY>,   call_timeout_cb<CALL_BIND>,          call_timeout_cb<CALL_UNBIND>,
    call_timeout_cb<CALL_TELEMETRY>, call_timeout_cb<CALL_DST>,          call_timeout_cb<CALL_RESET_NEGO>,
};

// Takes over user in every case: it is freed here when the send fails, and otherwise passed to the
// pending entry. The caller must not use it afterwards. Returns 0, CLOUD_ERR_NO_DEVICE_TOKEN when
// validation is still needed, or -1 for the other failures.
int send_call(int id, cloud_reply_ctx *user)
{
    const ProxyCall &call = k_calls[id];
    char token[33];
    new_token(token);
    int rc = publish_call(call, token);
    if (rc != 0) {
        PX_LOG(CLOUD_LOG_ERROR, "%s", call.fail);
        // The format is one of the table's fixed texts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        msg_push_log(2, __func__, __LINE__, call.plog, rc);
#pragma GCC diagnostic pop
        std::free(user);
        return rc == CLOUD_ERR_NO_DEVICE_TOKEN ? rc : -1;
    }
    // Registered after the publish has worked, so a failed send leaves neither an entry nor a
    // timer behind.
    iot_cloud_set_request_callback(token, call.process, k_timeouts[id], call.first_retry, user);
    return 0;
}

// ---------------------------------------------------------------- bind steps

void play_bind_success_audio()
{
    SpeakerPlayRequest r{};
    r.kind = SPEAKER_KIND_PROMPT;
    r.priority = 1792;
    cloud_copy_text(r.path, sizeof r.path, "/lib/audio/register_success.g711");
    uint8_t buf[SPEAKER_PLAY_REQUEST_SIZE];
    // Sent only if the request could be encoded; a failure costs the sound, not the bind.
    if (speaker_play_request_encode(&r, buf) == 0)
        msg_send(MSG_AUDIO_PLAY, buf, sizeof buf);
}

// Bound: status 1, need_bind 0, the extra account becomes the bound one.
void complete_bind(const char *account_id)
{
    // The last step of both ways to bind: from verifyBindCode_process_cb once the code is
    // confirmed, and from bindDevice_process_cb when no code has to be verified.
    CloudBindInfo &b = bind_info();
    b.bound = 1;
    b.need_bind = 0;
    // The account id is stored only along with an extra account; without one, the name and id
    // already in the record stay.
    if (b.extra_username[0]) {
        cloud_copy_text(b.username, sizeof b.username, b.extra_username);
        cloud_copy_text(b.account_id, sizeof b.account_id, account_id);
        // The credentials are cleared before the record is saved, so the saved copy does not hold
        // them.
        mbedtls_platform_zeroize(b.extra_username, sizeof b.extra_username);
        mbedtls_platform_zeroize(b.extra_password, sizeof b.extra_password);
    }
    saveDevBindInfo(&b);
    setOnboardingTimestamp();
    mqtt_metadata_update(nullptr);
    broadcast_bind_status(1);
    play_bind_success_audio();
    bind_device_success_led();
}

} // namespace

// ---------------------------------------------------------------- entry points

extern "C" void cloud_iot_gen_client_token(char out[16])
{
    // One draw picks both the kind and the character. 30 gives 30 % 3 = 0 and 30 % 26 = 4, so 'E';
    // 7 gives 1 and 7, so 'h'; 11 gives 2 and 11 % 10 = 1, so '1'. Since 3 shares no factor with
    // 26 or 10, every letter and digit can be reached.
    for (int i = 0; i < 16; i++) {
        const uint32_t r = draw();
        switch (r % 3) {
        case 0: out[i] = static_cast<char>('A' + r % 26); break;
        case 1: out[i] = static_cast<char>('a' + r % 26); break;
        default: out[i] = static_cast<char>('0' + r % 10); break;
        }
    }
}

// Takes over user: it is freed on each refusal below, and later by cloud_iot_pending_free. Nothing
// is returned, so a refusal shows only in the log.
extern "C" void iot_cloud_set_request_callback(const char *client_token, cloud_proxy_process_cb process,
                                               cloud_proxy_timeout_cb timeout, int32_t retry_s, cloud_reply_ctx *user)
{
    if (!client_token) {
        PX_LOG(CLOUD_LOG_ERROR, "token is NULL\n");
        std::free(user);
        return;
    }
    // A second entry under the same token could not be found, as the search stops at the first
    // match; the existing one is kept.
    if (cloud_iot_pending_find(client_token)) {
        PX_LOG(CLOUD_LOG_ERROR, "mqtt req already set, req token:%s\n", client_token);
        std::free(user);
        return;
    }
    auto *req = static_cast<CloudPendingRequest *>(std::calloc(1, sizeof(CloudPendingRequest)));
    if (!req) {
        PX_LOG(CLOUD_LOG_ERROR, "memory allocation error\n");
        std::free(user);
        return;
    }
    cloud_copy_text(req->client_token, sizeof req->client_token, client_token);
    req->process = process;
    req->timeout = timeout;
    req->user = user;
    // Zero counts as a given delay. A negative one becomes 10 to 16 seconds: a draw of 20 gives 20
    // % 7 = 6, so 16. The spread keeps calls from being repeated in step.
    req->retry = retry_s >= 0 ? retry_s : static_cast<int32_t>(10 + draw() % 7);
    // Without a timeout callback there is no timer, and the entry stays until it is freed by
    // someone else.
    req->timer = timeout ? inet_add_timer(timeout, req, static_cast<uint32_t>(req->retry), 1) : -1;
    PX_LOG(CLOUD_LOG_TRACE, "new request clientToken: %s, retry_sec: %d\n", req->client_token, req->retry);
    g_pending.push_back(req);
}

extern "C" CloudPendingRequest *cloud_iot_pending_find(const char *client_token)
{
    if (!client_token)
        return nullptr;
    // Compares at most 32 characters, the room a token has in the entry; shorter tokens must match
    // up to their end. The entry stays on the list, and the caller does not own it.
    for (CloudPendingRequest *r : g_pending)
        if (std::strncmp(r->client_token, client_token, 32) == 0)
            return r;
    return nullptr;
}

// Ends a request completely: list, timer, reply context and the entry itself. Null is accepted.
// The timer has to go before the memory, or it would later fire with a dangling pointer.
extern "C" void cloud_iot_pending_free(CloudPendingRequest *req)
{
    if (!req)
        return;
    for (auto it = g_pending.begin(); it != g_pending.end(); ++it)
        if (*it == req) {
            g_pending.erase(it);
            break;
        }
    if (req->timer >= 0)
        inet_del_timer(req->timer);
    // The running mark of the service tokens means that their call is
    // pending: a call abandoned or dropped (restart, reconnect) must not
    // leave it set, or no token would ever be asked for again.
    if (req->process == getServiceToken_process_cb)
        cloud_token_clear_requesting();
    std::free(req->user);
    std::free(req);
}

extern "C" void cloud_iot_pending_clear(void)
{
    // Takes the front anew on each round because freeing an entry also erases it from the list; a
    // range loop would be left with invalid iterators.
    while (!g_pending.empty())
        cloud_iot_pending_free(g_pending.front());
}

extern "C" int cloud_iot_pending_count(void) { return static_cast<int>(g_pending.size()); }

extern "C" int iot_cloud_validate_device(void)
{
    PX_LOG(CLOUD_LOG_TRACE, "validate device token.\n");
    return send_call(CALL_VALIDATE, nullptr);
}

extern "C" int iot_cloud_get_service_token(void)
{
    int rc = send_call(CALL_SERVICE_TOKEN, nullptr);
    // Marked only after a successful send; cloud_iot_pending_free takes the mark away when the
    // entry ends.
    if (rc == 0)
        cloud_token_mark_requesting();
    return rc;
}

extern "C" int cloud_iot_get_fw_list(cloud_reply_ctx *user) { return send_call(CALL_FW_LIST, user); }
extern "C" int iot_cloud_verify_bindCode(void) { return send_call(CALL_VERIFY, nullptr); }

extern "C" int iot_cloud_bind_device(void)
{
    PX_PLOG_INFO("[CloudIot]bind dev");
    return send_call(CALL_BIND, nullptr);
}

extern "C" int iot_cloud_unbind_device(void)
{
    PX_PLOG_INFO("[CloudIot]unbind dev");
    return send_call(CALL_UNBIND, nullptr);
}

extern "C" int iot_cloud_telemetry_get_service_info(void) { return send_call(CALL_TELEMETRY, nullptr); }

extern "C" int iot_cloud_get_dst_rule(void)
{
    // Cleared before the send, so after a failed request the rule counts as missing and
    // cloud_iot_get_dst_rule_if_needed will ask again.
    g_dst_obtained = false;
    return send_call(CALL_DST, nullptr);
}

extern "C" int iot_cloud_reset_negotiate(void) { return send_call(CALL_RESET_NEGO, nullptr); }

// Returns 0 without sending when a rule is held. A request still on its way does not count as one.
extern "C" int cloud_iot_get_dst_rule_if_needed(void) { return g_dst_obtained ? 0 : iot_cloud_get_dst_rule(); }

extern "C" void cloud_iot_set_dst_obtained(int obtained) { g_dst_obtained = obtained != 0; }
extern "C" int cloud_iot_dst_obtained(void) { return g_dst_obtained ? 1 : 0; }

extern "C" void dst_timer_handler(void *)
{
    cloud_iot_ctx *c = cloud_iot_context();
    if (c->dst_timer >= 0)
        inet_del_timer(c->dst_timer);
    // Must be -1 before the request goes out: getDstRule_process_cb starts the daily timer only
    // when it finds no timer set.
    c->dst_timer = -1;
    if (iot_cloud_get_dst_rule() != 0)
        PX_LOG(CLOUD_LOG_ERROR, "get DST rule error\n");
}

extern "C" void cloud_iot_dst_timer_restart(uint32_t seconds)
{
    cloud_iot_ctx *c = cloud_iot_context();
    // Removes the running timer first, so there is one DST timer at a time and the latest delay
    // counts.
    if (c->dst_timer >= 0)
        inet_del_timer(c->dst_timer);
    c->dst_timer = inet_add_timer(dst_timer_handler, nullptr, seconds, 1);
}

extern "C" void cloud_iot_unbind_reset_config(void)
{
    cloud_iot_ctx *c = cloud_iot_context();
    if (c->recovery_mode) {
        PX_LOG(CLOUD_LOG_WARN, "won't reset in MiniOS!\n");
        return;
    }
    CloudBindInfo &b = bind_info();
    // Clears the whole record, including the bind code, the waiting account and the reset flag,
    // and then saves the empty record over the stored one.
    mbedtls_platform_zeroize(&b, sizeof b);
    saveDevBindInfo(&b);
    mqtt_report_onoff_status(0);
    broadcast_bind_status(0);
}

// Returns 0 for success, the cloud's code, or -1 when the answer is missing or has no usable code.
// Some codes also change state or send a new call, so run it once per answer.
extern "C" int proxy_check_resp_error_code(json_object *answer)
{
    if (!answer) {
        PX_LOG(CLOUD_LOG_ERROR, "ptr is null\n");
        return -1;
    }
    int64_t code = 0;
    // The range is checked before the cast to int: 4294967296 would otherwise turn into 0 and pass
    // for success.
    if (jso_obj_get_int(answer, "error_code", &code) != 0 || code < INT32_MIN || code > INT32_MAX) {
        PX_LOG(CLOUD_LOG_ERROR, "rsp parse \"error_code\" failed\n");
        return -1;
    }
    if (code == 0)
        return 0;
    const char *msg = jso_obj_get_string_origin(answer, "msg");
    PX_LOG(CLOUD_LOG_ERROR, "error_code: %d, msg: %s\n", static_cast<int>(code), msg ? msg : "");
    cloud_iot_ctx *c = cloud_iot_context();
    switch (code) {
    case -20507:
        // The local bind data is reset once, until cloud_iot_proxy_reset clears the mark. In
        // recovery mode neither the mark nor the data is touched.
        if (!g_unbound_seen && !c->recovery_mode) {
            g_unbound_seen = true;
            cloud_iot_unbind_reset_config();
        }
        break;
    case -20601: {
        CloudBindInfo &b = bind_info();
        // Drops the waiting account and its password, so this bind is not tried again from the
        // record; a bind that already exists is left alone.
        b.need_bind = 0;
        mbedtls_platform_zeroize(b.extra_username, sizeof b.extra_username);
        mbedtls_platform_zeroize(b.extra_password, sizeof b.extra_password);
        saveDevBindInfo(&b);
        break;
    }
    case -25001:
        // With the token wiped, have_device_token refuses the calls that need one until the
        // validate call sent next brings a new one.
        mbedtls_platform_zeroize(c->auth.dev_token, sizeof c->auth.dev_token);
        iot_cloud_validate_device();
        break;
    // Handled by the callers through the return value; listed here just to keep them out of the
    // "unexpected" warning.
    case -20516:
    case -20533:
    case -20534:
    case -20536:
        break;
    default:
        PX_LOG(CLOUD_LOG_WARN, "unexpected error: %d, ignored\n", static_cast<int>(code));
        break;
    }
    return static_cast<int>(code);
}

// ---------------------------------------------------------------- answers

extern "C" int validateDevice_process_cb(CloudPendingRequest *req, json_object *answer)
{
    if (proxy_check_resp_error_code(answer) != 0) {
        PX_LOG(CLOUD_LOG_ERROR, "proxy resp error, clientToken: %s.\n", req ? req->client_token : "");
        return -1;
    }
    json_object *result = jso_get(answer, "result");
    if (!result) {
        PX_LOG(CLOUD_LOG_ERROR, "json parse err\n");
        return -1;
    }
    cloud_iot_ctx *c = cloud_iot_context();
    // The members are taken one by one: a missing one is logged and its old value stays, while the
    // others are still stored.
    if (const char *t = jso_obj_get_string_origin(result, "deviceToken"))
        cloud_copy_text(c->auth.dev_token, sizeof c->auth.dev_token, t);
    else
        PX_LOG(CLOUD_LOG_ERROR, "rsp parse \"deviceToken\" failed\n");
    int64_t life = 0;
    // The upper bound is the largest int32_t, so the cast below cannot change the value. The token
    // timer is restarted only with a usable lifetime.
    if (jso_obj_get_int(result, "expiresIn", &life) == 0 && life >= 0 && life <= 0x7fffffff) {
        c->auth.dev_token_lifetime = static_cast<int32_t>(life);
        cloud_iot_dev_token_timer_restart();
    } else {
        PX_LOG(CLOUD_LOG_ERROR, "rsp parse \"expiresIn\" failed\n");
    }
    c->auth.auth_time = get_sys_uptime();
    // envelope puts this server into the host member of the later requests.
    if (const char *u = jso_obj_get_string_origin(result, "serverUrl"))
        cloud_copy_text(c->auth.dev_token_server, sizeof c->auth.dev_token_server, u);
    else
        PX_LOG(CLOUD_LOG_ERROR, "rsp parse \"serverUrl\" failed\n");
    PX_PLOG_INFO("[CloudIot]validate dev succ.");
    return 0;
}

extern "C" int get_fw_list_process_cb(CloudPendingRequest *req, json_object *answer)
{
    if (proxy_check_resp_error_code(answer) != 0) {
        PX_LOG(CLOUD_LOG_ERROR, "proxy resp error, clientToken: %s.\n", req ? req->client_token : "");
        return -1;
    }
    json_object *list = jso_get(jso_get(answer, "result"), "fwList");
    if (!list || !json_object_is_type(list, json_type_array)) {
        PX_LOG(CLOUD_LOG_ERROR, "json parse err\n");
        return -1;
    }
    // The order is that of the arguments of setUpgradeInfoConfig below; v is filled by the same
    // index.
    const char *keys[] = {"fwType", "fwVer", "fwReleaseDate", "fwUrl", "fwReleaseLog", "fwReleaseLogUrl", "fwLocation"};
    const char *v[7] = {"", "", "", "", "", "", ""};
    // An empty list is a valid answer meaning that the firmware is current. The seven empty texts
    // are then stored, which replaces an older offer.
    const bool empty = jso_array_length(list) == 0;
    if (!empty) {
        // Only the first firmware of the list is used; a missing member becomes an empty text.
        json_object *first = jso_array_get_idx(list, 0);
        for (int i = 0; i < 7; i++) {
            const char *s = cloud_json_get_string(first, keys[i]);
            v[i] = s ? s : "";
        }
        PX_LOG(CLOUD_LOG_TRACE, "New firmware is ready to update, Ffwer: %s, \nurl:%s", v[1], v[3]);
    } else {
        PX_LOG(CLOUD_LOG_TRACE, "FwList is empty, Current firmware is up to date!\n");
    }
    if (setUpgradeInfoConfig(v[0], v[1], v[2], v[3], v[4], v[5], v[6]) != 0) {
        PX_LOG(CLOUD_LOG_ERROR, "set Upgrade_info Config failed");
        return -1;
    }
    cloud_upgrade_fw_list_done();
    if (req && req->user)
        iot_cloud_response(nullptr, req->user, empty ? 400 : 0, 1);
    if (g_cloud_upgrade_requested) {
        // Cleared before the download is asked for, so a later list does not start another one,
        // even if this request fails.
        g_cloud_upgrade_requested = false;
        if (cloud_iot_request_download_fw(0, 0) != 0)
            PX_LOG(CLOUD_LOG_ERROR, "firmware upgrade failed");
    }
    return 0;
}

extern "C" int verifyBindCode_process_cb(CloudPendingRequest *, json_object *answer)
{
    if (proxy_check_resp_error_code(answer) != 0) {
        PX_LOG(CLOUD_LOG_ERROR, "verify bindCode failed\n");
        return -1;
    }
    json_object *result = jso_get(answer, "result");
    if (!result) {
        PX_LOG(CLOUD_LOG_ERROR, "json parse \"result\" failed\n");
        return -1;
    }
    // The bind is completed only with an account id at hand; on the error paths above and below,
    // the bind record stays as it was.
    const char *account = cloud_json_get_string(result, "accountId");
    if (!account) {
        PX_LOG(CLOUD_LOG_ERROR, "json parse \"accountId\" failed\n");
        return -1;
    }
    PX_LOG(CLOUD_LOG_TRACE, "bindCode verified successfully.\n");
    complete_bind(account);
    PX_PLOG_INFO("[CloudIot]dev bindcode vrf");
    return 0;
}

extern "C" int bindDevice_process_cb(CloudPendingRequest *, json_object *answer)
{
    int code = proxy_check_resp_error_code(answer);
    if (code != 0) {
        PX_PLOG("[CloudIot]bind resp err: %d", code);
        return -1;
    }
    json_object *result = jso_get(answer, "result");
    if (!result) {
        PX_PLOG("[CloudIot]dev bind err: %d", -2);
        return -2;
    }
    const char *account = cloud_json_get_string(result, "accountId");
    if (!account) {
        PX_PLOG("[CloudIot]dev bind err: %d", -3);
        return -3;
    }
    CloudBindInfo &b = bind_info();
    // 1 means that the account was accepted but a bind code still has to be confirmed. The code is
    // saved with state 2 and sent for verification, and complete_bind follows when that answer
    // arrives. Otherwise the bind is completed here, provided an extra account is waiting.
    if (b.need_bind == 1) {
        const char *code_text = cloud_json_get_string(result, "bindCode");
        if (!code_text) {
            PX_PLOG("[CloudIot]dev bind err: %d", -4);
            return -4;
        }
        b.need_bind = 2;
        cloud_copy_text(b.bind_code, sizeof b.bind_code, code_text);
        // Must come before the verify call, whose builder reads the code from this record.
        saveDevBindInfo(&b);
        iot_cloud_verify_bindCode();
    } else if (b.extra_username[0]) {
        complete_bind(account);
    }
    PX_PLOG_INFO("[CloudIot]dev bind succ");
    return 0;
}

extern "C" int unbind_process_cb(CloudPendingRequest *, json_object *answer)
{
    int code = proxy_check_resp_error_code(answer);
    // The account no longer exists in the cloud, so nothing is left to unbind there; the local
    // data is cleared as after a success.
    if (code == -20600) {
        PX_LOG(CLOUD_LOG_WARN, "error_code: %d, account not exist, continue unbinding device.\n", code);
    } else if (code != 0) {
        PX_PLOG("[CloudIot]unbind resp err: %d", code);
        return -1;
    }
    CloudBindInfo &b = bind_info();
    b.bound = 0;
    b.account_id[0] = 0;
    b.username[0] = 0;
    mbedtls_platform_zeroize(b.bind_code, sizeof b.bind_code);
    saveDevBindInfo(&b);
    broadcast_bind_status(0);
    PX_PLOG_INFO("[CloudIot]dev unbind suc");
    // The unbind was part of a reset, so the connect steps are run again to go on with it. The
    // flag stays set here and is cleared in reset_negotiate_process_cb.
    if (b.reset_flag == 1)
        cloud_iot_after_connect();
    return 0;
}

extern "C" void cloud_iot_set_telemetry_service_info_handler(cloud_telemetry_service_info_fn fn) { g_telemetry_fn = fn; }

extern "C" int telemetry_get_service_info_process_cb(CloudPendingRequest *req, json_object *answer)
{
    if (proxy_check_resp_error_code(answer) != 0) {
        PX_LOG(CLOUD_LOG_ERROR, "proxy resp error, clientToken: %s.\n", req ? req->client_token : "");
        return -1;
    }
    // The answer is read by the registered handler, so one must be set before the answer arrives;
    // a missing handler counts as a failure.
    if (!g_telemetry_fn || g_telemetry_fn(answer) != 0) {
        PX_LOG(CLOUD_LOG_ERROR, "telemetry get service info failed\n");
        return -1;
    }
    return 0;
}

extern "C" int getDstRule_process_cb(CloudPendingRequest *, json_object *answer)
{
    int code = proxy_check_resp_error_code(answer);
    if (code != 0) {
        PX_PLOG("[CloudIot]dst resp err: %d", code);
        return -1;
    }
    if (dst_parser(answer) != 0) {
        PX_PLOG("[CloudIot]dst parser err");
        return -1;
    }
    // A rule setting changed while this call was on its way has already
    // asked again shortly: that ask stays, the daily one follows it.
    if (cloud_iot_context()->dst_timer < 0)
        cloud_iot_dst_timer_restart(k_dst_period_s);
    return 0;
}

// Does not look at the answer's error code: the arrival of an answer is enough to end the reset.
extern "C" int reset_negotiate_process_cb(CloudPendingRequest *, json_object *)
{
    PX_PLOG_INFO("[CloudIot]reset nego succ");
    CloudBindInfo &b = bind_info();
    // Cleared and saved before the connect steps run again, so they see the reset as finished.
    b.reset_flag = 0;
    saveDevBindInfo(&b);
    cloud_iot_after_connect();
    return 0;
}

extern "C" void cloud_iot_set_cloud_upgrade_requested(int on) { g_cloud_upgrade_requested = on != 0; }

// Clears just the three marks. Pending requests and the telemetry handler stay;
// cloud_iot_pending_clear is there for the former.
extern "C" void cloud_iot_proxy_reset(void)
{
    g_unbound_seen = false;
    g_dst_obtained = false;
    g_cloud_upgrade_requested = false;
}
