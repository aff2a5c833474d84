// The module "vorn_care": data model, life cycle, notices of the cloud link,
// console, dispatcher and the device information cache (see vorn_care.h).
#include "cloud/vorn_care/vorn_care.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/cloud_service_models.h"
#include "cloud/cloud_models.h"
#include "cloud/cloud_msgs.h"
#include "core/models/models.h"
#include "core/models/app_component.h"
#include "core/models/shared_sections.h"
#include "media/video_models/video_models.h"
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "streaming/ts/ts_mux.h"

// Connects the event client to the rest of the device. vorn_care_main registers k_module, whose
// callbacks set up the shared state behind g_vc, fill the device cache from datastore sections and
// keep it current on change notices. Bus messages switch the bound and connected flags; once both
// are set, vorn_care_do_event_handle sends the storage request, or first asks for a token if none
// is valid. The arriving token leads back to the same function. vorn_care_init has to run before
// vorncare_box_start, because it wipes the state that the start fills.
#define VC_SRC "vorn_care"

namespace {

// Bound once during static initialisation. The alarm intake reaches the same object through
// vorn_care_ctx(), so a field changed here is seen there at once.
vorn_care_state &g_vc = *vorn_care_ctx();

// ---------------------------------------------------------------- helpers

void copy_text(char *out, size_t size, const char *in)
{
    // size must be at least 1, since size - 1 would otherwise wrap to a huge bound. A longer
    // source is cut: the 17-byte push_plan takes at most 16 characters plus the terminator.
    size_t n = strnlen(in, size - 1);
    std::memcpy(out, in, n);
    out[n] = '\0';
}

// Succeeds only if the stored section has exactly the size of T, so a short read counts as a
// failure. T has to be a flat struct, because it is zeroed and filled as raw bytes.
template <typename T> bool read_section(const char *path, T *out)
{
    std::memset(out, 0, sizeof *out);
    return ds_read(path, out, sizeof *out) == static_cast<int>(sizeof *out);
}

uint32_t read_u32(const char *path)
{
    // Preset so that a read which stores nothing yields 0; callers cannot tell that from a stored
    // 0.
    uint32_t v = 0;
    ds_read(path, &v, sizeof v);
    return v;
}

void load_push_info()
{
    MsgPushInfo mi;
    // On a failed read the flags from the last good one stay in force.
    if (read_section(MSG_PUSH_INFO_PATH, &mi)) {
        g_vc.notify_enabled = mi.notification_enabled;
        g_vc.rich_enabled = mi.rich_notification_enabled;
    }
}

void load_push_plan()
{
    MsgPushPlan mp;
    if (read_section(MSG_PUSH_PLAN_PATH, &mp)) {
        g_vc.plan_enabled = mp.enabled;
        copy_text(g_vc.push_plan, sizeof g_vc.push_plan, mp.push_plan_1);
    }
}

void load_video_main(bool at_start)
{
    VideoMain vm;
    if (!read_section("/video/main", &vm))
        return;
    vorn_care_dev_info *d = vorn_care_dev();
    if (std::strncmp(d->main_resolution, vm.resolution, sizeof d->main_resolution) != 0)
        copy_text(d->main_resolution, sizeof d->main_resolution, vm.resolution);
    // A changed codec is handed to the clip code before the running clip is stopped; a changed
    // resolution alone leaves the clip running. At start only the cache is filled, and
    // vorncare_box_start passes the type on after media_init.
    if (std::strncmp(d->encode_type, vm.encode_type, sizeof d->encode_type) != 0) {
        copy_text(d->encode_type, sizeof d->encode_type, vm.encode_type);
        if (!at_start) {
            set_clips_encode_type(d->encode_type);
            clip_stop();
        }
    }
}

// Each section is read on its own, so one that fails leaves just its own fields at the zeros set
// by vorncare_box_start and the rest still load.
void load_dev_cache()
{
    vorn_care_dev_info *d = vorn_care_dev();
    ZtManageInfo zi;
    if (read_section(ZT_MANAGE_INFO_PATH, &zi)) {
        // A MAC of six zero bytes counts as not set and leaves d->mac empty. Otherwise it becomes
        // twelve upper-case hex digits without separators: 02 00 5e 10 00 0a gives "02005E10000A".
        bool any = false;
        for (uint8_t b : zi.mac)
            any |= b != 0;
        if (any)
            std::snprintf(d->mac, sizeof d->mac, "%02X%02X%02X%02X%02X%02X", zi.mac[0], zi.mac[1], zi.mac[2],
                          zi.mac[3], zi.mac[4], zi.mac[5]);
        copy_text(d->dev_id, sizeof d->dev_id, zi.dev_id);
    }
    DeviceBasicInfo bi;
    if (read_section("/device_info/basic_info", &bi))
        copy_text(d->device_model, sizeof d->device_model, bi.device_model);
    SystemSys ss;
    if (read_section("/system/sys", &ss))
        copy_text(d->dev_alias, sizeof d->dev_alias, ss.dev_alias);
    load_video_main(true);
    VideoMinor vn;
    if (read_section("/video/minor", &vn))
        copy_text(d->minor_resolution, sizeof d->minor_resolution, vn.resolution);
    SystemBasic sb;
    if (read_section("/system/basic", &sb))
        copy_text(d->zone_id, sizeof d->zone_id, sb.zone_id);
    CloudBind cb;
    if (read_section(CLOUD_BIND_PATH, &cb))
        copy_text(d->account_id, sizeof d->account_id, cb.account_id);
    // The digest is derived from the text form, so this has to follow the MAC formatting above.
    if (!d->mac[0]) {
        VC_LOG(CLOUD_LOG_ERROR, "param error");
        d->mac_digest[0] = '\0';
    } else {
        vc_mac_digest(d->mac, d->mac_digest);
    }
    load_push_info();
    load_push_plan();
    g_vc.lens_mask = read_u32("/lens_mask/lens_mask_info");
}

void load_summary_support()
{
    AppComponentList ac;
    // Cleared before the read, so that a failure leaves every class unsupported and
    // summary_info_add then records nothing.
    for (auto &c : g_vc.lists.cls)
        c.supported = 0;
    if (!read_section("/app_component/app_component_list", &ac)) {
        VC_LOG(CLOUD_LOG_ERROR, "ds read path [%s] error.", "/app_component/app_component_list");
        return;
    }
    // The order must match k_class_bits in the alarm intake, as both are indexed by class: entry
    // 6, ac.ring, belongs to bit 0x100000. Class 0 depends on no component and is on whenever the
    // section can be read.
    const uint32_t flags[VC_SUMMARY_CLASSES] = {1,
                                                ac.personDetection,
                                                ac.vehicleDetection,
                                                ac.petDetection,
                                                ac.linecrossingDetection,
                                                ac.intrusionDetection,
                                                ac.ring};
    for (int i = 0; i < VC_SUMMARY_CLASSES; i++)
        g_vc.lists.cls[i].supported = flags[i] != 0;
}

void load_stats_flag()
{
    TelemetryBasic tb;
    // A failed read keeps the previous flag.
    if (!read_section("/telemetry/basic", &tb)) {
        VC_LOG(CLOUD_LOG_ERROR, "Read %s info error", "/telemetry/basic");
        return;
    }
    g_vc.stats = tb.enabled;
}

void send_level(uint32_t level)
{
    uint8_t b[4];
    std::memcpy(b, &level, 4);   // the bus carries the device's byte order
    msg_send(MSG_VORN_CARE_STATUS, b, sizeof b);
}

// Timer callback that repeats the attach until it works. Each failure arms a new timer, and
// success or a stopped module ends the chain.
void attach_vorncare_ringbuffer(void *)
{
    // The timer that has just fired is forgotten first, so vorn_care_stop does not delete an id
    // that is no longer pending.
    g_vc.rb_timer = -1;
    if (g_vc.rb_attached || !g_vc.started)
        return;
    if (ringbuffer_attach(VORN_CARE_RING_ID, &g_vc.rb) == 0) {
        g_vc.rb_attached = 1;
        VC_LOG(CLOUD_LOG_TRACE, "ringbuffer_attach success: rb_id:%d\n", VORN_CARE_RING_ID);
        return;
    }
    VC_LOG(CLOUD_LOG_WARN, "ringbuffer_attach error: rb_id:%d\n", VORN_CARE_RING_ID);
    g_vc.rb_timer = inet_add_timer(attach_vorncare_ringbuffer, nullptr, 2, 1);
}

// ---------------------------------------------------------------- hooks

int get_version_hook(ds_request *, json_object *obj)
{
    FunctionModuleSpec fs;
    if (!read_section(FUNCTION_MODULE_SPEC_PATH, &fs)) {
        VC_LOG(CLOUD_LOG_ERROR, "ds read path [%s] error.", FUNCTION_MODULE_SPEC_PATH);
        return -1;
    }
    if (!fs.vorn_care_version[0]) {
        VC_LOG(CLOUD_LOG_ERROR, "ds [%s] read \"vorn_care_version\" failed.", FUNCTION_MODULE_SPEC_PATH);
        return -1;
    }
    // One byte longer than the field and zeroed, so a version that fills the whole field without a
    // terminator still ends properly.
    char v[sizeof fs.vorn_care_version + 1] = {};
    std::memcpy(v, fs.vorn_care_version, sizeof fs.vorn_care_version);
    return jso_add_string(obj, "version", v);
}

int get_service_list_hook(ds_request *, json_object *obj)
{
    // Until the array is attached to obj at the end, this function owns it, and each error return
    // has to release it with json_object_put.
    json_object *arr = jso_new_array();
    if (!arr) {
        VC_LOG(CLOUD_LOG_ERROR, "create json array failed.\n");
        return -1;
    }
    AppComponentList ac;
    if (!read_section("/app_component/app_component_list", &ac)) {
        VC_LOG(CLOUD_LOG_ERROR, "ds read path [%s] error.", "/app_component/app_component_list");
        json_object_put(arr);
        return -1;
    }
    json_object *one = jso_new_obj();
    if (!one) {
        VC_LOG(CLOUD_LOG_ERROR, "create json object failed.\n");
        json_object_put(arr);
        return -1;
    }
    jso_add_string(one, "name", "msgPush");
    // The version number is the msgPush value of the component list, passed on unchanged.
    jso_add_int(one, "version", ac.msgPush);
    jso_array_add(arr, one);
    return jso_add_obj(obj, "service_list", arr);
}

// ---------------------------------------------------------------- console

int cmd_set_dbg_level(json_object *param)
{
    int rc = vorn_care_set_log_level(param);
    std::printf("%s\n", rc == 0 ? "ok" : "usage: set_dbg_level {\"level\": 0..4}");
    return rc;
}

int cmd_get_service_level(json_object *)
{
    std::printf("--------------- vorn care status ---------------\n  service_level:    %d\n"
                "------------------------------------------------\n",
                static_cast<int>(g_vc.service_level));
    return 0;
}

// Console counterpart of the service level notice: it drops the clip and the requests in the same
// order, then asks for the subscription again. The result is that of the storage or token request,
// not the new level.
int cmd_refresh_service_level(json_object *)
{
    clip_stop();
    vorn_care_req_reset();
    return vorn_care_do_event_handle(2);
}

const dms_cmd_entry k_cmds[] = {
    {"set_dbg_level", cmd_set_dbg_level},
    {"get_service_level", cmd_get_service_level},
    {"refresh_service_level", cmd_refresh_service_level},
};
// The count is written by hand and has to grow with k_cmds, or a new command is not found.
const dms_cmd_table k_cmd_table = {"vorn_care", k_cmds, 3};
const dms_cmd_object k_cmd_object = {"vorn_care", &k_cmd_table, 1};

// ---------------------------------------------------------------- module

const ds_watch k_watches[] = {
    {"/video/main", DS_WATCH_RELOAD},
    {"/video/minor", DS_WATCH_RELOAD},
    {"/system/sys", DS_WATCH_RELOAD},
    {MSG_PUSH_INFO_PATH, DS_WATCH_RELOAD},
    {MSG_PUSH_PLAN_PATH, DS_WATCH_RELOAD},
    {"/lens_mask/lens_mask_info", DS_WATCH_RELOAD},
    {"/system/basic", DS_WATCH_RELOAD},
    {"/audio_config/record_audio", DS_WATCH_RELOAD},
    {"/telemetry/basic", DS_WATCH_RELOAD},
};

// Each path in k_watches has its own branch in vorn_care_reload, and a new watch needs one too.
// Sections read at start but not watched, such as the component list, are read again here only at
// the next start.
const ds_module_desc k_module = {
    .name = "vorn_care",
    .init = vorn_care_init,
    .check = nullptr,
    .reload = vorn_care_reload,
    .start = vorncare_box_start,
    .stop = vorn_care_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = sizeof k_watches / sizeof k_watches[0],
    .watches = k_watches,
};

} // namespace

extern "C" void vorn_care_main(void)
{
    // The descriptor has static storage, so the registered pointer stays valid for the life of the
    // process. A refused registration ends the process.
    if (!ds_register_module("vorn_care", &k_module)) {
        std::printf("[SYSTEM]func=%s, line=%d ASSERT %s failed.\n", "vorn_care_main", __LINE__,
                    "NULL != module_node");
        std::fflush(stdout);
        std::abort();
    }
}

// Both flags are needed, so the two handlers that change them each test this afterwards; whichever
// condition comes last triggers the storage request.
extern "C" int vorn_care_ready(void) { return g_vc.bound && g_vc.connected; }

extern "C" int vorn_care_init(void)
{
    std::memset(&g_vc, 0, sizeof g_vc);
    // Has to follow the memset: -1 means no request and no timer, while 0 would pass the rb_timer
    // >= 0 test in vorn_care_stop.
    g_vc.req_type = -1;
    g_vc.retry_timer = g_vc.reply_timer = g_vc.clip_timer = g_vc.rb_timer = -1;
    // Results are OR-ed instead of returning early, so all registrations are attempted, and a
    // single failure still makes the whole init return -1.
    int failed = 0;
    failed |= msg_attach_handler(MSG_DMS_CMD, vorn_care_dms_cmd_handle);
    failed |= msg_attach_handler(CLOUD_CLIENT_OUT_MSG, vorn_care_cloud_notify_handle);
    failed |= msg_attach_handler(MSG_CLOUD_CONNECT_STATUS, cloud_sdk_msg_handle);
    failed |= msg_attach_handler(MSG_ALARM_EVENT_NOTIFY, parse_msg_alarm_buf);
    // Both answer from the root-only sections of the module.
    failed |= ds_register_get_json_ex("vorn_care", "service", "vorn_care_version", get_version_hook, DS_ACCESS_ROOT);
    failed |= ds_register_get_json_ex("vorn_care", "service", "service_list", get_service_list_hook, DS_ACCESS_ROOT);
    clip_set_report_hook(vorn_care_report_video_info);
    return failed ? -1 : 0;
}

extern "C" int vorncare_box_start(void)
{
    vorn_care_dev_info *d = vorn_care_dev();
    // Identity and token are wiped before loading, so nothing from an earlier run survives a
    // section that cannot be read now.
    std::memset(d, 0, sizeof *d);
    std::memset(vorn_care_dev_token(), 0, sizeof(vorn_care_token));
    cloud_token_req_reset();
    CloudDeviceStatus ds{};
    // The result may be ignored: the struct is zeroed first, so a read that stores nothing means
    // not bound. The connected flag is not loaded here; it comes from cloud_sdk_msg_handle.
    read_section(CLOUD_DEVICE_STATUS_PATH, &ds);
    g_vc.bound = ds.bind_status != 0;
    load_dev_cache();
    g_vc.subscribed = read_u32(VORN_CARE_INFO_PATH) != 0;
    // Set before the ring buffer is attached, because the retry callback gives up while started is
    // 0.
    g_vc.started = 1;
    media_init();
    // Needs both earlier steps: load_dev_cache for the type and media_init for the clip code that
    // receives it.
    set_clips_encode_type(d->encode_type);
    clips_audio_load();
    load_stats_flag();
    if (ringbuffer_attach(VORN_CARE_RING_ID, &g_vc.rb) == 0) {
        g_vc.rb_attached = 1;
        VC_LOG(CLOUD_LOG_TRACE, "ringbuffer_attach success: rb_id:%d\n", VORN_CARE_RING_ID);
    } else {
        // A missing ring buffer does not fail the start; the timer keeps trying. Until it
        // succeeds, class 0 detections are left out of the summary.
        VC_LOG(CLOUD_LOG_WARN, "ringbuffer_attach error:type: rb_id:%d\n", VORN_CARE_RING_ID);
        g_vc.rb_timer = inet_add_timer(attach_vorncare_ringbuffer, nullptr, 2, 1);
    }
    load_summary_support();
    return 0;
}

extern "C" int vorn_care_stop(void)
{
    // Handlers go first, so no message starts new work during the teardown. Only vorn_care_init
    // attaches them again.
    msg_detach_handler(MSG_DMS_CMD, vorn_care_dms_cmd_handle);
    msg_detach_handler(CLOUD_CLIENT_OUT_MSG, vorn_care_cloud_notify_handle);
    msg_detach_handler(MSG_CLOUD_CONNECT_STATUS, cloud_sdk_msg_handle);
    msg_detach_handler(MSG_ALARM_EVENT_NOTIFY, parse_msg_alarm_buf);
    vorn_care_req_reset();
    send_level(0);
    // Allows a stop without a preceding start, in which case media_init never ran.
    if (g_vc.started)
        media_deinit();
    g_vc.started = 0;
    // A pending retry is cancelled so that it cannot attach the ring buffer after the module has
    // stopped.
    if (g_vc.rb_timer >= 0)
        inet_del_timer(g_vc.rb_timer);
    g_vc.rb_timer = -1;
    if (g_vc.rb_attached)
        ringbuffer_detach(&g_vc.rb);
    g_vc.rb_attached = 0;
    return 0;
}

extern "C" int vorn_care_reload(ds_change_notice *n)
{
    if (!n)
        return 0;
    auto changed = [n](const char *path) { return ds_path_in_changed_list(n->ids, n->count, path) != 0; };
    vorn_care_dev_info *d = vorn_care_dev();
    if (changed("/video/main")) {
        load_video_main(false);
    } else if (changed("/video/minor")) {
        VideoMinor vn;
        if (read_section("/video/minor", &vn) && std::strncmp(d->minor_resolution, vn.resolution, 16) != 0)
            copy_text(d->minor_resolution, sizeof d->minor_resolution, vn.resolution);
    } else if (changed("/system/sys")) {
        SystemSys ss;
        if (read_section("/system/sys", &ss) && std::strncmp(d->dev_alias, ss.dev_alias, 32) != 0)
            copy_text(d->dev_alias, sizeof d->dev_alias, ss.dev_alias);
    } else if (changed(MSG_PUSH_INFO_PATH)) {
        load_push_info();
    } else if (changed(MSG_PUSH_PLAN_PATH)) {
        load_push_plan();
    } else if (changed("/lens_mask/lens_mask_info")) {
        // Reduced to 0 or 1 before comparing. Switching the mask on stops the running clip;
        // switching it off only updates the flag.
        uint32_t on = read_u32("/lens_mask/lens_mask_info") != 0;
        if (on != g_vc.lens_mask) {
            g_vc.lens_mask = on;
            if (on)
                clip_stop();
        }
    } else if (changed("/system/basic")) {
        SystemBasic sb;
        if (read_section("/system/basic", &sb) && std::strncmp(d->zone_id, sb.zone_id, 64) != 0)
            copy_text(d->zone_id, sizeof d->zone_id, sb.zone_id);
    } else if (changed("/audio_config/record_audio")) {
        clips_audio_load();
    } else if (changed("/telemetry/basic")) {
        load_stats_flag();
    }
    return 0;
}

extern "C" int vorn_care_dms_cmd_handle(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_cmd_object);
}

// Event 0 asks for the subscription unless the level is already 1, event 1 only makes sure a token
// exists, and event 2 asks in any case. A return of 0 can mean that nothing had to be sent.
extern "C" int vorn_care_do_event_handle(int event)
{
    vorn_care_token *t = vorn_care_dev_token();
    switch (event) {
    case 0:
        if (g_vc.service_level != 1)
            return vorn_care_do_event_handle(2);
        return 0;
    case 1:
        if (!vorn_care_token_valid(t))
            return cloud_token_req_send(VORN_CARE_SERVICE_ID, 0);
        return 0;
    case 2:
        if (vorn_care_token_valid(t)) {
            int rc = http_post_alarm_request(VC_REQ_STORAGE, t->host, t->port);
            if (rc != 0)
                VC_PLOG(2, "[VornCare]post storage err: %d", rc);
            return rc;
        }
        // Without a token the storage request waits for one.
        return cloud_token_req_send(VORN_CARE_SERVICE_ID, 0);
    default:
        VC_LOG(CLOUD_LOG_ERROR, "unknown vorn care event type: %d\n", event);
        return -1;
    }
}

extern "C" int vorn_care_cloud_notify_handle(uint32_t, const void *data, uint32_t len)
{
    CloudNotifyMsg m;
    if (!data || cloud_notify_msg_parse(static_cast<const uint8_t *>(data), len, &m) != 0)
        return -1;
    switch (m.kind) {
    case CLOUD_OUT_KIND_BIND_STATUS: {
        VC_LOG(CLOUD_LOG_TRACE, "get bind status = %d", static_cast<int>(m.status));
        // Reduced to 0 or 1 so that only a real change counts: a repeated bind notice does not
        // send another storage request. Unbinding makes vorn_care_ready false, so nothing is asked
        // then.
        uint32_t bound = m.status != 0;
        if (bound != g_vc.bound) {
            g_vc.bound = bound;
            if (vorn_care_ready())
                vorn_care_do_event_handle(0);
        }
        break;
    }
    case CLOUD_OUT_KIND_SERVICE_LEVEL:
        // The clip and the requests under way are dropped before the subscription is asked for
        // again, even if the level was already 1.
        clip_stop();
        vorn_care_req_reset();
        vorn_care_do_event_handle(2);
        VC_LOG(CLOUD_LOG_TRACE, "recv vorn_care service refresh:%d", static_cast<int>(m.service_level));
        break;
    case CLOUD_OUT_KIND_SERVICE_TOKEN_ANY:
        // Token notices for other services share this message and are ignored.
        if (std::strcmp(m.service_id, VORN_CARE_SERVICE_ID) != 0)
            break;
        // The token is stored first, because event 2 checks it. This resumes a storage request
        // that had been put off for lack of a token.
        cloud_token_update(&m, vorn_care_dev_token());
        if (vorn_care_ready() && g_vc.service_level != 1)
            vorn_care_do_event_handle(2);
        break;
    default:
        VC_LOG(CLOUD_LOG_ERROR, "unknown msgType: %d", static_cast<int>(m.kind));
        break;
    }
    return 0;
}

extern "C" int cloud_sdk_msg_handle(uint32_t, const void *data, uint32_t len)
{
    // The payload is exactly one 32-bit value; it is copied out because data need not be aligned
    // for a uint32_t.
    if (!data || len != 4)
        return -1;
    uint32_t status;
    std::memcpy(&status, data, 4);
    uint32_t on = status != 0;
    // As with the bind status, only a change of state can trigger the storage request, not each
    // repeated notice.
    if (on != g_vc.connected) {
        g_vc.connected = on;
        if (vorn_care_ready())
            vorn_care_do_event_handle(0);
    }
    VC_LOG(CLOUD_LOG_TRACE, "connect status: %d", static_cast<int>(g_vc.connected));
    return 0;
}
