// Bin areas: candidate and transfer copies of blob entries, built from JSON
// configuration, checked, written back; and the loading of one
// user-configuration text.
//
// Areas are built on the thread of the caller (the event loop for requests,
// the init thread at start-up); the tree changes they cause (run-time list
// sections) happen only on those two threads, each under the blob lock.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/datastore/ds.h"
#include "core/datastore/ds_log.h"
#include "platform/jso.h"

namespace {

// Refuse areas beyond this size: no model comes near it, a hostile request might.
constexpr uint64_t kMaxArea = 16u * 1024 * 1024;

// Header plus padded value. The size passes and ds_format_section must count with the same
// formula, or the fill would run out of room.
uint32_t seg_span(const ds_segment_node *s)
{
    return DS_ENTRY_HEADER + DS_PAD4(s->size);
}

bool is_object(json_object *o)
{
    return o && json_object_is_type(o, json_type_object);
}

bool is_array(json_object *o)
{
    return o && json_object_is_type(o, json_type_array);
}

ds_module_node *quiet_module(const char *name)
{
    return ds_lookup_module(name);
}

// A null module yields null, so callers such as ds_new_del_bin can chain the lookups without
// testing the module first.
ds_table_node *quiet_table(ds_module_node *m, const char *name)
{
    return m ? ds_lookup_table(m->name, name) : nullptr;
}

ds_section_node *quiet_section(ds_module_node *m, const char *name)
{
    return m ? ds_lookup_section(m->name, name) : nullptr;
}

// Leaves out segments without a slot, as ds_format_section does, so that size and fill agree.
uint64_t section_bytes(const ds_section_node *sec)
{
    uint64_t n = 0;
    list_for_each_entry(s, &sec->segments, ds_segment_node, link) {
        if (s->value)
            n += seg_span(s);
    }
    return n;
}

// One bare header per template segment, and 0 for a table that is not a list. This is an upper
// bound: ds_format_table skips a segment whose header path cannot be built.
uint64_t template_header_bytes(const ds_table_node *t)
{
    return DS_ATTR_IS_LIST(t->attribute) && t->tmpl ? uint64_t(DS_ENTRY_HEADER) * t->tmpl->segment_count : 0;
}

// The room one section of a list table takes if each template segment has a slot. It comes from
// the template, so the named section need not exist yet.
uint64_t template_section_bytes(const ds_table_node *t)
{
    uint64_t n = 0;
    if (t->tmpl) {
        list_for_each_entry(s, &t->tmpl->segments, ds_segment_node, link)
            n += seg_span(s);
    }
    return n;
}

// A non-null result selects the table form of a module object, {"table": t, "name": ..., "para":
// ...}. Otherwise the keys of the object are taken as section names.
const char *table_form_name(json_object *mobj)
{
    return jso_obj_get_string_origin(mobj, "table");
}

// Calls fn(name) for a string, or for each string of an array.
template <typename F> void for_each_name(json_object *v, F fn)
{
    if (!v)
        return;
    if (const char *s = jso_get_string_origin(v)) {
        fn(s);
        return;
    }
    size_t n = jso_array_length(v);
    for (size_t i = 0; i < n; i++) {
        if (const char *s = jso_get_string_origin(jso_array_get_idx(v, i)))
            fn(s);
    }
}

// Never less than the number of calls for_each_name makes: array elements that are not strings
// count too, and a missing value counts as 1. The surplus is trimmed after the fill.
uint64_t name_count(json_object *v)
{
    return is_array(v) ? jso_array_length(v) : 1;
}

// Walks the entries of an area, calling fn(entry); stops at a torn entry.
template <typename F> void for_each_entry(ds_bin_area *a, F fn)
{
    uint32_t off = 0;
    while (off + DS_ENTRY_HEADER <= a->size) {
        uint8_t *e = a->data + off;
        uint32_t span = ds_entry_span(e);
        // Compared with the bytes left rather than as off + span, which could wrap for a huge
        // span; off never exceeds the size here.
        if (span > a->size - off)
            break;
        fn(e);
        off += span;
    }
}

// The segment an entry of an area belongs to, provided it still owns the
// blob slot the entry was copied from.
ds_segment_node *entry_segment(const uint8_t *e)
{
    ds_segment_node *s = ds_segment_by_index(DS_ENTRY_SEGMENT(e));
    // Without a value there is no header in front of it to compare, and callers go on to use
    // section and table unchecked.
    if (!s || !s->value || !s->section || !s->section->table)
        return nullptr;
    // The blob keeps each entry's header right before its value. A list slot may have passed to
    // another section since the copy was made; its id then differs and the entry is ignored.
    if (std::memcmp(s->value - DS_ENTRY_HEADER, e, DS_BLOB_ID_LEN) != 0)
        return nullptr;
    return s;
}

// The JSON object an entry's value is converted from; *skip when the request
// names the section in a way that converts nothing. False on a bad request.
bool entry_source(json_object *root, ds_segment_node *seg, json_object **out, bool *skip)
{
    ds_section_node *sec = seg->section;
    ds_table_node *t = sec->table;
    *out = nullptr;
    *skip = false;
    json_object *mobj = jso_get(root, t->module_name);
    if (!is_object(mobj)) {
        DS_LOG(2, "[DS]Get module [%s] obj ERROR", t->module_name);
        return false;
    }
    if (table_form_name(mobj)) {
        json_object *name = jso_get(mobj, "name"), *para = jso_get(mobj, "para");
        // Skipping is not an error: the entry keeps what the fill pass gave it, either the current
        // value or zeros.
        if (!name || !para) {
            DS_LOG(2, "[DS]Get section [%s/%s/%s] name/para ERROR", t->module_name, sec->name, seg->name);
            *skip = true;
            return true;
        }
        if (is_array(name)) {
            size_t n = jso_array_length(name);
            // Names and paras pair up by index, so unequal lengths leave no reliable pairing and
            // nothing is converted.
            if (!is_array(para) || jso_array_length(para) != n) {
                *skip = true;
                return true;
            }
            // With name ["a","b"] and para [p0,p1], an entry of section b is converted from p1. If
            // a name occurs twice, the first one counts.
            for (size_t i = 0; i < n; i++) {
                const char *s = jso_get_string_origin(jso_array_get_idx(name, i));
                if (s && std::strcmp(s, sec->name) == 0) {
                    *out = jso_array_get_idx(para, i);
                    break;
                }
            }
            if (!*out) {
                *skip = true;
                return true;
            }
        } else {
            *out = para;
        }
    } else {
        *out = jso_get(mobj, sec->name);
        // In this form the section names are the keys themselves, so a missing value fails the
        // whole request instead of being skipped.
        if (!*out) {
            DS_LOG(2, "[DS]Get section [%s/%s/%s] data_obj ERROR", t->module_name, sec->name, seg->name);
            return false;
        }
    }
    // Options live in an object; anything else is a malformed request.
    if (!is_object(*out)) {
        DS_LOG(2, "[DS]Get section [%s/%s/%s] data_obj ERROR", t->module_name, sec->name, seg->name);
        return false;
    }
    return true;
}

} // namespace

// The size includes the 4-byte size field in front of the data, while area->size counts the data
// alone: asking for 104 gives an area of size 100. The memory is zeroed, and the caller releases
// it with ds_free_bin.
extern "C" ds_bin_area *ds_new_bin(uint32_t size)
{
    if (size < 4)
        return nullptr;
    auto *a = static_cast<ds_bin_area *>(std::calloc(1, size));
    if (a)
        a->size = size - 4;
    return a;
}

extern "C" void ds_free_bin(ds_bin_area *area)
{
    std::free(area);
}

// Appends the section's entries at *cur and moves *cur behind them. It reads headers and values
// straight from the blob, so the caller should hold the blob lock. On -1 for lack of room, the
// entries already written stay and *cur stands after them.
extern "C" int ds_format_section(uint8_t **cur, uint8_t *end, ds_section_node *sec, int keep)
{
    if (!cur || !*cur || !sec)
        return -1;
    list_for_each_entry(s, &sec->segments, ds_segment_node, link) {
        if (!s->value)
            continue;   // a segment that got no slot has nothing to copy
        uint32_t span = seg_span(s);
        if (static_cast<size_t>(end - *cur) < span)
            return -1;
        std::memcpy(*cur, s->value - DS_ENTRY_HEADER, DS_ENTRY_HEADER);
        // The length is set from the model, so the span of the copy matches the room checked
        // above.
        ds_entry_set_u32(*cur, 24, s->size);
        // Clears the padded length, not just s->size, so the padding bytes are zero even when keep
        // copies the value over the rest.
        std::memset(*cur + DS_ENTRY_HEADER, 0, DS_PAD4(s->size));
        if (keep)
            std::memcpy(*cur + DS_ENTRY_HEADER, s->value, s->size);
        *cur += span;
    }
    return 0;
}

// Appends one header without a value for each template segment of a list table, so that a change
// to one section also shows up under the table's own path. Other tables add nothing and still
// return 0.
extern "C" int ds_format_table(uint8_t **cur, uint8_t *end, ds_table_node *t)
{
    if (!cur || !*cur || !t)
        return -1;
    if (!DS_ATTR_IS_LIST(t->attribute) || !t->tmpl)
        return 0;
    list_for_each_entry(ts, &t->tmpl->segments, ds_segment_node, link) {
        char path[160];
        if (ds_table_header_path(t, ts, path, sizeof path) < 0)
            continue;
        if (static_cast<size_t>(end - *cur) < DS_ENTRY_HEADER)
            return -1;
        ds_calc_blob_id(path, *cur);
        ds_entry_set_u32(*cur, 16, DS_ENTRY_LIST_HEADER);
        ds_entry_set_u32(*cur, 20, ts->index);
        // No value follows in an area. The matching header in the blob differs: its length covers
        // all the slots of the table.
        ds_entry_set_u32(*cur, 24, 0);
        *cur += DS_ENTRY_HEADER;
    }
    return 0;
}

// Works in three passes: add up an upper bound, copy the entries from the blob, then convert the
// JSON into the copies. The blob itself is not changed; that takes ds_write_bin or ds_commit_bin.
// On success the caller owns *out; on -1 it is null. The caller must not hold the blob lock, which
// is not recursive and is taken here.
extern "C" int ds_to_multi_bin(json_object *root, ds_bin_area **out, int keep)
{
    if (!out)
        return -1;
    *out = nullptr;
    if (!is_object(root))
        return -1;

    // Size pass.
    uint64_t total = 0;
    json_object_object_foreach(root, mkey, mobj) {
        // Members that are not objects and unknown modules are passed over here and in the fill
        // pass. Only a request in which nothing at all matches fails, through the total of 0.
        if (!is_object(mobj))
            continue;
        ds_module_node *m = quiet_module(mkey);
        if (!m)
            continue;
        if (const char *tname = table_form_name(mobj)) {
            ds_table_node *t = quiet_table(m, tname);
            if (!t || !DS_ATTR_IS_LIST(t->attribute))
                continue;
            // Two template segments and three names reserve two headers plus three full sections,
            // whether or not the three sections exist.
            total += template_header_bytes(t) + template_section_bytes(t) * name_count(jso_get(mobj, "name"));
        } else {
            json_object_object_foreach(mobj, skey, sval) {
                (void)sval;
                ds_section_node *sec = quiet_section(m, skey);
                if (!sec)
                    continue;
                // The table headers count once per section, because the fill pass writes them
                // again before each section in this form.
                total += template_header_bytes(sec->table) + section_bytes(sec);
            }
        }
        if (total > kMaxArea)
            break;
    }
    // The sum is kept in 64 bits and checked before it is narrowed to 32 bits for the allocation.
    if (total == 0 || total > kMaxArea)
        return -1;
    ds_bin_area *area = ds_new_bin(static_cast<uint32_t>(total) + 4);
    if (!area) {
        DS_LOG(3, "[DS]Malloc bin area failed");
        return -1;
    }

    // Fill pass: the entries with their current (keep) or zeroed values.
    uint8_t *cur = area->data, *end = area->data + area->size;
    // The lock keeps other writers out while headers and values are copied. Remember whether it
    // was taken: ds_unlock releases the process mutex unconditionally, so it must not run without
    // a matching ds_lock.
    bool locked = ds_get_shm() && ds_lock() == 0;
    bool ok = true;
    json_object_object_foreach(root, mkey2, mobj2) {
        if (!ok)
            break;
        if (!is_object(mobj2))
            continue;
        ds_module_node *m = quiet_module(mkey2);
        if (!m)
            continue;
        if (const char *tname = table_form_name(mobj2)) {
            ds_table_node *t = quiet_table(m, tname);
            if (!t || !DS_ATTR_IS_LIST(t->attribute))
                continue;
            ok = ds_format_table(&cur, end, t) == 0;
            for_each_name(jso_get(mobj2, "name"), [&](const char *name) {
                // for_each_name cannot be stopped early, so after a failure the remaining names
                // simply find no section. Empty and unknown names add no entries.
                ds_section_node *sec = ok && name[0] ? ds_find_section_node(t, name) : nullptr;
                if (sec)
                    ok = ds_format_section(&cur, end, sec, keep) == 0;
            });
        } else {
            json_object_object_foreach(mobj2, skey, sval) {
                (void)sval;
                ds_section_node *sec = ok ? quiet_section(m, skey) : nullptr;
                if (!sec)
                    continue;
                ok = ds_format_table(&cur, end, sec->table) == 0 && ds_format_section(&cur, end, sec, keep) == 0;
            }
        }
    }
    if (locked)
        ds_unlock();
    // Cut the size down to what was written. The size pass may have reserved more, and
    // for_each_entry would otherwise walk on into the zeroed rest.
    area->size = static_cast<uint32_t>(cur - area->data);
    if (!ok || area->size == 0) {
        ds_free_bin(area);
        return -1;
    }

    // Conversion pass.
    bool failed = false;
    for_each_entry(area, [&](uint8_t *e) {
        // List headers carry no value to convert. The failed flag stands in for a break, since the
        // walk itself runs to the end.
        if (failed || DS_ENTRY_TYPE(e) != DS_ENTRY_VALUE_TYPE)
            return;
        ds_segment_node *seg = entry_segment(e);
        if (!seg)
            return;
        json_object *src;
        bool skip;
        if (!entry_source(root, seg, &src, &skip)) {
            failed = true;
            return;
        }
        if (skip)
            return;
        uint32_t r = ds_to_bin_via_rule(src, DS_ENTRY_VALUE(e), seg);
        // The result is a set of flags, and only this one rejects the request. A single failed
        // section discards the whole area, so a request is never half applied.
        if (r & DS_TRANS_FAILED) {
            DS_LOG(2, "[DS]Section [%s/%s/%s] ds_to_bin ERROR", seg->section->table->module_name, seg->section->name,
                   seg->name);
            failed = true;
        }
    });
    if (failed) {
        ds_free_bin(area);
        return -1;
    }
    *out = area;
    return 0;
}

// Copies the values into the blob without locking; ds_commit_bin is the variant that locks.
// Returns 1 if any value went into a configuration table, even if it equals the old one, else 0.
// List headers and entries whose slot has changed owner are passed over.
extern "C" int ds_write_bin(ds_bin_area *area)
{
    if (!area)
        return 0;
    int config = 0;
    for_each_entry(area, [&](uint8_t *e) {
        if (DS_ENTRY_TYPE(e) != DS_ENTRY_VALUE_TYPE)
            return;
        ds_segment_node *seg = entry_segment(e);
        if (!seg)
            return;
        // The shorter length bounds the copy, so it stays inside both the entry and the segment's
        // slot.
        uint32_t n = DS_ENTRY_LENGTH(e) < seg->size ? DS_ENTRY_LENGTH(e) : seg->size;
        std::memcpy(seg->value, DS_ENTRY_VALUE(e), n);
        if (DS_ATTR_IS_CONFIG(seg->section->table->attribute))
            config = 1;
    });
    return config;
}

// Takes the non-recursive blob lock, so it must not be called with the lock held. Returns what
// ds_write_bin returns.
extern "C" int ds_commit_bin(ds_bin_area *area)
{
    bool locked = ds_lock() == 0;
    int r = ds_write_bin(area);
    if (locked)
        ds_unlock();
    return r;
}

// Returns 1 as soon as one value in the area is unlike the blob's. Entries whose slot now belongs
// to another section do not count as a difference.
extern "C" int ds_bin_differs(ds_bin_area *area)
{
    if (!area)
        return 0;
    bool locked = ds_lock() == 0;
    int differs = 0;
    for_each_entry(area, [&](uint8_t *e) {
        if (differs || DS_ENTRY_TYPE(e) != DS_ENTRY_VALUE_TYPE)
            return;
        ds_segment_node *seg = entry_segment(e);
        if (!seg)
            return;
        uint32_t n = DS_ENTRY_LENGTH(e) < seg->size ? DS_ENTRY_LENGTH(e) : seg->size;
        differs = std::memcmp(seg->value, DS_ENTRY_VALUE(e), n) != 0;
    });
    if (locked)
        ds_unlock();
    return differs;
}

// Converts the value held in the entry itself, not the one in the blob, so it needs neither the
// lock nor a live slot; the segment only supplies the conversion rule.
extern "C" int ds_entry_to_json(const uint8_t *entry, json_object **obj)
{
    if (!entry || !obj)
        return -1;
    ds_segment_node *seg = ds_segment_by_index(DS_ENTRY_SEGMENT(entry));
    if (!seg)
        return -1;
    return ds_from_bin_via_rule(DS_ENTRY_VALUE(entry), obj, seg);
}

extern "C" int ds_segment_to_json(ds_segment_node *seg, json_object **obj)
{
    if (!seg || !seg->value || !obj)
        return -1;
    // The value is copied under the lock and converted after it is released, so the conversion
    // sees a steady value and does not hold up other users of the blob.
    std::vector<uint8_t> copy(seg->size);
    bool locked = ds_lock() == 0;
    std::memcpy(copy.data(), seg->value, seg->size);
    if (locked)
        ds_unlock();
    return ds_from_bin_via_rule(copy.data(), obj, seg);
}

// Turns [{"a": x}, {"b": y}] into {"a": x, "b": y} and creates the sections a list table lacks. On
// 0 the array's reference is dropped and *json is the new object, owned by the caller. On 1 (empty
// array) and -1, *json is left as it was, but sections created before a failure stay in the tree.
extern "C" int ds_array_transfer(const char *module, const char *table, json_object **json)
{
    if (!json || !is_array(*json)) {
        DS_LOG(2, "[DS]Wrong array length");
        return -1;
    }
    json_object *arr = *json;
    size_t len = jso_array_length(arr);
    if (len == 0)
        return 1;
    ds_table_node *t = ds_find_table(module, table);
    if (!t) {
        DS_LOG(2, "[DS]ds_find_table failed");
        return -1;
    }
    JsoPtr obj(jso_new_obj());
    if (!obj)
        return -1;
    // Elements beyond the table's capacity are ignored: with a table_size of 4 and six elements,
    // the last two are dropped.
    size_t n = len < t->table_size ? len : t->table_size;
    for (size_t i = 0; i < n; i++) {
        json_object *e = jso_array_get_idx(arr, i);
        const char *name = nullptr;
        json_object *val = nullptr;
        if (is_object(e)) {
            // Only the first key of an element counts, as the section's name; its value holds the
            // options.
            json_object_object_foreach(e, k, v) {
                name = k;
                val = v;
                break;
            }
        }
        if (!name || !name[0]) {
            DS_LOG(2, "[DS]Get array[%zu] section name failed", i);
            return -1;
        }
        ds_section_node *sec = ds_find_section_node(t, name);
        if (!sec) {
            // Only list tables can gain sections at run time; elsewhere an unknown name is an
            // error.
            if (!DS_ATTR_IS_LIST(t->attribute)) {
                DS_LOG(2, "[DS]Create section [%s/%s/%s] failed", module, table, name);
                return -1;
            }
            if (t->section_count >= t->table_size) {
                // No slot is left for it: a section without storage would
                // only be a name.
                DS_LOG(2, "[DS]Section %s is full.", name);
                continue;
            }
            sec = ds_alloc_section(name);
            if (!sec) {
                DS_LOG(2, "[DS]Create section [%s/%s/%s] failed", module, table, name);
                return -1;
            }
            // A section that could not be added is taken out of the tree before it is freed, so
            // nothing keeps pointing at it.
            if (ds_add_section(t, sec) != 0) {
                DS_LOG(2, "[DS]Add section [%s/%s/%s] failed", module, table, name);
                ds_del_section(sec);
                ds_free_section(sec);
                return -1;
            }
        } else {
            DS_LOG(1, "Found section [%s/%s/%s]", module, table, name);
        }
        // The array still owns val, so the new object needs a reference of its own; without it,
        // dropping the array below would free the options.
        if (jso_add_obj(obj.get(), name, json_object_get(val)) != 0) {
            DS_LOG(2, "[DS]jso_get failed");
            return -1;
        }
    }
    json_object_put(arr);
    *json = obj.release();
    return 0;
}

// Deletes the sections of a run-time list table whose names are not keys of `names`; the values of
// those keys only have to be non-null. Preallocated tables keep their full set of sections, and
// static lists are left alone.
extern "C" void ds_clean_unused_listconfig_segment(ds_table_node *t, json_object *names)
{
    if (!t || !DS_ATTR_IS_LIST(t->attribute) || (t->flags & DS_TABLE_PREALLOC))
        return;
    if (t->attribute != DS_ATTR_LIST_CONFIG && t->attribute != DS_ATTR_LIST_DYNAMIC)
        return;
    // The safe form of the loop is needed because the current section is freed inside it.
    list_for_each_entry_safe(sec, &t->sections, ds_section_node, link) {
        if (jso_get(names, sec->name))
            continue;
        // One writable segment is enough to make the section deletable; a section without any
        // stays even when it is not named.
        bool rw = false;
        list_for_each_entry(s, &sec->segments, ds_segment_node, link) {
            if (s->limit == DS_LIMIT_RW)
                rw = true;
        }
        if (!rw)
            continue;
        DS_LOG(1, "Delete unused section [%s/%s/%s]", t->module_name, t->name, sec->name);
        ds_del_section(sec);
        ds_free_section(sec);
    }
}

// Loads {"module": {"table": value}}, where value is an array of one-key objects or an object
// keyed by section name. Only the first module and its first table are read. Only the array form
// creates missing sections; in the object form, unknown names are passed over. An empty array
// returns 0 and changes nothing.
extern "C" int ds_from_string(const char *text)
{
    JsoPtr root(jso_from_string(text));
    if (!is_object(root.get())) {
        // The text may hold passwords: say only how long it was.
        DS_LOG(2, "[DS]Parsing [%zu bytes of user configuration] failed", text ? std::strlen(text) : 0);
        return -1;
    }
    const char *module = nullptr, *table = nullptr;
    json_object *mobj = nullptr, *value = nullptr;
    // The names point at keys inside root, so root has to live until the last use of module and
    // table.
    json_object_object_foreach(root.get(), mk, mv) {
        module = mk;
        mobj = mv;
        break;
    }
    if (is_object(mobj)) {
        json_object_object_foreach(mobj, tk, tv) {
            table = tk;
            value = tv;
            break;
        }
    }
    ds_table_node *t = module && table ? ds_find_table(module, table) : nullptr;
    if (!t || !value)
        return -1;
    if (t->attribute == DS_ATTR_STATIC || t->attribute == DS_ATTR_LIST_STATIC) {
        DS_LOG(2, "[DS][/%s/%s] attribute is %d, cannot load as user config\n", module, table, t->attribute);
        return -1;
    }
    // A reference separate from root's, because val is later handed on to the wrapper object while
    // root still releases its own.
    JsoPtr val(json_object_get(value));
    if (is_array(val.get())) {
        if (jso_array_url_decoding(val.get()) != 0) {
            DS_LOG(2, "[DS]jso_array_url_coding failed");
            return -1;
        }
        size_t len = jso_array_length(val.get());
        if (len == 0)
            return 0;   // nothing to load
        // The text decides the table's sections: clear the others first, so
        // that its sections find free slots.
        JsoPtr names(jso_new_obj());
        if (!names)
            return -1;
        // Stops at the same limit as ds_array_transfer: a section named only beyond table_size
        // would not be loaded, so it is not protected from the clearing either.
        for (size_t i = 0; i < len && i < t->table_size; i++) {
            json_object *e = jso_array_get_idx(val.get(), i);
            if (!is_object(e))
                continue;
            json_object_object_foreach(e, k, v) {
                (void)v;
                jso_add_int(names.get(), k, 1);
                break;
            }
        }
        ds_clean_unused_listconfig_segment(t, names.get());
        // ds_array_transfer replaces the array on success and leaves it on failure. Letting go
        // here and taking arr back afterwards gives val exactly one reference in both cases.
        json_object *arr = val.release();
        int r = ds_array_transfer(module, table, &arr);
        val.reset(arr);
        if (r == 1)
            return 0;
        if (r != 0)
            return -1;
    } else if (is_object(val.get())) {
        if (jso_obj_url_decoding(val.get()) != 0) {
            DS_LOG(2, "[DS]jso_obj_url_coding failed");
            return -1;
        }
        // The keys of the object are already the section names, so it serves as the list of names
        // itself.
        ds_clean_unused_listconfig_segment(t, val.get());
    } else {
        return -1;
    }
    // Builds {module: {section: options}}, the section form that ds_to_multi_bin expects. The
    // table name is no longer needed, since sections are looked up by module and name.
    JsoPtr wrap(jso_new_obj());
    if (!wrap || jso_add_obj(wrap.get(), module, val.release()) != 0)
        return -1;
    ds_bin_area *area = nullptr;
    // With keep set, each entry starts from its current value rather than from zeros before the
    // text is converted into it.
    if (ds_to_multi_bin(wrap.get(), &area, 1) != 0) {
        DS_LOG(2, "[DS]ds_to_multi_bin failed");
        return -1;
    }
    // Also used while modules run (a configuration import, the region
    // conversion): the values go in under the lock.
    ds_commit_bin(area);
    ds_free_bin(area);
    return 0;
}

// Writes only the list headers of the table concerned. The name is that of the table itself or,
// with is_table 0, of a section whose table is then used. Unknown names and tables that are not
// lists give -1.
extern "C" int ds_format_del_template(const char *module, const char *name, uint8_t **cur, uint8_t *end, int is_table)
{
    ds_module_node *m = quiet_module(module);
    ds_table_node *t = nullptr;
    if (is_table) {
        t = quiet_table(m, name);
    } else {
        ds_section_node *sec = quiet_section(m, name);
        t = sec ? sec->table : nullptr;
    }
    if (!t || !DS_ATTR_IS_LIST(t->attribute))
        return -1;
    return ds_format_table(cur, end, t);
}

// Builds the area for a deletion: table headers only, with no section values. Both the "name" and
// the "table" member of each module are read, each a string or an array. Unlike ds_to_multi_bin, a
// request that names nothing succeeds with an area of size 0. The caller frees *out.
extern "C" int ds_new_del_bin(json_object *req, ds_bin_area **out)
{
    if (!out || !is_object(req))
        return -1;
    *out = nullptr;
    uint64_t total = 0;
    json_object_object_foreach(req, mkey, mobj) {
        if (!is_object(mobj))
            continue;
        ds_module_node *m = quiet_module(mkey);
        for (int is_table = 0; is_table < 2; is_table++) {
            for_each_name(jso_get(mobj, is_table ? "table" : "name"), [&](const char *name) {
                ds_table_node *t = nullptr;
                if (is_table) {
                    t = quiet_table(m, name);
                } else if (ds_section_node *sec = quiet_section(m, name)) {
                    t = sec->table;
                }
                uint64_t h = t ? template_header_bytes(t) : 0;
                // A name that leads to no list table still reserves one header; the fill pass then
                // refuses the whole request because of it.
                total += h ? h : DS_ENTRY_HEADER;
            });
        }
    }
    if (total > kMaxArea)
        return -1;
    ds_bin_area *area = ds_new_bin(static_cast<uint32_t>(total) + 4);
    if (!area)
        return -1;
    uint8_t *cur = area->data, *end = area->data + area->size;
    bool ok = true;
    json_object_object_foreach(req, mkey2, mobj2) {
        if (!is_object(mobj2))
            continue;
        for (int is_table = 0; is_table < 2 && ok; is_table++) {
            for_each_name(jso_get(mobj2, is_table ? "table" : "name"), [&](const char *name) {
                if (ok)
                    ok = ds_format_del_template(mkey2, name, &cur, end, is_table) == 0;
            });
        }
    }
    if (!ok) {
        ds_free_bin(area);
        return -1;
    }
    // Trims the reserve left by header paths that could not be built, so that a walk ends at the
    // last entry written.
    area->size = static_cast<uint32_t>(cur - area->data);
    *out = area;
    return 0;
}
