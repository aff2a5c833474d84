// The throw-away data store the benchmarks measure against: a fresh root
// under /tmp, a model of realistic size (the measured module's sections sit
// behind 200 others, since lookups walk the blob from the start), and the
// clean-up that removes the shared blob, its semaphore and the root.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/sem.h>
#include <sys/shm.h>

#include "core/datastore/ds.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

namespace bench_store {

inline std::string g_root;

// Makes the root from a mkdtemp template and points the platform at it.
inline void make_root(const char *tmpl)
{
    std::string name = tmpl;
    g_root = mkdtemp(name.data());
    std::filesystem::create_directories(g_root + "/tmp");
    orva_set_root(g_root.c_str());
}

// Registers the "filler" module; call it before the measured module.
inline void register_filler()
{
    static const ds_option_desc filler_opts[] = {
        {.name = "v", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr}};
    static ds_segment_desc filler_seg[] = {{"f", 1, 0, DS_LIMIT_RW, 7, 96, filler_opts, 1}};
    static std::string names[200];
    static ds_section_desc filler[200];
    for (int i = 0; i < 200; i++) {
        names[i] = "filler_" + std::to_string(i);
        filler[i] = {names[i].c_str(), 1, filler_seg};
    }
    static ds_table_desc ft[] = {{"fill", DS_ATTR_CONFIG, 0, 0, 200, filler}};
    static ds_module_desc fd = {.name = "filler", .init = nullptr, .check = nullptr, .reload = nullptr, .start = nullptr,
                                .stop = nullptr, .table_count = 1, .tables = ft, .watch_count = 0, .watches = nullptr};
    ds_register_module("filler", &fd);
}

inline void teardown()
{
    int shmid = ds_get_shm()->shmid, semid = ds_get_shm()->semid;
    ds_destroy_shm();
    shmctl(shmid, IPC_RMID, nullptr);
    semctl(semid, 0, IPC_RMID);
    msg_box_close();
    std::filesystem::remove_all(g_root);
}

}  // namespace bench_store
