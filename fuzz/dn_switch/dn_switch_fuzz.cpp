// Outside input of the day/night detector and the image console: the
// arguments of the console command "set_dn_params" (any process on the bus
// may send message 36), the messages 0x812c and 0x8026 (any payload), and
// statistics records through the batch code of both algorithms, which then
// work on whatever thresholds and gains the commands stored. The first byte
// picks which; the rest is the input. The product's defaults are loaded once
// into a root of the target's own.
#include <cstdint>
#include <cstring>

#include "app/models.h"
#include "camera/dn_switch.h"
#include "camera/image_console.h"
#include "camera/image_models.h"
#include "camera/image_module.h"
#include "core/datastore/ds_config.h"
#include "core/models/models.h"
#include "fuzz/ds_request/ds_fuzz_root.h"
#include "platform/inet.h"
#include "platform/jso.h"

namespace {

bool g_ready = false;
uint64_t g_now = 1;

uint64_t fuzz_now() { return g_now; }
int fuzz_send(uint32_t, const void *, uint32_t) { return 0; }

void setup()
{
    ds_fuzz::make_root("/tmp/orva-fuzz-dn-XXXXXX", ORVA_FUZZ_ROOTFS);
    ds_fuzz::start();
    msg_set_debug_level(3, 9);
    orva_models_register();
    camera_models_register();
    image_main();
    if (ds_modeling() != 0)
        std::abort();
    ds_load_default_config();
    ds_init_module();
    ds_fuzz::ready();
    DnSwitchContext &c = dn_switch_context();
    dn_switch_context_reset(c);
    c.now_ms = fuzz_now;
    c.send = fuzz_send;
    g_ready = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_ready)
        setup();
    if (size < 1)
        return 0;
    uint8_t which = data[0] % 4;
    data++;
    size--;
    DnSwitchContext &c = dn_switch_context();
    switch (which) {
    case 0: {
        // As the console parser hands it: JSON, or the text as a string.
        json_object *o = jso_from_string_len(reinterpret_cast<const char *>(data), size);
        if (!o)
            o = json_object_new_string_len(reinterpret_cast<const char *>(data), static_cast<int>(size));
        image_set_dn_params(o);
        jso_free_obj(o);
        break;
    }
    case 1:
        dn_switch_reload_params_cb(0x812c, size ? data : nullptr, static_cast<uint32_t>(size));
        break;
    case 2:
        fd_result_cb(MSG_FD_RESULT, size ? data : nullptr, static_cast<uint32_t>(size));
        break;
    default: {
        // Records of 48 bytes; the byte before each picks the algorithm,
        // the lamp type and the lamps' state.
        while (size >= 49) {
            uint8_t k = data[0];
            std::lock_guard<std::mutex> l(c.mu);
            c.version = k & 1 ? DN_VERSION_WL : DN_VERSION_IR;
            c.cfg.lamp_type = static_cast<uint8_t>((k >> 1) % 3);
            c.ir_status = (k >> 3) & 1;
            c.wl_status = static_cast<uint8_t>((k >> 4) % 3);
            c.cfg.switch_mode = (k >> 6) % 3;
            dn_switch_take_record(c, data + 1, 48);
            dn_switch_batch(c);
            c.new_data = 0;
            g_now += (k & 0x20) ? 600000 : 500;
            data += 49;
            size -= 49;
        }
        break;
    }
    }
    inet_run_once(0);
    return 0;
}
