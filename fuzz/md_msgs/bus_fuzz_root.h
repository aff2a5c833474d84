// The set-up the analytics bus fuzz targets share: a throw-away root from a
// mkdtemp template, the event loop and the bus of this process, and the
// clean-up at exit that closes the bus and removes the folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace bus_fuzz
