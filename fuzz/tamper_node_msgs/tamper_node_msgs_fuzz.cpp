// What other processes on the bus hand the tamper node, with any payload:
// the day/night switch window (0x812d), the settings reload (0x80c9), the
// background request (0x80e9), its own start and end (0x8004, 0x8005), the
// lens mask (0x7000) and the pan/tilt state (0x700a). The first byte picks
// the message, the rest is the payload; after each message one set of
// mixture records made of the payload's bytes is judged, so that every
// state a message leaves is run through an evaluation. Payloads of a wrong
// size must be refused by the handlers that take a fixed one.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "analytics/alarm/alarm_models.h"
#include "analytics/ams/ams.h"
#include "analytics/nodes/bgm.h"
#include "analytics/nodes/od.h"
#include "camera/cover.h"
#include "camera/image_models.h"
#include "camera/image_services.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_config.h"
#include "core/models/models.h"
#include "fuzz/md_msgs/bus_fuzz_root.h"
#include "platform/inet.h"
#include "platform/msg.h"

namespace {

const uint32_t SW = 160, SH = 90;

bool setup()
{
    if (!bus_fuzz::copy_root("/tmp/orva-fuzz-odnode-XXXXXX", ORVA_FUZZ_ROOTFS) || !bus_fuzz::load_store({ams_register}))
        return false;
    OdSysConfig c{0, 0, 0, 2, 0};
    TamperDet d{};
    if (ds_read(TAMPER_DET_PATH, &d, sizeof d) != (int)sizeof d)
        return false;
    d.enabled = 1;
    if (ds_write(OD_SYS_CONFIG_PATH, &c, sizeof c) <= 0 || ds_write(TAMPER_DET_PATH, &d, sizeof d) <= 0)
        return false;
    std::atexit([] { od_deinit_dev(0); });
    return od_init_dev(0) == 0;
}

const uint32_t k_ids[] = {MSG_DN_SWITCH_PARAM, MSG_OD_RELOAD,          MSG_OD_BG_UPDATE,     MSG_OD_START,
                          MSG_OD_END,          COVER_LENS_MASK_RELOAD, MSG_PTZ_STATUS_EVENT};

std::vector<uint8_t> g_luma(SW *SH), g_bg(SW *SH), g_mask(SW *SH), g_bits((SW + 7) / 8 * SH);

// One set of records: the frame and the background tile the payload's
// bytes, the foreground is where they differ.
void judge(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < g_luma.size(); i++) {
        g_luma[i] = n ? p[i % n] : 0;
        g_bg[i] = n ? p[(i * 7 + 3) % n] : 0;
        g_mask[i] = g_luma[i] != g_bg[i];
    }
    VframeDesc desc{};
    desc.y = g_luma.data();
    FgRecord fg{};
    fg.fg_count = (uint32_t)std::count(g_mask.begin(), g_mask.end(), 1);
    fg.fg_data = g_bits.data();
    fg.fg_corse_data = g_mask.data();
    fg.frame = &desc;
    BgmBackground b{g_bg.data(), &desc};
    od_trigger_dev(0, &fg, 3, nullptr);
    od_trigger_dev(0, &b, 4, nullptr);
    od_trigger_dev(0, nullptr, 4, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    if (!ready || size < 1)
        return 0;
    const uint32_t id = k_ids[data[0] % (sizeof k_ids / sizeof k_ids[0])];
    data++;
    size--;
    const uint32_t n = static_cast<uint32_t>(size);
    const void *p = size ? data : nullptr;
    int r = 0, want = -2;   // -2: any result
    switch (id) {
    case MSG_DN_SWITCH_PARAM:
        r = od_change_thres_cb(id, p, n);
        want = n == DN_SWITCH_PARAM_LEN ? 0 : -1;
        break;
    case COVER_LENS_MASK_RELOAD:
        r = od_lens_mask_update(id, p, n);
        want = n == COVER_LENS_MASK_RELOAD_LEN ? 0 : -1;
        break;
    case MSG_PTZ_STATUS_EVENT:
        r = od_ptz_event(id, p, n);
        if (n != PTZ_STATUS_EVENT_LEN)
            want = -1;
        break;
    default: msg_send(id, p, n); break;
    }
    if (want != -2 && r != want)
        abort();
    inet_run_once(0);
    judge(data, size);
    return 0;
}
