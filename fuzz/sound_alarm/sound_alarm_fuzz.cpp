// What the sound alarm and the alarm clock take from outside: the sound
// start (0x7007), the cloud ring (0x501b), the switch sync (0x701f), the
// timer delete (0x703b) and the time set (0x5005) with any payload; the
// plan texts of both (the sound plan "HHMM-HHMM,mask", the clock's "HHMM,mask"
// and "K,id"); and the user sounds' index file. The first byte picks the
// input; the rest is the payload. The module runs over the product's
// defaults with its sound switch on and a user sound in place. Payloads of a
// wrong size must be refused; a plan text the check accepts must parse, and
// a next ring is never more than a week away.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <json-c/json.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "analytics/alarm/alarm_clock.h"
#include "analytics/alarm/alarm_common.h"
#include "analytics/alarm/msg_alarm.h"
#include "analytics/alarm/usr_def_audio.h"
#include "camera/image_models.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_config.h"
#include "core/datastore/ds_request.h"
#include "core/models/models.h"
#include "fuzz/md_msgs/bus_fuzz_root.h"
#include "platform/inet.h"
#include "platform/msg.h"

namespace {

using bus_fuzz::ds_run;

bool setup()
{
    if (!bus_fuzz::copy_root("/tmp/orva-fuzz-sound-XXXXXX", ORVA_FUZZ_ROOTFS))
        return false;
    std::filesystem::create_directories(bus_fuzz::g_root + "/tmp/usr_def_audio");
    std::filesystem::create_directories(bus_fuzz::g_root + "/lib/audio");
    std::ofstream(bus_fuzz::g_root + "/tmp/usr_def_audio/1.g711") << "sound";
    std::ofstream(bus_fuzz::g_root + "/lib/audio/motion_deteck_alarm.g711") << "sound";
    if (!bus_fuzz::load_store({alarm_register}))
        return false;
    ds_init_module();
    if (!bus_fuzz::start_modules({"msg_alarm", "audio_alarm_clock"}))
        return false;
    ds_run("{\"method\":\"set\",\"msg_alarm\":{\"chn1_msg_alarm_info\":{\"sound_alarm_enabled\":\"on\","
        "\"alarm_duration\":\"3\"}}}");
    ds_run("{\"method\":\"set\",\"audio_alarm_clock\":{\"plan_1\":{\"enabled\":\"on\",\"time\":\"0730,62\"}}}");
    msg_attach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    inet_run_once(0);
    msg_alarm_test_load();
    return true;
}

std::string text(const uint8_t *data, size_t n) { return std::string(reinterpret_cast<const char *>(data), n); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    if (!ready || size < 1)
        return 0;
    const uint8_t kind = data[0] % 9;
    data++;
    size--;
    const uint32_t n = static_cast<uint32_t>(size);
    const void *p = size ? data : nullptr;
    switch (kind) {
    case 0:
        if (msg_alarm_sound_alarm_handle(MSG_ALARM_SOUND, p, n) != -1 && n != 8)
            abort();
        break;
    case 1:
        if (msg_alarm_iot_ring_handle(MSG_IOT_RING, p, n) != -1 && n != 8)
            abort();
        break;
    case 2:
        if (msg_alarm_sync_notify_flags(MSG_ALARM_SOUND_INFO, p, n) != -1 && n != 2)
            abort();
        break;
    case 3:
        msg_alarm_timer_del_handle(MSG_SYSTEM_ALARM_TIMER_DEL, p, n);
        break;
    case 4:
        if (alarm_clock_time_handle(0x5005, p, n) != -1 && n != 8)
            abort();
        break;
    case 5: {
        const std::string t = text(data, size);
        MsgAlarmPlanWindow w{};
        if (msg_alarm_plan_text_check(t.c_str()) == 0 && load_plan_cfg(t.c_str(), &w) != 0)
            abort();
        struct tm tm{};
        tm.tm_wday = size ? data[0] % 7 : 0;
        tm.tm_hour = size > 1 ? data[1] % 24 : 0;
        msg_alarm_plan_allows(t.c_str(), &tm);
        break;
    }
    case 6: {
        const std::string t = text(data, size);
        struct tm tm{};
        tm.tm_wday = size ? data[0] % 7 : 0;
        tm.tm_hour = size > 1 ? data[1] % 24 : 0;
        tm.tm_min = size > 2 ? data[2] % 60 : 0;
        const long s = alarm_clock_next_seconds(t.c_str(), &tm);
        if (s == 0 || s < -1 || s > 8 * 86400L)
            abort();
        AudioAlarmClockPlan plan{};
        const size_t half = t.size() / 2;
        snprintf(plan.time, sizeof plan.time, "%s", t.substr(0, half).c_str());
        snprintf(plan.audio_lib_id, sizeof plan.audio_lib_id, "%s", t.substr(half).c_str());
        plan.enabled = 1;
        if (audio_alarm_clock_plan_check(&plan) == 0 && alarm_clock_next_seconds(plan.time, &tm) <= 0)
            abort();
        break;
    }
    case 7: {
        json_object *o = usr_def_audio_index_parse(reinterpret_cast<const char *>(data), size);
        if (o && !json_object_is_type(o, json_type_object))
            abort();
        json_object_put(o);
        break;
    }
    case 8: {
        // The index file as the listing and the actions read it.
        std::ofstream(bus_fuzz::g_root + "/tmp/usr_def_audio/id_audio_name", std::ios::binary | std::ios::trunc)
            << text(data, size);
        UsrDefAudioEntry list[USR_DEF_AUDIO_MAX];
        const int c = usr_def_audio_list(list, USR_DEF_AUDIO_MAX);
        if (c < 0 || c > USR_DEF_AUDIO_MAX)
            abort();
        ds_run("{\"method\":\"do\",\"msg_alarm\":{\"modify_audio\":[{\"id\":\"20\",\"name\":\"a%20b\",\"index\":"
               "\"2\"}]}}");
        break;
    }
    }
    inet_run_once(0);
    return 0;
}
