// The storage module's message handlers: the first byte chooses 0x7001
// (hot-plug, the rest as its payload) or 0x5005 (time calibration); the
// payload of 0x7001 is also parsed and packed again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/msg.h"
#include "storage/card/stm_log.h"
#include "storage/storage_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        msg_set_debug_level(STM_LOG_MODULE, 99);
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;
    const uint8_t *p = data + 1;
    const uint32_t n = (uint32_t)(size - 1);
    if (data[0] & 1) {
        storage_time_calibration_cb(0x5005, n ? p : nullptr, n);
        return 0;
    }
    sd_event_callback(0x7001, n ? p : nullptr, n);
    SdEventMsg m;
    if (sd_event_parse(p, n, &m) == 0) {
        uint8_t out[SD_EVENT_MSG_LEN];
        sd_event_pack(&m, out, sizeof out);
    }
    return 0;
}
