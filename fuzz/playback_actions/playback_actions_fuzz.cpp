// Parameters of the "playback", "dulo_playback", "media" and
// "system"."get_user_id" actions: the first byte chooses the action, the
// rest is its JSON value. Without a card every action must refuse cleanly
// or answer; the registry stays consistent across inputs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <json-c/json.h>

#include "core/datastore/ds_request.h"
#include "platform/msg.h"
#include "storage/card/stm_log.h"
#include "storage/playback/pb_search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        msg_set_debug_level(STM_LOG_MODULE, 99);
        freopen("/dev/null", "w", stdout);
        pb_lanes_init();
        pb_set_enabled(1);
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;
    unsigned count = 0;
    while (pb_action_handler(count, nullptr, nullptr))
        count++;
    pb_action_fn fn = pb_action_handler(data[0] % count, nullptr, nullptr);
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    json_object *param = json_tokener_parse(text.c_str());
    if (!param)
        param = json_object_new_string(text.c_str());
    ds_request req;
    memset(&req, 0, sizeof req);
    req.answer = json_object_new_object();
    fn(&req, param);
    fn(nullptr, param);
    json_object_put(req.answer);
    json_object_put(param);
    if (client_id_to_seq(seq_to_client_id(1)) != 1 && seq_to_client_id(1) != 0)
        __builtin_trap();
    return 0;
}
