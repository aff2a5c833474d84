// What other processes on the bus hand the motion node: region and settings
// restarts (0x80c8, 0x80d8), pan/tilt state (0x700a), motor status (0x7003),
// the lens mask (0x7000) and the low-light mode (0x7043), with any payload.
// The first byte picks the message; the rest is the payload. Wrong sizes
// must be refused and change nothing; accepted restarts set only the bits
// of reasons 1 to 4.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "analytics/nodes/md.h"
#include "fuzz/md_msgs/bus_fuzz_root.h"
#include "platform/inet.h"
#include "platform/msg.h"

namespace {

bool setup()
{
    bus_fuzz::make_root("/tmp/orva-fuzz-md-XXXXXX");
    return md_state(0) != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    if (!ready || size < 1)
        return 0;
    MdDevState *s = md_state(0);
    const uint8_t kind = data[0] % 6;
    data++;
    size--;
    const uint32_t n = (uint32_t)size;
    const uint8_t bits0 = s->reload_bits, preset0 = s->at_preset, mode0 = s->low_light_mode;
    int r = 0;
    switch (kind) {
    case 0:
    case 1:
        r = md_region_reload_cb(kind ? MSG_PD_REGION_RESTART : MSG_MD_REGION_RESTART, data, n);
        if (r == 0 && (s->reload_bits & ~0x1e))
            abort();
        if (r != 0 && s->reload_bits != bits0)
            abort();
        if (kind == 1)
            md_ai_det_reload_cb(MSG_PD_REGION_RESTART, data, n);
        break;
    case 2:
        r = md_ptz_callback(0x700a, data, n);
        if (n != 36 && r != -1)
            abort();
        break;
    case 3:
        r = ptz_event_callback(MSG_PTZ_MOTOR_STATUS, data, n);
        if (n != 48 && (r != -1 || s->at_preset != preset0))
            abort();
        break;
    case 4:
        s->alarm_on = size ? data[0] & 1 : 0;
        r = md_cover_mask_handler(COVER_LENS_MASK_RELOAD, data, n);
        if (n < 4 && r != -1)
            abort();
        break;
    case 5:
        r = md_low_light_mode_cb(MSG_MD_LOW_LIGHT_MODE, data, n);
        if (n != 1 && (r != -1 || s->low_light_mode != mode0))
            abort();
        break;
    }
    // The end message the lens mask may send goes out of sight.
    inet_run_once(0);
    return 0;
}
