// The data store's console object "ds" on message 36: blob and model dumps,
// the stored configuration, loading and restoring module configuration.
//
// The handlers run on the event loop; what they print to standard output is
// the console's answer. The dumps hold the blob lock while printing.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>

#include "core/datastore/ds.h"
#include "core/datastore/ds_config.h"
#include "core/datastore/ds_log.h"
#include "core/datastore/ds_request.h"
#include "platform/dms_cmd.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

namespace {

// Size limits for config.print: the compact answer is cut to 20479 characters and the indented
// text to 20543. Indenting adds characters, so an answer that fits the first limit can still be
// cut by the second.
constexpr size_t kPrintBuf = 20480;
constexpr size_t kIndentBuf = 20544;

const char k_usage[] =
    "Usage:\n"
    "    ubus call ds [help | blob.member | module.list |\n"
    "                  module.tree <module_name> |\n"
    "                  config.print /<module_name>/<section_name> |\n"
    "                  config.load <path> |\n"
    "                  config.reset <module_name>]\n"
    "Options:\n"
    "    help                   print help\n"
    "    blob member            print blob layout or one blob member\n"
    "    module list            print modules of the blob\n"
    "    module tree            print model tree of a module\n"
    "    config print           print module or section config\n"
    "    config load            load module config from a directory\n"
    "    config recover         recover module config\n"
    "Example:\n"
    "    ubus call ds help\n"
    "    ubus call ds blob.member\n"
    "    ubus call ds blob.member /OSD/font\n"
    "    ubus call ds module.list\n"
    "    ubus call ds module.tree OSD\n"
    "    ubus call ds config.print /OSD\n"
    "    ubus call ds config.print /OSD/font\n"
    "    ubus call ds config.load /root/OSD\n"
    "    ubus call ds config.recover '[\"video\",\"OSD\"]'";

void print_usage()
{
    std::puts(k_usage);
}

int cmd_help(json_object *)
{
    print_usage();
    return 0;
}

unsigned long addr(const void *p)
{
    return reinterpret_cast<unsigned long>(p);
}

// Each step writes two hex digits and a terminator that the next step overwrites. The 33 bytes
// hold the digits of 16 id bytes and the last terminator, so a longer DS_BLOB_ID_LEN needs a
// larger buffer.
std::string id_text(const uint8_t *id)
{
    char buf[33];
    for (int i = 0; i < DS_BLOB_ID_LEN; i++)
        std::snprintf(buf + 2 * i, 3, "%02x", id[i]);
    return buf;
}

// Finds the model segment through the index kept in the entry. The result can be null, and the
// callers test it before following its links.
ds_segment_node *entry_seg(const uint8_t *e)
{
    return ds_segment_by_index(DS_ENTRY_SEGMENT(e));
}

// Follows segment, section and table and gives an empty string when a link or the attribute name
// is missing, so the result can go straight to a %s.
const char *seg_table_attr(const ds_segment_node *s)
{
    const char *n = s && s->section && s->section->table ? ds_attribute_name(s->section->table->attribute) : nullptr;
    return n ? n : "";
}

// A single backspace stands for the segment of a one-segment section: it
// erases the trailing "/" on a terminal.
const char *seg_field(const ds_segment_node *s)
{
    return s->section && s->section->segment_count > 1 ? s->name : "\b";
}

void print_entry(const uint8_t *e)
{
    ds_segment_node *s = entry_seg(e);
    // The path is built from all three links, so an entry that lacks one is shown with "[?]" in
    // its place. addr() of a null segment prints as zero.
    if (!s || !s->section || !s->section->table) {
        std::printf("%#08lx %s %5u %-11s %#010lx [?]\n", addr(e), id_text(e).c_str(), DS_ENTRY_LENGTH(e), "",
                    addr(s));
        return;
    }
    std::printf("%#08lx %s %5u %-11s %#010lx [/%s/%s/%s]\n", addr(e), id_text(e).c_str(), DS_ENTRY_LENGTH(e),
                seg_table_attr(s), addr(s), s->section->table->module_name, s->section->name, seg_field(s));
}

// Prints one slot of a list table. With table "font" of module "OSD", a free slot 3 appears as
// /OSD/font-3 marked "(reuse)", while a used one shows its section's own name followed by (3).
void print_slot(const uint8_t *e, uint32_t number, const ds_table_node *t)
{
    static const uint8_t zero[DS_BLOB_ID_LEN] = {};
    ds_segment_node *s = entry_seg(e);
    const char *attr = ds_attribute_name(t->attribute);
    // A slot counts as free when its id is all zero, when no section can be found for it, or when
    // its segment still belongs to the table's template. The tests on s come before s->section is
    // read.
    if (std::memcmp(e, zero, DS_BLOB_ID_LEN) == 0 || !s || !s->section || s->section == t->tmpl) {
        std::printf("%#08lx %s %5u %-11s %10s [/%s/%s-%u/%s]\n", addr(e), id_text(e).c_str(), DS_ENTRY_LENGTH(e),
                    attr ? attr : "", "(reuse)", t->module_name, t->name, number, s ? s->name : "");
        return;
    }
    std::printf("%#08lx %s %5u %-11s %#010lx [/%s/%s (%u)/%s]\n", addr(e), id_text(e).c_str(), DS_ENTRY_LENGTH(e),
                attr ? attr : "", addr(s), t->module_name, s->section->name, number, s->name);
}

void print_columns()
{
    std::printf("%-10s %-32s %5s %-11s %-10s %s\n", "BLOB", "BLOB_ID", "LEN", "TYPE", "SEGMENT", "PATH");
}

// Top-level entries: a list table's header stands for its slots.
template <typename F> void for_each_top_entry(ds_shm_handle *h, F fn)
{
    // Walks the area by byte offset and hands fn each entry that fits completely. The dumps call
    // it with the blob lock held. The offset moves by span alone, so a span must not be zero.
    uint32_t off = 0;
    while (off + DS_ENTRY_HEADER <= h->size) {
        uint8_t *e = h->area + off;
        // The slots follow directly after a list header and its length covers them. With a length
        // of 400 the walk moves on by DS_ENTRY_HEADER + 400 and fn does not see the slots.
        uint32_t span = DS_ENTRY_TYPE(e) == DS_ENTRY_LIST_HEADER ? DS_ENTRY_HEADER + DS_ENTRY_LENGTH(e)
                                                                 : ds_entry_span(e);
        // Compared with the bytes left instead of adding span to off, which could wrap around in
        // 32 bits. The loop condition keeps off below the size, so the subtraction cannot wrap.
        if (span > h->size - off)
            break;
        fn(e);
        off += span;
    }
}

// On true the caller holds the blob lock and must call ds_unlock on every way out; on false there
// is nothing to release.
bool lock_for_dump()
{
    if (ds_lock() != 0) {
        // Saved first, because the calls made for the log line may change errno.
        int e = errno;
        DS_LOG_FN("ds_print_blob", 3, "[DS]Lock failed, errno.%02d is: %s", e, std::strerror(e));
        return false;
    }
    return true;
}

// Writes the decoded entry and then its option table (type, name, hexadecimal offset, size) to the
// log, not to standard output. An entry that cannot be decoded leaves one log line and no option
// table.
void dump_segment_json(const uint8_t *e, ds_segment_node *s)
{
    json_object *obj = nullptr;
    if (ds_entry_to_json(e, &obj) != 0) {
        DS_LOG_FN("ds_dump_segment", 1, "[DS]%s-%u trans failed\n", s->name, s->ver_major);
        return;
    }
    DS_LOG_FN("ds_dump_segment", 1, "[DS]%s-%u = %s\n", s->name, s->ver_major, jso_to_string_origin(obj));
    json_object_put(obj);
    list_for_each_entry(o, ds_seg_options(s), ds_option_node, link) {
        const char *tn = ds_opt_type_name(o->type);
        DS_LOG_FN("ds_dump_segment", 1, "[DS]%10s %s %x %d", tn ? tn : "", o->name, o->offset, (int)o->size);
    }
}

// Without a parameter this lists the top-level entries of the whole area. With a path such as
// /OSD/font it computes the blob id from the path, finds that entry and shows its slots or its
// decoded content.
int ds_dump_blob(json_object *param)
{
    const char *path = nullptr;
    // No parameter is a valid call here, unlike in module.tree or config.print; only a parameter
    // that yields no string is refused.
    if (param) {
        path = jso_get_string_origin(param);
        if (!path) {
            print_usage();
            return DS_ERR_BAD_REQUEST;
        }
    }
    // Without a blob area or the lock there is nothing to print, and the command still returns 0.
    ds_shm_handle *h = ds_get_shm();
    if (!h || !lock_for_dump())
        return 0;
    if (!path) {
        std::printf("System blob area (%#8lx - %#8lx, %u) layout\n", addr(h->area), addr(h->area + h->size), h->size);
        print_columns();
        for_each_top_entry(h, [](uint8_t *e) { print_entry(e); });
        ds_unlock();
        return 0;
    }
    uint8_t id[DS_BLOB_ID_LEN];
    ds_calc_blob_id(path, id);
    uint8_t *e = ds_find_blob(h->area, h->size, id);
    // The lock is already held at this point, so this early return has to release it.
    if (!e) {
        ds_unlock();
        return -1;
    }
    bool header = DS_ENTRY_TYPE(e) == DS_ENTRY_LIST_HEADER;
    uint32_t span = header ? DS_ENTRY_HEADER + DS_ENTRY_LENGTH(e) : ds_entry_span(e);
    std::printf("blob (%#8lx - %#8lx, %u)\n", addr(e), addr(e + span), DS_ENTRY_LENGTH(e));
    print_columns();
    print_entry(e);
    ds_segment_node *s = entry_seg(e);
    if (header) {
        ds_table_node *t = s && s->section ? s->section->table : nullptr;
        // All slots of a table have the same size: an entry header plus the padded segment size.
        // It stays 0 when the segment is unknown, which skips the slot loop below.
        uint32_t slot_span = s ? DS_ENTRY_HEADER + DS_PAD4(s->size) : 0;
        uint8_t *end = h->area + h->size;
        if (t && slot_span) {
            uint8_t *slot = e + DS_ENTRY_HEADER;
            // Slots are numbered from 1 to table_size. The second condition ends the loop before a
            // slot that would reach past the end of the area, whatever table_size says.
            for (uint32_t i = 1; i <= t->table_size && slot + slot_span <= end; i++, slot += slot_span)
                print_slot(slot, i, t);
        }
    } else if (s) {
        dump_segment_json(e, s);
    }
    ds_unlock();
    return 0;
}

// Modules that own blob entries, in blob order (a module whose tables sit
// in both areas is listed twice).
int ds_print_module_list(json_object *)
{
    ds_shm_handle *h = ds_get_shm();
    if (!h || !lock_for_dump())
        return 0;
    // Holds the module of the entry before, so a run of entries of one module gives one line.
    // Entries of modules A, A, B, A print module[0]:A, module[1]:B and module[2]:A.
    const char *prev = nullptr;
    int n = 0;
    for_each_top_entry(h, [&](uint8_t *e) {
        ds_segment_node *s = entry_seg(e);
        const char *mod = s && s->section && s->section->table ? s->section->table->module_name : nullptr;
        // Compares pointers, not text, so it relies on neighbouring entries of one module sharing
        // the same module_name string.
        if (mod && mod != prev)
            std::printf("module[%d]:%s\n", n++, mod);
        prev = mod;
    });
    ds_unlock();
    return 0;
}

// Passing a null pointer to %s is undefined, so the tree output sends names that may be missing
// through here.
const char *name_or_null(const char *s)
{
    return s ? s : "(null)";
}

const char *neighbour_table(ds_table_node *t, ds_module_node *m, bool next)
{
    list_head *n = next ? t->link.next : t->link.prev;
    return n == &m->tables ? nullptr : list_entry(n, ds_table_node, link)->name;
}

// The lists are circular and the head is not an element, so reaching the head means there is no
// neighbour. The head passed in must be that of the list x is on, or the real head would be read
// as a T.
template <typename T> const char *neighbour(T *x, list_head *head, bool next)
{
    list_head *n = next ? x->link.next : x->link.prev;
    return n == head ? nullptr : list_entry(n, T, link)->name;
}

// Writes one log line per option, with further lines for the names of an enum or the element type,
// element size and maximum count of an array. The segment line before it goes to standard output,
// so the two may end up in different places.
void print_options(ds_segment_node *s)
{
    list_head *opts = ds_seg_options(s);
    list_for_each_entry(o, opts, ds_option_node, link) {
        const char *tn = ds_opt_type_name(o->type);
        DS_LOG_FN("ds_print_option_list", 1, "[DS]%#lx \t\t\t<option = %s type=%s offset=%d size=%d> [next=%s, prev=%s]",
                  addr(o), o->name, tn ? tn : "", (int)o->offset, (int)o->size, name_or_null(neighbour(o, opts, true)),
                  name_or_null(neighbour(o, opts, false)));
        if (o->type == OPT_TYPE_ENUM) {
            for (uint32_t i = 0; i < o->enum_extra.n; i++)
                DS_LOG_FN("ds_print_option_list", 1, "[DS]%#lx \t\t\t\t<enum = %s>", addr(o),
                          name_or_null(o->enum_extra.names[i]));
        } else if (o->type == OPT_TYPE_ARRAY && o->has_array_extra) {
            // array_extra is read only when has_array_extra is set, so an array option without it
            // gets just its main line.
            const char *et = ds_opt_type_name(o->array_extra.elem_type);
            DS_LOG_FN("ds_print_option_list", 1, "[DS]%#lx \t\t\t\t<array type=%s size=%d * %d>", addr(o), et ? et : "",
                      (int)o->array_extra.elem_size, (int)o->array_extra.max_count);
        }
    }
}

// Shared by template and ordinary segments: what and indent set the label and the depth, and head
// must be the list that s is linked on. The empty test comes first because an empty list has no
// first or last option to name.
void print_segment(ds_segment_node *s, list_head *head, const char *what, const char *indent)
{
    list_head *opts = ds_seg_options(s);
    std::printf("%#lx %s<%s = %s ver=%d.%d limit=%s offset=%#lx size=%d[aligned=%d] option=%d[head=%s, tail=%s]> "
                "[next=%s, prev=%s]\n",
                addr(s), indent, what, s->name, s->ver_major, s->ver_minor, s->limit == DS_LIMIT_RW ? "rw" : "ro",
                addr(s->value), (int)s->size, (int)DS_PAD4(s->size), (int)s->option_count,
                name_or_null(list_empty(opts) ? nullptr : list_first_entry(opts, ds_option_node, link)->name),
                name_or_null(list_empty(opts) ? nullptr : list_last_entry(opts, ds_option_node, link)->name),
                name_or_null(neighbour(s, head, true)), name_or_null(neighbour(s, head, false)));
    print_options(s);
}

void print_section(ds_section_node *sec, list_head *head)
{
    std::printf("%#lx   <section = %s segment=%d[head=%s, tail=%s]> [next=%s, prev=%s]\n", addr(sec), sec->name,
                (int)sec->segment_count,
                name_or_null(list_empty(&sec->segments) ? nullptr
                                                        : list_first_entry(&sec->segments, ds_segment_node, link)->name),
                name_or_null(list_empty(&sec->segments) ? nullptr
                                                        : list_last_entry(&sec->segments, ds_segment_node, link)->name),
                name_or_null(neighbour(sec, head, true)), name_or_null(neighbour(sec, head, false)));
}

// Prints the tables of every module node with the given name. The result is 0 even when nothing
// matches; that case is only logged.
int ds_print_module_tree(json_object *param)
{
    if (!param) {
        DS_LOG(3, "[DS]ubus get param failed");
        print_usage();
        return DS_ERR_BAD_REQUEST;
    }
    const char *name = jso_get_string_origin(param);
    if (!name) {
        DS_LOG(3, "[DS]jso_get_string_origin get str failed");
        return DS_ERR_BAD_REQUEST;
    }
    bool found = false;
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        if (std::strcmp(m->name, name) != 0)
            continue;
        list_for_each_entry(t, &m->tables, ds_table_node, link) {
            // Set for a table, not for the module node, so a module without tables also ends in
            // the "Cannot find module" log line.
            found = true;
            // Stays null for a table without a template; the template columns then show 0 and
            // "(null)".
            list_head *tsegs = t->tmpl ? &t->tmpl->segments : nullptr;
            std::printf("%#lx <table = %s/%s attribute=%s tableSize=%d section=%d[head=%s, tail=%s]> [next=%s, "
                        "prev=%s] template=%d[head=%s, tail=%s]\n",
                        addr(t), m->name, t->name, name_or_null(ds_attribute_name(t->attribute)), (int)t->table_size,
                        (int)t->section_count,
                        name_or_null(list_empty(&t->sections) ? nullptr
                                                              : list_first_entry(&t->sections, ds_section_node, link)->name),
                        name_or_null(list_empty(&t->sections) ? nullptr
                                                              : list_last_entry(&t->sections, ds_section_node, link)->name),
                        name_or_null(neighbour_table(t, m, true)), name_or_null(neighbour_table(t, m, false)),
                        t->tmpl ? (int)t->tmpl->segment_count : 0,
                        name_or_null(tsegs && !list_empty(tsegs) ? list_first_entry(tsegs, ds_segment_node, link)->name
                                                                 : nullptr),
                        name_or_null(tsegs && !list_empty(tsegs) ? list_last_entry(tsegs, ds_segment_node, link)->name
                                                                 : nullptr));
            // For a list table the segment layout is printed once, from the template, and its
            // sections get one line each. In other tables each section is followed by its own
            // segments.
            if (DS_ATTR_IS_LIST(t->attribute)) {
                if (tsegs) {
                    list_for_each_entry(s, tsegs, ds_segment_node, link)
                        print_segment(s, tsegs, "template", "  ");
                }
                list_for_each_entry(sec, &t->sections, ds_section_node, link)
                    print_section(sec, &t->sections);
            } else {
                list_for_each_entry(sec, &t->sections, ds_section_node, link) {
                    print_section(sec, &t->sections);
                    list_for_each_entry(s, &sec->segments, ds_segment_node, link)
                        print_segment(s, &sec->segments, "segment", "    ");
                }
            }
        }
    }
    if (!found)
        DS_LOG(3, "[DS]Print module tree error! Cannot find module: %s", name);
    return 0;
}

// Re-indents the compact answer: a bracket on a line of its own, members one
// per line, one tab per depth.
std::string indent_json(const std::string &text)
{
    // With {"a":1,"b":[2]} the result is an empty line, "{", then "a":1, and "b": at one tab, "["
    // at one tab, 2 at two tabs, "]" at one tab and "}" at none.
    std::string out;
    int depth = 0;
    auto tabs = [&](int n) {
        for (int i = 0; i < n; i++)
            out += '\t';
    };
    for (char c : text) {
        // Tested once per input character, but one bracket can add several characters, so the text
        // may pass the limit slightly and is trimmed after the loop.
        if (out.size() >= kIndentBuf - 1)
            break;
        if (c == '[' || c == '{') {
            out += '\n';
            tabs(depth);
            out += c;
            out += '\n';
            tabs(++depth);
        } else if (c == ']' || c == '}') {
            // A closing bracket without an opening one leaves the depth at 0, so the tab count
            // cannot become negative.
            if (depth > 0)
                depth--;
            out += '\n';
            tabs(depth);
            out += c;
        } else if (c == ',') {
            out += c;
            out += '\n';
            tabs(depth);
        } else {
            out += c;
        }
    }
    if (out.size() > kIndentBuf - 1)
        out.resize(kIndentBuf - 1);
    return out;
}

// Adds a name the first time it is met, keeping blob order. A section with several segments has
// several blob entries and would otherwise be requested several times.
void add_unique(json_object *arr, std::vector<std::string> *seen, const char *name)
{
    for (const std::string &s : *seen) {
        if (s == name)
            return;
    }
    seen->push_back(name);
    jso_array_add(arr, json_object_new_string(name));
}

// Collects the matching section names from the blob, builds a GET request from them and prints the
// indented answer. For /OSD/font, where font is no list table, the request is
// {"OSD":{"name":["font"]}}.
int ds_config_print(json_object *param)
{
    if (!param) {
        DS_LOG(3, "[DS]ubus get param failed");
        print_usage();
        return DS_ERR_BAD_REQUEST;
    }
    const char *path = jso_get_string_origin(param);
    if (!path) {
        DS_LOG(3, "[DS]jso_get_string_origin get str failed");
        print_usage();
        return DS_ERR_BAD_REQUEST;
    }
    // The number of slashes decides the form: /OSD has one and names a module, /OSD/font has two
    // and names a section. "OSD", "/" and "/a/b/c" are refused here, while "//font" and "/OSD/"
    // fail the tests for an empty part.
    int slashes = 0;
    for (const char *p = path; *p; p++)
        slashes += *p == '/';
    std::string module, section;
    if (slashes == 1 && path[0] == '/' && path[1]) {
        module = path + 1;
    } else if (slashes == 2 && path[0] == '/') {
        const char *second = std::strchr(path + 1, '/');
        module.assign(path + 1, second);
        section = second + 1;
        if (module.empty()) {
            DS_LOG(3, "[DS]strtok get module_name error");
            print_usage();
            return DS_ERR_BAD_REQUEST;
        }
        if (section.empty()) {
            DS_LOG(3, "[DS]strtok get section_name error");
            print_usage();
            return DS_ERR_BAD_REQUEST;
        }
    } else {
        DS_LOG(3, "[DS]ds config.print path incorrect, please check");
        print_usage();
        return DS_ERR_BAD_REQUEST;
    }

    JsoPtr tables(jso_new_array()), names(jso_new_array());
    if (!tables || !names) {
        DS_LOG(3, "[DS]Failed to create json obj.");
        return DS_ERR_ILLEGAL_METHOD;
    }
    std::vector<std::string> seen_tables, seen_names;
    ds_shm_handle *h = ds_get_shm();
    if (h && ds_lock() == 0) {
        for_each_top_entry(h, [&](uint8_t *e) {
            ds_segment_node *s = entry_seg(e);
            if (!s || !s->section || !s->section->table || module != s->section->table->module_name)
                return;
            if (!section.empty() && section != s->section->name)
                return;
            // A list header stands for the whole table and goes under "table"; any other entry
            // goes under "name".
            if (DS_ENTRY_TYPE(e) == DS_ENTRY_LIST_HEADER)
                add_unique(tables.get(), &seen_tables, s->section->name);
            else
                add_unique(names.get(), &seen_names, s->section->name);
        });
        // The arrays hold their own copies of the names, so the lock can be given back before the
        // request is handled.
        ds_unlock();
    }
    ds_request req{};
    req.rights = DS_RIGHTS_ROOT;
    req.method = DS_METHOD_GET;
    req.request = jso_new_obj();
    json_object *mobj = jso_new_obj();
    if (!req.request || !mobj || jso_add_obj(req.request, module.c_str(), mobj) != 0) {
        // Without a request object mobj has no parent that could release it, so it is released
        // separately. json_object_put accepts NULL, which covers whichever of the two was not
        // created.
        if (!req.request)
            json_object_put(mobj);
        json_object_put(req.request);
        DS_LOG(3, "[DS]jso_new_obj create module_obj failed");
        return DS_ERR_ILLEGAL_METHOD;
    }
    // release() hands the array over to the request. An empty array is left out and freed by its
    // JsoPtr.
    if (jso_array_length(tables.get()))
        jso_add_obj(mobj, "table", tables.release());
    if (jso_array_length(names.get()))
        jso_add_obj(mobj, "name", names.release());
    ds_handle(&req);
    // The text is used before the answer is released at the end and is not freed separately.
    const char *text = jso_to_string_origin(req.answer);
    if (!text) {
        std::puts("Ds config.print error! jso_to_string return -1, the config length might too long");
    } else {
        std::string t(text);
        if (t.size() > kPrintBuf - 1)
            t.resize(kPrintBuf - 1);
        std::puts(indent_json(t).c_str());
    }
    json_object_put(req.request);
    json_object_put(req.answer);
    return 0;
}

// The module's run-time sections of configuration list tables go first, so
// that the loaded files decide them.
void delete_config_list_sections(const char *module)
{
    ds_module_node *m = ds_lookup_module(module);
    if (!m)
        return;
    list_for_each_entry(t, &m->tables, ds_table_node, link) {
        // Only list tables that hold configuration and are not preallocated lose their sections;
        // all other tables of the module stay as they are.
        if (!DS_ATTR_IS_LIST(t->attribute) || !DS_ATTR_IS_CONFIG(t->attribute) || (t->flags & DS_TABLE_PREALLOC))
            continue;
        // The safe form of the loop is needed because the current section is freed inside it.
        // ds_del_section comes first, while the section still exists.
        list_for_each_entry_safe(sec, &t->sections, ds_section_node, link) {
            ds_del_section(sec);
            ds_free_section(sec);
        }
    }
}

// The last part of the path is both the folder and the module name: /root/OSD loads module OSD.
// The files are gathered into one object and written by a single SET request.
int ds_config_load(json_object *param)
{
    if (!param) {
        DS_LOG(3, "[DS]ubus get param failed");
        print_usage();
        return DS_ERR_BAD_REQUEST;
    }
    const char *path = jso_get_string_origin(param);
    const char *slash = path ? std::strrchr(path, '/') : nullptr;
    // The test on slash[1] refuses a trailing slash, since /root/OSD/ would give an empty module
    // name.
    if (!path || !slash || path[0] != '/' || !slash[1]) {
        DS_LOG(3, "[DS]ds config.load path incorrect, please check");
        return DS_ERR_BAD_REQUEST;
    }
    std::string module = slash + 1;
    ds_request req{};
    req.request = jso_new_obj();
    if (!req.request) {
        DS_LOG(3, "[DS]Failed to create json obj.");
        return DS_ERR_ILLEGAL_METHOD;
    }
    std::string dir = orva_path(std::string(path));
    // Opened just to see whether the folder can be read. This has to come before the sections are
    // deleted, so that a mistyped path does not cost the module its list sections.
    DIR *d = opendir(dir.c_str());
    if (!d) {
        DS_LOG(3, "[DS]chdir(%s) error, please check directory.", module.c_str());
        json_object_put(req.request);
        return DS_ERR_BAD_REQUEST;
    }
    closedir(d);
    delete_config_list_sections(module.c_str());
    int r = ds_add_mod_dir_obj(req.request, module.c_str(), dir.c_str());
    // The write happens only when the whole folder was gathered without error. Otherwise
    // req.answer is still null from its initialisation and the cleanup below works unchanged.
    if (r == 0) {
        req.rights = DS_RIGHTS_ROOT;
        req.method = DS_METHOD_SET;
        ds_handle(&req);
        // A refused write is the command's failure too.
        r = req.error_code;
    }
    json_object_put(req.request);
    json_object_put(req.answer);
    return r;
}

int cmd_config_recover(json_object *param)
{
    if (!param) {
        DS_LOG(3, "[DS]ubus get param failed");
        print_usage();
        return DS_ERR_BAD_REQUEST;
    }
    // ds_config_recover makes the same test but returns only a code; testing here as well lets the
    // console user see the usage text.
    if (!json_object_is_type(param, json_type_array)) {
        print_usage();
        return DS_ERR_BAD_REQUEST;
    }
    return ds_config_recover(param, nullptr);
}

// Expects a non-empty array of module names. It gathers the defaults of all named modules in one
// object, converts that to binary form and commits it once, so several modules are restored
// together.
int config_recover_body(json_object *param)
{
    // Read before anything is deleted: without a readable oem.config the recovery stops and the
    // data store is unchanged.
    JsoPtr oem(jso_from_file(orva_path("/tmp/base-files/etc/oem.config").c_str()));
    if (!oem) {
        DS_LOG(3, "[DS]Loading oem.config failed.");
        return DS_ERR_INTERNAL;
    }
    JsoPtr root(jso_new_obj());
    if (!root) {
        DS_LOG(3, "[DS]Failed to create json obj.");
        return DS_ERR_ILLEGAL_METHOD;
    }
    size_t n = jso_array_length(param);
    for (size_t i = 0; i < n; i++) {
        const char *module = jso_get_string_origin(jso_array_get_idx(param, i));
        if (!module)
            return DS_ERR_BAD_REQUEST;
        delete_config_list_sections(module);
        int r = ds_add_default_mod_obj(root.get(), module);
        // The order decides who wins: oem values are merged over the defaults, so an option
        // present in both ends up with the oem value.
        if (r == 0)
            r = ds_add_oem_mod_obj(root.get(), module, oem.get());
        if (r != 0)
            return r;
    }
    ds_bin_area *area = nullptr;
    // keep 0: whatever the defaults do not name goes back to zero.
    if (ds_to_multi_bin(root.get(), &area, 0) != 0) {
        DS_LOG(3, "[DS]ds_to_multi_bin failed");
        return DS_ERR_INTERNAL;
    }
    // When the stored data already equals the defaults, nothing is committed or saved and no
    // callbacks run. Otherwise the save depends on the result of ds_commit_bin, while
    // do_srvcb_async is called either way.
    if (ds_bin_differs(area)) {
        if (ds_commit_bin(area))
            ds_save_usr_cfg();
        do_srvcb_async(area);
    }
    ds_free_bin(area);
    return 0;
}

// Maps each method name to its handler. A handler may be called without a parameter and must cope
// with null. The usage text is kept by hand, so a new row needs a line there too.
const dms_cmd_entry k_ds_cmds[] = {
    {"help", cmd_help},
    {"blob.member", ds_dump_blob},
    {"module.list", ds_print_module_list},
    {"module.tree", ds_print_module_tree},
    {"config.print", ds_config_print},
    {"config.load", ds_config_load},
    {"config.recover", cmd_config_recover},
};
// The row count comes from the array itself, so adding a command needs no change here. The table
// count in k_ds_object is written by hand.
const dms_cmd_table k_ds_tables[] = {{"ds", k_ds_cmds, static_cast<int>(sizeof k_ds_cmds / sizeof k_ds_cmds[0])}};
const dms_cmd_object k_ds_object = {"ds", k_ds_tables, 1};

// Gives the console message to the common parser together with this object's tables; the parser's
// result is returned unchanged.
int ds_cmd_msg_handler(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_ds_object);
}

} // namespace

// The names are the modules whose configuration goes back to its default
// files; `answer` (may be NULL) is the caller's response object, which the
// recovery adds nothing to.
extern "C" int ds_config_recover(json_object *names, json_object *answer)
{
    (void)answer;
    // Checked here too, because other code can call this function without going through the
    // console command.
    if (!names || !json_object_is_type(names, json_type_array))
        return DS_ERR_BAD_REQUEST;
    // Nothing named, nothing to restore.
    if (jso_array_length(names) == 0)
        return 0;
    return config_recover_body(names);
}

// The handler receives console messages only after this call. The result is 0 in every case.
extern "C" int ds_cmd_init(void)
{
    msg_attach_handler(MSG_DMS_CMD, ds_cmd_msg_handler);
    return 0;
}
