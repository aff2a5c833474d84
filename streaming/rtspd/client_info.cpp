// The RTSP client list: how many sessions the server has and who they are.
// Runs on the event loop.
#include "streaming/rtspd/client_info.h"

#include <cstdio>

#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"
#include "platform/jso.h"
#include "platform/msg.h"

// Answers two read-only data store actions, the number of RTSP clients and a list of them, through
// callbacks that the RTSP server installs. Each handler takes the shared source pointer, calls its
// functions, builds a JSON tree and passes it to one helper that hangs it under "client_info" in
// the answer. Without a source both handlers fail with DS_ERR_INTERNAL, so the actions can be
// registered before any server runs. Nothing is cached: each call asks the source anew.
#define CLIENT_INFO_LOG(level, ...) msg_debug(1, 19, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

const RtspClientSource *g_source;

// Read-only actions: every signed-in account may use them.
constexpr uint16_t k_allow_read = DS_ACCESS_GUEST | DS_ACCESS_ADMIN | DS_ACCESS_ROOT;

// Adds "client_info": value to the answer (the adder owns value either
// way). 0 or -40103.
int add_client_info(ds_request *req, json_object *value)
{
    if (!value)
        return DS_ERR_ILLEGAL_METHOD;
    return jso_add_obj(req->answer, "client_info", value) == 0 ? 0 : DS_ERR_ILLEGAL_METHOD;
}

}  // namespace

extern "C" void client_info_set_source(const RtspClientSource *source)
{
    g_source = source;
}

// Needs only session_count, so a source without the slot functions still serves this action.
extern "C" int get_client_num_handle(ds_request *req, json_object *params)
{
    const RtspClientSource *src = g_source;
    if (!req || !req->answer || !params || !src || !src->session_count)
        return DS_ERR_INTERNAL;
    json_object *info = jso_new_obj();
    if (!info || jso_add_int(info, "client_num", src->session_count()) != 0) {
        jso_free_obj(info);
        return DS_ERR_ILLEGAL_METHOD;
    }
    return add_client_info(req, info);
}

extern "C" int get_client_handle(ds_request *req, json_object *params)
{
    const RtspClientSource *src = g_source;
    if (!req || !req->answer || !params || !src || !src->slot_count || !src->read_slot)
        return DS_ERR_INTERNAL;
    int64_t start = 0, max = 0;
    if (jso_obj_get_int(params, "start_index", &start) != 0 || jso_obj_get_int(params, "max_num", &max) != 0)
        return DS_ERR_UNSUPPORTED;
    if (start < 0 || max < 0) {
        CLIENT_INFO_LOG(2, "[RTSP]start_index: %d, max_num: %d", (int)start, (int)max);
        return DS_ERR_UNSUPPORTED;
    }
    json_object *list = jso_new_array();
    if (!list)
        return DS_ERR_ILLEGAL_METHOD;
    // The table is not locked across the loop, so a client that joins or leaves meanwhile may or
    // may not be listed, and the list can disagree with get_client_num.
    const int slots = src->slot_count();
    int64_t n = 0;
    for (int i = 0; i < slots; i++) {
        RtspClientEntry e{};
        if (src->read_slot(i, &e) != 1)
            continue;
        n++;
        if (n > start + max)
            break;
        if (n < start)
            continue;
        json_object *c = jso_new_obj();
        char name[32];
        // The number counts occupied slots, not table indexes: with start_index 0, max_num 5 and
        // only slots 0 and 2 in use, the names are client_1 and client_2.
        std::snprintf(name, sizeof name, "%s_%d", "client", (int)n);
        // Ends the three texts whatever the source copied, because they are read as C strings
        // below.
        e.ip[sizeof e.ip - 1] = 0;
        e.uuid[sizeof e.uuid - 1] = 0;
        e.model[sizeof e.model - 1] = 0;
        if (!c || jso_add_string(c, "connect_type", "local") != 0 || jso_add_string(c, "ip", e.ip) != 0 ||
            jso_add_string(c, "uuid", e.uuid) != 0 || jso_add_string(c, "model", e.model) != 0) {
            // At this point c belongs to no tree, so freeing list alone would leak it.
            jso_free_obj(c);
            jso_free_obj(list);
            return DS_ERR_ILLEGAL_METHOD;
        }
        json_object *item = jso_new_obj();
        if (!item) {
            jso_free_obj(c);
            jso_free_obj(list);
            return DS_ERR_ILLEGAL_METHOD;
        }
        // Each adder owns what it is given, also when it fails.
        if (jso_add_obj(item, name, c) != 0) {
            // The adder has already taken c; freeing it here as well would be a double free.
            jso_free_obj(item);
            jso_free_obj(list);
            return DS_ERR_ILLEGAL_METHOD;
        }
        if (jso_array_add(list, item) != 0) {
            jso_free_obj(list);
            return DS_ERR_ILLEGAL_METHOD;
        }
    }
    json_object *info = jso_new_obj();
    if (!info) {
        jso_free_obj(list);
        return DS_ERR_ILLEGAL_METHOD;
    }
    if (jso_add_obj(info, "client", list) != 0) {
        jso_free_obj(info);
        return DS_ERR_ILLEGAL_METHOD;
    }
    return add_client_info(req, info);
}

extern "C" int client_info_init(void)
{
    int failed = 0;
    failed |= ds_register_action_ex("client_info", "get_client_num", get_client_num_handle, k_allow_read);
    failed |= ds_register_action_ex("client_info", "get_client", get_client_handle, k_allow_read);
    return failed ? -1 : 0;
}
