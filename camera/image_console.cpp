// The image module's debug commands on the platform's console (message 36,
// object "image": set_dn_params, get_illumin, get_ISO, set_ir_status) and
// the factory station's action "get_illumin". Everything runs on the event
// loop.
#include "camera/image_console.h"

#include <cstdio>
#include <cstring>

#include "camera/image_model.h"
#include "camera/image_models.h"
#include "camera/image_module.h"
#include "camera/libimage.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"
#include "platform/dms_cmd.h"
#include "platform/jso.h"
#include "platform/msg.h"

#define CON_LOG(level, ...) msg_debug(3, 20, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

constexpr int k_not_factory = -40105;
constexpr const char *k_day_path = "/dn_params/day";
constexpr const char *k_night_path = "/dn_params/night";

bool rd(const char *path, void *buf, uint32_t size) { return ds_read(path, buf, size) == static_cast<int>(size); }

bool get_u32(json_object *v, uint32_t &out)
{
    int64_t x;
    if (jso_get_int(v, &x) != 0 || x < 0 || x > 0xffffffffLL)
        return false;
    out = static_cast<uint32_t>(x);
    return true;
}

// "irt_comm" and "irt_ncomm" of one table; false refuses the whole request.
bool apply_table(json_object *obj, DnThresholds &t, const char *beyond)
{
    if (!obj)
        return true;
    json_object *arr = jso_get(obj, "irt_comm");
    if (arr) {
        if (!json_object_is_type(arr, json_type_array))
            return false;
        size_t n = jso_array_length(arr);
        if (n > 11) {
            CON_LOG(3, "%s", beyond);
            return false;
        }
        for (size_t i = 0; i < n; i++) {
            json_object *e = jso_array_get_idx(arr, i);
            if (!e || !json_object_is_type(e, json_type_int) || !get_u32(e, t.irt_comm[i]))
                return false;
        }
    }
    json_object *nc = jso_get(obj, "irt_ncomm");
    if (nc && !get_u32(nc, t.irt_ncomm))
        return false;
    return true;
}

} // namespace

int image_set_dn_params(json_object *args)
{
    if (!args || !json_object_is_type(args, json_type_object))
        return -1;
    DnThresholds day, night;
    DnBasicParams bp;
    if (!rd(k_day_path, &day, sizeof day) || !rd(k_night_path, &night, sizeof night) ||
        !rd(DN_PARAMS_BASIC_PATH, &bp, sizeof bp)) {
        CON_LOG(3, "[IMAGE]read DN params from ds failed");
        return -1;
    }
    const struct {
        const char *key;
        double *field;
    } doubles[] = {{"gain_I_blue", &bp.gain_I_blue},
                   {"gain_I_red", &bp.gain_I_red},
                   {"gain_N_blue", &bp.gain_N_blue},
                   {"gain_N_red", &bp.gain_N_red}};
    for (const auto &d : doubles) {
        json_object *v = jso_get(args, d.key);
        if (v && jso_get_double(v, d.field) != 0)
            return -1;
    }
    const struct {
        const char *key;
        uint32_t *field;
    } ints[] = {{"day_auto_wdr_level", &bp.day_auto_wdr_level},
                {"night_auto_wdr_level", &bp.night_auto_wdr_level},
                {"day_illumin_factor", &bp.day_illumin_factor},
                {"night_illumin_factor", &bp.night_illumin_factor}};
    for (const auto &d : ints) {
        json_object *v = jso_get(args, d.key);
        if (v && !get_u32(v, *d.field))
            return -1;
    }
    if (!apply_table(jso_get(args, "day"), day, "[IMAGE]day irt_comm beyond max") ||
        !apply_table(jso_get(args, "night"), night, "[IMAGE]night irt_comm beyond max"))
        return -1;
    ds_write(DN_PARAMS_BASIC_PATH, &bp, sizeof bp);
    ds_write(k_day_path, &day, sizeof day);
    ds_write(k_night_path, &night, sizeof night);
    msg_send(MSG_DN_PARAMS_RELOAD, nullptr, 0);
    return dn_switch_reconfig();
}

namespace {

int image_get_dn_illumin(json_object *)
{
    int32_t v;
    if (!rd(IMAGE_DN_ILLUMIN_PATH, &v, sizeof v)) {
        CON_LOG(3, "[IMAGE]read params from ds failed");
        return -1;
    }
    json_object *o = jso_new_obj();
    if (!o) {
        CON_LOG(3, "[IMAGE]Create new jso obj failed.");
        return -1;
    }
    jso_add_int(o, "illumin", v);
    std::printf("%s\n", jso_to_string_origin(o));
    std::fflush(stdout);
    jso_free_obj(o);
    return 0;
}

int show_ISO_info(json_object *)
{
    LibImageHandle *h = image_module_handle();
    if (!h || !h->ops || !h->ops->show_ISO_info) {
        CON_LOG(3, "[IMAGE]global image handler is not init.");
        return -1;
    }
    return h->ops->show_ISO_info();
}

int image_set_ir_status(json_object *args)
{
    if (!args) {
        CON_LOG(3, "[IMAGE]obj null error.");
        return -1;
    }
    LibImageHandle *h = image_module_handle();
    if (!h || !h->ops || !h->ops->cmd_set_ir_on) {
        CON_LOG(3, "[IMAGE]g_image_handler error");
        return -1;
    }
    const char *s = json_object_is_type(args, json_type_object) ? jso_obj_get_string_origin(args, "status") : nullptr;
    if (!s) {
        CON_LOG(3, "[IMAGE]obj miss key \"status\"");
        return -1;
    }
    if (std::strcmp(s, "on") == 0) {
        CON_LOG(1, "[IMAGE]ubus call image status on.");
        return h->ops->cmd_set_ir_on(1);
    }
    if (std::strcmp(s, "off") == 0) {
        CON_LOG(1, "[IMAGE]ubus call image status off.");
        return h->ops->cmd_set_ir_on(0);
    }
    return -1;
}

const dms_cmd_entry k_cmds[] = {
    {"set_dn_params", image_set_dn_params},
    {"get_illumin", image_get_dn_illumin},
    {"get_ISO", show_ISO_info},
    {"set_ir_status", image_set_ir_status},
};
const dms_cmd_table k_tables[] = {{"image", k_cmds, 4}};
const dms_cmd_object k_object = {"image", k_tables, 1};

int image_cmd_msg_parse(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_object);
}

int get_image_illumin(ds_request *req, json_object *)
{
    if (!req || !req->answer)
        return -1;
    uint32_t f = 0;
    if (!rd("/zt_manage/factory_mode", &f, sizeof f) || f == 0) {
        CON_LOG(3, "[IMAGE]not in factory mode now.");
        return k_not_factory;
    }
    int32_t v;
    if (!rd(IMAGE_DN_ILLUMIN_PATH, &v, sizeof v)) {
        CON_LOG(3, "[IMAGE]read params from ds failed");
        return -1;
    }
    jso_add_int(req->answer, "illumin", v);
    return 0;
}

} // namespace

void image_console_attach(void) { msg_attach_handler(MSG_DMS_CMD, image_cmd_msg_parse); }

void image_console_detach(void) { msg_detach_handler(MSG_DMS_CMD, image_cmd_msg_parse); }

int image_register_actions(void)
{
    // The factory station reads the detector's illuminance as root.
    return ds_register_action_ex("image", "get_illumin", get_image_illumin, DS_ALLOW_ROOT);
}
