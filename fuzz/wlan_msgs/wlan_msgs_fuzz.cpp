// Payloads of the messages the Wi-Fi side takes from the bus (the
// configuration reloads 0x8168 and 0x8169, the exception event 71 and the
// network diagnose 151) and the `wlan` check over candidate sections. The
// first byte picks the receiver; no data store runs, so reads find nothing.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/datastore/ds.h"
#include "network/wlan/wlan_manager.h"
#include "network/wlan/wlan_models.h"
#include "network/wlan/wlan_module.h"

namespace {

// A candidate area holding one value entry for `path`.
std::vector<uint8_t> area_of(const char *path, const uint8_t *v, uint32_t n)
{
    std::vector<uint8_t> a(4 + DS_ENTRY_HEADER + DS_PAD4(n), 0);
    uint32_t size = static_cast<uint32_t>(a.size() - 4);
    memcpy(a.data(), &size, 4);
    uint8_t *e = a.data() + 4;
    ds_calc_blob_id(path, e);
    ds_entry_set_u32(e, 16, DS_ENTRY_VALUE_TYPE);
    ds_entry_set_u32(e, 24, n);
    memcpy(e + DS_ENTRY_HEADER, v, n);
    return a;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t *p = data + 1;
    uint32_t n = static_cast<uint32_t>(size - 1);
    switch (data[0] % 6) {
    case 0:
        wlan_manager_cmd_33128_handle(0x8168, p, n);
        break;
    case 1:
        wlan_manager_cmd_33129_handle(0x8169, p, n);
        break;
    case 2: {
        // {300, 1} restarts the driver on a thread of its own: not here.
        static const uint8_t restart[8] = {0x2c, 1, 0, 0, 1, 0, 0, 0};
        if (!(n == 8 && memcmp(p, restart, 8) == 0))
            wlan_dhcpc_timeout_cb(71, p, n);
        break;
    }
    case 3:
        wlan_network_diagnose_cb(151, p, n);
        break;
    default: {
        const char *path = data[0] % 6 == 4 ? "/wlan/ap0" : "/wlan/sta0";
        uint32_t want = data[0] % 6 == 4 ? sizeof(WlanAp) : sizeof(WlanSta);
        std::vector<uint8_t> v(want, 0);
        memcpy(v.data(), p, n < want ? n : want);
        std::vector<uint8_t> a = area_of(path, v.data(), want);
        int rc = wlan_config_check(reinterpret_cast<ds_bin_area *>(a.data()));
        if (rc != 0 && rc != -40209)
            abort();
        break;
    }
    }
    return 0;
}
