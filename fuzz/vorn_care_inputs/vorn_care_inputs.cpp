// What the cloud event client takes from its peers: the first byte picks
// the reader, the rest is its input.
//   0  the alarm text of message 0x5004 (fields, alarm bits, type name)
//   1  an HTTP reply through the reply check alone (with the X-token)
//   2  a whole reply to the storage request, checked and handled
//   3  a whole reply to the event request, checked and handled
//   4  a service URL (as the token notice and the replies carry it)
//   5  a cloud-link notice of message 0x5009 (the client's handler and the
//      token record)
// Over the product models with their defaults; the module is not started,
// so no clip thread runs and no connection is opened.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <json-c/json.h>

#include "cloud/cloud_msgs.h"
#include "cloud/vorn_care/cloud_token.h"
#include "cloud/vorn_care/http_common.h"
#include "cloud/vorn_care/vorn_care.h"
#include "fuzz/cloud_documents/cloud_fuzz_root.h"
#include "platform/inet.h"

namespace {

bool g_ready;

void setup()
{
    cloud_fuzz::make_product_root("/tmp/orva-fuzz-vorncare-XXXXXX", ORVA_FUZZ_ROOTFS);
    inet_init(0);
    g_ready = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_ready)
        setup();
    if (size < 1)
        return 0;
    const char *p = reinterpret_cast<const char *>(data + 1);
    const uint32_t n = static_cast<uint32_t>(size - 1);
    switch (data[0] % 6) {
    case 0: {
        vc_alarm_msg m{};
        if (n <= 255 && vc_alarm_msg_parse(p, n, &m) == 0) {
            create_alarm_type(m.msg_type, m.sub_type, m.pushable);
            char name[64];
            vc_alarm_type_name(&m, name, sizeof name);
        }
        break;
    }
    case 1: {
        std::string text(p, n);
        char xtoken[VC_XTOKEN_MAX + 1] = {};
        int status = 0;
        json_object *json = nullptr;
        http_resp_header_check(text.c_str(), text.size(), xtoken, &status, &json);
        if (json)
            json_object_put(json);
        break;
    }
    case 2: vorn_care_reply_feed(VC_REQ_STORAGE, p, n); break;
    case 3: vorn_care_reply_feed(VC_REQ_EVENT, p, n); break;
    case 4: {
        std::string url(p, n);
        char host[129];
        int32_t port = 0;
        parse_server_url(url.c_str(), host, sizeof host, &port);
        break;
    }
    default: {
        vorn_care_cloud_notify_handle(0x5009, n ? p : nullptr, n);
        CloudNotifyMsg m;
        vorn_care_token t;
        if (cloud_notify_msg_parse(reinterpret_cast<const uint8_t *>(p), n, &m) == 0)
            cloud_token_update(&m, &t);
        break;
    }
    }
    return 0;
}
