// The throw-away camera root the data-store fuzz targets run in: a fresh
// folder under /tmp, the bus and the event loop of this process, and the
// clean-up at exit that removes the folder and the shared blob with its
// semaphore, so replays leave no segment behind.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/sem.h>
#include <sys/shm.h>

#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

namespace ds_fuzz {

inline std::string g_root;

// An action that answers with what it was given.
inline int echo_action(ds_request *req, json_object *param)
{
    jso_add_obj(req->answer, "echo", json_object_get(param));
    return 0;
}

inline void cleanup()
{
    if (ds_get_shm()) {
        int shmid = ds_get_shm()->shmid, semid = ds_get_shm()->semid;
        ds_destroy_shm();
        shmctl(shmid, IPC_RMID, nullptr);
        semctl(semid, 0, IPC_RMID);
    }
    msg_box_close();
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

// Makes the root from a mkdtemp template, with its tmp/ folder; the caller
// may add files below it before start().
inline const std::string &make_root(const char *tmpl)
{
    std::string name = tmpl;
    if (!mkdtemp(name.data()))
        std::abort();
    g_root = name;
    std::filesystem::create_directories(g_root + "/tmp");
    return g_root;
}

// The same with a copy of the tree `rootfs` in it (the fuzz target's own
// default configuration).
inline const std::string &make_root(const char *tmpl, const char *rootfs)
{
    make_root(tmpl);
    std::filesystem::copy(rootfs, g_root,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    return g_root;
}

inline void start()
{
    orva_set_root(g_root.c_str());
    // Quiet: the front end logs every refusal.
    msg_set_debug_level(LOG_LIBDS, 9);
    inet_init(0);
    msg_box_init(0);
    inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0);
}

// After modelling: every module counts as started, and the root goes at exit.
inline void ready()
{
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) m->started = 1;
    std::atexit(cleanup);
}

}  // namespace ds_fuzz
