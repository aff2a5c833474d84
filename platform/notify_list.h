// The detectors' notify-list paths: each detector module registers the
// data-store path of its notify list (its push switch is the list's third
// 32-bit word); the cloud services walk the registered paths in order.
//
// Threads: paths are registered by module init and start on the event loop
// and read there; no lock.
#pragma once

#include "platform/list.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { NOTIFY_LIST_PATH_MAX = 127 };

typedef struct notify_list_path_node {
    list_head links;
    char path[NOTIFY_LIST_PATH_MAX + 1];
} notify_list_path_node;

// The registered paths, in registration order (nodes notify_list_path_node).
extern list_head notify_list_path_root;

// 0; -1 for a missing or over-long path or short memory. A path already
// registered is kept once (0).
int register_notify_list_path(const char *path);
// Removes one path (a detector that is stopped for good); 0, -1 when absent.
int unregister_notify_list_path(const char *path);

#ifdef __cplusplus
}
#endif
