// Run-time sections of list tables, the lookups of the data-model tree and the
// hooks by which modules take over the JSON of a table or section.
//
// Changed only on the event loop and on the init thread during start-up.
// Every change takes the blob lock: the idle worker's save walks the blob's
// list slots, the segment numbers and the section lists under it, and must
// never meet a slot or a list half changed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/datastore/ds.h"
#include "core/datastore/ds_log.h"

namespace {

// Looks up and changes the run-time part of the data model: sections of list tables, and the JSON
// hooks of tables and sections. A new section gets copies of its table's template segments, and
// each copy takes a free blob slot whose id is computed from the segment's path; deleting the
// section clears those slots and releases the segment numbers. A run-time section goes through
// ds_alloc_section, ds_add_section, ds_del_section and ds_free_section in that order. The hook
// registrations share one template function, which makes a missing module, table or section by
// itself.
ds_segment_node *template_segment(ds_table_node *t, const char *name)
{
    if (!t->tmpl)
        return nullptr;
    list_for_each_entry(s, &t->tmpl->segments, ds_segment_node, link) {
        if (std::strcmp(s->name, name) == 0)
            return s;
    }
    return nullptr;
}

// First entry of the table's slots for one template segment (right after its
// header), or null when the blob has no header for it.
uint8_t *first_slot(ds_table_node *t, ds_segment_node *tseg)
{
    ds_shm_handle *h = ds_get_shm();
    if (!h)
        return nullptr;
    char path[160];
    if (ds_table_header_path(t, tseg, path, sizeof path) < 0)
        return nullptr;
    uint8_t id[DS_BLOB_ID_LEN];
    ds_calc_blob_id(path, id);
    uint8_t *hdr = ds_find_blob(h->area, h->size, id);
    // The slots are found only by their place behind the header, so an entry of another type under
    // this id must not be taken for one.
    if (!hdr || DS_ENTRY_TYPE(hdr) != DS_ENTRY_LIST_HEADER)
        return nullptr;
    return hdr + DS_ENTRY_HEADER;
}

// The blob lock for a tree change, once the blob exists (before it, nothing
// else reads the tree).
class TreeChange {
public:
    // locked_ records whether the lock was really taken, so the destructor never releases one this
    // object does not hold. Copying is deleted because a copy would unlock a second time.
    TreeChange() : locked_(ds_get_shm() && ds_lock() == 0) {}
    ~TreeChange()
    {
        if (locked_)
            ds_unlock();
    }
    TreeChange(const TreeChange &) = delete;
    TreeChange &operator=(const TreeChange &) = delete;

private:
    bool locked_;
};

} // namespace

// The segment name is part of the path only when the section has more than one segment: "/m/sec"
// for one, "/m/sec/seg" for two. Blob ids come from this path, so segment_count must be final
// before the call. The table name is not in it, so section names have to differ across a module's
// tables. Returns the length, or -1 if buf is too small.
extern "C" int ds_segment_path(const ds_segment_node *s, char *buf, size_t size)
{
    const ds_section_node *sec = s->section;
    const ds_table_node *t = sec->table;
    int n = sec->segment_count > 1 ? std::snprintf(buf, size, "/%s/%s/%s", t->module_name, sec->name, s->name)
                                   : std::snprintf(buf, size, "/%s/%s", t->module_name, sec->name);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

// The same rule for a template's header, but with the table's name and the template's segment
// count. snprintf returns the length it needed, so n equal to size already means a cut text.
extern "C" int ds_table_header_path(const ds_table_node *t, const ds_segment_node *tseg, char *buf, size_t size)
{
    int n = t->tmpl && t->tmpl->segment_count > 1
                ? std::snprintf(buf, size, "/%s/%s/%s", t->module_name, t->name, tseg->name)
                : std::snprintf(buf, size, "/%s/%s", t->module_name, t->name);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

extern "C" ds_table_node *ds_find_table(const char *module, const char *table)
{
    ds_module_node *m = ds_find_module_node(module);
    ds_table_node *t = m ? ds_find_table_node(m, table) : nullptr;
    if (!t)
        DS_LOG(2, "[DS]Find table [%s/%s] failed", module ? module : "", table ? table : "");
    return t;
}

extern "C" ds_section_node *ds_find_section(const char *module, const char *table, const char *section)
{
    ds_module_node *m = ds_find_module_node(module);
    if (!m)
        return nullptr;
    if (table) {
        ds_table_node *t = ds_find_table_node(m, table);
        return t ? ds_find_section_node(t, section) : nullptr;
    }
    list_for_each_entry(t, &m->tables, ds_table_node, link) {
        if (list_empty(&t->sections))
            continue;
        ds_section_node *s = ds_find_section_node(t, section);
        if (s)
            return s;
    }
    return nullptr;
}

extern "C" ds_module_node *ds_lookup_module(const char *module)
{
    if (!module || !module[0] || std::strlen(module) > DS_MODULE_NAME_MAX + 1)
        return nullptr;
    return ds_find_module_node(module);
}

extern "C" ds_table_node *ds_lookup_table(const char *module, const char *table)
{
    ds_module_node *m = ds_lookup_module(module);
    if (!m || !table || !table[0] || std::strlen(table) > DS_TABLE_NAME_MAX)
        return nullptr;
    return ds_find_table_node(m, table);
}

extern "C" ds_section_node *ds_lookup_section(const char *module, const char *section)
{
    ds_module_node *m = ds_lookup_module(module);
    if (!m || !section || !section[0])
        return nullptr;
    list_for_each_entry(t, &m->tables, ds_table_node, link) {
        list_for_each_entry(s, &t->sections, ds_section_node, link) {
            if (std::strcmp(s->name, section) == 0)
                return s;
        }
    }
    return nullptr;
}

// Makes a loose section that belongs to no table yet. The name is copied, so the caller's text may
// go away, and a non-null owned_name is what marks a section as made at run time.
extern "C" ds_section_node *ds_alloc_section(const char *name)
{
    if (!name || !name[0] || std::strlen(name) > DS_SECTION_NAME_MAX)
        return nullptr;
    auto *s = static_cast<ds_section_node *>(std::calloc(1, sizeof(ds_section_node)));
    if (!s)
        return nullptr;
    s->owned_name = strdup(name);
    if (!s->owned_name) {
        std::free(s);
        return nullptr;
    }
    s->name = s->owned_name;
    list_init(&s->link);
    list_init(&s->segments);
    return s;
}

// Frees only the name and the node, so ds_del_section has to come first: it unlinks the section
// and frees its segments.
extern "C" void ds_free_section(ds_section_node *s)
{
    if (!s || !s->owned_name)
        return;   // registered sections are never freed
    std::free(s->owned_name);
    std::free(s);
}

// The section is linked before its segments are made. If a copy cannot be allocated, the result is
// -1 with the section and the copies so far already in the table, and ds_del_section is what takes
// them out again. A table without a template gets the section with no segments.
extern "C" int ds_add_section(ds_table_node *t, ds_section_node *sec)
{
    if (!t || !sec)
        return -1;
    TreeChange guard;
    sec->table = t;
    list_add_tail(&sec->link, &t->sections);
    t->section_count++;
    if (!t->tmpl)
        return 0;
    // All copies are linked here before the second loop computes any path, because ds_segment_path
    // looks at segment_count. In a single loop, the first of two segments would get its id from
    // "/m/sec", though its path becomes "/m/sec/a" once the second is there.
    list_for_each_entry(ts, &t->tmpl->segments, ds_segment_node, link) {
        auto *c = static_cast<ds_segment_node *>(std::calloc(1, sizeof(ds_segment_node)));
        if (!c)
            return -1;
        list_init(&c->link);
        list_init(&c->options);
        c->name = ts->name;
        c->section = sec;
        c->ver_major = ts->ver_major;
        c->ver_minor = ts->ver_minor;
        c->limit = ts->limit;
        c->flags = ts->flags;
        c->size = ts->size;
        // option_count is copied but the options list stays empty: the option nodes hang on the
        // template segment and are reached through tmpl.
        c->option_count = ts->option_count;
        c->tmpl = ts;
        c->index = ds_assign_segment_index(c);
        list_add_tail(&c->link, &sec->segments);
        sec->segment_count++;
    }
    // Give each new segment the first free slot of its template's run.
    list_for_each_entry(c, &sec->segments, ds_segment_node, link) {
        // A missing header, a full run or a path that is too long leaves value null and does not
        // change the result; ds_del_section tests for that.
        uint8_t *slot = first_slot(t, c->tmpl);
        if (!slot)
            continue;
        // Every slot of the run has this width, since copies share the template's size. A slot's
        // header has the id at its start, the entry type at 16, the segment number at 20 and the
        // size at 24, and the value follows it. An all-zero id marks the slot as free.
        uint32_t stride = DS_ENTRY_HEADER + DS_PAD4(c->size);
        static const uint8_t zero[DS_BLOB_ID_LEN] = {};
        for (uint32_t i = 0; i < t->table_size; i++, slot += stride) {
            if (std::memcmp(slot, zero, DS_BLOB_ID_LEN) != 0)
                continue;
            char path[160];
            if (ds_segment_path(c, path, sizeof path) < 0)
                break;
            ds_calc_blob_id(path, slot);
            ds_blob_index_slot(slot, nullptr);
            ds_entry_set_u32(slot, 16, DS_ENTRY_VALUE_TYPE);
            ds_entry_set_u32(slot, 20, c->index);
            ds_entry_set_u32(slot, 24, c->size);
            c->value = DS_ENTRY_VALUE(slot);
            DS_LOG(1, "BLOB %#lx ID %02x%02x%02x%02x LEN %5u %s [/%s/%s/%s] SEG %#x",
                   (unsigned long)(slot - ds_get_shm()->area), slot[0], slot[1], slot[2], slot[3], c->size,
                   DS_ATTR_IS_CONFIG(t->attribute) ? "CONFIG " : "RUNTIME", t->module_name, sec->name, c->name,
                   c->index);
            break;
        }
    }
    return 0;
}

// Takes the section out of its table but leaves the node itself to ds_free_section. table is set
// to null at the end, so a second call returns at once.
extern "C" void ds_del_section(ds_section_node *sec)
{
    if (!sec || !sec->table)
        return;
    TreeChange guard;
    ds_table_node *t = sec->table;
    list_del(&sec->link);
    t->section_count--;
    list_for_each_entry_safe(c, &sec->segments, ds_segment_node, link) {
        if (c->value) {
            uint8_t *slot = c->value - DS_ENTRY_HEADER;
            uint8_t old_id[DS_BLOB_ID_LEN];
            // The old id is saved before it is cleared because ds_blob_index_slot is given it
            // below; ds_add_section passes null there, as a free slot had no id.
            std::memcpy(old_id, slot, DS_BLOB_ID_LEN);
            std::memset(slot, 0, DS_BLOB_ID_LEN);
            ds_blob_index_slot(slot, old_id);
            // ds_add_section does not clear the value when it takes a slot, so it is zeroed here
            // for the next owner.
            std::memset(c->value, 0, DS_PAD4(c->size));
            ds_segment_node *ts = template_segment(t, c->name);
            // The slot falls back to the template's number. The section's own number is released
            // below and may go to another segment, which this slot must not point to.
            if (ts)
                ds_entry_set_u32(slot, 20, ts->index);
            else
                DS_LOG(2, "[DS]Can't find template segment");
        }
        list_del(&c->link);
        ds_release_segment_index(c->index);
        std::free(c);
    }
    sec->segment_count = 0;
    sec->table = nullptr;
}

// A null table means all tables of the module; those with table_size 0 are passed over. The safe
// walk fetches the next node before fn runs, so fn may delete the section it is given, but not the
// one after it. Returns the number of calls, or -1 if module, table or fn is missing.
extern "C" int ds_foreach_table_section(const char *module, const char *table, void (*fn)(ds_section_node *, void *),
                                        void *arg)
{
    ds_module_node *m = ds_find_module_node(module);
    if (!m || !fn)
        return -1;
    ds_table_node *only = nullptr;
    if (table) {
        only = ds_find_table_node(m, table);
        if (!only)
            return -1;
    }
    int calls = 0;
    list_for_each_entry(t, &m->tables, ds_table_node, link) {
        if ((only && t != only) || t->table_size == 0 || list_empty(&t->sections))
            continue;
        list_for_each_entry_safe(s, &t->sections, ds_section_node, link) {
            fn(s, arg);
            calls++;
        }
    }
    return calls;
}

// Tells how many sections a list table has, found by the name of one of its template segments. For
// "/osd/abc x" mlen is 3 and slen is 3, as the space ends the name; a further slash would not. 0
// stands for a bad path, no match and an empty table alike.
extern "C" uint32_t ds_parse_path(const char *path)
{
    if (!path || path[0] != '/')
        return 0;
    const char *mod = path + 1;
    const char *slash = std::strchr(mod, '/');
    if (!slash)
        return 0;
    size_t mlen = static_cast<size_t>(slash - mod);
    const char *seg = slash + 1;
    // The segment name ends at white space, as a "%s" conversion would.
    size_t slen = std::strcspn(seg, " \t\r\n");
    if (mlen == 0 || mlen > 32 || slen == 0 || slen > 64)
        return 0;
    char mname[33], sname[65];
    std::memcpy(mname, mod, mlen);
    mname[mlen] = '\0';
    std::memcpy(sname, seg, slen);
    sname[slen] = '\0';
    ds_module_node *m = ds_find_module_node(mname);
    if (!m)
        return 0;
    list_for_each_entry(t, &m->tables, ds_table_node, link) {
        if (!DS_ATTR_IS_LIST(t->attribute) || !t->tmpl)
            continue;
        if (template_segment(t, sname))
            return t->section_count;
    }
    return 0;
}

// ---------------------------------------------------------------- hooks

namespace {

const char *const k_hook_names[DS_HOOK_COUNT] = {"get_json", "pre_set_json", "set_json", "pre_del_json", "del_json"};

// table_size stays 0 and tmpl null, so ds_foreach_table_section passes over a table made here, and
// ds_add_section gives its sections no segments.
ds_table_node *new_hook_table(ds_module_node *m, const char *name, uint16_t attribute)
{
    auto *t = static_cast<ds_table_node *>(std::calloc(1, sizeof(ds_table_node)));
    if (!t)
        return nullptr;
    list_init(&t->link);
    list_init(&t->sections);
    std::strncpy(t->name, name, DS_TABLE_NAME_MAX);
    t->module_name = m->name;
    t->module = m;
    t->attribute = attribute;
    list_add_tail(&t->link, &m->tables);
    m->table_count++;
    return t;
}

ds_section_node *new_hook_section(ds_table_node *t, const char *name)
{
    auto *s = static_cast<ds_section_node *>(std::calloc(1, sizeof(ds_section_node)));
    if (!s)
        return nullptr;
    list_init(&s->link);
    list_init(&s->segments);
    s->name = name;   // the registrant's constant, as for registered sections
    s->table = t;
    list_add_tail(&s->link, &t->sections);
    t->section_count++;
    return s;
}

// Sets a hook unless another one holds the slot; the same hook again only
// renews its rights.
template <typename H>
int set_slot(H *slot, uint16_t *allow, H hook, uint16_t mask, const char *what, const char *name, int kind)
{
    if (*slot && *slot != hook) {
        DS_LOG(2, "[DS]%s %s %s is set already.", what, name, k_hook_names[kind]);
        return -1;
    }
    *slot = hook;
    *allow = mask;
    return 0;
}

// `in_section` is the hook's member in a section node, or null for the kinds
// that only tables have (sections are deleted only as run-time list sections).
template <typename H>
int register_hook(int kind, const char *module, const char *table, const char *section, H hook, uint16_t allow,
                  H ds_table_node::*in_table, H ds_section_node::*in_section)
{
    if (!module || !table || !table[0] || !hook || std::strlen(table) > DS_TABLE_NAME_MAX)
        return -1;
    if (section && (!section[0] || std::strlen(section) > DS_SECTION_NAME_MAX || !in_section))
        return -1;
    // Hooks are registered while modules start; a new table or section
    // joins lists that a save may be walking.
    TreeChange guard;
    ds_module_node *m = ds_obtain_module_node(module);
    if (!m)
        return -1;
    ds_table_node *t = ds_find_table_node(m, table);
    // section decides the kind of table: without one the hook goes on a list table, with one on a
    // section of a normal table. A missing table is made with the matching attribute; an existing
    // one of the other kind is refused.
    if (!section) {
        if (!t) {
            t = new_hook_table(m, table, DS_ATTR_LIST_DYNAMIC);
            if (!t) {
                DS_LOG(2, "[DS]Malloc table %s failed.", table);
                return -1;
            }
        } else if (!DS_ATTR_IS_LIST(t->attribute)) {
            DS_LOG(2, "[DS]List table support only.");
            return -1;
        }
        // The pointer to member picks the hook's field and kind picks its place in hook_allow, so
        // callers must pass the two as a matching pair.
        return set_slot(&(t->*in_table), &t->hook_allow[kind], hook, allow, "Table", table, kind);
    }
    if (!t) {
        t = new_hook_table(m, table, DS_ATTR_DYNAMIC);
        if (!t) {
            DS_LOG(2, "[DS]Malloc table %s failed.", table);
            return -1;
        }
    }
    if (DS_ATTR_IS_LIST(t->attribute)) {
        DS_LOG(2, "[DS]Normal table support only.");
        return -1;
    }
    ds_section_node *s = ds_find_section_node(t, section);
    if (!s) {
        s = new_hook_section(t, section);
        if (!s) {
            DS_LOG(2, "[DS]Malloc section %s failed.", section);
            return -1;
        }
    }
    return set_slot(&(s->*in_section), &s->hook_allow[kind], hook, allow, "Section", section, kind);
}

} // namespace

extern "C" int ds_register_get_json_ex(const char *module, const char *table, const char *section,
                                       ds_get_json_hook hook, uint16_t allow)
{
    return register_hook(DS_HOOK_GET_JSON, module, table, section, hook, allow, &ds_table_node::get_json,
                         &ds_section_node::get_json);
}

extern "C" int ds_register_set_json_ex(const char *module, const char *table, const char *section,
                                       ds_set_json_hook hook, uint16_t allow)
{
    return register_hook(DS_HOOK_SET_JSON, module, table, section, hook, allow, &ds_table_node::set_json,
                         &ds_section_node::set_json);
}

extern "C" int ds_register_pre_set_json_ex(const char *module, const char *table, const char *section,
                                           ds_set_json_hook hook, uint16_t allow)
{
    return register_hook(DS_HOOK_PRE_SET_JSON, module, table, section, hook, allow, &ds_table_node::pre_set_json,
                         &ds_section_node::pre_set_json);
}

extern "C" int ds_register_pre_del_json_ex(const char *module, const char *table, ds_del_json_hook hook, uint16_t allow)
{
    // H is named because it cannot be deduced from a plain nullptr for the section member. That
    // null also makes register_hook turn down section names for this kind.
    return register_hook<ds_del_json_hook>(DS_HOOK_PRE_DEL_JSON, module, table, nullptr, hook, allow,
                                           &ds_table_node::pre_del_json, nullptr);
}

extern "C" int ds_register_del_json_ex(const char *module, const char *table, ds_del_json_hook hook, uint16_t allow)
{
    return register_hook<ds_del_json_hook>(DS_HOOK_DEL_JSON, module, table, nullptr, hook, allow,
                                           &ds_table_node::del_json, nullptr);
}

extern "C" int ds_register_get_json(const char *module, const char *table, const char *section, ds_get_json_hook hook)
{
    // Ends in set_slot like the _ex form, so registering the same hook again here puts a mask set
    // earlier back to the default.
    return ds_register_get_json_ex(module, table, section, hook, DS_ALLOW_DEFAULT);
}

extern "C" int ds_register_set_json(const char *module, const char *table, const char *section, ds_set_json_hook hook)
{
    return ds_register_set_json_ex(module, table, section, hook, DS_ALLOW_DEFAULT);
}

extern "C" int ds_register_pre_set_json(const char *module, const char *table, const char *section,
                                        ds_set_json_hook hook)
{
    return ds_register_pre_set_json_ex(module, table, section, hook, DS_ALLOW_DEFAULT);
}

extern "C" int ds_register_pre_del_json(const char *module, const char *table, ds_del_json_hook hook)
{
    return ds_register_pre_del_json_ex(module, table, hook, DS_ALLOW_DEFAULT);
}

extern "C" int ds_register_del_json(const char *module, const char *table, ds_del_json_hook hook)
{
    return ds_register_del_json_ex(module, table, hook, DS_ALLOW_DEFAULT);
}
