// Default configuration: the module folders of "/etc/default" and the
// ".config" files of "/tmp/base-files/etc", each merged over what is stored.
//
// Start-up loading runs on the init thread before any module starts and
// writes the blob without its lock; the console's variants (building objects
// for "config.load" and "config.recover") run on the event loop. Paths are
// built under the root, never by changing the working directory: the process
// is threaded and its paths are mapped.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "core/datastore/ds.h"
#include "core/datastore/ds_config.h"
#include "core/datastore/ds_errors.h"
#include "core/datastore/ds_log.h"
#include "core/orva_main.h"
#include "platform/jso.h"
#include "platform/orva_root.h"

#define ORVA_LOG(level, fn, ...) msg_debug(LOG_ORVA_MAIN, LOG_SUBMOD_NONE, (level), (fn), __LINE__, __VA_ARGS__)

namespace {

// read_json gives up only when the text grows larger than this, so a file of exactly 16777216
// bytes still passes.
constexpr long kMaxFile = 16 * 1024 * 1024;

bool is_object(json_object *o)
{
    return o && json_object_is_type(o, json_type_object);
}

bool is_array(json_object *o)
{
    return o && json_object_is_type(o, json_type_array);
}

// list_dir fills a list of these and closes the folder before its caller opens the first file, so
// a load works on a fixed list of names.
struct DirEntry {
    std::string name;
    bool dir;
};

// The regular files and folders of a folder, in directory order (the order
// in which later files override earlier ones).
bool list_dir(const std::string &path, std::vector<DirEntry> *out, int *err)
{
    // Entries are appended, so callers pass an empty list. *err is set only when the folder itself
    // cannot be opened; an entry that cannot be examined is passed over.
    DIR *d = opendir(path.c_str());
    if (!d) {
        *err = errno;
        return false;
    }
    while (dirent *de = readdir(d)) {
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0)
            continue;
        // stat follows symbolic links: a link counts as the file or folder it points to, and a
        // dangling one is left out. Other kinds, such as sockets and pipes, match neither test
        // below and are dropped.
        struct stat st;
        if (stat((path + "/" + de->d_name).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            out->push_back({de->d_name, true});
        else if (S_ISREG(st.st_mode))
            out->push_back({de->d_name, false});
    }
    closedir(d);
    return true;
}

// A JSON file; on failure *why says what went wrong.
json_object *read_json(const std::string &path, std::string *why)
{
    // The caller owns the returned object. Each path that returns null has filled *why first.
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *why = std::string("[from json] not read : [from sys] ") + std::strerror(errno);
        return nullptr;
    }
    std::string text;
    char buf[8192];
    size_t n;
    bool too_big = false;
    // The size is tested after each block of at most 8192 bytes, so an oversized file is abandoned
    // just past the limit instead of being read to its end.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
        if (static_cast<long>(text.size()) > kMaxFile) {
            too_big = true;
            break;
        }
    }
    // The error flag and errno are taken before fclose, which ends the stream and may change
    // errno.
    bool err = std::ferror(f) != 0;
    int e = errno;
    std::fclose(f);
    if (err || too_big) {
        *why = std::string("[from json] not read : [from sys] ") + (too_big ? "file too large" : std::strerror(e));
        return nullptr;
    }
    json_object *o = jso_from_string_len(text.data(), text.size());
    if (!o)
        *why = "[from json] malformed or too deeply nested : [from sys] Success";
    return o;
}

// The table an array file fills: its file name, or that name without ".json".
std::string array_table(const char *module, const std::string &file)
{
    const std::string ext = ".json";
    // The full file name is tried as a table first. With no table "user.json" but a table "user",
    // the file "user.json" gives "user". If neither exists, the file name comes back unchanged and
    // ds_array_transfer has to deal with it. A file called just ".json" has no stem and keeps its
    // name.
    if (!ds_lookup_table(module, file.c_str()) && file.size() > ext.size() &&
        file.compare(file.size() - ext.size(), ext.size(), ext) == 0) {
        std::string stem = file.substr(0, file.size() - ext.size());
        if (ds_lookup_table(module, stem.c_str()))
            return stem;
    }
    return file;
}

// Stores one configuration object ({module: ...}) over the blob.
bool store(json_object *root)
{
    ds_bin_area *area = nullptr;
    // Conversion comes first and commits nothing, so a false result means that the blob was not
    // written from here. The area belongs to this function and is freed once committed.
    if (ds_to_multi_bin(root, &area, 1) != 0)
        return false;
    ds_commit_bin(area);
    ds_free_bin(area);
    return true;
}

// Guards names that become part of a path: with only letters, digits and "_" allowed, neither "/"
// nor ".." can lead out of the defaults folder. Null, empty and overlong names are refused too.
bool valid_module_name(const char *m)
{
    if (!m || !m[0] || std::strlen(m) > DS_MODULE_NAME_MAX)
        return false;
    for (const char *p = m; *p; p++) {
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_'))
            return false;
    }
    return true;
}

} // namespace

// Loads one file into one module. Each failure is logged and ends this file only, so
// load_default_cfg goes on with the next one.
extern "C" void load_config_file(const char *module, const char *dir, const char *file)
{
    std::string why;
    JsoPtr obj(read_json(std::string(dir) + "/" + file, &why));
    if (!obj) {
        ORVA_LOG(3, "load_config_file", "[ORVA]Parsing %s failed: %s", file, why.c_str());
        return;
    }
    if (is_array(obj.get())) {
        // An array is decoded while it is still an array; the transfer then turns it into the
        // object form that the module wrapper below needs.
        if (jso_array_url_decoding(obj.get()) != 0) {
            ORVA_LOG(3, "load_config_file", "[ORVA]jso_array_url_coding failed");
            return;
        }
        std::string table = array_table(module, file);
        // ds_array_transfer receives the address of the pointer and may exchange the object. The
        // owner therefore lets go for the call and takes back whatever is there afterwards, before
        // the result is tested, so that the failing path frees it as well.
        json_object *o = obj.release();
        int r = ds_array_transfer(module, table.c_str(), &o);
        obj.reset(o);
        if (r != 0) {
            ORVA_LOG(3, "load_config_file", "[ORVA]ds_array_transfer failed, module_name=%s, file=%s.", module, file);
            return;
        }
    } else if (is_object(obj.get())) {
        if (jso_obj_url_decoding(obj.get()) != 0) {
            ORVA_LOG(3, "load_config_file", "[ORVA]jso_obj_url_coding failed");
            return;
        }
    } else {
        ORVA_LOG(3, "load_config_file", "[ORVA]Parsing %s failed: %s", file,
                 "[from json] neither an object nor an array : [from sys] Success");
        return;
    }
    // The file holds only the module's content, while store expects the module name on top, so the
    // content is wrapped as {module: content} and its ownership moves into the wrapper.
    JsoPtr root(jso_new_obj());
    if (!root || jso_add_obj(root.get(), module, obj.release()) != 0 || !store(root.get()))
        ORVA_LOG(3, "load_config_file", "[ORVA]ds_to_multi_bin failed, module_name=%s", module);
}

// The folder name is the module name: "/etc/default/wlan/radio.json" is loaded for module "wlan".
// Only a base folder that cannot be opened gives -1; a bad module folder is logged and skipped.
extern "C" int load_default_cfg(void)
{
    std::string base = orva_path("/etc/default");
    std::vector<DirEntry> modules;
    int err = 0;
    if (!list_dir(base, &modules, &err)) {
        ORVA_LOG(3, "load_default_cfg", "[ORVA]Open dir %s failed: %s", "/etc/default", std::strerror(err));
        return -1;
    }
    for (const DirEntry &m : modules) {
        if (!m.dir)
            continue;
        std::string dir = base + "/" + m.name;
        // Declared inside the loop because list_dir appends: each module must start with an empty
        // list.
        std::vector<DirEntry> files;
        if (!list_dir(dir, &files, &err)) {
            ORVA_LOG(2, "load_default_cfg", "[ORVA]Open subdir %s failed: %s", m.name.c_str(), std::strerror(err));
            continue;
        }
        for (const DirEntry &f : files) {
            if (!f.dir)
                load_config_file(m.name.c_str(), dir.c_str(), f.name.c_str());
        }
    }
    return 0;
}

extern "C" int load_etc_cfg(void)
{
    std::string base = orva_path("/tmp/base-files/etc");
    std::vector<DirEntry> files;
    int err = 0;
    if (!list_dir(base, &files, &err)) {
        ORVA_LOG(3, "load_etc_cfg", "[ORVA]Open dir %s failed: %s", "/tmp/base-files/etc", std::strerror(err));
        return -1;
    }
    for (const DirEntry &f : files) {
        // The text ".config" may stand anywhere in the name, not just at its end.
        if (f.dir || f.name.find(".config") == std::string::npos)
            continue;
        std::string why;
        // Unlike the files of load_config_file, these carry the module names themselves, so the
        // parsed root goes to store without a wrapper and without URL decoding.
        JsoPtr root(read_json(base + "/" + f.name, &why));
        if (!root) {
            ORVA_LOG(3, "load_etc_cfg", "[ORVA]Parsing %s failed: %s", f.name.c_str(), why.c_str());
            continue;
        }
        if (is_object(root.get()) && json_object_object_length(root.get()) == 0)
            continue;   // nothing to override
        if (!store(root.get()))
            ORVA_LOG(3, "load_etc_cfg", "[ORVA]ds_to_multi_bin failed");
    }
    return 0;
}

// The order decides which value wins: "/etc/default" is stored first and the ".config" files are
// laid over it. Both results are ignored, so a missing folder does not stop start-up.
extern "C" int ds_load_default_config(void)
{
    load_default_cfg();
    load_etc_cfg();
    return 0;
}

extern "C" int ds_add_obj_from_obj(json_object *src, json_object *dst)
{
    // Merges two levels deep. {"a":{"x":1}} merged into {"a":{"y":2}} gives {"a":{"y":2,"x":1}};
    // below that level a value is replaced as a whole. After an error, dst keeps what was merged
    // so far.
    if (!is_object(src) || !is_object(dst))
        return DS_ERR_INTERNAL;
    json_object_object_foreach(src, sec, sobj) {
        json_object *dsec = jso_get(dst, sec);
        if (!is_object(dsec) || !is_object(sobj)) {
            // Copies, so that later merges never write into the source.
            json_object *copy = nullptr;
            if (json_object_deep_copy(sobj, &copy, nullptr) != 0 || jso_add_obj(dst, sec, copy) != 0) {
                DS_LOG(3, "[DS]from_sec_obj error.");
                return DS_ERR_INTERNAL;
            }
            continue;
        }
        json_object_object_foreach(sobj, opt, val) {
            // json-c refuses a deep copy whose target pointer is not null, hence a fresh null
            // pointer for each option.
            json_object *copy = nullptr;
            if (json_object_deep_copy(val, &copy, nullptr) != 0 || jso_add_obj(dsec, opt, copy) != 0) {
                DS_LOG(3, "[DS]from_option_obj error.");
                return DS_ERR_INTERNAL;
            }
        }
    }
    return 0;
}

extern "C" int ds_add_mod_dir_obj(json_object *root, const char *module, const char *dir)
{
    std::vector<DirEntry> files;
    int err = 0;
    // Stricter than load_config_file: the first bad file ends the call with an error, and what
    // earlier files merged stays in root.
    if (!is_object(root) || !module)
        return DS_ERR_INTERNAL;
    if (!list_dir(dir, &files, &err))
        return 0;   // a module without defaults adds nothing
    // An existing module object is reused, so these files are laid over what root already holds.
    // mobj is only borrowed; root owns it.
    json_object *mobj = jso_get(root, module);
    if (!mobj) {
        mobj = jso_new_obj();
        if (!mobj || jso_add_obj(root, module, mobj) != 0)
            return DS_ERR_ILLEGAL_METHOD;
    }
    for (const DirEntry &f : files) {
        if (f.dir)
            continue;
        std::string why;
        JsoPtr obj(read_json(std::string(dir) + "/" + f.name, &why));
        if (!obj) {
            DS_LOG_FN("ds_add_default_mod_obj", 3, "[DS]Json_object_from_file failed");
            return DS_ERR_INTERNAL;
        }
        if (is_array(obj.get())) {
            std::string table = array_table(module, f.name);
            json_object *o = obj.release();
            int r = ds_array_transfer(module, table.c_str(), &o);
            obj.reset(o);
            if (r != 0) {
                DS_LOG_FN("ds_add_default_mod_obj", 3, "[DS]Ds_array_transfer failed");
                return DS_ERR_INTERNAL;
            }
        }
        // Both forms meet here: an array file has become an object by now, so one decoding call
        // serves both.
        if (jso_obj_url_decoding(obj.get()) != 0) {
            DS_LOG_FN("ds_add_default_mod_obj", 3, "[DS]Jso_obj_url_coding failed");
            return DS_ERR_INTERNAL;
        }
        if (ds_add_obj_from_obj(obj.get(), mobj) != 0)
            return DS_ERR_INTERNAL;
    }
    return 0;
}

extern "C" int ds_add_default_mod_obj(json_object *root, const char *module)
{
    if (!valid_module_name(module))
        return DS_ERR_BAD_REQUEST;
    // The name is checked before the path is built from it. The temporary path string lives until
    // the call returns, which keeps its c_str() valid throughout.
    return ds_add_mod_dir_obj(root, module, orva_path(std::string("/etc/default/") + module).c_str());
}

extern "C" int ds_add_oem_mod_obj(json_object *root, const char *module, json_object *oem)
{
    // A module that oem does not mention is no error and leaves root unchanged.
    json_object *src = jso_get(oem, module);
    if (!src)
        return 0;
    json_object *dst = jso_get(root, module);
    if (!dst) {
        dst = jso_new_obj();
        if (!dst || jso_add_obj(root, module, dst) != 0)
            return DS_ERR_ILLEGAL_METHOD;
    }
    // Whatever made the merge fail, for instance a src that is not an object, the caller sees this
    // one code.
    return ds_add_obj_from_obj(src, dst) == 0 ? 0 : DS_ERR_ILLEGAL_METHOD;
}
