// What reaches the clock's keepers from outside: SNTP replies, the time
// service's answers, time-calibration messages for both clients and the
// parameters of "set_date" and "boot_set_date", on the product's default
// configuration in a throw-away root. The first byte picks the input, the
// rest is its payload:
//   0 an SNTP reply from the address the request went to   1 from another
//   2 the time service's answer                            3 0x5005 to the SNTP client
//   4 0x5005 to the time query                             5 "set_date" parameters (JSON)
//   6 "boot_set_date" parameters (JSON)                    7 the answer reader alone
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/models.h"
#include "core/datastore/ds_config.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "fuzz/ds_request/ds_fuzz_root.h"
#include "network/nifc.h"
#include "network/sntpc.h"
#include "network/ztntp.h"

namespace {

bool g_ready = false;

void setup()
{
    ds_fuzz::make_root("/tmp/orva-fuzz-clock-XXXXXX", ORVA_FUZZ_ROOTFS);
    ds_fuzz::start();
    orva_models_register();
    network_register();
    network_time_register();
    if (ds_modeling() != 0)
        std::abort();
    ds_load_default_config();
    ds_fuzz::ready();
    g_ready = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_ready)
        setup();
    if (size < 1)
        return 0;
    const uint8_t *p = data + 1;
    size_t n = size - 1;
    switch (data[0] % 8) {
    case 0:
    case 1: {
        sntpc_state_view st{};
        sntpc_get_state(&st);
        sntpc_handle_reply(p, n, data[0] % 8 == 0 ? st.last_addr_be : st.last_addr_be ^ 0x01000000u);
        break;
    }
    case 2: ztntp_handle_answer(reinterpret_cast<const char *>(p), n); break;
    case 3: sntpc_time_calibration_cb(0x5005, p, static_cast<uint32_t>(n)); break;
    case 4: stop_zt_ntp(0x5005, p, static_cast<uint32_t>(n)); break;
    case 5:
    case 6: {
        ds_request req{};
        req.rights = DS_RIGHTS_ROOT;
        req.answer = jso_new_obj();
        json_object *j = jso_from_string_len(reinterpret_cast<const char *>(p), n);
        if (data[0] % 8 == 5)
            sntpc_set_date(&req, j);
        else
            sntpc_boot_set_date(&req, j);
        json_object_put(j);
        json_object_put(req.answer);
        break;
    }
    case 7: {
        int64_t ms = 0;
        int code = 0;
        ztntp_answer_parse(reinterpret_cast<const char *>(p), n, &ms, &code);
        uint32_t t = 0;
        sntp_reply_parse(p, n, &t);
        break;
    }
    }
    for (int i = 0; i < 4 && inet_run_once(0) > 0; i++) {
    }
    return 0;
}
