// What the telemetry module takes from its peers: the first byte picks the
// reader, the second (for replies) the request type, the rest is its input.
//   0  a data-service reply through the reply reader and, when whole, the
//      answer handler of request type byte1 % 4
//   1  the cloud's service-status answer (the consent handler)
//   2  a message 0x5027 item record
//   3  a message 0x6012 statistics record, 4 a message 0x6013 record
//   5  a cloud-link notice of message 0x5009
//   6  a service URL
// Over the product models with their defaults, consent on; the requests a
// handler starts are dropped after each input (no connection completes:
// the event loop does not run).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <json-c/json.h>

#include "cloud/cloud_service_models.h"
#include "cloud/cloud_telemetry.h"
#include "cloud/telemetry/telemetry.h"
#include "core/datastore/ds.h"
#include "fuzz/cloud_documents/cloud_fuzz_root.h"
#include "platform/inet.h"
#include "platform/jso.h"

namespace {

bool g_ready;

void setup()
{
    cloud_fuzz::make_product_root("/tmp/orva-fuzz-telemetry-XXXXXX", ORVA_FUZZ_ROOTFS);
    inet_init(0);
    g_ready = true;
}

void consent_on()
{
    TelemetryBasic tb{1};
    ds_write(TELEMETRY_BASIC_PATH, &tb, sizeof tb);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_ready)
        setup();
    if (size < 2)
        return 0;
    consent_on();
    const uint8_t sel = data[0] % 7, arg = data[1];
    const uint8_t *p = data + 2;
    const uint32_t n = static_cast<uint32_t>(size - 2);
    switch (sel) {
    case 0: {
        std::string text(reinterpret_cast<const char *>(p), n < 2 * TELEMETRY_REPLY_MAX ? n : 2 * TELEMETRY_REPLY_MAX);
        const char *body = nullptr;
        uint32_t len = 0;
        if (telemetry_reply_check(text.data(), static_cast<uint32_t>(text.size()), &body, &len) == 0)
            telemetry_reply_handle(arg % 4u, body, len);
        break;
    }
    case 1: {
        json_object *a = jso_from_string_len(reinterpret_cast<const char *>(p), n);
        telemetry_get_service_info_handle(a);
        if (a)
            json_object_put(a);
        break;
    }
    case 2:
        telemetry_event_record_handle(0x5027, p, n);
        break;
    case 3:
        telemetry_get_vorncare_common_info(0x6012, p, n);
        break;
    case 4:
        telemetry_get_vorncare_video_info(0x6013, p, n);
        break;
    case 5:
        telemetry_tracking_msg_handle(0x5009, p, n);
        break;
    case 6: {
        std::string url(reinterpret_cast<const char *>(p), n);
        char host[129];
        telemetry_service_url_host(url.c_str(), host, sizeof host);
        break;
    }
    }
    telemetry_post_stop();
    telemetry_ctx_reset();
    return 0;
}
