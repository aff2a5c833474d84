// The module `debug_tools` (core dumps on request, kept once asked for) and
// the network-services group `nsd` (stop order of its members, the
// "device_info" get hooks, the "debug" console, automatic time at start).
// Callbacks run on the main event loop.
#pragma once

#include <stdint.h>

#include "core/datastore/ds_request.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DEBUG_TOOLS_COREDUMP_PATH "/debug_tools/coredump"

typedef struct __attribute__((packed)) DebugToolsCoredump {
    int32_t enabled;
} DebugToolsCoredump;

void debug_tools_register(void);
int debug_tools_init(void);
int debug_tools_coredump_start(void);
int update_core_dump_config(void);
int enable_core_dump(void);
// The SIGUSR1 handler: wakes the loop, which enables and saves.
void core_dump_debug_signal_handle(int signo);
// 1 once core dumps were enabled (by the setting or the signal).
int debug_tools_signal_enabled(void);

// The members of `nsd`, in their order.
#define NSD_MEMBERS                                                                                                  \
    "zdpd zmpd mactool wirelesstool nifc dhcpc dhcps httpd sntpc ztntp onvif system miniupnpc upgrade telemetry "   \
    "cloud_iot remote_debugger ffs"

void nsd_register(void);
int nsd_init(void);
int nsd_start(void);
int nsd_stop(void);
int nsd_info_get(ds_request *req, struct json_object *answer);
int nsd_basic_info_get(ds_request *req, struct json_object *answer);
int nsd_ffs_info_get(ds_request *req, struct json_object *answer);
int nsd_get_dns_server(uint32_t *pri, uint32_t *snd);
int nsd_cmd_msg_handler(uint32_t id, const void *data, uint32_t len);

#ifdef __cplusplus
}
static_assert(sizeof(DebugToolsCoredump) == 4, "debug_tools coredump");
#endif
