// The ONVIF server: module "onvif" and its data model, the globals that every
// service shares (scopes, media2 switch), WS-Discovery and the utilities of
// the service handlers. Everything runs on the event-loop thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ONVIF_DIS_MODE_PATH "/onvif/dis_mode"
#define ONVIF_FUNCTION_PATH "/onvif/function"

// MSG_ALARM_ONVIF_EVENT (0x7009, platform/msg.h) feeds the event status
// table: onvif/onvif_events.h.

typedef struct __attribute__((packed)) OnvifProfile {
    char name[16];
    char token[16];
    char vsconf[16];
    char veconf[16];
    char asconf[16];
    char aeconf[16];
    char rtsp_uri[16];
    uint8_t fixed;
} OnvifProfile;

typedef struct __attribute__((packed)) OnvifVsConf {
    char name[32];
    char token[16];
    char sToken[16];
    int32_t uCount;
    int32_t bX, bY, bW, bH;
} OnvifVsConf;

typedef struct __attribute__((packed)) OnvifAsConf {
    char name[32];
    char token[16];
    char sToken[16];
    int32_t uCount;
} OnvifAsConf;

typedef struct __attribute__((packed)) OnvifDisMode {
    int32_t mode;   // 0 discoverable, 1 not discoverable
} OnvifDisMode;

typedef struct __attribute__((packed)) OnvifFunction {
    uint32_t onvif_support_media2;   // switch
} OnvifFunction;

// ---- module

void onvif_data_model(void);
void onvif_main(void);
int soap_init_global(void);
int onvif_init(void);
int onvif_start(void);
int onvif_status_cb(uint32_t id, const void *data, uint32_t len);
int onvif_dms_cmd_msg_cb(uint32_t id, const void *data, uint32_t len);
// Set at initialisation from /onvif/function.
extern int g_onvif_media2;

// ---- scopes

enum { ONVIF_SCOPE_FIXED = 5, ONVIF_SCOPE_SIZE = 128, ONVIF_CONFIG_SCOPES_MAX = 2 };
extern char onvif_scope_table[ONVIF_SCOPE_FIXED][ONVIF_SCOPE_SIZE];

typedef struct onvif_list {
    struct onvif_list *next;
    void *data;
} onvif_list;

// Scopes added by clients (texts of ONVIF_SCOPE_SIZE bytes, newest first).
extern onvif_list *onvif_config_scope_list;
extern onvif_list *g_sub_list;

// ---- utilities: 0 or -1 unless said otherwise

int onvif_get_ip_str(char *out, size_t size);
int onvif_get_wan_dev_name(char *out, size_t size);
int onvif_get_mac_str(char *out, size_t size, int with_separators);
uint32_t onvif_get_mtu(void);
uint32_t onvif_get_netmask(void);   // network order, 0 when unreadable
int onvif_get_ifname_by_index(int index, char *out, size_t size);
int onvif_ip_to_str(uint32_t host_order, char *out, size_t size);
int onvif_get_dis_mode(void);
int onvif_set_dis_mode(int flag);
int onvif_base64_encode_alloc(const void *data, size_t n, char **out);
int onvif_base64_decode_alloc(const char *text, size_t n, unsigned char **out, size_t *out_len);
int onvif_list_push(onvif_list **list, void *data);
int onvif_list_count(const onvif_list *list);
typedef int (*onvif_list_cmp)(const void *a, const void *b);   // 0 when equal
onvif_list *onvif_list_remove(onvif_list **list, const void *data, onvif_list_cmp cmp);
void onvif_list_free(onvif_list **list, void (*free_fn)(void *));
int register_ptrs_to_free(void *ptr, void **table, int slots);
void *malloc_and_register(size_t size, void **table, int slots);
void onvif_free_registered(void **table, int slots);
int64_t onvif_mktime_utc(int year, int month, int day, int hour, int minute, int second);
typedef struct onvif_endpoint {
    char host[128];
    uint16_t port;
    char path[128];
} onvif_endpoint;
int onvif_parse_endpoint(const char *text, onvif_endpoint *out);
int smart_ip_timer_start(void);
int smart_ip_change_to_static(void *timer);

// ---- WS-Discovery

#define ONVIF_DISCV_GROUP "239.255.255.250"
enum { ONVIF_DISCV_PORT = 3702 };
#define ONVIF_ENDPOINT_PREFIX "uuid:3fa1fe68-b915-4053-a3e1-"
// The device service's fixed host name (GetHostname, SetHostname).
#define ONVIF_HOSTNAME "hostname"

struct soap;
int onvif_discv_start(void);
void onvif_discv_stop(void);
void onvif_discv_close(void);
int onvif_discover_handle(int fd);
// Whether a Probe is answered: a multicast one always; a unicast one not
// when its MessageID was answered in the last ONVIF_PROBE_REPEAT_MS, nor
// beyond ONVIF_PROBE_PER_SECOND of its source (after a burst of
// ONVIF_PROBE_BURST). 1 answer, 0 drop. Event-loop thread; the reset is for
// tests.
#define ONVIF_PROBE_REPEAT_MS 10000
#define ONVIF_PROBE_PER_SECOND 3
#define ONVIF_PROBE_BURST 3
#define ONVIF_PROBE_IDS 64
#define ONVIF_PROBE_SOURCES 32
int onvif_probe_admit(const char *message_id, uint32_t source, int unicast, uint64_t now_ms);
void onvif_probe_admit_reset(void);
int soap_wsdd_probe_handle(struct soap *s);
int soap_wsdd_handle_register(void);
int soap_wsdd_hello(struct soap *s);
int onvif_hello(void);
// "uuid:3fa1fe68-b915-4053-a3e1-" and the MAC's twelve lower-case digits.
int onvif_endpoint_address(char *out, size_t size);
// A device scope (fixed ones, then the clients') matches a probe scope.
int onvif_scope_matches(const char *probe_scope);

// ---- device service

struct onvif_buf;
struct tm;
int soap_tds_handle_register(void);
// The setters: pass-through rows, the first ones registered.
int onvif_tds_passthrough_register(void);
// The device's fixed "tds:Capabilities"; *with_ns 1 adds its xmlns attribute.
int soap_out_tds_capabilities(struct onvif_buf *b, const int *with_ns);
int soap_out_date_time_element(struct onvif_buf *b, const struct tm *t);

// ---- service capability records (constant after start; the device I/O
// record gains its two audio flags from /function/module_spec)

typedef struct onvif_trt_cap {
    int32_t max_num_of_profiles, rtp_multicast, rtp_tcp, rtp_rtsp_tcp, non_aggregate_control, no_rtsp_streaming,
        snapshot_uri, rotation, video_source_mode, osd;
} onvif_trt_cap;
typedef struct onvif_tmd_cap {
    uint8_t video_sources, video_outputs, audio_sources, audio_outputs, relay_outputs, serial_ports, digital_inputs;
    uint32_t digital_input_options;
} onvif_tmd_cap;
typedef struct onvif_tev_cap {
    int32_t ws_subscrip_policy_support, ws_pull_point_support, ws_pause_subscrip_manager_if, max_notify_producers,
        max_pull_points, persistent_notify_storage;
} onvif_tev_cap;
typedef struct onvif_tan_cap {
    int32_t rule_support, analytics_module, cell_based_scene_descrip;
} onvif_tan_cap;
extern onvif_trt_cap g_trt_cap;
extern onvif_tmd_cap g_tmd_cap;
extern onvif_tev_cap g_tev_cap;
extern onvif_tan_cap g_tan_cap;
const onvif_trt_cap *onvif_get_trt_cap(void);
const onvif_tev_cap *onvif_get_tev_cap(void);
const onvif_tan_cap *onvif_get_tan_cap(void);
// Non-zero when a PTZ capability record could be read (once per process);
// the record and the rest of the PTZ service: onvif/onvif_ptz.h.
struct ptz_capability;
int onvif_get_ptz_capability(const struct ptz_capability **record);
int onvif_ptz_supported(void);
int onvif_ptz_has_zoom(void);
int onvif_ptz_has_pattern(void);
// Capability element writers: *with_ns 1 adds the service's xmlns attribute.
int soap_out_trt_capabilities(struct onvif_buf *b, const int *with_ns);
int soap_out_tmd_capabilities(struct onvif_buf *b, const int *with_ns);
int soap_out_tev_capabilities(struct onvif_buf *b, const int *with_ns);
int soap_out_tan_capabilities(struct onvif_buf *b, const int *with_ns);
int soap_out_timg_capabilities(struct onvif_buf *b, const int *with_ns);
int soap_out_tr2_capabilities(struct onvif_buf *b, const int *with_ns);
int soap_out_tptz_capabilities(struct onvif_buf *b, const int *with_ns);

#ifdef __cplusplus
}
static_assert(sizeof(OnvifProfile) == 113, "onvif profile");
static_assert(sizeof(OnvifVsConf) == 84, "onvif vsconf");
static_assert(sizeof(OnvifAsConf) == 68, "onvif asconf");
static_assert(sizeof(OnvifDisMode) == 4, "onvif dis_mode");
static_assert(sizeof(OnvifFunction) == 4, "onvif function");
#endif
