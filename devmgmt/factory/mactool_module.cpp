// The modules `mactool` and `lens_switch` (see mactool_module.h).
#include "devmgmt/factory/mactool_module.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/datastore/ds_request.h"
#include "core/facinfo/facinfo.h"
#include "core/models/model_desc.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "devmgmt/factory/fac_fields.h"
#include "devmgmt/factory/mactool.h"
#include "devmgmt/factory/zmpd.h"
#include "devmgmt/system.h"
#include "platform/devcmd.h"
#include "platform/dms_cmd.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/netutil.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"
#include "platform/utils.h"

// Fills the datastore sections for factory data from the flash record at init, then serves the
// record to local callers through datastore actions and a console object. Loading works on local
// copies of the sections, which are stored once the last field has been read. Later changes go by
// type number through write_fac_data, or through write_multi_info when a new region or device name
// also changes the OEM id. The device_info actions other than get_region_code read the
// factory-mode flag from the store on each call, so a change of mode takes effect without a
// restart.
#define ZMPD_LOG(level, ...) msg_debug(0, 18, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

int mactool_init();
int mactool_module_start();
int lens_switch_init();

// Has no table of its own: the factory values live in sections that other code here addresses by
// path. init does the loading and registering, while start only hands over to mactool_start.
const ds_module_desc k_mactool = {
    .name = "mactool",
    .init = mactool_init,
    .check = nullptr,
    .reload = nullptr,
    .start = mactool_module_start,
    .stop = nullptr,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 0,
    .watches = nullptr,
};

// The read hook answers "lens_name" from the factory record; the dynamic
// section only gives it a place in the tree.
struct __attribute__((packed)) LensName {
    // One byte more than the limit of 55 in the option descriptor below, for the terminating null.
    // The two have to change together, along with the 56-byte buffer in get_lens_name.
    char lens_name[56];
};
const ds_option_desc k_lens_opts[] = {MD_STR(LensName, lens_name, 0, 55)};
const ds_segment_desc k_lens_seg[] = {MD_SEG("lens_name", DS_LIMIT_RO, DS_ACCESS_ROOT, LensName, k_lens_opts)};
const ds_section_desc k_lens_secs[] = {{"lens_name", 1, k_lens_seg}};
const ds_table_desc k_lens_tables[] = {{"lens_name", DS_ATTR_DYNAMIC, 0, 0, 1, k_lens_secs}};

const ds_module_desc k_lens_switch = {
    .name = "lens_switch",
    .init = lens_switch_init,
    .check = nullptr,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = 1,
    .tables = k_lens_tables,
    .watch_count = 0,
    .watches = nullptr,
};

// ds_read gives 0 when it fails, so an unreadable flag counts as "not in factory mode" and the
// guarded actions stay closed.
bool in_factory_mode()
{
    ZtManageFactoryMode fm{};
    return ds_read(ZT_MANAGE_FACTORY_MODE_PATH, &fm, sizeof fm) != 0 && fm.enabled != 0;
}

// Touches the slot only when the reader returns 0. After a failed read the slot keeps the value
// that was loaded from the store, instead of becoming empty.
template <typename F> bool read_into(F reader, char *slot, size_t cap, size_t read_size)
{
    // The scratch buffer takes the larger of the two sizes. With a read size of 257 and a slot of
    // 64, the reader gets 257 bytes to work with, and the text is fitted to the slot only
    // afterwards.
    std::vector<char> buf(read_size > cap ? read_size : cap, 0);
    if (reader(buf.data(), buf.size()) != 0)
        return false;
    fac_copy_text(slot, cap, buf.data());
    return true;
}

std::string mac_text(const uint8_t m[6])
{
    // Six pairs of digits, five hyphens and the terminating null: 12 + 5 + 1 = 18.
    char t[18];
    std::snprintf(t, sizeof t, "%02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

// The 16 id bytes become 32 hexadecimal digits plus a null, hence 33. When the header cannot be
// read the zeroed buffer yields an empty string, so get_info still answers the key.
std::string fw_id_text()
{
    ZtHeader h{};
    char hex[33] = {0};
    if (ds_read("/zt_header/zt_header", &h, sizeof h) != 0)
        bytes_to_hex_str(h.fw_id, 16, hex, sizeof hex, 0);
    return hex;
}

// Writes `text` to a file under the root, readable by the owner only.
bool write_private_file(const char *path, const std::string &text)
{
    int fd = open(orva_path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The mode passed to open counts only when the file is created. This call tightens a file that
    // already existed, and does so before the secret is written into it.
    fchmod(fd, 0600);
    // A partial write counts as a failure too, since a cut key or certificate is of no use.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// True only when the directory is new. An existing one makes mkdir fail, and prepare_ffs_files
// takes that as the sign of an earlier run.
bool made_dir(const char *path)
{
    return mkdir(orva_path(path).c_str(), 0755) == 0;
}

void prepare_ffs_files()
{
    // The parent comes first because mkdir creates one level only. The three results are kept
    // apart so that each directory is attempted even when an earlier call gives false; a single
    // chained condition would stop at the first.
    bool a = made_dir(FFS_DATA_DIR);
    bool b = made_dir(FFS_DSS_DIR);
    bool c = made_dir(FFS_DEV_DIR);
    // Only a first start writes them: a later one keeps what is there.
    if (!(a && b && c))
        return;
    // One zeroed buffer serves all three texts and is passed on as a C string, so each file ends
    // at the first null byte.
    std::vector<char> buf(6145, 0);
    if (read_ffs_pin(buf.data(), buf.size()) != 0 || !write_private_file(FFS_PIN_FILE, buf.data())) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[MACTOOL]prepare ffs pin error");
        return;
    }
    // Clears the PIN before the next read, so that nothing of the earlier text can remain behind
    // the new one.
    std::fill(buf.begin(), buf.end(), 0);
    if (read_ffs_dev_private_key(buf.data(), buf.size()) != 0 || !write_private_file(FFS_KEY_FILE, buf.data())) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[MACTOOL]prepare dev private key error");
        return;
    }
    std::fill(buf.begin(), buf.end(), 0);
    if (read_ffs_dev_cert(buf.data(), buf.size()) != 0 || !write_private_file(FFS_CERT_FILE, buf.data()))
        ZMPD_LOG(LOG_LEVEL_ERROR, "[MACTOOL]prepare dev cert error");
    std::fill(buf.begin(), buf.end(), 0);
}

// ---------------------------------------------------------------- actions

const char *param_string(json_object *param, const char *key)
{
    // The type is tested first because the parameter may be absent or may be some other JSON
    // value. Either case gives null, so callers need to test only the result.
    return param && json_object_is_type(param, json_type_object) ? jso_obj_get_string_origin(param, key) : nullptr;
}

// On false the output may be unset. Callers pass uninitialized variables and therefore have to
// return before using them.
bool param_int(json_object *param, const char *key, int64_t *out)
{
    return param && json_object_is_type(param, json_type_object) && jso_obj_get_int(param, key, out) == 0;
}

// A failed read and an empty field both come back as "", so callers cannot tell them apart. The
// size includes the terminating null: 3 for a two-letter region.
std::string stored_text(int (*reader)(char *, size_t), size_t size)
{
    std::vector<char> buf(size, 0);
    return reader(buf.data(), size) == 0 ? std::string(buf.data()) : std::string();
}

// Writes a device name or a region together with the OEM id it yields when
// that differs from the stored one.
int write_with_oem(int type, const char *value)
{
    // The OEM id depends on region and name together, so the one not being written is taken from
    // the record. For type 14 with "US", the id is derived from "US" and the stored device name;
    // for type 7 it is the other way round.
    std::string region = type == 14 ? value : stored_text(read_region, 3);
    std::string name = type == 7 ? value : stored_text(read_dev_name, 56);
    char oem[33] = {0};
    if (get_oemid_by_region_and_device_name(oem, region.c_str(), name.c_str()) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]get oemid error!");
        return DS_ERR_INTERNAL;
    }
    std::string stored = stored_text(read_oem_id, 33);
    // The new id has exactly 32 characters. An empty or shorter stored id fails the comparison and
    // leads to the combined write below; only an identical one lets the value be written alone.
    if (stored.compare(0, 32, oem, 32) == 0 && stored.size() == std::strlen(oem))
        return write_fac_data(type, value) == 0 ? 0 : DS_ERR_INTERNAL;
    // Entry i of the keys belongs to entry i of the values, so both arrays must keep the same
    // order.
    const char *keys[] = {type == 7 ? "devName:" : "region:", "oemId:"};
    const char *vals[] = {value, oem};
    if (write_multi_info(keys, vals, 2) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]write_multi_info error!");
        return DS_ERR_INTERNAL;
    }
    return 0;
}

int set_info(ds_request *, json_object *param)
{
    if (!in_factory_mode())
        return DEVINFO_ERR_NOT_FACTORY;
    if (!param) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]Invalid params.");
        return DS_ERR_UNSUPPORTED;
    }
    int64_t type;
    if (!param_int(param, "type", &type)) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]set info error, not type");
        return DS_ERR_UNSUPPORTED;
    }
    const char *data = param_string(param, "data");
    if (!data) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]set info error, not data");
        return DS_ERR_UNSUPPORTED;
    }
    // These two fields feed the OEM id, so they take the path that derives it again instead of
    // going straight to write_fac_data.
    if (type == 7 || type == 14)
        return write_with_oem(static_cast<int>(type), data);
    // The range is tested on the 64-bit number, before the cast: 4294967297 would otherwise shrink
    // to 1 and overwrite the MAC. Types 5 and 12 pass this test but have no writer, so
    // write_fac_data refuses them.
    if (type < 1 || type > 19 || write_fac_data(static_cast<int>(type), data) != 0) {
        // The value itself may be a key or a PIN: only its type is logged.
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]set info error, type %d data written is %s", static_cast<int>(type), "(hidden)");
        return DS_ERR_INTERNAL;
    }
    return 0;
}

// The answer of get_info for a mask; -40209 for a mask without a valid
// bit, -40101 when the mirror cannot be read.
int get_info_answer(int64_t mask, json_object *answer)
{
    if (mask == 0 || (mask & 0x3FFFF) == 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]Invalied parameter");
        return DS_ERR_UNSUPPORTED;
    }
    ZtManageInfo zt{};
    if (ds_read(ZT_MANAGE_INFO_PATH, &zt, sizeof zt) == 0 || !answer)
        return DS_ERR_INTERNAL;
    // Bounded by the slot size, so a slot filled to its last byte without a null is not read past
    // its end.
    auto text = [](const char *slot, size_t cap) { return std::string(slot, strnlen(slot, cap)); };
    struct Row {
        const char *key;
        std::string value;
    };
    // A row's position is its bit number in the mask: 0x1 asks for "mac", 0x2 for "pin", and 0x41
    // for "mac" and "fw_cur_id" (bits 0 and 6). Rows must not be moved: callers would get other
    // fields, and cmd_get_info would no longer hide the PIN.
    const Row rows[14] = {
        {"mac", mac_text(zt.mac)},
        {"pin", text(zt.pin, sizeof zt.pin)},
        {"dev_id", text(zt.dev_id, sizeof zt.dev_id)},
        {"hw_id", text(zt.hw_id, sizeof zt.hw_id)},
        {"hw_id_des", text(zt.hw_id_des, sizeof zt.hw_id_des)},
        {"flash_sign", text(zt.flash_sign, sizeof zt.flash_sign)},
        {"fw_cur_id", fw_id_text()},
        {"dev_name", text(zt.dev_name, sizeof zt.dev_name)},
        {"hw_ver", text(zt.hw_ver, sizeof zt.hw_ver)},
        {"qrcode", text(zt.qr_code, sizeof zt.qr_code)},
        {"test_info", text(zt.test_info, sizeof zt.test_info)},
        {"oem_id", text(zt.oem_id, sizeof zt.oem_id)},
        {"region", text(zt.region, sizeof zt.region)},
        {"lens_name", text(zt.lens_name, sizeof zt.lens_name)},
    };
    for (int i = 0; i < 14; i++) {
        if (mask & (int64_t{1} << i))
            jso_add_string(answer, rows[i].key, rows[i].value.c_str());
    }
    return 0;
}

int get_info(ds_request *req, json_object *param)
{
    // The identity, the PIN among it, only for the factory station.
    if (!in_factory_mode())
        return DEVINFO_ERR_NOT_FACTORY;
    int64_t mask;
    if (!param_int(param, "infoMask", &mask)) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]get info error, not mask");
        return DS_ERR_UNSUPPORTED;
    }
    return get_info_answer(mask, req ? req->answer : nullptr);
}

// Needs both the match status and some output. The two region actions ask this before they run
// wlan_operate.
bool wifi_interface_present()
{
    char out[256];
    return orva_devcmd_read("iwconfig | grep wlan0", out, sizeof out) == DEVCMD_MATCH && out[0] != '\0';
}

int set_region_code(ds_request *, json_object *param)
{
    if (!in_factory_mode())
        return DEVINFO_ERR_NOT_FACTORY;
    if (!param) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]Invalid params.");
        return DS_ERR_UNSUPPORTED;
    }
    if (!wifi_interface_present())
        return DEVINFO_ERR_NO_WIFI;
    const char *region = param_string(param, "region");
    // Exactly two characters, because the comparison with the efuse looks at two and the region is
    // read back into 3 bytes.
    if (!region || std::strlen(region) != 2) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]get region failed.");
        return DS_ERR_UNSUPPORTED;
    }
    char out[256];
    zmp_execute_shell_cmd("wlan_operate efuse_get_region", out, sizeof out);
    if (std::strlen(out) < 2) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]get region code error, length less than 2!");
        return DS_ERR_INTERNAL;
    }
    // Avoids writing the efuse again when it already holds this code. Only two characters are
    // compared, since the tool's output may continue after them.
    if (std::strncmp(out, region, 2) == 0) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]set same region code:%s!", region);
        return 0;
    }
    // The region comes from the caller, so it is an argument of its own and not part of a command
    // string like the fixed query above. The null pointer ends the list.
    const char *argv[] = {"wlan_operate", "efuse_set_region", region, nullptr};
    int rc = zmp_execute_argv(argv, out, sizeof out);
    // A negative result alone is not taken as a failure; the output has to be empty as well.
    if (rc < 0 && out[0] == '\0') {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]set region to efuse error!");
        return DS_ERR_INTERNAL;
    }
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]execute_shell_cmd:%s, result:%s.", "wlan_operate efuse_set_region", out);
    // From here the steps match write_with_oem for type 14: the id follows from the new region and
    // the stored device name, and it is written only when it differs.
    std::string name = stored_text(read_dev_name, 56);
    char oem[33] = {0};
    if (get_oemid_by_region_and_device_name(oem, region, name.c_str()) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]get oemid error!");
        return DS_ERR_INTERNAL;
    }
    std::string stored = stored_text(read_oem_id, 33);
    if (stored == oem) {
        if (write_fac_data(14, region) != 0) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]set region to flash error, type %d data written is %s", 14, region);
            return DS_ERR_INTERNAL;
        }
        return 0;
    }
    const char *keys[] = {"region:", "oemId:"};
    const char *vals[] = {region, oem};
    if (write_multi_info(keys, vals, 2) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]write multiple info error!");
        return DS_ERR_INTERNAL;
    }
    return 0;
}

int get_region_code(ds_request *req, json_object *)
{
    if (!wifi_interface_present())
        return DEVINFO_ERR_NO_WIFI;
    char out[256];
    zmp_execute_shell_cmd("wlan_operate efuse_get_region", out, sizeof out);
    if (std::strlen(out) < 2) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]get region code error, length less than 2!");
        return DS_ERR_INTERNAL;
    }
    // Drops whatever follows the code, such as a line end. The length check above guarantees that
    // index 2 is at most the terminating null.
    out[2] = '\0';
    if (req && req->answer)
        jso_add_string(req->answer, "region", out);
    return 0;
}

int set_ffs(ds_request *, json_object *param)
{
    if (!in_factory_mode())
        return DEVINFO_ERR_NOT_FACTORY;
    int64_t type;
    // Types 15 to 18 are the four FFS fields of write_fac_data: PIN, DSS public key, device
    // private key and device certificate. The check keeps this action from reaching other fields,
    // and it comes before the cast to int.
    if (!param_int(param, "type", &type) || type < 15 || type > 18) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[MACTOOL]set type number err.");
        return DS_ERR_UNSUPPORTED;
    }
    const char *data = param_string(param, "data");
    if (!data) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[MACTOOL]set data err.");
        return DS_ERR_UNSUPPORTED;
    }
    return write_fac_data(static_cast<int>(type), data) == 0 ? 0 : DS_ERR_INTERNAL;
}

int get_ffs(ds_request *req, json_object *)
{
    if (!in_factory_mode())
        return DEVINFO_ERR_NOT_FACTORY;
    if (!req || !req->answer)
        return DS_ERR_INTERNAL;
    // The device private key never leaves the device.
    jso_add_string(req->answer, "ffs_pin", stored_text(read_ffs_pin, 10).c_str());
    // An item that cannot be read appears as an empty string, and the action still returns 0.
    jso_add_string(req->answer, "ffs_dss_public_key", stored_text(read_ffs_dss_public_key, 256).c_str());
    jso_add_string(req->answer, "ffs_dev_cert", stored_text(read_ffs_dev_cert, 6145).c_str());
    return 0;
}

int set_lens_name(ds_request *, json_object *param)
{
    const char *name = param_string(param, "lens_name");
    if (!name)
        return -1;
    // Passes the writer's own result through, where set_info turns a failure into DS_ERR_INTERNAL.
    return write_lens_name(name);
}

int get_lens_name(ds_request *req, json_object *answer)
{
    char name[56] = {0};
    if (read_lens_name(name, sizeof name) != 0)
        return -1;
    // The object handed in has priority; the request's answer is the fallback when the caller
    // gives none.
    json_object *target = answer ? answer : (req ? req->answer : nullptr);
    if (!target)
        return -1;
    jso_add_string(target, "lens_name", name);
    return 0;
}

// ---------------------------------------------------------------- console

int cmd_get_info(json_object *param)
{
    int64_t mask;
    if (!param_int(param, "infoMask", &mask))
        return -1;
    // The PIN only ever goes to the factory station.
    if (!in_factory_mode())
        mask &= ~int64_t{2};
    // Created here and released below on success and failure alike. The printed text belongs to
    // the object, so printing has to come before the release.
    json_object *answer = json_object_new_object();
    int rc = get_info_answer(mask, answer);
    if (rc == 0)
        std::printf("%s\n", json_object_to_json_string_ext(answer, JSON_C_TO_STRING_PLAIN));
    json_object_put(answer);
    return rc == 0 ? 0 : -1;
}

int cmd_set_info(json_object *param)
{
    int64_t type;
    const char *data = param_string(param, "data");
    if (!param_int(param, "type", &type) || !data)
        return -1;
    return write_fac_data(static_cast<int>(type), data) == 0 ? 0 : -1;
}

// The counts in the next two tables are written by hand: adding a command here also means raising
// the 2.
const dms_cmd_entry k_cmds[] = {{"getInfo", cmd_get_info}, {"setInfo", cmd_set_info}};
const dms_cmd_table k_cmd_tables[] = {{"zddpServer", k_cmds, 2}};
const dms_cmd_object k_cmd_object = {"mactool", k_cmd_tables, 1};

int console_handler(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_cmd_object);
}

// The record is loaded before its integrity is checked, and the check may restart the device. Both
// results are dropped, so an unreadable section does not keep the console and the actions from
// being registered.
int mactool_init()
{
    factory_info_init();
    check_factory_info_integrity();
    msg_attach_handler(MSG_DMS_CMD, console_handler);
    mactool_register_actions();
    return 0;
}

int mactool_module_start()
{
    return mactool_start();
}

int lens_switch_init()
{
    ds_register_action_ex("lens_switch", "set_lens_name", set_lens_name, DS_ALLOW_ROOT);
    ds_register_get_json_ex("lens_switch", "lens_name", "lens_name", get_lens_name, DS_ALLOW_ROOT);
    return 0;
}

} // namespace

extern "C" {

void mactool_register(void)
{
    models_register_module("mactool", &k_mactool);
    models_register_module("lens_switch", &k_lens_switch);
}

// Kept apart from mactool_init so that the handlers can be registered without loading the record
// or attaching message handlers.
void mactool_register_actions(void)
{
    struct {
        const char *name;
        ds_action_handler fn;
    } const actions[] = {{"set_info", set_info}, {"get_info", get_info}, {"set_region_code", set_region_code},
                         {"get_region_code", get_region_code}, {"set_ffs", set_ffs}, {"get_ffs", get_ffs}};
    for (auto &a : actions)
        ds_register_action_ex("device_info", a.name, a.fn, DS_ALLOW_ROOT);
}

// The type numbers are shared by set_info, set_ffs and the console, so existing ones must keep
// their meaning. Writer results pass through unchanged; malformed signature text gives 1, and null
// data or a number without a case gives -1.
int write_fac_data(int type, const char *data)
{
    if (!data)
        return -1;
    switch (type) {
    case 1: return write_mac(data);
    case 2: return write_pin(data);
    case 3: return write_dev_id(data);
    case 4: {
        // Hexadecimal text of the signature bytes.
        size_t n = std::strlen(data);
        // Two digits make one byte, so the longest accepted text has 512 characters. An empty text
        // passes and reaches write_flash_sign with size 0.
        if (n % 2 || n / 2 > 256)
            return 1;
        std::vector<uint8_t> bytes(n / 2);
        for (size_t i = 0; i < bytes.size(); i++) {
            // Every digit is checked before the writer is called, so text with one bad character
            // changes nothing. "A7" gives 10 and 7, and 10 << 4 | 7 is 167.
            int hi = hex_digit_value(data[2 * i]), lo = hex_digit_value(data[2 * i + 1]);
            if (hi < 0 || lo < 0)
                return 1;
            bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        return write_flash_sign(bytes.data(), bytes.size());
    }
    case 6: return write_hw_id_des(data);
    case 7: return write_dev_name(data);
    case 8: return write_hw_ver(data);
    case 9: return write_qr_code(data);
    case 10: return write_test_info(data);
    case 11: return write_focal_length(data);
    case 13: return write_oem_id(data);
    case 14: return write_region(data);
    case 15: return write_ffs_pin(data);
    case 16: return write_ffs_dss_public_key(data);
    case 17: return write_ffs_dev_private_key(data);
    case 18: return write_ffs_dev_cert(data);
    case 19: return write_lens_name(data);
    default:
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]ubusWriteData: type param is not valid");
        return -1;
    }
}

int get_oemid_by_region_and_device_name(char *out, const char *region, const char *name)
{
    if (!out || !region || !name)
        return -1;
    const char *argv[] = {"wlan_operate", "get_oemid", region, name, nullptr};
    char buf[256];
    // The result of the run is ignored; success is judged by the output, which needs at least 32
    // characters. With fewer, `out` is left untouched.
    zmp_execute_argv(argv, buf, sizeof buf);
    if (std::strlen(buf) < 32) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]wlan_operate get oemid error!");
        return -1;
    }
    std::memcpy(out, buf, 32);
    out[32] = '\0';
    return 0;
}

int factory_info_init(void)
{
    // Attached before the first possible return, so the production tests have their handlers even
    // when the sections below cannot be read.
    msg_attach_handler(MSG_SCREEN_TEST_RESULT, mactool_screen_result_handle);
    msg_attach_handler(MSG_SCREEN_TEST_STATE, mactool_screen_state_handle);
    msg_attach_handler(MSG_GPIO_IRQ_EVENT, mactool_gpio_handle);
    ZtManageInfo zt{};
    DeviceBasicInfo basic{};
    DeviceInfo info{};
    ZtManageFactoryMode fm{};
    // The sections are read first because they are written back whole at the end. Fields that
    // nothing here sets, such as the model description, would otherwise be lost, so one failed
    // read ends the loading.
    if (ds_read(ZT_MANAGE_INFO_PATH, &zt, sizeof zt) == 0 || ds_read(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic) == 0 ||
        ds_read(DEVICE_INFO_INFO_PATH, &info, sizeof info) == 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]read factory info sections failed.");
        return -1;
    }
    // A failed read leaves the zeroed copy, which counts as mode off; an empty device id below
    // then switches the mode on.
    ds_read(ZT_MANAGE_FACTORY_MODE_PATH, &fm, sizeof fm);
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]ds factory info init.");

    char mac[32] = {0};
    if (zmp_read_flash(mac, sizeof mac, "mac:") == 0) {
        uint8_t b[6];
        // Neither address can identify a device, so the default takes its place in the local copy.
        // The flash record itself is not changed here.
        if (std::strcmp(mac, "FF-FF-FF-FF-FF-FF") == 0 || std::strcmp(mac, FAC_ZERO_MAC) == 0)
            fac_copy_text(mac, sizeof mac, FAC_DEFAULT_MAC);
        // Both sections receive the same bytes and so agree on the address. Text that does not
        // parse leaves the stored addresses alone.
        if (mac_to_hex(mac, b) == 0) {
            std::memcpy(zt.mac, b, 6);
            std::memcpy(basic.mac, b, 6);
            ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]mac:%02X-%02X-%02X-%02X-%02X-%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
        }
    }
    // The PIN is loaded without a log line, unlike the ids that follow.
    read_into(read_pin, zt.pin, sizeof zt.pin, 9);
    if (read_into(read_dev_id, zt.dev_id, sizeof zt.dev_id, 41))
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]dev_id:%s", zt.dev_id);
    if (read_into(read_hw_id, zt.hw_id, sizeof zt.hw_id, 33))
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]hw_id:%s", zt.hw_id);
    read_into(read_flash_sign, zt.flash_sign, sizeof zt.flash_sign, 257);
    read_into(read_hw_id_des, zt.hw_id_des, sizeof zt.hw_id_des, 129);
    read_into(read_hw_ver, zt.hw_ver, sizeof zt.hw_ver, 15);
    read_into(read_dev_name, zt.dev_name, sizeof zt.dev_name, 56);
    // An id of fewer than two characters counts as unset. Factory mode is then switched on, which
    // opens the guarded actions so that the identity can be written.
    if (std::strlen(zt.dev_id) < 2 && fm.enabled == 0) {
        fm.enabled = 1;
        ds_advanced_write(ZT_MANAGE_FACTORY_MODE_PATH, &fm, sizeof fm, 6);
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]dev_id is empty, set factory mode!");
    }

    // The device name: "MODEL HWVER", or the model alone.
    std::string name(zt.dev_name);
    // Takes the first two words of the name. For "CAM10  2.0 EU" the first space is at 5, the
    // second word starts at 7 and the next space is at 10, so w1 is "CAM10" and w2 is "2.0"; a
    // third word stays only in the full name.
    size_t sp = name.find(' ');
    std::string w1 = name.substr(0, sp), w2;
    if (sp != std::string::npos) {
        size_t b = name.find_first_not_of(' ', sp);
        if (b != std::string::npos)
            w2 = name.substr(b, name.find(' ', b) == std::string::npos ? std::string::npos : name.find(' ', b) - b);
    }
    // Also true for a name that starts with a space. The model, version and name from the store
    // are then kept.
    if (w1.empty()) {
        ZMPD_LOG(LOG_LEVEL_WARN, "[ZMPD]Device name is null!");
    } else {
        fac_copy_text(info.device_model, sizeof info.device_model, w1.c_str());
        std::string dev_name = name;
        if (!w2.empty()) {
            fac_copy_text(info.hw_version, sizeof info.hw_version, w2.c_str());
        } else {
            // Without a version in the name, the record's hardware version fills in: "CAM10" with
            // version "2.0" becomes the device name "CAM10 2.0".
            fac_copy_text(info.hw_version, sizeof info.hw_version, zt.hw_ver);
            fac_copy_text(basic.hw_version, sizeof basic.hw_version, zt.hw_ver);
            dev_name = w1 + " " + zt.hw_ver;
        }
        if (dev_name.size() > 55)
            ZMPD_LOG(LOG_LEVEL_WARN, "[ZMPD]Device name is too long!");
        else
            fac_copy_text(basic.device_name, sizeof basic.device_name, dev_name.c_str());
        // Uses the name in the section and not dev_name, so when the new name was too long the
        // text still matches the name that stays stored. Text over the limit is left out, not cut.
        std::string text = std::string(basic.device_name) + " " + info.model_description;
        if (text.size() > 64)
            ZMPD_LOG(LOG_LEVEL_WARN, "[ZMPD]Device info is too long!");
        else
            fac_copy_text(basic.device_info, sizeof basic.device_info, text.c_str());
    }
    // The barcode follows the QR code only after a successful read; otherwise both keep their
    // stored values.
    if (read_into(read_qr_code, zt.qr_code, sizeof zt.qr_code, 257))
        fac_copy_text(basic.barcode, sizeof basic.barcode, zt.qr_code);
    read_into(read_test_info, zt.test_info, sizeof zt.test_info, 257);
    read_into(read_focal_length, zt.focal_length, sizeof zt.focal_length, 9);
    read_into(read_oem_id, zt.oem_id, sizeof zt.oem_id, 33);
    read_into(read_region, zt.region, sizeof zt.region, 3);
    read_into(read_lens_name, zt.lens_name, sizeof zt.lens_name, 56);

    char isp[16] = {0};
    if (read_isp_version(isp, sizeof isp) == 0) {
        // strtol gives 0 for text that does not start with a number, so requiring a positive value
        // also keeps the stored version when the field is unusable.
        long v = std::strtol(isp, nullptr, 10);
        if (v > 0) {
            info.isp_version = static_cast<uint32_t>(v);
            ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]isp version read is %ld", v);
        }
    }
    char isp_sw[sizeof info.isp_sw_version] = {0};
    if (read_isp_sw_version(isp_sw, sizeof isp_sw) == 0)
        fac_copy_text(info.isp_sw_version, sizeof info.isp_sw_version, isp_sw);

    prepare_ffs_files();
    // Stored only after the last field has been read, each section in a single write, so that
    // readers do not meet a partly loaded section.
    ds_write(ZT_MANAGE_INFO_PATH, &zt, sizeof zt);
    ds_write(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic);
    ds_write(DEVICE_INFO_INFO_PATH, &info, sizeof info);
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]ds factory info init over.");
    return 0;
}

int check_factory_info_integrity(void)
{
    char mac[18];
    if (read_mac(mac, sizeof mac) == 0)
        return 0;
    ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]check_factory_info_integrity failed, rebuild");
    // The result is not needed, because the read below decides whether the rebuild worked.
    write_fac_data(1, FAC_DEFAULT_MAC);
    // Restart only when the rebuilt record reads back: a flash that cannot
    // keep it must not make the device restart for ever.
    if (read_mac(mac, sizeof mac) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]factory info rebuild did not read back, no restart");
        return -1;
    }
    // Nothing is returned after this call: the function relies on orva_reboot not coming back.
    orva_reboot("factory info rebuilt");
}

} // extern "C"
