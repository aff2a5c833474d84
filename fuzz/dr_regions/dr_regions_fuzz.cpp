// Stored region sections and the process-state message, with any bytes:
// the first byte picks the input, the rest is the payload. 0 a shared
// detection region (72 bytes) read by the intrusion, motion and person
// loaders; 1 an intrusion quadrangle (80 bytes); 2 a line (56 bytes) read by
// the line-crossing loader; 3 the process-state message handled by the
// detection regions (which then convert and mirror over what is stored); 4
// the text of an "add_active_regions" request. The loaders must keep within
// their arrays: at most 8 regions of 4 to 8 points, at most 4 lines.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include <filesystem>
#include <string>

#include "analytics/ams/ams.h"
#include "analytics/detection_region.h"
#include "analytics/nodes/detect.h"
#include "analytics/nodes/md.h"
#include "camera/image_models.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_config.h"
#include "core/datastore/ds_request.h"
#include "core/models/models.h"
#include "fuzz/md_msgs/bus_fuzz_root.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"

extern "C" int pd_load_region_for_test(uint16_t fw, uint16_t fh);

namespace {

using bus_fuzz::ds_run;

bool setup()
{
    if (!bus_fuzz::copy_root("/tmp/orva-fuzz-dr-XXXXXX", ORVA_FUZZ_ROOTFS) ||
        !bus_fuzz::load_store({ams_register, detection_region_register}))
        return false;
    ds_init_module();
    if (!bus_fuzz::start_modules({"detection_region"}))
        return false;
    for (const char *m : {"intrusion_detection", "linecrossing_detection"})
        ds_run(std::string("{\"method\":\"add\",\"") + m +
            "\":{\"table\":\"region_info\",\"name\":[\"region_info_1\"],\"para\":[{}]}}");
    for (const char *p : {"/intrusion_detection/detection", "/linecrossing_detection/detection"}) {
        uint8_t on[4] = {1, 0, 0, 0};
        ds_write(p, on, sizeof on);
    }
    msg_attach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    return cd_init_dev(0) == 0 && id_init() == 0 && md_init_dev(0) == 0;
}

void check_loaders()
{
    id_load_region();
    const IdState *s = id_state();
    if (s->region_count > ID_MAX_REGIONS)
        abort();
    for (int r = 0; r < s->region_count; r++)
        if (s->calc->polygons[r].count < 4 || s->calc->polygons[r].count > 8)
            abort();
    md_load_region(0);
    const MdDevState *m = md_state(0);
    if (m->polygon_count > MD_MAX_REGIONS)
        abort();
    for (int r = 0; r < m->polygon_count; r++)
        if (m->polygons[r].count < 4 || m->polygons[r].count > 8)
            abort();
    if (pd_load_region_for_test(640, 360) > 8)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    if (!ready || size < 1)
        return 0;
    const uint8_t kind = data[0] % 5;
    data++;
    size--;
    uint8_t sec[80] = {};
    memcpy(sec, data, size < sizeof sec ? size : sizeof sec);
    switch (kind) {
    case 0:
        ds_write("/detection_region/region_info_1", sec, 72);
        check_loaders();
        break;
    case 1:
        ds_write("/intrusion_detection/region_info_1", sec, 80);
        check_loaders();
        break;
    case 2:
        ds_write("/linecrossing_detection/region_info_1", sec, 56);
        cd_load_line_dev(0);
        if (cd_state(0)->line_count > CD_MAX_LINES)
            abort();
        break;
    case 3:
        dr_start_done_handle(38, size ? data : nullptr, static_cast<uint32_t>(size));
        check_loaders();
        break;
    case 4:
        ds_run(std::string("{\"method\":\"do\",\"detection_region\":{\"add_active_regions\":") +
            std::string(reinterpret_cast<const char *>(data), size) + "}}");
        check_loaders();
        break;
    }
    inet_run_once(0);
    return 0;
}
