// What other processes on the bus hand the people alarm (hsr) and the tamper
// alarm (od_alarm), with any payload: the detectors' starts and ends
// (0x8024, 0x8025, 0x8004, 0x8005), the clip service level (0x5018), the
// sound alarm's switches (0x701e), the lens mask (0x7000), motor and pan/tilt
// state (0x7004, 0x700a) and console commands (36). The first byte picks the
// message; the rest is the payload. Both modules run over the product's
// defaults with detection and every output switch on, so accepted messages
// reach the outputs. Payloads of a wrong size must be refused.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include <filesystem>
#include <string>

#include "analytics/alarm/alarm_common.h"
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
    if (!bus_fuzz::copy_root("/tmp/orva-fuzz-pdod-XXXXXX", ORVA_FUZZ_ROOTFS) || !bus_fuzz::load_store({alarm_register}))
        return false;
    ds_init_module();
    if (!bus_fuzz::start_modules({"hsr", "od_alarm"}))
        return false;
    ds_run("{\"method\":\"set\",\"people_detection\":{\"detection\":{\"enabled\":\"on\"},\"notify_list\":{"
        "\"sound_alarm_enabled\":\"on\",\"light_alarm_enabled\":\"on\",\"record_enabled\":\"on\",\"AO1_enabled\":"
        "\"on\",\"capture_enabled\":\"on\",\"msg_push_enabled\":\"on\"}}}");
    ds_run("{\"method\":\"set\",\"tamper_detection\":{\"tamper_det\":{\"enabled\":\"on\"},\"tamper_notif_list\":{"
        "\"sound_alarm_enabled\":\"on\",\"light_alarm_enabled\":\"on\",\"AO1_enabled\":\"on\",\"msg_push_enabled\":"
        "\"on\"}}}");
    msg_attach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    inet_run_once(0);
    return true;
}

const struct {
    uint32_t id;
    int len; // the only accepted length, -1 any
} k_msgs[] = {{0x8024, -1}, {0x8025, -1}, {0x8004, -1}, {0x8005, -1}, {0x5018, -1},
              {0x701e, 2},  {0x7000, 4},  {0x7004, 8},  {0x700a, 36}, {36, -1}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    if (!ready || size < 1)
        return 0;
    const auto &m = k_msgs[data[0] % (sizeof k_msgs / sizeof k_msgs[0])];
    data++;
    size--;
    const uint32_t n = static_cast<uint32_t>(size);
    const void *p = size ? data : nullptr;
    const int r1 = hsr_alarm_handle(m.id, p, n);
    const bool od_has = m.id != 0x8024 && m.id != 0x8025 && m.id != 0x7004 && m.id != 36;
    const int r2 = od_has ? od_alarm_handle(m.id, p, n) : -1;
    if (m.len >= 0 && (int)n != m.len && (r1 != -1 || r2 != -1))
        abort();
    // The outputs and the notices of what the handlers wrote go by.
    inet_run_once(0);
    return 0;
}
