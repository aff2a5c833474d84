// The cloud link's publishers: shadow, metadata, online report,
// components, events and the NTP request, each on its device topic.
//
// Runs on the event loop.
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/cloud_iot.h"
#include "cloud/cloud_iot_common.h"
#include "cloud/cloud_log.h"
#include "core/models/shared_sections.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

// Builds the device's outgoing JSON messages and publishes them over the MQTT client held in the
// shared cloud context. Device messages go through cloud_iot_mqtt_publish_topic and the NTP
// request through cloud_iot_send_ext_message; both end in publish(), which refuses to send while
// the client is missing or disconnected. Nothing is queued for later, so a caller that gets an
// error must send again itself. The online report also consumes the offline and connect-failure
// history in the context, clearing it once the report has gone out.
#define PUB_LOG(level, ...) CLOUD_IOT_LOG(level, __VA_ARGS__)
#define PUB_PLOG(...) msg_push_log(2, __func__, __LINE__, __VA_ARGS__)
#define PUB_PLOG_INFO(...) msg_push_log(4, __func__, __LINE__, __VA_ARGS__)

namespace {

// Longest topic without its terminator; the topic buffers are one byte larger.
constexpr int k_topic_max = 99;
constexpr int k_onoff_max = 256;
// Tells a failed send apart from the -2 and -3 that cloud_iot_onoff_text returns.
constexpr int k_err_onoff_send = -130010001;

int publish(const char *topic, const char *text, int qos)
{
    cloud_iot_ctx *c = cloud_iot_context();
    if (!c->mqtt || !mqtt_client_is_connected(c->mqtt))
        return -1;
    mqtt_message m{};
    m.qos = qos;
    m.payload = const_cast<char *>(text);
    // The length comes from strlen, so the terminator is not sent and the payload has to be text
    // without zero bytes.
    m.payloadlen = static_cast<uint32_t>(std::strlen(text));
    return mqtt_publish(c->mqtt, topic, &m) == 0 ? 0 : -1;
}

// An unknown reason gives an empty string, not null, because the caller adds the result to the
// report unchecked.
const char *offline_text(uint32_t reason)
{
    switch (reason) {
    case CLOUD_OFFLINE_NO_ELECTRIC: return "NO_ELECTRIC";
    case CLOUD_OFFLINE_NO_INTERNET: return "NO_INTERNET";
    case CLOUD_OFFLINE_WEAK_INTERNET: return "WEAK_INTERNET";
    case CLOUD_OFFLINE_UNREACHABLE: return "INTERNET_UNREACHABLE";
    default: PUB_LOG(CLOUD_LOG_ERROR, "unknow reason: %d", (int)reason); return "";
    }
}

// An unknown reason gives null, which makes the caller leave that entry out of the array.
const char *fail_text(uint32_t reason)
{
    switch (reason) {
    case CLOUD_FAIL_DNS: return "DNS_RESOLVE_FAILED";
    case CLOUD_FAIL_TCP: return "TCP_HANDSHAKE_FAILED";
    case CLOUD_FAIL_SSL: return "SSL_CONNECT_FAILED";
    case CLOUD_FAIL_SEND: return "SEND_PACKET_FAILED";
    default: PUB_LOG(CLOUD_LOG_ERROR, "unknow connectFailReason: %d", (int)reason); return nullptr;
    }
}

// Only two offline reasons have a detail: for no internet it comes from the stored WLAN diagnosis,
// for weak internet from the sub-reason. An empty string means none, and the report then has no
// "detail" member.
const char *detail_text(const cloud_iot_ctx *c)
{
    if (c->offline_reason == CLOUD_OFFLINE_NO_INTERNET) {
        uint32_t diag = 0;
        ds_read("/wlan/diagnose", &diag, sizeof diag);
        switch (diag) {
        case 1: return "ap not found";
        case 2: return "password error";
        case 3: return "connect error";
        default: return "";
        }
    }
    if (c->offline_reason == CLOUD_OFFLINE_WEAK_INTERNET) {
        if (c->offline_sub_reason == 6)
            return "keepalive timeout";
        if (c->offline_sub_reason == 5)
            return "qos1 no ack";
    }
    return "";
}

} // namespace

extern "C" int cloud_iot_mqtt_publish_topic(const char *suffix, const char *text, int qos)
{
    if (!suffix || !text)
        return -1;
    char topic[k_topic_max + 1];
    int n = std::snprintf(topic, sizeof topic, "$ztiot/things/%s%s", cloud_iot_context()->config.device.deviceId,
                          suffix);
    // snprintf returns the length the whole topic would need, so a value above 99 means it was
    // cut. Failing here avoids publishing to a shortened, different topic.
    if (n < 0 || n > k_topic_max)
        return -1;
    return publish(topic, text, qos);
}

// The device id sits between service and action: "ntp" and "get" give
// "$ext/service/ntp/<deviceId>/get".
extern "C" int cloud_iot_send_ext_message(const char *service, const char *action, const char *text, int qos)
{
    if (!service || !action || !text)
        return -1;
    char topic[k_topic_max + 1];
    int n = std::snprintf(topic, sizeof topic, "$ext/service/%s/%s/%s", service,
                          cloud_iot_context()->config.device.deviceId, action);
    if (n < 0 || n > k_topic_max)
        return -1;
    PUB_LOG(CLOUD_LOG_ERROR, "send msg:%s\npayload = %s", topic, text);
    return publish(topic, text, qos);
}

// Publishes {"state":{"reported":{...}}} with a cause and a timestamp. A client token marks the
// update as the answer to a delta and is echoed; without one the cause is "local".
extern "C" int mqtt_shadow_update(const char *client_token)
{
    cloud_iot_ctx *c = cloud_iot_context();
    JsoPtr root(jso_new_obj());
    json_object *state = jso_new_obj();
    json_object *reported = jso_new_obj();
    if (!root || !state || !reported) {
        // Until they are attached below, state and reported do not belong to root, so each early
        // return has to free them by hand.
        jso_free_obj(state);
        jso_free_obj(reported);
        PUB_LOG(CLOUD_LOG_ERROR, "jso_new_obj fail\n");
        return -1;
    }
    if (getDevShadowConfig(&c->shadow, reported) != 0) {
        jso_free_obj(state);
        jso_free_obj(reported);
        return -1;
    }
    if (client_token) {
        jso_add_string(root.get(), "clientToken", client_token);
        jso_add_string(root.get(), "cause", "delta");
    } else {
        jso_add_string(root.get(), "cause", "local");
    }
    jso_add_int(root.get(), "timestamp", static_cast<int64_t>(orva_time(nullptr)));
    jso_add_obj(state, "reported", reported);
    // From here root owns the whole tree, and the returns below need no cleanup of their own.
    jso_add_obj(root.get(), "state", state);
    const char *text = jso_to_string_origin(root.get());
    if (!text) {
        PUB_LOG(CLOUD_LOG_ERROR, "json convert to string failed.\n");
        return -1;
    }
    if (cloud_iot_mqtt_publish_topic("/shadow/update", text, 1) != 0) {
        PUB_LOG(CLOUD_LOG_ERROR, "mqtt send req: shadow update failed\n");
        return -1;
    }
    return 0;
}

extern "C" int mqtt_metadata_update(const char *client_token)
{
    cloud_iot_ctx *c = cloud_iot_context();
    JsoPtr root(jso_new_obj());
    if (!root) {
        PUB_LOG(CLOUD_LOG_ERROR, "new json obj failed.\n");
        return -1;
    }
    if (client_token)
        jso_add_string(root.get(), "clientToken", client_token);
    // The configuration is written straight into root, beside the token, with no wrapper object as
    // in the shadow update.
    if (getMetaDataConfig(&c->config, root.get()) != 0)
        return -1;
    // A null text needs no check here, because cloud_iot_mqtt_publish_topic refuses it and the
    // call ends in the same error.
    if (cloud_iot_mqtt_publish_topic("/metadata/update", jso_to_string_origin(root.get()), 1) != 0) {
        PUB_LOG(CLOUD_LOG_ERROR, "mqtt send req: metadata update failed\n");
        return -1;
    }
    return 0;
}

// Writes the report into out. Status 0 carries the status alone; status 1 adds what the context
// remembers of the last outage. Returns -2 for any other status and -3 when the text cannot be
// built or does not fit.
extern "C" int cloud_iot_onoff_text(int status, char *out, int size)
{
    cloud_iot_ctx *c = cloud_iot_context();
    if (status != 0 && status != 1) {
        PUB_LOG(CLOUD_LOG_ERROR, "onoff status illegal, status:%d", status);
        return -2;
    }
    JsoPtr root(jso_new_obj());
    if (!root)
        return -3;
    json_object *o = root.get();
    jso_add_bool(o, "status", status);
    if (status == 1) {
        const char *detail = detail_text(c);
        if (detail[0])
            jso_add_string(o, "detail", detail);
        if (c->fail_count) {
            json_object *arr = jso_new_array();
            // If the array could not be created the loop does not run and the report goes out
            // without "connectFailReason".
            for (uint32_t i = 0; arr && i < c->fail_count; i++)
                if (const char *t = fail_text(c->fail_reasons[i]))
                    jso_array_add(arr, json_object_new_string(t));
            if (arr)
                jso_add_obj(o, "connectFailReason", arr);
        }
        jso_add_string(o, "lastOfflineReason", offline_text(c->offline_reason));
        jso_add_int(o, "lastOfflineTimeStamp", static_cast<int64_t>(c->offline_time_ms));
    }
    const char *text = jso_to_string_origin(o);
    // The text must leave room for its terminator in out and also stay within 256 characters. With
    // the 257-byte buffer of mqtt_report_onoff_status both limits agree: 256 characters pass, 257
    // fail.
    if (!text || static_cast<int>(std::strlen(text)) >= size || static_cast<int>(std::strlen(text)) > k_onoff_max)
        return -3;
    std::memcpy(out, text, std::strlen(text) + 1);
    return 0;
}

extern "C" int mqtt_report_onoff_status(int status)
{
    cloud_iot_ctx *c = cloud_iot_context();
    char text[k_onoff_max + 1];
    int rc = cloud_iot_onoff_text(status, text, sizeof text);
    // Publishing is tried only when the text was built, so rc keeps the builder's own error
    // otherwise.
    if (rc == 0 && cloud_iot_mqtt_publish_topic("/onoff", text, 1) != 0) {
        PUB_LOG(CLOUD_LOG_ERROR, "mqtt send req: onoff failed");
        rc = k_err_onoff_send;
    }
    if (rc != 0) {
        PUB_PLOG("[CloudIot]onoff err: %d", rc);
        return rc;
    }
    PUB_PLOG_INFO("[CloudIot]post IoT onoff: %d", status);
    // The history is cleared only after a successful publish, for either status. A failed report
    // returns earlier and leaves the reasons for the next attempt.
    c->offline_reason = 0;
    c->offline_sub_reason = 0;
    c->fail_count = 0;
    std::memset(c->fail_reasons, 0, sizeof c->fail_reasons);
    c->offline_time_ms = 0;
    return 0;
}

extern "C" int mqtt_report_components(void)
{
    char *text = getAppComponent();
    if (!text) {
        PUB_LOG(CLOUD_LOG_ERROR, "get component list error!\n");
        PUB_PLOG("[CloudIot]post compon err: %d", -1);
        return -1;
    }
    int rc = cloud_iot_mqtt_publish_topic("/report/components", text, 1);
    // The component text is a heap string owned here; freeing it before rc is looked at covers
    // both outcomes.
    std::free(text);
    if (rc != 0) {
        PUB_LOG(CLOUD_LOG_ERROR, "mqtt send component report failed\n");
        PUB_PLOG("[CloudIot]post compon err: %d", rc);
        return -1;
    }
    return 0;
}

// Sends a finished event document as it is. The text stays the caller's to free, and a null text
// fails like a failed publish.
extern "C" int mqtt_push_event(const char *text)
{
    if (!text || cloud_iot_mqtt_publish_topic("/events", text, 1) != 0) {
        PUB_LOG(CLOUD_LOG_ERROR, "mqtt send msg failed\n");
        return -1;
    }
    return 0;
}

extern "C" int mqtt_send_ntp_request(void)
{
    cloud_iot_ctx *c = cloud_iot_context();
    char text[96];
    // Gives for example {"deviceRequestTime": 1700000000000}; even the longest 64-bit number needs
    // under 50 bytes of the 96.
    std::snprintf(text, sizeof text, "{%s%lld}", "\"deviceRequestTime\": ", static_cast<long long>(get_utctime_ms()));
    // Set before the send, so the context holds this request's uptime even if the publish then
    // fails.
    c->ntp_request_uptime = get_sys_uptime();
    return cloud_iot_send_ext_message("ntp", "get", text, 1);
}
