// The script tool, ZMP application 0x10: runs a script of the root's
// "/etc/scripts" with the station's parameters (split at blanks, never a
// shell) on the idle worker and sends its output back on the session that
// asked, through a datagram socket the tool sends to itself, so that only
// the event loop writes to the TLS session. One script at a time.
#pragma once

#include <stdint.h>

#include "devmgmt/factory/zmpd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZMPD_UDS_PATH "/tmp/zmpd_uds_name"
#define ZMPD_SCRIPTS_DIR "/etc/scripts"

// Sets up the result socket (event loop). 0 or -1.
int script_uds_init(void);
// ZmpAppHandler of application 0x10.
int script_tool_handle(uint8_t *payload, int len, uint8_t *reply, ZmpLaterCallback *later);

#ifdef __cplusplus
}
#endif
