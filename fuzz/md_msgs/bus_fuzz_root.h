// The set-up the analytics bus fuzz targets (and the tamper bench) share: a
// throw-away root from a mkdtemp template, the event loop and the bus of
// this process, and the clean-up at exit that closes the bus and removes the
// folder; for those that run modules over the data store, a copy of the
// product's file tree in the root, the store modelled and loaded with the
// product's defaults, module starts and requests in the JSON method form.
#pragma once

#include <json-c/json.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

#include "app/models.h"
#include "camera/image_models.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_config.h"
#include "core/datastore/ds_request.h"
#include "core/models/models.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

namespace bus_fuzz {

inline std::string g_root;

inline void cleanup()
{
    msg_box_close();
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

inline void make_root(const char *tmpl)
{
    std::string name = tmpl;
    if (!mkdtemp(name.data()))
        std::abort();
    g_root = name;
    std::atexit(cleanup);
    orva_set_root(g_root.c_str());
    inet_init(0);
    msg_box_init(10000);
}

// make_root, then the file tree at `rootfs` copied into the root.
inline bool copy_root(const char *tmpl, const char *rootfs)
{
    make_root(tmpl);
    std::error_code ec;
    std::filesystem::copy(rootfs, g_root,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
                          ec);
    return !ec;
}

// The core and camera models and those `registers` add, modelled, and the
// product's defaults loaded.
inline bool load_store(std::initializer_list<void (*)()> registers)
{
    orva_models_register();
    camera_models_register();
    for (void (*r)() : registers)
        r();
    if (ds_modeling() != 0)
        return false;
    ds_load_default_config();
    return true;
}

// Every module named started; false when one does not start.
inline bool start_modules(std::initializer_list<const char *> names)
{
    for (const char *m : names)
        if (ds_module_check_start(ds_find_module_node(m)) != 1)
            return false;
    return true;
}

// One request in the JSON method form, with root's rights; the answer dropped.
inline void ds_run(const std::string &text)
{
    json_object_put(ds_handle_text(text.c_str(), text.size(), DS_RIGHTS_ROOT));
}

}  // namespace bus_fuzz
