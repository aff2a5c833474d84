// Console and action parameters: the first byte chooses the command
// ("sd_card plug_status", "hd_manage format", "storage_v2" dbg, show,
// show_file and search, the "format_hd" value), the rest is its JSON text.
// No disk table and no bus: every command must refuse or do nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <json-c/json.h>

#include "platform/msg.h"
#include "storage/card/stg_console.h"
#include "storage/card/stm_log.h"
#include "storage/storage_api.h"
#include "storage/storage_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        msg_set_debug_level(STM_LOG_MODULE, 99);
        msg_set_debug_level(3, 99);
        freopen("/dev/null", "w", stdout);
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    json_object *o = json_tokener_parse(text.c_str());
    if (!o)
        o = json_object_new_string(text.c_str());
    switch (data[0] % 7) {
    case 0: plug_status_update(o); break;
    case 1: hd_manage_format(o); break;
    case 2: StgConsole_Dbg(o); break;
    case 3: StgConsole_Show(o); break;
    case 4: StgConsole_ShowFile(o); break;
    case 5: StgConsole_Search(o); break;
    default: format_hd_action(nullptr, o); break;
    }
    json_object_put(o);
    return 0;
}
