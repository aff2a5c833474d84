/*
 * Turns stored video, microphone and ROI settings into stream attributes and runs the media
 * contexts from them. The module callbacks go in order: avts_init loads the pipeline, avts_start
 * builds the attributes with the two load_config functions and hands them to contexts 0, 1 and 3,
 * avts_reload builds them again from the datastore, and avts_stop undoes it. Beside that, message
 * handlers keep one bit per mute reason in the shared state g, and announce turns the bits into a
 * single mute message. Console commands start or stop one video stream, and the add_ROI_regions
 * action replaces region tables with a way back.
 */
#include "media/avts/avts.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include <json-c/json.h>

#include "core/datastore/ds_request.h"
#include "core/models/model_desc.h"
#include "core/models/models.h"
#include "core/models/shared_sections.h"
#include "media/avdc/avdc.h"
#include "media/avdm/avdm.h"
#include "media/video_models/video_models.h"
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"

// Has to stay a macro: __func__ and __LINE__ then name the place that logs, not a shared helper.
#define AVTS_LOG(level, ...) msg_debug(5, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

constexpr const char *k_ptz_mute_path = "/audio_profile/ptz_mute_param";
constexpr uint32_t k_mic_size = 48;


// Switches for muting while an axis moves or the lens focuses. A switch counts as on only when it
// equals 1.
struct PtzMute {
    uint32_t mute_type_pan, mute_type_tilt, mute_type_zoom, mute_type_af;
};

struct AvtsState {
    // Set by a successful avts_init and cleared by avts_stop; avts_start does nothing while it is
    // 0.
    int initialised = 0;
    // AVTS_MUTE_* bits. The microphone has to be muted as long as one of them is set.
    uint32_t mute_reasons = 0;
    // The mute state the capture was last given, by message or through its attributes. It must
    // follow both ways, or announce will skip a message that is needed.
    uint32_t announced = 0;
    // All zero until avts_start has read the record. The handlers are attached earlier, in
    // avts_init, so until then pan, tilt, zoom and focus messages raise no mute.
    PtzMute ptz{};
    // Pending delayed unmute; a negative value means there is none.
    int unmute_timer = -1;
};
AvtsState g;

// ---- data model

const ds_option_desc k_pre_sec_opts[] = {
    MD_U8(AvtsPreSec, avdm_main_pre_sec, 0),
    MD_U8(AvtsPreSec, avdm_sub_pre_sec, 1),
    MD_U8(AvtsPreSec, avdm_audio_pre_sec, 2),
};
// The descriptors nest through pointers with counts written by hand, so another segment, section
// or table also needs its count raised.
const ds_segment_desc k_pre_sec_seg[] = {
    MD_SEG("avdm_pre_sec", DS_LIMIT_RO, DS_ACCESS_ADMIN, AvtsPreSec, k_pre_sec_opts)};
const ds_section_desc k_pre_sec_secs[] = {{"avdm_pre_sec", 1, k_pre_sec_seg}};
const ds_table_desc k_avts_tables[] = {{"avdm_pre_sec", DS_ATTR_STATIC, 0, 0, 1, k_pre_sec_secs}};
// Each path here has its own test in avts_reload; a new path needs a branch there to have an
// effect. The PTZ mute record is not watched, so g.ptz keeps the values read by avts_start.
const ds_watch k_avts_watches[] = {
    {VIDEO_MAIN_PATH, DS_WATCH_RELOAD},          {VIDEO_MINOR_PATH, DS_WATCH_RELOAD},
    {ZT_MANAGE_FACTORY_MODE_PATH, DS_WATCH_RELOAD}, {ROI_ENABLE_PATH, DS_WATCH_RELOAD},
    {ROI_MAIN_PATH, DS_WATCH_RELOAD},            {ROI_MINOR_PATH, DS_WATCH_RELOAD},
    {AUDIO_MICROPHONE_PATH, DS_WATCH_RELOAD},
};

// ---- mute

void announce()
{
    // Sends only when the combined state flips. With lens mask and focus both set (0x11), clearing
    // focus leaves 0x01 and nothing is sent; clearing the lens mask as well gives 0 and sends one
    // unmute.
    uint32_t want = g.mute_reasons != 0 ? 1 : 0;
    if (want == g.announced)
        return;
    g.announced = want;
    msg_send(AUDIO_SET_MUTE, &want, sizeof want);
}

// Changes the bit only. The caller decides when to announce, which lets the PTZ path put off the
// unmute.
void set_reason(uint32_t bit, bool on)
{
    if (on)
        g.mute_reasons |= bit;
    else
        g.mute_reasons &= ~bit;
}

// Reads the 32-bit word at position index, in host byte order. The length is not checked here: the
// caller must have made sure of 4 * (index + 1) bytes, so index 4 needs 20.
uint32_t first_u32(const void *data, uint32_t len, uint32_t index = 0)
{
    uint32_t v = 0;
    // memcpy because the message data need not be aligned for a uint32_t.
    std::memcpy(&v, static_cast<const uint8_t *>(data) + 4 * index, 4);
    (void)len;
    return v;
}

int audio_lens_mask_callback(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 4) {
        AVTS_LOG(2, "[AVDM]lens mask mbuf is NULL.");
        return -1;
    }
    bool on = first_u32(data, len) != 0;
    set_reason(AVTS_MUTE_LENS_MASK, on);
    AVTS_LOG(1, "[AVDM]lens mask is %s", on ? "ENABLED" : "DISABLED");
    announce();
    return 0;
}

int audio_motor_cali_callback(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 8) {
        AVTS_LOG(2, "[AVDM]motor cali mbuf is NULL.");
        return -1;
    }
    uint32_t state = first_u32(data, len, 0);
    // Only messages whose second word is 3 concern this mute; others are accepted with 0 and leave
    // the reasons alone.
    if (first_u32(data, len, 1) != 3)
        return 0;
    // A state other than 0 or 1 keeps the bit as it was, so announce then finds nothing new from
    // this handler.
    if (state == 1)
        set_reason(AVTS_MUTE_MOTOR_CALI, true);
    else if (state == 0)
        set_reason(AVTS_MUTE_MOTOR_CALI, false);
    announce();
    AVTS_LOG(1, "[AVDM]motor cali is %s", state != 0 ? "MOVING" : "IDLE");
    return 0;
}

int audio_af_callback(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 4)
        return -1;
    if (first_u32(data, len) == 1) {
        // The switch guards only the raising of the mute. Clearing below is unconditional, so a
        // bit once set can be removed whatever the switch says.
        if (g.ptz.mute_type_af != 1)
            return 0;
        set_reason(AVTS_MUTE_AF, true);
    } else {
        set_reason(AVTS_MUTE_AF, false);
    }
    announce();
    return 0;
}

void stop_stream_audio_timer()
{
    // The id is forgotten even if the deletion fails, so the same timer is not deleted twice.
    if (g.unmute_timer >= 0 && inet_del_timer(g.unmute_timer) != 0)
        AVTS_LOG(2, "[AVDM]delete audio enable timer wrong.");
    g.unmute_timer = -1;
}

// Works out the state afresh when it fires: if another reason was raised during the delay, the
// microphone stays muted.
void unmute_timer_cb(void *) { announce(); }

// Expects the caller to have set or cleared AVTS_MUTE_PTZ already. Muting takes effect at once,
// while unmuting goes through a timer, so a short pause between two movements need not switch the
// sound on and off.
void set_ptz_vertical_move()
{
    if (g.mute_reasons & AVTS_MUTE_PTZ) {
        // A pending unmute belongs to the movement before and is dropped now that a new one has
        // begun.
        stop_stream_audio_timer();
        announce();
        return;
    }
    // Repeated standstill messages replace the pending timer instead of adding a second one, so
    // only the newest id has to be remembered.
    stop_stream_audio_timer();
    g.unmute_timer = inet_add_timer(unmute_timer_cb, nullptr, 1, 1);
    if (g.unmute_timer < 0)
        AVTS_LOG(3, "[AVDM]create audio_enable_timer failed.");
}

int audio_ptz_status_callback(uint32_t, const void *data, uint32_t len)
{
    // Five words of 4 bytes are needed: word 0 is the moving state and words 2 to 4 are pan, tilt
    // and zoom. Word 1 is not read.
    if (!data || len < 20) {
        AVTS_LOG(2, "[AVDM]ptz status mbuf is NULL.");
        return -1;
    }
    if (first_u32(data, len, 0) == 1) {
        const uint32_t axes[3] = {first_u32(data, len, 2), first_u32(data, len, 3), first_u32(data, len, 4)};
        const uint32_t sw[3] = {g.ptz.mute_type_pan, g.ptz.mute_type_tilt, g.ptz.mute_type_zoom};
        for (int i = 0; i < 3; i++) {
            // An axis mutes only if it moves and its switch is 1. With pan and zoom both moving
            // and both switched on, pan sets the bit and the test on mute_reasons then skips zoom,
            // so the mute is handled once per movement.
            if (axes[i] != 0 && sw[i] == 1 && !(g.mute_reasons & AVTS_MUTE_PTZ)) {
                set_reason(AVTS_MUTE_PTZ, true);
                set_ptz_vertical_move();
            }
        }
    } else {
        // Any state other than 1 counts as standing still, whatever the axis words say.
        set_reason(AVTS_MUTE_PTZ, false);
        set_ptz_vertical_move();
    }
    return 0;
}

// Pairs a message id with its handler and the text logged if attaching fails. avts_init attaches
// from this table and avts_stop detaches from it, so the two cannot drift apart.
struct Handler {
    uint32_t id;
    msg_handler_t fn;
    const char *fail;
};
const Handler k_handlers[] = {
    {COVER_LENS_MASK_RELOAD, audio_lens_mask_callback,
     "[AVDM]msg attach handler for COVER_LENS_MASK_RELOAD failed."},
    {MOTORD_STATUS_EVENT, audio_motor_cali_callback, "[AVDM]msg attach handler for MOTORD_STATUS_EVENT failed."},
    {PTZ_STATUS_EVENT, audio_ptz_status_callback, "[AVDM]msg attach handler for PTZ_STATUS_EVENT failed."},
    {AF_STATUS_EVENT, audio_af_callback, "[AVDM]msg attach handler for AF_STATUS_EVENT failed."},
};

// ---- attributes

// The factory's stain-test unit: its bit rate is pinned so the picture
// defects show the same way on every unit.
bool is_stain_test_needed()
{
    return stain_test_needed("[AVDM]get mac addr failed", 5, LOG_SUBMOD_NONE, 2) != 0;
}

bool factory_mode_on()
{
    // A record that is missing or has another size counts as factory mode off.
    ZtManageFactoryMode f{};
    return ds_read(ZT_MANAGE_FACTORY_MODE_PATH, &f, sizeof f) == static_cast<int>(sizeof f) && f.enabled == 1;
}

// Stored strings are fixed-size fields that may be filled to the last byte. This gives up that
// byte for a terminator, so it must run before strcmp, strchr or a %s sees the field.
template <size_t N> void term(char (&s)[N]) { s[N - 1] = '\0'; }

// Takes the capture's quality code from the attributes, not the finer scale in the datastore;
// everything above 1 reads as "high".
const char *quality_name(uint32_t q) { return q == 0 ? "low" : q == 1 ? "medium" : "high"; }

// ---- buffers

void send_restart(uint8_t stream) { msg_send(AVTS_MSG_VIDEO_STREAM_RESTART, &stream, 1); }

// Used by avts_stop and also by avts_start after a failure, where some of the contexts may not
// have been created or started.
void release_buffers()
{
    int32_t gone = -1;
    msg_send(MSG_STREAM_ALIVE, &gone, sizeof gone);
    // All three contexts are stopped before the first is destroyed, audio (3) ahead of the video
    // streams.
    for (int i : {3, 0, 1})
        avdm_stop_context(i);
    for (int i : {3, 0, 1})
        avdm_destroy_context(i);
}

// Rebuilds the full attribute set from the datastore instead of patching the changed value, so
// callers need not say what changed. The restart message goes out only after the context has
// accepted the attributes; on an earlier failure nothing is announced.
int video_stream_reconfig(int stream)
{
    const char *which = stream == 0 ? "main" : "sub";
    AvdcVideoAttr attr{};
    if (video_stream_load_config(stream, &attr) != 0) {
        AVTS_LOG(3, "[AVDM][AVTS]Load %s stream attr failed.", which);
        return -1;
    }
    if (avdm_set_context_attr(stream, &attr) != 0) {
        AVTS_LOG(3, "[AVDM][AVTS]Avdm_reload %s stream failed.", which);
        return -1;
    }
    send_restart(static_cast<uint8_t>(stream));
    return 0;
}

void audio_stream_reconfig()
{
    AvdcAudioAttr attr{};
    if (audio_stream_load_config(&attr) != 0) {
        AVTS_LOG(3, "[AVDM][AVTS]Load audio stream attr failed.");
        return;
    }
    if (avdm_set_context_attr(3, &attr) != 0)
        AVTS_LOG(3, "[AVDM][AVTS]Avdm_reload audio stream failed.");
    // The attributes just applied carry the configured mute, so g.announced is set to match before
    // announce runs. Example: mute is 0 but the lens mask bit is set; announced becomes 0, the
    // reasons are 0x01, and announce sends the mute again. Without the reset it would still read 1
    // and the message would be left out.
    if (attr.mute == 0) {
        set_reason(AVTS_MUTE_CONFIG, false);
        g.announced = 0;
    } else {
        set_reason(AVTS_MUTE_CONFIG, true);
        g.announced = 1;
    }
    announce();
}

// Puts an H264 main stream back to its default bit rate in the stored record. It has to run before
// video_stream_reconfig(0), which reads that record again.
void video_main_check_bitrate()
{
    VideoMain m;
    if (ds_read(VIDEO_MAIN_PATH, &m, sizeof m) != static_cast<int>(sizeof m)) {
        AVTS_LOG(3, "[AVDM]ds read %s error", VIDEO_MAIN_PATH);
        return;
    }
    term(m.encode_type);
    if (std::strcmp(m.encode_type, "H264") == 0) {
        // Writes only on a difference, which spares a save when the value is already right.
        if (m.bitrate != m.default_bitrate) {
            m.bitrate = m.default_bitrate;
            AVTS_LOG(1, "[AVDM]encode_type: %s, set main stream bitrate: %d.", m.encode_type, m.bitrate);
            ds_advanced_write(VIDEO_MAIN_PATH, &m, sizeof m, DS_FLAG_SAVE);
        }
    } else {
        AVTS_LOG(2, "[AVDM]known encode_type: %s.", m.encode_type);
    }
}

// ---- console

int stream_type_to_avdm_type(int64_t stream_type)
{
    // Only the two video streams have a context that the console may drive. Type 5, for example,
    // passes the 0 to 12 range check in get_stream_type and is turned down here.
    if (stream_type == 0 || stream_type == 1)
        return static_cast<int>(stream_type);
    AVTS_LOG(3, "[AVDM]can not trans stream_type(%d) to avdm_type.", static_cast<int>(stream_type));
    return -1;
}

// Writes *out before checking its range, so the value may be used only if this returns true.
bool get_stream_type(json_object *param, int64_t *out)
{
    if (!param || jso_obj_get_int(param, "stream_type", out) != 0) {
        AVTS_LOG(3, "[AVDM]get stream_type failed");
        return false;
    }
    if (*out < 0 || *out > 12) {
        AVTS_LOG(3, "[AVDM]stream_type(%d) not support.", static_cast<int>(*out));
        return false;
    }
    return true;
}

int avts_stream_start(json_object *param)
{
    int64_t st;
    if (!get_stream_type(param, &st))
        return -1;
    int idx = stream_type_to_avdm_type(st);
    if (idx < 0)
        return -1;
    AvdcVideoAttr attr{};
    if (video_stream_load_config(idx, &attr) != 0) {
        AVTS_LOG(3, idx == 0 ? "[AVDM]load main_attr failed." : "[AVDM]load sub_attr failed.");
        return -1;
    }
    if (avdm_create_context(idx, &attr) != 0) {
        AVTS_LOG(3, idx == 0 ? "[AVDM]avdm video main stream init failed." : "[AVDM]avdm video sub stream init failed.");
        // The context is stopped and destroyed after a failed create too, so a later start_stream
        // begins from nothing.
        avdm_stop_context(idx);
        avdm_destroy_context(idx);
        return -1;
    }
    if (avdm_start_context(idx) != 0) {
        AVTS_LOG(3, "[AVDM]avdm video %d stream start failed.", idx);
        avdm_stop_context(idx);
        avdm_destroy_context(idx);
        return -1;
    }
    return 0;
}

int avts_stream_stop(json_object *param)
{
    int64_t st;
    if (!get_stream_type(param, &st))
        return -1;
    int idx = stream_type_to_avdm_type(st);
    if (idx < 0)
        return -1;
    // A failed stop is only logged: the context is destroyed regardless, and that result decides
    // the command's outcome.
    if (avdm_stop_context(idx) != 0)
        AVTS_LOG(3, "[AVDM]avdm_stop stream(%d) failed.", idx);
    if (avdm_destroy_context(idx) != 0) {
        AVTS_LOG(3, "[AVDM]avdm_deinit stream(%d) failed.", idx);
        return -1;
    }
    return 0;
}

// The number of commands is written by hand in the table below and must grow with this list.
const dms_cmd_entry k_avts_cmds[] = {{"start_stream", avts_stream_start}, {"stop_stream", avts_stream_stop}};
const dms_cmd_table k_avts_cmd_tables[] = {{"avts", k_avts_cmds, 2}};
const dms_cmd_object k_avts_object = {"avts", k_avts_cmd_tables, 1};

int avts_cmd_handler(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_avts_object);
}

// ---- add_ROI_regions

// A request {"method":"add","ROI":{"table":t,"name":[...],"para":[...]}}.
json_object *roi_request(const char *table, json_object *names, json_object *paras)
{
    // The caller hands names and paras over with the call and must not put them afterwards, even
    // when null comes back. On success they belong to the returned request, which the caller owns.
    JsoPtr req(jso_new_obj());
    json_object *roi = jso_new_obj();
    if (!req || !roi || jso_add_string(req.get(), "method", "add") != 0 || jso_add_obj(req.get(), "ROI", roi) != 0) {
        json_object_put(roi);
        json_object_put(names);
        json_object_put(paras);
        return nullptr;
    }
    if (jso_add_string(roi, "table", table) != 0 || jso_add_obj(roi, "name", names) != 0) {
        json_object_put(paras);
        return nullptr;
    }
    if (jso_add_obj(roi, "para", paras) != 0)
        return nullptr;
    return req.release();
}

json_object *stored_region_json(const RoiRegion &r)
{
    json_object *o = jso_new_obj();
    if (!o)
        return nullptr;
    // One byte longer than the field and zeroed, so a name that fills the field completely is
    // still terminated.
    char name[sizeof r.name + 1] = {};
    std::memcpy(name, r.name, sizeof r.name);
    // Results are collected with OR, so one check at the end covers all nine fields and a
    // half-filled object is not returned.
    int failed = 0;
    failed |= jso_add_string_from_int(o, "level", r.level);
    failed |= jso_add_string_from_int(o, "x_coor", r.x_coor);
    failed |= jso_add_string_from_int(o, "y_coor", r.y_coor);
    failed |= jso_add_string_from_int(o, "width", r.width);
    failed |= jso_add_string_from_int(o, "height", r.height);
    failed |= jso_add_string_from_double(o, "position_pan", r.position_pan);
    failed |= jso_add_string_from_double(o, "position_tilt", r.position_tilt);
    failed |= jso_add_string_from_double(o, "position_zoom", r.position_zoom);
    failed |= jso_add_string(o, "name", name);
    if (failed) {
        json_object_put(o);
        return nullptr;
    }
    return o;
}

// Runs one request through the front end with `rights`; its error code.
int run_request(json_object *request, uint16_t rights)
{
    // The caller keeps ownership of the request; only the answer is released here.
    ds_request r{};
    r.rights = rights;
    r.request = request;
    ds_parse(&r);
    ds_handle(&r);
    int code = r.error_code;
    int64_t c;
    // An error_code inside the answer takes precedence over the one in the request structure.
    // json_object_put accepts null, so a missing answer needs no test of its own.
    if (r.answer && jso_obj_get_int(r.answer, "error_code", &c) == 0)
        code = static_cast<int>(c);
    json_object_put(r.answer);
    return code;
}

// Empties a region table through the front end, so the stored values and
// the blob go together; an empty table is no failure.
void delete_table_sections(const char *table, uint16_t rights)
{
    JsoPtr req(jso_new_obj());
    json_object *roi = jso_new_obj();
    if (!req || !roi || jso_add_string(req.get(), "method", "delete") != 0 || jso_add_obj(req.get(), "ROI", roi) != 0) {
        if (!req || !jso_get(req.get(), "ROI"))
            json_object_put(roi);
        return;
    }
    // The request names just the table and no sections. The result is dropped, since an empty
    // table is no reason to stop.
    if (jso_add_string(roi, "table", table) == 0)
        run_request(req.get(), rights);
}

// Replaces each region table present in param. Both the add request and the recover request are
// complete before anything is deleted, so running out of memory leaves that table as it was.
// Tables replaced in an earlier pass stay replaced if a later one fails.
int add_roi_regions(ds_request *req, json_object *param)
{
    AVTS_LOG(1, "[AVDM]add_ROI_regions.");
    if (!param || !req)
        return DS_ERR_UNSUPPORTED;
    // The regions are written with the caller's own rights, never more: the
    // action is a convenience over "add", not a way around its rights.
    const uint16_t rights = req->rights;
    for (const char *table : {"main_roi", "minor_roi", "third_roi"}) {
        json_object *given = jso_get(param, table);
        // A table that is not mentioned keeps its regions; an empty array, by contrast, goes
        // through the delete below.
        if (!given)
            continue;
        if (!json_object_is_type(given, json_type_array))
            return DS_ERR_UNSUPPORTED;
        const std::string first = std::string(table) + "_1";
        json_object *rnames = jso_new_array();
        json_object *rparas = jso_new_array();
        if (!rnames || !rparas) {
            json_object_put(rnames);
            json_object_put(rparas);
            return DS_ERR_ILLEGAL_METHOD;
        }
        RoiRegion stored;
        // The front end takes sections as objects with string values, so the stored binary record
        // is converted back to that form for the recover request.
        if (ds_read(("/ROI/" + first).c_str(), &stored, sizeof stored) == static_cast<int>(sizeof stored)) {
            AVTS_LOG(1, "[AVDM]list is not empty, need delete and backup.");
            json_object *o = stored_region_json(stored);
            if (!o || jso_array_add(rnames, json_object_new_string(first.c_str())) != 0 ||
                jso_array_add(rparas, o) != 0) {
                json_object_put(rnames);
                json_object_put(rparas);
                return DS_ERR_ILLEGAL_METHOD;
            }
        } else {
            AVTS_LOG(1, "[AVDM]%d entries back up", 0);
        }
        JsoPtr recover(roi_request(table, rnames, rparas));
        if (!recover)
            return DS_ERR_ILLEGAL_METHOD;
        AVTS_LOG(1, "[AVDM]recover package json is %s", jso_to_string_origin(recover.get()));

        json_object *names = jso_new_array();
        if (!names)
            return DS_ERR_ILLEGAL_METHOD;
        for (size_t i = 0; i < jso_array_length(given); i++) {
            // Sections are numbered from 1: two entries for main_roi become main_roi_1 and
            // main_roi_2. The names must match the entries of the given array in number and order.
            std::string n = std::string(table) + "_" + std::to_string(i + 1);
            if (jso_array_add(names, json_object_new_string(n.c_str())) != 0) {
                json_object_put(names);
                return DS_ERR_ILLEGAL_METHOD;
            }
        }
        // given still belongs to param, so the request gets a reference of its own; without it the
        // array would be released twice.
        JsoPtr add(roi_request(table, names, json_object_get(given)));
        if (!add)
            return DS_ERR_ILLEGAL_METHOD;
        AVTS_LOG(1, "[AVDM]add package json is %s", jso_to_string_origin(add.get()));

        delete_table_sections(table, rights);
        int code = run_request(add.get(), rights);
        if (code != 0) {
            // The failed add may have stored part of the regions, so the table is emptied again
            // before the old content goes back in.
            delete_table_sections(table, rights);
            if (run_request(recover.get(), rights) != 0)
                AVTS_LOG(3, "[AVDM]Recover handle ERROR.");
            // Reports why the add failed, even if the recovery failed as well.
            return code;
        }
    }
    return 0;
}

// ---- life cycle

int avts_init()
{
    // The only step that makes init fail. A handler or action that cannot be registered is logged,
    // and the module goes on without it.
    if (avdc_load() != 0) {
        AVTS_LOG(3, "[AVDM][AVTS]Avdc load failed");
        g.initialised = 0;
        return DS_ERR_HTTP_READ;
    }
    if (ds_register_action_ex("ROI", "add_ROI_regions", add_roi_regions, DS_ALLOW_DEFAULT) != 0)
        AVTS_LOG(2, "[AVDM]register add_ROI_regions failed.");
    for (const Handler &h : k_handlers) {
        if (msg_attach_handler(h.id, h.fn) != 0)
            AVTS_LOG(2, "%s", h.fail);
    }
    g.initialised = 1;
    AVTS_LOG(1, "[AVDM][AVTS]AVTS init over");
    return 0;
}

// Ends factory mode on a device that is already bound. All four records are read first, so a
// failed read returns before anything is written.
void factory_mode_exit()
{
    CloudBind bind;
    CloudDeviceStatus status;
    ZtManageFactoryMode fm;
    VideoMain m;
    if (ds_read(CLOUD_BIND_PATH, &bind, sizeof bind) != static_cast<int>(sizeof bind)) {
        msg_push_log(4, __func__, __LINE__, "[AVTS] read CLOUD_CONFIG_BIND_PATH fail");
        return;
    }
    if (ds_read(CLOUD_DEVICE_STATUS_PATH, &status, sizeof status) != static_cast<int>(sizeof status)) {
        msg_push_log(4, __func__, __LINE__, "[AVTS] read CLOUD_CONFIG_DEVICESTATUS_PATH fail");
        return;
    }
    if (ds_read(ZT_MANAGE_FACTORY_MODE_PATH, &fm, sizeof fm) != static_cast<int>(sizeof fm)) {
        msg_push_log(4, __func__, __LINE__, "[AVTS] read FACTORY_TEST_MODE_PATH fail");
        return;
    }
    if (ds_read(VIDEO_MAIN_PATH, &m, sizeof m) != static_cast<int>(sizeof m)) {
        msg_push_log(4, __func__, __LINE__, "[AVTS] read VIDEO_MAIN_PATH fail");
        return;
    }
    if (fm.enabled != 1)
        return;
    // Bound means both a stored user name and bind_status 1; either one alone leaves factory mode
    // on.
    if (bind.username[0] != '\0' && status.bind_status == 1) {
        msg_push_log(4, __func__, __LINE__, "[AVTS] the device is in factory mode, force to quit factory_mode!");
        fm.enabled = 0;
        ds_advanced_write(ZT_MANAGE_FACTORY_MODE_PATH, &fm, sizeof fm, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
        // The main stream returns to its default bit rate and variable rate control together with
        // the mode change.
        m.bitrate = m.default_bitrate;
        m.bitrate_type = AVDC_RC_VBR;
        ds_advanced_write(VIDEO_MAIN_PATH, &m, sizeof m, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
    } else {
        msg_push_log(4, __func__, __LINE__, "[AVTS] the device is in factory_mode but not binded");
    }
}

int avts_start()
{
    if (!g.initialised)
        return 0;
    // Comes before the attributes are loaded: it may rewrite the factory mode and main video
    // records, and video_stream_load_config reads both.
    factory_mode_exit();
    AvdcVideoAttr main_attr{}, sub_attr{};
    AvdcAudioAttr audio_attr{};
    bool ok = true;
    // The chain stops at the first failure. All attributes are loaded before a context is created,
    // and all three contexts exist before the first is started; each video stream sends its
    // restart message once it runs.
    if (video_stream_load_config(0, &main_attr) != 0) {
        AVTS_LOG(3, "[AVDM]load main_attr failed.");
        ok = false;
    } else if (video_stream_load_config(1, &sub_attr) != 0) {
        AVTS_LOG(3, "[AVDM]load sub_attr failed.");
        ok = false;
    } else if (audio_stream_load_config(&audio_attr) != 0) {
        AVTS_LOG(3, "[AVDM]load audio_attr failed.");
        ok = false;
    } else if (avdm_create_context(0, &main_attr) != 0) {
        AVTS_LOG(3, "[AVDM]avdm video main stream init failed");
        ok = false;
    } else if (avdm_create_context(1, &sub_attr) != 0) {
        AVTS_LOG(3, "[AVDM]avdm video sub stream init failed");
        ok = false;
    } else if (avdm_create_context(3, &audio_attr) != 0) {
        AVTS_LOG(3, "[AVDM]avdm audio stream init failed");
        ok = false;
    } else if (avdm_start_context(0) != 0) {
        AVTS_LOG(3, "[AVDM]avdm video main stream start failed");
        ok = false;
    } else {
        send_restart(0);
        if (avdm_start_context(1) != 0) {
            AVTS_LOG(3, "[AVDM]avdm video sub stream start failed");
            ok = false;
        } else {
            send_restart(1);
            if (avdm_start_context(3) != 0) {
                AVTS_LOG(3, "[AVDM]avdm audio stream start failed");
                ok = false;
            }
        }
    }
    if (!ok) {
        // One way out for every failure above: the contexts go first, then the pipeline they were
        // built on.
        release_buffers();
        avdc_unload();
        return DS_ERR_HTTP_READ;
    }
    // The capture takes the mute from its attributes: nothing to announce.
    set_reason(AVTS_MUTE_CONFIG, audio_attr.mute != 0);
    g.announced = audio_attr.mute != 0 ? 1 : 0;
    send_restart(15);

    avdm_debug_start();
    // The console can reach the streams only from here on, when all contexts are running.
    msg_attach_handler(MSG_DMS_CMD, avts_cmd_handler);

    LensMaskInfo lens;
    // Applies the stored lens mask without waiting for a message. If the configuration leaves the
    // microphone on and the mask is enabled, the reasons are 0x01 against an announced 0, so a
    // mute is sent; if the configuration mutes already, nothing is.
    if (ds_read(LENS_MASK_PATH, &lens, sizeof lens) == static_cast<int>(sizeof lens)) {
        set_reason(AVTS_MUTE_LENS_MASK, lens.enabled != 0);
        AVTS_LOG(1, "[AVDM]lens mask is %s", lens.enabled ? "ENABLED" : "DISABLED");
        announce();
    }
    AudioPtzMuteParam ptz;
    if (ds_read(k_ptz_mute_path, &ptz, sizeof ptz) != static_cast<int>(sizeof ptz)) {
        AVTS_LOG(3, "[AVDM][AVTS] read AUDIO_PROFILE_PTZ_MUTE_PATH fail");
        return -1;
    }
    g.ptz = {ptz.mute_type_pan, ptz.mute_type_tilt, ptz.mute_type_zoom, ptz.mute_type_af};
    ds_set_module_ready("avts");
    return 0;
}

// The tests are independent, so one notice may reconfigure a stream several times. That does no
// harm to the result, as each pass reads the complete current settings.
int avts_reload(ds_change_notice *notice)
{
    if (!notice) {
        AVTS_LOG(3, "[AVDM][AVTS]Parameter wrong.");
        return DS_ERR_HTTP_READ;
    }
    auto changed = [notice](const char *path) {
        return ds_path_in_changed_list(notice->ids, notice->count, path) != 0;
    };
    if (changed(VIDEO_MAIN_PATH)) {
        video_main_check_bitrate();
        video_stream_reconfig(0);
    }
    if (changed(VIDEO_MINOR_PATH))
        video_stream_reconfig(1);
    // Only the main stream is rebuilt, because video_stream_load_config looks at factory mode for
    // stream 0 alone.
    if (changed(ZT_MANAGE_FACTORY_MODE_PATH))
        video_stream_reconfig(0);
    // One record holds the enable flags of both video streams, so both are rebuilt.
    if (changed(ROI_ENABLE_PATH)) {
        video_stream_reconfig(0);
        video_stream_reconfig(1);
    }
    if (changed(ROI_MAIN_PATH))
        video_stream_reconfig(0);
    if (changed(ROI_MINOR_PATH))
        video_stream_reconfig(1);
    if (changed(AUDIO_MICROPHONE_PATH))
        audio_stream_reconfig();
    return 0;
}

// The order matters: the modules that use the streams stop first, then the handlers are detached
// so that no PTZ message can start a new timer, then the timer is removed, and only then do the
// contexts and the pipeline go.
int avts_stop()
{
    ds_stop_submodules("avts", "rtsp_server http_server relay p2p vorn_care rtspd storage");
    msg_detach_handler(MSG_DMS_CMD, avts_cmd_handler);
    for (const Handler &h : k_handlers)
        msg_detach_handler(h.id, h.fn);
    stop_stream_audio_timer();
    release_buffers();
    avdm_debug_stop();
    avdc_unload();
    // From here avts_start returns without effect until avts_init has run again.
    g.initialised = 0;
    return 0;
}

const ds_module_desc k_avts = {
    .name = "avts",
    .init = avts_init,
    .check = nullptr,
    .reload = avts_reload,
    .start = avts_start,
    .stop = avts_stop,
    .table_count = md::count(k_avts_tables),
    .tables = k_avts_tables,
    .watch_count = md::count(k_avts_watches),
    .watches = k_avts_watches,
};

} // namespace

// Fills attr step by step, so after -1 it may be half written and must not be used. Settings,
// resolution, codec and capability are required; the ROI records are optional.
extern "C" int video_stream_load_config(int stream, AvdcVideoAttr *attr)
{
    if (!attr) {
        AVTS_LOG(3, "[AVDM][AVTS]Parameter error.");
        return -1;
    }
    if (stream != 0 && stream != 1) {
        AVTS_LOG(3, "[AVDM][AVTS]Stream ID(%d) not support.", stream);
        return -1;
    }
    const bool is_main = stream == 0;
    char encode_type[17], resolution[17];
    uint32_t bitrate_type, frame_rate, quality, bitrate;
    if (is_main) {
        VideoMain m;
        if (ds_read(VIDEO_MAIN_PATH, &m, sizeof m) != static_cast<int>(sizeof m)) {
            AVTS_LOG(3, "[AVDM][AVTS]Read %s failed", VIDEO_MAIN_PATH);
            return -1;
        }
        // Copies 17 bytes from each field, so the fields in both records must be at least that
        // long. The local copies are terminated below, once for both branches.
        std::memcpy(encode_type, m.encode_type, sizeof encode_type);
        std::memcpy(resolution, m.resolution, sizeof resolution);
        bitrate_type = m.bitrate_type;
        frame_rate = m.frame_rate;
        quality = m.quality;
        bitrate = m.bitrate;
    } else {
        VideoMinor m;
        if (ds_read(VIDEO_MINOR_PATH, &m, sizeof m) != static_cast<int>(sizeof m)) {
            AVTS_LOG(3, "[AVDM][AVTS]Read %s failed", VIDEO_MINOR_PATH);
            return -1;
        }
        std::memcpy(encode_type, m.encode_type, sizeof encode_type);
        std::memcpy(resolution, m.resolution, sizeof resolution);
        bitrate_type = m.bitrate_type;
        frame_rate = m.frame_rate;
        quality = m.quality;
        bitrate = m.bitrate;
    }
    term(encode_type);
    term(resolution);
    uint32_t w = 0, h = 0;
    if (video_parse_resolution(resolution, &w, &h) != 0) {
        AVTS_LOG(3, "[AVDM][AVTS]Read resolution error (%s).", resolution);
        return -1;
    }
    attr->width = w;
    attr->height = h;
    attr->rc_mode = bitrate_type;
    // frame_rate packs a fraction: the low byte is the numerator and the upper 16 bits the
    // denominator. 65561 is 0x00010019, which gives 25/1.
    attr->fps_num = frame_rate & 0xFF;
    attr->fps_den = frame_rate >> 16;
    // Folds the stored scale into three steps: 0 to 2 is low, 3 and 4 are middle, 5 and above is
    // high.
    attr->quality = quality < 3 ? AVDC_QUALITY_LOW : quality < 5 ? AVDC_QUALITY_MIDDLE : AVDC_QUALITY_HIGH;
    attr->bitrate = bitrate;
    // Compares without regard to case, so "h264" is accepted as well; any other codec name is an
    // error.
    if (strcasecmp(encode_type, "H264") == 0) {
        attr->codec = AVDC_CODEC_H264;
    } else if (strcasecmp(encode_type, "H265") == 0) {
        attr->codec = AVDC_CODEC_H265;
    } else {
        AVTS_LOG(3, is_main ? "[AVDM][AVTS]Read main encode type error (%s)."
                            : "[AVDM][AVTS]Read minor encode type error (%s).",
                 encode_type);
        return -1;
    }

    VideoCapability cap;
    if (ds_read(is_main ? VIDEO_CAP_MAIN_PATH : VIDEO_CAP_MINOR_PATH, &cap, sizeof cap) !=
        static_cast<int>(sizeof cap)) {
        AVTS_LOG(3, is_main ? "[AVDM][AVTS]Read VIDEO_CAP_MAIN failed" : "[AVDM][AVTS]Read VIDEO_CAP_MINOR failed");
        return -1;
    }
    uint32_t max_w = 0, max_h = 0;
    for (auto &res : cap.resolutions) {
        term(res);
        uint32_t rw, rh;
        // An entry without '*' is not a resolution and is skipped. An entry wins only if it is no
        // smaller in both directions: after 1920*1080, 2304*1296 replaces it, while 2560*720 does
        // not, because 720 is below 1080.
        if (std::strchr(res, '*') && video_parse_resolution(res, &rw, &rh) == 0 && rw >= max_w && rh >= max_h) {
            max_w = rw;
            max_h = rh;
        }
    }
    attr->max_width = max_w;
    attr->max_height = max_h;
    uint32_t max_br = 0;
    for (size_t i = 0; i < VIDEO_CAP_BITRATES; i++) {
        uint16_t b = cap.bitrates[i];
        if (b > max_br)
            max_br = b;
    }
    attr->max_bitrate = max_br;

    if (is_main) {
        bool stain = is_stain_test_needed();
        // Either mode sets the upper limit to 4096 whatever the capability record says. Only the
        // stain test goes on to fix the bit rate itself and switch to constant rate.
        if (factory_mode_on() || stain)
            attr->max_bitrate = 4096;
        if (stain) {
            attr->bitrate = 4096;
            attr->rc_mode = AVDC_RC_CBR;
            AVTS_LOG(1, "[AVDM]test bitrate effect: %d", static_cast<int>(attr->bitrate));
        }
    }

    attr->chn = 0;
    attr->stream_id = static_cast<uint32_t>(stream);
    // If one side is too large, both are replaced, so the picture gets a matching pair. With a
    // maximum of 1920*1080, a setting of 1280*1440 becomes 1920*1080, not 1280*1080.
    if (attr->width > attr->max_width || attr->height > attr->max_height) {
        attr->width = attr->max_width;
        attr->height = attr->max_height;
    }

    // Cleared first because the two reads below may fail without failing the function; the stream
    // then runs without a region.
    attr->roi_enable = attr->roi_count = attr->roi_level = 0;
    attr->roi_x = attr->roi_y = attr->roi_width = attr->roi_height = 0;
    RoiEnable en;
    if (ds_read(ROI_ENABLE_PATH, &en, sizeof en) != static_cast<int>(sizeof en)) {
        AVTS_LOG(1, "[AVDM][AVTS]Read ROI_ENABLE failed");
    } else {
        attr->roi_enable = is_main ? en.main_enabled : en.minor_enabled;
    }
    RoiRegion r;
    // Only the first region of the table reaches the stream, so roi_count is 0 or 1. It is filled
    // in even when ROI is disabled; roi_enable carries that separately.
    if (ds_read(is_main ? "/ROI/main_roi_1" : "/ROI/minor_roi_1", &r, sizeof r) == static_cast<int>(sizeof r)) {
        AVTS_LOG(1, "[AVDM]list is not empty, need delete and backup.");
        attr->roi_count = 1;
        attr->roi_level = r.level;
        attr->roi_x = r.x_coor;
        attr->roi_y = r.y_coor;
        attr->roi_width = r.width;
        attr->roi_height = r.height;
    }

    AVTS_LOG(1, "[AVDM][AVTS]============stream(%d):", stream);
    AVTS_LOG(1, "[AVDM][AVTS]encode type: %s.", attr->codec == AVDC_CODEC_H265 ? "H265" : "H264");
    AVTS_LOG(1, "[AVDM][AVTS]resolution: %d*%d.", static_cast<int>(attr->width), static_cast<int>(attr->height));
    AVTS_LOG(1, "[AVDM][AVTS]max resolution: %d*%d.", static_cast<int>(attr->max_width),
             static_cast<int>(attr->max_height));
    AVTS_LOG(1, "[AVDM][AVTS]bitrate type: %d.", static_cast<int>(attr->rc_mode));
    AVTS_LOG(1, "[AVDM][AVTS]bitrate: %d.", static_cast<int>(attr->bitrate));
    AVTS_LOG(1, "[AVDM][AVTS]quality: %s.", quality_name(attr->quality));
    AVTS_LOG(1, "[AVDM][AVTS]framerate: %d/%d.", static_cast<int>(attr->fps_num), static_cast<int>(attr->fps_den));
    AVTS_LOG(1, "[AVDM][AVTS]==============================");
    return 0;
}

extern "C" int audio_stream_load_config(AvdcAudioAttr *attr)
{
    if (!attr) {
        AVTS_LOG(3, "[AVDM][AVTS]Parameter error.");
        return -1;
    }
    AudioMicrophone mic;
    // ds_read must return exactly the size of the structure, so a change in its layout would make
    // each read fail at run time. This catches it at build time.
    static_assert(sizeof mic == k_mic_size, "microphone layout");
    if (ds_read(AUDIO_MICROPHONE_PATH, &mic, sizeof mic) != static_cast<int>(sizeof mic)) {
        AVTS_LOG(3, "[AVDM][AVTS]Read AUDIO_CONFIG_MICROPHONE failed");
        return -1;
    }
    term(mic.encode_type);
    attr->chn = 0;
    attr->stream_id = AVDC_STREAM_AUDIO_G711;
    // The stored enumeration is "Auto", "LineIn", "MicIn"; the capture's
    // codes are 0 line in, 1 microphone, 2 automatic.
    attr->input_device = mic.input_device_type == 1 ? 0 : mic.input_device_type == 2 ? 1 : 2;
    // Only the first 8 characters count, and every name that does not begin with "G711alaw" falls
    // back to G711U instead of failing.
    attr->codec = std::strncmp(mic.encode_type, "G711alaw", 8) == 0 ? AVDC_CODEC_G711A : AVDC_CODEC_G711U;
    attr->mute = mic.mute;
    attr->volume = mic.volume;
    // Reduced to 0 or 1, since the stored value may be any nonzero number.
    attr->noise_reduction = mic.noise_cancelling != 0 ? 1 : 0;
    attr->channels = mic.channels;
    attr->sample_rate = mic.sampling_rate;
    attr->bits_per_sample = 16;
    AVTS_LOG(1, "[AVDM][AVTS]============stream audio:");
    AVTS_LOG(1, "[AVDM][AVTS]input_device: %d.", static_cast<int>(attr->input_device));
    AVTS_LOG(1, "[AVDM][AVTS]codec_type: %s.", mic.encode_type);
    AVTS_LOG(1, "[AVDM][AVTS]mute_enabled: %s.", attr->mute ? "true" : "false");
    AVTS_LOG(1, "[AVDM][AVTS]volume: %d.", static_cast<int>(attr->volume));
    AVTS_LOG(1, "[AVDM][AVTS]ne_enabled: %s.", attr->noise_reduction ? "true" : "false");
    AVTS_LOG(1, "[AVDM][AVTS]sample_rate: %d.", static_cast<int>(attr->sample_rate));
    AVTS_LOG(1, "[AVDM][AVTS]bit_width: %d.", static_cast<int>(attr->bits_per_sample));
    return 0;
}

// The record is type at offset 0, subtype at 4 and detail at 8, 4 + 4 + 24 = 32 bytes, with both
// numbers in host byte order. Without detail the last 24 bytes stay zero.
extern "C" int stream_telemetry_report(uint32_t type, uint32_t subtype, const uint8_t detail[24])
{
    uint8_t rec[32] = {};
    std::memcpy(rec, &type, 4);
    std::memcpy(rec + 4, &subtype, 4);
    if (detail)
        std::memcpy(rec + 8, detail, 24);
    return msg_send(MSG_TELEMETRY_EVENT, rec, sizeof rec);
}

extern "C" int is_process_gone(const pid_t *pid)
{
    // Signal 0 delivers nothing and only checks that the process exists. A failure with EPERM
    // means it exists but belongs to someone else, so only ESRCH counts as gone; a zombie still
    // counts as existing. Zero is excluded because kill would then address the caller's own
    // process group.
    return pid && *pid != 0 && kill(*pid, 0) == -1 && errno == ESRCH;
}

extern "C" uint32_t avts_mute_reasons(void) { return g.mute_reasons; }
extern "C" uint32_t avts_mute_announced(void) { return g.announced; }

extern "C" void avts_register(void)
{
    // Without this module there is no media, so a failed registration ends the process. The flush
    // is needed because abort need not write out buffered output.
    if (!ds_register_module_ex("avts", &k_avts, 1)) {
        std::printf("ASSERT %s failed.\n", "NULL != module_node");
        std::fflush(stdout);
        std::abort();
    }
}
