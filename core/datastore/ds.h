// The data store: module and data-model registry, the shared blob of packed
// section values, section access, the option converters and bin areas, and
// the module life cycle. The JSON front end is in ds_request.h.
//
// Every module and data model describes itself in constant descriptors and
// registers them from the one ordered registration list of the process. The
// registry turns them into the module list (module -> ctrls, tables ->
// sections -> segments -> options); the blob holds one packed value per
// segment, found by the MD5 of its data path.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/list.h"

struct json_object;
struct ds_request;

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- constants

// Log module of the data store.
#define LOG_LIBDS 2

enum ds_attribute {
    DS_ATTR_CONFIG = 0,
    DS_ATTR_LIST_CONFIG = 1,
    DS_ATTR_DYNAMIC = 2,
    DS_ATTR_LIST_DYNAMIC = 3,
    DS_ATTR_STATIC = 4,
    DS_ATTR_LIST_STATIC = 5,
};
#define DS_ATTR_IS_LIST(a) (((a) & 1) != 0)
#define DS_ATTR_IS_CONFIG(a) ((a) <= DS_ATTR_LIST_CONFIG)

// Table flags.
#define DS_TABLE_PREALLOC 0x1

// Segment limits and access flags.
enum { DS_LIMIT_RO = 0, DS_LIMIT_RW = 1 };
#define DS_ACCESS_GUEST 0x1
#define DS_ACCESS_ADMIN 0x2
#define DS_ACCESS_ROOT 0x4
#define DS_SEG_NO_EXPORT 0x80

// Rights masks of callers (tested against the access flags above).
#define DS_RIGHTS_ROOT 7
#define DS_RIGHTS_ADMIN 3
#define DS_RIGHTS_GUEST 1
// Who may run an action or hook unless it says otherwise: admin or root.
#define DS_ALLOW_DEFAULT (DS_ACCESS_ADMIN | DS_ACCESS_ROOT)
// Only root: accounts, keys, firmware, configuration import and export.
#define DS_ALLOW_ROOT DS_ACCESS_ROOT
// Every caller, also one without a session (rights 0): the login action.
#define DS_ALLOW_ANYONE 0x8000

// Watch flags.
#define DS_WATCH_CHECK 0x1
#define DS_WATCH_RELOAD 0x2
#define DS_MAX_WATCH 32

// ds_advanced_write flags.
#define DS_FLAG_CHECK 0x1
#define DS_FLAG_NOTIFY 0x2
#define DS_FLAG_SAVE 0x4

// Option types.
enum ds_opt_type {
    OPT_TYPE_UINT8 = 0,
    OPT_TYPE_UINT16 = 1,
    OPT_TYPE_UINT32 = 2,
    OPT_TYPE_INT8 = 3,
    OPT_TYPE_INT16 = 4,
    OPT_TYPE_INT32 = 5,
    OPT_TYPE_IP = 6,
    OPT_TYPE_MAC = 7,
    OPT_TYPE_ENUM = 8,
    OPT_TYPE_SWITCH = 9,
    OPT_TYPE_ARRAY = 10,
    OPT_TYPE_STRING = 11,
    OPT_TYPE_PASSWORD = 12,
    OPT_TYPE_DOUBLE = 13,
    OPT_TYPE_HEXSTREAM = 14,
    OPT_TYPE_MAX_NUM = 15,
};
#define DS_OPT_NO_EXPORT 0x1

#define DS_MODULE_NAME_MAX 31   // stored in 32 bytes
#define DS_TABLE_NAME_MAX 48
#define DS_SECTION_NAME_MAX 64
#define DS_BLOB_ID_LEN 16
#define DS_ENTRY_HEADER 28

// ---------------------------------------------------------------- descriptors

typedef struct ds_bin_area {
    uint32_t size;        // payload bytes after this word
    uint8_t data[];       // entries
} ds_bin_area;

// Payload of MSG_DS_CHANGE_NOTICE: count, then count blob ids.
typedef struct ds_change_notice {
    uint32_t count;
    uint8_t ids[][DS_BLOB_ID_LEN];
} ds_change_notice;

typedef int (*ds_init_cb)(void);
typedef int (*ds_check_cb)(ds_bin_area *candidate);
typedef int (*ds_reload_cb)(ds_change_notice *notice);
typedef int (*ds_start_cb)(void);
typedef int (*ds_stop_cb)(void);

typedef struct ds_watch {
    const char *path;
    uint32_t flags;
} ds_watch;

typedef struct ds_enum_extra {
    uint32_t n;
    const char *const *names;
} ds_enum_extra;

typedef struct ds_array_extra {
    uint16_t max_count;
    uint16_t count;
    uint16_t elem_type;
    uint16_t elem_size;
} ds_array_extra;

typedef struct ds_option_desc {
    const char *name;
    uint16_t type;
    uint16_t flags;
    uint32_t offset;
    uint32_t size;
    const void *extra;    // ds_enum_extra for enums, ds_array_extra for arrays
} ds_option_desc;

typedef struct ds_segment_desc {
    const char *name;
    uint16_t ver_major;
    uint16_t ver_minor;
    uint16_t limit;
    uint16_t flags;
    uint32_t size;
    const ds_option_desc *options;
    uint32_t option_count;
} ds_segment_desc;

typedef struct ds_section_desc {
    const char *name;
    uint32_t segment_count;
    const ds_segment_desc *segments;
} ds_section_desc;

typedef struct ds_table_desc {
    const char *name;
    uint16_t attribute;
    uint16_t flags;
    uint32_t table_size;
    uint32_t count;
    const void *items;    // ds_section_desc[count], or ds_segment_desc[count] (list template)
} ds_table_desc;

typedef struct ds_module_desc {
    const char *name;
    ds_init_cb init;
    ds_check_cb check;
    ds_reload_cb reload;
    ds_start_cb start;
    ds_stop_cb stop;
    uint32_t table_count;
    const ds_table_desc *tables;
    uint32_t watch_count;
    const ds_watch *watches;
} ds_module_desc;

// Hooks by which a module takes over the JSON of a table or a section. Each
// carries the rights it requires (hook_allow, indexed by kind; 0 = the default).
enum ds_hook_kind {
    DS_HOOK_GET_JSON = 0,
    DS_HOOK_PRE_SET_JSON = 1,
    DS_HOOK_SET_JSON = 2,
    DS_HOOK_PRE_DEL_JSON = 3,
    DS_HOOK_DEL_JSON = 4,
    DS_HOOK_COUNT = 5,
};
typedef int (*ds_get_json_hook)(struct ds_request *req, struct json_object *answer);
typedef int (*ds_set_json_hook)(struct ds_request *req, int method, const char *section, struct json_object *value,
                                int is_list);
typedef int (*ds_del_json_hook)(struct ds_request *req, struct json_object *name, int is_table);
typedef int (*ds_action_handler)(struct ds_request *req, struct json_object *param);

// ---------------------------------------------------------------- in-memory nodes

typedef struct ds_option_node {
    list_head link;
    const char *name;
    uint16_t type;
    uint16_t flags;
    uint32_t offset;
    uint32_t size;
    ds_enum_extra enum_extra;     // copied for enums of size 4 (names array owned)
    ds_array_extra array_extra;   // copied for arrays of a known element type
    int has_array_extra;
} ds_option_node;

struct ds_section_node;

typedef struct ds_segment_node {
    list_head link;
    const char *name;
    struct ds_section_node *section;
    uint16_t ver_major;
    uint16_t ver_minor;
    uint16_t limit;
    uint16_t flags;
    uint8_t *value;               // in the blob, set when the blob is formatted
    uint32_t size;
    list_head options;            // own options (empty for run-time copies)
    uint32_t option_count;
    struct ds_segment_node *tmpl; // run-time copy: the template segment it was made from
    uint32_t index;               // process-local number kept in blob entries
} ds_segment_node;

struct ds_table_node;

typedef struct ds_section_node {
    list_head link;
    const char *name;
    char *owned_name;             // run-time sections hold their name
    struct ds_table_node *table;
    list_head segments;
    uint32_t segment_count;
    ds_get_json_hook get_json;
    ds_set_json_hook set_json;
    ds_set_json_hook pre_set_json;
    uint16_t hook_allow[DS_HOOK_COUNT];   // rights that may use each hook (0: default)
} ds_section_node;

struct ds_module_node;

typedef struct ds_table_node {
    list_head link;
    char name[DS_TABLE_NAME_MAX + 1];
    const char *module_name;
    struct ds_module_node *module;
    uint16_t attribute;
    uint16_t flags;
    uint32_t table_size;
    list_head sections;
    uint32_t section_count;
    ds_section_node *tmpl;        // template section of a list table (in no section list)
    ds_get_json_hook get_json;
    ds_set_json_hook set_json;
    ds_set_json_hook pre_set_json;
    ds_del_json_hook pre_del_json;
    ds_del_json_hook del_json;
    uint16_t hook_allow[DS_HOOK_COUNT];
} ds_table_node;

typedef struct ds_watch_slot {
    uint8_t id[DS_BLOB_ID_LEN];
    uint32_t flags;
} ds_watch_slot;

typedef struct ds_module_ctrl {
    list_head link;
    const char *name;
    int state;                    // 0 stopped, 1 initialised, 2 started
    ds_init_cb init;
    ds_check_cb check;
    ds_reload_cb reload;
    ds_start_cb start;
    ds_stop_cb stop;
    ds_watch_slot watch[DS_MAX_WATCH];
} ds_module_ctrl;

typedef struct ds_dep_node {
    list_head link;
    char name[DS_MODULE_NAME_MAX + 1];
    int ready;
} ds_dep_node;

typedef struct ds_action_node {
    list_head link;
    const char *name;
    ds_action_handler handler;
    uint16_t allow;               // rights that may run it
} ds_action_node;

typedef struct ds_module_node {
    list_head link;
    char name[DS_MODULE_NAME_MAX + 1];
    int group_stop;
    int started;
    list_head ctrls;
    uint32_t ctrl_count;
    list_head tables;
    uint32_t table_count;
    list_head actions;
    uint32_t action_count;
    list_head deps;
    uint32_t pending;
} ds_module_node;

// Options of a segment: a run-time copy shares its template's list.
static inline list_head *ds_seg_options(ds_segment_node *s)
{
    return s->tmpl ? &s->tmpl->options : &s->options;
}

// ---------------------------------------------------------------- registry

// The fixed start order of the process's modules.
extern const char *const ds_start_order_text;

// The module list (final_stage last).
list_head *ds_module_list(void);

ds_module_node *ds_register_module(const char *name, const ds_module_desc *desc);
ds_module_node *ds_register_module_ex(const char *name, const ds_module_desc *desc, int group_stop);
int ds_register_action(const char *module, const char *action, ds_action_handler handler);
// ds_register_action lets admin and root run the action; the _ex form takes
// the rights that may run it (DS_ACCESS_* bits, DS_ALLOW_ROOT for accounts,
// keys, firmware and configuration transfer, DS_ALLOW_ANYONE for login).
// The front end checks them before it calls the handler.
int ds_register_action_ex(const char *module, const char *action, ds_action_handler handler, uint16_t allow);
int ds_unregister_action(const char *module, const char *action, ds_action_handler handler);
ds_action_handler ds_get_action_handler(const char *module, const char *action);

ds_module_node *ds_find_module_node(const char *name);
ds_table_node *ds_find_table_node(ds_module_node *module, const char *name);
ds_section_node *ds_find_section_node(ds_table_node *table, const char *name);
ds_action_node *ds_find_action_node(ds_module_node *module, const char *name);
ds_module_node *ds_alloc_module_node(const char *text);
// Finds or creates a module node, building the module list first if no
// registration has yet (hook registrations may come before any module).
ds_module_node *ds_obtain_module_node(const char *name);

// 1 when a caller with `rights` may use what requires `allow` (an action's or
// hook's mask of DS_ACCESS_* bits, 0 meaning DS_ALLOW_DEFAULT, or
// DS_ALLOW_ANYONE); 0 otherwise.
int ds_rights_allow(uint16_t rights, uint16_t allow);
// 1 when the caller's rights share a bit with the segment's access flags.
int ds_rights_segment(uint16_t rights, const ds_segment_node *segment);

int ds_register_table(ds_module_node *module, const ds_table_desc *tables, uint32_t count);
int ds_register_segment(ds_table_node *table, const ds_section_desc *sections, uint32_t count);
int ds_register_option(ds_segment_node *segment, const ds_option_desc *options, uint32_t count);

// Process-local number of a segment node (kept in blob entries) and back.
ds_segment_node *ds_segment_by_index(uint32_t index);

uint32_t ds_assign_segment_index(ds_segment_node *segment);
void ds_release_segment_index(uint32_t index);

// Tests only: forget every registration (nodes are leaked on purpose).
void ds_registry_reset(void);

// Name of an attribute ("config" ...) or option type ("uint8" ...); NULL if unknown.
const char *ds_attribute_name(uint16_t attribute);
const char *ds_opt_type_name(uint16_t type);

// ---------------------------------------------------------------- tree (run-time sections)

ds_table_node *ds_find_table(const char *module, const char *table);
ds_section_node *ds_find_section(const char *module, const char *table, const char *section);
// The same lookups for names that come from outside (request keys): names no
// node could have are a miss, not a logged error. A section is searched in
// every table of the module, in registration order.
ds_module_node *ds_lookup_module(const char *module);
ds_table_node *ds_lookup_table(const char *module, const char *table);
ds_section_node *ds_lookup_section(const char *module, const char *section);
ds_section_node *ds_alloc_section(const char *name);
void ds_free_section(ds_section_node *section);
int ds_add_section(ds_table_node *table, ds_section_node *section);
void ds_del_section(ds_section_node *section);

// Calls fn(section, arg) for each section of the named table, or of every
// table of the module (table NULL); tables of size 0 or without sections are
// skipped. The next section is taken first, so fn may delete the one it gets.
// Returns the number of calls, or -1 when the module or table is unknown.
int ds_foreach_table_section(const char *module, const char *table, void (*fn)(ds_section_node *, void *),
                             void *arg);
// Number of sections of the module's list table whose template has a segment
// named as in "/module/segment"; 0 if none.
uint32_t ds_parse_path(const char *path);

// Hooks: module and table by name; section NULL for a table hook (list tables
// only), else a section hook (normal tables only). Missing nodes are created
// (a hook-only "listDynamic" table, or a "dynamic" table with the section).
// The _ex forms take the rights the hook requires; the others require admin
// or root. 0 or -1.
int ds_register_get_json(const char *module, const char *table, const char *section, ds_get_json_hook hook);
int ds_register_set_json(const char *module, const char *table, const char *section, ds_set_json_hook hook);
int ds_register_pre_set_json(const char *module, const char *table, const char *section, ds_set_json_hook hook);
int ds_register_get_json_ex(const char *module, const char *table, const char *section, ds_get_json_hook hook,
                            uint16_t allow);
int ds_register_set_json_ex(const char *module, const char *table, const char *section, ds_set_json_hook hook,
                            uint16_t allow);
int ds_register_pre_set_json_ex(const char *module, const char *table, const char *section, ds_set_json_hook hook,
                                uint16_t allow);
// Delete hooks belong to list tables.
int ds_register_pre_del_json(const char *module, const char *table, ds_del_json_hook hook);
int ds_register_del_json(const char *module, const char *table, ds_del_json_hook hook);
int ds_register_pre_del_json_ex(const char *module, const char *table, ds_del_json_hook hook, uint16_t allow);
int ds_register_del_json_ex(const char *module, const char *table, ds_del_json_hook hook, uint16_t allow);

// Data path of a segment's value ("/module/section" or "/module/section/segment")
// and of a list table's header; return the length or -1 when it does not fit.
int ds_segment_path(const ds_segment_node *segment, char *buf, size_t size);
int ds_table_header_path(const ds_table_node *table, const ds_segment_node *tmpl_segment, char *buf, size_t size);

// ---------------------------------------------------------------- option values

// Result bits of a conversion into packed form.
#define DS_TRANS_DONE 0x80000000u        // converted and stored
#define DS_TRANS_NONE 0x1u               // no option of the segment converted
#define DS_TRANS_MISSING 0x2u            // member absent: stored value unchanged
#define DS_TRANS_INVALID 0x4u            // member present but invalid: nothing stored
#define DS_TRANS_UNKNOWN_TYPE 0x10u      // type 15 or more: the segment stops
#define DS_TRANS_UNSUPPORTED 0x20u       // no converter (or an option outside its segment): the segment stops
#define DS_TRANS_FAILED (DS_TRANS_INVALID | DS_TRANS_UNKNOWN_TYPE | DS_TRANS_UNSUPPORTED)

// Converts the members of a section's JSON object into the packed value of
// `segment` (its options, in order). Returns the OR of the options' results,
// plus DS_TRANS_NONE when none was converted.
uint32_t ds_to_bin_via_rule(struct json_object *obj, uint8_t *value, ds_segment_node *segment);
// Adds one member per option of `segment` read from `value` to *obj (created
// when NULL, and freed again on failure). 0 or -1.
int ds_from_bin_via_rule(const uint8_t *value, struct json_object **obj, ds_segment_node *segment);

// The array converters (array options are counted per option: the count of
// the last conversion says how many elements reading out gives).
uint32_t trans_array_to_bin(struct json_object *obj, ds_option_node *option, uint8_t *dst);
int trans_array_from_bin(struct json_object *obj, ds_option_node *option, const uint8_t *src);

// Array counts changed by conversions between these two calls are put back by
// an end with `undo` set, so a refused request leaves no trace. They nest:
// begin returns the mark that its end takes.
size_t ds_array_count_begin(void);
void ds_array_count_end(size_t mark, int undo);

// ---------------------------------------------------------------- bin areas

// Area of `size` bytes, size word included (zeroed; size word = size - 4).
ds_bin_area *ds_new_bin(uint32_t size);
void ds_free_bin(ds_bin_area *area);
// Append the entries of a section (its blob entries: header, then the stored
// value when `keep`, else zeros) or the template headers of a list table
// (type 1, length 0) at *cursor, which must stay below `end`. 0 or -1.
int ds_format_section(uint8_t **cursor, uint8_t *end, ds_section_node *section, int keep);
int ds_format_table(uint8_t **cursor, uint8_t *end, ds_table_node *table);
// Converts a configuration object (section or table form) into a new area of
// candidate entries. 0 with *out set, or -1.
int ds_to_multi_bin(struct json_object *obj, ds_bin_area **out, int keep);
// Copies the values of an area into the blob, without a notice; the caller
// holds the blob lock. 1 when a configuration table was written.
int ds_write_bin(ds_bin_area *area);
// The same, taking the blob lock: what every writer uses.
int ds_commit_bin(ds_bin_area *area);
// 1 when a value entry of the area differs from what the blob holds.
int ds_bin_differs(ds_bin_area *area);
// One member per option of the entry's segment into *obj (created when NULL). 0 or -1.
int ds_entry_to_json(const uint8_t *entry, struct json_object **obj);
// The stored value of one segment, read under the blob lock, as JSON members.
int ds_segment_to_json(ds_segment_node *segment, struct json_object **obj);
// Turns an array of {section: options} into an object of the same members,
// creating the table's missing sections (at most table size). 0, 1 for an
// empty array (nothing to do), or -1. *json is replaced (the array freed).
int ds_array_transfer(const char *module, const char *table, struct json_object **json);
// Loads one user-configuration text ({module: {table: sections}}). 0 or -1.
int ds_from_string(const char *text);
// Deletes the run-time sections of a list table that `names` (an object keyed
// by section names) does not name, so that a loaded text decides the table's
// sections. Preallocated tables, static tables and "ro" sections are kept.
void ds_clean_unused_listconfig_segment(ds_table_node *table, struct json_object *names);
// The area that method "delete" notifies: the template headers of the list
// tables a delete request names. 0 or -1.
int ds_new_del_bin(struct json_object *request, ds_bin_area **out);
int ds_format_del_template(const char *module, const char *name, uint8_t **cursor, uint8_t *end, int is_table);

// ---------------------------------------------------------------- blob

typedef struct ds_shm_handle {
    uint8_t *area;                // first entry
    uint32_t size;                // payload bytes
    int semid;
    int shmid;
} ds_shm_handle;

int ds_modeling(void);
ds_shm_handle *ds_create_shm(uint32_t size);
int ds_destroy_shm(void);
int ds_destory_model(void);
ds_shm_handle *ds_get_shm(void);
int ds_lock(void);
int ds_unlock(void);

void ds_calc_blob_id(const char *path, uint8_t id[DS_BLOB_ID_LEN]);
// The entry with `id` in an area of `size` payload bytes: the first one an
// entry walk meets. The process's blob is looked up in its id index (the
// caller holds the blob lock), any other area is walked.
uint8_t *ds_find_blob(uint8_t *area, uint32_t size, const uint8_t id[DS_BLOB_ID_LEN]);
// Tells the blob's index that the id of the entry at `entry` changed from
// `old_id` (NULL or zeros: it had none); the caller holds the blob lock.
void ds_blob_index_slot(uint8_t *entry, const uint8_t old_id[DS_BLOB_ID_LEN]);

// Entry accessors (the 28-byte header: id, type, segment index, length).
static inline uint32_t ds_entry_u32(const uint8_t *e, size_t off)
{
    uint32_t v;
    __builtin_memcpy(&v, e + off, 4);
    return v;
}
static inline void ds_entry_set_u32(uint8_t *e, size_t off, uint32_t v) { __builtin_memcpy(e + off, &v, 4); }
#define DS_ENTRY_TYPE(e) ds_entry_u32((e), 16)
#define DS_ENTRY_SEGMENT(e) ds_entry_u32((e), 20)
#define DS_ENTRY_LENGTH(e) ds_entry_u32((e), 24)
#define DS_ENTRY_VALUE(e) ((e) + DS_ENTRY_HEADER)
#define DS_PAD4(n) (((n) + 3u) & ~3u)
enum { DS_ENTRY_VALUE_TYPE = 0, DS_ENTRY_LIST_HEADER = 1 };
// Size of the entry at `e` when walking an area (headers are 28 bytes).
static inline uint32_t ds_entry_span(const uint8_t *e)
{
    return DS_ENTRY_TYPE(e) == DS_ENTRY_LIST_HEADER ? DS_ENTRY_HEADER : DS_ENTRY_HEADER + DS_PAD4(DS_ENTRY_LENGTH(e));
}

int ds_read(const char *path, void *buf, uint32_t size);
// Several reads under one take of the blob lock, so that a handler's sections
// come from one state of the blob. Each item's `got` is what ds_read would
// return; the result is the number of items that got bytes.
typedef struct ds_read_item {
    const char *path;
    void *buf;
    uint32_t size;
    uint32_t got;
} ds_read_item;
int ds_read_many(ds_read_item *items, uint32_t count);
int ds_write(const char *path, const void *buf, uint32_t size);
int ds_advanced_write(const char *path, const void *buf, uint32_t size, uint32_t flags);
int ds_read_from_blob(ds_bin_area *area, const char *path, void *buf, uint32_t size);
int ds_path_in_changed_list(const uint8_t (*ids)[DS_BLOB_ID_LEN], uint32_t count, const char *path);
void do_srvcb_async(ds_bin_area *area);

// Queues a save of the user configuration (set by the persistence layer;
// nothing happens while none is installed).
typedef void (*ds_save_hook)(void);
void ds_set_save_usr_cfg_hook(ds_save_hook hook);
void ds_save_usr_cfg(void);

// Bytes of the configuration area (the user configuration is packed from it).
uint32_t ds_config_area_size(void);

// ---------------------------------------------------------------- life cycle

int ds_init_module(void);
int ds_start_modules(void);
int ds_module_check_start(ds_module_node *module);
void ds_set_module_ready(const char *name);
int ds_notify_callback(uint32_t id, const void *data, uint32_t len);
int ds_check_data(ds_bin_area *candidate);
int ds_stop_single_module(ds_module_node *module);
int ds_stop_module(void);
int ds_stop_submodules(const char *group, const char *members);
int ds_stop_flagged_modules(void);
// Restores the named modules' configuration from their default files (and
// the OEM file): `names` a JSON array of module names, `answer` the caller's
// response object. 0, -40210 for a name that is not a string or no array.
int ds_config_recover(struct json_object *names, struct json_object *answer);
int ds_cancel_start_timer(void);
// 1 once the start sequence has started final_stage.
int ds_start_done(void);

#ifdef __cplusplus
}
#endif
