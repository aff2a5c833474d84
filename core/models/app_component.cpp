// The `app_component` data model and its list builder (see app_component.h).
#include "core/models/app_component.h"

#include <cstdio>

#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/models/model_desc.h"
#include "core/models/models_internal.h"
#include "platform/jso.h"

namespace {

// The last argument of each row is the member's byte offset in the packed AppComponentList, so a
// new row needs the offset its member really has. Offsets go up by 4 except at two places: 216 is
// followed by 224 and 224 by 232, because reserved220 and reserved228 exist in the record but are
// not offered as options. The last row, 240 plus 4 bytes, ends at the 244 the header asserts.
const ds_option_desc k_app_component_opts[] = {
    MD_U32(AppComponentList, sdCard, 0),
    MD_U32(AppComponentList, timezone, 4),
    MD_U32(AppComponentList, system, 8),
    MD_U32(AppComponentList, led, 12),
    MD_U32(AppComponentList, playback, 16),
    MD_U32(AppComponentList, detection, 20),
    MD_U32(AppComponentList, alert, 24),
    MD_U32(AppComponentList, firmware, 28),
    MD_U32(AppComponentList, account, 32),
    MD_U32(AppComponentList, quickSetup, 36),
    MD_U32(AppComponentList, ptz, 40),
    MD_U32(AppComponentList, video, 44),
    MD_U32(AppComponentList, lensMask, 48),
    MD_U32(AppComponentList, lightFrequency, 52),
    MD_U32(AppComponentList, dayNightMode, 56),
    MD_U32(AppComponentList, osd, 60),
    MD_U32(AppComponentList, record, 64),
    MD_U32(AppComponentList, videoRotation, 68),
    MD_U32(AppComponentList, audio, 72),
    MD_U32(AppComponentList, diagnose, 76),
    MD_U32(AppComponentList, ldc, 80),
    MD_U32(AppComponentList, blockZone, 84),
    MD_U32(AppComponentList, targetTrack, 88),
    MD_U32(AppComponentList, babyCryDetection, 92),
    MD_U32(AppComponentList, msgPush, 96),
    MD_U32(AppComponentList, intrusionDetection, 100),
    MD_U32(AppComponentList, linecrossingDetection, 104),
    MD_U32(AppComponentList, deviceShare, 108),
    MD_U32(AppComponentList, tamperDetection, 112),
    MD_U32(AppComponentList, upnpc, 116),
    MD_U32(AppComponentList, nightVisionMode, 120),
    MD_U32(AppComponentList, vornCare, 124),
    MD_U32(AppComponentList, personDetection, 128),
    MD_U32(AppComponentList, needSubscriptionServiceList, 132),
    MD_U32(AppComponentList, patrol, 136),
    MD_U32(AppComponentList, vehicleDetection, 140),
    MD_U32(AppComponentList, petDetection, 144),
    MD_U32(AppComponentList, meowDetection, 148),
    MD_U32(AppComponentList, barkDetection, 152),
    MD_U32(AppComponentList, glassDetection, 156),
    MD_U32(AppComponentList, alarmDetection, 160),
    MD_U32(AppComponentList, expressionDetection, 164),
    MD_U32(AppComponentList, hprDetection, 168),
    MD_U32(AppComponentList, packageDetection, 172),
    MD_U32(AppComponentList, whiteLamp, 176),
    MD_U32(AppComponentList, infLamp, 180),
    MD_U32(AppComponentList, dnSwitchMode, 184),
    MD_U32(AppComponentList, markerBox, 188),
    MD_U32(AppComponentList, orva, 192),
    MD_U32(AppComponentList, iotCloud, 196),
    MD_U32(AppComponentList, pirDetection, 200),
    MD_U32(AppComponentList, lightsensor, 204),
    MD_U32(AppComponentList, floodlight, 208),
    MD_U32(AppComponentList, panoramicView, 212),
    MD_U32(AppComponentList, quickResponse, 216),
    MD_U32(AppComponentList, chimeCtrl, 224),
    MD_U32(AppComponentList, homekit, 232),
    MD_U32(AppComponentList, ring, 236),
    MD_U32(AppComponentList, bleOnboarding, 240),
};
// Read-only for all three account classes. The get hook below is registered with the same mask, so
// keep the two in step when changing who may ask.
const ds_segment_desc k_app_component_seg[] = {
    MD_SEG("app_component_list", DS_LIMIT_RO, DS_ACCESS_GUEST | DS_ACCESS_ADMIN | DS_ACCESS_ROOT, AppComponentList,
           k_app_component_opts)};
const ds_section_desc k_app_component_secs[] = {{"app_component_list", 1, k_app_component_seg}};
const ds_table_desc k_app_component_tables[] = {
    {"app_component_list", DS_ATTR_STATIC, 0, 0, 1, k_app_component_secs}};

// Which components the firmware offers is no secret: every logged-in
// account may ask.
int app_component_get_json(ds_request *, json_object *answer)
{
    json_object *array = jso_new_array();
    if (!array) {
        std::printf("Create json array failed.\n");
        return DS_ERR_INTERNAL;
    }
    // Until this call succeeds the array belongs to this function, which is why the failure path
    // frees it. Afterwards the answer owns it, so nothing below may free it.
    if (jso_add_obj(answer, "app_component_list", array) != 0) {
        jso_free_obj(array);
        return DS_ERR_INTERNAL;
    }
    // The list comes from the component file, not from the table above. A file member "led" with
    // the value 2 becomes {"name": "led", "version": 2}, and a value that cannot be read as an
    // integer gets version 0. The array is already attached to the answer, so if loading stops
    // halfway, the entries built so far stay in it and only the returned code tells the failure.
    return app_component_list_load(array, "name", "version");
}

// The result of the registration is passed on as the result of the module's init.
int app_component_init()
{
    return ds_register_get_json_ex("app_component", "app_component_list", "app_component_list",
                                   app_component_get_json, DS_ACCESS_GUEST | DS_ACCESS_ADMIN | DS_ACCESS_ROOT);
}

// Init is the only callback: the model has nothing to check, reload, start or stop, and it watches
// no path. The table count is taken from the array, so a table added there is counted without a
// change here.
const ds_module_desc k_app_component = {
    .name = "app_component",
    .init = app_component_init,
    .check = nullptr,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = md::count(k_app_component_tables),
    .tables = k_app_component_tables,
    .watch_count = 0,
    .watches = nullptr,
};

} // namespace

extern "C" void app_component_register(void)
{
    // The name is taken from the descriptor, so the registered name and the descriptor's own
    // cannot drift apart. The descriptor is a namespace-scope constant and stays valid for the
    // whole run.
    models_register_module(k_app_component.name, &k_app_component);
}
