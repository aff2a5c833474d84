// The JSON front end of the data store: method parsing, the rights checks,
// the five method handlers and the answers.
//
// Runs on the caller's thread (the event loop for the HTTP server, the cloud
// client, ONVIF and the console). The tree changes of "add" and "delete"
// belong to the event loop. Hooks and actions may edit the request, so every
// walk that calls one works on its own list of the members.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/datastore/ds_request.h"
#include "core/datastore/ds_log.h"
#include "platform/jso.h"

namespace {

bool is_object(json_object *o)
{
    return o && json_object_is_type(o, json_type_object);
}

bool is_array(json_object *o)
{
    return o && json_object_is_type(o, json_type_array);
}

// One entry of a snapshot of an object. The key is a copy, so it outlives the removal of the
// member from the request.
struct Member {
    std::string key;
    JsoPtr value;   // a reference of our own: hooks may drop it from the request
};

// Gives an empty list for null and for anything that is not an object, so callers can loop over
// the result without testing it. json_object_get takes the extra reference that JsoPtr later
// drops.
std::vector<Member> members(json_object *obj)
{
    std::vector<Member> v;
    if (!is_object(obj))
        return v;
    json_object_object_foreach(obj, key, val) {
        v.push_back(Member{key, JsoPtr(json_object_get(val))});
    }
    return v;
}

// The names of a "name" or "table" member: a string or an array of strings.
bool names_of(json_object *v, std::vector<std::string> *out)
{
    // "a" gives one name and ["a","b"] gives two; an empty array succeeds with none. One element
    // that is not a string fails the whole member, and *out may then hold the names before it.
    if (const char *s = jso_get_string_origin(v)) {
        out->push_back(s);
        return true;
    }
    if (!is_array(v))
        return false;
    size_t n = jso_array_length(v);
    for (size_t i = 0; i < n; i++) {
        const char *s = jso_get_string_origin(jso_array_get_idx(v, i));
        if (!s)
            return false;
        out->push_back(s);
    }
    return true;
}

// All or nothing: one segment outside the caller's rights refuses the section. A section without
// segments passes.
bool section_rights(const ds_request *req, ds_section_node *sec)
{
    list_for_each_entry(s, &sec->segments, ds_segment_node, link) {
        if (!ds_rights_segment(req->rights, s))
            return false;
    }
    return true;
}

// Judges a table by its template section, which works even while the table has no sections. A
// table without a template passes.
bool template_rights(const ds_request *req, ds_table_node *t)
{
    return !t->tmpl || section_rights(req, t->tmpl);
}

// ---- added sections, kept for the rollback of a failed "add"

bool added_push(ds_request *req, ds_section_node *sec)
{
    // The list is created with the first section. If this returns false the rollback does not know
    // the section, so the caller must remove it itself.
    if (!req->added) {
        req->added = jso_new_array();
        if (!req->added)
            return false;
    }
    // The section's address is stored as an integer, because the list is a JSON array. The list
    // does not own the section; added_rollback turns the number back into a pointer.
    return jso_array_add(req->added, json_object_new_int64(static_cast<int64_t>(reinterpret_cast<uintptr_t>(sec)))) ==
           0;
}

// Drops the list alone. The sections it names stay in their tables, which is what a successful
// "add" wants.
void added_release(ds_request *req)
{
    json_object_put(req->added);
    req->added = nullptr;
}

void added_rollback(ds_request *req)
{
    size_t n = jso_array_length(req->added);
    // Runs from the newest section to the oldest. The decrement sits in the condition because the
    // index is unsigned: for n = 3 it visits 2, 1, 0, and for n = 0 it does not start.
    for (size_t i = n; i-- > 0;) {
        int64_t h = 0;
        if (jso_get_int(jso_array_get_idx(req->added, i), &h) != 0 || h == 0)
            continue;
        auto *sec = reinterpret_cast<ds_section_node *>(static_cast<uintptr_t>(h));
        DS_LOG(1, "Roll back section [%s]", sec->name);
        // The section is unlinked from its table before its memory goes, otherwise the table's
        // list would still lead to it.
        ds_del_section(sec);
        ds_free_section(sec);
    }
    added_release(req);
}

// ---- get

// Adds the result under `name`, or its own member of that name for the two
// sections whose answer is a list.
int add_get_result(json_object *mans, const std::string &name, json_object *obj)
{
    // obj is handed over to this function. Here {"service_list": [...]} is answered as the list
    // itself, not as a list inside an object of the same name.
    if (name == "app_component_list" || name == "service_list") {
        json_object *inner = jso_get(obj, name.c_str());
        if (inner) {
            // inner belongs to obj, so it needs its own reference before obj is dropped, or it
            // would be freed along with it.
            json_object_get(inner);
            json_object_put(obj);
            obj = inner;
        }
    }
    return jso_add_obj(mans, name.c_str(), obj) == 0 ? 0 : DS_ERR_ILLEGAL_METHOD;
}

// The stored value of a section as JSON, after the rights check of each segment.
int section_values(const ds_request *req, ds_section_node *sec, json_object **out)
{
    // The segments add to one shared object. *out is written only on success; a refusal or failure
    // halfway drops what was collected, so the caller never gets part of a section.
    json_object *obj = nullptr;
    list_for_each_entry(s, &sec->segments, ds_segment_node, link) {
        if (!ds_rights_segment(req->rights, s)) {
            json_object_put(obj);
            DS_LOG(2, "[DS]Permission forbidden.");
            return DS_ERR_FORBIDDEN;
        }
        if (ds_segment_to_json(s, &obj) != 0) {
            json_object_put(obj);
            DS_LOG(2, "[DS]Get section data failed.");
            return DS_ERR_INTERNAL;
        }
    }
    // A section without segments is answered as an empty object rather than as a missing value.
    if (!obj)
        obj = jso_new_obj();
    if (!obj)
        return DS_ERR_ILLEGAL_METHOD;
    *out = obj;
    return 0;
}

// Answers from the section's hook if there is one, otherwise from its stored segments through
// section_values. Here an unknown section is DS_ERR_INTERNAL, whereas get_table reports an unknown
// table as DS_ERR_NOT_SUPPORTED.
int get_section(ds_request *req, const char *module, const std::string &name, json_object *mans)
{
    ds_section_node *sec = ds_lookup_section(module, name.c_str());
    if (!sec) {
        DS_LOG(2, "[DS]Section [%s] not support", name.c_str());
        return DS_ERR_INTERNAL;
    }
    json_object *obj = nullptr;
    if (sec->get_json) {
        // The hook answers instead of the stored values: it needs the hook's
        // rights as well as those of whatever segments the section has.
        if (!ds_rights_allow(req->rights, sec->hook_allow[DS_HOOK_GET_JSON]) || !section_rights(req, sec)) {
            DS_LOG(2, "[DS]Permission forbidden.");
            return DS_ERR_FORBIDDEN;
        }
        obj = jso_new_obj();
        if (!obj)
            return DS_ERR_ILLEGAL_METHOD;
        // The hook fills an object that is still owned here, so a failing hook's partial output is
        // dropped and does not reach the answer.
        if (sec->get_json(req, obj) != 0) {
            json_object_put(obj);
            DS_LOG(2, "[DS]Get section data failed.");
            return DS_ERR_INTERNAL;
        }
    } else {
        int r = section_values(req, sec, &obj);
        if (r != 0)
            return r;
    }
    return add_get_result(mans, name, obj);
}

int get_table(ds_request *req, const char *module, const std::string &name, json_object *mans)
{
    ds_table_node *t = ds_lookup_table(module, name.c_str());
    if (!t) {
        DS_LOG(2, "[DS]Table [%s] not support.", name.c_str());
        return DS_ERR_NOT_SUPPORTED;
    }
    // Both checks come before any work: the template stands for the sections' segments, and a hook
    // needs its own right on top.
    if (!template_rights(req, t) ||
        (t->get_json && !ds_rights_allow(req->rights, t->hook_allow[DS_HOOK_GET_JSON]))) {
        DS_LOG(2, "[DS]Permission forbidden.");
        return DS_ERR_FORBIDDEN;
    }
    JsoPtr arr(jso_new_array());
    if (!arr)
        return DS_ERR_ILLEGAL_METHOD;
    if (t->get_json) {
        if (t->get_json(req, arr.get()) != 0) {
            DS_LOG(2, "[DS]Get table data failed");
            return DS_ERR_INTERNAL;
        }
    } else {
        // Each section becomes an element of its own with its name as the only key, such as
        // [{"user_1": {...}}, {"user_2": {...}}], in the order of the table's list. A table
        // without sections gives [].
        list_for_each_entry(sec, &t->sections, ds_section_node, link) {
            json_object *obj = nullptr;
            int r = section_values(req, sec, &obj);
            if (r != 0)
                return r;
            json_object *elem = jso_new_obj();
            if (!elem || jso_add_obj(elem, sec->name, obj) != 0 || jso_array_add(arr.get(), elem) != 0) {
                // Without elem, obj was never handed to jso_add_obj and must be dropped here.
                if (!elem)
                    json_object_put(obj);
                return DS_ERR_ILLEGAL_METHOD;
            }
        }
    }
    // The array leaves its owner only now; every earlier return frees it together with the
    // elements collected so far.
    return jso_add_obj(mans, name.c_str(), arr.release()) == 0 ? 0 : DS_ERR_ILLEGAL_METHOD;
}

// ---- add and set

// "<table>_<decimal index>" with the index in 1..table size.
int check_section_name(const ds_table_node *t, const char *name)
{
    size_t tl = std::strlen(t->name);
    const char *p = name + tl + 1;
    // The order of the tests matters. Only after the table name has matched is name[tl] known to
    // lie within the text, and only after the "_" has matched may *p be read.
    bool shape = std::strlen(name) <= DS_SECTION_NAME_MAX && std::strncmp(name, t->name, tl) == 0 && name[tl] == '_' &&
                 *p != '\0';
    for (const char *q = p; shape && *q; q++)
        shape = *q >= '0' && *q <= '9';
    if (!shape) {
        DS_LOG(2, "[DS]Section name %s is illegal.", name);
        return DS_ERR_SECTION_NAME;
    }
    uint64_t index = 0;
    // Stops as soon as the value passes the table size, so a long row of digits cannot overflow.
    // With a size of 32, "user_33" runs 3, 33 and is refused, while "user_99999999999" stops at
    // 99. "user_0" falls below 1, and "user_007" counts as 7.
    for (const char *q = p; *q && index <= t->table_size; q++)
        index = index * 10 + static_cast<uint64_t>(*q - '0');
    if (index < 1 || index > t->table_size) {
        // The index is capped because it is printed with %d.
        DS_LOG(2, "[DS]Section index %d is out of range.", index > INT32_MAX ? INT32_MAX : static_cast<int>(index));
        return DS_ERR_SECTION_NAME;
    }
    return 0;
}

// Creates the sections that an "add" names and runs their pre-set hooks; the values are written
// later by generic_write. Created sections are recorded in req->added, so a plain error return is
// enough for the caller to roll them back.
int add_sections(ds_request *req, const std::string &module, json_object *mobj)
{
    const char *tname = jso_obj_get_string_origin(mobj, "table");
    json_object *name = jso_get(mobj, "name"), *para = jso_get(mobj, "para");
    if (!tname || !name || !para) {
        DS_LOG(2, "[DS]Request format error");
        return DS_ERR_BAD_REQUEST;
    }
    // The single form {"name": "a_1", "para": {...}} is rewritten in the request as two arrays of
    // one element, so the loop below and the later write see a single form.
    if (!is_array(name)) {
        if (!is_object(para)) {
            DS_LOG(2, "[DS]Request format error");
            return DS_ERR_BAD_REQUEST;
        }
        json_object *na = jso_new_array(), *pa = jso_new_array();
        // The new arrays take references of their own, because putting them under "name" and
        // "para" releases the request's hold on the old values.
        if (!na || !pa || jso_array_add(na, json_object_get(name)) != 0 || jso_array_add(pa, json_object_get(para)) != 0) {
            json_object_put(na);
            json_object_put(pa);
            DS_LOG(2, "[DS]Transform %s obj to array failed", module.c_str());
            return DS_ERR_ILLEGAL_METHOD;
        }
        if (jso_add_obj(mobj, "name", na) != 0 || jso_add_obj(mobj, "para", pa) != 0) {
            DS_LOG(2, "[DS]Transform %s obj to array failed", module.c_str());
            return DS_ERR_ILLEGAL_METHOD;
        }
        name = na;
        para = pa;
    } else if (!is_array(para)) {
        DS_LOG(2, "[DS]Request format error");
        return DS_ERR_BAD_REQUEST;
    }
    size_t n = jso_array_length(name);
    if (n != jso_array_length(para))
        return 0;   // paired by position: nothing to add
    // Hooks may rewrite the request: work on our own references.
    JsoPtr names(json_object_get(name)), paras(json_object_get(para));
    // An unknown table is not refused here but inside the loop, so an empty list of names succeeds
    // even then.
    ds_table_node *t = ds_lookup_table(module.c_str(), tname);
    for (size_t i = 0; i < n; i++) {
        const char *nm = jso_get_string_origin(jso_array_get_idx(names.get(), i));
        json_object *p = jso_array_get_idx(paras.get(), i);
        // Names are texts and options come in objects; anything else would
        // be dropped silently and the caller told it succeeded.
        if (!nm || !is_object(p)) {
            DS_LOG(2, "[DS]Request format error");
            return DS_ERR_BAD_REQUEST;
        }
        ds_section_node *sec = t && nm[0] ? ds_find_section_node(t, nm) : nullptr;
        if (sec) {
            // No section is created and no pre-set hook runs for it here. The caller's rights to
            // its segments are checked by generic_write.
            if (t->flags & DS_TABLE_PREALLOC)
                continue;   // a preallocated section is overwritten in place
            DS_LOG(2, "[DS]Section [%s] exist", nm);
            return DS_ERR_SECTION_EXISTS;
        }
        if (!t) {
            DS_LOG(2, "[DS]Section type %s not support.", tname);
            return DS_ERR_NOT_SUPPORTED;
        }
        // Sections added earlier in the same request count too, so a list that does not fit fails
        // at the first one too many and the earlier ones are rolled back.
        if (t->section_count >= t->table_size) {
            DS_LOG(2, "[DS]Section %s is full.", nm);
            return DS_ERR_TABLE_FULL;
        }
        int r = check_section_name(t, nm);
        if (r != 0)
            return r;
        // Nothing is created, and no hook runs, for a caller who could not
        // write the section anyway.
        if (!template_rights(req, t) ||
            (t->pre_set_json && !ds_rights_allow(req->rights, t->hook_allow[DS_HOOK_PRE_SET_JSON]))) {
            DS_LOG(2, "[DS]Add/set section forbidden.");
            return DS_ERR_FORBIDDEN;
        }
        // Creating, linking and recording are three steps. Until the record succeeds, each failure
        // has to undo the steps before it on the spot, because added_rollback cannot see the
        // section yet.
        sec = ds_alloc_section(nm);
        if (!sec)
            return DS_ERR_ILLEGAL_METHOD;
        if (ds_add_section(t, sec) != 0) {
            ds_del_section(sec);
            ds_free_section(sec);
            return DS_ERR_ILLEGAL_METHOD;
        }
        if (!added_push(req, sec)) {
            ds_del_section(sec);
            ds_free_section(sec);
            return DS_ERR_ILLEGAL_METHOD;
        }
        // The section is already linked and recorded when the hook runs, so a hook that refuses
        // only has to return its code. The final 1 is the same list flag that set_through_hooks
        // passes.
        if (t->pre_set_json) {
            r = t->pre_set_json(req, DS_METHOD_ADD, nm, p, 1);
            if (r != 0)
                return r;
        }
    }
    return 0;
}

// Hands sections with set hooks to their owners; *left says whether any
// module object is left for the generic write.
int set_through_hooks(ds_request *req, bool *left)
{
    *left = false;
    // Walks a snapshot, since hooks and the deletions below change the request. Members that are
    // not objects, such as "method", are passed over and do not count as left.
    for (Member &m : members(req->request)) {
        json_object *mobj = m.value.get();
        if (!is_object(mobj))
            continue;
        // Requests in the table form have no section names as keys, so they go to generic_write
        // untouched.
        if (jso_get(mobj, "table")) {
            DS_LOG(1, "To be supported table [%s]", m.key.c_str());
            *left = true;
            continue;
        }
        for (Member &s : members(mobj)) {
            ds_section_node *sec = ds_lookup_section(m.key.c_str(), s.key.c_str());
            // An unknown section stays in the module object, which keeps *left true and leaves it
            // to generic_write.
            if (!sec)
                continue;
            ds_table_node *t = sec->table;
            // In a list table the sections share the table's hooks; elsewhere each section has its
            // own. Hooks and their rights must come from the same place, which is why all three
            // are picked by this flag.
            int list = DS_ATTR_IS_LIST(t->attribute) ? 1 : 0;
            ds_set_json_hook pre = list ? t->pre_set_json : sec->pre_set_json;
            ds_set_json_hook set = list ? t->set_json : sec->set_json;
            const uint16_t *allow = list ? t->hook_allow : sec->hook_allow;
            if (!pre && !set)
                continue;
            // The rights for both hooks and for the segments are settled before the first hook
            // runs, so a refused caller triggers neither.
            if ((pre && !ds_rights_allow(req->rights, allow[DS_HOOK_PRE_SET_JSON])) ||
                (set && !ds_rights_allow(req->rights, allow[DS_HOOK_SET_JSON])) || !section_rights(req, sec)) {
                DS_LOG(2, "[DS]Add/set section forbidden.");
                return DS_ERR_FORBIDDEN;
            }
            // A pre-set hook only looks at or edits the value. Without a set hook the section
            // stays in the request and is still written by generic_write.
            if (pre) {
                int r = pre(req, DS_METHOD_SET, s.key.c_str(), s.value.get(), list);
                if (r != 0) {
                    DS_LOG(2, "[DS]Callback set json failed");
                    return r;
                }
            }
            if (set) {
                int r = set(req, DS_METHOD_SET, s.key.c_str(), s.value.get(), list);
                if (r != 0) {
                    DS_LOG(2, "[DS]Callback set json failed");
                    return r;
                }
                // The set hook has taken over the storing, so the section leaves the request and
                // generic_write does not write it a second time.
                jso_obj_del(mobj, s.key.c_str());
            }
        }
        // mobj is still valid after its removal from the request because m holds a reference.
        if (json_object_object_length(mobj) == 0) {
            DS_LOG(1, "No more for module [%s]", m.key.c_str());
            jso_obj_del(req->request, m.key.c_str());
        } else {
            *left = true;
        }
    }
    if (!*left)
        DS_LOG(1, "No more to handle");
    return 0;
}

// Writes what is left of the request in a fixed order: convert, check rights, compare, check data,
// commit, notify. Each step before the commit may end the call with nothing stored.
int generic_write(ds_request *req)
{
    ds_bin_area *area = nullptr;
    if (ds_to_multi_bin(req->request, &area, 1) != 0) {
        DS_LOG(2, "[DS]Get diff data failed.");
        return DS_ERR_INTERNAL;
    }
    // Frees the area on every return below, the early ones included.
    std::unique_ptr<ds_bin_area, void (*)(ds_bin_area *)> owner(area, ds_free_bin);
    // Rights before anything else: a caller who may not write a segment does
    // not learn either whether its value equals the stored one.
    for (uint32_t off = 0; off + DS_ENTRY_HEADER <= area->size; off += ds_entry_span(area->data + off)) {
        const uint8_t *e = area->data + off;
        if (DS_ENTRY_TYPE(e) != DS_ENTRY_VALUE_TYPE)
            continue;
        if (!ds_rights_segment(req->rights, ds_segment_by_index(DS_ENTRY_SEGMENT(e)))) {
            DS_LOG(2, "[DS]Add/set section forbidden.");
            return DS_ERR_FORBIDDEN;
        }
    }
    // A "set" that changes nothing ends here: no data check, no commit, no save and no
    // notification. An "add" goes on even with equal values.
    if (req->method == DS_METHOD_SET && !ds_bin_differs(area))
        return 0;
    int r = ds_check_data(area);
    if (r != 0)
        return r;
    // The commit's result decides whether the user configuration is saved. The notification below
    // goes out either way, and only after the commit, so the stored values are already the new
    // ones.
    if (ds_commit_bin(area))
        ds_save_usr_cfg();
    do_srvcb_async(area);
    return 0;
}

// ---- delete

struct DelItem {
    // One "name" or "table" member of a delete request. value stays in the form the caller sent,
    // since the delete hooks receive it as it is; names is the same content as a flat list.
    std::string module;
    bool table;
    JsoPtr value;
    std::vector<std::string> names;
};

// First of two passes: it deletes nothing, but runs the rights checks and the pre-delete hooks for
// each name. ds_handle_method_del starts deleting only after this has succeeded for every item.
// Hooks of earlier names have already run when a later name is refused.
int delete_check(ds_request *req, DelItem &item)
{
    for (const std::string &nm : item.names) {
        ds_del_json_hook pre = nullptr;
        const uint16_t *allow = nullptr;
        if (item.table) {
            ds_table_node *t = ds_lookup_table(item.module.c_str(), nm.c_str());
            if (!t) {
                DS_LOG(2, "[DS]Table [%s] not exist", nm.c_str());
                return DS_ERR_NOT_SUPPORTED;
            }
            if (!template_rights(req, t)) {
                DS_LOG(2, "[DS]Delete table [%s] forbidden.", nm.c_str());
                return DS_ERR_FORBIDDEN;
            }
            pre = t->pre_del_json;
            allow = t->hook_allow;
            // The right to the delete hook is tested now, because delete_item calls the hook only
            // after the sections are gone.
            if (t->del_json && !ds_rights_allow(req->rights, allow[DS_HOOK_DEL_JSON])) {
                DS_LOG(2, "[DS]Delete table [%s] forbidden.", nm.c_str());
                return DS_ERR_FORBIDDEN;
            }
        } else {
            ds_section_node *sec = ds_lookup_section(item.module.c_str(), nm.c_str());
            if (!sec) {
                DS_LOG(2, "[DS]Section [%s] not exist.", nm.c_str());
                return DS_ERR_SECTION_NOT_FOUND;
            }
            ds_table_node *t = sec->table;
            if (!section_rights(req, sec) ||
                (DS_ATTR_IS_LIST(t->attribute) && t->del_json &&
                 !ds_rights_allow(req->rights, t->hook_allow[DS_HOOK_DEL_JSON]))) {
                DS_LOG(2, "[DS]Delete section [%s] forbidden.", nm.c_str());
                return DS_ERR_FORBIDDEN;
            }
            // Only list tables have a pre-delete hook for single sections. allow is set together
            // with pre, so it is not null where it is used below.
            if (DS_ATTR_IS_LIST(t->attribute)) {
                pre = t->pre_del_json;
                allow = t->hook_allow;
            }
        }
        if (!pre)
            continue;
        if (!ds_rights_allow(req->rights, allow[DS_HOOK_PRE_DEL_JSON])) {
            DS_LOG(2, "[DS]Permission forbidden.");
            return DS_ERR_FORBIDDEN;
        }
        // The hook gets the single name as a JSON string, not the whole list, and the last
        // argument tells a table (1) from a section (0).
        JsoPtr nv(json_object_new_string(nm.c_str()));
        int r = pre(req, nv.get(), item.table ? 1 : 0);
        if (r != 0) {
            DS_LOG(2, "[DS]Callback del json failed");
            return r;
        }
    }
    return 0;
}

// Deletes what one item names; *deleted and *config tell what was touched.
int delete_item(ds_request *req, DelItem &item, bool *deleted, bool *config)
{
    // True if the request gave one name as a string, false for an array, even one with a single
    // element. It decides how often the delete hooks are called and whether their result counts.
    bool single = jso_get_string_origin(item.value.get()) != nullptr;
    std::vector<ds_table_node *> touched;
    int code = 0;
    for (const std::string &nm : item.names) {
        ds_table_node *t = nullptr;
        if (item.table) {
            // Looked up and checked again, because hooks and earlier deletions may have changed
            // things since delete_check. For ["user_1","user_1"] both names pass the check, but
            // here the second one is no longer found.
            t = ds_lookup_table(item.module.c_str(), nm.c_str());
            if (!t) {
                code = DS_ERR_NOT_SUPPORTED;
                break;
            }
            if (!template_rights(req, t)) {
                DS_LOG(2, "[DS]Delete table [%s] forbidden.", nm.c_str());
                code = DS_ERR_FORBIDDEN;
                break;
            }
            if (t->section_count == 0 || list_empty(&t->sections)) {
                DS_LOG(2, "[DS]Table [%s] empty", nm.c_str());
                code = DS_ERR_TABLE_EMPTY;
                break;
            }
            // The "safe" form of the loop is needed because its body frees the node it stands on.
            list_for_each_entry_safe(sec, &t->sections, ds_section_node, link) {
                DS_LOG(1, "Delete section [%s]", sec->name);
                ds_del_section(sec);
                ds_free_section(sec);
            }
        } else {
            ds_section_node *sec = ds_lookup_section(item.module.c_str(), nm.c_str());
            if (!sec) {
                DS_LOG(2, "[DS]Section [%s] not exist.", nm.c_str());
                code = DS_ERR_SECTION_NOT_FOUND;
                break;
            }
            if (!section_rights(req, sec)) {
                DS_LOG(2, "[DS]Delete section [%s] forbidden.", nm.c_str());
                code = DS_ERR_FORBIDDEN;
                break;
            }
            // The table is taken from the section before the section is freed; the code below
            // still needs it.
            t = sec->table;
            DS_LOG(1, "Delete section [%s]", nm.c_str());
            ds_del_section(sec);
            ds_free_section(sec);
        }
        *deleted = true;
        if (DS_ATTR_IS_CONFIG(t->attribute))
            *config = true;
        if (!t->del_json)
            continue;
        if (single) {
            // The section or table is already gone at this point. A failing hook changes the
            // answer's code but does not bring anything back.
            int r = t->del_json(req, item.value.get(), item.table ? 1 : 0);
            if (r != 0) {
                DS_LOG(2, "[DS]Delete module [%s]-%s data failed", item.module.c_str(), nm.c_str());
                code = r;
                break;
            }
        } else if (item.table) {
            // In a list of tables each table's hook runs once and gets the whole list; its result
            // is not used.
            t->del_json(req, item.value.get(), 1);
        } else {
            // For ["user_1","user_2"] from one table the table is noted once, so its hook is
            // called once and not twice.
            bool seen = false;
            for (ds_table_node *x : touched)
                seen = seen || x == t;
            if (!seen)
                touched.push_back(t);
        }
    }
    // For a list of sections each table hears once, after the whole list.
    for (ds_table_node *t : touched)
        t->del_json(req, item.value.get(), 0);
    return code;
}

} // namespace

extern "C" json_object *make_error_response(int code)
{
    // The longest text, with -2147483648 as the code, has 27 characters and a closing zero, so 32
    // bytes are enough.
    char buf[32];
    std::snprintf(buf, sizeof buf, "{\"%s\": %d}", "error_code", code);
    return jso_from_string(buf);
}

extern "C" void ds_parse_method_do(ds_request *req)
{
    // Actions of the module "final_stage" are addressed without naming it: in
    // {"method":"do","x":{...}} the key "x" is itself the action. If no member matches,
    // req->action stays as it was and ds_handle_method_do reads the members as modules.
    ds_module_node *fs = ds_find_module_node("final_stage");
    if (!fs || !is_object(req->request))
        return;
    json_object_object_foreach(req->request, key, val) {
        if (std::strcmp(key, "method") == 0 || !is_object(val))
            continue;
        ds_action_node *a = key[0] ? ds_find_action_node(fs, key) : nullptr;
        if (!a)
            continue;
        // The first match wins. The parameter is borrowed from the request, so the request has to
        // stay alive until the action has run.
        req->special_module = a->name;
        req->action = a->handler;
        req->action_param = val;
        req->action_allow = a->allow;
        return;
    }
}

extern "C" int ds_method_from_name(ds_request *req, const char *name)
{
    static const struct {
        const char *name;
        uint16_t method;
    } k_methods[] = {{"get", DS_METHOD_GET}, {"add", DS_METHOD_ADD}, {"delete", DS_METHOD_DELETE},
                     {"set", DS_METHOD_SET}, {"do", DS_METHOD_DO}};
    if (!req)
        return 0;
    // Reset first, so an unknown or null name leaves DS_METHOD_NONE and not the value of an
    // earlier call.
    req->method = DS_METHOD_NONE;
    for (const auto &m : k_methods) {
        if (name && std::strcmp(name, m.name) == 0) {
            req->method = m.method;
            break;
        }
    }
    if (req->method == DS_METHOD_DO)
        ds_parse_method_do(req);
    return req->method;
}

// Sorts a request into three outcomes: one of the five methods, a special method that returns 0
// while req->method stays DS_METHOD_NONE, or a refusal with -1 and a code in req->error_code.
extern "C" int ds_parse(ds_request *req)
{
    if (!req)
        return -1;
    json_object *m = jso_get(req->request, "method");
    const char *name = jso_get_string_origin(m);
    if (!name) {
        DS_LOG(2, "[DS]Lack of method field.");
        req->error_code = DS_ERR_BAD_REQUEST;
        return -1;
    }
    req->error_code = 0;
    if (ds_method_from_name(req, name) != DS_METHOD_NONE)
        return 0;
    // These names are accepted here but have no handler in ds_handle, which would answer them with
    // DS_ERR_ILLEGAL_METHOD. The caller has to pick them out before that.
    static const char *const k_passthrough[] = {"multipleRequest", "securePassthrough"};
    static const char *const k_onboarding[] = {"scanApList", "connectAp", "getConnectStatus", "setLanguage",
                                               "setCloudServerType"};
    for (const char *p : k_passthrough) {
        if (std::strcmp(name, p) == 0)
            return 0;
    }
    for (const char *p : k_onboarding) {
        if (std::strcmp(name, p) == 0) {
            req->special_module = "onboarding";
            return 0;
        }
    }
    if (std::strcmp(name, "login") == 0) {
        req->special_module = "login";
        return 0;
    }
    // At most 64 bytes of the name are logged, since its length is up to the client.
    DS_LOG(2, "[DS]Unsupport method type: %.64s.", name);
    req->error_code = DS_ERR_UNSUPPORTED;
    return -1;
}

extern "C" int ds_make_response(ds_request *req)
{
    if (!req)
        return -1;
    if (req->answer) {
        // "error_code" always ends the answer.
        jso_obj_del(req->answer, "error_code");
        // If the code cannot be added, the whole answer is replaced, so the client does not get
        // data without an "error_code".
        if (jso_add_int(req->answer, "error_code", req->error_code) != 0) {
            json_object_put(req->answer);
            req->answer = make_error_response(DS_ERR_INTERNAL);
        }
    } else {
        req->answer = make_error_response(req->error_code);
    }
    return 0;
}

extern "C" int ds_handle_method_get(ds_request *req)
{
    if (!is_object(req->request) || json_object_object_length(req->request) == 0) {
        DS_LOG(2, "[DS]Request signal is illegal.");
        req->error_code = DS_ERR_UNSUPPORTED;
        return -1;
    }
    // Collected in a local owner and moved to req->answer only when complete, so any error on the
    // way frees all of it.
    JsoPtr answer(jso_new_obj());
    if (!answer) {
        req->error_code = DS_ERR_INTERNAL;
        return -1;
    }
    int code = 0;
    for (Member &m : members(req->request)) {
        if (!is_object(m.value.get()))
            continue;
        // mans belongs to the answer once added; the getters below only fill it. A module asked
        // for {"name": "a"} is answered as {"a": {...}} under its own name.
        json_object *mans = jso_new_obj();
        if (!mans || jso_add_obj(answer.get(), m.key.c_str(), mans) != 0) {
            code = DS_ERR_ILLEGAL_METHOD;
            break;
        }
        for (Member &k : members(m.value.get())) {
            bool table = k.key == "table";
            std::vector<std::string> names;
            // Only "name" and "table" may stand inside a module. Any other key refuses the whole
            // request, not just that member.
            if ((!table && k.key != "name") || !names_of(k.value.get(), &names)) {
                DS_LOG(2, "[DS]Invalid get request.");
                code = DS_ERR_BAD_REQUEST;
                break;
            }
            for (const std::string &nm : names) {
                code = table ? get_table(req, m.key.c_str(), nm, mans) : get_section(req, m.key.c_str(), nm, mans);
                if (code != 0)
                    break;
            }
            if (code != 0)
                break;
        }
        if (code != 0)
            break;
    }
    if (code != 0) {
        req->error_code = code;   // the partial answer goes
        return -1;
    }
    req->answer = answer.release();
    req->error_code = 0;
    return 0;
}

// Serves both "add" and "set". An "add" first creates its sections, a "set" first offers its
// sections to their hooks, and both then share generic_write.
extern "C" int ds_preprocess_method_add(ds_request *req)
{
    if (!is_object(req->request)) {
        req->error_code = DS_ERR_BAD_REQUEST;
        return -1;
    }
    // Paired with ds_array_count_end: every return from here on must pass the mark back, with 1
    // after a failure and 0 after success.
    size_t mark = ds_array_count_begin();
    int code = 0;
    // Stays true for "add", whose values are always left to generic_write. Only set_through_hooks
    // can clear it.
    bool left = true;
    if (req->method == DS_METHOD_ADD) {
        for (Member &m : members(req->request)) {
            if (!is_object(m.value.get()))
                continue;
            code = add_sections(req, m.key, m.value.get());
            if (code != 0)
                break;
        }
    } else {
        code = set_through_hooks(req, &left);
    }
    if (code == 0 && left)
        code = generic_write(req);
    if (code != 0) {
        // Only "add" creates sections, so only "add" has some to remove. They were linked before
        // the write, and without this a refused write would leave them behind.
        if (req->method == DS_METHOD_ADD)
            added_rollback(req);
        ds_array_count_end(mark, 1);
        req->error_code = code;
        return -1;
    }
    ds_array_count_end(mark, 0);
    added_release(req);
    req->error_code = 0;
    return 0;
}

extern "C" int ds_handle_method_del(ds_request *req)
{
    if (!is_object(req->request)) {
        req->error_code = DS_ERR_BAD_REQUEST;
        return -1;
    }
    // The whole request is checked and collected before the first deletion, so a refusal in this
    // pass leaves all sections in place.
    std::vector<DelItem> items;
    for (Member &m : members(req->request)) {
        if (!is_object(m.value.get()))
            continue;
        for (Member &k : members(m.value.get())) {
            // The item takes its own reference, as a pre-delete hook may drop the member from the
            // request while the item is still needed.
            DelItem item{m.key, k.key == "table", JsoPtr(json_object_get(k.value.get())), {}};
            if ((!item.table && k.key != "name") || !names_of(k.value.get(), &item.names)) {
                DS_LOG(2, "[DS]Invalid get request.");
                req->error_code = DS_ERR_BAD_REQUEST;
                return -1;
            }
            int r = delete_check(req, item);
            if (r != 0) {
                req->error_code = r;
                return -1;
            }
            items.push_back(std::move(item));
        }
    }
    // Tested after the hooks have run, because they may have emptied the request.
    if (json_object_object_length(req->request) == 0) {
        req->error_code = DS_ERR_UNSUPPORTED;
        return -1;
    }
    // Built while the named sections still exist, since it is used only after they are gone.
    ds_bin_area *bin = nullptr;
    if (ds_new_del_bin(req->request, &bin) != 0) {
        DS_LOG(2, "[DS]Create delete bin failed");
        req->error_code = DS_ERR_INTERNAL;
        return -1;
    }
    bool deleted = false, config = false;
    int code = 0;
    for (DelItem &item : items) {
        code = delete_item(req, item, &deleted, &config);
        if (code != 0)
            break;
    }
    // Deletions already done stay: their watchers hear of them either way.
    if (deleted) {
        do_srvcb_async(bin);
        if (config)
            ds_save_usr_cfg();
    }
    ds_free_bin(bin);
    req->error_code = code;
    return code == 0 ? 0 : -1;
}

extern "C" int ds_handle_method_do(ds_request *req)
{
    // Set by ds_parse_method_do for an action addressed directly. It runs alone, and the other
    // members of the request are not looked at.
    if (req->action) {
        // The answer is created before the call so that the action can fill it. If the action
        // fails the answer stays, and ds_make_response adds the code to it.
        req->answer = jso_new_obj();
        if (!req->answer) {
            req->error_code = DS_ERR_INTERNAL;
            return -1;
        }
        DS_LOG(1, "Run parsed action [%s]", req->special_module ? req->special_module : "");
        if (!ds_rights_allow(req->rights, req->action_allow)) {
            DS_LOG(2, "[DS]Permission forbidden.");
            json_object_put(req->answer);
            req->answer = nullptr;
            req->error_code = DS_ERR_FORBIDDEN;
            return -1;
        }
        int r = req->action(req, req->action_param);
        req->error_code = r;
        if (r != 0) {
            DS_LOG(2, "[DS]Run parsed action [%s] failed (%d)", req->special_module ? req->special_module : "", r);
            return -1;
        }
        return 0;
    }
    if (!is_object(req->request) || json_object_object_length(req->request) == 0) {
        req->error_code = DS_ERR_UNSUPPORTED;
        return -1;
    }
    // A copy of one call, with its own hold on the parameter, so an action that edits the request
    // does not disturb the calls after it.
    struct Call {
        std::string module, action;
        JsoPtr param;
    };
    std::vector<Call> calls;
    for (Member &m : members(req->request)) {
        if (!is_object(m.value.get()))
            continue;
        for (Member &a : members(m.value.get()))
            calls.push_back(Call{m.key, a.key, std::move(a.value)});
    }
    // Every action's rights first: a refused request runs none of them.
    for (const Call &c : calls) {
        ds_module_node *m = ds_lookup_module(c.module.c_str());
        ds_action_node *a = m && !c.action.empty() ? ds_find_action_node(m, c.action.c_str()) : nullptr;
        // An unknown action is not refused here. The loop below reports it when its turn comes,
        // after the actions before it have run.
        if (a && !ds_rights_allow(req->rights, a->allow)) {
            DS_LOG(2, "[DS]Permission forbidden.");
            req->error_code = DS_ERR_FORBIDDEN;
            return -1;
        }
    }
    req->answer = jso_new_obj();
    if (!req->answer) {
        req->error_code = DS_ERR_INTERNAL;
        return -1;
    }
    for (const Call &c : calls) {
        // Looked up again: an action may unregister others.
        ds_module_node *m = ds_lookup_module(c.module.c_str());
        ds_action_node *a = m && !c.action.empty() ? ds_find_action_node(m, c.action.c_str()) : nullptr;
        if (!a) {
            DS_LOG(2, "[DS]Service %s not support.", c.action.c_str());
            req->error_code = DS_ERR_NOT_SUPPORTED;
            return -1;
        }
        // Checked again because the action was looked up again and may have been registered anew
        // with other rights since the first pass.
        if (!ds_rights_allow(req->rights, a->allow)) {
            json_object_put(req->answer);
            req->answer = nullptr;
            req->error_code = DS_ERR_FORBIDDEN;
            return -1;
        }
        DS_LOG(1, "Do %s action in module %s.", c.action.c_str(), c.module.c_str());
        int r = a->handler(req, c.param.get());
        // The first failure ends the list. Actions that have run stay done, and what they wrote
        // remains in the answer beside the error code.
        if (r != 0) {
            DS_LOG(2, "[DS]Run %s service failed, error_code: %d", c.action.c_str(), r);
            req->error_code = r;
            return -1;
        }
    }
    req->error_code = 0;
    return 0;
}

namespace {

// Members that are secret wherever they occur, and those of one module.
const char *const kSecretEverywhere[] = {"passwd", "password", "factory_passwd", "old_passwd", "sharepwd"};
// A member name that is secret only under the given top-level module.
struct ModuleSecret {
    const char *module;
    const char *member;
};
const ModuleSecret kModuleSecrets[] = {{"wlan", "key"}, {"wlan", "psk"}};
// Removed from every answer that passes through ds_strip_secrets, whereas the two lists above
// apply only when its "all" argument is not 0.
const ModuleSecret kNeverAnswered[] = {{"encrypt_params", "rsa_private_key_pem"}};

// Every member of every answer comes through here: the first byte settles
// nearly all of them before a whole name is compared.
bool same(const char *a, const char *b) { return a[0] == b[0] && std::strcmp(a, b) == 0; }

// Names are compared whole and with case. With all set, "key" is secret under "wlan" but not under
// another module, while "password" is secret under each of them.
bool secret_member(const char *module, const char *name, int all)
{
    for (const ModuleSecret &m : kNeverAnswered) {
        if (same(m.member, name) && same(m.module, module))
            return true;
    }
    if (!all)
        return false;
    for (const char *n : kSecretEverywhere) {
        if (same(n, name))
            return true;
    }
    for (const ModuleSecret &m : kModuleSecrets) {
        if (same(m.member, name) && same(m.module, module))
            return true;
    }
    return false;
}

// Walks the tree to any depth. module stays the top-level name all the way down, so a nested "psk"
// under "wlan" is found too. Scalars and JSON nulls end the descent.
void strip_in(json_object *o, const char *module, int all)
{
    if (json_object_is_type(o, json_type_array)) {
        size_t n = json_object_array_length(o);
        for (size_t i = 0; i < n; i++)
            strip_in(json_object_array_get_idx(o, i), module, all);
        return;
    }
    if (!json_object_is_type(o, json_type_object))
        return;
    // Names are collected first and deleted after the walk, so the object does not change while it
    // is being iterated.
    std::vector<std::string> gone;
    json_object_object_foreach(o, key, val) {
        // Only plain values are removed. An object or array with such a name, for instance a
        // section called "password", is kept and searched inside.
        if (secret_member(module, key, all) && !json_object_is_type(val, json_type_object) &&
            !json_object_is_type(val, json_type_array))
            gone.push_back(key);
        else
            strip_in(val, module, all);
    }
    for (const std::string &k : gone)
        json_object_object_del(o, k.c_str());
}

} // namespace

extern "C" void ds_strip_secrets(json_object *answer, int all)
{
    if (!is_object(answer))
        return;
    // The top-level keys of an answer are taken as module names; a plain value there, such as
    // "error_code", is left alone.
    json_object_object_foreach(answer, module, val) {
        if (is_object(val))
            strip_in(val, module, all);
    }
}

// Runs the common checks, calls the handler for the method and builds the answer. Refusals return
// through ds_make_response as well, so 0 means that an answer was made, not that the request
// succeeded.
extern "C" int ds_handle(ds_request *req)
{
    if (!req)
        return -1;
    // Every text that enters the store is UTF-8: anything else is refused
    // before a byte of it is written.
    if (!jso_strings_utf8_valid(req->request)) {
        DS_LOG(2, "[DS]Request text is not UTF-8.");
        req->error_code = DS_ERR_UNSUPPORTED;
        // An answer left over from before is dropped, so the refusal consists of the error code
        // alone.
        json_object_put(req->answer);
        req->answer = nullptr;
        return ds_make_response(req);
    }
    if (req->method == DS_METHOD_NONE && req->error_code != 0)
        return ds_make_response(req);   // ds_parse refused it already
    // Also protects the table below, which is indexed by the method code and has no handler at 0.
    if (req->method < DS_METHOD_GET || req->method > DS_METHOD_DO) {
        DS_LOG(2, "[DS]Signal method is illegal.");
        req->error_code = DS_ERR_ILLEGAL_METHOD;
        return ds_make_response(req);
    }
    if (is_object(req->request)) {
        // All modules are checked before the handler runs, so a request naming one stopped module
        // changes nothing in the others.
        json_object_object_foreach(req->request, key, val) {
            ds_module_node *m = ds_lookup_module(key);
            if (!m)
                continue;   // not a module's member
            if (!is_object(val)) {
                DS_LOG(2, "[DS]Request format error");
                req->error_code = DS_ERR_BAD_REQUEST;
                return ds_make_response(req);
            }
            if (!m->started) {
                DS_LOG(2, "[DS]Error: module %s has not started yet.", key);
                req->error_code = DS_ERR_NOT_STARTED;
                return ds_make_response(req);
            }
        }
    }
    typedef int (*method_fn)(ds_request *);
    // The position is the method code: 1 get, 2 add, 3 delete, 4 set, 5 do. Add and set share a
    // handler, which tells them apart by req->method.
    static const method_fn k_handlers[] = {nullptr, ds_handle_method_get, ds_preprocess_method_add,
                                           ds_handle_method_del, ds_preprocess_method_add, ds_handle_method_do};
    req->error_code = 0;
    if (k_handlers[req->method](req) != 0) {
        DS_LOG(2, "[DS]Signal handle failed.");
        // A handler that fails without giving a code must not be answered with 0, which would read
        // as success.
        if (req->error_code == 0)
            req->error_code = DS_ERR_INTERNAL;
    }
    // Comes after the handler and before the answer is completed. With 0 only the members of
    // kNeverAnswered are removed.
    ds_strip_secrets(req->answer, 0);
    return ds_make_response(req);
}

// Takes a request from text to answer in one call. The request is freed here, and the returned
// answer belongs to the caller.
extern "C" json_object *ds_handle_text(const char *text, size_t len, uint16_t rights)
{
    ds_request req{};
    req.rights = rights;
    req.request = text ? jso_from_string_len(text, len) : nullptr;
    if (!is_object(req.request)) {
        json_object_put(req.request);
        return make_error_response(DS_ERR_BAD_REQUEST);
    }
    // The result need not be tested: a refusal leaves DS_METHOD_NONE and an error code, which
    // ds_handle turns into the answer.
    ds_parse(&req);
    ds_handle(&req);
    json_object_put(req.request);
    return req.answer;
}
