// Payloads of the messages the system module takes from other processes:
// GPIO events (40) for both buttons, clock calibrations (0x5005) and cloud
// notices (20489). The first byte picks the message; with its top bit set
// the payload is padded or cut to the cloud notice's 1044 bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cloud/cloud_msgs.h"
#include "fuzz/devmgmt_console/devmgmt_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (devmgmt_fuzz::setup("/tmp/orva-fuzz-dmmsg-XXXXXX"), true);
    (void)ready;
    if (size < 1)
        return 0;
    std::vector<uint8_t> p(data + 1, data + size);
    if (data[0] & 0x80)
        p.resize(CLOUD_CLIENT_OUT_LEN);
    const uint8_t *payload = p.empty() ? nullptr : p.data();
    uint32_t len = static_cast<uint32_t>(p.size());
    switch (data[0] % 3) {
    case 0:
        system_gpio_irq_cb(MSG_GPIO_IRQ_EVENT, payload, len);
        lens_mask_gpio_irq_cb(MSG_GPIO_IRQ_EVENT, payload, len);
        break;
    case 1:
        ntp_time_update_cb(MSG_TIME_CALIBRATION, payload, len);
        break;
    default:
        system_net_event_cb(MSG_SYSTEM_CLOUD_NOTIFY, payload, len);
        break;
    }
    inet_run_once(0);
    return 0;
}
