// Bus messages to the cloud link as other processes send them: the first
// byte picks the handler (0x5008 cloud-client control, 0x5019 server type,
// 0x703d motion state), the rest is the payload. The shared models with the
// product defaults and the initialised (not started) cloud_iot module.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "cloud/cloud_iot.h"
#include "core/datastore/ds_config.h"
#include "core/models/models.h"
#include "fuzz/ds_request/ds_fuzz_root.h"
#include "media/speaker/speaker_models_internal.h"

namespace {

bool g_ready;

void setup()
{
    const std::string &root = ds_fuzz::make_root("/tmp/orva-fuzz-cloudmsg-XXXXXX");
    std::filesystem::copy(ORVA_FUZZ_ROOTFS, root, std::filesystem::copy_options::recursive |
                                                      std::filesystem::copy_options::overwrite_existing);
    ds_fuzz::start();
    core_models_register();
    speaker_models_register();
    if (ds_modeling() != 0)
        std::abort();
    ds_load_default_config();
    ds_fuzz::ready();
    cloud_iot_init();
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
    const uint32_t n = static_cast<uint32_t>(size - 1);
    switch (data[0] % 3) {
    case 0: cloud_client_msg_handle(0x5008, n ? p : nullptr, n); break;
    case 1: cloud_server_type_msg_handle(0x5019, n ? p : nullptr, n); break;
    default: md_alarm_cloud_handle(0x703d, n ? p : nullptr, n); break;
    }
    return 0;
}
