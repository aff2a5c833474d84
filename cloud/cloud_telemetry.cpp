// Telemetry consent from the cloud (see cloud_telemetry.h).
#include "cloud/cloud_telemetry.h"

#include <cstring>

#include "cloud/cloud_service_models.h"
#include "cloud/cloud_iot_proxy.h"
#include "cloud/cloud_log.h"
#include "core/datastore/ds.h"
#include "platform/inet.h"
#include "platform/msg.h"

namespace {

// Keeps the local telemetry switch in step with the user's consent held by the cloud. A reset
// registers the answer handler, a start sends the request, and a usable answer updates the stored
// switch, sets g_obtained and arms the timer that asks again. The flag and the timer id are plain
// variables shared by all of these, so the calls have to stay on the event loop.
int g_obtained = 0;
int g_timer = -1;

// Clears the id first: this timer has fired, and the answer handler must not delete it again.
void consent_timer(void *)
{
    g_obtained = 0;
    g_timer = -1;
    iot_cloud_telemetry_get_service_info();
}

} // namespace

extern "C" void telemetry_ctx_reset(void)
{
    g_obtained = 0;
    // A timer left from an earlier start would ask a second time a day.
    if (g_timer >= 0)
        inet_del_timer(g_timer);
    g_timer = -1;
    cloud_iot_set_telemetry_service_info_handler(telemetry_get_service_info_handle);
}

extern "C" void telemetry_ctx_start(void)
{
    if (g_obtained)
        return;
    CLOUD_IOT_LOG(CLOUD_LOG_TRACE, "send request for telemetry state.\n");
    iot_cloud_telemetry_get_service_info();
}

extern "C" int telemetry_get_service_info_handle(json_object *answer)
{
    if (!answer)
        return -1;
    // The stored switch is read before the answer is parsed, because it is needed below to tell a
    // change from a repeat.
    TelemetryBasic tb{};
    if (ds_read(TELEMETRY_BASIC_PATH, &tb, sizeof tb) != static_cast<int>(sizeof tb)) {
        CLOUD_IOT_LOG(CLOUD_LOG_ERROR, "read %s error", TELEMETRY_BASIC_PATH);
        return -1;
    }
    json_object *res = nullptr, *list = nullptr;
    if (!json_object_object_get_ex(answer, "result", &res) || !json_object_is_type(res, json_type_object)) {
        CLOUD_IOT_LOG(CLOUD_LOG_ERROR, "parse \"result\" failed.\n");
        return -1;
    }
    if (!json_object_object_get_ex(res, "serviceStatusInfo", &list) || !json_object_is_type(list, json_type_array) ||
        json_object_array_length(list) == 0) {
        CLOUD_IOT_LOG(CLOUD_LOG_ERROR, "parse \"serviceStatusInfo\" failed.\n");
        return -1;
    }
    // -1 means not found. The search goes on past an entry of the right name whose isOpen is
    // missing or not a boolean.
    int open = -1;
    size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n && open < 0; i++) {
        json_object *e = json_object_array_get_idx(list, i), *name = nullptr, *is_open = nullptr;
        if (!json_object_is_type(e, json_type_object) || !json_object_object_get_ex(e, "serviceName", &name) ||
            !json_object_is_type(name, json_type_string) ||
            std::strcmp(json_object_get_string(name), TELEMETRY_CONSENT_SERVICE) != 0)
            continue;
        if (json_object_object_get_ex(e, "isOpen", &is_open) && json_object_is_type(is_open, json_type_boolean))
            open = json_object_get_boolean(is_open) ? 1 : 0;
    }
    if (open < 0)
        return -1;
    // Written only on a change, so the daily answer does not cause a save and a notification each
    // time.
    if (static_cast<uint32_t>(open) != tb.enabled) {
        tb.enabled = static_cast<uint32_t>(open);
        ds_advanced_write(TELEMETRY_BASIC_PATH, &tb, sizeof tb, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
    }
    msg_push_log(4, __func__, __LINE__, "[CloudIot]telemetry isOpen:%d\n", open);
    g_obtained = 1;
    // An answer may come while a timer still runs; replacing it keeps a single daily request.
    if (g_timer >= 0)
        inet_del_timer(g_timer);
    g_timer = inet_add_timer(consent_timer, nullptr, TELEMETRY_CONSENT_PERIOD_S, 1);
    return 0;
}

extern "C" int telemetry_ctx_obtained(void) { return g_obtained; }
extern "C" int telemetry_ctx_timer(void) { return g_timer; }
