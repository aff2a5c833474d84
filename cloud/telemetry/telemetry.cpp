// The module "telemetry": registration, life cycle, the eight message
// handlers, the cloud-connection accounting and the console object
// "telemetry" (see telemetry.h).
#include "cloud/telemetry/telemetry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cloud/cloud_service_models.h"
#include "cloud/cloud_msgs.h"
#include "platform/dms_cmd.h"
#include "platform/msg.h"

namespace {

// Ties telemetry collection and posting to the rest of the system through a registered module, a
// table of message handlers and a set of console commands. telemetry_main registers the module
// description; init attaches the handlers, start begins collection and posting, and stop ends both
// and detaches the handlers. Handlers copy fields out of the raw message or pass it on to the
// collector. Both connection handlers end in telemetry_set_cl_in_dynamic_data, which keeps
// connection counts and online time in the collector's shared state and dynamic table.
int cmd_collect_now(json_object *)
{
    telemetry_collect_now();
    return 0;
}

int cmd_post_now(json_object *)
{
    set_upload_data_timer(1);
    return 0;
}

// This and get_strategy pass the request's result back as the command's result, while the other
// commands return 0 regardless.
int cmd_get_key(json_object *) { return telemetry_handle_post_request(0); }
int cmd_get_strategy(json_object *) { return telemetry_handle_post_request(1); }

int cmd_post_vorncare(json_object *)
{
    set_upload_vorncare_data_timer(1);
    return 0;
}

const dms_cmd_entry k_cmds[] = {
    {"collect_now", cmd_collect_now}, {"post_now", cmd_post_now},           {"get_key", cmd_get_key},
    {"get_strategy", cmd_get_strategy}, {"post_vorncare", cmd_post_vorncare},
};
// The 5 is the number of rows in k_cmds and is kept by hand, so it must change with the table.
const dms_cmd_table k_cmd_table = {"telemetry", k_cmds, 5};
const dms_cmd_object k_cmd_object = {"telemetry", &k_cmd_table, 1};

// Each path here is also tested in telemetry_reload; a path added only here would trigger a reload
// that does nothing but log.
const ds_watch k_watches[] = {
    {TELEMETRY_CLOUD_PATH, DS_WATCH_RELOAD},
    {TELEMETRY_BASIC_PATH, DS_WATCH_RELOAD},
    {"/msg_alarm/chn1_msg_alarm_info", DS_WATCH_RELOAD},
};

const ds_module_desc k_module = {
    .name = "telemetry",
    .init = telemetry_init,
    .check = nullptr,
    .reload = telemetry_reload,
    .start = telemetry_start,
    .stop = telemetry_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = sizeof k_watches / sizeof k_watches[0],
    .watches = k_watches,
};

struct Handler {
    uint32_t id;
    msg_handler_t fn;
};
// telemetry_init and telemetry_stop both walk this table, so one row is enough to have a message
// attached and detached.
const Handler k_handlers[] = {
    {MSG_DMS_CMD, telemetry_dms_cmd_handle},
    {MSG_TELEMETRY_EVENT, telemetry_event_record_handle},
    {MSG_CLOUD_CONNECT_STATUS_ID, telemetry_cloud_status_handle},
    {MSG_MQTT_RECONNECT_ID, telemetry_mqtt_reconnect_handle},
    {MSG_VORN_CARE_STATUS, telemetry_vorncare_level_handle},
    {CLOUD_CLIENT_OUT_MSG, telemetry_tracking_msg_handle},
    {MSG_VORN_CARE_COMMON_INFO, telemetry_get_vorncare_common_info},
    {MSG_VORN_CARE_VIDEO_INFO, telemetry_get_vorncare_video_info},
};

} // namespace

extern "C" void telemetry_main(void)
{
    if (!ds_register_module("telemetry", &k_module)) {
        std::printf("[SYSTEM]func=%s, line=%d ASSERT %s failed.\n", "telemetry_main", __LINE__,
                    "NULL != module_node");
        // abort does not promise to flush stdio, so the message could be lost without this.
        std::fflush(stdout);
        std::abort();
    }
}

extern "C" int telemetry_init(void)
{
    int failed = 0;
    // The results are ORed so that one failure does not keep the remaining handlers from being
    // attached; any failure still makes init return -1.
    for (const Handler &h : k_handlers)
        failed |= msg_attach_handler(h.id, h.fn);
    return failed ? -1 : 0;
}

extern "C" int telemetry_start(void)
{
    telemetry_collect_start();
    telemetry_post_start();
    telemetry_collect_state *c = telemetry_collect_ctx();
    // Accounting starts from a disconnected state, so the next code 1 counts as a new connection.
    c->connected = 0;
    c->connect_time = 0;
    c->online_total = 0;
    telemetry_sysinfo_init();
    TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]telemetry start");
    // Read once here, because telemetry_reload reads them again only when their path changes.
    telemetry_read_alarm_settings();
    return 0;
}

extern "C" int telemetry_stop(void)
{
    // Undoes telemetry_init; telemetry_start does not attach the handlers again.
    for (const Handler &h : k_handlers)
        msg_detach_handler(h.id, h.fn);
    telemetry_collect_stop();
    telemetry_post_stop();
    return 0;
}

extern "C" int telemetry_reload(ds_change_notice *n)
{
    // Without a notice there is no list of changes to test, so the reload is only logged.
    if (n) {
        auto changed = [n](const char *path) { return ds_path_in_changed_list(n->ids, n->count, path) != 0; };
        if (changed(TELEMETRY_BASIC_PATH) || changed(TELEMETRY_CLOUD_PATH)) {
            // Either path starts both parts again, but without the reset of the connection fields
            // in telemetry_start, so a reload is not counted here as a disconnect.
            telemetry_collect_start();
            telemetry_post_start();
        }
        if (changed("/msg_alarm/chn1_msg_alarm_info"))
            telemetry_read_alarm_settings();
    }
    TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]telemetry reload");
    return 0;
}

extern "C" int telemetry_dms_cmd_handle(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_cmd_object);
}

extern "C" int telemetry_event_record_handle(uint32_t, const void *data, uint32_t len)
{
    // The fields read below end at byte 32 (id at 0, op at 4, 24 value bytes at 8), so
    // TELEMETRY_EVENT_LEN must not be smaller than that.
    if (!data || len < TELEMETRY_EVENT_LEN)
        return 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t id, op;
    // Copied rather than read through a cast, as the message bytes need not be aligned for a
    // uint32_t.
    std::memcpy(&id, p, 4);
    std::memcpy(&op, p + 4, 4);
    // One byte more than is copied: the last stays 0, so text filling all 24 bytes is still
    // terminated.
    uint8_t value[25] = {};
    std::memcpy(value, p + 8, 24);
    telemetry_set_dynamic_data(id, op, value);
    return 0;
}

extern "C" void telemetry_set_cl_in_dynamic_data(uint32_t code, uint32_t time)
{
    telemetry_collect_state *c = telemetry_collect_ctx();
    telemetry_dynamic_item *d = telemetry_dynamic_table();
    switch (code) {
    case 1:
        // Only the change from disconnected to connected counts. A repeated code 1 neither raises
        // the counter nor moves the start of the session.
        if (!c->connected) {
            c->connected = 1;
            d[8].v.u32++;
            c->connect_time = time;
        }
        break;
    case 0:
        // A code 0 without a session is ignored; otherwise connect_time would be 0 and the whole
        // clock value would be added as online time.
        if (c->connected) {
            uint32_t now = static_cast<uint32_t>(std::time(nullptr));
            c->connected = 0;
            // Adds this session to the part of the earlier total that exceeds item 9. With
            // connect_time 1000, now 1600, online_total 500 and item 9 at 200, the result is 600 +
            // 300 = 900.
            c->online_total = now - c->connect_time + (c->online_total - d[9].v.u32);
            c->connect_time = 0;
        }
        break;
    case 2:
        // Counted whether or not a session is open, and the connection state stays as it is.
        d[7].v.u32++;
        break;
    default:
        TELEMETRY_LOG(LOG_LEVEL_WARN, "[telemetry]telemetry_id out of cloud_data: %d\n", static_cast<int>(code));
    }
}

extern "C" int telemetry_cloud_status_handle(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 4)
        return 0;
    uint32_t status;
    std::memcpy(&status, data, 4);
    // This message carries no time, so a connection is stamped with the clock on arrival; the
    // other codes do not use the time argument.
    if (status == 1)
        telemetry_set_cl_in_dynamic_data(1, static_cast<uint32_t>(std::time(nullptr)));
    else
        telemetry_set_cl_in_dynamic_data(status, 0);
    return 0;
}

extern "C" int telemetry_mqtt_reconnect_handle(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 8)
        return 0;
    uint32_t code, time;
    std::memcpy(&code, data, 4);
    std::memcpy(&time, static_cast<const uint8_t *>(data) + 4, 4);
    // Here the sender supplies the time, which matters only when code 1 opens a session.
    telemetry_set_cl_in_dynamic_data(code, time);
    return 0;
}

extern "C" int telemetry_vorncare_level_handle(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 1)
        return 0;
    // Widened to 32 bits so that the address passed on refers to a full word, even when the
    // message is a single byte.
    uint32_t level = static_cast<const uint8_t *>(data)[0];
    telemetry_set_dynamic_data(42, 0, &level);
    return 0;
}

extern "C" int telemetry_tracking_msg_handle(uint32_t, const void *data, uint32_t len)
{
    CloudNotifyMsg m;
    // The length must match exactly, where the handlers above accept longer messages. The tests
    // run in order, so null or wrongly sized data never reaches the parser.
    if (!data || len != CLOUD_CLIENT_OUT_LEN ||
        cloud_notify_msg_parse(static_cast<const uint8_t *>(data), len, &m) != 0)
        return -1;
    // Notices of another kind or for another service are normal traffic, so they return 0 and not
    // an error.
    if (m.kind != CLOUD_OUT_KIND_SERVICE_TOKEN_ANY || std::strcmp(m.service_id, TELEMETRY_TRACKING_SERVICE) != 0)
        return 0;
    // The new URL is taken in before the request is made, so the order of these two calls matters.
    telemetry_parse_service_url(m.service_url);
    telemetry_handle_post_request(0);
    return 0;
}

extern "C" int telemetry_get_vorncare_common_info(uint32_t, const void *data, uint32_t len)
{
    // The collector's result becomes the handler's own, as in the video handler below.
    return telemetry_collect_vorncare_data(static_cast<const uint8_t *>(data), len);
}

extern "C" int telemetry_get_vorncare_video_info(uint32_t, const void *data, uint32_t len)
{
    return telemetry_collect_vorncare_video_data(static_cast<const uint8_t *>(data), len);
}
