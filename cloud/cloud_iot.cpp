// The cloud_iot module: connection algorithm, back-off, session events,
// link and configuration changes, control messages and broadcasts (see
// cloud_iot.h). Authentication is in cloud_iot_auth.cpp, the publishers in
// cloud_iot_publish.cpp.
//
// Stop semantics: a stop deletes every timer of the module and leaves the
// link stopped; nothing (a pending timer, a link change, a server change)
// connects again until the module is started again.
#include "cloud/cloud_iot.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/stat.h>

#include "cloud/cloud_dst.h"
#include "cloud/cloud_iot_ipc.h"
#include "cloud/cloud_iot_push.h"
#include "cloud/cloud_user_req.h"
#include "cloud/webservice_bind.h"
#include "cloud/cloud_iot_proxy.h"
#include "cloud/cloud_telemetry.h"
#include "cloud/device_token.h"
#include "cloud/cloud_log.h"
#include "cloud/cloud_models.h"
#include "cloud/cloud_msgs.h"
#include "core/datastore/ds_request.h"
#include "core/models/models.h"
#include "core/models/shared_sections.h"
#include "platform/bytes.h"
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

// Keeps one MQTT link to the cloud alive and carries local changes to it, with all state in g_ctx.
// cloud_iot_init attaches the control messages; cloud_iot_start loads the configuration, builds
// topics and ids and asks for the first connection. Each attempt passes through
// cloud_iot_mqtt_timer_start to mqtt_timer_handler, which first has credentials fetched if there
// are none. The client's events return to cloud_mqtt_message_handler, which runs the work due
// after a connection, dispatches received messages or has cloud_iot_restart plan the next attempt.
// Data store changes enter through cloud_iot_reload, and cloud_iot_stop closes the gate until the
// next start.
#define IOT_LOG(level, ...) CLOUD_IOT_LOG(level, __VA_ARGS__)
#define IOT_PLOG(...) msg_push_log(2, __func__, __LINE__, __VA_ARGS__)
#define IOT_PLOG_INFO(...) msg_push_log(4, __func__, __LINE__, __VA_ARGS__)

namespace {

// The single context, which cloud_iot_context hands out as well. cloud_iot_start clears it as a
// whole, so whatever must outlive a restart of the module is kept in the variables beside it.
cloud_iot_ctx g_ctx;
uint32_t g_last_link_status = 0;
// Address of the last time link_change saw the link up, 0 before that. It is not updated while the
// link is down, so an interface that comes back with the same address is not taken for a changed
// one.
uint32_t g_last_wan_addr = 0;
// Set by update_ntp_status_handle and never cleared, not even when the module starts again.
uint32_t g_time_synced = 0;

// Formats into a fixed field; an over-long text is cut (the ids and topics
// come from fields that fit).
__attribute__((format(printf, 3, 4))) void fmt(char *out, size_t size, const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(out, size, f, ap);
    va_end(ap);
}

int default_draw() { return static_cast<int>(random() & 0x7fffffff); }
// Source of the first back-off delay, replaceable through cloud_iot_set_random, where null brings
// the default back. A replacement must return non-negative values, or the delay falls below its
// lower bound of 2 seconds.
int (*g_draw)(void) = default_draw;

// Suffixes behind "$ztiot/things/<device id>". cloud_iot_start reads CLOUD_IOT_TOPIC_COUNT - 1 of
// them and puts the NTP reply topic in the last slot, so a new suffix needs the constant raised
// with it.
const char *const k_topic_suffixes[] = {
    "/metadata/remote/update", "/proxy/reply",      "/shadow/update/delta", "/command/firmware-upgrade",
    "/cnotify/+",              "/service/+",        "/reset-nego/reply",    "/events/rejected",
    "/shadow/update/rejected",
};

// Each path has its branch in cloud_iot_reload; a path added here does nothing until it is tested
// there too.
const ds_watch k_watches[] = {
    {"/system/sys", DS_WATCH_RELOAD},
    {"/system/basic", DS_WATCH_RELOAD},
    {"/device_info/info", DS_WATCH_RELOAD},
    {"/system/dst", DS_WATCH_RELOAD},
    {CLOUD_EXTRA_BIND_PATH, DS_WATCH_RELOAD},
    {CLOUD_DEVICE_STATUS_PATH, DS_WATCH_RELOAD},
    {CLOUD_BIND_PATH, DS_WATCH_RELOAD},
    {CLOUD_IOT_CLOUD_PATH, DS_WATCH_RELOAD},
    {"/lens_mask/lens_mask_info", DS_WATCH_RELOAD},
    {"/image/common", DS_WATCH_RELOAD},
    {MSG_PUSH_INFO_PATH, DS_WATCH_RELOAD},
    {MSG_PUSH_PLAN_PATH, DS_WATCH_RELOAD},
    {"/network/wan_status", DS_WATCH_RELOAD},
};

// The value -1 means no timer, while 0 counts as a real id. Timer fields must therefore be set to
// -1 after the context is cleared, before anything calls this.
void del_timer(int32_t *id)
{
    if (*id >= 0)
        inet_del_timer(*id);
    *id = -1;
}

// Forgetting the token sends the next mqtt_timer_handler through jwt_timer_handler before it
// connects.
void clear_auth(cloud_iot_ctx *c)
{
    c->authenticated = 0;
    std::memset(&c->auth, 0, sizeof c->auth);
}

bool client_connected(const cloud_iot_ctx *c)
{
    return c->mqtt && mqtt_client_is_connected(c->mqtt);
}

bool name_resolution_code(int code) { return code >= 1000 && code <= 1009; }

// Makes one connection attempt, from the timer or directly for a delay of 0. Without credentials
// it only asks for them and plans nothing itself. When the client cannot be created or
// reconnected, it plans the next attempt with a longer delay; later failures arrive as events.
void mqtt_timer_handler(void *)
{
    cloud_iot_ctx *c = &g_ctx;
    // The timer has fired, so its id is dropped first; otherwise a later del_timer would delete an
    // id that is no longer this module's.
    c->connect_timer = -1;
    if (c->stopped)
        return;
    if (client_connected(c)) {
        IOT_LOG(CLOUD_LOG_TRACE, "mqtt client is already running.\n");
        return;
    }
    if (!c->authenticated) {
        IOT_LOG(CLOUD_LOG_TRACE, "not authentication, request for auth key...\n");
        jwt_timer_handler(nullptr);
        return;
    }
    // cloud_iot_mqtt_connect
    mqtt_client_config cfg{};
    cfg.event_cb = cloud_mqtt_message_handler;
    for (int i = 0; i < c->topic_count; i++)
        cfg.topics[i] = c->topics[i];
    cfg.topic_count = c->topic_count;
    cfg.host = c->config.server.gateway_host;
    cfg.port = static_cast<int32_t>(c->config.server.gateway_port);
    cfg.connect = mqtt_connect_options_initializer;
    cfg.connect.MQTTVersion = 4;
    cfg.connect.clientID.cstring = c->client_id;
    cfg.connect.keepAliveInterval = CLOUD_IOT_KEEPALIVE_S;
    // With a clean session the broker keeps no subscriptions between connections, so the topics
    // have to be passed again on each attempt.
    cfg.connect.cleansession = 1;
    // The broker publishes this message itself when the connection ends without an MQTT
    // disconnect, which tells the cloud of a device that just vanished.
    cfg.connect.willFlag = 1;
    cfg.connect.will.qos = 1;
    cfg.connect.will.retained = 0;
    cfg.connect.will.topicName.cstring = c->will_topic;
    cfg.connect.will.message.cstring = "{\"status\":false}";
    fmt(c->username, sizeof c->username, "%s:%s:%s:%s:%s", "camera", c->config.device.deviceType,
                  c->config.device.deviceModel, c->config.device.hwVer, c->config.device.fwVer);
    cfg.connect.username.cstring = c->username;
    cfg.connect.password.cstring = c->auth.jwt;
    if (c->mqtt) {
        if (mqtt_client_reconnect(c->mqtt, &cfg) != 0) {
            // With the pointer dropped, the next attempt takes the create path instead of trying
            // to reconnect this client.
            c->mqtt = nullptr;
            IOT_LOG(CLOUD_LOG_ERROR, "mqtt client reconnect failed.\n");
        } else {
            return;
        }
    } else {
        c->mqtt = mqtt_client_create(&cfg);
        if (c->mqtt)
            return;
        IOT_LOG(CLOUD_LOG_ERROR, "mqtt_client_create failed.\n");
    }
    c->retry_delay = cloud_iot_get_conn_timeout_retry(c->retry_delay);
    cloud_iot_mqtt_timer_start(c->retry_delay);
}

// Second half of reset_msg_handle, run after the unbind request has had its time. The id is
// cleared first because the stop below deletes every timer that still has one.
void reset_stop_timer(void *)
{
    g_ctx.reset_timer = -1;
    reboot_msg_handle(MSG_SYSTEM_REBOOT, nullptr, 0);
}

void ntp_timer_handler(void *)
{
    cloud_iot_ntp_schedule();
}

// Any non-zero mode counts as 1. A failed or short read leaves the current value, which
// cloud_iot_start sets to 1 beforehand, so NTP stays on by default.
void load_timing_mode_config()
{
    SystemBasic sb{};
    if (ds_read(SYSTEM_BASIC_PATH, &sb, sizeof sb) != static_cast<int>(sizeof sb)) {
        IOT_LOG(CLOUD_LOG_ERROR, "Sntpc read config err, init fail.");
        return;
    }
    g_ctx.timing_mode = sb.timing_mode != 0 ? 1 : 0;
    IOT_PLOG_INFO("[CloudIot]timing mode:%d", (int)g_ctx.timing_mode);
}

// The record is cleared before the read, since cloud_iot_start uses link_status without looking at
// the result.
bool read_wan(WanStatus *w)
{
    std::memset(w, 0, sizeof *w);
    return ds_read("/network/wan_status", w, sizeof *w) == static_cast<int>(sizeof *w);
}

// Acts on a change of link state or address; a link that stays up with the same address ends
// early. Link up: a live session only gets its light refreshed, a live session on a new address is
// rebuilt, and without a session an attempt follows a second later. Link down: only the reason is
// noted, and the session is left to fail by its own events.
void link_change()
{
    cloud_iot_ctx *c = &g_ctx;
    WanStatus w;
    if (!read_wan(&w))
        return;
    const uint32_t link = w.link_status;
    const uint32_t addr = get_le32(w.ipaddr);
    const bool connected = client_connected(c);
    IOT_LOG(CLOUD_LOG_TRACE, "link status change:%d->%d, connect status:%d.\r\n", (int)g_last_link_status, (int)link,
            connected ? 1 : 0);
    // An address of 0 means that none has been seen yet, so the first one does not count as a
    // change.
    const bool addr_changed = g_last_wan_addr != 0 && addr != g_last_wan_addr;
    if (addr_changed) {
        IOT_LOG(CLOUD_LOG_TRACE, "ip change.\n");
    } else if (g_last_link_status == 1 && link == 1) {
        return;
    }
    g_last_link_status = link;
    if (link == 1) {
        if (connected && !addr_changed) {
            if (cloud_iot_is_bound())
                bind_device_success_led();
        } else if (connected) {
            IOT_PLOG("[CloudIot]%d wanIP changed.", -90202);
            cloud_iot_set_offline_reason(CLOUD_OFFLINE_NO_INTERNET, -1);
            // Broadcast here because iot_cloud_reconnect closes the session without announcing it
            // itself.
            broadcast_connect_status(0);
            iot_cloud_reconnect();
        } else {
            cloud_iot_mqtt_timer_start(1);
        }
        g_last_wan_addr = addr;
    } else if (connected) {
        cloud_iot_set_offline_reason(CLOUD_OFFLINE_NO_INTERNET, -1);
    }
}

} // namespace

// Runs once a session is up. Clearing retry_delay makes the next failure start again from a short
// random delay. A user name without a finished bind, or a pending reset, is settled first: both
// paths return before the reports, and without broadcasting the connected state.
extern "C" void cloud_iot_after_connect(void)
{
    cloud_iot_ctx *c = &g_ctx;
    c->retry_delay = 0;
    c->connected = 1;
    const CloudBindInfo &b = c->config.bind;
    if (!b.bound && b.username[0]) {
        iot_cloud_unbind_device();
        return;
    }
    if (b.reset_flag == 1) {
        iot_cloud_reset_negotiate();
        return;
    }
    cloud_iot_ntp_schedule();
    if (b.need_bind == 1)
        iot_cloud_bind_device();
    else if (b.need_bind == 2)
        iot_cloud_verify_bindCode();
    else if (b.bound)
        broadcast_bind_status(1);
    // Both caches are reset before the updates below, as cloud_iot_start does before the first
    // connection; the connected state is broadcast only after the reports have been made.
    cloud_meta_cache_reset(&c->config.meta);
    cloud_shadow_cache_reset(&c->shadow);
    mqtt_report_components();
    mqtt_shadow_update(nullptr);
    mqtt_metadata_update(nullptr);
    mqtt_report_onoff_status(1);
    cloud_iot_get_dst_rule_if_needed();
    cloud_token_check();
    broadcast_connect_status(1);
}

namespace {

void cloud_iot_on_connected() { cloud_iot_after_connect(); }

// ---------------------------------------------------------------- console

int cmd_set_dbg_level(json_object *param)
{
    int rc = cloud_iot_set_log_level(param);
    std::printf("%s\n", rc == 0 ? "ok" : "usage: set_dbg_level {\"level\": 0..4}");
    return rc;
}

int cmd_mqtt_ntp_get(json_object *)
{
    int rc = mqtt_send_ntp_request();
    std::printf("ntp request %s\n", rc == 0 ? "sent" : "not sent");
    return rc;
}

// Console commands by name. MSG_DMS_CMD reaches them through cloud_iot_dms_cmd_handle, which lets
// the parser search k_cmd_object; the entry count follows the array.
const dms_cmd_entry k_cmds[] = {{"set_dbg_level", cmd_set_dbg_level}, {"mqtt_ntp_get", cmd_mqtt_ntp_get},
                                 {"user_bind", cmd_user_bind},         {"set_svr_type", cmd_set_svr_type},
                                 {"check_fw_version", cmd_check_fw_version}, {"fw_download", cmd_fw_download}};
const dms_cmd_table k_cmd_table = {"cloudiot", k_cmds, sizeof k_cmds / sizeof k_cmds[0]};
const dms_cmd_object k_cmd_object = {"cloudiot", &k_cmd_table, 1};

int cloud_iot_dms_cmd_handle(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_cmd_object);
}

int push_msg_handler(uint32_t, const void *data, uint32_t len)
{
    if (!data || len == 0) {
        IOT_LOG(CLOUD_LOG_ERROR, "Param error");
        return -1;
    }
    IOT_LOG(CLOUD_LOG_TRACE, "receive msg alarm, ready to push msg.");
    save_msg(static_cast<const char *>(data), len);
    return 0;
}

// Answers a read of upgrade_status. A downloaded image (status 2) still counts as upgrading, as
// does a running upgrade. Both records start as zeros, so a section that cannot be read counts as
// "normal".
int cloud_client_get_upgrade_status(ds_request *, json_object *obj)
{
    if (!obj || !json_object_is_type(obj, json_type_object))
        return -1;
    CloudClientInfo ci{};
    UpgradeStatus us{};
    ds_read(CLOUD_CLIENT_INFO_PATH, &ci, sizeof ci);
    ds_read("/upgrade/status", &us, sizeof us);
    const bool upgrading = ci.fw_download_status == 1 || ci.fw_download_status == 2 || us.status == 1;
    jso_add_string(obj, "state", upgrading ? "upgrading" : "normal");
    jso_add_bool(obj, "lastUpgradingSuccess", us.lastUpgradingSuccess == 1);
    return 0;
}

// The module has no tables of its own and lives on sections that others own. Its init hook has to
// run before start, because init attaches the control messages and gives the timer fields their
// first -1.
const ds_module_desc k_module = {
    .name = "cloud_iot",
    .init = cloud_iot_init,
    .check = nullptr,
    .reload = cloud_iot_reload,
    .start = cloud_iot_start,
    .stop = cloud_iot_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = sizeof k_watches / sizeof k_watches[0],
    .watches = k_watches,
};

} // namespace

// ---------------------------------------------------------------- entry points

extern "C" cloud_iot_ctx *cloud_iot_context(void) { return &g_ctx; }

extern "C" void cloud_iot_set_random(int (*draw)(void)) { g_draw = draw ? draw : default_draw; }

extern "C" void cloud_iot_register(void)
{
    // A refused registration ends the process, since without its module node none of the hooks
    // above could run.
    if (!ds_register_module("cloud_iot", &k_module)) {
        std::printf("[SYSTEM]func=%s, line=%d ASSERT %s failed.\n", "cloud_iot_main", __LINE__, "NULL != module_node");
        std::abort();
    }
}

// Returns the next delay in seconds and stores it as well. The first one is random, 2 + 0..14, so
// 2 to 16 seconds, which spreads out devices that lost the cloud together. After that it doubles,
// for example 5, 10, 20, up to the cap; comparing with half the cap before doubling also rules out
// an overflow.
extern "C" int cloud_iot_get_conn_timeout_retry(int32_t current)
{
    int32_t next;
    if (current <= 0)
        next = 2 + g_draw() % 15;
    else
        next = current >= CLOUD_IOT_BACKOFF_CAP_S / 2 ? CLOUD_IOT_BACKOFF_CAP_S : current * 2;
    IOT_LOG(CLOUD_LOG_TRACE, "connect retry time update to %ds\n", next);
    g_ctx.retry_delay = next;
    return next;
}

extern "C" void cloud_iot_reset_conn_retry(void) { g_ctx.retry_delay = 0; }

// The gate for every connection attempt: once stopped is set, nothing gets past it. A delay of 0
// or less runs the attempt inside this call. Any other delay replaces the pending timer, so there
// is at most one.
extern "C" void cloud_iot_mqtt_timer_start(int32_t delay_s)
{
    cloud_iot_ctx *c = &g_ctx;
    if (c->stopped) {
        IOT_LOG(CLOUD_LOG_WARN, "cloud link stopped, no connection until the module starts again.\n");
        return;
    }
    if (delay_s <= 0) {
        IOT_LOG(CLOUD_LOG_TRACE, "cloud_iot_mqtt_timer_start immediately.\n");
        del_timer(&c->connect_timer);
        mqtt_timer_handler(nullptr);
        return;
    }
    del_timer(&c->connect_timer);
    IOT_LOG(CLOUD_LOG_TRACE, "cloud_iot_mqtt_timer_start delay_ms %d.\n", delay_s);
    c->connect_timer = inet_add_timer(mqtt_timer_handler, nullptr, static_cast<uint32_t>(delay_s), 1);
}

// Plans a new attempt after a failure and keeps the credentials, unlike iot_cloud_reconnect. Most
// errors lengthen the back-off. A name resolution error, or a client without a connection, waits
// the fixed CLOUD_IOT_DNS_RETRY_S and leaves the back-off where it was.
extern "C" void cloud_iot_restart(void)
{
    cloud_iot_ctx *c = &g_ctx;
    cloud_iot_pending_clear();
    c->connected = 0;
    int32_t delay;
    // The error type is read before mqtt_client_stop below, while the connection is still as the
    // failure left it.
    if (c->mqtt && c->mqtt->conn && !name_resolution_code(c->mqtt->conn->error_type)) {
        delay = cloud_iot_get_conn_timeout_retry(c->retry_delay);
    } else {
        delay = CLOUD_IOT_DNS_RETRY_S;
        IOT_LOG(CLOUD_LOG_TRACE, "connect timeout, retry in :%d s\n", delay);
    }
    cloud_iot_mqtt_timer_start(delay);
    if (c->mqtt)
        mqtt_client_stop(c->mqtt, 0);
}

// Rebuilds the session on purpose, after a new address or server. The credentials are dropped, so
// the attempt a second later authenticates first; the back-off is not touched.
extern "C" void iot_cloud_reconnect(void)
{
    cloud_iot_ctx *c = &g_ctx;
    IOT_LOG(CLOUD_LOG_TRACE, "reconnect to iotCloud.\n");
    clear_auth(c);
    cloud_iot_pending_clear();
    c->connected = 0;
    if (c->mqtt) {
        // Planned: the cloud is told, so it publishes no "offline".
        mqtt_client_disconnect(c->mqtt);
        mqtt_client_stop(c->mqtt, 1);
    }
    cloud_iot_mqtt_timer_start(1);
}

// Goes by the stored user name, not by the bound flag; cloud_iot_after_connect treats a name
// without that flag as a bind to be undone.
extern "C" int cloud_iot_is_bound(void) { return g_ctx.config.bind.username[0] != 0; }

// Also 1 whenever timing mode is off, even if an NTP status has already marked the time as synced.
extern "C" int cloud_iot_time_unsynced(void) { return g_ctx.timing_mode == 0 || g_time_synced == 0 ? 1 : 0; }

extern "C" void cloud_iot_set_offline_reason(uint32_t reason, int32_t sub_reason)
{
    cloud_iot_ctx *c = &g_ctx;
    // When the link is down, the ping timeout that follows is only its effect. Keeping the earlier
    // reason and time means the report names the cause: link_change sets "no internet", and a
    // later "weak internet" is ignored.
    if (reason == CLOUD_OFFLINE_WEAK_INTERNET && c->offline_reason == CLOUD_OFFLINE_NO_INTERNET &&
        g_last_link_status == 0)
        return;
    c->offline_reason = reason;
    c->offline_time_ms = static_cast<uint64_t>(get_utctime_ms());
    IOT_PLOG("[CloudIot]dev offline: %d", (int)reason);
    // Only the weak-internet reason takes a sub reason; the value passed with other reasons has no
    // effect.
    if (reason == CLOUD_OFFLINE_WEAK_INTERNET)
        c->offline_sub_reason = sub_reason;
}

// Sorts the client's error code into a class, for example 1203 into TCP and 1302 into SSL, with
// the send class for codes outside the ranges. Each class is kept once, in the order of first
// appearance, so a long outage does not fill the list with repeats.
extern "C" void cloud_iot_set_connect_error(int code)
{
    cloud_iot_ctx *c = &g_ctx;
    uint32_t reason = CLOUD_FAIL_SEND;
    if (code >= 1000 && code <= 1009)
        reason = CLOUD_FAIL_DNS;
    else if (code >= 1200 && code <= 1209)
        reason = CLOUD_FAIL_TCP;
    else if (code >= 1300 && code <= 1303)
        reason = CLOUD_FAIL_SSL;
    for (uint32_t i = 0; i < c->fail_count; i++)
        if (c->fail_reasons[i] == reason)
            return;
    if (c->fail_count >= CLOUD_IOT_MAX_FAIL_REASONS)
        return;
    c->fail_reasons[c->fail_count++] = reason;
    IOT_LOG(CLOUD_LOG_TRACE, "dev transfail reason: %d, times %d", (int)reason, (int)c->fail_count);
}

// Tells other modules of the bind state; a message that cannot be packed is not sent. Status 1
// also starts telemetry, whether or not the message went out.
extern "C" void broadcast_bind_status(uint32_t status)
{
    IOT_LOG(CLOUD_LOG_TRACE, "broadcast_bind_status: status(%d)\n", (int)status);
    CloudNotifyMsg m{};
    m.kind = CLOUD_OUT_KIND_BIND_STATUS;
    m.status = status;
    uint8_t buf[CLOUD_CLIENT_OUT_LEN];
    if (cloud_notify_msg_pack(&m, buf, sizeof buf) == 0)
        msg_send(CLOUD_CLIENT_OUT_MSG, buf, sizeof buf);
    if (status == 1)
        telemetry_ctx_start();
}

// Announces changes only, judged by the stored connect_status, so the event handler can call it
// after every event. cloud_iot_init zeroes that record, which makes the first connection a change.
extern "C" void broadcast_connect_status(uint32_t status)
{
    CloudClientInfo ci{};
    ds_read(CLOUD_CLIENT_INFO_PATH, &ci, sizeof ci);
    if (ci.connect_status == (status > 0 ? 1u : 0u)) {
        IOT_LOG(CLOUD_LOG_TRACE, "connect_status not change, return.\n");
        return;
    }
    IOT_LOG(CLOUD_LOG_TRACE, "broadcast connect_status: status(%d)\n", (int)status);
    ci.connect_status = status > 0 ? 1 : 0;
    // Stored before the message goes out, so a receiver that reads the section on the message
    // finds the new state. The record was read first to keep the download fields in it.
    ds_write(CLOUD_CLIENT_INFO_PATH, &ci, sizeof ci);
    uint8_t buf[4];
    put_le32(buf, status);
    msg_send(MSG_CLOUD_CONNECT_STATUS, buf, sizeof buf);
}

extern "C" void bind_device_success_led(void)
{
    IOT_LOG(CLOUD_LOG_TRACE, "cloud connected. send led green\n");
    uint8_t buf[4];
    put_le32(buf, CLOUD_LED_GREEN);
    msg_send(MSG_LED_STATE, buf, sizeof buf);
}

extern "C" void cloud_mqtt_message_handler(mqtt_client_ctx *client, int event, void *data)
{
    cloud_iot_ctx *c = &g_ctx;
    // cloud_iot_stop takes the client out of the context before it closes it, so events raised
    // during the teardown end here and cannot plan a new attempt.
    if (client != c->mqtt)
        return;
    const int status = client ? static_cast<int>(client->status) : -1;
    switch (event) {
    case MQTT_EVENT_CONNECTED:
        cloud_iot_on_connected();
        break;
    case MQTT_EVENT_PUBLISH:
        if (const auto *m = static_cast<const mqtt_rx_message *>(data))
            cloud_iot_dispatch(m->topic, m->payload);
        break;
    case MQTT_EVENT_BAD_TYPE:
    case MQTT_EVENT_BAD_LENGTH:
    case MQTT_EVENT_SERVER_UNAVAILABLE:
        IOT_PLOG("[CloudIot]MQTT event %d err, stas %d", event, status);
        cloud_iot_restart();
        break;
    case MQTT_EVENT_DISCONNECTED:
        // An attempt that never reached a session is no offline event. This has to be tested
        // before cloud_iot_restart, which clears connected.
        if (c->connected)
            cloud_iot_set_offline_reason(CLOUD_OFFLINE_UNREACHABLE, 4);
        IOT_PLOG("[CloudIot]MQTT event %d err, stas %d", event, status);
        cloud_iot_restart();
        break;
    case MQTT_EVENT_PUBLISH_LOST:
    case MQTT_EVENT_PING_TIMEOUT:
        cloud_iot_set_offline_reason(CLOUD_OFFLINE_WEAK_INTERNET, event);
        IOT_PLOG("[CloudIot]MQTT event %d err, stas %d", event, status);
        cloud_iot_restart();
        break;
    // Refused credentials are dropped, so that the attempt planned by the restart fetches new ones
    // instead of failing the same way.
    case MQTT_EVENT_BAD_AUTH:
        IOT_PLOG("[CloudIot]jwt err");
        clear_auth(c);
        cloud_iot_restart();
        break;
    case MQTT_EVENT_REFUSED:
        IOT_PLOG("[CloudIot]MQTT conn illegal");
        // The broker does not accept this device, so there is no retry: the link stays stopped
        // until the module is started again.
        cloud_iot_stop();
        break;
    default:
        break;
    }
    // Runs after every event, so whichever branch lost the session, the stored state and the
    // broadcast follow.
    if (!client_connected(c)) {
        c->connected = 0;
        broadcast_connect_status(0);
    }
}

// ---------------------------------------------------------------- messages

extern "C" int cloud_client_msg_handle(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != CLOUD_CLIENT_CTRL_LEN)
        return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    switch (get_le32(p)) {
    case 1:
        return device_token_msg_handle(p, len);
    case 2:
        IOT_LOG(CLOUD_LOG_TRACE, "stop cloudLink.\r\n");
        cloud_iot_stop();
        IOT_LOG(CLOUD_LOG_TRACE, "Forbidden to connect cloud\r\n");
        return 0;
    // Does not undo a stop by message 2: stopped is cleared only by cloud_iot_start.
    case 3:
        IOT_LOG(CLOUD_LOG_TRACE, "Allow to connect cloud\r\n");
        return 0;
    case 4:
        return 0;
    case 5:
        broadcast_bind_status(1);
        return 0;
    default:
        return 0;
    }
}

extern "C" int cloud_server_type_msg_handle(uint32_t, const void *data, uint32_t len)
{
    IOT_LOG(CLOUD_LOG_TRACE, "receive cloud server_type .");
    if (!data || len != CLOUD_SERVER_TYPE_LEN) {
        IOT_LOG(CLOUD_LOG_ERROR, "Param error");
        return -1;
    }
    char name[CLOUD_SERVER_TYPE_LEN + 1];
    cloud_server_type_parse(static_cast<const uint8_t *>(data), len, name);
    // Maps the name in the message to the one stored in the section, for example "beta2" to
    // "uat2". A name that is not listed is refused before anything is read or written.
    static const char *const k_map[][2] = {{"prod", "prd"},   {"alpha", "dev"},   {"beta", "uat"},
                                          {"beta2", "uat2"}, {"beta3", "uat3"}, {"beta4", "uat4"},
                                          {"beta5", "uat5"}, {"beta6", "uat6"}, {"staging", "staging"}};
    const char *section = nullptr;
    for (const auto &m : k_map)
        if (std::strcmp(name, m[0]) == 0)
            section = m[1];
    if (!section) {
        IOT_LOG(CLOUD_LOG_ERROR, "Unkown server_type");
        return -1;
    }
    CloudIotCloud cloud{};
    if (ds_read(CLOUD_IOT_CLOUD_PATH, &cloud, sizeof cloud) != static_cast<int>(sizeof cloud)) {
        IOT_LOG(CLOUD_LOG_ERROR, "read svr_name fail!");
        return -1;
    }
    // Cleared first so that a shorter name leaves no tail of the old one, such as "prd" over
    // "staging".
    std::memset(cloud.server_type, 0, sizeof cloud.server_type);
    std::memcpy(cloud.server_type, section, std::strlen(section));
    ds_advanced_write(CLOUD_IOT_CLOUD_PATH, &cloud, sizeof cloud, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
    // The server information is read again before the reconnection.
    getCloudInfo(&g_ctx.config.server);
    iot_cloud_reconnect();
    return 0;
}

extern "C" int md_alarm_cloud_handle(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != 8)
        return -1;
    // The state is the second little-endian word of the eight bytes; only 0 and 1 are accepted.
    const uint32_t state = get_le32(static_cast<const uint8_t *>(data) + 4);
    if (state > 1)
        return -1;
    setDetectedValue(static_cast<int>(state));
    mqtt_shadow_update(nullptr);
    return 0;
}

extern "C" int update_ntp_status_handle(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != 8) {
        IOT_LOG(CLOUD_LOG_ERROR, "parameter error.\n");
        return -1;
    }
    // Masking bit 1 lets the states 1 and 3 through and no others: 3 & ~2 is 1, while 2 gives 0
    // and 5 stays 5.
    if ((get_le32(static_cast<const uint8_t *>(data) + 4) & ~2u) == 1)
        g_time_synced = 1;
    return 0;
}

extern "C" int ntp_request_msg_handle(uint32_t, const void *, uint32_t)
{
    // Asks only when the last answer is at least one period old, so frequent requests from other
    // modules do not each reach the cloud. After a start the answer time is 0.
    if (static_cast<int64_t>(orva_time(nullptr)) - g_ctx.ntp_answer_wall >= CLOUD_IOT_NTP_PERIOD_S)
        mqtt_send_ntp_request();
    return 0;
}

extern "C" int reboot_msg_handle(uint32_t, const void *, uint32_t)
{
    IOT_LOG(CLOUD_LOG_TRACE, "stop cloudLink before reboot.\r\n");
    cloud_iot_stop();
    return 0;
}

// A bound device with a live session sends its unbind request first and stops five seconds later,
// since an immediate stop would close the session under the request. In any other state there is
// nothing to send and the link stops at once.
extern "C" int reset_msg_handle(uint32_t, const void *, uint32_t)
{
    cloud_iot_ctx *c = &g_ctx;
    if (client_connected(c) && cloud_iot_is_bound()) {
        IOT_LOG(CLOUD_LOG_TRACE, "unbind device before disconnect.\r\n");
        iot_cloud_unbind_device();
        del_timer(&c->reset_timer);
        c->reset_timer = inet_add_timer(reset_stop_timer, nullptr, 5, 1);
        return 0;
    }
    IOT_LOG(CLOUD_LOG_TRACE, "cloud client disconnect.\r\n");
    cloud_iot_stop();
    return 0;
}

// ---------------------------------------------------------------- module

extern "C" int cloud_iot_init(void)
{
    CloudClientInfo zero{};
    ds_write(CLOUD_CLIENT_INFO_PATH, &zero, sizeof zero);
    // The results are gathered with |= so that one failure does not keep the remaining handlers
    // from being attached. These handlers are not detached by cloud_iot_stop, so control messages
    // still arrive while the link is stopped.
    int failed = 0;
    failed |= msg_attach_handler(MSG_DMS_CMD, cloud_iot_dms_cmd_handle);
    failed |= msg_attach_handler(MSG_CLOUD_CLIENT_CTRL, cloud_client_msg_handle);
    failed |= msg_attach_handler(MSG_SYSTEM_SOFT_RESET, reset_msg_handle);
    failed |= msg_attach_handler(MSG_SYSTEM_REBOOT, reboot_msg_handle);
    failed |= msg_attach_handler(MSG_CLOUD_SERVER_TYPE, cloud_server_type_msg_handle);
    // Read-only state: every logged-in caller may read it.
    failed |= ds_register_get_json_ex("cloud_config", "cloud_client", "upgrade_status", cloud_client_get_upgrade_status,
                                      DS_ACCESS_GUEST | DS_ACCESS_ADMIN | DS_ACCESS_ROOT);
    failed |= msg_attach_handler(MSG_PUSH_ALARM, push_msg_handler);
    failed |= cloud_user_req_register();
    g_ctx.connect_timer = g_ctx.auth_timer = g_ctx.dev_token_timer = g_ctx.dst_timer = -1;
    g_ctx.service_token_timer = g_ctx.ntp_timer = g_ctx.reset_timer = -1;
    return failed ? -1 : 0;
}

// Must follow cloud_iot_init or cloud_iot_stop: clearing the context also forgets the client
// pointers and timer ids, which have to be released by then. The same clearing resets stopped, the
// credentials and the back-off.
extern "C" int cloud_iot_start(void)
{
    cloud_iot_ctx *c = &g_ctx;
    std::memset(c, 0, sizeof *c);
    // Set again because the memset left 0, which del_timer would take for a real timer.
    c->connect_timer = c->auth_timer = c->dev_token_timer = c->dst_timer = -1;
    c->service_token_timer = c->ntp_timer = c->reset_timer = -1;
    srandom(static_cast<unsigned>(orva_get_us() ^ static_cast<uint64_t>(orva_time(nullptr))));
    if (cloud_iot_config_load(&c->config) != 0)
        IOT_LOG(CLOUD_LOG_ERROR, "cloud iot config load failed.\n");
    cloud_meta_cache_reset(&c->config.meta);
    cloud_shadow_cache_reset(&c->shadow);
    const char *id = c->config.device.deviceId;
    for (int i = 0; i < CLOUD_IOT_TOPIC_COUNT - 1; i++)
        fmt(c->topics[i], sizeof c->topics[i], "$ztiot/things/%s%s", id, k_topic_suffixes[i]);
    fmt(c->topics[CLOUD_IOT_TOPIC_COUNT - 1], sizeof c->topics[0], "$ext/service/ntp/%s/get/reply", id);
    c->topic_count = CLOUD_IOT_TOPIC_COUNT;
    struct stat st;
    c->recovery_mode = stat(orva_path(std::string_view("/tmp/recovery_mode")).c_str(), &st) == 0 ? 1 : 0;
    fmt(c->client_id, sizeof c->client_id, "thing:%s", id);
    fmt(c->will_topic, sizeof c->will_topic, "$ztiot/things/%s/onoff", id);
    cloud_token_store_reset();
    cloud_iot_pending_clear();
    cloud_iot_proxy_reset();
    telemetry_ctx_reset();
    write_tz_file();
    WanStatus w;
    read_wan(&w);
    g_last_link_status = w.link_status;
    c->started = 1;
    // Runs the first attempt inside this call, so the configuration, topics, client id and will
    // topic above must be ready. As no credentials exist yet, the attempt goes to
    // jwt_timer_handler.
    cloud_iot_mqtt_timer_start(0);
    c->timing_mode = 1;
    load_timing_mode_config();
    push_cache_load();
    // The handlers attached from here on are the ones cloud_iot_stop detaches; an addition here
    // needs its counterpart there.
    msg_attach_handler(MSG_NTP_STATUS, update_ntp_status_handle);
    msg_attach_handler(MSG_NTP_REQUEST, ntp_request_msg_handle);
    msg_attach_handler(MSG_MD_ALARM_CLOUD, md_alarm_cloud_handle);
    webservice_bind_attach();
    return 0;
}

// Ends the link for good until the next start. Clients are taken out of the context before they
// are destroyed, so nothing called back during the teardown finds them there. The timers go after
// the clients, so one set during that work is deleted too.
extern "C" int cloud_iot_stop(void)
{
    cloud_iot_ctx *c = &g_ctx;
    cloud_iot_pending_clear();
    clear_auth(c);
    c->connected = 0;
    if (c->mqtt) {
        mqtt_client_ctx *m = c->mqtt;
        c->mqtt = nullptr;
        mqtt_client_disconnect(m);
        mqtt_client_destroy(m);
    }
    for (http_client_ctx *&h : c->http) {
        if (h) {
            http_client_ctx *d = h;
            h = nullptr;
            http_client_destroy(d, 1);
        }
    }
    msg_detach_handler(MSG_NTP_REQUEST, ntp_request_msg_handle);
    msg_detach_handler(MSG_MD_ALARM_CLOUD, md_alarm_cloud_handle);
    msg_detach_handler(MSG_NTP_STATUS, update_ntp_status_handle);
    webservice_bind_detach();
    // Every timer goes: a stopped link connects again only when the module
    // is started again.
    del_timer(&c->connect_timer);
    del_timer(&c->auth_timer);
    del_timer(&c->dev_token_timer);
    del_timer(&c->dst_timer);
    del_timer(&c->service_token_timer);
    del_timer(&c->ntp_timer);
    del_timer(&c->reset_timer);
    c->stopped = 1;
    return 0;
}

// Refreshes the context's copies of the changed sections and passes the changes on. One notice can
// name several paths, so the branches are tested one after another and not as alternatives.
extern "C" int cloud_iot_reload(ds_change_notice *n)
{
    cloud_iot_ctx *c = &g_ctx;
    if (!n)
        return -1;
    auto changed = [n](const char *path) { return ds_path_in_changed_list(n->ids, n->count, path) != 0; };
    if (changed("/system/sys") || changed("/device_info/info")) {
        IOT_LOG(CLOUD_LOG_TRACE, "metadata update\n");
        mqtt_metadata_update(nullptr);
        getDeviceInfo(&c->config.device);
    }
    if (changed(CLOUD_DEVICE_STATUS_PATH) || changed(CLOUD_BIND_PATH) || changed(CLOUD_EXTRA_BIND_PATH)) {
        IOT_LOG(CLOUD_LOG_TRACE, "bindInfo change\n");
        getDevBindInfo(&c->config.bind);
    }
    if (changed(CLOUD_IOT_CLOUD_PATH))
        getCloudInfo(&c->config.server);
    if (changed("/lens_mask/lens_mask_info") || changed("/image/common")) {
        IOT_LOG(CLOUD_LOG_TRACE, "shadow update\n");
        mqtt_shadow_update(nullptr);
    }
    bool zone_changed = false;
    if (changed("/system/basic")) {
        SystemBasic sb{};
        ds_read(SYSTEM_BASIC_PATH, &sb, sizeof sb);
        char tz[sizeof sb.timezone + 1] = {}, zone[sizeof sb.zone_id + 1] = {};
        std::memcpy(tz, sb.timezone, sizeof sb.timezone);
        std::memcpy(zone, sb.zone_id, sizeof sb.zone_id);
        // Compared before getDeviceInfo overwrites the old values, and only over the width of the
        // stored copy, so a text that was cut to fit does not look changed each time.
        if (std::strncmp(tz, c->config.device.timezone, sizeof c->config.device.timezone - 1) != 0 ||
            std::strncmp(zone, c->config.device.zoneId, sizeof c->config.device.zoneId - 1) != 0) {
            IOT_LOG(CLOUD_LOG_TRACE, "system basic info change.");
            mqtt_metadata_update(nullptr);
            getDeviceInfo(&c->config.device);
            write_tz_file();
            if (client_connected(c))
                iot_cloud_get_dst_rule();
            zone_changed = true;
        }
        // Done for any change of the section, not just a new zone, because the timing mode lives
        // in the same record.
        load_timing_mode_config();
        cloud_iot_ntp_schedule();
    }
    // A new zone asked for its rule above; a changed rule setting is asked
    // for again a second later.
    if (!zone_changed && changed(SYSTEM_DST_PATH)) {
        // The file is rewritten at once because enabling or disabling the rule changes its line
        // without a new answer from the cloud.
        del_timer(&c->dst_timer);
        write_tz_file();
        cloud_iot_dst_timer_restart(1);
    }
    if (changed("/network/wan_status"))
        link_change();
    if (changed(MSG_PUSH_INFO_PATH) || changed(MSG_PUSH_PLAN_PATH))
        push_cache_load();
    return 0;
}

// ---------------------------------------------------------------- NTP schedule

extern "C" void cloud_iot_ntp_schedule(void)
{
    cloud_iot_ctx *c = &g_ctx;
    if (c->stopped)
        return;
    // With timing mode off the answer time is forgotten, so switching it on again sends a request
    // at once instead of waiting out the old period.
    if (!c->timing_mode) {
        c->ntp_answer_uptime = 0;
        del_timer(&c->ntp_timer);
        return;
    }
    const uint32_t now = get_sys_uptime();
    // Measured in uptime, so setting the wall clock does not disturb the period. An age of exactly
    // one period is already due, and 0 means that no answer has come yet.
    if (c->ntp_answer_uptime == 0 || now - c->ntp_answer_uptime > CLOUD_IOT_NTP_PERIOD_S - 1) {
        if (mqtt_send_ntp_request() != 0)
            IOT_PLOG("[CloudIot]req ntp err");
    }
    // ntp_timer_handler does not clear this id, so the calls after a connection, a reload or a
    // timer run add no second timer.
    if (c->ntp_timer < 0)
        c->ntp_timer = inet_add_timer(ntp_timer_handler, nullptr, CLOUD_IOT_NTP_PERIOD_S, -1);
}
