// Interim form of the proxied cloud calls (see cloud_iot_proxy_interim.h).
#include "cloud/cloud_iot_proxy_interim.h"

#include "cloud/cloud_log.h"

namespace {

// Stands in for the proxied cloud calls: the int functions log a warning naming the call and
// return -1, so callers take their failure path. Nothing is sent and no state is kept, so the
// functions may be called in any order.
int unavailable(const char *call)
{
    CLOUD_IOT_LOG(CLOUD_LOG_WARN, "%s: proxied cloud calls are not available yet\n", call);
    return -1;
}

} // namespace

extern "C" int iot_cloud_unbind_device(void) { return unavailable("unbind"); }
extern "C" int iot_cloud_reset_negotiate(void) { return unavailable("reset negotiation"); }
extern "C" int iot_cloud_bind_device(void) { return unavailable("bindDevice"); }
extern "C" int iot_cloud_verify_bindCode(void) { return unavailable("verifyBindCode"); }
extern "C" int iot_cloud_validate_device(void) { return unavailable("validateDevice"); }
extern "C" int iot_cloud_get_service_token(void) { return unavailable("getDeviceTokenWithServiceIds"); }
extern "C" int cloud_iot_get_dst_rule_if_needed(void) { return unavailable("getDstRule"); }
// Does nothing, since no token is stored here; callers get no sign of it.
extern "C" void cloud_token_store_reset(void) {}
// Has no result to hand back, so the -1 is dropped.
extern "C" void cloud_token_check(void) { unavailable("service tokens"); }
extern "C" int device_token_msg_handle(const uint8_t *, uint32_t) { return unavailable("service token request"); }
extern "C" void cloud_iot_pending_clear(void) {}
