// Module and data-model registry: descriptors become the module list.
//
// Registration runs before main on the only thread there is; afterwards the
// lists are read without locks, and only run-time sections and actions change,
// from the event loop.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/datastore/ds.h"
#include "core/datastore/ds_log.h"

// Turns static descriptors into linked nodes: modules hold ctrls, tables and actions, tables hold
// sections or one segment template, sections hold segments, and segments hold options. The first
// registration builds the module list from the start-order text below, with final_stage kept last,
// and later calls hang their nodes under it. The list keeps the order, while a hash map over the
// same nodes serves lookups by name. Segments also get a number in a shared index, through which
// blob entries lead back to them. Action calls look modules up but never make them, so they need
// the list built first.
extern "C" const char *const ds_start_order_text =
    "system nsd zdpd zmpd mactool wirelesstool protocol factory_status network dhcpc dhcps telemetry cloud_iot wlan "
    "upgrade osd(avts) avts remote_debugger ffs storage uhttpd rtsp_server vorn_care cap cover image dn_switch speaker "
    "sd_card record_plan msg_alarm hsr md_alarm od_alarm id_alarm cd_alarm pd_alarm onboarding(wlan) onvif(ams) relay "
    "p2p rtspd detection_region usr_cfg_conv";

namespace {

list_head g_modules = LIST_HEAD_INIT(g_modules);
bool g_list_built = false;
// Index 0 means "no segment"; blob entries hold these numbers, not pointers.
// Built on first use: registration runs from a constructor that may come
// before this file's own static initialisers.
struct SegmentIndex {
    std::vector<ds_segment_node *> nodes{nullptr};
    std::vector<uint32_t> free;
};
SegmentIndex &segs()
{
    static SegmentIndex *idx = new SegmentIndex;
    return *idx;
}

const char *const k_attr_names[] = {"config", "listConfig", "dynamic", "listDynamic", "static", "listStatic"};
const char *const k_type_names[] = {"uint8", "uint16", "uint32", "int8", "int16", "int32", "ip", "mac",
                                    "enum", "switch", "array", "string", "password", "double", "hexStream"};

// Zeroed memory is the nodes' starting state: counts at 0, pointers null, flags clear. No
// constructor runs, so T must be a plain struct, and its list heads still need list_init.
template <typename T> T *zalloc()
{
    return static_cast<T *>(std::calloc(1, sizeof(T)));
}

// Module name -> node. Every member of every request is looked up here, and
// a walk of the ~45 nodes (each its own allocation) cost 3 % of a request.
// Nodes are only ever added (a registry reset empties both); the keys point
// at the nodes' own names. Built on first use, as the segment index above.
using ModuleIndex = std::unordered_map<std::string_view, ds_module_node *>;
ModuleIndex &module_index()
{
    static ModuleIndex *idx = new ModuleIndex;
    return *idx;
}

// Makes an empty module and enters it in the name map and the list. The caller must have checked
// that len fits DS_MODULE_NAME_MAX and that the name is new: the copy has no bound of its own, and
// emplace would keep an older entry while the list got a second node.
ds_module_node *new_module_node(const char *name, size_t len)
{
    auto *m = zalloc<ds_module_node>();
    if (!m)
        return nullptr;
    std::memcpy(m->name, name, len);
    m->name[len] = '\0';
    list_init(&m->link);
    list_init(&m->ctrls);
    list_init(&m->tables);
    list_init(&m->actions);
    list_init(&m->deps);
    try {
        // The map comes before the list because this step can throw; at that point the node is
        // linked nowhere, so freeing it is enough. The key views m->name, not the caller's text,
        // which may be a temporary string.
        module_index().emplace(std::string_view(m->name, len), m);
    } catch (const std::bad_alloc &) {
        std::free(m);
        return nullptr;
    }
    // With final_stage alone in the list, adding A and then B gives A, B, final_stage:
    // list_add_tail on the last node, instead of the list head, inserts before that node.
    if (list_empty(&g_modules))
        list_add_tail(&m->link, &g_modules);
    else
        list_add_tail(&m->link, g_modules.prev);   // just before the last node (final_stage)
    return m;
}

ds_module_node *find_module(const char *name, size_t len)
{
    if (len == 0 || len > DS_MODULE_NAME_MAX)
        return nullptr;
    auto it = module_index().find(std::string_view(name, len));
    return it == module_index().end() ? nullptr : it->second;
}

void build_module_list()
{
    // final_stage has to be the first node made, since each later one goes in before the last. The
    // lookup covers a repeat after a failed malloc below, when the node already exists.
    if (!find_module("final_stage", 11) && !new_module_node("final_stage", 11))
        return;
    // Room for 377 characters and the terminator, which the present text fills exactly. Anything
    // beyond is cut off at the end, so a longer start order needs these numbers raised with it.
    char *buf = static_cast<char *>(std::malloc(378));
    if (!buf)
        return;   // the next registration tries again
    size_t len = std::strlen(ds_start_order_text);
    if (len > 377)
        len = 377;
    std::memcpy(buf, ds_start_order_text, len);
    buf[len] = '\0';
    char *save = nullptr;
    // strtok_r writes into its input, hence the copy. Words are split at spaces only, so this text
    // must separate several dependencies by commas: "a(b,c)" arrives whole, but "a(b c)" as "a(b"
    // and "c)".
    for (char *w = strtok_r(buf, " ", &save); w; w = strtok_r(nullptr, " ", &save))
        ds_alloc_module_node(w);
    std::free(buf);
    g_list_built = true;
}

// Takes the number released last if there is one, else a new one. With only slot 0 present,
// push_back makes the size 2 and the result is 1; if 5 is released later, the next segment gets 5
// and nodes does not grow.
uint32_t alloc_segment_index(ds_segment_node *s)
{
    SegmentIndex &x = segs();
    if (!x.free.empty()) {
        uint32_t i = x.free.back();
        x.free.pop_back();
        x.nodes[i] = s;
        return i;
    }
    x.nodes.push_back(s);
    return static_cast<uint32_t>(x.nodes.size() - 1);
}

// Linking the segment and adding its options is left to the caller. The name is borrowed from the
// descriptor, so descriptor strings must live as long as the tree. The index is taken last, so a
// failed allocation uses up no number.
ds_segment_node *new_segment_node(ds_section_node *section, const ds_segment_desc *d)
{
    auto *s = zalloc<ds_segment_node>();
    if (!s)
        return nullptr;
    list_init(&s->link);
    list_init(&s->options);
    s->name = d->name;
    s->section = section;
    s->ver_major = d->ver_major;
    s->ver_minor = d->ver_minor;
    s->limit = d->limit;
    s->flags = d->flags;
    s->size = d->size;
    s->index = alloc_segment_index(s);
    return s;
}

// Serves real sections and a table's template alike; the template is reached through t->tmpl and
// never joins table->sections. owned_name stays null, which tells ds_free_section to leave the
// node alone.
ds_section_node *new_section_node(const char *name, ds_table_node *table)
{
    auto *s = zalloc<ds_section_node>();
    if (!s)
        return nullptr;
    list_init(&s->link);
    list_init(&s->segments);
    s->name = name;
    s->table = table;
    return s;
}

// A slot counts as idle while its flags are 0. Nothing moves slot on after a fill; the while loop
// steps over it for the next watch because its flags are now set. A watch with flags 0 therefore
// leaves its slot idle, and the next one overwrites it.
void fill_watch_slots(ds_module_ctrl *ctrl, const ds_module_desc *desc)
{
    int slot = 0;
    for (uint32_t i = 0; i < desc->watch_count; i++) {
        const ds_watch *w = &desc->watches[i];
        while (slot < DS_MAX_WATCH && ctrl->watch[slot].flags != 0)
            slot++;
        if (slot >= DS_MAX_WATCH) {
            DS_LOG_FN("ds_register_data_monitor", 3, "[DS]No idle attribute for now");
            continue;
        }
        ds_calc_blob_id(w->path, ctrl->watch[slot].id);
        ctrl->watch[slot].flags |= w->flags;
        DS_LOG_FN("ds_register_data_monitor", 1, "Sub module %s with path \"%s\" is set option \"%02x\"", ctrl->name,
                  w->path, w->flags);
    }
}

// Returns a count of failures. A template that exists but has no segments, for instance after
// failed allocations, is filled by a later call; one with segments is refused as a duplicate.
int register_template(ds_table_node *t, const ds_table_desc *d)
{
    int failed = 0;
    if (t->tmpl && t->tmpl->segment_count > 0) {
        DS_LOG(2, "[DS]Duplicate register table [%s] segment template", t->name);
        return 1;
    }
    if (!t->tmpl) {
        t->tmpl = new_section_node(t->name, t);
        if (!t->tmpl) {
            DS_LOG(2, "[DS]malloc section template [%s] failed", t->name);
            return 1;
        }
    }
    const auto *segs = static_cast<const ds_segment_desc *>(d->items);
    for (uint32_t i = 0; i < d->count; i++) {
        ds_segment_node *s = new_segment_node(t->tmpl, &segs[i]);
        if (!s) {
            DS_LOG_FN("ds_register_segment_template", 2, "[DS]malloc segment [%s] failed", segs[i].name);
            failed++;
            continue;
        }
        list_add_tail(&s->link, &t->tmpl->segments);
        t->tmpl->segment_count++;
        failed += ds_register_option(s, segs[i].options, segs[i].option_count);
    }
    return failed;
}

} // namespace

extern "C" list_head *ds_module_list(void)
{
    return &g_modules;
}

extern "C" ds_segment_node *ds_segment_by_index(uint32_t index)
{
    SegmentIndex &x = segs();
    return index < x.nodes.size() ? x.nodes[index] : nullptr;
}

// Run-time section copies give their numbers back when they are freed.
extern "C" void ds_release_segment_index(uint32_t index)
{
    SegmentIndex &x = segs();
    // Slot 0 must never enter the free list. The test for a live node makes a second release of
    // the same number do nothing; otherwise it would be on the free list twice and two segments
    // would share it.
    if (index > 0 && index < x.nodes.size() && x.nodes[index]) {
        x.nodes[index] = nullptr;
        x.free.push_back(index);
    }
}

extern "C" uint32_t ds_assign_segment_index(ds_segment_node *s)
{
    return alloc_segment_index(s);
}

// Forgets the tree without freeing its nodes. List and map have to be emptied together: with
// final_stage still in the map, build_module_list would take it as present and the new list would
// lack it. The free list goes too, as its numbers would lie beyond the shortened nodes.
extern "C" void ds_registry_reset(void)
{
    list_init(&g_modules);
    module_index().clear();
    g_list_built = false;
    segs().nodes.assign(1, nullptr);
    segs().free.clear();
}

extern "C" const char *ds_attribute_name(uint16_t attribute)
{
    return attribute < 6 ? k_attr_names[attribute] : nullptr;
}

extern "C" const char *ds_opt_type_name(uint16_t type)
{
    return type < OPT_TYPE_MAX_NUM ? k_type_names[type] : nullptr;
}

// Finds or makes a module from text like "osd(avts)". Here paren is 3 and close is 8, so the name
// is "osd" and deps the 4 characters "avts". Without a closing bracket the module is still made,
// but gets no dependencies. These are kept as names and need no module node of their own at this
// point.
extern "C" ds_module_node *ds_alloc_module_node(const char *text)
{
    if (!text || !text[0]) {
        DS_LOG(1, "Invalid param");
        return nullptr;
    }
    std::string copy(text);
    size_t paren = copy.find('(');
    if (paren == 0) {
        DS_LOG(1, "Invalid param");
        return nullptr;
    }
    std::string name = copy.substr(0, paren == std::string::npos ? copy.size() : paren);
    if (name.size() > DS_MODULE_NAME_MAX) {
        DS_LOG(1, "Module %s invalid", name.c_str());
        return nullptr;
    }
    ds_module_node *m = find_module(name.data(), name.size());
    if (!m)
        m = new_module_node(name.data(), name.size());
    if (!m)
        return nullptr;
    if (paren != std::string::npos) {
        size_t close = copy.find(')', paren);
        if (close != std::string::npos) {
            std::string deps = copy.substr(paren + 1, close - paren - 1);
            size_t i = 0;
            // Runs of separators give empty pieces, which the length test drops: "a, b" yields
            // lengths 1, 0 and 1. The last piece ends at deps.size(), which puts i one past it and
            // stops the loop.
            while (i <= deps.size()) {
                size_t j = deps.find_first_of(" ,", i);
                if (j == std::string::npos)
                    j = deps.size();
                size_t len = j - i;
                if (len >= 1 && len <= DS_MODULE_NAME_MAX) {
                    auto *d = zalloc<ds_dep_node>();
                    if (d) {
                        std::memcpy(d->name, deps.data() + i, len);
                        list_add(&d->link, &m->deps);   // at the head: reverse order
                        m->pending++;
                    }
                }
                i = j + 1;
            }
        }
    }
    return m;
}

// The list is built first so that a module named in the start order gets its place there, whatever
// order registrations come in; other names go just before final_stage. The result tells only that
// the module exists: failures of its ctrl or tables do not change it.
extern "C" ds_module_node *ds_register_module(const char *name, const ds_module_desc *desc)
{
    if (!g_list_built)
        build_module_list();
    ds_module_node *m = name ? ds_alloc_module_node(name) : nullptr;
    if (!m) {
        DS_LOG(2, "[DS]Module [%s] not found", name ? name : "(null)");
        return nullptr;
    }
    if (!desc)
        return m;
    if (desc->init || desc->check || desc->reload || desc->start || desc->stop) {
        auto *c = zalloc<ds_module_ctrl>();
        if (c) {
            list_init(&c->link);
            c->name = desc->name ? desc->name : m->name;
            c->init = desc->init;
            c->check = desc->check;
            c->reload = desc->reload;
            c->start = desc->start;
            c->stop = desc->stop;
            if (c->check || c->reload)
                fill_watch_slots(c, desc);
            list_add_tail(&c->link, &m->ctrls);
            m->ctrl_count++;
        } else {
            DS_LOG(2, "[DS]malloc ctrl [%s] failed", m->name);
        }
    }
    if (desc->table_count)
        ds_register_table(m, desc->tables, desc->table_count);
    return m;
}

extern "C" ds_module_node *ds_obtain_module_node(const char *name)
{
    if (!g_list_built)
        build_module_list();
    return ds_alloc_module_node(name);
}

// One shared bit is enough. DS_ALLOW_ANYONE lets even rights of 0 through. A mask with none of the
// three account bits does not mean nobody: it is replaced by DS_ALLOW_DEFAULT.
extern "C" int ds_rights_allow(uint16_t rights, uint16_t allow)
{
    if (allow & DS_ALLOW_ANYONE)
        return 1;
    if ((allow & (DS_ACCESS_GUEST | DS_ACCESS_ADMIN | DS_ACCESS_ROOT)) == 0)
        allow = DS_ALLOW_DEFAULT;
    return (rights & allow) != 0;
}

// Has no default, unlike ds_rights_allow: a segment whose flags hold none of the three account
// bits is refused to every caller, and so is a null segment.
extern "C" int ds_rights_segment(uint16_t rights, const ds_segment_node *segment)
{
    return segment && (rights & segment->flags & (DS_ACCESS_GUEST | DS_ACCESS_ADMIN | DS_ACCESS_ROOT)) != 0;
}

extern "C" ds_module_node *ds_register_module_ex(const char *name, const ds_module_desc *desc, int group_stop)
{
    ds_module_node *m = ds_register_module(name, desc);
    if (m)
        m->group_stop = group_stop;
    return m;
}

// The failure count mixes tables, sections, segments and options, so read it as zero or not zero.
// A table that exists is extended, not replaced: only a new node takes attribute, flags and
// table_size from the descriptor.
extern "C" int ds_register_table(ds_module_node *module, const ds_table_desc *tables, uint32_t count)
{
    int failed = 0;
    if (!module || !tables)
        return static_cast<int>(count);
    for (uint32_t i = 0; i < count; i++) {
        const ds_table_desc *d = &tables[i];
        ds_table_node *t = ds_find_table_node(module, d->name);
        if (!t) {
            t = zalloc<ds_table_node>();
            if (!t) {
                DS_LOG(2, "[DS]malloc table [%s] failed", d->name);
                failed++;
                continue;
            }
            list_init(&t->link);
            list_init(&t->sections);
            std::strncpy(t->name, d->name, DS_TABLE_NAME_MAX);
            t->module_name = module->name;
            t->module = module;
            t->attribute = d->attribute;
            t->flags = d->flags;
            t->table_size = d->table_size;
            list_add_tail(&t->link, &module->tables);
            module->table_count++;
        }
        // The descriptor's attribute decides what items points to: segment descriptors for a list
        // table, whose sections are made later from the template, and section descriptors
        // otherwise.
        if (DS_ATTR_IS_LIST(d->attribute))
            failed += register_template(t, d);
        else
            failed += ds_register_segment(t, static_cast<const ds_section_desc *>(d->items), d->count);
    }
    return failed;
}

// Registers whole sections with their segments. A duplicate section is skipped together with its
// segments and counts as one failure; a segment that fails leaves the section and its other
// segments in place.
extern "C" int ds_register_segment(ds_table_node *table, const ds_section_desc *sections, uint32_t count)
{
    int failed = 0;
    for (uint32_t i = 0; i < count; i++) {
        const ds_section_desc *sd = &sections[i];
        if (ds_find_section_node(table, sd->name)) {
            DS_LOG_FN("ds_register_section", 2, "[DS]Duplicate register section [%s]", sd->name);
            failed++;
            continue;
        }
        ds_section_node *sec = new_section_node(sd->name, table);
        if (!sec) {
            DS_LOG_FN("ds_register_section", 2, "[DS]malloc section [%s] failed", sd->name);
            failed++;
            continue;
        }
        list_add_tail(&sec->link, &table->sections);
        table->section_count++;
        for (uint32_t j = 0; j < sd->segment_count; j++) {
            ds_segment_node *s = new_segment_node(sec, &sd->segments[j]);
            if (!s) {
                DS_LOG_FN("ds_register_section", 2, "[DS]malloc segment [%s] failed", sd->segments[j].name);
                failed++;
                continue;
            }
            list_add_tail(&s->link, &sec->segments);
            sec->segment_count++;
            failed += ds_register_option(s, sd->segments[j].options, sd->segments[j].option_count);
        }
    }
    return failed;
}

extern "C" int ds_register_option(ds_segment_node *segment, const ds_option_desc *options, uint32_t count)
{
    int failed = 0;
    for (uint32_t i = 0; i < count; i++) {
        const ds_option_desc *d = &options[i];
        if (d->type >= OPT_TYPE_MAX_NUM)
            continue;
        auto *o = zalloc<ds_option_node>();
        if (!o) {
            DS_LOG(2, "[DS]malloc option [%s] failed", d->name);
            failed++;
            continue;
        }
        list_init(&o->link);
        o->name = d->name;
        o->type = d->type;
        o->flags = d->flags;
        o->offset = d->offset;
        o->size = d->size;
        if (d->type == OPT_TYPE_ENUM && d->size == 4 && d->extra) {
            // Copies the pointer array, not the strings, which stay the descriptor's. With n of 0
            // one element is still allocated, since calloc of nothing may return null and would
            // look like a failure. If calloc does fail, the option is linked without names.
            const auto *e = static_cast<const ds_enum_extra *>(d->extra);
            auto **names = static_cast<const char **>(std::calloc(e->n ? e->n : 1, sizeof(char *)));
            if (names) {
                for (uint32_t k = 0; k < e->n; k++)
                    names[k] = e->names[k];
                o->enum_extra.n = e->n;
                o->enum_extra.names = names;
            }
        } else if (d->type == OPT_TYPE_ARRAY && d->extra) {
            const auto *a = static_cast<const ds_array_extra *>(d->extra);
            if (a->elem_type < OPT_TYPE_MAX_NUM) {
                o->array_extra = *a;
                o->has_array_extra = 1;
            }
        }
        list_add_tail(&o->link, &segment->options);
        segment->option_count++;
    }
    return failed;
}

extern "C" int ds_register_action(const char *module, const char *action, ds_action_handler handler)
{
    return ds_register_action_ex(module, action, handler, DS_ALLOW_DEFAULT);
}

// Without a module name the action goes to final_stage. ds_find_module_node neither builds the
// list nor makes a module, so a module must have been registered or obtained before. The action
// name is stored as a pointer and has to stay valid while the action is registered.
extern "C" int ds_register_action_ex(const char *module, const char *action, ds_action_handler handler,
                                     uint16_t allow)
{
    const char *mname = module ? module : "final_stage";
    ds_module_node *m = ds_find_module_node(mname);
    if (!m) {
        DS_LOG(3, "[DS]Module [%s] not found.", mname);
        return -1;
    }
    if (!action || !handler)
        return -1;
    if (ds_find_action_node(m, action)) {
        DS_LOG(3, "[DS]Action [%s.%s] has exist.", mname, action);
        return -1;
    }
    auto *a = zalloc<ds_action_node>();
    if (!a) {
        DS_LOG(2, "[DS]malloc action [%s.%s] failed", mname, action);
        return -1;
    }
    list_init(&a->link);
    a->name = action;
    a->handler = handler;
    a->allow = allow;
    list_add_tail(&a->link, &m->actions);
    m->action_count++;
    return 0;
}

// The handler has to match the registered one, so a caller cannot remove an action that another
// handler holds under the same name.
extern "C" int ds_unregister_action(const char *module, const char *action, ds_action_handler handler)
{
    if (!action)
        return -1;
    const char *mname = module ? module : "final_stage";
    ds_module_node *m = ds_find_module_node(mname);
    if (!m) {
        DS_LOG(3, "[DS]Module [%s] not found.", mname);
        return -1;
    }
    ds_action_node *a = ds_find_action_node(m, action);
    if (!a) {
        DS_LOG(3, "[DS]action [%s.%s] not found.", mname, action);
        return -1;
    }
    if (a->handler != handler) {
        DS_LOG(3, "[DS]keyword action is not same with [%s.%s]'s function!", mname, action);
        return -1;
    }
    list_del(&a->link);
    m->action_count--;
    std::free(a);
    return 0;
}

extern "C" ds_action_handler ds_get_action_handler(const char *module, const char *action)
{
    ds_module_node *m = ds_find_module_node(module ? module : "final_stage");
    ds_action_node *a = m ? ds_find_action_node(m, action) : nullptr;
    return a ? a->handler : nullptr;
}

// Looks up the bare name: "osd" is found, "osd(avts)" is not, as nodes are stored without the
// bracket part.
extern "C" ds_module_node *ds_find_module_node(const char *name)
{
    if (!name || !name[0] || std::strlen(name) > 32) {
        DS_LOG(2, "[DS]Invalid param");
        return nullptr;
    }
    return find_module(name, std::strlen(name));
}

extern "C" ds_table_node *ds_find_table_node(ds_module_node *module, const char *name)
{
    if (!module || !name || !name[0] || std::strlen(name) > DS_TABLE_NAME_MAX) {
        DS_LOG(2, "[DS]Invalid param");
        return nullptr;
    }
    list_for_each_entry(t, &module->tables, ds_table_node, link) {
        if (std::strcmp(t->name, name) == 0)
            return t;
    }
    return nullptr;
}

extern "C" ds_section_node *ds_find_section_node(ds_table_node *table, const char *name)
{
    if (!table || !name || !name[0]) {
        DS_LOG(2, "[DS]Invalid param");
        return nullptr;
    }
    list_for_each_entry(s, &table->sections, ds_section_node, link) {
        if (std::strcmp(s->name, name) == 0)
            return s;
    }
    return nullptr;
}

extern "C" ds_action_node *ds_find_action_node(ds_module_node *module, const char *name)
{
    if (!module || !name || !name[0]) {
        DS_LOG(2, "[DS]Invalid param");
        return nullptr;
    }
    list_for_each_entry(a, &module->actions, ds_action_node, link) {
        if (std::strcmp(a->name, name) == 0)
            return a;
    }
    return nullptr;
}
