// Interim link facts for the telemetry collection (see link_info_interim.h).
#include "network/link_info_interim.h"

#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "network/network_models.h"
#include "platform/jso.h"

// Answers two telemetry queries about the link by filling the request's answer object, taking the
// link type from the stored PHY status and reporting fixed zeros for signal, channel and access
// point count.
extern "C" int link_info_get_connection_type(ds_request *req, json_object *)
{
    if (!req || !req->answer)
        return DS_ERR_UNSUPPORTED;
    PhyStatus ps{};
    // A short read counts as a failure, so a partly filled status is not reported.
    if (ds_read(PHY_STATUS_PATH, &ps, sizeof ps) != static_cast<int>(sizeof ps))
        return DS_ERR_INTERNAL;
    jso_add_string(req->answer, "link_type", ps.ether ? "ethernet" : "wifi");
    jso_add_int(req->answer, "rssiValue", 0);
    return 0;
}

extern "C" int link_info_get_wifi_info(ds_request *req, json_object *)
{
    if (!req || !req->answer)
        return DS_ERR_UNSUPPORTED;
    jso_add_int(req->answer, "channel", 0);
    jso_add_int(req->answer, "ap_num", 0);
    return 0;
}

extern "C" int link_info_interim_register(void)
{
    int failed = 0;
    // Both registrations are attempted even if the first fails; either failure gives -1.
    failed |= ds_register_action_ex("network", "get_connection_type", link_info_get_connection_type, DS_ALLOW_ROOT);
    failed |= ds_register_action_ex("telemetry", "get_wifi_info", link_info_get_wifi_info, DS_ALLOW_ROOT);
    return failed ? -1 : 0;
}
