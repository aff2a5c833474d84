// Region list replacement with a backup (region_list.h).
#include "camera/region_list.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/datastore/ds_request.h"
#include "platform/jso.h"
#include "platform/msg.h"

// The tag is printed through a "%s" joined in front of the format, so fmt has to be a string
// literal.
#define RL_LOG(lg, level, fmt, ...)                                                                                \
    msg_debug((lg)->module, (lg)->submodule, (level), __func__, __LINE__, "%s" fmt, (lg)->tag, ##__VA_ARGS__)

namespace {

// {"method": "add", module: {"table": table, "name": names, "para": paras}};
// takes the two arrays in every case.
json_object *add_request(const char *module, const char *table, json_object *names, json_object *paras)
{
    JsoPtr req(jso_new_obj());
    json_object *body = jso_new_obj();
    if (!req || !body || jso_add_string(req.get(), "method", "add") != 0 || jso_add_obj(req.get(), module, body) != 0) {
        // The body is freed by hand only while the request does not hold it; once attached, it
        // goes away with req.
        if (!req || !jso_get(req.get(), module))
            json_object_put(body);
        json_object_put(names);
        json_object_put(paras);
        return nullptr;
    }
    if (jso_add_string(body, "table", table) != 0) {
        json_object_put(names);
        json_object_put(paras);
        return nullptr;
    }
    if (jso_add_obj(body, "name", names) != 0) {
        json_object_put(names);
        json_object_put(paras);
        return nullptr;
    }
    // From here the names belong to the body, so a failure frees just the parameters.
    if (jso_add_obj(body, "para", paras) != 0) {
        json_object_put(paras);
        return nullptr;
    }
    return req.release();
}

// Runs one request through the front end with full rights; its error code.
int run_request(json_object *request)
{
    // The request goes through its text form, and the length passed leaves out the terminator.
    const char *text = jso_to_string_origin(request);
    if (!text)
        return DS_ERR_INTERNAL;
    json_object *answer = ds_handle_text(text, std::strlen(text), 7);
    // No answer, or one without "error_code", counts as an internal error, so 0 is returned only
    // when the answer says so.
    int64_t code = DS_ERR_INTERNAL;
    if (!answer || jso_obj_get_int(answer, "error_code", &code) != 0)
        code = DS_ERR_INTERNAL;
    json_object_put(answer);
    return static_cast<int>(code);
}

void del_section(ds_section_node *s, void *)
{
    // Unlinked from its table first, then freed.
    ds_del_section(s);
    ds_free_section(s);
}

// Returns a new object owned by the caller, or null with nothing left behind.
json_object *region_json(const RegionListEntry &e)
{
    json_object *o = jso_new_obj();
    if (!o)
        return nullptr;
    if (jso_add_int(o, "x_coor", e.x) || jso_add_int(o, "y_coor", e.y) || jso_add_int(o, "width", e.w) ||
        jso_add_int(o, "height", e.h)) {
        json_object_put(o);
        return nullptr;
    }
    return o;
}

} // namespace

// Replaces the sections of a table by the given regions and returns 0 or an error code. Both the
// add request and the one that restores the backup are built before anything is deleted, so a
// failure while building them leaves the old list untouched.
extern "C" int region_list_replace(const RegionListLog *log, const char *module, const char *table,
                                   const RegionListEntry *backup, int backup_count, json_object *given)
{
    RL_LOG(log, 1, "construct add json.");
    json_object *bnames = jso_new_array();
    json_object *bparas = jso_new_array();
    if (!bnames || !bparas) {
        json_object_put(bnames);
        json_object_put(bparas);
        return DS_ERR_ILLEGAL_METHOD;
    }
    if (backup_count > 0)
        RL_LOG(log, 1, "list is not empty, need delete and backup.");
    for (int i = 0; i < backup_count; i++) {
        json_object *n = json_object_new_string(backup[i].name);
        if (!n) {
            json_object_put(bnames);
            json_object_put(bparas);
            return DS_ERR_INTERNAL;
        }
        // Names and parameters are added in step, because the request pairs them by position.
        json_object *o = region_json(backup[i]);
        if (jso_array_add(bnames, n) != 0 || !o || jso_array_add(bparas, o) != 0) {
            json_object_put(o);
            json_object_put(bnames);
            json_object_put(bparas);
            return DS_ERR_ILLEGAL_METHOD;
        }
    }
    RL_LOG(log, 1, "%d entries back up", backup_count);
    // Takes over both arrays, even when it fails, so they are not released here.
    JsoPtr recover(add_request(module, table, bnames, bparas));
    if (!recover)
        return DS_ERR_ILLEGAL_METHOD;
    RL_LOG(log, 1, "recover package json is %s", jso_to_string_origin(recover.get()));

    json_object *names = jso_new_array();
    if (!names)
        return DS_ERR_ILLEGAL_METHOD;
    const size_t k = jso_array_length(given);
    for (size_t i = 0; i < k; i++) {
        // New names count from 1: two regions for a table "area" become "area_1" and "area_2",
        // whatever the old sections were called.
        std::string n = std::string(table) + "_" + std::to_string(i + 1);
        json_object *s = json_object_new_string(n.c_str());
        if (!s || jso_array_add(names, s) != 0) {
            json_object_put(s);
            json_object_put(names);
            return DS_ERR_INTERNAL;
        }
    }
    // add_request consumes a reference in every case, so an extra one is taken and the caller
    // keeps its own.
    JsoPtr add(add_request(module, table, names, json_object_get(given)));
    if (!add)
        return DS_ERR_ILLEGAL_METHOD;
    RL_LOG(log, 1, "add package json is %s", jso_to_string_origin(add.get()));

    // The old sections go first, as the new names may equal theirs. From here on the old list
    // exists only in the recover request.
    ds_foreach_table_section(module, table, del_section, nullptr);
    RL_LOG(log, 1, "Handle add context.");
    int code = 0;
    if (k) {
        code = run_request(add.get());
    } else {
        // Nothing to add: the emptied list is announced as the add would have.
        uint8_t msg[4 + DS_BLOB_ID_LEN];
        const uint32_t one = 1;
        std::memcpy(msg, &one, 4);
        ds_calc_blob_id(("/" + std::string(module) + "/" + table).c_str(), msg + 4);
        msg_send(MSG_DS_CHANGE_NOTICE, msg, sizeof msg);
    }
    if (code != 0) {
        // A failed add may have left some sections behind, so the table is emptied again before
        // the backup is put back. The add's error is returned even when the restore succeeds.
        ds_foreach_table_section(module, table, del_section, nullptr);
        if (backup_count > 0 && run_request(recover.get()) != 0)
            RL_LOG(log, 3, "Recover handle ERROR.");
    }
    return code;
}
