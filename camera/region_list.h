// Replacing the content of a region list table in one step: what the list
// holds is kept as a backup request, the list is emptied, the new regions
// are added through the data store's front end with full rights, and when
// the add is refused the backup is added again, so a refused request leaves
// the old regions in place. Used by the privacy-cover regions and by the
// area-compensation and white-balance region lists. Event loop only.
#pragma once

#include <stdint.h>

#include <json-c/json.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RegionListLog {
    int module, submodule;
    const char *tag;   // "[COVER]", "[IMAGE]"
} RegionListLog;

// One stored region for the backup: its section name and its
// {"x_coor", "y_coor", "width", "height"}.
typedef struct RegionListEntry {
    char name[64];
    int32_t x, y, w, h;
} RegionListEntry;

// Replaces the sections of `module`'s list `table` by the regions of the
// array `given` (named table_1 .. table_K), backing up the `backup_count`
// entries of `backup`. Returns 0, the add's error code (after restoring the
// backup), -40103 when a JSON object or array cannot be made, -40101 for a
// string.
int region_list_replace(const RegionListLog *log, const char *module, const char *table,
                        const RegionListEntry *backup, int backup_count, json_object *given);

#ifdef __cplusplus
}
#endif
