// What other processes and nodes hand the person node, with any payload: the
// region restart (0x80d8), motor and pan/tilt state (0x7004, 0x700a), the
// lens mask (0x7000), the target-tracking reload (0x80ca) and the
// prediction windows of list 27. The first byte picks the input, the rest
// is the payload (for list 27 the record, boxes anywhere, counts of any
// size). After each input the node takes one frame and its objects, so the
// requests the handlers set are carried out. The node runs in continuous
// mode with a cycle of four records, so predictions are scanned too.
// Payloads of a wrong size must be refused.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <vector>

#include "analytics/ams/ams.h"
#include "analytics/ams/vframe.h"
#include "analytics/nodes/object.h"
#include "analytics/nodes/pd.h"
#include "camera/image_models.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_config.h"
#include "core/models/models.h"
#include "fuzz/md_msgs/bus_fuzz_root.h"

extern "C" int pd_trigger_for_test(void *data, uint32_t ch);
extern "C" int pd_init_for_test(void);
extern "C" int pd_msg_for_test(uint32_t id, const void *data, uint32_t len);
extern "C" int pd_hw_cb_for_test(void *data, uint32_t list);

namespace {

std::vector<uint8_t> g_y;
std::vector<ObjectInfo> g_objs;
uint64_t g_pts = 0;

bool setup()
{
    if (!bus_fuzz::copy_root("/tmp/orva-fuzz-pdnode-XXXXXX", ORVA_FUZZ_ROOTFS) || !bus_fuzz::load_store({ams_register}))
        return false;
    ds_init_module();
    PdAcfSysConfig c{};
    if (ds_read(PD_ACF_SYS_CONFIG_PATH, &c, sizeof c) != (int)sizeof c)
        return false;
    c.pd_acf_ctn_enabled = 1;
    c.pd_acf_detect_interval = 4;
    c.pd_enable_suppress = 1;
    ds_write(PD_ACF_SYS_CONFIG_PATH, &c, sizeof c);
    const uint8_t det[12] = {1, 0, 0, 0, 100};
    ds_write("/people_detection/detection", det, sizeof det);
    if (pd_init_for_test() != 0)
        return false;
    g_y.assign(640 * 360, 0);
    for (size_t i = 0; i < g_y.size(); i++)
        g_y[i] = (uint8_t)((i * 7 + i / 640 * 13) & 0xff);
    g_objs.assign(OBJECT_MAX, ObjectInfo{});
    g_objs[0].box = AmsRect{40, 20, 60, 80};
    g_objs[1].box = AmsRect{100, 10, 130, 70};
    return true;
}

const struct {
    uint32_t id;
    int len; // the only accepted length, -1 any, -2 at least 4
} k_inputs[] = {{0x80d8, -1}, {0x7004, 8}, {0x700a, 36}, {0x7000, -2}, {0x80ca, -1}, {27, -1}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    if (!ready || size < 1)
        return 0;
    const auto &m = k_inputs[data[0] % (sizeof k_inputs / sizeof k_inputs[0])];
    data++;
    size--;
    const uint32_t n = static_cast<uint32_t>(size);
    if (m.id == 27) {
        PdPrediction p{};
        memcpy(&p, data, size < sizeof p ? size : sizeof p);
        if (pd_hw_cb_for_test(&p, 27) != 0)
            abort();
    } else {
        const int r = pd_msg_for_test(m.id, size ? data : nullptr, n);
        const bool ok = m.len == -1 || (m.len == -2 ? n >= 4 : (int)n == m.len);
        if (!ok && r != -1 && m.id != 0x80d8)
            abort();
    }
    VframeDesc f{};
    f.pts = ++g_pts * 100;
    f.y = g_y.data();
    ObjectRecord o{};
    o.pts = f.pts;
    o.objects = g_objs.data();
    o.count = (uint8_t)(size % 3);
    pd_trigger_for_test(&f, 1);
    pd_trigger_for_test(&o, 6);
    return 0;
}
