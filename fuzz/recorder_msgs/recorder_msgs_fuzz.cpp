// The recorder's inputs from the bus and the console: the first byte
// chooses 0x34 (event), 0x7002 (record plan), 0x7000 (lens mask), 0x5026,
// 0x500a and 0x5005 (card watch), 0x5005 (record plan), the day-string
// parser, or the console objects "event_change" and "record" (the second
// byte picks the command, the rest is its parameter text).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/dms_cmd.h"
#include "platform/msg.h"
#include "storage/card/stm_log.h"
#include "storage/record/rec_internal.h"
#include "storage/record/record_plan.h"
#include "storage/record/recorder.h"
#include "storage/record/sd_watch.h"

namespace {

void console(const char *object, const char *command, const uint8_t *p, size_t n)
{
    std::string param(reinterpret_cast<const char *>(p), n);
    param = param.c_str();   // up to the first NUL
    uint8_t buf[4096];
    int len = dms_cmd_build_request(1, object, command, param.c_str(), buf, sizeof buf);
    if (len <= 0)
        return;
    if (!strcmp(object, "event_change"))
        rec_event_cmd(MSG_DMS_CMD, buf, (uint32_t)len);
    else
        rec_record_cmd(MSG_DMS_CMD, buf, (uint32_t)len);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        msg_set_debug_level(STM_LOG_MODULE, 99);
        msg_set_debug_level(3, 99);
        rec_ctx_create();
        rec_chn_init();
        disk_status_set(1, STM_SD_NORMAL);
        record_start();
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;
    const uint8_t *p = data + 1;
    const uint32_t n = (uint32_t)(size - 1);
    const void *pl = n ? p : nullptr;
    static const char *const k_record_cmds[] = {"get_status", "show_snapshot_info", "dbg_trigger_event",
                                                "dbg_search_events"};
    switch (data[0] % 10) {
    case 0:
        event_change_callback(0x34, pl, n);
        break;
    case 1:
        record_plan_action_callback(0x7002, pl, n);
        break;
    case 2:
        record_lens_mask_callback(0x7000, pl, n);
        // Leave the recorder running for the next input.
        record_start();
        break;
    case 3:
        record_activity_cb(0x5026, pl, n);
        break;
    case 4:
        disk_watch_cloud_cb(0x500a, pl, n);
        break;
    case 5:
        disk_watch_time_cb(0x5005, pl, n);
        break;
    case 6:
        record_plan_time_calibration_cb(0x5005, pl, n);
        break;
    case 7: {
        std::string text(reinterpret_cast<const char *>(p), n);
        RecordPlanSection day[REC_PLAN_DAY_SECTIONS];
        parse_day_plan_str(text.c_str(), day);
        char out[REC_PLAN_DAY_TEXT];
        build_day_plan_str(day, out, sizeof out);
        break;
    }
    case 8:
        console("event_change", "motion", p, n);
        break;
    default:
        if (n >= 1)
            console("record", k_record_cmds[p[0] % 4], p + 1, n - 1);
        break;
    }
    return 0;
}
