// Interim form of the analytics and alarm models and messages still to come
// (see analytics_interim.h). Replaced in place by the analytics subsystem.
#include "analytics/analytics_interim.h"

#include <cstdio>
#include <cstring>

#include "core/datastore/ds.h"
#include "core/models/model_desc.h"
#include "core/models/models_internal.h"
#include "platform/bytes.h"
#include "platform/orva_time.h"

namespace {

// Describes the alarm records to the data store as option tables, packs and parses two
// fixed-length messages, and answers whether the sound and light alarms are switched on and
// allowed now. analytics_interim_register hands the tables to the model registry, and the settings
// functions at the end read the same records back through their paths. A record that cannot be
// read in full counts as off or not allowed.
#define SEG_RW(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)
#define ONE_SECTION(var, n, seg) const ds_section_desc var[] = {{n, 1, seg}}

// ---- alarm_audio_type_capability

using AC = AlarmAudioTypeCapability;
// Sixteen strings of up to 2 characters, each stored in 3 bytes with its terminator: 16 x 3 = 48,
// the size given for alarm_type below.
const ds_array_extra k_alarm_type_extra = MD_STR_ARRAY(16, 2);
// Offsets follow the packed AlarmAudioTypeCapability and string lengths leave out the terminator,
// so alarm_volume_support starts at 52 + 2 + 1 = 55. Byte 61 is reserved and has no option. A
// field moved in the struct has to move here too.
const ds_option_desc k_alarm_cap_opts[] = {
    MD_ARR(AC, alarm_type, 0, 48, k_alarm_type_extra),
    MD_STR(AC, event_separate_audio_alarm_support, 48, 1),
    MD_STR(AC, usr_def_audio_alarm_support, 50, 1),
    MD_STR(AC, usr_def_audio_alarm_max_num, 52, 2),
    MD_STR(AC, alarm_volume_support, 55, 1),
    MD_STR(AC, alarm_duration_support, 57, 1),
    MD_STR(AC, alert_event_type_support, 59, 1),
    MD_U16(AC, usr_def_start_file_id, 62),
    MD_U16(AC, usr_def_audio_type, 64),
    MD_U16(AC, usr_def_audio_max_duration, 66),
};
const ds_segment_desc k_alarm_cap_seg[] = {MD_SEG("capability", DS_LIMIT_RO, DS_ACCESS_ROOT, AC, k_alarm_cap_opts)};
ONE_SECTION(k_alarm_cap_sec, "capability", k_alarm_cap_seg);
const ds_table_desc k_alarm_cap_tables[] = {{"capability", DS_ATTR_STATIC, 0, 0, 1, k_alarm_cap_sec}};

// ---- msg_alarm and msg_alarm_plan

MD_NAMES(k_alarm_volume, "low", "normal", "high");
const ds_array_extra k_alarm_mode_extra = MD_STR_ARRAY(2, 6);
const ds_option_desc k_alarm_info_opts[] = {
    MD_SW(MsgAlarmInfo, enabled, 0),
    MD_SW(MsgAlarmInfo, light_alarm_enabled, 4),
    MD_ARR(MsgAlarmInfo, alarm_mode, 8, 14, k_alarm_mode_extra),
    MD_U16(MsgAlarmInfo, alarm_type, 22),
    MD_U8(MsgAlarmInfo, light_type, 24),
    MD_SW(MsgAlarmInfo, sound_alarm_enabled, 28),
    MD_ENUM(MsgAlarmInfo, alarm_volume, 32, k_alarm_volume),
    MD_I32(MsgAlarmInfo, alarm_duration, 36),
};
const ds_option_desc k_alarm_plan_opts[] = {
    MD_SW(MsgAlarmPlan, enabled, 0),
    MD_STR(MsgAlarmPlan, alarm_plan_1, 4, 15),
};
const ds_segment_desc k_alarm_info_seg[] = {SEG_RW("chn1_msg_alarm_info", MsgAlarmInfo, k_alarm_info_opts)};
const ds_segment_desc k_alarm_plan_seg[] = {SEG_RW("chn1_msg_alarm_plan", MsgAlarmPlan, k_alarm_plan_opts)};
ONE_SECTION(k_alarm_info_sec, "chn1_msg_alarm_info", k_alarm_info_seg);
ONE_SECTION(k_alarm_plan_sec, "chn1_msg_alarm_plan", k_alarm_plan_seg);
const ds_table_desc k_msg_alarm_tables[] = {{"info", DS_ATTR_CONFIG, 0, 0, 1, k_alarm_info_sec}};
const ds_table_desc k_msg_alarm_plan_tables[] = {{"plan", DS_ATTR_CONFIG, 0, 0, 1, k_alarm_plan_sec}};

// ---- sound_detection

using N32 = DetectorNotifyList32;
const ds_option_desc k_sound_notify_opts[] = {MD_SW(N32, msg_push_enabled, 8)};
const ds_segment_desc k_sound_notify_seg[] = {SEG_RW("notify_list", N32, k_sound_notify_opts)};
ONE_SECTION(k_sound_notify_sec, "notify_list", k_sound_notify_seg);
const ds_table_desc k_sound_tables[] = {{"notify_list", DS_ATTR_CONFIG, 0, 0, 1, k_sound_notify_sec}};

#undef SEG_RW
#undef ONE_SECTION

// Module and section names together form the paths used for reading: "msg_alarm" and
// "chn1_msg_alarm_info" give MSG_ALARM_INFO_PATH. The table names do not appear in the path.
const ds_module_desc k_models[] = {
    MD_TABLES_ONLY("alarm_audio_type_capability", k_alarm_cap_tables),
    MD_TABLES_ONLY("msg_alarm", k_msg_alarm_tables),
    MD_TABLES_ONLY("msg_alarm_plan", k_msg_alarm_plan_tables),
    MD_TABLES_ONLY("sound_detection", k_sound_tables),
};

// Reads at most 64 bytes, since an id of full length has no terminator in the message. dst needs
// room for 65.
void copy_id(char *dst, const uint8_t *src)
{
    size_t n = strnlen(reinterpret_cast<const char *>(src), ALARM_VOICE_ID_LEN);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

bool put_id(uint8_t *dst, const char *id)
{
    // Looking one byte past the limit is enough to tell 64 characters, which fit, from 65 or more,
    // which do not.
    size_t n = strnlen(id, ALARM_VOICE_ID_LEN + 1);
    if (n > ALARM_VOICE_ID_LEN)
        return false;
    // A shorter id is padded with zeros, so no old buffer contents go out with the message.
    std::memset(dst, 0, ALARM_VOICE_ID_LEN);
    std::memcpy(dst, id, n);
    return true;
}

} // namespace

extern "C" void analytics_interim_register(void)
{
    for (const ds_module_desc &m : k_models)
        models_register_module(m.name, &m);
}

extern "C" int alarm_clock_play_pack(const AlarmClockPlay *m, uint8_t *out, size_t size)
{
    // put_id comes last so that the size is checked before it writes; on failure out stays
    // unchanged.
    if (!m || !out || size < ALARM_CLOCK_PLAY_LEN || !put_id(out, m->id))
        return -1;
    put_le32(out + 64, static_cast<uint32_t>(m->repeat));
    put_le32(out + 68, static_cast<uint32_t>(m->volume));
    put_le32(out + 72, m->priority);
    put_le32(out + 76, m->word);
    return 0;
}

extern "C" int alarm_clock_play_parse(const uint8_t *data, size_t len, AlarmClockPlay *out)
{
    // The length must match exactly, while the packer accepts a larger buffer and fills its first
    // 80 bytes.
    if (!data || !out || len != ALARM_CLOCK_PLAY_LEN)
        return -1;
    copy_id(out->id, data);
    out->repeat = static_cast<int32_t>(get_le32(data + 64));
    out->volume = static_cast<int32_t>(get_le32(data + 68));
    out->priority = get_le32(data + 72);
    out->word = get_le32(data + 76);
    return 0;
}

extern "C" int audio_lib_update_pack(const AudioLibUpdate *m, uint8_t *out, size_t size)
{
    if (!m || !out || size < AUDIO_LIB_UPDATE_LEN || !put_id(out + 4, m->id))
        return -1;
    put_le32(out, m->slot);
    return 0;
}

extern "C" int audio_lib_update_parse(const uint8_t *data, size_t len, AudioLibUpdate *out)
{
    if (!data || !out || len != AUDIO_LIB_UPDATE_LEN)
        return -1;
    out->slot = get_le32(data);
    copy_id(out->id, data + 4);
    return 0;
}

// ---- sound and light alarm settings

extern "C" const MsgAlarmSettings *msg_alarm_get_info(void)
{
    static MsgAlarmSettings g_settings;
    MsgAlarmInfo info;
    std::memset(&info, 0, sizeof info);
    // Each call refreshes the one static struct, so a pointer kept from an earlier call shows the
    // newest values. Starting from zero gives the all-off result when the read below falls short.
    g_settings = MsgAlarmSettings{0, 0};
    if (ds_read(MSG_ALARM_INFO_PATH, &info, sizeof info) != static_cast<int>(sizeof info))
        return &g_settings;
    g_settings.enabled = info.enabled;
    for (const auto &mode : info.alarm_mode) {
        // Comparing all 7 bytes takes in the terminator, so "sounds" does not match. Both modes
        // together give 0x01 | 0x02 = 0x03.
        if (std::strncmp(mode, "sound", sizeof mode) == 0)
            g_settings.alarm_type |= MSG_ALARM_TYPE_SOUND;
        else if (std::strncmp(mode, "light", sizeof mode) == 0)
            g_settings.alarm_type |= MSG_ALARM_TYPE_LIGHT;
    }
    return &g_settings;
}

extern "C" int msg_alarm_plan_allows(const char *plan, const struct tm *tm)
{
    unsigned a = 0, b = 0, days = 0;
    char tail = 0;
    // Exactly three conversions must succeed; %c catches text after the day mask and would make it
    // four. "0800-1800,62" gives 800, 1800 and 62, Monday to Friday. 0860 fails on its minutes,
    // 2400 on the upper limit.
    if (!plan || !tm || std::sscanf(plan, "%4u-%4u,%u%c", &a, &b, &days, &tail) != 3 || a % 100 > 59 ||
        b % 100 > 59 || a > 2359 || b > 2359)
        return 0;
    if (!(days & (1u << tm->tm_wday)))
        return 0;
    const unsigned now = static_cast<unsigned>(tm->tm_hour * 100 + tm->tm_min);
    if (a == b)
        return 1;
    // The end is exclusive: 0800-1800 covers 0800 to 1759. With a above b the window crosses
    // midnight, so 2200-0600 holds at 2330 by the first test and at 0530 by the second.
    return a < b ? (now >= a && now < b) : (now >= a || now < b);
}

extern "C" int msg_alarm_check_plan(int kind)
{
    (void)kind;   // one plan serves both alarms here
    MsgAlarmPlan plan;
    std::memset(&plan, 0, sizeof plan);
    // An unreadable plan forbids the alarm, whereas a plan that is switched off allows it.
    if (ds_read(MSG_ALARM_PLAN_PATH, &plan, sizeof plan) != static_cast<int>(sizeof plan))
        return 0;
    if (!plan.enabled)
        return 1;
    char text[sizeof plan.alarm_plan_1 + 1];
    // Copied with one extra byte because a stored plan filling all 16 bytes would leave sscanf
    // without a terminator.
    std::memcpy(text, plan.alarm_plan_1, sizeof plan.alarm_plan_1);
    text[sizeof plan.alarm_plan_1] = '\0';
    time_t now = orva_time(nullptr);
    struct tm tm;
    orva_localtime_r(&now, &tm);
    return msg_alarm_plan_allows(text, &tm);
}
