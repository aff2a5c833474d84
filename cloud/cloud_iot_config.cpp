// The cloud link's configuration record and device documents (see
// cloud_iot_config.h).
#include "cloud/cloud_iot_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "camera/camera_shared_models.h"
#include "cloud/cloud_iot_common.h"
#include "cloud/cloud_log.h"
#include "cloud/cloud_models.h"
#include "core/models/models.h"
#include "core/models/app_component.h"
#include "core/models/shared_sections.h"
#include "media/speaker/speaker_models.h"
#include "platform/bytes.h"
#include "platform/jso.h"
#include "platform/orva_time.h"
#include "platform/utils.h"

// Moves settings between the device's datastore and the cloud link, as a CloudIotConfig record and
// as JSON documents in both directions. The getters read fixed-size sections and turn them into
// terminated text or JSON; the setters read a section, change some fields and write it back whole.
// getDevShadowConfig and getMetaDataConfig compare the sections with a cache the caller keeps, to
// leave out what was already reported, so each cache needs its reset before first use.
// cloud_iot_config_load has to run before getMetaDataConfig, which takes specs from the loaded
// device part.
#define CFG_LOG(level, ...) CLOUD_IOT_LOG(level, __VA_ARGS__)

namespace {

constexpr const char *k_image_common = "/image/common";
constexpr const char *k_lens_mask = "/lens_mask/lens_mask_info";
constexpr const char *k_wlan_sta = "/wlan/sta0";
constexpr const char *k_wan_status = "/network/wan_status";
constexpr const char *k_zt_header = "/zt_header/zt_header";
// The bytes for fwId lie at 176 to 191, so getDevInfoByDs reads 192 bytes of the header section
// and no more.
constexpr uint32_t k_fw_id_off = 176;
constexpr uint32_t k_fw_id_len = 16;

// Held in memory alone, as 0 or 1: setDetectedValue sets it and getDevShadowConfig reports it.
int g_detected = 0;

// Copies a field of `field` bytes, cut at its NUL, into out[size].
template <size_t N>
void copy(char (&out)[N], const char *src, size_t field)
{
    // A stored field may fill its array without a NUL, so the search stops at the field's size. It
    // also stops at N - 1 to keep room for the terminator: a 32-byte field copied into char[16]
    // gives at most 15 characters.
    size_t n = strnlen(src, field < N - 1 ? field : N - 1);
    std::memcpy(out, src, n);
    out[n] = 0;
}

// True only when the section has exactly the size of T, so a record of another layout counts as a
// failed read. The record is zeroed first, which gives callers that carry on after a failure
// defined bytes to work with.
template <typename T>
bool read_section(const char *path, T *rec)
{
    std::memset(rec, 0, sizeof *rec);
    return ds_read(path, rec, sizeof *rec) == static_cast<int>(sizeof *rec);
}

// The shadow's words for a setting and the values they store.
struct Word {
    const char *text;
    uint32_t value;
};
// Each table serves both directions: setDevShadowConfig turns words into values,
// getDevShadowConfig values into words. A value without an entry here makes the report fail, so a
// new mode needs its line.
const Word k_day_night_words[] = {{"auto", 2}, {"night", 1}, {"day", 0}};
const Word k_lens_mask_words[] = {{"on", 1}, {"off", 0}};

// The match is exact and case counts. For an unknown word *out stays unset, so the caller must
// test the result before using it.
template <size_t N>
bool word_value(const char *text, const Word (&words)[N], uint32_t *out)
{
    for (const Word &w : words)
        if (std::strcmp(text, w.text) == 0) {
            *out = w.value;
            return true;
        }
    return false;
}

template <size_t N>
const char *word_text(uint32_t value, const Word (&words)[N])
{
    for (const Word &w : words)
        if (w.value == value)
            return w.text;
    return nullptr;
}

// Reads a section, lets `change` edit it and writes it back, notified and
// saved; false when the read fails.
template <typename T, typename F>
bool update_section(const char *path, F change)
{
    // The whole record is read and written, so the fields that change does not touch go back as
    // they were.
    T rec;
    if (!read_section(path, &rec))
        return false;
    change(rec);
    ds_advanced_write(path, &rec, sizeof rec, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
    return true;
}

// The counterpart of copy, for writing into a record. Clearing the whole field first keeps the
// tail of a longer old text out of the stored section. At most field - 1 characters are taken, so
// a NUL always remains: a field of 8 keeps 7 characters. A null src empties the field.
void put_text(char *dst, size_t field, const char *src)
{
    std::memset(dst, 0, field);
    if (src)
        std::memcpy(dst, src, strnlen(src, field - 1));
}

std::string ip_text(const uint8_t a[4])
{
    char t[16];
    std::snprintf(t, sizeof t, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    return t;
}

} // namespace

// All six sections are read before the first field of info is set, so a failure leaves info as it
// was. info must not be null and its unused bytes are not cleared here; getDeviceInfo does both
// the check and the clearing.
extern "C" int getDevInfoByDs(CloudDeviceInfo *info)
{
    DeviceInfo dev;
    DeviceBasicInfo basic;
    SystemSys sys;
    SystemBasic sb;
    ZtManageInfo zt;
    uint8_t header[k_fw_id_off + k_fw_id_len] = {};
    if (!read_section(DEVICE_INFO_INFO_PATH, &dev)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read device info fail!");
        return -1;
    }
    if (!read_section(DEVICE_INFO_BASIC_PATH, &basic)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read basic info fail.\n");
        return -1;
    }
    if (!read_section(SYSTEM_SYS_PATH, &sys)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read sys info fail!");
        return -1;
    }
    if (!read_section(SYSTEM_BASIC_PATH, &sb)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read sys basic fail!");
        return -1;
    }
    if (!read_section(ZT_MANAGE_INFO_PATH, &zt)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read factory_info fail!");
        return -1;
    }
    if (ds_read(k_zt_header, header, sizeof header) != static_cast<int>(sizeof header)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read zt_header fail!");
        return -1;
    }
    copy(info->deviceModel, dev.device_model, sizeof dev.device_model);
    // The "%s" below needs terminated text, which the stored arrays do not promise, so both parts
    // are copied out first. Model "X" and hardware version "2.0" give the name "X 2.0".
    char model[sizeof dev.device_model], hw[sizeof dev.hw_version];
    copy(model, dev.device_model, sizeof dev.device_model);
    copy(hw, dev.hw_version, sizeof dev.hw_version);
    char name[sizeof model + sizeof hw + 1];
    std::snprintf(name, sizeof name, "%s %s", model, hw);
    copy(info->deviceName, name, sizeof name);
    copy(info->deviceId, zt.dev_id, sizeof zt.dev_id);
    // Twelve upper-case digits without separators: the bytes 0a 1b 2c 3d 4e 5f become
    // "0A1B2C3D4E5F".
    std::snprintf(info->mac, sizeof info->mac, "%02X%02X%02X%02X%02X%02X", zt.mac[0], zt.mac[1], zt.mac[2], zt.mac[3],
                  zt.mac[4], zt.mac[5]);
    copy(info->hwVer, dev.hw_version, sizeof dev.hw_version);
    copy(info->fwVer, dev.sw_version, sizeof dev.sw_version);
    copy(info->hwId, zt.hw_id, sizeof zt.hw_id);
    bytes_to_hex_str(header + k_fw_id_off, k_fw_id_len, info->fwId, sizeof info->fwId, 1);
    copy(info->alias, sys.dev_alias, sizeof sys.dev_alias);
    copy(info->avatar, sys.avatar, sizeof sys.avatar);
    copy(info->oemId, zt.oem_id, sizeof zt.oem_id);
    copy(info->specs, zt.region, sizeof zt.region);
    copy(info->deviceType, basic.device_type, sizeof basic.device_type);
    copy(info->zoneId, sb.zone_id, sizeof sb.zone_id);
    copy(info->timezone, sb.timezone, sizeof sb.timezone);
    return 0;
}

extern "C" int getDeviceInfo(CloudDeviceInfo *info)
{
    if (!info)
        return -1;
    // Clears what an earlier load left. Since getDevInfoByDs sets fields only after its last read,
    // a failure leaves the record all zero.
    std::memset(info, 0, sizeof *info);
    if (getDevInfoByDs(info) != 0) {
        CFG_LOG(CLOUD_LOG_ERROR, "get device info by uci failed!\n");
        return -1;
    }
    return 0;
}

// The bind state is spread over three sections, and all of them must be readable before b is
// changed. saveDevBindInfo is the way back.
extern "C" int getDevBindInfo(CloudBindInfo *b)
{
    if (!b)
        return -1;
    CloudDeviceStatus st;
    CloudBind bind;
    CloudExtraBind extra;
    if (!read_section(CLOUD_DEVICE_STATUS_PATH, &st)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read device status fail!");
        return -1;
    }
    CFG_LOG(CLOUD_LOG_TRACE, "bind status is %s\n", st.bind_status ? "bind" : "not bind");
    if (!read_section(CLOUD_BIND_PATH, &bind)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read bind fail!");
        return -1;
    }
    if (!read_section(CLOUD_EXTRA_BIND_PATH, &extra)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read extra bind fail!");
        return -1;
    }
    std::memset(b, 0, sizeof *b);
    // Any stored value other than 0 becomes 1, so callers can compare with 1; need_bind below
    // keeps its low byte instead.
    b->bound = st.bind_status ? 1 : 0;
    b->reset_flag = bind.reset_flag ? 1 : 0;
    b->need_bind = static_cast<uint8_t>(extra.need_bind);
    copy(b->account_id, bind.account_id, sizeof bind.account_id);
    copy(b->bind_code, bind.bind_code, sizeof bind.bind_code);
    copy(b->username, bind.username, sizeof bind.username);
    copy(b->extra_username, extra.username, sizeof extra.username);
    copy(b->extra_password, extra.password, sizeof extra.password);
    std::memset(&extra, 0, sizeof extra);
    std::memset(&bind, 0, sizeof bind);
    return 0;
}

// Two reads are chained: server_type in the first section names the section under "/cloud_iot/"
// that holds the hosts and ports. A server_type "abc" leads to "/cloud_iot/abc", and a name
// without such a section fails. s is changed only after both reads.
extern "C" int getCloudInfo(CloudServerInfo *s)
{
    if (!s)
        return -1;
    CloudIotCloud cloud;
    if (!read_section(CLOUD_IOT_CLOUD_PATH, &cloud)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read svr_name fail!");
        return -1;
    }
    char name[sizeof cloud.server_type];
    copy(name, cloud.server_type, sizeof cloud.server_type);
    char path[64];
    std::snprintf(path, sizeof path, "/cloud_iot/%s", name);
    CloudIotEnv env;
    if (!read_section(path, &env)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read svr_info fail!");
        return -1;
    }
    std::memset(s, 0, sizeof *s);
    copy(s->gateway_host, env.cloud_gateway_domain, sizeof env.cloud_gateway_domain);
    s->gateway_port = env.cloud_gateway_port;
    copy(s->security_host, env.cloud_security_domain, sizeof env.cloud_security_domain);
    s->security_port = env.cloud_security_port;
    // The path is the same constant for each server section; hosts and ports come from the store.
    std::snprintf(s->auth_path, sizeof s->auth_path, "%s", CLOUD_AUTH_PATH);
    return 0;
}

// Stops at the first part that fails, and the parts loaded before it keep their new contents, so
// cfg is usable as a whole only on 0. cfg->meta is not touched: cloud_meta_cache_reset has to
// prepare it.
extern "C" int cloud_iot_config_load(CloudIotConfig *cfg)
{
    if (!cfg)
        return -1;
    if (getDeviceInfo(&cfg->device) != 0) {
        CFG_LOG(CLOUD_LOG_ERROR, "get device's basic info failed!\n");
        return -1;
    }
    if (getDevBindInfo(&cfg->bind) != 0) {
        CFG_LOG(CLOUD_LOG_ERROR, "get device's bind info failed!\n");
        return -1;
    }
    if (getCloudInfo(&cfg->server) != 0) {
        CFG_LOG(CLOUD_LOG_ERROR, "get device's cloud info failed!\n");
        return -1;
    }
    return 0;
}

extern "C" int saveDevBindInfo(const CloudBindInfo *b)
{
    if (!b)
        return -1;
    CloudBind bind;
    CloudDeviceStatus st;
    CloudExtraBind extra;
    // The old records are read so that fields b does not carry survive the write. The results are
    // not tested: a section that cannot be read is written anew, starting from the zeroed record.
    read_section(CLOUD_BIND_PATH, &bind);
    read_section(CLOUD_DEVICE_STATUS_PATH, &st);
    read_section(CLOUD_EXTRA_BIND_PATH, &extra);
    put_text(bind.username, sizeof bind.username, b->username);
    put_text(bind.account_id, sizeof bind.account_id, b->account_id);
    put_text(bind.bind_code, sizeof bind.bind_code, b->bind_code);
    bind.reset_flag = b->reset_flag;
    st.bind_status = b->bound;
    put_text(extra.username, sizeof extra.username, b->extra_username);
    put_text(extra.password, sizeof extra.password, b->extra_password);
    extra.need_bind = b->need_bind;
    ds_write(CLOUD_BIND_PATH, &bind, sizeof bind);
    ds_write(CLOUD_DEVICE_STATUS_PATH, &st, sizeof st);
    ds_write(CLOUD_EXTRA_BIND_PATH, &extra, sizeof extra);
    std::memset(&extra, 0, sizeof extra);
    std::memset(&bind, 0, sizeof bind);
    // Bind codes are secrets: the log says only whether one is held.
    CFG_LOG(CLOUD_LOG_TRACE, "saveDevBindInfo bind_info.account_id: %s, bind_info.username: %s, bind_info.bind_code: %s\n",
            b->account_id, b->username, b->bind_code[0] ? "(set)" : "(none)");
    // One save after all three writes, since ds_write itself only changes the sections.
    ds_save_usr_cfg();
    return 0;
}

extern "C" int setOnboardingTimestamp(void)
{
    CloudBindRecord rec;
    if (!read_section(CLOUD_BIND_RECORD_PATH, &rec)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read bind_record fail!");
        return -1;
    }
    // Stored as eight little-endian bytes. getMetaDataConfig reads them back with get_le64 and
    // reports a changed stamp as lastOnboardingTimestamp.
    put_le64(rec.lastBindTimestamp, static_cast<uint64_t>(orva_time(nullptr)));
    ds_advanced_write(CLOUD_BIND_RECORD_PATH, &rec, sizeof rec, DS_FLAG_SAVE);
    return 0;
}

// Records an offered upgrade together with the version running now. A missing text empties its
// field rather than keeping the old one, so nothing of an earlier offer is mixed in.
extern "C" int setUpgradeInfoConfig(const char *type, const char *version, const char *release_date, const char *url,
                                    const char *release_log, const char *release_log_url, const char *location)
{
    CloudUpgradeInfo info;
    if (!read_section(CLOUD_UPGRADE_INFO_PATH, &info)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read upgrade_info fail!");
        return -1;
    }
    // type and location arrive as decimal text; a missing one, or one that does not start with a
    // number, is stored as 0.
    info.type = static_cast<uint32_t>(std::strtoul(type ? type : "0", nullptr, 10));
    put_text(info.version, sizeof info.version, version);
    put_text(info.release_date, sizeof info.release_date, release_date);
    put_text(info.download_url, sizeof info.download_url, url);
    put_text(info.release_log, sizeof info.release_log, release_log);
    put_text(info.release_log_url, sizeof info.release_log_url, release_log_url);
    info.location = static_cast<uint32_t>(std::strtoul(location ? location : "0", nullptr, 10));
    DeviceInfo dev;
    // A failed read here does not stop the upgrade from being recorded; last_version is then taken
    // from whatever dev holds, which is empty text if nothing was read.
    read_section(DEVICE_INFO_INFO_PATH, &dev);
    char sw[sizeof dev.sw_version];
    // put_text looks as far as the size of last_version, which need not be that of sw_version, so
    // it must be given a terminated copy.
    copy(sw, dev.sw_version, sizeof dev.sw_version);
    put_text(info.last_version, sizeof info.last_version, sw);
    ds_advanced_write(CLOUD_UPGRADE_INFO_PATH, &info, sizeof info, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
    return 0;
}

// Returns heap text of the form {"component_list":[...]} that the caller has to free, or null on
// failure.
extern "C" char *getAppComponent(void)
{
    json_object *root = jso_new_obj();
    if (!root) {
        CFG_LOG(CLOUD_LOG_ERROR, "new json obj failed.\n");
        return nullptr;
    }
    json_object *arr = jso_new_array();
    if (!arr) {
        CFG_LOG(CLOUD_LOG_ERROR, "new json array failed.\n");
        jso_free_obj(root);
        return nullptr;
    }
    app_component_list_load(arr, "id", "ver_code");
    if (jso_add_obj(root, "component_list", arr) != 0) {
        jso_free_obj(root);
        return nullptr;
    }
    char *text = cloud_json_to_text(root);
    if (!text)
        CFG_LOG(CLOUD_LOG_ERROR, "json convert to string failed.\n");
    // The text is a separate copy, so the tree can go whether or not the conversion worked.
    jso_free_obj(root);
    return text;
}

// ---------------------------------------------------------------- shadow

extern "C" void cloud_shadow_cache_reset(CloudShadowCache *c)
{
    // No entry of the word tables and no detected state is -1, so the next getDevShadowConfig
    // finds all three settings changed and reports them in full.
    if (c)
        *c = CloudShadowCache{-1, -1, -1};
}

extern "C" void setDetectedValue(int value)
{
    CFG_LOG(CLOUD_LOG_TRACE, "update detected value :%d.", value);
    // Folding to 0 or 1 keeps a move from 5 to 7 from looking like a change to getDevShadowConfig.
    g_detected = value ? 1 : 0;
}

extern "C" int getDetectedValue(void)
{
    return g_detected;
}

// Adds to reported the settings that differ from the cache. 0 means there is something to send; -1
// means a failure or no change, and only the log tells them apart.
extern "C" int getDevShadowConfig(CloudShadowCache *cache, json_object *reported)
{
    ImageCommon ic;
    LensMaskInfo lm;
    if (!read_section(k_image_common, &ic)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read image_common fail!");
        return -1;
    }
    if (!read_section(k_lens_mask, &lm)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read lens_mask fail!");
        return -1;
    }
    if (!cache || !reported) {
        CFG_LOG(CLOUD_LOG_ERROR, "ptr is NULL, shadowInfo: %p\n", (void *)cache);
        return -1;
    }
    // Changes are gathered in a copy, so an unknown value further down leaves the cache alone.
    // reported may by then hold dayNightMode, but the next call will add it again.
    CloudShadowCache next = *cache;
    bool any = false;
    // With -1 cached and 1 stored, "night" is reported and 1 is remembered; a second call finds 1
    // on both sides and skips the setting.
    if (static_cast<int32_t>(ic.inf_type) != cache->day_night) {
        const char *t = word_text(ic.inf_type, k_day_night_words);
        if (!t) {
            CFG_LOG(CLOUD_LOG_ERROR, "unknow inf_type: %d\n", (int)ic.inf_type);
            return -1;
        }
        jso_add_string(reported, "dayNightMode", t);
        next.day_night = static_cast<int32_t>(ic.inf_type);
        any = true;
    }
    if (static_cast<int32_t>(lm.enabled) != cache->lens_mask) {
        const char *t = word_text(lm.enabled, k_lens_mask_words);
        if (!t) {
            CFG_LOG(CLOUD_LOG_ERROR, "unknow lensMask: %d\n", (int)lm.enabled);
            return -1;
        }
        jso_add_string(reported, "lensMask", t);
        next.lens_mask = static_cast<int32_t>(lm.enabled);
        any = true;
    }
    if (g_detected != cache->detected) {
        jso_add_bool(reported, "detected", g_detected);
        next.detected = g_detected;
        any = true;
    }
    *cache = next;
    // The cache already counts the changes as reported, although nothing has been sent yet. A
    // caller whose sending fails can use cloud_shadow_cache_reset to have them built again.
    if (!any) {
        CFG_LOG(CLOUD_LOG_TRACE, "device shadow no need to update\n");
        return -1;
    }
    return 0;
}

// Applies the settings one after the other, so dayNightMode stays stored when lensMask then fails.
// The report cache is not touched; the next getDevShadowConfig therefore sees the new values as
// changes and reports them back.
extern "C" int setDevShadowConfig(json_object *desired)
{
    if (!desired || !json_object_is_type(desired, json_type_object)) {
        CFG_LOG(CLOUD_LOG_ERROR, "json parse failed, ptr: %p, or is not json object type", (void *)desired);
        return -1;
    }
    if (const char *mode = jso_obj_get_string_origin(desired, "dayNightMode")) {
        uint32_t inf;
        if (!word_value(mode, k_day_night_words, &inf)) {
            CFG_LOG(CLOUD_LOG_ERROR, "unkwon dayNightMode type: %s\n", mode);
            return -1;
        }
        // Just this one field is replaced, and the write is notified and saved. An unknown word
        // has returned before this point, so the table's values are the only ones stored.
        if (!update_section<ImageCommon>(k_image_common, [inf](ImageCommon &ic) { ic.inf_type = inf; }))
            return -1;
    }
    if (const char *mask = jso_obj_get_string_origin(desired, "lensMask")) {
        uint32_t en;
        if (!word_value(mask, k_lens_mask_words, &en)) {
            CFG_LOG(CLOUD_LOG_ERROR, "unkwon lens_mask type: %s\n", mask);
            return -1;
        }
        if (!update_section<LensMaskInfo>(k_lens_mask, [en](LensMaskInfo &lm) { lm.enabled = en; }))
            return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- metadata

extern "C" void cloud_meta_cache_reset(CloudMetaCache *c)
{
    // Zero in reported makes the next getMetaDataConfig build the full document instead of the
    // differences.
    if (c)
        std::memset(c, 0, sizeof *c);
}

// Reads hours at positions 4 and 5 and minutes at 7 and 8 of a nine-character text: "UTC+05:30"
// gives 5 * 60 + 30 = 330, "UTC-03:30" gives -210. ok must not be null; it is what tells a real
// offset of 0 from a text that could not be read.
extern "C" int cloud_timezone_minutes(const char *t, int *ok)
{
    *ok = 0;
    if (!t || std::strlen(t) != 9)
        return 0;
    // A character that is no digit counts as 0 and does not clear ok; length and sign alone decide
    // that.
    auto d = [](char c) { return c >= '0' && c <= '9' ? c - '0' : 0; };
    const int minutes = (d(t[4]) * 10 + d(t[5])) * 60 + d(t[7]) * 10 + d(t[8]);
    if (t[3] == '+') {
        *ok = 1;
        return minutes;
    }
    if (t[3] == '-') {
        *ok = 1;
        return -minutes;
    }
    return 0;
}

// Builds the "data" member of root: everything on the first call after a reset, later what changed
// since the call before. As in getDevShadowConfig, -1 stands for a failure as well as for nothing
// to send. All sections must be readable, even those that have not changed.
extern "C" int getMetaDataConfig(CloudIotConfig *cfg, json_object *root)
{
    SystemSys sys;
    SystemBasic sb;
    WlanSta sta;
    WanStatus wan;
    AudioLanguageInfo lang;
    CloudBindRecord rec;
    if (!read_section(SYSTEM_SYS_PATH, &sys)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read sys info fail!");
        return -1;
    }
    if (!read_section(SYSTEM_BASIC_PATH, &sb)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read sys basic fail!");
        return -1;
    }
    if (!read_section(k_wlan_sta, &sta)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read wlan_sta fail.");
        return -1;
    }
    if (!read_section(k_wan_status, &wan)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read link_status fail.");
        return -1;
    }
    if (!read_section(AUDIO_LANGUAGE_PATH, &lang)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read language_info fail.");
        return -1;
    }
    if (!read_section(CLOUD_BIND_RECORD_PATH, &rec)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read bind_record fail!");
        return -1;
    }
    if (!cfg || !root) {
        CFG_LOG(CLOUD_LOG_ERROR, "ptr is NULL.");
        return -1;
    }
    json_object *data = jso_new_obj();
    if (!data) {
        CFG_LOG(CLOUD_LOG_ERROR, "new json obj failed.\n");
        return -1;
    }
    CloudMetaCache &m = cfg->meta;
    const bool first = !m.reported;
    // strcmp and the JSON calls below need terminated text, so each stored field is copied out
    // first.
    char alias[sizeof sys.dev_alias], zone[sizeof sb.zone_id], tz[sizeof sb.timezone], ssid[sizeof sta.ssid],
        avatar[sizeof sys.avatar];
    copy(alias, sys.dev_alias, sizeof sys.dev_alias);
    copy(zone, sb.zone_id, sizeof sb.zone_id);
    copy(tz, sb.timezone, sizeof sb.timezone);
    copy(ssid, sta.ssid, sizeof sta.ssid);
    copy(avatar, sys.avatar, sizeof sys.avatar);

    if (first || std::strcmp(alias, m.nickname) != 0) {
        // Room for 44 characters and the terminator, which is the base64 of at most 33 bytes. A
        // longer alias would need a larger buffer, as cloud_base64_encode cuts the text and then
        // adds no terminator.
        char b64[45];
        cloud_base64_encode(reinterpret_cast<const uint8_t *>(alias), std::strlen(alias), b64, sizeof b64);
        jso_add_string(data, "nickname", b64);
        copy(m.nickname, alias, sizeof m.nickname);
    }
    if (first || std::strcmp(zone, m.zone_id) != 0) {
        if (!first)
            CFG_LOG(CLOUD_LOG_TRACE, "zone_id change, need to get dst rule.");
        jso_add_string(data, "region", zone);
        copy(m.zone_id, zone, sizeof m.zone_id);
    }
    if (first || std::strcmp(tz, m.timezone) != 0) {
        int ok = 0;
        int minutes = cloud_timezone_minutes(tz, &ok);
        if (ok)
            jso_add_int(data, "timeDiff", minutes);
        else if (std::strlen(tz) == 9)
            CFG_LOG(CLOUD_LOG_ERROR, "timezone sign unkwon.");
        // Remembered even when no offset could be read, so a bad text is logged once and not again
        // on each call.
        copy(m.timezone, tz, sizeof m.timezone);
    }
    // Sent in the full document only, and taken from the loaded device part rather than from a
    // section.
    if (first)
        jso_add_string(data, "specs", cfg->device.specs);
    if (first || std::strcmp(ssid, m.wifi_name) != 0) {
        jso_add_string(data, "wifiName", ssid);
        copy(m.wifi_name, ssid, sizeof m.wifi_name);
    }
    const bool no_ip = !wan.ipaddr[0] && !wan.ipaddr[1] && !wan.ipaddr[2] && !wan.ipaddr[3];
    // While there is no address an empty ip goes into each document, so data is not empty then.
    // Clearing the cached text makes the next address count as a change, even if it is the same as
    // before.
    if (no_ip) {
        jso_add_string(data, "ip", "");
        m.ip[0] = 0;
    } else {
        std::string ip = ip_text(wan.ipaddr);
        if (first || ip != m.ip) {
            jso_add_string(data, "ip", ip.c_str());
            copy(m.ip, ip.c_str(), sizeof m.ip);
        }
    }
    const int64_t onboarding = static_cast<int64_t>(get_le64(rec.lastBindTimestamp));
    if (first) {
        // The cloud is told only "EN" for 0 and "other" for anything else. That is why the later
        // comparison looks at zero or not zero: a change from 1 to 2 sends nothing.
        jso_add_string(data, "lang", lang.language ? "other" : "EN");
        jso_add_string(data, "category", "camera");
        // A fixed JSON text passed as a string value, not as a nested object; it does not follow
        // the settings stored on the device.
        jso_add_string(data, "defaultStates",
                       "{\"type\":\"custom\",\"state\":{\"dayNightMode\":\"auto\",\"lensMask\":\"off\"}}");
        jso_add_int(data, "lastOnboardingTimestamp", onboarding);
        jso_add_int(data, "longitude", sys.longitude);
        jso_add_int(data, "latitude", sys.latitude);
    } else {
        if ((m.language != 0) != (lang.language != 0))
            jso_add_string(data, "lang", lang.language ? "other" : "EN");
        if (onboarding != m.onboarding)
            jso_add_int(data, "lastOnboardingTimestamp", onboarding);
        if (sys.longitude != m.longitude)
            jso_add_int(data, "longitude", sys.longitude);
        if (sys.latitude != m.latitude)
            jso_add_int(data, "latitude", sys.latitude);
    }
    // These four are remembered on both paths, since the full document has just reported them as
    // well.
    m.language = lang.language;
    m.onboarding = onboarding;
    m.longitude = sys.longitude;
    m.latitude = sys.latitude;
    if (first || std::strcmp(avatar, m.avatar) != 0) {
        jso_add_string(data, "avatar", avatar);
        copy(m.avatar, avatar, sizeof m.avatar);
    }
    // Set before anything is sent. If the sending fails, cloud_meta_cache_reset brings the full
    // document back on the next call.
    m.reported = 1;
    if (json_object_object_length(data) == 0) {
        // data has not been handed to root yet, so it must be released here.
        jso_free_obj(data);
        CFG_LOG(CLOUD_LOG_TRACE, "metadata not need to be updated\n");
        return -1;
    }
    return jso_add_obj(root, "data", data) == 0 ? 0 : -1;
}

// Takes an object whose members each wrap their setting, such as {"lang":{"value":"EN"}}. The four
// sections are read before any write, so an unreadable one changes nothing. The metadata cache is
// left alone, and getMetaDataConfig will report the new values back.
extern "C" int setMetaDataConfig(json_object *data)
{
    SystemSys sys;
    SystemBasic sb;
    SystemDst dst;
    AudioLanguageInfo lang;
    if (!read_section(SYSTEM_SYS_PATH, &sys)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read sys info fail!");
        return -1;
    }
    if (!read_section(SYSTEM_BASIC_PATH, &sb)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read sys basic fail!");
        return -1;
    }
    if (!read_section(SYSTEM_DST_PATH, &dst)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read sys dst fail!");
        return -1;
    }
    if (!read_section(AUDIO_LANGUAGE_PATH, &lang)) {
        CFG_LOG(CLOUD_LOG_ERROR, "read language_info fail.");
        return -1;
    }
    if (!data || !json_object_is_type(data, json_type_object))
        return -1;
    auto value = [data](const char *key) -> json_object * { return jso_get(jso_get(data, key), "value"); };
    if (json_object *v = value("nickname")) {
        const char *b64 = jso_get_string_origin(v);
        uint8_t plain[65] = {};
        // Room for 64 bytes leaves the last byte of plain for the terminator. A name that decodes
        // to more makes the decoder return 0, and the old alias stays.
        size_t n = 64;
        if (b64 && cloud_base64_decode(b64, std::strlen(b64), plain, &n)) {
            // Ends the text at its decoded length or at the largest length dev_alias can hold,
            // whichever is shorter: put_text relies on finding that NUL.
            plain[n < sizeof sys.dev_alias - 1 ? n : sizeof sys.dev_alias - 1] = 0;
            put_text(sys.dev_alias, sizeof sys.dev_alias, reinterpret_cast<const char *>(plain));
        }
    }
    int64_t num = 0;
    if (json_object *v = value("longitude"); v && jso_get_int(v, &num) == 0)
        sys.longitude = static_cast<int32_t>(num);
    if (json_object *v = value("latitude"); v && jso_get_int(v, &num) == 0)
        sys.latitude = static_cast<int32_t>(num);
    if (json_object *v = value("avatar"); v && jso_get_string_origin(v))
        put_text(sys.avatar, sizeof sys.avatar, jso_get_string_origin(v));
    // Written and notified even when none of its four settings was in data, so listeners may see
    // an unchanged record.
    ds_advanced_write(SYSTEM_SYS_PATH, &sys, sizeof sys, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
    if (json_object *v = value("lang")) {
        const char *t = jso_get_string_origin(v);
        // The reverse of the words getMetaDataConfig sends: "EN" is stored as 0, any other text or
        // none as 1.
        lang.language = t && std::strcmp(t, "EN") == 0 ? 0 : 1;
        ds_advanced_write(AUDIO_LANGUAGE_PATH, &lang, sizeof lang, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
    }
    if (json_object *v = value("region"); v && jso_get_string_origin(v))
        put_text(sb.zone_id, sizeof sb.zone_id, jso_get_string_origin(v));
    // An offset beyond a day is no time zone: left as it is.
    if (json_object *v = value("timeDiff"); v && jso_get_int(v, &num) == 0 && (num < -1440 || num > 1440)) {
        CFG_LOG(CLOUD_LOG_ERROR, "timeDiff out of range: %lld\n", static_cast<long long>(num));
    } else if (v && jso_get_int(v, &num) == 0) {
        // The sign is written on its own, so hours and minutes are worked out from the absolute
        // value.
        const int64_t a = num < 0 ? -num : num;
        char tz[16];
        // Writes the nine-character form cloud_timezone_minutes reads: 330 gives "UTC+05:30", and
        // -210 gives 210 / 60 = 3 and 210 % 60 = 30, so "UTC-03:30". 0 becomes "UTC-00:00", which
        // reads back as 0.
        std::snprintf(tz, sizeof tz, "UTC%c%02d:%02d", num > 0 ? '+' : '-', static_cast<int>((a / 60) % 100),
                      static_cast<int>(a % 60));
        put_text(sb.timezone, sizeof sb.timezone, tz);
        // Clearing synced with each accepted offset also makes the dst section get written below.
        dst.synced = 0;
    }
    ds_advanced_write(SYSTEM_BASIC_PATH, &sb, sizeof sb, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
    // Also true when synced was already 0 in the store. This write follows that of the basic
    // section, so the new time zone is in place when the notice for dst goes out.
    if (dst.synced == 0)
        ds_advanced_write(SYSTEM_DST_PATH, &dst, sizeof dst, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
    return 0;
}
