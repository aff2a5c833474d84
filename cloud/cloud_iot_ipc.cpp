// Requests from the cloud: dispatch, handlers and replies (see
// cloud_iot_ipc.h).
#include "cloud/cloud_iot_ipc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "camera/camera_shared_models.h"
#include "camera/image_services.h"
#include "cloud/cloud_iot.h"
#include "cloud/cloud_iot_common.h"
#include "cloud/cloud_log.h"
#include "cloud/cloud_msgs.h"
#include "core/datastore/ds_request.h"
#include "core/webapi/ds_vorn.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

// These are macros rather than functions so that __func__ and __LINE__ name the handler that logs.
// IPC_LOG takes its level from the caller, while the two push variants fix theirs at 2 and 4.
#define IPC_LOG(level, ...) CLOUD_IOT_LOG(level, __VA_ARGS__)
#define IPC_PLOG(...) msg_push_log(2, __func__, __LINE__, __VA_ARGS__)
#define IPC_PLOG_INFO(...) msg_push_log(4, __func__, __LINE__, __VA_ARGS__)

namespace {

// Lower bound for a plausible clock, in seconds since 1970. Midnight at the start of 2000 is
// 946684800 in UTC; taking off 8 hours (28800) and one more second gives this value, so it is the
// last second of 1999 at UTC+8.
constexpr int64_t k_year_2000 = 946655999;

json_object *parse(const char *payload)
{
    return payload ? jso_from_string(payload) : nullptr;
}

// Copies suffix and token into fixed buffers, so the context stays usable after the parsed request
// that held the token is gone.
cloud_reply_ctx make_ctx(const char *reply_suffix, const char *token)
{
    cloud_reply_ctx r{};
    cloud_copy_text(r.reply_topic, sizeof r.reply_topic, reply_suffix);
    cloud_copy_text(r.client_token, sizeof r.client_token, token);
    return r;
}

// {"params": {"responseData": data or null}, "clientToken", "code": 0,
// "timestamp": seconds}; the data is taken over.
int service_reply(const char *reply_suffix, const char *token, json_object *data)
{
    JsoPtr root(jso_new_obj());
    // Takes ownership before anything can fail, so the early return below frees the data too.
    // Callers must not touch or free it after the call, whatever the result.
    JsoPtr d(data);
    json_object *params = jso_new_obj();
    if (!root || !params) {
        jso_free_obj(params);
        return -1;
    }
    // A null data still adds the key, which gives "responseData": null, the plain acknowledgement
    // used by handlers with nothing to return.
    jso_add_obj(params, "responseData", d.release());
    jso_add_obj(root.get(), "params", params);
    if (token)
        jso_add_string(root.get(), "clientToken", token);
    jso_add_int(root.get(), "code", 0);
    jso_add_int(root.get(), "timestamp", static_cast<int64_t>(orva_time(nullptr)));
    const char *text = jso_to_string_origin(root.get());
    if (!text)
        return -1;
    return cloud_iot_mqtt_publish_topic(reply_suffix, text, 1);
}

// The error travels inside "responseData" as {"error_code", "msg"}; the outer "code" stays 0. If
// the error object cannot be allocated, the reply still goes out with null data.
int service_error(const char *reply_suffix, const char *token, int code)
{
    return service_reply(reply_suffix, token, iot_error_obj(code));
}

// Replies with only {"code": n}: no clientToken and no timestamp, unlike the other reply builders
// here.
int notice_reply(const char *reply_suffix, int code)
{
    JsoPtr root(jso_new_obj());
    if (!root) {
        IPC_LOG(CLOUD_LOG_ERROR, "jso_new_obj fail\n");
        return -1;
    }
    jso_add_int(root.get(), "code", code);
    const char *text = jso_to_string_origin(root.get());
    if (!text) {
        IPC_LOG(CLOUD_LOG_ERROR, "json convert to string failed.\n");
        return -1;
    }
    return cloud_iot_mqtt_publish_topic(reply_suffix, text, 1);
}

void region_reconnect_cb(void *)
{
    // The id is cleared first because this timer has run; a later region change would otherwise
    // cancel an id that is no longer its own.
    cloud_iot_context()->connect_timer = -1;
    iot_cloud_reconnect();
}

// Both the flag and a non-empty username are required; a set flag with no username counts as not
// bound.
bool device_bound()
{
    const CloudBindInfo &b = cloud_iot_context()->config.bind;
    return b.bound && b.username[0];
}

} // namespace

// Searched from top to bottom by cloud_iot_dispatch, where the first suffix found anywhere in the
// topic wins. A new row whose suffix is contained in another row's suffix must therefore come
// after it. The two rows with a null reply suffix belong to handlers that ignore that argument and
// send no reply.
extern "C" const cloud_topic_row cloud_topic_handlers[12] = {
    {"/metadata/remote/update", "/metadata/remote/update/reply", metadata_remote_update_method},
    {"/proxy/reply", nullptr, proxy_reply_method},
    {"/shadow/update/delta", "/shadow/update/delta/reply", shadow_remote_update_method},
    {"/command/firmware-upgrade", "/command/firmware-upgrade/reply", command_upgrade_method},
    {"/cnotify/unbind", "/cnotify/unbind/reply", cnotify_unbind_method},
    {"/cnotify/region-change", "/cnotify/region-change/reply", cnotify_region_change_method},
    {"/cnotify/ident-sync", "/cnotify/ident-sync/reply", account_sync_method},
    {"/service/passthrough", "/service/passthrough/reply", service_passthrough_method},
    {"/service/reverseStatus", "/service/reverseStatus/reply", service_reverseStatus_method},
    {"/service/soundAlarm", "/service/soundAlarm/reply", service_soundAlarm_method},
    {"/reset-nego/reply", nullptr, reset_nego_reply_method},
    {"ext/service/ntp", "/get/reply", service_receive_ntp},
};

// Returns the chosen handler's own result, or -1 for a null topic, an unknown topic or a request
// refused because the device is not bound. Handlers differ in their codes, so a negative value
// other than -1 is possible.
extern "C" int cloud_iot_dispatch(const char *topic, const char *payload)
{
    if (!topic)
        return -1;
    for (const cloud_topic_row &row : cloud_topic_handlers) {
        if (!std::strstr(topic, row.suffix))
            continue;
        // The test is on the row's suffix, not on the full topic. It covers the passthrough,
        // reverseStatus, soundAlarm and shadow delta rows, and also "ext/service/ntp", since that
        // contains "/service". Metadata, upgrade, notice and token-matched replies pass without a
        // bound user. A refused request gets no reply.
        if (!device_bound() && (std::strstr(row.suffix, "/service") || std::strstr(row.suffix, "/shadow/update"))) {
            IPC_LOG(CLOUD_LOG_WARN, "iot service reject: usrname not bind.\n");
            return -1;
        }
        // A null payload becomes an empty string, so handlers receive a valid pointer.
        return row.handler(payload ? payload : "", row.reply_suffix);
    }
    return -1;
}

extern "C" const char *iot_error_text(int code)
{
    switch (code) {
    case 0: return "Everything OK";
    case IOT_ERR_PARAMS_MISSING: return "Params missing";
    case IOT_ERR_PARAMS_FORMAT: return "Params format invalid";
    case IOT_ERR_PARAMS_INVALID: return "Params invalid error";
    case IOT_ERR_MINIOS: return "Device is in minios";
    default: return "Unknown error code";
    }
}

// Returns a new object that the caller owns, or null when allocation fails. Code 0 yields just
// {"error_code": 0}, without "msg".
extern "C" json_object *iot_error_obj(int code)
{
    json_object *o = jso_new_obj();
    if (!o)
        return nullptr;
    jso_add_int(o, "error_code", code);
    if (code != 0)
        jso_add_string(o, "msg", iot_error_text(code));
    return o;
}

// Builds the reply text without sending it. "data" is included only when the code is 0, so an
// error reply drops whatever data was passed. On failure the result is -1 and out is left as it
// was.
extern "C" int iot_cloud_response_text(json_object *data, const cloud_reply_ctx *ctx, int code, int with_timestamp,
                                       char *out, size_t size)
{
    if (!ctx || !out)
        return -1;
    JsoPtr root(jso_new_obj());
    if (!root)
        return -1;
    jso_add_int(root.get(), "code", code);
    if (ctx->client_token[0])
        jso_add_string(root.get(), "clientToken", ctx->client_token);
    // The extra reference goes to the reply tree, so releasing the tree leaves the caller's data
    // alive. This is the opposite of service_reply, which consumes its data.
    if (code == 0 && data)
        jso_add_obj(root.get(), "data", json_object_get(data));
    // This timestamp comes from the millisecond clock, while service_reply sends seconds.
    if (with_timestamp)
        jso_add_int(root.get(), "timestamp", get_utctime_ms());
    const char *text = jso_to_string_origin(root.get());
    // Two limits apply: the protocol maximum CLOUD_REPLY_MAX, and the caller's buffer, which also
    // needs room for the terminator. With size 100, a text of 99 characters fits and one of 100 is
    // refused rather than cut.
    if (!text || std::strlen(text) > CLOUD_REPLY_MAX || std::strlen(text) >= size) {
        IPC_LOG(CLOUD_LOG_ERROR, "json to str failed.\n");
        return -1;
    }
    std::memcpy(out, text, std::strlen(text) + 1);
    return 0;
}

extern "C" int iot_cloud_response(json_object *data, const cloud_reply_ctx *ctx, int code, int with_timestamp)
{
    if (!ctx || !ctx->reply_topic[0]) {
        IPC_LOG(CLOUD_LOG_ERROR, "params err.\n");
        return -1;
    }
    // One byte more than the longest allowed reply, so for this caller both length limits in
    // iot_cloud_response_text come to the same value.
    char text[CLOUD_REPLY_MAX + 1];
    if (iot_cloud_response_text(data, ctx, code, with_timestamp, text, sizeof text) != 0)
        return -1;
    return cloud_iot_mqtt_publish_topic(ctx->reply_topic, text, 1);
}

// ---------------------------------------------------------------- handlers

extern "C" int metadata_remote_update_method(const char *payload, const char *reply_suffix)
{
    JsoPtr o(parse(payload));
    if (!o) {
        IPC_LOG(CLOUD_LOG_ERROR, "buf is NOT json string\n");
        return -1;
    }
    const char *token = jso_obj_get_string_origin(o.get(), "clientToken");
    if (!token) {
        IPC_LOG(CLOUD_LOG_ERROR, "json obj key:\"clientToken\", not found\n");
        return -1;
    }
    json_object *data = jso_get(o.get(), "data");
    if (!data) {
        IPC_LOG(CLOUD_LOG_ERROR, "json param parse err\n");
        return -1;
    }
    if (setMetaDataConfig(data) != 0) {
        IPC_LOG(CLOUD_LOG_ERROR, "set MetaData err");
        return -1;
    }
    cloud_reply_ctx ctx = make_ctx(reply_suffix, token);
    iot_cloud_response(nullptr, &ctx, 0, 1);
    mqtt_metadata_update(ctx.client_token);
    return 0;
}

extern "C" int shadow_remote_update_method(const char *payload, const char *reply_suffix)
{
    JsoPtr o(parse(payload));
    if (!o) {
        IPC_LOG(CLOUD_LOG_ERROR, "buf is NOT json string\n");
        return -1;
    }
    const char *token = jso_obj_get_string_origin(o.get(), "clientToken");
    json_object *state = jso_get(o.get(), "state");
    // The type of "state" is checked before looking inside it, and "desired" is checked below, so
    // setDevShadowConfig is handed an object and not a bare number or text.
    json_object *desired = state && json_object_is_type(state, json_type_object) ? jso_get(state, "desired") : nullptr;
    if (!token || !desired || !json_object_is_type(desired, json_type_object)) {
        IPC_LOG(CLOUD_LOG_ERROR, "json param parse err\n");
        return -1;
    }
    if (setDevShadowConfig(desired) != 0) {
        IPC_LOG(CLOUD_LOG_ERROR, "set device shadow Config failed\n");
        return -1;
    }
    cloud_reply_ctx ctx = make_ctx(reply_suffix, token);
    iot_cloud_response(nullptr, &ctx, 0, 1);
    // Reports the shadow after the change under the request's token, which ties the report to the
    // delta that caused it.
    mqtt_shadow_update(ctx.client_token);
    return 0;
}

extern "C" int command_upgrade_method(const char *payload, const char *reply_suffix)
{
    JsoPtr o(parse(payload));
    if (!o) {
        IPC_LOG(CLOUD_LOG_ERROR, "buf is not JSON string.\n");
        return -1;
    }
    const char *token = jso_obj_get_string_origin(o.get(), "clientToken");
    if (!token) {
        IPC_LOG(CLOUD_LOG_ERROR, "JSON parse clientToken err.\n");
        return -1;
    }
    // Allocated on the heap, not the stack, because the context is handed to the firmware list
    // request instead of being used for a reply here. This handler sends no reply itself.
    auto *ctx = static_cast<cloud_reply_ctx *>(std::calloc(1, sizeof(cloud_reply_ctx)));
    if (!ctx) {
        IPC_LOG(CLOUD_LOG_ERROR, "malloc space failed.\n");
        return -1;
    }
    *ctx = make_ctx(reply_suffix, token);
    // Set before the list is requested, so the flag is already in place for whatever that request
    // triggers. The failure branch clears it again so that a failed command does not leave it
    // standing.
    cloud_iot_set_cloud_upgrade_requested(1);
    if (cloud_iot_get_fw_list(ctx) != 0) {
        IPC_LOG(CLOUD_LOG_ERROR, "get firmware list failed.\n");
        cloud_iot_set_cloud_upgrade_requested(0);
        return -1;
    }
    return 0;
}

extern "C" int cnotify_unbind_method(const char *, const char *reply_suffix)
{
    if (cloud_iot_context()->recovery_mode) {
        IPC_LOG(CLOUD_LOG_WARN, "won't unbind in MiniOS!\n");
        notice_reply(reply_suffix, IOT_ERR_MINIOS);
    } else {
        notice_reply(reply_suffix, 0);
    }
    IPC_PLOG_INFO("[CloudIot]recv unbind");
    cloud_iot_unbind_reset_config();
    return 0;
}

// Codes -1 and -2 mean that the text or the token could not be read, and no reply is sent. Once
// the token is known, each outcome is answered with its code: 0, -4 for no account, -5 for no
// gateway address, -6 for another account.
extern "C" int cnotify_region_change_method(const char *payload, const char *reply_suffix)
{
    cloud_iot_ctx *c = cloud_iot_context();
    JsoPtr o(parse(payload));
    if (!o) {
        IPC_LOG(CLOUD_LOG_ERROR, "buf is NOT json string\n");
        IPC_PLOG("[CloudIot]region change err: %d", -1);
        return -1;
    }
    const char *token = jso_obj_get_string_origin(o.get(), "clientToken");
    if (!token) {
        IPC_LOG(CLOUD_LOG_ERROR, "json param parse err\n");
        IPC_PLOG("[CloudIot]region change err: %d", -2);
        return -2;
    }
    cloud_reply_ctx ctx = make_ctx(reply_suffix, token);
    int rc = 0;
    const char *account = jso_obj_get_string_origin(o.get(), "accountId");
    const char *url = account ? jso_obj_get_string_origin(o.get(), "cloudGatewayUrl") : nullptr;
    if (!account) {
        IPC_LOG(CLOUD_LOG_ERROR, "json param parse err\n");
        rc = -4;
    } else if (!url) {
        IPC_LOG(CLOUD_LOG_ERROR, "json param parse err\n");
        // The account is compared only when one is stored; with an empty stored id this check is
        // passed over.
        rc = -5;
    } else if (c->config.bind.account_id[0] && std::strcmp(c->config.bind.account_id, account) != 0) {
        IPC_LOG(CLOUD_LOG_ERROR, "accountId not match, old one: %s, new one: %s\n", c->config.bind.account_id,
                account);
        rc = -6;
    } else {
        if (std::strncmp(url, "ssl://", 6) == 0)
            url += 6;
        if (std::strcmp(url, c->config.server.gateway_host) != 0) {
            IPC_LOG(CLOUD_LOG_WARN, "need to be changed to new region: %s, in 2s\n", url);
            cloud_copy_text(c->config.server.gateway_host, sizeof c->config.server.gateway_host, url);
            // Replaces a reconnect that is still waiting, so two notices in quick succession lead
            // to one reconnect, to the latest host. A negative id means no timer is pending.
            if (c->connect_timer >= 0)
                inet_del_timer(c->connect_timer);
            // Reconnecting by timer and not directly lets the reply below be published before the
            // connection is changed.
            c->connect_timer = inet_add_timer(region_reconnect_cb, nullptr, 2, 1);
        }
    }
    iot_cloud_response(nullptr, &ctx, rc, 0);
    if (rc == 0)
        IPC_PLOG_INFO("[CloudIot]recv region change");
    else
        IPC_PLOG("[CloudIot]region change err: %d", rc);
    return rc;
}

// Only checks that the payload parses and acknowledges it; no field is read and nothing is stored.
extern "C" int account_sync_method(const char *payload, const char *reply_suffix)
{
    JsoPtr o(parse(payload));
    if (!o) {
        IPC_LOG(CLOUD_LOG_ERROR, "buf is not JSON string.\n");
        return -1;
    }
    return notice_reply(reply_suffix, 0);
}

// Answers one passthrough request. "cloudNotify" is handled here, and other methods go to the data
// store. The request stays the caller's; a non-null *response is a new reference the caller must
// release. A return of 0 means there is an answer, which may itself carry an error code.
extern "C" int cloud_msg_passthrough_handle(json_object *request, json_object **response)
{
    if (!response)
        return IOT_ERR_PT_NO_MEMORY;
    *response = nullptr;
    const char *method = jso_obj_get_string_origin(request, "method");
    if (!method) {
        IPC_LOG(CLOUD_LOG_ERROR, "requestDataObj method NULL.\n");
        return IOT_ERR_PT_NO_METHOD;
    }
    if (std::strcmp(method, "cloudNotify") == 0) {
        json_object *params = jso_get(request, "params");
        if (!params) {
            IPC_LOG(CLOUD_LOG_ERROR, "params is NULL.");
            return IOT_ERR_PT_PARAMS;
        }
        json_object *state = jso_get(params, "vornCareState");
        int64_t level = -1;
        // The level starts at -1, and the range check keeps the later cast to int32_t from
        // changing the value. Zero is accepted.
        if (!state || jso_obj_get_int(state, "serviceLevel", &level) != 0 || level < 0 || level > INT32_MAX) {
            IPC_LOG(CLOUD_LOG_ERROR, "vornCareState is NULL.");
            return IOT_ERR_PT_PARAMS;
        }
        IPC_PLOG_INFO("[CloudIot]recv vorncare: %d", static_cast<int>(level));
        CloudNotifyMsg m{};
        m.kind = CLOUD_OUT_KIND_SERVICE_LEVEL;
        m.service_level = static_cast<int32_t>(level);
        uint8_t buf[CLOUD_CLIENT_OUT_LEN];
        if (cloud_notify_msg_pack(&m, buf, sizeof buf) == 0)
            msg_send(CLOUD_CLIENT_OUT_MSG, buf, sizeof buf);
        *response = iot_error_obj(0);
        return *response ? 0 : IOT_ERR_PT_NO_MEMORY;
    }
    ds_request req{};
    req.rights = 7;
    // Takes a reference of its own, matched by the json_object_put calls on both the failure and
    // the normal path. Removing only one side would leak the request or free it under the caller.
    req.request = json_object_get(request);
    req.origin = 1;
    if (ds_parse(&req) != 0) {
        IPC_LOG(CLOUD_LOG_ERROR, "parse method failed.\n");
        json_object_put(req.request);
        json_object_put(req.answer);
        return IOT_ERR_PT_PARAMS;
    }
    ds_vorn_handle(&req);
    json_object_put(req.request);
    // Ownership of the answer moves to the caller, so it is not released here as it is when
    // parsing fails.
    if (req.answer) {
        *response = req.answer;
    } else {
        // Refused before an answer was built: the code still answers.
        *response = jso_new_obj();
        if (!*response)
            return IOT_ERR_PT_NO_MEMORY;
        // A refusal that left error_code at 0 is sent as -1, because 0 would read as success.
        jso_add_int(*response, "error_code", req.error_code ? req.error_code : -1);
    }
    return 0;
}

// Each path ends in a reply. Unreadable JSON is answered without a token, as none could be read;
// later errors carry it, which is why the token is fetched before the recovery mode check.
extern "C" int service_passthrough_method(const char *payload, const char *reply_suffix)
{
    JsoPtr o(parse(payload));
    if (!o)
        return service_error(reply_suffix, nullptr, IOT_ERR_PARAMS_FORMAT);
    const char *token = jso_obj_get_string_origin(o.get(), "clientToken");
    if (cloud_iot_context()->recovery_mode) {
        IPC_LOG(CLOUD_LOG_ERROR, "passthrough failed: %s\n", iot_error_text(IOT_ERR_MINIOS));
        return service_error(reply_suffix, token, IOT_ERR_MINIOS);
    }
    json_object *params = jso_get(o.get(), "params");
    if (!params) {
        IPC_LOG(CLOUD_LOG_ERROR, "%s: \"params\".\n", iot_error_text(IOT_ERR_PARAMS_MISSING));
        return service_error(reply_suffix, token, IOT_ERR_PARAMS_MISSING);
    }
    json_object *data = jso_get(params, "requestData");
    if (!data) {
        IPC_LOG(CLOUD_LOG_ERROR, "%s: \"requestData\".\n", iot_error_text(IOT_ERR_PARAMS_MISSING));
        return service_error(reply_suffix, token, IOT_ERR_PARAMS_MISSING);
    }
    IPC_LOG(CLOUD_LOG_TRACE, "passthrough request arrived (%d bytes)\n", static_cast<int>(std::strlen(payload)));
    json_object *result = nullptr;
    if (cloud_msg_passthrough_handle(data, &result) != 0) {
        IPC_LOG(CLOUD_LOG_ERROR, "json parse err\n");
        jso_free_obj(result);
        // service_reply takes over its data, so the pointer must be cleared after the free or the
        // object would be released twice. The cloud then receives "responseData": null.
        result = nullptr;
    }
    return service_reply(reply_suffix, token, result);
}

extern "C" int service_reverseStatus_method(const char *payload, const char *reply_suffix)
{
    JsoPtr o(parse(payload));
    if (!o)
        return service_error(reply_suffix, nullptr, IOT_ERR_PARAMS_FORMAT);
    const char *token = jso_obj_get_string_origin(o.get(), "clientToken");
    json_object *params = jso_get(o.get(), "params");
    if (!params)
        return service_error(reply_suffix, token, IOT_ERR_PARAMS_MISSING);
    const char *mask = jso_obj_get_string_origin(params, "lensMask");
    // "true" asks for a flip, not for the mask to be on: a mask that is on is turned off. Other
    // values change nothing.
    if (mask && std::strcmp(mask, "true") == 0) {
        LensMaskInfo lm{};
        // The whole record is read, one field is changed and the whole is written back, so its
        // other fields keep their values. A read of a different length skips the write, which
        // would otherwise store a partly filled record.
        if (ds_read(LENS_MASK_INFO_PATH, &lm, sizeof lm) == static_cast<int>(sizeof lm)) {
            lm.enabled = lm.enabled == 0 ? 1 : 0;
            ds_advanced_write(LENS_MASK_INFO_PATH, &lm, sizeof lm, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
        }
    }
    return service_reply(reply_suffix, token, nullptr);
}

extern "C" int service_soundAlarm_method(const char *payload, const char *reply_suffix)
{
    JsoPtr o(parse(payload));
    if (!o)
        return service_error(reply_suffix, nullptr, IOT_ERR_PARAMS_FORMAT);
    const char *token = jso_obj_get_string_origin(o.get(), "clientToken");
    json_object *params = jso_get(o.get(), "params");
    if (!params)
        return service_error(reply_suffix, token, IOT_ERR_PARAMS_MISSING);
    json_object *d = jso_get(params, "duration");
    int64_t duration = -1;
    // The explicit type check refuses a duration given as text or as a fraction, and the range
    // check makes the cast to uint32_t below exact.
    if (!d || !json_object_is_type(d, json_type_int) || jso_get_int(d, &duration) != 0 || duration < 0 ||
        duration > UINT32_MAX) {
        IPC_LOG(CLOUD_LOG_ERROR, "%s: \"params\".\n", iot_error_text(IOT_ERR_PARAMS_INVALID));
        return service_error(reply_suffix, token, IOT_ERR_PARAMS_INVALID);
    }
    const char *type = jso_obj_get_string_origin(params, "type");
    if (!type) {
        IPC_LOG(CLOUD_LOG_ERROR, "%s: \"type\".\n", iot_error_text(IOT_ERR_PARAMS_INVALID));
        return service_error(reply_suffix, token, IOT_ERR_PARAMS_INVALID);
    }
    // The type arrives as decimal text: "3" becomes 3, and text that does not start with a number
    // becomes 0.
    IotRingMsg ring = {static_cast<uint32_t>(duration), static_cast<uint16_t>(std::strtoul(type, nullptr, 10))};
    uint8_t buf[IOT_RING_LEN];
    iot_ring_pack(&ring, buf, sizeof buf);
    msg_send(MSG_IOT_RING, buf, sizeof buf);
    return service_reply(reply_suffix, token, nullptr);
}

// Matches a proxy answer to the request that is waiting for it. The checks run in order and the
// first failure sets the code, from -1 to -6, so the pushed log shows which step failed. On
// failure the waiting request is not touched here and stays on the list.
extern "C" int proxy_reply_method(const char *payload, const char *)
{
    int rc = 0;
    JsoPtr o(parse(payload));
    int64_t status = 0, code = 0;
    const char *token = nullptr;
    CloudPendingRequest *req = nullptr;
    if (!o) {
        IPC_LOG(CLOUD_LOG_ERROR, "buf is not JSON string.\n");
        rc = -1;
    } else if (jso_obj_get_int(o.get(), "status", &status) != 0) {
        IPC_LOG(CLOUD_LOG_ERROR, "json parsed failed, key: \"%s\".\n", "status");
        rc = -2;
    } else if (jso_obj_get_int(o.get(), "code", &code) != 0) {
        IPC_LOG(CLOUD_LOG_ERROR, "json parsed failed, key: \"%s\".\n", "code");
        rc = -3;
    } else if (status != 200 || code != 0) {
        IPC_LOG(CLOUD_LOG_ERROR, "Proxy REQ failed, HTTP state: %d, IoT Code: %d.\n", static_cast<int>(status),
                static_cast<int>(code));
        rc = -4;
    } else if (!(token = jso_obj_get_string_origin(o.get(), "clientToken"))) {
        IPC_LOG(CLOUD_LOG_ERROR, "json parsed failed, \"%s\".\n", "clientToken");
        rc = -5;
    } else if (!(req = cloud_iot_pending_find(token))) {
        IPC_LOG(CLOUD_LOG_ERROR, "unrecognized clientToken: \"%s\".\n", token);
        rc = -6;
    }
    if (rc != 0) {
        IPC_PLOG("[CloudIot]proxy reply err: %d", rc);
        return rc;
    }
    // The token is copied because the process callback may free the request, after which req must
    // not be read. The later lookup uses this copy, and req is then only compared as a pointer.
    char held[33];
    cloud_copy_text(held, sizeof held, req->client_token);
    // The callback gets just the "response" part. A non-zero result, or no callback at all, leaves
    // the request on the list.
    if (req->process && req->process(req, jso_get(o.get(), "response")) == 0) {
        // The handler may have emptied the list: free only what is still there.
        if (CloudPendingRequest *r = cloud_iot_pending_find(held); r == req)
            cloud_iot_pending_free(req);
    }
    return 0;
}

extern "C" int reset_nego_reply_method(const char *payload, const char *)
{
    JsoPtr o(parse(payload));
    if (!o) {
        IPC_LOG(CLOUD_LOG_ERROR, "buf is not JSON string.\n");
        return -1;
    }
    const char *token = jso_obj_get_string_origin(o.get(), "clientToken");
    if (!token) {
        IPC_LOG(CLOUD_LOG_ERROR, "json parsed \"clientToken\" failed.\n");
        return -1;
    }
    // Starts at -1 so that a missing "code" is logged as a failure and not as 0.
    int64_t code = -1;
    if (jso_obj_get_int(o.get(), "code", &code) != 0 || code != 0) {
        IPC_LOG(CLOUD_LOG_ERROR, "json parsed \"code\" failed, code: %d.\n", static_cast<int>(code));
        return -1;
    }
    CloudPendingRequest *req = cloud_iot_pending_find(token);
    if (!req) {
        IPC_LOG(CLOUD_LOG_ERROR, "unrecognized clientToken: \"%s\".\n", token);
        return -1;
    }
    char held[33];
    cloud_copy_text(held, sizeof held, req->client_token);
    // Same lookup before freeing as in proxy_reply_method, but the callback receives the whole
    // object, since this answer has no "response" wrapper.
    if (req->process && req->process(req, o.get()) == 0) {
        if (CloudPendingRequest *r = cloud_iot_pending_find(held); r == req)
            cloud_iot_pending_free(req);
    }
    return 0;
}

extern "C" int service_receive_ntp(const char *payload, const char *)
{
    cloud_iot_ctx *c = cloud_iot_context();
    // Read before parsing, so that the time spent on the JSON is not counted as network delay.
    const int64_t dev_recv = get_sys_uptime();
    JsoPtr o(parse(payload));
    if (!o) {
        IPC_LOG(CLOUD_LOG_ERROR, "%s\n", iot_error_text(IOT_ERR_PARAMS_FORMAT));
        return -1;
    }
    int64_t recv_ms = 0, resp_ms = 0;
    // Both times must be present and not negative, and at least one must be non-zero. The upper
    // limit of half the int64_t range leaves headroom for the sums below.
    if (jso_obj_get_int(o.get(), "cloudReceiveTime", &recv_ms) != 0 ||
        jso_obj_get_int(o.get(), "cloudResponseTime", &resp_ms) != 0 || (recv_ms == 0 && resp_ms == 0) ||
        recv_ms < 0 || resp_ms < 0 || recv_ms > INT64_MAX / 2 || resp_ms > INT64_MAX / 2) {
        IPC_LOG(CLOUD_LOG_ERROR, "ntp json param paese error\n");
        return -1;
    }
    const int64_t receive = recv_ms / 1000, response = resp_ms / 1000;
    const int64_t request = c->ntp_request_uptime;
    // Adds half of the network time to the cloud's send time, assuming both directions take
    // equally long. Request at uptime 100, answer at 104, cloud times 1700000000 and 1700000002:
    // the round trip is 4 s, the cloud held it for 2 s, so (4 - 2) / 2 = 1 and the clock is set to
    // 1700000003. Uptime is used for the device side because it does not depend on the wall clock
    // being corrected.
    const int64_t sync = response + ((dev_recv - request) - (response - receive)) / 2;
    IPC_LOG(CLOUD_LOG_TRACE, "receive and parase a mqtt_ntp msg successfully!!!!\n");
    IPC_PLOG_INFO("[CloudIot]NTP: DevReq: %d, IoTRecvUtc: %d, IoTRespUtc: %d, DevRecv: %d, Sync: %d",
                  static_cast<int>(request), static_cast<int>(receive), static_cast<int>(response),
                  static_cast<int>(dev_recv), static_cast<int>(sync));
    // Checked before the clock is touched, so an implausible result leaves the current time in
    // place.
    if (sync <= k_year_2000) {
        IPC_LOG(CLOUD_LOG_ERROR, "IPC date set erro!\n");
        return -1;
    }
    IPC_PLOG_INFO("[CloudIot]time (%d)->(%d)", static_cast<int>(orva_time(nullptr)), static_cast<int>(sync));
    if (int r = orva_set_time(static_cast<time_t>(sync)); r != 0) {
        IPC_LOG(CLOUD_LOG_ERROR, "set time fail erro: %d", r);
        return -1;
    }
    // Sent only once the clock has been set: two little-endian 32-bit words, 0 and then 3.
    uint8_t buf[8];
    put_le32(buf, 0);
    put_le32(buf + 4, 3);
    msg_send(MSG_NTP_STATUS, buf, sizeof buf);
    // Wall time and uptime are stored as a pair describing the same moment, and only after a
    // successful set, so a failed answer keeps the previous pair.
    c->ntp_answer_wall = sync;
    c->ntp_answer_uptime = get_sys_uptime();
    return 0;
}
