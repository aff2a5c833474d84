// Device authentication over HTTPS: the request, the answer checks, the
// timers around them and the module's HTTP clients (one per request type).
//
// Runs on the event loop.
#include <cstdio>
#include <cstring>
#include <string>

#include "cloud/cloud_iot.h"
#include "cloud/cloud_iot_common.h"
#include "cloud/cloud_iot_proxy.h"
#include "cloud/cloud_log.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

// Obtains the JWT and device token from the cloud with an HTTPS POST and keeps them fresh. A timer
// leads to jwt_timer_handler, which builds the request and hands it to a new HTTP client; that
// client's events come back through cloud_http_message_handler, which passes the answer on for
// parsing or schedules a retry. A good answer fills the shared context, arms the next refresh and
// starts the MQTT connection. Every outcome goes through the single auth_timer, so at most one
// authentication is scheduled at a time.
#define AUTH_LOG(level, ...) CLOUD_IOT_LOG(level, __VA_ARGS__)
#define AUTH_PLOG(...) msg_push_log(2, __func__, __LINE__, __VA_ARGS__)
#define AUTH_PLOG_INFO(...) msg_push_log(4, __func__, __LINE__, __VA_ARGS__)

// The event gateway used when the answer names none (product data).
#define CLOUD_DEFAULT_EVENT_GATEWAY "events.prd.orva-cloud.invalid"
#define CLOUD_DEFAULT_EVENT_PATH "/v1/things/events"

namespace {

// Limits in bytes, without the terminator. The request limit covers head and body together, so
// jwt_timer_handler adds one byte to its buffer and a request of exactly 2048 bytes still fits.
constexpr int k_body_max = 1024;
constexpr int k_request_max = 2048;

// A negative id means no timer is pending, so calling this twice is harmless. The id is reset here
// so that a cancelled timer is not deleted again later.
void del_timer(int32_t *id)
{
    if (*id >= 0)
        inet_del_timer(*id);
    *id = -1;
}

void auth_timer_cb(void *)
{
    // This timer has just fired, so its id is forgotten before the handler runs; otherwise the
    // handler's restart would try to delete an id that is no longer pending.
    cloud_iot_context()->auth_timer = -1;
    jwt_timer_handler(nullptr);
}

// Forgets the fired timer before asking for validation. It does not arm the timer again itself;
// that happens in cloud_iot_dev_token_timer_restart.
void devToken_timer_handler(void *)
{
    cloud_iot_ctx *c = cloud_iot_context();
    c->dev_token_timer = -1;
    if (iot_cloud_validate_device() != 0)
        AUTH_LOG(CLOUD_LOG_ERROR, "get device token failed.\n");
}

void restart_auth_timer(cloud_iot_ctx *c, int32_t seconds)
{
    // The old timer is cancelled before the stopped check, so a call on a stopped module still
    // leaves no authentication timer behind.
    del_timer(&c->auth_timer);
    if (c->stopped)
        return;
    // Negative delays become 0 before the cast; -1 would otherwise turn into 4294967295 seconds.
    c->auth_timer = inet_add_timer(auth_timer_cb, nullptr, static_cast<uint32_t>(seconds > 0 ? seconds : 0), 1);
}

void copy_text(char *dst, size_t size, const char *src)
{
    // A null source gives an empty string, and text longer than size - 1 is cut; the result is
    // terminated in each case.
    std::snprintf(dst, size, "%s", src ? src : "");
}

// "https://host/path", "http://host/path" or "host/path" into host and path.
void split_event_gateway(cloud_auth_data *a, const char *url)
{
    const char *p = url;
    // The scheme must go first, or the search for the path would stop at the slashes inside it.
    if (std::strncmp(p, "https://", 8) == 0)
        p += 8;
    else if (std::strncmp(p, "http://", 7) == 0)
        p += 7;
    const char *slash = std::strchr(p, '/');
    if (!slash) {
        AUTH_LOG(CLOUD_LOG_WARN, "httpServerUrl(event gateway) path not found, use default.\n");
        copy_text(a->event_host, sizeof a->event_host, p);
        copy_text(a->event_path, sizeof a->event_path, CLOUD_DEFAULT_EVENT_PATH);
        return;
    }
    // The slash stays with the path: host/a/b gives "host" and "/a/b".
    std::string host(p, static_cast<size_t>(slash - p));
    copy_text(a->event_host, sizeof a->event_host, host.c_str());
    copy_text(a->event_path, sizeof a->event_path, slash);
}

// Handles a request that could not be built or sent: moves retry_delay to its next back-off step
// and schedules another attempt after it. The code is only logged and returned.
int auth_fail(cloud_iot_ctx *c, int code)
{
    AUTH_PLOG("[CloudIot]iot http err: %d", code);
    del_timer(&c->auth_timer);
    c->retry_delay = cloud_iot_get_conn_timeout_retry(c->retry_delay);
    restart_auth_timer(c, c->retry_delay);
    return code;
}

} // namespace

extern "C" int cloud_auth_build_request(const CloudIotConfig *cfg, char *out, int size)
{
    if (!cfg || !out || size <= 0)
        return -1;
    const CloudDeviceInfo &d = cfg->device;
    JsoPtr body(jso_new_obj());
    if (!body)
        return -1;
    json_object *b = body.get();
    // Results are ORed together, so one failed add anywhere rejects the whole body below instead
    // of sending it with a field missing.
    int failed = 0;
    failed |= jso_add_string(b, "deviceId", d.deviceId);
    failed |= jso_add_string(b, "model", d.deviceModel);
    failed |= jso_add_string(b, "hwVer", d.hwVer);
    failed |= jso_add_string(b, "hwId", d.hwId);
    failed |= jso_add_string(b, "oemId", d.oemId);
    failed |= jso_add_string(b, "fwId", d.fwId);
    failed |= jso_add_string(b, "fwVer", d.fwVer);
    failed |= jso_add_string(b, "deviceType", d.deviceType);
    failed |= jso_add_string(b, "deviceMac", d.mac);
    failed |= jso_add_string(b, "deviceName", d.deviceName);
    failed |= jso_add_string(b, "alias", d.alias);
    failed |= jso_add_bool(b, "isSupportTCSP", 0);
    // The bind code and the device secret are sent only when set; an empty value leaves the key
    // out altogether.
    if (cfg->bind.bind_code[0])
        failed |= jso_add_string(b, "bindCode", cfg->bind.bind_code);
    if (d.devSecret[0])
        failed |= jso_add_string(b, "deviceSecret", d.devSecret);
    const char *text = failed ? nullptr : jso_to_string_origin(b);
    const int body_len = text ? static_cast<int>(std::strlen(text)) : 0;
    if (body_len < 1 || body_len > k_body_max)
        return -1;
    int n = std::snprintf(out, static_cast<size_t>(size),
                          "POST %s HTTP/1.1\r\nHost: %s\r\nAccept: text/html, */*\r\nCache-control: no-cache\r\n"
                          "Content-Length: %d\r\nContent-Type: application/json\r\n\r\n%s",
                          cfg->server.auth_path, cfg->server.security_host, body_len, text);
    // snprintf returns the length it wanted to write, so n >= size means the text was cut. The
    // buffer is cleared because the partial text may already hold the secret.
    if (n < 0 || n >= size || n > k_request_max) {
        std::memset(out, 0, static_cast<size_t>(size));
        return -1;
    }
    return n;
}

extern "C" void jwt_timer_handler(void *)
{
    cloud_iot_ctx *c = cloud_iot_context();
    if (c->stopped)
        return;
    // However short the lifetime the cloud gives, the device does not ask
    // again sooner than this after a good answer.
    const uint32_t now = get_sys_uptime();
    // Unsigned subtraction keeps the elapsed time right even if the uptime counter wraps. With a
    // success at 100 and now at 105, 5 seconds have passed and the timer is set for the remaining
    // 11. A last success of 0 means none yet, so the first request is not held back. This wait
    // leaves retry_delay alone.
    if (c->last_auth_success && now - c->last_auth_success < CLOUD_IOT_AUTH_MIN_INTERVAL_S) {
        restart_auth_timer(c, static_cast<int32_t>(CLOUD_IOT_AUTH_MIN_INTERVAL_S - (now - c->last_auth_success)));
        return;
    }
    char request[k_request_max + 1];
    if (cloud_auth_build_request(&c->config, request, sizeof request) < 0) {
        AUTH_LOG(CLOUD_LOG_ERROR, "build http body error\n");
        auth_fail(c, -1);
        return;
    }
    // The request text lives in this function's stack buffer, so the pointer in cfg is valid only
    // until the function returns.
    http_client_config cfg{cloud_http_message_handler, HTTP_REQ_AUTH, 443, c->config.server.security_host,
                           c->config.server.auth_path, request, c};
    const int rc = cloud_http_send_request(&cfg);
    // The text can contain the bind code and the device secret, so it is wiped whether or not
    // sending worked.
    std::memset(request, 0, sizeof request);
    if (rc != 0) {
        AUTH_LOG(CLOUD_LOG_ERROR, "send http request failed\n");
        auth_fail(c, -3);
    }
}

// Starts a client for one request type, dropping a client of the same type that is still running.
// A return of 0 means only that the client was created; the result arrives later in
// cloud_http_message_handler.
extern "C" int cloud_http_send_request(const http_client_config *cfg)
{
    cloud_iot_ctx *c = cloud_iot_context();
    // The type indexes the two-entry http array, so a larger value must be refused before the slot
    // is taken.
    if (!cfg || cfg->request_type > HTTP_REQ_ALARM_PUSH)
        return -1;
    http_client_ctx *&slot = c->http[cfg->request_type];
    if (slot) {
        http_client_ctx *old = slot;
        // The slot is emptied before the destroy, so an event raised during it would no longer
        // match the slot and could not destroy the client a second time.
        slot = nullptr;
        http_client_destroy(old, 0);
    }
    slot = http_client_create(cfg);
    if (!slot) {
        AUTH_LOG(CLOUD_LOG_ERROR, "create http ctx failed\n");
        return -1;
    }
    return 0;
}

// Any event ends the request: after the dispatch the client is released, whichever event it was.
// Only authentication has follow-up work here; for alarm push the client is just released.
extern "C" void cloud_http_message_handler(http_client_ctx *client, int event, void *data)
{
    cloud_iot_ctx *c = cloud_iot_context();
    if (!client)
        return;
    const int type = client->request_type;
    AUTH_LOG(CLOUD_LOG_TRACE, "cloud resp message event is %d\n", event);
    int rc = 0;
    if (event == HTTP_EVENT_RESPONSE) {
        rc = type == HTTP_REQ_AUTH ? http_auth_recv_cb(client, static_cast<http_response *>(data)) : 0;
    } else if (event == HTTP_EVENT_CLOSED || event == HTTP_EVENT_ERROR) {
        AUTH_LOG(CLOUD_LOG_TRACE, "http client close, HTTP event type: %d.\n", event);
        rc = type == HTTP_REQ_AUTH ? http_auth_fail_cb(client) : 0;
    }
    if (rc != 0)
        AUTH_LOG(CLOUD_LOG_ERROR, "HTTP resp handle failed, reqType: %d.\n", type);
    // Only the client still held in its slot is destroyed. One that was already replaced belongs
    // to cloud_http_send_request, which destroys it itself.
    if (type <= HTTP_REQ_ALARM_PUSH && c->http[type] == client) {
        c->http[type] = nullptr;
        http_client_destroy(client, 0);
    }
}

// All checks come before the first write to the context, so a rejected answer leaves the earlier
// tokens, lifetimes and hosts in place. The negative code tells which check failed.
extern "C" int cloud_auth_parse_answer(cloud_iot_ctx *c, const http_response *r)
{
    if (!c || !r) {
        AUTH_LOG(CLOUD_LOG_ERROR, "ptr is NULL, pstMsg: %p\n", (const void *)r);
        return -1;
    }
    if (r->status_code != 200) {
        // The answer's text is not logged: only its length.
        AUTH_LOG(CLOUD_LOG_ERROR, "HTTP Status Code: %d, not OK\npayload: %d bytes\n", r->status_code,
                 r->body ? (int)std::strlen(r->body) : 0);
        return -2;
    }
    if (!r->body || !r->body[0]) {
        AUTH_LOG(CLOUD_LOG_ERROR, "payload not found\n");
        return -3;
    }
    JsoPtr root(jso_from_string(r->body));
    if (!root || !json_object_is_type(root.get(), json_type_object)) {
        AUTH_LOG(CLOUD_LOG_ERROR, "json ParseStr error\n");
        return -4;
    }
    json_object *o = root.get();
    const char *dev_token = cloud_json_get_string(o, "deviceToken");
    if (!dev_token) {
        AUTH_LOG(CLOUD_LOG_ERROR, "json parse item(deviceToken) error.\n");
        return -5;
    }
    int64_t dev_life = 0, jwt_life = 0;
    if (jso_obj_get_int(o, "deviceTokenExpiresIn", &dev_life) != 0) {
        AUTH_LOG(CLOUD_LOG_ERROR, "json parse item(deviceTokenExpiresIn) error.\n");
        return -6;
    }
    const char *jwt = cloud_json_get_string(o, "jwt");
    // A token of exactly 1024 characters is accepted, as the field has one more byte for the
    // terminator; a longer one is refused rather than cut.
    if (!jwt || std::strlen(jwt) > CLOUD_IOT_JWT_MAX) {
        AUTH_LOG(CLOUD_LOG_ERROR, "json parse item(jwt) error.\n");
        return -7;
    }
    if (jso_obj_get_int(o, "jwtExpiresIn", &jwt_life) != 0) {
        AUTH_LOG(CLOUD_LOG_ERROR, "json parse item(jwtExpiresIn) error.\n");
        return -8;
    }
    const char *server = cloud_json_get_string(o, "deviceTokenServerUrl");
    if (!server) {
        AUTH_LOG(CLOUD_LOG_ERROR, "json parse item(devTokenSvrUrl) error.\n");
        return -9;
    }
    if (const char *gw = cloud_json_get_string(o, "cloudgatewayServerUrl")) {
        const char *ssl = std::strstr(gw, "ssl://");
        copy_text(c->config.server.gateway_host, sizeof c->config.server.gateway_host, ssl ? ssl + 6 : gw);
    }
    // Without an eventGateway object the earlier event settings remain. When it is present, only
    // the exact text "true" turns via_mqtt on, and a missing URL selects the default host and
    // path.
    if (json_object *eg = jso_get(o, "eventGateway")) {
        const char *via = cloud_json_get_string(eg, "viaMQTT");
        c->auth.via_mqtt = via && std::strcmp(via, "true") == 0 ? 1 : 0;
        if (const char *url = cloud_json_get_string(eg, "httpServerUrl")) {
            split_event_gateway(&c->auth, url);
        } else {
            AUTH_LOG(CLOUD_LOG_WARN, "httpServerUrl(event gateway) not found, use default.\n");
            copy_text(c->auth.event_path, sizeof c->auth.event_path, CLOUD_DEFAULT_EVENT_PATH);
            copy_text(c->auth.event_host, sizeof c->auth.event_host, CLOUD_DEFAULT_EVENT_GATEWAY);
        }
    }
    copy_text(c->auth.jwt, sizeof c->auth.jwt, jwt);
    copy_text(c->auth.dev_token_server, sizeof c->auth.dev_token_server, server);
    copy_text(c->auth.dev_token, sizeof c->auth.dev_token, dev_token);
    c->auth.dev_token_lifetime = static_cast<int32_t>(dev_life);
    c->auth.jwt_lifetime = static_cast<int32_t>(jwt_life);
    c->auth.auth_time = get_sys_uptime();
    c->authenticated = 1;
    return 0;
}

// Turns the answer into the next schedule. A rejected answer backs off through retry_delay, while
// a good one arms the refresh and device-token timers and then asks for the MQTT connection
// without delay.
extern "C" int http_auth_recv_cb(http_client_ctx *, http_response *answer)
{
    cloud_iot_ctx *c = cloud_iot_context();
    const int32_t retry_before = c->retry_delay;
    int rc = cloud_auth_parse_answer(c, answer);
    if (rc != 0) {
        AUTH_PLOG("[CloudIot]http parse err: %d, retry %ds", rc, retry_before);
        del_timer(&c->auth_timer);
        c->retry_delay = cloud_iot_get_conn_timeout_retry(c->retry_delay);
        restart_auth_timer(c, c->retry_delay);
        return -1;
    }
    c->last_auth_success = get_sys_uptime();
    // Refreshes after three quarters of the lifetime, before the JWT expires: 3600 gives 2700.
    // Dividing first keeps the product within int32_t. A lifetime of 10 gives 6, which is raised
    // to 16.
    int32_t next = (c->auth.jwt_lifetime / 4) * 3;
    if (next < CLOUD_IOT_AUTH_MIN_INTERVAL_S)
        next = CLOUD_IOT_AUTH_MIN_INTERVAL_S;
    restart_auth_timer(c, next);
    cloud_iot_dev_token_timer_restart();
    AUTH_PLOG_INFO("[CloudIot]recv jwt suc: %d", 1);
    cloud_iot_mqtt_timer_start(0);
    return 0;
}

// A connection that closed or failed is retried after a fixed 16 seconds, and retry_delay does not
// grow. Returning 0 keeps the caller from logging it as a handling error.
extern "C" int http_auth_fail_cb(http_client_ctx *)
{
    cloud_iot_ctx *c = cloud_iot_context();
    del_timer(&c->auth_timer);
    AUTH_LOG(CLOUD_LOG_TRACE, "http auth timeout, retry in %ds.\n", CLOUD_IOT_AUTH_TRANSPORT_RETRY_S);
    restart_auth_timer(c, CLOUD_IOT_AUTH_TRANSPORT_RETRY_S);
    return 0;
}

// Uses the full lifetime, unlike the JWT refresh. A lifetime of zero or less only cancels the old
// timer and leaves none running.
extern "C" void cloud_iot_dev_token_timer_restart(void)
{
    cloud_iot_ctx *c = cloud_iot_context();
    del_timer(&c->dev_token_timer);
    if (c->auth.dev_token_lifetime > 0)
        c->dev_token_timer =
            inet_add_timer(devToken_timer_handler, nullptr, static_cast<uint32_t>(c->auth.dev_token_lifetime), 1);
}
