// The component-list builder (see app_component.h). Apart from the model so
// that the cloud client and telemetry, which call it, do not pull the model
// registration in with it.
#include "core/models/app_component.h"

#include <cstdio>

#include "core/datastore/ds_errors.h"
#include "platform/jso.h"
#include "platform/orva_root.h"

extern "C" int app_component_list_load(json_object *array, const char *name_key, const char *version_key)
{
    if (!array || !name_key || !version_key)
        return DS_ERR_INTERNAL;
    json_object *root = jso_from_file(orva_path(APP_COMPONENT_FILE).c_str());
    json_object *list = root ? jso_get(root, "app_component_list") : nullptr;
    if (!list || !json_object_is_type(list, json_type_object)) {
        std::printf("Parsing %s failed.\n", APP_COMPONENT_FILE);
        jso_free_obj(root);
        return DS_ERR_INTERNAL;
    }
    if (json_object_object_length(list) == 0) {
        std::printf("Get first app_component failed.\n");
        jso_free_obj(root);
        return DS_ERR_INTERNAL;
    }
    int rc = 0;
    json_object_object_foreach(list, name, value) {
        int64_t v = 0;
        if (jso_get_int(value, &v) != 0)
            v = 0;
        json_object *o = jso_new_obj();
        bool built = o && jso_add_string(o, name_key, name) == 0 && jso_add_int(o, version_key, v) == 0;
        if (!built) {
            jso_free_obj(o);
            std::printf("Create json object failed.\n");
            rc = DS_ERR_INTERNAL;
            break;
        }
        // The array owns the object from here, also when adding fails.
        if (jso_array_add(array, o) != 0) {
            rc = DS_ERR_INTERNAL;
            break;
        }
    }
    jso_free_obj(root);
    return rc;
}
