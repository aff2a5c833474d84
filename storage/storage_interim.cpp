// Interim form of the storage services (see storage_interim.h): no
// playback or download yet. Replaced in place by the storage subsystem; the
// storage models are its own already (storage_api.cpp), the record plan is
// storage/record/record_plan.cpp.
#include "storage/storage_interim.h"

#include "platform/msg.h"
#include "storage/storage_api.h"

#define STM_LOG(level, ...) msg_debug(3, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

int not_available()
{
    STM_LOG(2, "[STM]Storage is not available.");
    return -1;
}

} // namespace

extern "C" void storage_interim_register(void)
{
    storage_models_register();
}

// Without a card storage is not set up: no client record can be made.
extern "C" int stg_playback_attach(int, AvdmWakeCallback, void *)
{
    return -1;
}

extern "C" int stg_playback_dettach(int)
{
    return -1;
}

extern "C" int stg_playback_startplay(StgPlayRequest *)
{
    return not_available();
}

extern "C" int stg_download_attach(int, AvdmWakeCallback, void *)
{
    return -1;
}

extern "C" int stg_download_dettach(int)
{
    return -1;
}

extern "C" int stg_download_startdownload(StgPlayRequest *)
{
    return not_available();
}

extern "C" int stg_playback_pause(int client_id)
{
    STM_LOG(2, "[STM]Client Id %d pause failed.", client_id);
    return -1;
}

extern "C" int stg_playback_get_next_unit(int, AvdmUnitCursor *cursor, AvdmUnitDesc *desc)
{
    if (!cursor || !desc)
        return -1;
    return -2;
}

extern "C" int stg_download_get_next_unit(int client_id, AvdmUnitCursor *cursor, AvdmUnitDesc *desc)
{
    return stg_playback_get_next_unit(client_id, cursor, desc);
}
