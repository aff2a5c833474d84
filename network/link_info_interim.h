// Interim form of the link facts the Wi-Fi manager answers for the
// telemetry collection: the local API method "getConnectionType" (action
// "get_connection_type" of module "network") and the action
// "get_wifi_info" of module "telemetry". Until the Wi-Fi manager answers
// them itself: "ethernet" while "/network/phy_status" ether is set, else
// "wifi", with channel and ap_num 0. Root rights. The Wi-Fi manager
// replaces this file (and link_info_interim.cpp) in place.
#pragma once

#include <json-c/json.h>

#include "core/datastore/ds_request.h"

#ifdef __cplusplus
extern "C" {
#endif

// Registers both actions. 0 or -1.
int link_info_interim_register(void);
int link_info_get_connection_type(ds_request *req, json_object *param);
int link_info_get_wifi_info(ds_request *req, json_object *param);

#ifdef __cplusplus
}
#endif
