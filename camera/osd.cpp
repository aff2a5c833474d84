// The osd module (osd.h).
#include "camera/osd.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "camera/camera_osd.h"
#include "camera/camera_register.h"
#include "camera/cover.h"
#include "camera/libimage.h"
#include "camera/osd_models.h"
#include "camera/osd_overlay.h"
#include "core/models/models.h"
#include "media/avts/avts.h"
#include "media/jpeg/jpeg_stream.h"
#include "media/video_models/video_models.h"
#include "platform/dms_cmd.h"
#include "platform/jso.h"
#include "platform/msg.h"

// Draws the date, the logo and a label on the video streams, with the datastore as the source of
// what is shown. load_cfg copies the settings and the frame size of one stream into g.cfg, and
// osd_set_single_stream turns them into three requests for the overlay functions. osd_reconfig
// decides between normal, privacy and factory display and runs at start, on changed settings and
// after the console's set_osd. Restart and pan/tilt messages redraw or clear without a settings
// change. The three requests in g are shared by the streams, so a call has to set the channel in
// each one before using it.
#define OSD_LOG(level, ...) msg_debug(3, 33, (level), __func__, __LINE__, __VA_ARGS__)
#define OSD_PLOG(...) msg_push_log(4, __func__, __LINE__, __VA_ARGS__)

namespace {

// Stream 0 takes its size from "/video/main", 1 from "/video/minor" and 2 from the JPEG stream.
constexpr uint32_t kStreams = 3;

// Positions stay in the stored unit, hundredths of a percent, where osd_check allows up to 10000;
// they become percent when a request is filled.
struct StreamCfg {
    uint32_t width = 0, height = 0;
    char text[OSD_LABEL_TEXT_MAX + 1] = {};
    uint32_t date_enabled = 0, date_x = 0, date_y = 0;
    uint32_t logo_enabled = 0, logo_x = 0, logo_y = 0;
    uint32_t label_enabled = 0, label_x = 0, label_y = 0;
};

struct State {
    uint32_t supported = 0;
    uint32_t label_info_num = 3;
    uint32_t privacy = 0;
    StreamCfg cfg[kStreams];
    // These keep their contents between calls. osd_clean_single_stream changes just channel and
    // enable, and leaves size, place and file from the last drawing.
    osd_request logo{}, time{}, text{};
    LibOsdHandle *handle = nullptr;
};
State g;

// Each index has its own static buffer, so paths of different labels can be held together: 2 gives
// "/OSD/label_info_2". The modulo keeps a larger index inside the array, where it overwrites
// another entry.
const char *label_path(uint32_t i)
{
    static char paths[OSD_LABELS_MAX + 1][32];
    snprintf(paths[i % (OSD_LABELS_MAX + 1)], sizeof paths[0], "/OSD/label_info_%u", i);
    return paths[i % (OSD_LABELS_MAX + 1)];
}

const CameraOsdOps *bind_camera_osd()
{
    const CameraOsdOps *ops = nullptr;
    camera_osd_get_ops(&ops);
    return ops;
}

bool factory_mode()
{
    ZtManageFactoryMode f{};
    // A failed or short read counts as not being in factory mode.
    return ds_read(ZT_MANAGE_FACTORY_MODE_PATH, &f, sizeof f) == (int)sizeof f && f.enabled != 0;
}

bool stain_test()
{
    return stain_test_needed("[OSD]get mac addr failed", 3, 33, 3) != 0;
}

int load_cfg(uint32_t s)
{
    VideoMain vm{};
    VideoMinor vn{};
    // Stream 2 needs the main section as well, for the aspect ratio of its fallback size.
    if (s == 0 || s == 2) {
        if (ds_read("/video/main", &vm, sizeof vm) != (int)sizeof vm) {
            OSD_LOG(LOG_LEVEL_ERROR, "[OSD]Read video main error.");
            return -1;
        }
    } else if (s == 1) {
        if (ds_read("/video/minor", &vn, sizeof vn) != (int)sizeof vn) {
            OSD_LOG(LOG_LEVEL_ERROR, "[OSD]Read video minor error.");
            return -1;
        }
    }
    OsdPlace date{}, logo{};
    OsdLabel label{};
    if (ds_read(OSD_DATE_PATH, &date, sizeof date) != (int)sizeof date) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]Read osd date error.");
        return -1;
    }
    if (ds_read(OSD_LOGO_PATH, &logo, sizeof logo) != (int)sizeof logo) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]Read osd logo error.");
        return -1;
    }
    if (ds_read(OSD_LABEL1_PATH, &label, sizeof label) != (int)sizeof label) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]Read osd label info error.");
        return -1;
    }
    // Guards the index into g.cfg below. The console accepts stream numbers up to 12, so larger
    // values do arrive here.
    if (s > 2) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]stream wrong.");
        return -1;
    }
    StreamCfg &c = g.cfg[s];
    uint32_t w = 0, h = 0;
    if (s == 0 || s == 1) {
        char res[sizeof vm.resolution];
        memcpy(res, s == 0 ? vm.resolution : vn.resolution, sizeof res);
        // The stored field may be full, so the copy is terminated before it is parsed.
        res[sizeof res - 1] = 0;
        // "2560*1440" gives 2560 and 1440. Without a star the height is 0, for which osd_time_file
        // has no file.
        const char *star = strchr(res, '*');
        w = (uint32_t)strtoul(res, nullptr, 10);
        h = star ? (uint32_t)strtoul(star + 1, nullptr, 10) : 0;
    } else {
        uint32_t r[2] = {0, 0};
        jpeg_stream_get_resolution(r);
        w = r[0];
        h = r[1];
        // With no JPEG size available, 640 wide is assumed and the height follows the main
        // stream's shape. 1280*960 gives 3840 on both sides and so 480; 2560*1440 gives 7680
        // against 5760 and so 360.
        if (w == 0 || h == 0) {
            vm.resolution[sizeof vm.resolution - 1] = 0;
            uint32_t mw = 0, mh = 0;
            const char *star = strchr(vm.resolution, '*');
            mw = (uint32_t)strtoul(vm.resolution, nullptr, 10);
            mh = star ? (uint32_t)strtoul(star + 1, nullptr, 10) : 0;
            w = 640;
            h = 3 * mw == 4 * mh ? 480 : 360;
        }
    }
    c.width = w;
    c.height = h;
    OSD_LOG(LOG_LEVEL_INFO, "[OSD]stream:%d width:%d, height:%d", (int)s, (int)w, (int)h);
    // In privacy mode the label is forced on with the fixed text, whatever the store says, and
    // date and logo are turned off. g.privacy must therefore be set before a stream is loaded.
    if (!g.privacy) {
        c.date_enabled = date.enabled;
        c.logo_enabled = logo.enabled;
        c.label_enabled = label.enabled;
        label.text[sizeof label.text - 1] = 0;
        snprintf(c.text, sizeof c.text, "%s", label.text);
    } else {
        c.date_enabled = 0;
        c.logo_enabled = 0;
        c.label_enabled = 1;
        snprintf(c.text, sizeof c.text, "%s", OSD_PRIVACY_TEXT);
    }
    c.date_x = date.x_coor;
    c.date_y = date.y_coor;
    c.logo_x = logo.x_coor;
    c.logo_y = logo.y_coor;
    c.label_x = label.x_coor;
    c.label_y = label.y_coor;
    return 0;
}

// The casts narrow the values to the request's fields. Positions within 0 to 10000 fit in 8 bits
// after the division by 100, even the logo's, which reaches at most 106.
void fill(osd_request &r, uint32_t s, uint32_t enable, const StreamCfg &c, uint32_t xp, uint32_t yp)
{
    r.channel = (uint8_t)s;
    r.enable = enable;
    r.frame_width = (uint16_t)c.width;
    r.frame_height = (uint16_t)c.height;
    r.x_percent = (uint8_t)xp;
    r.y_percent = (uint8_t)yp;
}

// Stops at the first stream that fails; earlier streams stay drawn and later ones are not tried.
// clean_all works the same way.
int set_all()
{
    for (uint32_t s = 0; s < kStreams; s++)
        if (osd_set_single_stream(s) != 0)
            return -1;
    return 0;
}

int clean_all()
{
    for (uint32_t s = 0; s < kStreams; s++)
        if (osd_clean_single_stream(s) != 0)
            return -1;
    return 0;
}

// ---- messages

int on_restart(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != 1) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]mbuf NULL error.");
        return -1;
    }
    // Returns success without drawing, so a stream restart does not bring the overlay back during
    // these tests.
    if (stain_test() || factory_mode()) {
        OSD_LOG(LOG_LEVEL_INFO, "[OSD]osd not needed when stain test & factory test mode");
        return 0;
    }
    const uint32_t s = *static_cast<const uint8_t *>(data);
    // Streams above 1 are ignored, not reported as errors.
    if (s > 1)
        return 0;
    OSD_LOG(LOG_LEVEL_INFO, "[OSD]osd_restart_event_callback stream[%d] start.", (int)s);
    if (osd_set_single_stream(s) != 0) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]osd set stream %d fail.\n", (int)s);
        return -1;
    }
    OSD_LOG(LOG_LEVEL_INFO, "[OSD]osd_restart_event_callback stream[%d] over", (int)s);
    return 0;
}

int on_ptz_status(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 1)
        return -1;
    const uint8_t v = *static_cast<const uint8_t *>(data);
    OSD_LOG(LOG_LEVEL_INFO, "[OSD]value[%d].", (int)v);
    // 1 draws all streams again from the store; any other value clears them.
    if (v == 1) {
        if (set_all() != 0) {
            OSD_LOG(LOG_LEVEL_ERROR, "[OSD]osd set all fail.\n");
            return -1;
        }
    } else if (clean_all() != 0) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]osd clean all fail.\n");
        return -1;
    }
    return 0;
}

// ---- console

int stream_type(json_object *param, int64_t *out)
{
    if (!param || jso_obj_get_int(param, "stream_type", out) != 0) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]get stream_type failed");
        return -1;
    }
    // The range is wider than the streams drawn here. For start_osd, 3 does nothing and load_cfg
    // refuses 4 to 12.
    if (*out < 0 || *out >= 13) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]stream_type(%d) not support.", (int)*out);
        return -1;
    }
    return 0;
}

int osd_call_stop(json_object *param)
{
    int64_t s = 0;
    if (stream_type(param, &s) != 0)
        return -1;
    OSD_LOG(LOG_LEVEL_INFO, "[OSD]osd_stop_event_callback stream[%d] start.", (int)s);
    osd_clean_single_stream((uint32_t)s);
    OSD_LOG(LOG_LEVEL_INFO, "[OSD]osd_stop_event_callback stream[%d] over", (int)s);
    return 0;
}

int osd_call_start(json_object *param)
{
    int64_t s = 0;
    if (stream_type(param, &s) != 0)
        return -1;
    OSD_LOG(LOG_LEVEL_INFO, "[OSD]avts_call_start stream[%d] start.", (int)s);
    // The result is not passed on: once the stream number is accepted the command returns 0, and a
    // drawing failure shows up in the log alone. stop_osd does the same.
    osd_set_single_stream((uint32_t)s);
    OSD_LOG(LOG_LEVEL_INFO, "[OSD]avts_call_start stream[%d] over", (int)s);
    return 0;
}

int osd_call_set_osd(json_object *param)
{
    if (!param)
        return -1;
    OSD_LOG(LOG_LEVEL_INFO, "[OSD]Ubus set OSD.");
    OsdLabel l{};
    // The label is read whole and then changed, so keys absent from the command keep their stored
    // values.
    if (ds_read(OSD_LABEL1_PATH, &l, sizeof l) != (int)sizeof l) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]ds_read %s fail.", OSD_LABEL1_PATH);
        return OSD_ERR_STORE;
    }
    if (const char *e = jso_obj_get_string_origin(param, "enabled")) {
        // Only the exact word "on" enables; any other string disables.
        l.enabled = strcmp(e, "on") == 0 ? 1 : 0;
        OSD_LOG(LOG_LEVEL_INFO, "[OSD]OSD set enable = %d", (int)l.enabled);
    }
    if (const char *e = jso_obj_get_string_origin(param, "link_chn_to_dev")) {
        l.link_chn_to_dev = strcmp(e, "on") == 0 ? 1 : 0;
        OSD_LOG(LOG_LEVEL_INFO, "[OSD]OSD set link_chn_to_dev = %d", (int)l.link_chn_to_dev);
    }
    if (const char *t = jso_obj_get_string_origin(param, "text")) {
        // Zeroed first so that no tail of a longer old text stays in the record.
        memset(l.text, 0, sizeof l.text);
        strncpy(l.text, t, OSD_LABEL_TEXT_MAX);
        OSD_LOG(LOG_LEVEL_INFO, "[OSD]OSD set text = %s", l.text);
    }
    if (ds_write(OSD_LABEL1_PATH, &l, sizeof l) != 0) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]ds_write %s fail.", OSD_LABEL1_PATH);
        return OSD_ERR_STORE;
    }
    OSD_LOG(LOG_LEVEL_INFO, "[OSD]OSD reconfig");
    // Redraws within the command instead of waiting for a change notice. While the privacy text is
    // already showing, osd_reconfig returns without drawing and the new label appears once the
    // lens mask is off.
    osd_reconfig();
    return 0;
}

const dms_cmd_entry k_cmds[] = {
    {"stop_osd", osd_call_stop},
    {"start_osd", osd_call_start},
    {"set_osd", osd_call_set_osd},
};
// The count must follow k_cmds when a command is added.
const dms_cmd_table k_cmd_tables[] = {{"osd", k_cmds, 3}};
const dms_cmd_object k_cmd_object = {"osd", k_cmd_tables, 1};

int on_cmd(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_cmd_object);
}

// ---- hooks

int osd_check_str_valid(ds_request *, int, const char *, json_object *value, int)
{
    json_object *t = value ? jso_get(value, "text") : nullptr;
    const char *text = t ? jso_get_string_origin(t) : nullptr;
    // A request that does not touch the text passes unchanged.
    if (!text)
        return 0;
    // An empty text is replaced by one space in the request itself. The old string belongs to the
    // entry being deleted, so text must not be used after this.
    if (!*text) {
        jso_obj_del(value, "text");
        jso_add_string(value, "text", " ");
        return 0;
    }
    // The store's own refusal of an over-long field is its generic error;
    // the application tells "label too long" by this one.
    if (strnlen(text, OSD_LABEL_TEXT_MAX + 1) > OSD_LABEL_TEXT_MAX)
        return OSD_ERR_TEXT;
    if (!g.handle) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]osd handler is not creat when init.");
        return OSD_ERR_STORE;
    }
    // Without this entry there is no further test and the text is accepted; with it, a nonzero
    // result refuses the text.
    if (!g.handle->ops || !g.handle->ops->slot[5])
        return 0;
    return g.handle->ops->slot[5](const_cast<char *>(text), nullptr, nullptr) != 0 ? OSD_ERR_TEXT : 0;
}

int osd_get_label_info(ds_request *, json_object *answer)
{
    OsdCapability cap{};
    if (ds_read(OSD_CAPABILITY_PATH, &cap, sizeof cap) != (int)sizeof cap) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]ds_read %s fail.", OSD_CAPABILITY_PATH);
        return OSD_ERR_STORE;
    }
    // True for the exact string "1" alone; "10" or an empty field means no support.
    const bool link = cap.link_chn_to_dev_support[0] == '1' && cap.link_chn_to_dev_support[1] == 0;
    // Bounded twice: by the number of labels the device offers and by the number of label sections
    // the code knows.
    for (uint32_t i = 1; i <= g.label_info_num && i <= OSD_LABELS_MAX; i++) {
        OsdLabel l{};
        if (ds_read(label_path(i), &l, sizeof l) != (int)sizeof l)
            continue;
        json_object *v = jso_new_obj();
        jso_add_string_from_int(v, "x_coor", l.x_coor);
        jso_add_string_from_int(v, "y_coor", l.y_coor);
        jso_add_string_from_int(v, "align_type", l.align_type);
        // A stored value other than 0 or 1 leaves the key out of the answer.
        if (l.enabled <= 1)
            jso_add_string(v, "enabled", l.enabled ? "on" : "off");
        l.text[sizeof l.text - 1] = 0;
        jso_add_string(v, "text", l.text);
        // The link setting is reported for label 1 alone, the label that set_osd changes.
        if (i == 1 && link && l.link_chn_to_dev <= 1)
            jso_add_string(v, "link_chn_to_dev", l.link_chn_to_dev ? "on" : "off");
        // Each array element is an object with a single key, such as "label_info_1", that holds
        // the label's fields.
        json_object *o = jso_new_obj();
        char name[24];
        snprintf(name, sizeof name, "label_info_%u", i);
        jso_add_obj(o, name, v);
        jso_array_add(answer, o);
    }
    return 0;
}

const ds_watch k_watches[] = {
    {OSD_DATE_PATH, DS_WATCH_RELOAD},        {OSD_LOGO_PATH, DS_WATCH_RELOAD},
    {OSD_WEEK_PATH, DS_WATCH_RELOAD},        {OSD_FONT_PATH, DS_WATCH_RELOAD},
    {OSD_LABEL_TABLE_PATH, DS_WATCH_RELOAD}, {LENS_MASK_PATH, DS_WATCH_RELOAD},
    {"/video/main", DS_WATCH_RELOAD},        {"/video/minor", DS_WATCH_RELOAD},
    {ZT_MANAGE_FACTORY_MODE_PATH, DS_WATCH_RELOAD},
};
const ds_module_desc k_module = {
    .name = "osd",
    .init = osd_init,
    .check = nullptr,
    .reload = osd_reload,
    .start = osd_start,
    .stop = osd_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 9,
    .watches = k_watches,
};

} // namespace

// The minor stream's smallest resolution (320*180) takes the smallest strip
// and logo too.
extern "C" const char *osd_time_file(uint32_t h)
{
    // Several heights share a file: 1440, 1520 and 1920 use the 2560x1440 one. A height not listed
    // gives null, which the caller must test.
    switch (h) {
    case 180: case 240: case 360: case 480: return "/etc/OSD/time360P.bin";
    case 720: return "/etc/OSD/time720P.bin";
    case 960: case 1080: return "/etc/OSD/time1080P.bin";
    case 1296: return "/etc/OSD/time2304x1296.bin";
    case 1440: case 1520: case 1920: return "/etc/OSD/time2560x1440.bin";
    default: return nullptr;
    }
}

// Has to list the same heights as osd_time_file, because osd_set_single_stream tests just the time
// file for null before it copies both names.
extern "C" const char *osd_logo_file(uint32_t h)
{
    switch (h) {
    case 180: case 240: case 360: case 480: return "/etc/OSD/logo360P.bin";
    case 720: return "/etc/OSD/logo720P.bin";
    case 960: case 1080: return "/etc/OSD/logo1080P.bin";
    case 1296: return "/etc/OSD/logo2304x1296.bin";
    case 1440: case 1520: case 1920: return "/etc/OSD/logo2560x1440.bin";
    default: return nullptr;
    }
}

extern "C" int osd_set_single_stream(uint32_t s)
{
    // Stream 3 is accepted and left without an overlay, so callers see success.
    if (s == 3)
        return 0;
    if (load_cfg(s) != 0) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]load OSD video cfg failed.");
        return -1;
    }
    const StreamCfg &c = g.cfg[s];
    // The logo sits 6.5 percent lower than its stored position, and the division drops the
    // remainder: a logo_y of 100 gives 750 / 100 = 7.
    fill(g.logo, s, c.logo_enabled, c, c.logo_x / 100, (c.logo_y + 650) / 100);
    if (g.privacy)
        fill(g.text, s, c.label_enabled, c, 45, 48);
    else
        fill(g.text, s, c.label_enabled, c, c.label_x / 100, c.label_y / 100);
    fill(g.time, s, c.date_enabled, c, c.date_x / 100, c.date_y / 100);
    const char *tf = osd_time_file(c.height), *lf = osd_logo_file(c.height);
    if (!tf) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]resolution not support\n");
    } else {
        snprintf(g.time.file, sizeof g.time.file, "%s", tf);
        snprintf(g.logo.file, sizeof g.logo.file, "%s", lf);
    }
    // The label uses the same file as the time, so this copy must come after the time's name is
    // set.
    memcpy(g.text.file, g.time.file, sizeof g.text.file);
    // Logo, time and text are set in turn; a failure returns at once and leaves the earlier ones
    // in place.
    if (osd_set_logo(&g.logo) != 0) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]osd set logo fail\n");
        return -1;
    }
    if (osd_set_time(&g.time) != 0) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]osd set time fail\n");
        return -1;
    }
    if (osd_set_text(&g.text, c.text) != 0) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]osd set text fail\n");
        return -1;
    }
    return 0;
}

extern "C" int osd_clean_single_stream(uint32_t s)
{
    if (s == 3)
        return 0;
    // Channel and enable are set in all three requests before the first call, as they may still
    // describe another stream.
    for (osd_request *r : {&g.logo, &g.text, &g.time}) {
        r->channel = (uint8_t)s;
        r->enable = 0;
    }
    if (osd_set_logo(&g.logo) != 0) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]osd set logo fail\n");
        return -1;
    }
    if (osd_set_text(&g.text, "") != 0) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]osd set text fail\n");
        return -1;
    }
    if (osd_set_time(&g.time) != 0) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]osd set time fail\n");
        return -1;
    }
    return 0;
}

extern "C" int osd_reconfig(void)
{
    LensMaskInfo m{};
    if (ds_read(LENS_MASK_PATH, &m, sizeof m) != (int)sizeof m) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]read lens mask info error.");
        return -1;
    }
    if (factory_mode()) {
        // Nothing is shown in factory mode; streams never drawn have
        // nothing to clear.
        clean_all();
        return 0;
    }
    // The privacy text is already up and the mask is still on, so changed settings have nothing
    // visible to redraw.
    if (g.privacy == 1 && m.enabled)
        return 0;
    // Set before set_all, because load_cfg and osd_set_single_stream choose text and place by it.
    // When the mask goes off this becomes 0 and the same call restores the normal overlay.
    g.privacy = m.enabled ? 1 : 0;
    if (set_all() != 0) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]osd handler is not creat when init.\n");
        return -1;
    }
    return 0;
}

extern "C" int osd_reload(ds_change_notice *n)
{
    if (!n)
        return -1;
    static const char *const k_reconfig[] = {OSD_DATE_PATH,  OSD_LOGO_PATH,        OSD_WEEK_PATH,
                                             OSD_FONT_PATH,  OSD_LABEL_TABLE_PATH, LENS_MASK_PATH,
                                             ZT_MANAGE_FACTORY_MODE_PATH};
    // One redraw covers all streams, so the first match ends the search, and video changes in the
    // same notice are not looked at separately.
    for (const char *p : k_reconfig)
        if (ds_path_in_changed_list(n->ids, n->count, p))
            return osd_reconfig();
    // Bit s stands for stream s: a change of both sections gives 3 and clears streams 0 and 1. Bit
    // 2 is not set here, so the JPEG stream keeps its overlay.
    uint32_t mask = 0;
    if (ds_path_in_changed_list(n->ids, n->count, "/video/main"))
        mask |= 1;
    if (ds_path_in_changed_list(n->ids, n->count, "/video/minor"))
        mask |= 2;
    if (!mask) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]parse stream to reconfig wrong.");
        return -1;
    }
    // A changed video section only clears the stream; on_restart draws it again, with the new
    // size, when the restart message arrives.
    for (uint32_t s = 0; s < kStreams; s++)
        if (mask & (1u << s) && osd_clean_single_stream(s) != 0) {
            OSD_LOG(LOG_LEVEL_ERROR, "[OSD]osd clean all fail.\n");
            return -1;
        }
    return 0;
}

extern "C" int osd_check(ds_bin_area *cand)
{
    for (const char *p : {OSD_DATE_PATH, OSD_LOGO_PATH, OSD_WEEK_PATH}) {
        OsdPlace v{};
        // A section that cannot be read from the candidate is skipped, not refused. 10000 is the
        // last valid coordinate; 10001 gives OSD_ERR_COORD.
        if (ds_read_from_blob(cand, p, &v, sizeof v) == (int)sizeof v && (v.x_coor > 10000 || v.y_coor > 10000))
            return OSD_ERR_COORD;
    }
    OsdFont f{};
    if (ds_read_from_blob(cand, OSD_FONT_PATH, &f, sizeof f) == (int)sizeof f) {
        if (f.display > 3)
            return OSD_ERR_DISPLAY;
        if (f.size > 4)
            return OSD_ERR_SIZE;
        if (f.color_type > 1)
            return OSD_ERR_COLOR_TYPE;
        if (f.color > 4)
            return OSD_ERR_COLOR;
    }
    for (uint32_t i = 1; i <= OSD_LABELS_MAX; i++) {
        OsdLabel l{};
        if (ds_read_from_blob(cand, label_path(i), &l, sizeof l) != (int)sizeof l)
            continue;
        // Labels beyond the device's count are logged and passed over, so their contents cannot
        // make the check fail.
        if (i > g.label_info_num) {
            OSD_LOG(LOG_LEVEL_INFO, "[OSD]should n't set label info %d ,num of which bigger than %d", (int)(i - 1),
                    (int)g.label_info_num);
            continue;
        }
        if (l.x_coor > 10000 || l.y_coor > 10000)
            return OSD_ERR_COORD;
        // The length search is bounded by the field, since a candidate text may fill it without a
        // terminator.
        if (strnlen(l.text, sizeof l.text) > OSD_LABEL_TEXT_MAX)
            return OSD_ERR_TEXT;
    }
    return 0;
}

extern "C" int osd_init(void)
{
    OsdCapability cap{};
    static FunctionModuleSpec spec;
    if (ds_read(OSD_CAPABILITY_PATH, &cap, sizeof cap) != (int)sizeof cap ||
        ds_read(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec) != (int)sizeof spec) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]ds read path error %s", OSD_CAPABILITY_PATH);
        return -1;
    }
    // One byte longer than the field and zeroed, so atoi finds a terminator even when the field is
    // full.
    char flag[sizeof spec.osd_capability + 1] = {};
    memcpy(flag, spec.osd_capability, sizeof spec.osd_capability);
    if (atoi(flag) == 1) {
        static const OsdCapability zero{};
        // A device that claims the capability but has an all-zero record is refused, since its
        // label count would be 0.
        if (memcmp(&cap, &zero, sizeof cap) == 0) {
            OSD_LOG(LOG_LEVEL_ERROR, "[OSD]*---------osd_capability is supported but %s is zero.---------*",
                    OSD_CAPABILITY_PATH);
            return -1;
        }
        g.label_info_num = cap.label_info_num;
        g.supported = 1;
    } else {
        g.label_info_num = 3;
    }
    OSD_LOG(LOG_LEVEL_INFO, "[OSD]osd_capability support is %d, label_info_num is %d", (int)g.supported,
            (int)g.label_info_num);
    libosd_set_binder(bind_camera_osd);
    if (libosd_init() != 0) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]libosd init failed.");
        return -1;
    }
    // osd_check_str_valid needs this handle to test label texts and returns OSD_ERR_STORE without
    // it.
    g.handle = libosd_create();
    if (!g.handle) {
        OSD_LOG(LOG_LEVEL_ERROR, "[OSD]create global osd handler error.");
        return -1;
    }
    OSD_PLOG("[OSD]Osd init success.");
    return 0;
}

extern "C" int osd_start(void)
{
    osd_lib_start();
    // A failed first drawing is accepted and start still returns 0, but the handlers and hooks
    // below are then not registered and the module is not reported ready.
    if (osd_reconfig() != 0) {
        OSD_PLOG("[OSD]try start osd failed, accepted.");
        return 0;
    }
    msg_attach_handler(AVTS_MSG_VIDEO_STREAM_RESTART, on_restart);
    msg_attach_handler(MSG_DMS_CMD, on_cmd);
    msg_attach_handler(MSG_PTZ_OSD_STATUS, on_ptz_status);
    ds_register_pre_set_json_ex("OSD", "label_info", nullptr, osd_check_str_valid, DS_ALLOW_ROOT);
    ds_register_get_json_ex("OSD", "label_info", nullptr, osd_get_label_info, DS_ALLOW_ROOT);
    OSD_PLOG("[OSD]Osd start over.");
    ds_set_module_ready("osd");
    return 0;
}

extern "C" int osd_stop(void)
{
    // The handlers go first, so no message can draw while the library is being taken down; the
    // rest undoes init and start in reverse.
    msg_detach_handler(MSG_DMS_CMD, on_cmd);
    msg_detach_handler(AVTS_MSG_VIDEO_STREAM_RESTART, on_restart);
    msg_detach_handler(MSG_PTZ_OSD_STATUS, on_ptz_status);
    libosd_destroy(g.handle);
    g.handle = nullptr;
    libosd_deinit();
    osd_lib_stop();
    return 0;
}

extern "C" void osd_main(void)
{
    camera_register_or_abort("osd", &k_module, "osd_main", __LINE__);
}
