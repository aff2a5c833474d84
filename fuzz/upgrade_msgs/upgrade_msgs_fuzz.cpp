// The upgrade module's message handlers over any payload: 0x5012, 147,
// 0x7001 and 38, in a root of its own (nothing outside it is touched), with
// the restart and the manual-restart wait replaced. Input: [u8 handler]
// [payload].
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "devmgmt/sd_upgrade.h"
#include "devmgmt/upgrade.h"
#include "platform/orva_root.h"

namespace {
void no_restart(const char *) {}
void no_wait(int) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool init = [] {
        static char tmpl[] = "/tmp/orva-fuzz-upgrade-XXXXXX";
        if (!mkdtemp(tmpl))
            std::abort();
        orva_set_root(tmpl);
        std::atexit([] { std::filesystem::remove_all(tmpl); });
        upgrade_set_restart_hook(no_restart);
        sd_upgrade_set_wait_hook(no_wait);
        return true;
    }();
    (void)init;
    if (size < 1)
        return 0;
    std::vector<uint8_t> p(data + 1, data + size);
    const void *payload = p.empty() ? nullptr : p.data();
    uint32_t len = uint32_t(p.size());
    switch (data[0] % 4) {
    case 0:
        fw_upgrade_ready_cb(0x5012, payload, len);
        break;
    case 1:
        http_upgrade_res_cb(147, payload, len);
        sd_upgrade_res_cb(147, payload, len);
        break;
    case 2:
        sd_fw_ready_cb(0x7001, payload, len);
        break;
    default:
        upgrade_main_pinfo_cb_sd(38, payload, len);
        break;
    }
    upgrade_reset_state();
    return 0;
}
