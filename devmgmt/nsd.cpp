// The network-services group `nsd`: the stop order of its members, the
// "device_info" get hooks, the DNS server getter of the name resolution,
// the "debug" console, and automatic time and daylight saving at start.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/conn/tcp_connection.h"
#include "core/datastore/ds.h"
#include "core/facinfo/facinfo.h"
#include "core/models/models.h"
#include "devmgmt/debug_tools.h"
#include "platform/dms_cmd.h"
#include "platform/dns_query.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

namespace {

// "/network/wan_status" as the network module writes it: the two name
// servers (network byte order) at these offsets of its 56 bytes.
constexpr size_t k_wan_status_size = 56, k_wan_pri_dns = 20, k_wan_snd_dns = 24;

// The module owns no tables and watches none: its work is done in init, start and stop, on records
// it reaches by path.
const ds_module_desc k_nsd = {
    .name = "nsd",
    .init = nsd_init,
    .check = nullptr,
    .reload = nullptr,
    .start = nsd_start,
    .stop = nsd_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 0,
    .watches = nullptr,
};

// A text field of a record may fill its array without a terminating zero, so the length is bounded
// by the array: four bytes "ABCD" in a field of four give four characters.
std::string text_of(const char *field, size_t size)
{
    return std::string(field, strnlen(field, size));
}
// The field must be an array; for a pointer member sizeof would give the size of the pointer.
#define TEXT(rec, f) text_of((rec).f, sizeof (rec).f)

// The numbers in these columns are the ones the commands accept, so the table has to change
// together with k_mod_count and k_submod_count.
const char k_usage[] =
    "\nUsage: debug [METHOD] [OBJ]\nSet debug level and keywords\n[METHOD] [OBJ]:\n"
    "    set_level {\"level\": LEVEL}: the level of every module\n"
    "    set_submod_level {\"level\": LEVEL, \"mod_num\": MODNUM, \"submod_num\": SUBMODNUM}: one submodule\n"
    "    help: this text\n"
    "LEVEL: 0 base, 1 trace info, 2 warning, 3 error\n"
    "MODNUM            NSD SUBMODNUM\n"
    "0  LOG_NSD        0  chime_ctrl\n"
    "1  LOG_AVTS       1  cloud_iot\n"
    "2  LOG_LIBDS      2  dhcpc\n"
    "3  LOG_CAP        3  dhcps\n"
    "4  LOG_WLAN       4  ffs\n"
    "5  LOG_ORVA_MAIN  5  httpd\n"
    "6  LOG_IDLE_W     6  link_local\n"
    "7  LOG_NSD_RM     7  mactool\n"
    "8  LOG_RM         8  miniupnpc\n"
    "9  LOG_SDK_CAMERA 9  msg_push\n"
    "10 LOG_SDK_MPP    10 nifc\n"
    "11 LOG_SDK_SPEAKER 11 onvif\n"
    "12 LOG_SDK_DZ     12 openapi\n"
    "13 LOG_SDK_FB     13 remote_debugger\n"
    "14 LOG_SDK_FV     14 sntpc\n"
    "15 LOG_SDK_PANEL  15 system\n"
    "16 LOG_AMS        16 zdpd\n"
    "                  17 telemetry\n"
    "                  18 zmpd\n"
    "                  19 upgrade\n"
    "                  20 wirelesstool\n"
    "                  21 ztntp\n";

// Modules 0 to 16. It ends the loop of cmd_set_level and is the first number cmd_set_submod_level
// refuses.
constexpr int k_mod_count = 17;
// Submodules 0 to 21. The same limit applies whichever module is named, although the usage text
// lists names for NSD only.
constexpr int k_submod_count = 22;

// A level or number member: an integer (or decimal text) >= 0.
bool member(json_object *param, const char *key, int64_t *out)
{
    // `*out` is looked at only after the getter has succeeded, as the callers pass uninitialised
    // variables. The bound of 1000 keeps the later casts to int exact; the callers set the tighter
    // limits, so a level of 5 passes here and is refused there.
    return param && json_object_is_type(param, json_type_object) && jso_obj_get_int(param, key, out) == 0 &&
           *out >= 0 && *out <= 1000;
}

int cmd_set_level(json_object *param)
{
    int64_t level;
    if (!member(param, "level", &level) || level > 3) {
        std::fputs(k_usage, stdout);
        return -1;
    }
    // Stops at the first module that refuses. Those before it keep the new level: a failure at
    // module 5 leaves 0 to 4 changed.
    for (int m = 0; m < k_mod_count; m++) {
        if (msg_set_debug_level(m, static_cast<int>(level)) != 0) {
            std::fputs(k_usage, stdout);
            return -1;
        }
    }
    return 0;
}

// Everything is checked before the level is set, and a refusal returns -1 without printing the
// usage text, unlike cmd_set_level. Module 16 is the last one accepted.
int cmd_set_submod_level(json_object *param)
{
    int64_t level, mod, sub;
    if (!member(param, "level", &level) || !member(param, "mod_num", &mod) || !member(param, "submod_num", &sub) ||
        level > 3 || mod >= k_mod_count || sub >= k_submod_count)
        return -1;
    return msg_set_submod_debug_level(static_cast<int>(mod), static_cast<int>(sub), static_cast<int>(level)) == 0
               ? 0
               : -1;
}

int cmd_help(json_object *)
{
    std::fputs(k_usage, stdout);
    return 0;
}

// The names are the METHOD words of the usage text; a new command needs an entry here and a line
// there.
const dms_cmd_entry k_debug_cmds[] = {
    {"set_level", cmd_set_level},
    {"set_submod_level", cmd_set_submod_level},
    {"help", cmd_help},
};
const dms_cmd_table k_debug_tables[] = {
    {"debug", k_debug_cmds, static_cast<int>(sizeof k_debug_cmds / sizeof k_debug_cmds[0])}};
// The number of tables is written by hand and must follow k_debug_tables, whereas the number of
// commands is computed from its array.
const dms_cmd_object k_debug_object = {"debug", k_debug_tables, 1};

// One factory-information value, "" when it cannot be read.
std::string factory_value(const char *token, size_t size)
{
    // One byte more than the longest value, all zero, so a value of full length still has a zero
    // behind it.
    std::vector<char> buf(size + 1, '\0');
    // A failed read becomes an empty string, so the caller cannot tell it from an empty value.
    if (zmp_read_flash(buf.data(), buf.size(), token) != 0)
        return {};
    return std::string(buf.data(), strnlen(buf.data(), size));
}

std::string mac_text(const uint8_t mac[6])
{
    // Six pairs of digits, five dashes and the terminator: 12 + 5 + 1 = 18.
    char t[18];
    std::snprintf(t, sizeof t, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return t;
}

} // namespace

extern "C" void nsd_register(void)
{
    ds_module_node *module_node = ds_register_module_ex("nsd", &k_nsd, 0);
    if (NULL == module_node) {
        std::printf("ASSERT %s failed.\n", "NULL != module_node");
        // abort need not flush the stdio buffers, so without this the message could be lost.
        std::fflush(stdout);
        std::abort();
    }
}

extern "C" int nsd_get_dns_server(uint32_t *pri, uint32_t *snd)
{
    uint8_t w[k_wan_status_size] = {};
    // The record need only reach the end of the second address, 24 + 4 = 28 bytes, not its full
    // 56. The cast keeps the comparison signed: against an unsigned limit a negative result would
    // pass as a huge number. On failure neither output is touched.
    if (!pri || !snd || ds_read("/network/wan_status", w, sizeof w) < static_cast<int>(k_wan_snd_dns + 4))
        return -1;
    // Copied as bytes, so both addresses stay in network byte order.
    std::memcpy(pri, w + k_wan_pri_dns, 4);
    std::memcpy(snd, w + k_wan_snd_dns, 4);
    return 0;
}

extern "C" int nsd_cmd_msg_handler(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_debug_object);
}

extern "C" int nsd_init(void)
{
    dns_list_init();
    register_get_dns_server_handle(nsd_get_dns_server);
    ztssl_conn_module_init();
    msg_attach_handler(MSG_DMS_CMD, nsd_cmd_msg_handler);
    // The results are collected with |= so that one failed registration does not keep the others
    // from being tried; any failure makes the whole init return -1.
    int failed = 0;
    failed |= ds_register_get_json_ex("device_info", "info", "info", nsd_info_get, DS_ALLOW_DEFAULT);
    failed |= ds_register_get_json_ex("device_info", "info", "basic_info", nsd_basic_info_get, DS_ALLOW_DEFAULT);
    // The device's certificate material: root only.
    failed |= ds_register_get_json_ex("device_info", "info", "ffs_info", nsd_ffs_info_get, DS_ALLOW_ROOT);
    return failed ? -1 : 0;
}

extern "C" int nsd_start(void)
{
    msg_push_log(4, __func__, __LINE__, "[NSD]Network services start ......");
    // The whole record is read, one member changed and all of it written back, so the other
    // settings keep the values read. The write happens only while the mode is 0; once it is 1,
    // later starts leave the record alone.
    SystemBasic basic{};
    if (ds_read(SYSTEM_BASIC_PATH, &basic, sizeof basic) != 0 && basic.timing_mode == 0) {
        basic.timing_mode = 1;
        ds_advanced_write(SYSTEM_BASIC_PATH, &basic, sizeof basic, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
    }
    // Same pattern for daylight saving: an `enabled` of 0 is turned to 1 at start, so switching it
    // off does not outlast the next start.
    SystemDst dst{};
    if (ds_read(SYSTEM_DST_PATH, &dst, sizeof dst) != 0 && dst.enabled == 0) {
        dst.enabled = 1;
        ds_advanced_write(SYSTEM_DST_PATH, &dst, sizeof dst, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
    }
    return 0;
}

extern "C" int nsd_stop(void)
{
    return ds_stop_submodules("nsd", NSD_MEMBERS);
}

extern "C" int nsd_info_get(ds_request *, json_object *answer)
{
    DeviceInfo d{};
    ZtManageInfo z{};
    ds_read_item reads[] = {
        {.path = DEVICE_INFO_INFO_PATH, .buf = &d, .size = sizeof d, .got = 0},
        {.path = ZT_MANAGE_INFO_PATH, .buf = &z, .size = sizeof z, .got = 0},
    };
    // Both records are required; with only one of them nothing is added to the answer.
    if (!answer || ds_read_many(reads, 2) != 2)
        return DS_ERR_INTERNAL;
    // Every member is attempted and the results are merged, so after an error the answer may
    // already be partly filled.
    int r = 0;
    r |= jso_add_string(answer, "hw_id", TEXT(z, hw_id).c_str());
    r |= jso_add_string(answer, "device_model", TEXT(d, device_model).c_str());
    r |= jso_add_string(answer, "manufacturer_name", TEXT(d, manufacturer_name).c_str());
    r |= jso_add_string(answer, "sw_version", TEXT(d, sw_version).c_str());
    r |= jso_add_string(answer, "hw_version", TEXT(d, hw_version).c_str());
    r |= jso_add_string(answer, "model_description", TEXT(d, model_description).c_str());
    r |= jso_add_int(answer, "cover_reg_num", d.cover_reg_num);
    r |= jso_add_int(answer, "md_reg_num", d.md_reg_num);
    r |= jso_add_int(answer, "roi_reg_num", d.roi_reg_num);
    // A count of 0 here leaves the key out altogether, while the cover, md and roi counts above
    // are sent even when 0. The same goes for the other conditional numbers below.
    if (d.ppd_reg_num)
        r |= jso_add_int(answer, "ppd_reg_num", d.ppd_reg_num);
    if (d.isp_version)
        r |= jso_add_int(answer, "isp_version", d.isp_version);
    r |= jso_add_string(answer, "isp_sw_version", TEXT(d, isp_sw_version).c_str());
    if (d.fss_reg_num)
        r |= jso_add_int(answer, "fss_reg_num", d.fss_reg_num);
    if (d.fss_banned_reg_num)
        r |= jso_add_int(answer, "fss_banned_reg_num", d.fss_banned_reg_num);
    return r == 0 ? 0 : DS_ERR_INTERNAL;
}

extern "C" int nsd_basic_info_get(ds_request *, json_object *answer)
{
    DeviceBasicInfo b{};
    SystemSys s{};
    DeviceInfo d{};
    ZtManageInfo z{};
    // Stays 0 when the entry is absent, which makes "ffs" false in the answer.
    uint32_t ffs_status = 0;
    // The optional entry must stay last, because the check below passes over the last element
    // only. A new required record goes before it.
    ds_read_item reads[] = {
        {.path = DEVICE_INFO_BASIC_PATH, .buf = &b, .size = sizeof b, .got = 0},
        {.path = SYSTEM_SYS_PATH, .buf = &s, .size = sizeof s, .got = 0},
        {.path = DEVICE_INFO_INFO_PATH, .buf = &d, .size = sizeof d, .got = 0},
        {.path = ZT_MANAGE_INFO_PATH, .buf = &z, .size = sizeof z, .got = 0},
        {.path = "/ffs/ffs_bind", .buf = &ffs_status, .size = sizeof ffs_status, .got = 0},   // may be absent
    };
    if (!answer)
        return DS_ERR_INTERNAL;
    // The count returned is not used: it could not tell a missing optional entry from a missing
    // required one, so each `got` is examined instead.
    ds_read_many(reads, sizeof reads / sizeof reads[0]);
    // With five entries, i runs from 0 to 3.
    for (size_t i = 0; i + 1 < sizeof reads / sizeof reads[0]; i++) {
        if (reads[i].got == 0)
            return DS_ERR_INTERNAL;
    }
    struct stat st;
    // The file's existence is the flag and its content is not read. When stat fails for whatever
    // reason, "is_cal" is reported as true.
    bool not_cal = stat(orva_path("/tmp/not_cal").c_str(), &st) == 0;
    int r = 0;
    r |= jso_add_string(answer, "device_type", TEXT(b, device_type).c_str());
    r |= jso_add_string(answer, "device_info", TEXT(b, device_info).c_str());
    r |= jso_add_int(answer, "features", b.features);
    r |= jso_add_string(answer, "barcode", TEXT(b, barcode).c_str());
    r |= jso_add_string(answer, "device_model", TEXT(b, device_model).c_str());
    r |= jso_add_string(answer, "sw_version", TEXT(b, sw_version).c_str());
    r |= jso_add_string(answer, "device_name", TEXT(b, device_name).c_str());
    r |= jso_add_string(answer, "hw_version", TEXT(b, hw_version).c_str());
    r |= jso_add_string(answer, "device_alias", TEXT(s, dev_alias).c_str());
    // Sent as text, unlike the other numbers of this answer.
    r |= jso_add_string_from_int(answer, "mobile_access", b.mobile_access);
    r |= jso_add_string(answer, "mac", mac_text(b.mac).c_str());
    r |= jso_add_string(answer, "dev_id", TEXT(z, dev_id).c_str());
    r |= jso_add_string(answer, "hw_id", TEXT(z, hw_id).c_str());
    r |= jso_add_string(answer, "oem_id", TEXT(z, oem_id).c_str());
    r |= jso_add_string(answer, "region", TEXT(z, region).c_str());
    // A constant of 32 zeros, not taken from the records.
    r |= jso_add_string(answer, "hw_desc", "00000000000000000000000000000000");
    r |= jso_add_string(answer, "manufacturer_name", TEXT(d, manufacturer_name).c_str());
    // Only the value 1 counts as true; any other status gives false.
    r |= jso_add_bool(answer, "ffs", ffs_status == 1);
    r |= jso_add_bool(answer, "is_cal", !not_cal);
    r |= jso_add_string(answer, "avatar", TEXT(s, avatar).c_str());
    // One nonzero coordinate is enough. The pair 0, 0 stands for "not set", so that exact position
    // cannot be told from a missing one.
    r |= jso_add_int(answer, "has_set_location_info", (s.longitude || s.latitude) ? 1 : 0);
    r |= jso_add_int(answer, "longitude", s.longitude);
    r |= jso_add_int(answer, "latitude", s.latitude);
    return r == 0 ? 0 : DS_ERR_INTERNAL;
}

extern "C" int nsd_ffs_info_get(ds_request *, json_object *answer)
{
    if (!answer)
        return DS_ERR_INTERNAL;
    // Values that cannot be read from the factory data go out as empty strings and the call still
    // returns 0; only a failure to add a member gives an error.
    int r = jso_add_string(answer, "ffs_dss_public_key", factory_value("ffsDssPublicKey:", 255).c_str());
    r |= jso_add_string(answer, "ffs_dev_cert", factory_value("ffsDevCert:", 6144).c_str());
    return r == 0 ? 0 : DS_ERR_INTERNAL;
}
