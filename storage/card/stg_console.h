// The store's debug console, command object "storage_v2" on message 36:
// dumps of the disk manager, the card files and the in-memory index,
// searches, and the disk manager and index driven by hand. Runs on the
// event loop; StgMod_Init attaches it and StgMod_Exit detaches it.
#pragma once

#include <stdint.h>

#include <json-c/json.h>

#ifdef __cplusplus
extern "C" {
#endif

int StgConsole_Attach(void);
void StgConsole_Detach(void);
int StgConsole_Handle(uint32_t id, const void *data, uint32_t len);
// The command handlers, for tests.
int StgConsole_Dbg(json_object *param);
int StgConsole_Show(json_object *param);
int StgConsole_ShowFile(json_object *param);
int StgConsole_Search(json_object *param);
// Adds `count` test events to file `file_id` from time `t`; the last end
// time, or -1.
int64_t StgConsole_AddEvents(int file_id, int count, uint32_t t);
// Parses "%d-%d-..." of exactly `n` numbers; 0 or -1.
int stg_parse_dash_ints(const char *text, int n, int64_t *out);
void IndxMem_ShowInitInfo(void);
void IndxMem_ShowMemFiles(void);

#ifdef __cplusplus
}
#endif
