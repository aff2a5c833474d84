// The PTZ service and what the other services read of it: the capability
// record of "/ptz/capability" (read once per process), the basic
// configuration of "/ptz/basic_config", the text conversions, the element
// writers and the native and pass-through rows. The PTZ data-store modules
// ("ptz", "motor", "preset", "tour", "pattern") belong to a PTZ board; where
// none is registered PTZ reads as absent and every row answers for a device
// without one. Everything runs on the event-loop thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct json_object;
struct soap;
struct onvif_buf;

#ifdef __cplusplus
extern "C" {
#endif

#define PTZ_CAPABILITY_PATH "/ptz/capability"
#define PTZ_BASIC_CONFIG_PATH "/ptz/basic_config"
#define PTZ_NODE_TOKEN "PTZNODETOKEN"
#define PTZ_CONFIG_TOKEN "PTZTOKEN"
#define PTZ_NS "http://www.onvif.org/ver20/ptz/wsdl"
#define PTZEXT_WSDL_NS "http://www.orva.example/onvif/ptzext/wsdl"
#define PTZEXT_SCHEMA_NS "http://www.orva.example/onvif/ptzext/schema"
// The absolute position spaces, which presets and tours name too.
#define PTZ_ABS_PANTILT_SPACE "http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace"
#define PTZ_ABS_ZOOM_SPACE "http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace"

enum { PTZ_CAPABILITY_SIZE = 1188, PTZ_BASIC_CONFIG_SIZE = 64, TOUR_ITEM_SIZE = 1952, PTZ_LIST_MAX = 32 };

// The packed value of "/ptz/capability" (texts NUL-padded). Bytes not named
// here are the PTZ board's own.
typedef struct __attribute__((packed)) ptz_capability_section {
    char pan_range[2][16];
    char tilt_range[2][16];
    char zoom_range[2][16];
    uint8_t pad0[160];
    char pan_speed_max[16];
    char tilt_speed_max[16];
    char zoom_speed_max[16];
    uint8_t pad1[16];
    char home_mode[56];
    uint32_t preset_supported;
    uint32_t preset_number_max;
    uint8_t pad2[4];
    uint32_t tour_supported;
    uint32_t tour_number_max;
    uint8_t pad3[4];
    int32_t tour_stay_time_range[2];
    uint8_t pad4[8];
    int32_t tour_recurring_duration_range[2];
    uint8_t pad5[76];
    char eflip_modes[2][8];
    char reverse_modes[3][8];
    uint8_t pad6[448];
    uint32_t pattern_supported;
    uint32_t pattern_number_max;
    uint8_t pad7[192];
} ptz_capability_section;

// The cached record: the section and what is derived from it.
typedef struct ptz_capability {
    ptz_capability_section capability;
    uint8_t pan_present, tilt_present, zoom_present, eflip_present, reverse_present;
    double pan_velocity_range[2], tilt_velocity_range[2], zoom_velocity_range[2];
} ptz_capability;

// The packed value of "/ptz/basic_config".
typedef struct __attribute__((packed)) ptz_basic_config {
    double speed_pan_default;
    double speed_tilt_default;
    double speed_zoom_default;
    int32_t timeout_default;
    uint8_t pad0[12];
    char reverse_mode[8];
    char eflip_mode[16];
} ptz_basic_config;

// The packed value of a tour slot "/tour/tour_N".
typedef struct __attribute__((packed)) tour_item {
    char name[32];
    char id[PTZ_LIST_MAX][32];
    int32_t stay_time[PTZ_LIST_MAX];
    double speed_pan[PTZ_LIST_MAX];
    double speed_tilt[PTZ_LIST_MAX];
    double speed_zoom[PTZ_LIST_MAX];
} tour_item;

// ---- capability

// Non-zero when PTZ is available; *record (when given) points at the cache.
// The first call reads the section; a read that copies nothing leaves PTZ
// absent for the life of the process.
int onvif_get_ptz_capability(const ptz_capability **record);
int onvif_ptz_supported(void);
int onvif_ptz_has_zoom(void);
int onvif_ptz_has_pattern(void);
int onvif_ptz_pan_tilt_present(const ptz_capability *c);
// 1 and *out filled when PTZ is supported and the section was read; the
// caller zeroes *out first.
int onvif_get_ptz_basic_config(ptz_basic_config *out);
// Fills the cache from a packed section value (n bytes; 0 bytes = absent)
// and derives its members. The first capability read goes through here.
void onvif_ptz_cache_fill(const void *section, size_t n);

// ---- text conversions: 0 or -1
int onvif_string_to_bool(const char *text, int *value);
int onvif_string_to_int(const char *text, int *value);
int onvif_string_to_float(const char *text, float *value);

// ---- faults
// The UsernameToken check of every imaging and PTZ row: 0, or -1 with the
// NotAuthorized fault recorded.
int onvif_ptz_auth(struct soap *s);
void onvif_ptz_no_service_fault(struct soap *s);
// Records the fault of a PTZ module's error code, or nothing.
void onvif_ptz_error_fault(struct soap *s, int64_t code);
// The element declaring its own namespace when the envelope lacks it.
const char *onvif_ptz_self_ns_attr(const char *prefix);

// ---- element writers: 0 or -1
int soap_out_tt_ptz_spaces(struct onvif_buf *b, const ptz_capability *c, const char *tag);
int soap_out_tptz_node(struct onvif_buf *b, const ptz_capability *c);
int soap_out_tt_ptz_configuration(struct onvif_buf *b, const ptz_capability *c, const char *tag);
int soap_out_tptz_configuration_options(struct onvif_buf *b, const ptz_capability *c);
int soap_out_tptz_capabilities(struct onvif_buf *b, const int *with_ns);
int soap_out_tptz_generate_rsp(struct onvif_buf *b, void *response_tag);
// The media profiles' PTZ part: "tt:PTZConfiguration" (or the tag given)
// when PTZ is present, nothing otherwise.
int onvif_profile_ptz_configuration(struct onvif_buf *b, const char *tag);
// The device service's "hikxsd:hikCapabilities" block (nothing without zoom
// and patterns).
int soap_out_hik_capabilities(struct onvif_buf *b);

// ---- imaging
int soap_out_timg_opt(struct onvif_buf *b);
// SetImagingSettings' translation (the iris step included).
int timg_set_imaging_request(struct soap *s, struct json_object **request);

// ---- registration
int soap_tptz_handle_register(void);
int onvif_tptz_passthrough_register(void);
int soap_timg_handle_register(void);
int onvif_timg_passthrough_register(void);

// ---- the rows' translations without the credential check (the builders
// are these behind soap_usernametoken_auth); each 0 or -1, *request built.
typedef int (*ptz_request_fn)(struct soap *s, struct json_object **request);
int tptz_absolute_move_request(struct soap *s, struct json_object **request);
int tptz_relative_move_request(struct soap *s, struct json_object **request);
int tptz_continuous_move_request(struct soap *s, struct json_object **request);
int tptz_stop_request(struct soap *s, struct json_object **request);
int tptz_set_home_position_request(struct soap *s, struct json_object **request);
int tptz_goto_home_position_request(struct soap *s, struct json_object **request);
int tptz_set_preset_request(struct soap *s, struct json_object **request);
int tptz_remove_preset_request(struct soap *s, struct json_object **request);
int tptz_goto_preset_request(struct soap *s, struct json_object **request);
int tptz_set_3DZoom_request(struct soap *s, struct json_object **request);
int tptz_modify_preset_tour_request(struct soap *s, struct json_object **request);
int tptz_operate_preset_tour_request(struct soap *s, struct json_object **request);
int tptz_remove_preset_tour_request(struct soap *s, struct json_object **request);
int tptz_set_configuration_request(struct soap *s, struct json_object **request);
int tptz_run_pattern_request(struct soap *s, struct json_object **request);
// The reply writers that tests feed with answers.
int tptz_generate_json_to_xml(struct soap *s, struct json_object *answer, const char *response_tag);
int tptz_get_status_json_to_xml(struct soap *s, struct json_object *answer);
int tptz_get_presets_json_to_xml(struct soap *s, struct json_object *answer);
int tptz_set_preset_json_to_xml(struct soap *s, struct json_object *answer);
// The pan/tilt and zoom move status of a GetStatus answer's "status" object
// (0 idle, 1 moving, 2 unknown).
void tptz_status_move(const ptz_capability *c, struct json_object *status, int *pan_tilt, int *zoom);
// The token SetPreset derives from a PresetName ("" when none).
void tptz_preset_token_from_name(const char *name, uint32_t slots, char *out, size_t size);
// Set3DZoom's conversion of a point coordinate.
int tptz_3dzoom_value(float v);

#ifdef __cplusplus
}
static_assert(sizeof(ptz_capability_section) == 1188, "ptz capability");
static_assert(__builtin_offsetof(ptz_capability_section, home_mode) == 320, "home_mode");
static_assert(__builtin_offsetof(ptz_capability_section, preset_supported) == 376, "preset_supported");
static_assert(__builtin_offsetof(ptz_capability_section, tour_supported) == 388, "tour_supported");
static_assert(__builtin_offsetof(ptz_capability_section, tour_stay_time_range) == 400, "stay");
static_assert(__builtin_offsetof(ptz_capability_section, tour_recurring_duration_range) == 416, "recurring");
static_assert(__builtin_offsetof(ptz_capability_section, eflip_modes) == 500, "eflip");
static_assert(__builtin_offsetof(ptz_capability_section, reverse_modes) == 516, "reverse");
static_assert(__builtin_offsetof(ptz_capability_section, pattern_supported) == 988, "pattern");
static_assert(sizeof(ptz_basic_config) == 64 && __builtin_offsetof(ptz_basic_config, reverse_mode) == 40 &&
                  __builtin_offsetof(ptz_basic_config, eflip_mode) == 48,
              "basic config");
static_assert(sizeof(tour_item) == 1952 && __builtin_offsetof(tour_item, stay_time) == 1056 &&
                  __builtin_offsetof(tour_item, speed_pan) == 1184 && __builtin_offsetof(tour_item, speed_zoom) == 1696,
              "tour item");
#endif
