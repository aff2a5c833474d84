// What other processes on the bus hand the alarm modules, with any payload:
// the detector events (0x8000, 0x8001, 0x8002, 0x8003, 0x8013), the clip
// service level (0x5018), the lens mask (0x7000), motor and pan/tilt state
// (0x7004, 0x700a) and the sound alarm's switches (0x701e); and the arming
// schedule's day texts. The first byte picks the input; the rest is the
// payload. The modules run over the product's defaults with every detector
// on and every output switch on, so accepted events reach the outputs.
// Payloads of a wrong size must be refused; a day text that converts must
// give ordered spans within the day.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include <filesystem>
#include <string>

#include "analytics/alarm/alarm_common.h"
#include "analytics/alarm/alarm_models.h"
#include "camera/image_models.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_config.h"
#include "core/datastore/ds_request.h"
#include "core/models/models.h"
#include "fuzz/md_msgs/bus_fuzz_root.h"
#include "platform/alarm_utils.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"

extern "C" int alarm_event_family_handle(int member, uint32_t id, const void *data, uint32_t len);

namespace {

using bus_fuzz::ds_run;

bool setup()
{
    if (!bus_fuzz::copy_root("/tmp/orva-fuzz-alarm-XXXXXX", ORVA_FUZZ_ROOTFS) ||
        !bus_fuzz::load_store({alarm_register}))
        return false;
    ds_init_module();
    if (!bus_fuzz::start_modules({"md_alarm", "id_alarm", "cd_alarm", "pkd_alarm"}))
        return false;
    const char *on = "{\"sound_alarm_enabled\":\"on\",\"light_alarm_enabled\":\"on\",\"record_enabled\":\"on\","
                     "\"AO1_enabled\":\"on\",\"capture_enabled\":\"on\",\"msg_push_enabled\":\"on\"}";
    for (const char *m : {"intrusion_detection", "linecrossing_detection", "parking_detection"})
        ds_run(std::string("{\"method\":\"set\",\"") + m + "\":{\"detection\":{\"enabled\":\"on\"},\"notify_list\":" +
               on + "}}");
    ds_run(std::string("{\"method\":\"set\",\"motion_detection\":{\"motion_notif_list\":") + on + "}}");
    ds_run("{\"method\":\"do\",\"intrusion_detection\":{\"add_regions\":{\"region_info\":[{\"id\":\"1\",\"pt1_x\":"
        "\"0\",\"pt1_y\":\"0\",\"pt2_x\":\"9000\",\"pt2_y\":\"0\",\"pt3_x\":\"9000\",\"pt3_y\":\"9000\",\"pt4_x\":"
        "\"0\",\"pt4_y\":\"9000\",\"sensitivity\":\"50\",\"threshold\":\"3\",\"percentage\":\"20\","
        "\"people_enabled\":\"on\"}]}}}");
    msg_attach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    inet_run_once(0);
    return true;
}

const uint32_t k_fixed[] = {0x7000, 0x7004, 0x700a, 0x701e};
const uint32_t k_fixed_len[] = {4, 8, 36, 2};

void check_day(const uint8_t *data, size_t n)
{
    ArmingSpan spans[ARMING_SPANS_PER_DAY];
    int c = arming_day_parse(reinterpret_cast<const char *>(data), n, spans, ARMING_SPANS_PER_DAY);
    if (c > ARMING_SPANS_PER_DAY)
        abort();
    for (int i = 0; i < c; i++)
        if (spans[i].start >= spans[i].end || spans[i].end > 1440)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    if (!ready || size < 1)
        return 0;
    const uint8_t kind = data[0] % 10;
    data++;
    size--;
    const uint32_t n = static_cast<uint32_t>(size);
    const void *p = size ? data : nullptr;
    switch (kind) {
    case 0:
    case 1:
    case 2: {
        static const uint32_t ids[] = {0x8002, 0x8003, 0x8013};
        static const uint32_t lens[] = {3472, 1744, 1744};
        int r = alarm_event_family_handle(kind, ids[kind], p, n);
        if (n != lens[kind] && r != -1)
            abort();
        break;
    }
    case 3:
    case 4:
        md_alarm_handle(kind == 3 ? 0x8000 : 0x8001, p, n);
        break;
    case 5:
        for (int m = 0; m < 3; m++)
            alarm_event_family_handle(m, 0x5018, p, n);
        md_alarm_handle(0x5018, p, n);
        break;
    case 6:
    case 7: {
        // 0x7000 / 0x7004 or 0x700a / 0x701e, picked by the payload's length.
        for (int k = kind == 6 ? 0 : 2; k < (kind == 6 ? 2 : 4); k++) {
            for (int m = 0; m < 3; m++) {
                int r = alarm_event_family_handle(m, k_fixed[k], p, n);
                if (n != k_fixed_len[k] && r != -1)
                    abort();
            }
            int r = md_alarm_handle(k_fixed[k], p, n);
            if (n != k_fixed_len[k] && r != -1)
                abort();
        }
        break;
    }
    case 8:
        check_day(data, size);
        break;
    case 9: {
        char days[7 * 338];
        memset(days, 0, sizeof days);
        memcpy(days, data, size < sizeof days ? size : sizeof days);
        ArmingScheduleRecord rec;
        if (transform_arming_schedule(days, 338, &rec) == 0) {
            for (int d = 0; d < 7; d++) {
                if (rec.count[d] > ARMING_SPANS_PER_DAY)
                    abort();
                for (int i = 0; i < rec.count[d]; i++)
                    if (rec.spans[d][i].start >= rec.spans[d][i].end || rec.spans[d][i].end > 1440)
                        abort();
            }
            check_arming_schedule(&rec);
        }
        break;
    }
    }
    // Notices of the settings the handlers wrote, and the outputs, go by.
    inet_run_once(0);
    return 0;
}
