// The one root under which every fixed path of the system lives.
//
// On the device the root is empty and "/etc/default" is opened as it stands.
// On a PC the environment variable ORVA_ROOT names a folder that stands for
// the device's file system, so several cameras run side by side and none of
// them ever touches the host's /etc, /tmp, /proc or /sys.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// The root in use: ORVA_ROOT read once, without a trailing "/"; "" when unset.
const char *orva_root(void);

// Tests only: replace the root for the rest of the process (NULL or "" = none).
void orva_set_root(const char *root);

// Maps an absolute system path ("/tmp/monitor_ready") into `out`. Returns the
// length written, or -1 when `abs` is not absolute or `out` is too small.
int orva_path(const char *abs, char *out, size_t size);

// System V IPC key of this root for one of the system's base keys (the log
// areas 0x6c7bb..0x6c7be, the data-store blob ...). An empty root gives the
// base key itself, as on the device; any other root a key derived from both,
// so instances on different roots never share a segment.
key_t orva_ipc_key(key_t base);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

// C++ convenience: the mapped path as a string.
std::string orva_path(std::string_view abs);
#endif

#ifdef __cplusplus
extern "C" {
#endif
// Base System V keys of the system (before orva_ipc_key).
enum {
    ORVA_IPC_DS_BLOB = 0x6c7c0,   // data-store blob segment and its semaphore
};
#ifdef __cplusplus
}
#endif
