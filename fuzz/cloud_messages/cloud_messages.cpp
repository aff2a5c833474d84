// Bus messages to the cloud link as other processes send them: the first
// byte picks the handler (0x5008 cloud-client control, 0x5019 server type,
// 0x703d motion state), the rest is the payload. The shared models with the
// product defaults and the initialised (not started) cloud_iot module.
#include <cstddef>
#include <cstdint>

#include "cloud/cloud_iot.h"
#include "fuzz/cloud_documents/cloud_fuzz_root.h"

namespace {

bool g_ready;

void setup()
{
    cloud_fuzz::make_product_root("/tmp/orva-fuzz-cloudmsg-XXXXXX", ORVA_FUZZ_ROOTFS);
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
