// The service-token store and its requests (see device_token.h).
#include "cloud/device_token.h"

#include <cstdio>
#include <cstring>

#include "cloud/cloud_iot.h"
#include "cloud/cloud_iot_common.h"
#include "cloud/cloud_log.h"
#include "cloud/cloud_msgs.h"
#include "core/sslapi/sslapi.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

// Keeps one token and five service URLs in a static store and renews them before they run out. A
// request comes from a client message, the check after a connection, or the timer; the answer
// callback fills the store, broadcasts to the flagged services and arms the timer again. The valid
// flag and the uptime together decide whether the held token may be handed out, while the
// requesting flag keeps the message and connection paths from asking twice.
#define TOK_LOG(level, ...) CLOUD_IOT_LOG(level, __VA_ARGS__)
#define TOK_PLOG(...) msg_push_log(2, __func__, __LINE__, __VA_ARGS__)

namespace {

// The last field marks rows that are broadcast as soon as a token arrives, here 0, 3 and 4; the
// other two are sent only when a client asks.
cloud_token_service g_services[CLOUD_TOKEN_SERVICE_COUNT] = {
    {"hqa.vorncare-cloud", "", 1},
    {"hqa.event.ffs", "", 0},
    {"openapi.device.hqa", "", 0},
    {"cipc.api", "", 1},
    {"basic.big-data.tracking", "", 1},
};
// Must follow the position of "cipc.api" in the table above, as it selects the message kind.
constexpr int k_cipc_index = 3;

cloud_token_store g_store = {0, 0, 0, 0, "", g_services};

// Falls back to the low 32 bits of the microsecond clock when the random source fails; the value
// only spreads the refresh time.
uint32_t default_draw()
{
    uint32_t r = 0;
    if (ztssl_random_u32(&r) != 0)
        r = static_cast<uint32_t>(orva_get_us());
    return r;
}
uint32_t (*g_draw)(void) = default_draw;

} // namespace

// A null draw brings the default back, so g_draw can be called without a check.
extern "C" void cloud_token_set_random(uint32_t (*draw)(void)) { g_draw = draw ? draw : default_draw; }

extern "C" void cloud_token_store_reset(void)
{
    std::memset(&g_store, 0, sizeof g_store);
    for (auto &s : g_services)
        s.service_url[0] = 0;
    // The memset also cleared this pointer, which the other functions follow unchecked. Service
    // ids and broadcast flags survive a reset; only the URLs are emptied.
    g_store.services = g_services;
}

extern "C" cloud_token_store *cloud_token_store_get(void) { return &g_store; }
extern "C" void cloud_token_mark_requesting(void) { g_store.requesting = 1; }
extern "C" void cloud_token_clear_requesting(void) { g_store.requesting = 0; }

// The last second counts: obtained at 100 with a validity of 5000, the token is valid at 5100 and
// no longer at 5101.
extern "C" int cloud_token_is_valid(void)
{
    return g_store.valid == 1 && get_sys_uptime() <= g_store.time_obtained + g_store.validity ? 1 : 0;
}

// Sends whatever the store holds without testing validity, so callers do that first. The validity
// sent is the stored one, already shortened by the refresh margin.
extern "C" int cloud_token_broadcast(int index)
{
    if (index < 0 || index >= CLOUD_TOKEN_SERVICE_COUNT)
        return -1;
    const cloud_token_service &s = g_store.services[index];
    CloudNotifyMsg m{};
    m.kind = index == k_cipc_index ? CLOUD_OUT_KIND_SERVICE_TOKEN : CLOUD_OUT_KIND_SERVICE_TOKEN_ANY;
    cloud_copy_text(m.service_id, sizeof m.service_id, s.service_id);
    m.time_obtained = g_store.time_obtained;
    m.validity = g_store.validity;
    cloud_copy_text(m.token, sizeof m.token, g_store.token);
    cloud_copy_text(m.service_url, sizeof m.service_url, s.service_url);
    uint8_t buf[CLOUD_CLIENT_OUT_LEN];
    int rc = cloud_notify_msg_pack(&m, buf, sizeof buf);
    // Both the message and its packed form contain the token, so each is wiped, this one also when
    // packing failed.
    mbedtls_platform_zeroize(&m, sizeof m);
    if (rc != 0)
        return -1;
    msg_send(CLOUD_CLIENT_OUT_MSG, buf, sizeof buf);
    mbedtls_platform_zeroize(buf, sizeof buf);
    return 0;
}

extern "C" void dump_device_token(void)
{
    // The token itself stays out of the log.
    TOK_LOG(CLOUD_LOG_WARN, "service token valid:%d, obtained:%u, validity:%u, token:%s\n", (int)g_store.valid,
            g_store.time_obtained, g_store.validity, g_store.token[0] ? "(held)" : "(none)");
    for (int i = 0; i < CLOUD_TOKEN_SERVICE_COUNT; i++)
        TOK_LOG(CLOUD_LOG_WARN, "serviceId:%s, url:%s\n", g_store.services[i].service_id,
                g_store.services[i].service_url);
}

// A 0 means either that the token was broadcast or that a request is under way, so it does not
// tell the sender that a token is on its way in this call.
extern "C" int device_token_msg_handle(const uint8_t *payload, uint32_t len)
{
    // The exact length is what keeps the fixed-offset reads below within the payload.
    if (!payload || len != CLOUD_CLIENT_CTRL_LEN)
        return -1;
    const uint32_t force = get_le32(payload + 4);
    char id[CLOUD_TOKEN_TEXT_MAX + 1];
    std::memcpy(id, payload + 8, CLOUD_TOKEN_TEXT_MAX);
    // The id may fill its whole field without a terminator, so the copy is one byte longer.
    id[CLOUD_TOKEN_TEXT_MAX] = 0;
    int index = -1;
    for (int i = 0; i < CLOUD_TOKEN_SERVICE_COUNT; i++)
        if (std::strcmp(id, g_store.services[i].service_id) == 0)
            index = i;
    if (index < 0) {
        TOK_LOG(CLOUD_LOG_ERROR, "unknown serviceId:%s\n", id);
        return -1;
    }
    TOK_LOG(CLOUD_LOG_TRACE, "serviceId:%d\n", index);
    // Dropping the flag makes the validity test below fail, which leads to a new request even
    // though the held token has time left.
    if (force == 1)
        g_store.valid = 0;
    if (cloud_token_is_valid())
        return cloud_token_broadcast(index);
    g_store.valid = 0;
    if (g_store.requesting)
        return 0;
    return iot_cloud_get_service_token() == 0 ? 0 : -1;
}

extern "C" void cloud_token_check(void)
{
    if (cloud_token_is_valid())
        return;
    g_store.valid = 0;
    if (g_store.requesting)
        return;
    iot_cloud_get_service_token();
}

extern "C" void serviceToken_timer_handler(void *)
{
    cloud_iot_ctx *c = cloud_iot_context();
    if (c->service_token_timer >= 0)
        inet_del_timer(c->service_token_timer);
    // Marked as gone, so that the answer callback does not delete the same timer again.
    c->service_token_timer = -1;
    if (iot_cloud_get_service_token() != 0)
        TOK_LOG(CLOUD_LOG_ERROR, "get service token failed.\n");
}

// Nothing of the token or the URLs is stored until every field has passed, so a malformed answer
// leaves the earlier ones in place. The codes -2 to -5 name the first field that failed, in the
// order of the tests.
extern "C" int getServiceToken_process_cb(CloudPendingRequest *req, json_object *answer)
{
    if (!req || !answer) {
        cloud_token_clear_requesting();
        TOK_PLOG("[CloudIot]get srv token err: %d.", -1);
        return -1;
    }
    int code = proxy_check_resp_error_code(answer);
    if (code != 0) {
        TOK_PLOG("[CloudIot]srv token resp err: %d", code);
        return code ? code : -1;
    }
    int rc = 0;
    json_object *result = jso_get(answer, "result");
    int64_t expires = 0;
    const char *token = nullptr;
    json_object *urls = nullptr;
    if (!result) {
        TOK_LOG(CLOUD_LOG_ERROR, "json parse \"result\" failed\n");
        rc = -2;
    } else if (jso_obj_get_int(result, "expiresIn", &expires) != 0) {
        TOK_LOG(CLOUD_LOG_ERROR, "json parse \"expiresIn\" failed\n");
        rc = -3;
    } else if (!(token = jso_obj_get_string_origin(result, "deviceToken"))) {
        TOK_LOG(CLOUD_LOG_ERROR, "json parse \"deviceToken\" failed\n");
        rc = -4;
    } else if (!(urls = jso_get(result, "serviceUrls")) || !json_object_is_type(urls, json_type_object)) {
        TOK_LOG(CLOUD_LOG_ERROR, "json parse \"serviceUrls\" failed\n");
        rc = -5;
    }
    // A lifetime outside 0..2^31 is no lifetime: the answer is refused.
    if (rc == 0 && (expires < 0 || expires > 0x7fffffff)) {
        TOK_LOG(CLOUD_LOG_ERROR, "json parse \"expiresIn\" failed\n");
        rc = -3;
    }
    if (rc != 0) {
        cloud_token_clear_requesting();
        TOK_PLOG("[CloudIot]get srv token err: %d.", rc);
        return rc;
    }
    for (int i = 0; i < CLOUD_TOKEN_SERVICE_COUNT; i++) {
        cloud_token_service &s = g_store.services[i];
        cloud_copy_text(s.service_url, sizeof s.service_url, jso_obj_get_string_origin(urls, s.service_id));
    }
    g_store.validity = static_cast<uint32_t>(expires);
    g_store.time_obtained = get_sys_uptime();
    cloud_copy_text(g_store.token, sizeof g_store.token, token);
    g_store.valid = 1;
    // The margin is 1800 to 2400 seconds. A draw of 1000 gives 1000 % 601 = 399 and a margin of
    // 2199, so a lifetime of 7200 is kept as 5001. A lifetime no longer than the margin stays
    // whole, since the unsigned subtraction would wrap or leave nothing.
    const uint32_t margin = 1800 + g_draw() % 601;
    if (g_store.validity > margin)
        g_store.validity -= margin;
    msg_push_log(4, __func__, __LINE__, "[CloudIot]get srv token succ.");
    dump_device_token();
    // Runs after the margin is taken off, so receivers get the same shortened validity the store
    // uses.
    for (int i = 0; i < CLOUD_TOKEN_SERVICE_COUNT; i++)
        if (g_store.services[i].broadcast == 1)
            cloud_token_broadcast(i);
    cloud_iot_ctx *c = cloud_iot_context();
    // An earlier timer is removed first, so that one renewal is pending at a time.
    if (c->service_token_timer >= 0)
        inet_del_timer(c->service_token_timer);
    c->service_token_timer = inet_add_timer(serviceToken_timer_handler, nullptr, g_store.validity, 1);
    cloud_token_clear_requesting();
    return 0;
}
