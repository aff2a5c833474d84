// What the test cameras' registration lists share: the "e2e" console object
// on MSG_DMS_CMD, and a command that runs one JSON request through the data
// store's front end with the rights it is given.
#pragma once

#include <cstdio>
#include <cstring>

#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"
#include "platform/dms_cmd.h"
#include "platform/jso.h"
#include "platform/msg.h"

namespace e2e {

// {"rights": n, "request": {...}}: prints the compact answer.
inline int cmd_request(json_object *param)
{
    int64_t rights = 0;
    json_object *request = jso_get(param, "request");
    if (jso_obj_get_int(param, "rights", &rights) != 0 || !request) {
        std::puts("usage: request {\"rights\": n, \"request\": {...}}");
        return DS_ERR_BAD_REQUEST;
    }
    const char *text = jso_to_string_origin(request);
    json_object *answer = ds_handle_text(text, std::strlen(text), static_cast<uint16_t>(rights));
    std::puts(answer ? jso_to_string_origin(answer) : "(no answer)");
    json_object_put(answer);
    return 0;
}

inline dms_cmd_table g_cmd_table;
inline dms_cmd_object g_cmd_object;

inline int cmd_handler(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &g_cmd_object);
}

// Runs from the registration constructor: `cmds` stay the "e2e" object's
// only table for the life of the process.
inline void attach_console(const dms_cmd_entry *cmds, int count)
{
    g_cmd_table = {"e2e", cmds, count};
    g_cmd_object = {"e2e", &g_cmd_table, 1};
    msg_attach_handler(MSG_DMS_CMD, cmd_handler);
}

}  // namespace e2e
