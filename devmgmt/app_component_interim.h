// Interim form of the component-list loader of device management: what the
// cloud link needs of it to report the installed components. Device
// management replaces this file (and app_component_interim.cpp) in place.
#pragma once

#include <json-c/json.h>

#ifdef __cplusplus
extern "C" {
#endif

#define APP_COMPONENT_FILE "/etc/default/app_component/app_component"

// Reads APP_COMPONENT_FILE and appends to `array`, for each member of its
// "app_component_list", {name_key: member name, value_key: the member's
// value as an integer}. 0, or -40101 when the file cannot be parsed or an
// object cannot be made.
int app_component_list_load(json_object *array, const char *name_key, const char *value_key);

#ifdef __cplusplus
}
#endif
